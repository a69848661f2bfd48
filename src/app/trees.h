// The trees a pass walks, and the files listed in them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cfg/cfg.h"
#include "watch/watch.h"

namespace lodemark::app {

// The trees a pass walks: the photos (JPEG and raw) under dir, and the videos under video_dir
// when it is set (WebM and Matroska recordings among them when sidecars is on), each without
// the skipped immediate children of its root. The kinds never
// overlap, so no file is listed twice when one tree lies in the other.
struct Trees {
  watch::Watcher pictures;
  std::optional<watch::Watcher> videos;

  // The pictures' walk, then the videos'; recall as watch::Watcher::Scan takes it.
  void Scan(const std::function<void(const watch::Entry& entry)>& visit,
            const std::function<void(const std::string& path)>& leftover = nullptr,
            watch::Recall* recall = nullptr) const;
  // What decides which files the walks list: their roots, skipped children and kinds.
  std::string Identity() const;
  // The directories where a new file lands directly (watch::Watcher::Directories) of both
  // trees, each once: the pictures', then those of the videos not among them.
  std::vector<std::string> Directories() const;
};
Trees TreesOf(const cfg::Config& config);

}  // namespace lodemark::app
