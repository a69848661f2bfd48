// One scan pass: list the JPEG files, find those that need a position, switch positioning on
// only if one does, tag each with the one fix, sum the pass up, maybe notify, save the cache.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/duration.h"
#include "base/result.h"
#include "cfg/cfg.h"
#include "fix/fix.h"
#include "seen/seen.h"
#include "watch/watch.h"

namespace lodemark::app {

// What a pass says about itself, and maybe posts.
struct Outcome {
  int tagged_count = 0;
  std::string err;  // empty when nothing failed
  std::string title;
  std::string body;
};

// The pass's peers on the bus; tests put fakes here.
struct PassPeers {
  std::function<Result<geoclue::Fix>(const Canceller&, Duration)> acquire;
  std::function<Status(std::string_view title, std::string_view body)> send;
};
// Positions from the service that positioning names (see positioning::Acquire).
PassPeers RealPeers(cfg::Positioning positioning);

// lock_path: the lock file that the passes share (leftover::Sweep); a pass that holds it alone
// removes what killed passes left while it lists the pictures.
void runPass(const Canceller& cancel, const watch::Watcher& watcher, const cfg::Config& config,
             seen::Cache& cache, const std::string& lock_path, const PassPeers& peers);

// Posts the outcome when the notify mode wants it, unless the pass was cancelled.
void finishPass(const Canceller& cancel, const cfg::Config& config, const Outcome& outcome,
                const PassPeers& peers);

// The whole plain run: SIGINT/SIGTERM cancel the pass, the picture directory is created
// (failure is fatal: "dir: ..."), the cache opened at seen_path, the pass run with the lock
// file at lock_path.
void ScanCommand(const cfg::Config& config, const std::string& seen_path,
                 const std::string& lock_path);

}  // namespace lodemark::app
