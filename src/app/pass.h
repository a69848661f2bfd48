// One scan pass: list the photos (JPEG and raw) and the videos, find those that need a position,
// switch positioning on only if one does, tag each with the one fix, sum the pass up, maybe
// notify, save the cache.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/trees.h"
#include "base/cancel.h"
#include "base/duration.h"
#include "base/result.h"
#include "cfg/cfg.h"
#include "fix/fix.h"
#include "folders/folders.h"
#include "seen/seen.h"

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
  std::function<Result<fix::Fix>(const Canceller&, Duration)> acquire;
  std::function<Status(std::string_view title, std::string_view body)> send;
  // When set, runs after each walk that follows the tagging: tests save files there, as a
  // camera does while a pass ends.
  std::function<void()> walked;
  // When set, runs after each walk that lists the files to tag: the first, and those of a pass
  // that found none while a watched directory changed.
  std::function<void()> listed;
  // When set, asks for a follow-up pass a moment later. It runs as the pass's very last act,
  // after the cache is saved and the lock given back, when the pass wrote a position or saw a
  // watched directory change while it ran, and was not cancelled: systemd watches the
  // directories again only once the pass has exited, and a photo saved in between would wait
  // for the timer.
  std::function<void()> again;
  // When set, gives the moment the pass starts as the folder records see it (the clocks and the
  // boot), instead of reading it: tests move it to let folder times lie in the past, or an hour
  // on.
  std::function<folders::Moment()> moment;
};
// Positions from the service that positioning names (see positioning::Acquire). With
// again_unit set (the service names it in LODEMARK_AGAIN), the follow-up restarts that unit
// through the user manager (again::Restart); a failure is one log line, not the pass's.
PassPeers RealPeers(cfg::Positioning positioning, std::string again_unit = {});

// lock_path: the lock file that the passes share (leftover::Sweep); a pass that holds it alone
// removes what killed passes left while it lists the files. The folder records in the cache
// (folders::Memo) spare listing the folders in which nothing can have changed.
void runPass(const Canceller& cancel, const Trees& trees, const cfg::Config& config,
             seen::Cache& cache, const std::string& lock_path, const PassPeers& peers);

// Posts the outcome when the notify mode wants it, unless the pass was cancelled.
void finishPass(const Canceller& cancel, const cfg::Config& config, const Outcome& outcome,
                const PassPeers& peers);

// The whole plain run: SIGINT/SIGTERM cancel the pass, the picture directory is created
// (failure is fatal: "dir: ..."), the cache opened at seen_path, the pass run with the lock
// file at lock_path, and the follow-up timer restarted when LODEMARK_AGAIN names it (any other
// value restarts nothing).
// How long after a full walk, one that lists every folder, a pass makes the next: so that with
// a pass every scan_every (and the timer's 30 s of slack) full walks lie at most an hour apart,
// and a file written in place in a folder taken as it was is found within the hour. Zero when
// that leaves no timer pass between two full walks: then no folder records are kept.
std::chrono::nanoseconds FullWalkEvery(const cfg::Config& config);

void ScanCommand(const cfg::Config& config, const std::string& seen_path,
                 const std::string& lock_path);

}  // namespace lodemark::app
