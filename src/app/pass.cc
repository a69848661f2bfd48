#include "app/pass.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "again/again.h"
#include "app/entry.h"
#include "app/tagging.h"
#include "base/atomicfile.h"
#include "base/fsutil.h"
#include "base/logging.h"
#include "leftover/leftover.h"
#include "notify/notify.h"
#include "positioning/positioning.h"
#include "tag/tag.h"
#include "userunit/userunit.h"
#include "watch/clock.h"

namespace lodemark::app {
namespace {

// Saves the cache on every way out of the pass, after the notification, unless Now saved it
// last.
class SaveOnExit {
 public:
  explicit SaveOnExit(seen::Cache& cache) : cache_(cache) {}
  ~SaveOnExit() {
    if (!saved_) Now();
  }
  SaveOnExit(const SaveOnExit&) = delete;
  SaveOnExit& operator=(const SaveOnExit&) = delete;

  void Now() {
    if (Status s = cache_.Save(); !s) logging::Printf("cache: {}", s.error().message());
    saved_ = true;
  }

 private:
  seen::Cache& cache_;
  bool saved_ = false;
};

// Asks for the follow-up pass on the way out of the pass, if Want was called and the pass was
// not cancelled. Declared before everything else the pass holds, it acts after all of it.
class FollowUpOnExit {
 public:
  FollowUpOnExit(const Canceller& cancel, const PassPeers& peers)
      : cancel_(cancel), peers_(peers) {}
  ~FollowUpOnExit() {
    if (wanted_ && peers_.again && !cancel_.cancelled()) peers_.again();
  }
  FollowUpOnExit(const FollowUpOnExit&) = delete;
  FollowUpOnExit& operator=(const FollowUpOnExit&) = delete;

  void Want(bool want) { wanted_ = want; }

 private:
  const Canceller& cancel_;
  const PassPeers& peers_;
  bool wanted_ = false;
};

}  // namespace

PassPeers RealPeers(cfg::Positioning positioning, std::string again_unit) {
  return PassPeers{
      .acquire =
          [positioning](const Canceller& c, Duration limit) {
            return positioning::Acquire(c, positioning, limit, positioning::RealServices());
          },
      .send = [](std::string_view title,
                 std::string_view body) { return notify::Send(title, body); },
      .walked = nullptr,
      .listed = nullptr,
      .again = again_unit.empty()
                   ? std::function<void()>()
                   : [unit = std::move(again_unit)] {
                       if (Status s = again::Restart(unit); !s) {
                         logging::Printf("follow-up: {}", s.error().message());
                         return;
                       }
                       logging::Printf("follow-up: restarted {}", unit);
                     },
      .moment = nullptr,
  };
}

void finishPass(const Canceller& cancel, const cfg::Config& config, const Outcome& outcome,
                const PassPeers& peers) {
  if (cancel.cancelled()) return;
  if (!cfg::Want(config.notify, !outcome.err.empty(), outcome.tagged_count > 0)) return;
  if (Status s = peers.send(outcome.title, outcome.body); !s) {
    logging::Printf("notify: {}", s.error().message());
    return;
  }
  logging::Printf("notify {}: {}", cfg::Word(config.notify), outcome.title);
}

namespace {

// What the first walk found of one kind of file.
struct Tally {
  size_t listed = 0;
  size_t eligible = 0;
  int already_tagged = 0;
  int too_old = 0;

  std::string Line(std::string_view what, Duration max_age) const {
    return fmt::format("scan {} {}: {} eligible, {} already tagged, {} too old (>{})", listed, what,
                       eligible, already_tagged, too_old, FormatDuration(max_age));
  }
};

// What the check's reason for a listed file tells the folder records, and the file's
// modification time when the cache has it, that is when it is not too old by that time: a file
// settled by its metadata is remembered in the cache, so what the cache confirmed in this run
// tells a lasting verdict from a passing one (a read error, a recording still being written).
std::pair<folders::Found, std::optional<int64_t>> FoundOf(const watch::Entry& e,
                                                          const std::string& reason,
                                                          const seen::Cache& cache) {
  using folders::Found;
  // A link's status is its target's, which can change without its folder's.
  if (reason.empty() || e.link) return {Found::kOpen, std::nullopt};
  const std::optional<seen::Entry> known = cache.Confirmed(e.path);
  if (reason == tag::kTooOld && !known) return {Found::kOld, std::nullopt};  // by its time
  if (!known) return {Found::kOpen, std::nullopt};
  if (reason == tag::kAlreadyTagged && known->mark == seen::Mark::kTagged) {
    return {Found::kTagged, known->mod};
  }
  if (reason == tag::kTooOld && known->mark == seen::Mark::kOld) return {Found::kOld, known->mod};
  if (known->mark == seen::Mark::kRefused && reason != tag::kAlreadyTagged &&
      reason != tag::kTooOld) {
    return {Found::kNever, known->mod};
  }
  return {Found::kOpen, std::nullopt};
}

// The hour within which an in-place change in a folder taken as it was is found, and the
// slack of the timer that starts the passes.
constexpr std::chrono::nanoseconds kFullWalkAtLeastEvery = std::chrono::hours(1);
constexpr std::chrono::nanoseconds kTimerSlack = std::chrono::seconds(30);

}  // namespace

std::chrono::nanoseconds FullWalkEvery(const cfg::Config& config) {
  const std::chrono::nanoseconds every = kFullWalkAtLeastEvery - config.scan_every - kTimerSlack;
  // With passes that far apart every pass is a full walk: records would only cost writes.
  return every > config.scan_every ? every : std::chrono::nanoseconds::zero();
}

void runPass(const Canceller& cancel, const Trees& trees, const cfg::Config& config,
             seen::Cache& cache, const std::string& lock_path, const PassPeers& peers) {
  FollowUpOnExit follow_up(cancel, peers);
  // Held to the end of the pass; when no other pass runs, what killed ones left is removed as
  // the first walk meets it.
  leftover::Sweep sweep = leftover::Sweep::Begin(lock_path, atomicfile::TempDir());
  sweep.Owned(cache.path());
  SaveOnExit save(cache);
  watch::DirectoryClock clock(trees.Directories());
  Rewalks rewalks(cancel, clock);

  // The folders where nothing can have changed since the last pass are taken as they were, their
  // files neither listed nor looked at. Then the pending files that a killed pass left there in
  // the temporary directory go unswept, but there are none: a pass makes a pending file only
  // after its placement probe has made and removed a file in the picture's own folder, and the
  // killed pass saved no record of that folder afterwards, so its times differ from the record.
  const folders::Moment moment = peers.moment ? peers.moment() : folders::Moment::Now();
  folders::Memo memo(cache,
                     fmt::format("program {}\n{}max_age {}\n", folders::ProgramIdentity(),
                                 trees.Identity(), config.max_age.count()),
                     moment, config.max_age, FullWalkEvery(config));

  // Each path is checked as the walk reaches it, while its directory is fresh in the kernel's
  // caches; the order and the outcome are those of listing the tree first, then checking.
  std::vector<std::string> eligible;
  std::map<watch::Kind, Tally> tally;
  const tag::TimePoint now = clock.Take();
  auto visit = [&](const watch::Entry& e) {
    sweep.Picture(e.path, watch::SidecarName(e.kind, e.name));
    Tally& t = tally[watch::CountsAs(e.kind)];
    ++t.listed;
    std::string reason = tag::Check(e.dir, e.name, e.path, config.max_age, &cache, now);
    const auto [found, mod] = FoundOf(e, reason, cache);
    memo.Note(e, found, mod);
    if (reason.empty()) {
      eligible.push_back(e.path);
      ++t.eligible;
    } else if (reason == tag::kAlreadyTagged) {
      ++t.already_tagged;
    } else if (reason == tag::kTooOld) {
      ++t.too_old;
    } else if (reason != tag::kNeverTaggable) {
      // A file that can never be tagged says why in the pass that finds it out; later passes
      // know it from the cache and leave it unopened.
      logging::Printf("skip {}: {}", e.path, reason);
    }
  };
  trees.Scan(
      visit, [&sweep](const std::string& path) { sweep.Leftover(path); }, &memo);
  sweep.End();
  memo.Finish();
  for (const auto& [kind, counts] : memo.recalled()) {
    Tally& t = tally[kind];
    t.listed += counts.listed;
    t.already_tagged += counts.tagged;
    t.too_old += counts.old;
  }
  const Tally& jpegs = tally[watch::Kind::kJpeg];
  logging::Print(jpegs.Line("JPEG(s)", config.max_age));
  if (tally[watch::Kind::kRaw].listed > 0) {
    logging::Print(tally[watch::Kind::kRaw].Line("DNG(s)", config.max_age));
  }
  if (trees.videos) logging::Print(tally[watch::Kind::kVideo].Line("video(s)", config.max_age));
  if (peers.listed) peers.listed();

  while (eligible.empty() && rewalks.Another()) {
    const tag::TimePoint start = rewalks.Begin();
    trees.Scan(
        [&](const watch::Entry& e) {
          if (tag::Check(e.dir, e.name, e.path, config.max_age, &cache, start).empty()) {
            eligible.push_back(e.path);
          }
        },
        nullptr, &memo);
    if (!eligible.empty()) logging::Printf("scan again: {} more eligible", eligible.size());
    if (peers.listed) peers.listed();
  }

  if (eligible.empty()) {
    logging::Print("gps off");
    Outcome outcome;
    outcome.title = "No photos to tag";
    outcome.body = fmt::format("{} JPEG(s) \u00b7 {} already tagged \u00b7 {} too old",
                               jpegs.listed, jpegs.already_tagged, jpegs.too_old);
    finishPass(cancel, config, outcome, peers);
    follow_up.Want(clock.SawChange());
    return;
  }

  logging::Printf("gps on: {} file(s) need coordinates (timeout {})", eligible.size(),
                  FormatDuration(config.gps_timeout));
  Result<fix::Fix> fix = peers.acquire(cancel, config.gps_timeout);
  if (!fix) {
    logging::Printf("gps: {}", fix.error().message());
    Outcome outcome;
    outcome.err = fix.error().message();
    outcome.title = "No GPS lock";
    outcome.body = fmt::format("{} photo(s) waiting \u00b7 {}", eligible.size(), outcome.err);
    finishPass(cancel, config, outcome, peers);
    return;
  }
  logging::Printf("gps lock {}", fix->String());

  Tagger tagger(trees, config, cache, *fix, &memo);
  tagger.Tag(eligible);
  auto walk_again = [&] {
    tagger.WalkAgain(rewalks.Begin());
    if (peers.walked) peers.walked();
  };
  for (bool first = true; rewalks.Another(first); first = false) walk_again();
  tagger.LogSummary();
  Outcome outcome;
  outcome.tagged_count = tagger.tagged();
  outcome.title = (tagger.tagged() == 0 && tagger.write_errors() > 0)
                      ? "Tagging failed"
                      : fmt::format("Tagged {} photo(s)", tagger.tagged());
  outcome.body = tagger.fix_text();
  if (tagger.write_errors() > 0) {
    outcome.body =
        fmt::format("{} \u00b7 {} write error(s)", tagger.fix_text(), tagger.write_errors());
    outcome.err = "write error";
  }
  finishPass(cancel, config, outcome, peers);

  // The notification (a call on the bus) and the cache (flushed to disk) took their time, and
  // a photo saved meanwhile started no pass either: the last look at the folders comes after
  // them, the moment before the pass ends. What it finds gets the same fix, and no second
  // notification; the cache is saved again before the next look.
  for (save.Now(); rewalks.Another(); save.Now()) {
    const int before = tagger.tagged();
    do walk_again();
    while (rewalks.Another());
    if (tagger.tagged() > before) {
      logging::Printf("wrote GPS to {} more file(s)", tagger.tagged() - before);
    }
  }
  follow_up.Want(tagger.tagged() > 0 || clock.SawChange());
}

void ScanCommand(const cfg::Config& config, const std::string& seen_path,
                 const std::string& lock_path) {
  Canceller cancel;
  CancelOnSignals signals(cancel);
  logConfig(config);
  if (Status s = MakeDirs(config.dir, 0755); !s) Fatal(fmt::format("dir: {}", s.error().message()));
  seen::Cache cache = seen::Cache::Open(seen_path);
  // The variable only says that the service runs with the follow-up timer beside it: whatever
  // it holds, no other unit than that timer is ever restarted.
  const char* again_unit = std::getenv(std::string(userunit::kAgainVariable).c_str());
  const bool follow_up = again_unit != nullptr && again_unit == userunit::kAgainName;
  runPass(cancel, TreesOf(config), config, cache, lock_path,
          RealPeers(config.positioning, follow_up ? std::string(userunit::kAgainName) : ""));
}

}  // namespace lodemark::app
