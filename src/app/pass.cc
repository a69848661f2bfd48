#include "app/pass.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "app/entry.h"
#include "base/atomicfile.h"
#include "base/fsutil.h"
#include "base/logging.h"
#include "leftover/leftover.h"
#include "notify/notify.h"
#include "positioning/positioning.h"
#include "tag/tag.h"

namespace lodemark::app {
namespace {

// The pass being run, for the signal handler. Only one pass runs per process.
Canceller* g_pass_cancel = nullptr;

extern "C" void OnSignal(int) {
  if (g_pass_cancel != nullptr) g_pass_cancel->Cancel();
}

// While alive, SIGINT and SIGTERM cancel the pass instead of ending the process; later ones are
// swallowed. Afterwards the default handling is back, and a signal that came in between is not
// left pending to kill the process.
class SignalGuard {
 public:
  explicit SignalGuard(Canceller& cancel) {
    g_pass_cancel = &cancel;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, &old_int_);
    sigaction(SIGTERM, &sa, &old_term_);
  }
  ~SignalGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &set, &old);
    const timespec zero{};
    while (sigtimedwait(&set, nullptr, &zero) > 0) {
    }
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    g_pass_cancel = nullptr;
  }
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;

 private:
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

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

}  // namespace

PassPeers RealPeers(cfg::Positioning positioning) {
  return PassPeers{
      .acquire =
          [positioning](const Canceller& c, Duration limit) {
            return positioning::Acquire(c, positioning, limit, positioning::RealServices());
          },
      .send = [](std::string_view title,
                 std::string_view body) { return notify::Send(title, body); },
      .walked = nullptr,
      .listed = nullptr,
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

Trees TreesOf(const cfg::Config& config) {
  Trees trees{
      .pictures = watch::New(config.dir, config.skip_dirs, {watch::Kind::kJpeg, watch::Kind::kRaw}),
      .videos = std::nullopt};
  if (!config.video_dir.empty()) {
    trees.videos = watch::New(config.video_dir, config.skip_dirs, {watch::Kind::kVideo});
  }
  return trees;
}

void Trees::Scan(const std::function<void(const watch::Entry& entry)>& visit,
                 const std::function<void(const std::string& path)>& leftover) const {
  pictures.Scan(visit, leftover);
  if (videos) videos->Scan(visit, leftover);
}

std::vector<std::string> Trees::Directories() const {
  std::vector<std::string> out = pictures.Directories();
  if (videos) {
    // One directory may lie in the other tree, or be its root: it is watched once.
    for (std::string& dir : videos->Directories()) {
      if (std::find(out.begin(), out.end(), dir) == out.end()) out.push_back(std::move(dir));
    }
  }
  return out;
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

// The modification times of the watched directories tell whether anything was saved in them
// since a walk began. File-system clocks are coarse: a time stamp may lag the clock by up to a
// tick of the kernel's timer, and FAT keeps even seconds, so a save just after the walk began
// could get the very time stamp its directory had before. A walk therefore begins only once
// every directory's time lies more than that granularity in the past; from then on any save
// gives its directory a time it did not have.
class DirectoryClock {
 public:
  explicit DirectoryClock(std::vector<std::string> dirs) : dirs_(std::move(dirs)) {}

  // Waits until the directories' times lie the granularity in the past (at most that long, and
  // not when cancelled), takes them as the ones to compare with, and returns the moment a walk
  // may begin.
  tag::TimePoint Settle(const Canceller& cancel) {
    tag::TimePoint now = Take();
    if (unsure_ && !cancel.cancelled()) {
      // A time in the future (a clock set back) is waited for no longer than the granularity.
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(*newest_ + granularity_ - now),
          granularity_));
      now = std::chrono::system_clock::now();
    }
    unsure_ = false;
    return now;
  }

  // Takes the directories' times as the ones to compare with, at once, and returns the moment
  // a walk may begin. Changed then also holds while one of them lies within the granularity of
  // that moment, as a save just after it might not have changed its directory's time.
  tag::TimePoint Take() {
    times_ = Read();
    const tag::TimePoint now = std::chrono::system_clock::now();
    granularity_ = std::chrono::milliseconds(50);
    newest_.reset();
    for (const std::optional<timespec>& t : times_) {
      if (!t) continue;
      // A file system that keeps whole seconds (FAT keeps even ones) is as coarse as that.
      if (t->tv_nsec == 0) granularity_ = std::chrono::milliseconds(2100);
      const tag::TimePoint at(std::chrono::duration_cast<tag::TimePoint::duration>(
          std::chrono::seconds(t->tv_sec) + std::chrono::nanoseconds(t->tv_nsec)));
      if (!newest_ || at > *newest_) newest_ = at;
    }
    unsure_ = newest_ && *newest_ + granularity_ > now;
    return now;
  }

  // Whether a directory's time differs from the one taken by the last Settle or Take, or a
  // directory came or went.
  bool Changed() const {
    if (unsure_) return true;
    const std::vector<std::optional<timespec>> now = Read();
    for (size_t i = 0; i < now.size(); ++i) {
      if (now[i].has_value() != times_[i].has_value()) return true;
      if (now[i] &&
          (now[i]->tv_sec != times_[i]->tv_sec || now[i]->tv_nsec != times_[i]->tv_nsec)) {
        return true;
      }
    }
    return false;
  }

 private:
  std::vector<std::optional<timespec>> Read() const {
    std::vector<std::optional<timespec>> out;
    out.reserve(dirs_.size());
    for (const std::string& dir : dirs_) {
      struct stat st;
      out.push_back(::stat(dir.c_str(), &st) == 0 ? std::optional(st.st_mtim) : std::nullopt);
    }
    return out;
  }

  std::vector<std::string> dirs_;
  std::vector<std::optional<timespec>> times_;
  std::optional<tag::TimePoint> newest_;
  std::chrono::nanoseconds granularity_{};
  bool unsure_ = false;
};

// Walks after the one that listed the pictures to tag: photos saved while the pass waited for
// its fix or wrote files started no pass of their own (systemd does not watch while the
// service runs), and the fix is as good for them. The first always runs, for those and for a
// file still being written at its first turn; each further one only when a watched directory
// changed since the previous walk began, so that no photo saved while the pass ends waits for
// the timer. A camera that never stops saving is left to the pass its next photo starts. A
// pass that found nothing to tag lists the files again on the same terms, as often.
constexpr int kMaxWalksAgain = 16;

}  // namespace

void runPass(const Canceller& cancel, const Trees& trees, const cfg::Config& config,
             seen::Cache& cache, const std::string& lock_path, const PassPeers& peers) {
  // Held to the end of the pass; when no other pass runs, what killed ones left is removed as
  // the first walk meets it.
  leftover::Sweep sweep = leftover::Sweep::Begin(lock_path, atomicfile::TempDir());
  SaveOnExit save(cache);

  // Each path is checked as the walk reaches it, while its directory is fresh in the kernel's
  // caches; the order and the outcome are those of listing the tree first, then checking.
  std::vector<std::string> eligible;
  std::map<watch::Kind, Tally> tally;
  DirectoryClock clock(trees.Directories());
  const tag::TimePoint now = clock.Take();
  auto visit = [&](const watch::Entry& e) {
    sweep.Picture(e.path);
    Tally& t = tally[e.kind];
    ++t.listed;
    std::string reason = tag::Check(e.dir, e.name, e.path, config.max_age, &cache, now);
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
  trees.Scan(visit, [&sweep](const std::string& path) { sweep.Leftover(path); });
  sweep.End();
  const Tally& jpegs = tally[watch::Kind::kJpeg];
  logging::Print(jpegs.Line("JPEG(s)", config.max_age));
  if (tally[watch::Kind::kRaw].listed > 0) {
    logging::Print(tally[watch::Kind::kRaw].Line("DNG(s)", config.max_age));
  }
  if (trees.videos) logging::Print(tally[watch::Kind::kVideo].Line("video(s)", config.max_age));
  if (peers.listed) peers.listed();

  // Something else than a photo may have started the pass (a file deleted, a folder made, a
  // camera's temporary file), and a photo saved while it ends would start none.
  for (int walk = 0;
       eligible.empty() && walk < kMaxWalksAgain && !cancel.cancelled() && clock.Changed();
       ++walk) {
    const tag::TimePoint start = clock.Settle(cancel);
    trees.Scan([&](const watch::Entry& e) {
      if (tag::Check(e.dir, e.name, e.path, config.max_age, &cache, start).empty()) {
        eligible.push_back(e.path);
      }
    });
    if (!eligible.empty()) logging::Printf("scan again: {} more eligible", eligible.size());
    if (peers.listed) peers.listed();
  }

  Outcome outcome;
  if (eligible.empty()) {
    logging::Print("gps off");
    outcome.title = "No photos to tag";
    outcome.body = fmt::format("{} JPEG(s) \u00b7 {} already tagged \u00b7 {} too old",
                               jpegs.listed, jpegs.already_tagged, jpegs.too_old);
    finishPass(cancel, config, outcome, peers);
    return;
  }

  logging::Printf("gps on: {} file(s) need coordinates (timeout {})", eligible.size(),
                  FormatDuration(config.gps_timeout));
  Result<fix::Fix> fix = peers.acquire(cancel, config.gps_timeout);
  if (!fix) {
    logging::Printf("gps: {}", fix.error().message());
    outcome.err = fix.error().message();
    outcome.title = "No GPS lock";
    outcome.body = fmt::format("{} photo(s) waiting \u00b7 {}", eligible.size(), outcome.err);
    finishPass(cancel, config, outcome, peers);
    return;
  }
  const std::string fix_text = fix->String();
  logging::Printf("gps lock {}", fix_text);
  const tiff::Position position = tag::FromFix(*fix);

  int tagged = 0;
  int write_errors = 0;
  // Why each skipped file was skipped, as its latest try ended: one still being written at its
  // turn gets another, and is counted by how that ends.
  std::map<std::string, std::string> skipped;
  std::set<std::string> done;
  auto tag_all = [&](const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
      skipped.erase(path);
      done.insert(path);
      Result<tag::FileResult> r = tag::File(path, position, config.max_age, &cache);
      if (!r) {
        logging::Printf("tag {}: {}", path, r.error().message());
        ++write_errors;
      } else if (r->tagged) {
        logging::Printf("tagged {} {}", path, fix_text);
        ++tagged;
      } else if (!r->reason.empty()) {
        skipped[path] = r->reason;
        logging::Printf("skip {}: {}", path, r->reason);
      }
    }
  };
  tag_all(eligible);

  int walks = 0;
  // Walks again, tagging what is new; true when a watched directory changed since it began.
  auto walk_again = [&] {
    for (const auto& [path, why] : skipped) {
      if (why == tag::kBeingWritten) done.erase(path);
    }
    const tag::TimePoint start = clock.Settle(cancel);
    std::vector<std::string> more;
    trees.Scan([&](const watch::Entry& e) {
      if (!done.contains(e.path) &&
          tag::Check(e.dir, e.name, e.path, config.max_age, &cache, start).empty()) {
        more.push_back(e.path);
      }
    });
    if (!more.empty()) {
      logging::Printf("scan again: {} more eligible", more.size());
      tag_all(more);
    }
    ++walks;
    if (peers.walked) peers.walked();
    return !cancel.cancelled() && clock.Changed();
  };
  bool again = true;
  while (again && walks < kMaxWalksAgain && !cancel.cancelled()) again = walk_again();
  if (tagged > 0) logging::Printf("wrote GPS to {} file(s)", tagged);
  std::map<std::string, int> skips;
  for (const auto& [path, why] : skipped) ++skips[why];
  for (const auto& [reason, count] : skips) logging::Printf("skip {}: {} file(s)", reason, count);
  logging::Print("gps off");

  outcome.tagged_count = tagged;
  outcome.title = (tagged == 0 && write_errors > 0) ? "Tagging failed"
                                                    : fmt::format("Tagged {} photo(s)", tagged);
  outcome.body = fix_text;
  if (write_errors > 0) {
    outcome.body = fmt::format("{} \u00b7 {} write error(s)", fix_text, write_errors);
    outcome.err = "write error";
  }
  finishPass(cancel, config, outcome, peers);

  // The notification (a call on the bus) and the cache (flushed to disk) took their time, and
  // a photo saved meanwhile started no pass either: the last look at the folders comes after
  // them, the moment before the pass ends. What it finds gets the same fix, and no second
  // notification; the cache is saved again before the next look.
  for (;;) {
    save.Now();
    if (walks >= kMaxWalksAgain || cancel.cancelled() || !clock.Changed()) break;
    const int before = tagged;
    again = true;
    while (again && walks < kMaxWalksAgain && !cancel.cancelled()) again = walk_again();
    if (tagged > before) logging::Printf("wrote GPS to {} more file(s)", tagged - before);
  }
}

void ScanCommand(const cfg::Config& config, const std::string& seen_path,
                 const std::string& lock_path) {
  Canceller cancel;
  SignalGuard signals(cancel);
  logConfig(config);
  if (Status s = MakeDirs(config.dir, 0755); !s) Fatal(fmt::format("dir: {}", s.error().message()));
  seen::Cache cache = seen::Cache::Open(seen_path);
  runPass(cancel, TreesOf(config), config, cache, lock_path, RealPeers(config.positioning));
}

}  // namespace lodemark::app
