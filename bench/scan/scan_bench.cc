// Scan plus Check of every listed path over a tree of 20,000 JPEG names, next to a bare sorted
// walk that makes the same status queries. Half the pictures are too old and half are known to
// the seen cache, so neither ever opens a picture: Scan+Check should cost about what the bare
// walk does. The tree is made under TMPDIR (or /tmp) and removed at the end. Run by hand:
//   build/release/src/tag/scan_bench
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "seen/seen.h"
#include "tag/tag.h"
#include "watch/watch.h"

namespace lodemark {
namespace {

constexpr int kAlbums = 40;
constexpr int kMonths = 10;
constexpr int kPerMonth = 50;  // 40 * 10 * 50 = 20,000 pictures
constexpr Duration kMaxAge = std::chrono::hours(2);

struct Tree {
  std::string root;
  std::string cache_file;
};

// Albums of months of empty pictures. Even-numbered pictures are a year old; odd ones are
// recent and recorded in the cache file.
Tree MakeTree() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/lodemark-scan-bench-XXXXXX";
  if (::mkdtemp(base.data()) == nullptr) std::abort();
  Tree tree{base + "/Pictures", base + "/lodemark.seen"};
  const timespec old_time{::time(nullptr) - 365 * 24 * 3600, 0};
  const timespec old_times[2] = {old_time, old_time};
  std::string cache_text;
  ::mkdir(tree.root.c_str(), 0755);
  for (int a = 0; a < kAlbums; ++a) {
    const std::string album = tree.root + "/Album" + std::to_string(a);
    ::mkdir(album.c_str(), 0755);
    for (int m = 0; m < kMonths; ++m) {
      const std::string month = album + "/2025-" + std::to_string(m + 1);
      ::mkdir(month.c_str(), 0755);
      for (int i = 0; i < kPerMonth; ++i) {
        const std::string path = month + "/IMG_" + std::to_string(1000 + i) + ".jpg";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) std::abort();
        if (i % 2 == 0) ::futimens(fd, old_times);
        struct stat st;
        ::fstat(fd, &st);
        ::close(fd);
        if (i % 2 == 1) {
          const int64_t mod = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
          cache_text += std::to_string(mod) + " 0 " + path + "\n";
        }
      }
    }
  }
  FILE* f = std::fopen(tree.cache_file.c_str(), "w");
  std::fwrite(cache_text.data(), 1, cache_text.size(), f);
  std::fclose(f);
  return tree;
}

const Tree& TheTree() {
  static const Tree tree = MakeTree();
  return tree;
}

// The baseline: read each directory whole, sort its names, recurse into subdirectories, and
// query the status of each file, the least any sorted walk that checks ages can do.
void BareWalk(const std::string& dir, int64_t now, int* stats) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::pair<std::string, bool>> entries;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.' && (e->d_name[1] == '\0' || std::string_view(e->d_name) == "..")) {
      continue;
    }
    entries.emplace_back(e->d_name, e->d_type == DT_DIR);
  }
  ::closedir(d);
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, is_dir] : entries) {
    const std::string path = dir + "/" + name;
    if (is_dir) {
      BareWalk(path, now, stats);
      continue;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      ++*stats;
      benchmark::DoNotOptimize(now - st.st_mtim.tv_sec);
    }
  }
}

void BM_BareSortedWalk(benchmark::State& state) {
  const Tree& tree = TheTree();
  int stats = 0;
  for (auto _ : state) {
    stats = 0;
    BareWalk(tree.root, ::time(nullptr), &stats);
  }
  if (stats != kAlbums * kMonths * kPerMonth) state.SkipWithError("wrong number of files");
  state.SetItemsProcessed(state.iterations() * stats);
}
BENCHMARK(BM_BareSortedWalk)->Unit(benchmark::kMillisecond);

void BM_ScanAndCheck(benchmark::State& state) {
  const Tree& tree = TheTree();
  seen::Cache cache = seen::Cache::Open(tree.cache_file);
  const watch::Watcher watcher = watch::New(tree.root, {"Default", "Screenshots"});
  size_t settled = 0;
  size_t listed = 0;
  for (auto _ : state) {
    settled = 0;
    const auto now = std::chrono::system_clock::now();
    const std::vector<std::string> paths = watcher.Scan();
    listed = paths.size();
    for (const std::string& path : paths) {
      if (!tag::Check(path, kMaxAge, &cache, now).empty()) ++settled;
    }
  }
  if (listed != kAlbums * kMonths * kPerMonth || settled != listed) {
    state.SkipWithError("some picture was not settled by its age or the cache");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * listed));
}
BENCHMARK(BM_ScanAndCheck)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lodemark

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(lodemark::TheTree().root).parent_path(), ec);
  return 0;
}
