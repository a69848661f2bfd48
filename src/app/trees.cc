/*
 * Builds one watcher for pictures and, if configured, one for videos, then answers each request
 * from both, pictures first.
 */
#include "app/trees.h"

#include <fmt/format.h>

#include <algorithm>

namespace lodemark::app {

Trees TreesOf(const cfg::Config& config) {
  Trees trees{
      .pictures = watch::New(config.dir, config.skip_dirs, {watch::Kind::kJpeg, watch::Kind::kRaw}),
      .videos = std::nullopt};
  // With no video_dir, videos stays empty, and the methods below then work on the pictures alone.
  if (!config.video_dir.empty()) {
    trees.videos = config.sidecars
                       ? watch::New(config.video_dir, config.skip_dirs,
                                    {watch::Kind::kVideo, watch::Kind::kMatroska})
                       : watch::New(config.video_dir, config.skip_dirs, {watch::Kind::kVideo});
  }
  return trees;
}

void Trees::Scan(const std::function<void(const watch::Entry& entry)>& visit,
                 const std::function<void(const std::string& path)>& leftover,
                 watch::Recall* recall) const {
  pictures.Scan(visit, leftover, recall);
  // Both walks get the same recall pointer and callbacks, so visit cannot tell from its arguments'
  // source which tree is being walked.
  if (videos) videos->Scan(visit, leftover, recall);
}

std::string Trees::Identity() const {
  std::string out;
  for (const watch::Watcher* w : {&pictures, videos ? &*videos : nullptr}) {
    if (w == nullptr) continue;
    // Skip lines follow their own tree's line, so moving a skipped name from one tree to the other
    // changes the result.
    out += fmt::format("tree {} {}\n", w->kinds(), w->root());
    for (const std::string& skip : w->skip()) out += fmt::format("skip {}\n", skip);
  }
  return out;
}

std::vector<std::string> Trees::Directories() const {
  std::vector<std::string> out = pictures.Directories();
  if (videos) {
    // One directory may lie in the other tree, or be its root: it is watched once.
    for (std::string& dir : videos->Directories()) {
      // The search covers what this loop has already added too: pictures {a, b} and videos {b, c}
      // give {a, b, c}.
      if (std::find(out.begin(), out.end(), dir) == out.end()) out.push_back(std::move(dir));
    }
  }
  return out;
}

}  // namespace lodemark::app
