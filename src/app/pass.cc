#include "app/pass.h"

#include <signal.h>

#include <map>
#include <set>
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

// Saves the cache on every way out of the pass, after the notification.
class SaveOnExit {
 public:
  explicit SaveOnExit(seen::Cache& cache) : cache_(cache) {}
  ~SaveOnExit() {
    if (Status s = cache_.Save(); !s) logging::Printf("cache: {}", s.error().message());
  }
  SaveOnExit(const SaveOnExit&) = delete;
  SaveOnExit& operator=(const SaveOnExit&) = delete;

 private:
  seen::Cache& cache_;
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

void runPass(const Canceller& cancel, const watch::Watcher& watcher, const cfg::Config& config,
             seen::Cache& cache, const std::string& lock_path, const PassPeers& peers) {
  // Held to the end of the pass; when no other pass runs, what killed ones left is removed as
  // the first walk meets it.
  leftover::Sweep sweep = leftover::Sweep::Begin(lock_path, atomicfile::TempDir());
  SaveOnExit save(cache);

  // Each path is checked as the walk reaches it, while its directory is fresh in the kernel's
  // caches; the order and the outcome are those of listing the tree first, then checking.
  size_t listed = 0;
  std::vector<std::string> eligible;
  int already_tagged = 0;
  int too_old = 0;
  const tag::TimePoint now = std::chrono::system_clock::now();
  auto visit = [&](const watch::Entry& e) {
    sweep.Picture(e.path);
    ++listed;
    std::string reason = tag::Check(e.dir, e.name, e.path, config.max_age, &cache, now);
    if (reason.empty()) {
      eligible.push_back(e.path);
    } else if (reason == tag::kAlreadyTagged) {
      ++already_tagged;
    } else if (reason == tag::kTooOld) {
      ++too_old;
    }
  };
  watcher.Scan(visit, [&sweep](const std::string& path) { sweep.Leftover(path); });
  sweep.End();
  logging::Printf("scan {} JPEG(s): {} eligible, {} already tagged, {} too old (>{})", listed,
                  eligible.size(), already_tagged, too_old, FormatDuration(config.max_age));

  Outcome outcome;
  if (eligible.empty()) {
    logging::Print("gps off");
    outcome.title = "No photos to tag";
    outcome.body = fmt::format("{} JPEG(s) \u00b7 {} already tagged \u00b7 {} too old", listed,
                               already_tagged, too_old);
    finishPass(cancel, config, outcome, peers);
    return;
  }

  logging::Printf("gps on: {} file(s) need coordinates (timeout {})", eligible.size(),
                  FormatDuration(config.gps_timeout));
  Result<geoclue::Fix> fix = peers.acquire(cancel, config.gps_timeout);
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
  const exifgps::Position position = tag::FromFix(*fix);

  int tagged = 0;
  int write_errors = 0;
  // Why each skipped picture was skipped, as its latest try ended: one still being written at
  // its first turn gets a second, and is counted by how that ends.
  std::map<std::string, std::string> skipped;
  auto tag_all = [&](const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
      skipped.erase(path);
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

  // A picture saved while this pass waited for the fix or wrote files started no pass of its
  // own (systemd does not watch while the service runs), and the fix is as good for it as for
  // the others: one more walk picks it up, and one that was still being written at its turn.
  // Only one walk: a camera that keeps saving is served by the pass its next picture starts.
  if (!cancel.cancelled()) {
    std::set<std::string> done(eligible.begin(), eligible.end());
    for (const auto& [path, why] : skipped) {
      if (why == tag::kBeingWritten) done.erase(path);
    }
    std::vector<std::string> more;
    const tag::TimePoint later = std::chrono::system_clock::now();
    watcher.Scan([&](const watch::Entry& e) {
      if (!done.contains(e.path) &&
          tag::Check(e.dir, e.name, e.path, config.max_age, &cache, later).empty()) {
        more.push_back(e.path);
      }
    });
    if (!more.empty()) {
      logging::Printf("scan again: {} more eligible", more.size());
      tag_all(more);
    }
  }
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
}

void ScanCommand(const cfg::Config& config, const std::string& seen_path,
                 const std::string& lock_path) {
  Canceller cancel;
  SignalGuard signals(cancel);
  logConfig(config);
  if (Status s = MakeDirs(config.dir, 0755); !s) Fatal(fmt::format("dir: {}", s.error().message()));
  watch::Watcher watcher = watch::New(config.dir, config.skip_dirs);
  seen::Cache cache = seen::Cache::Open(seen_path);
  runPass(cancel, watcher, config, cache, lock_path, RealPeers(config.positioning));
}

}  // namespace lodemark::app
