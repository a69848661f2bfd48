// ReadGPS on the metadata of a camera-sized photo, and SetGPS on a 4 MB photo next to a plain
// copy of the same bytes (SetGPS should cost about one copy).
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>

#include "exifgps/exifgps.h"
#include "exifgps/test_jpeg.h"

namespace lodemark::exifgps {
namespace {

using namespace tiff;

using test::B;
using test::Bytes;
using test::MakeEntry;
using test::Segment;

const Position kPosition{.lat = 48.8584,
                         .lon = -2.2945,
                         .alt = 35,
                         .has_alt = true,
                         .time = std::chrono::system_clock::time_point{}};

// Metadata shaped like a phone camera's: a few dozen IFD0 and Exif entries, a 30 KB maker
// note, a 12 KB thumbnail, a GPS directory, an ICC profile, XMP, tables. Then a scan of
// scan_size random bytes.
Bytes CameraPhoto(std::size_t scan_size) {
  ExifBlock block;
  for (std::uint16_t tag = 0x0100; tag < 0x0120; ++tag) {
    block.ifd0.entries.push_back(MakeEntry(tag, kTypeAscii, B("a value of some length")));
  }
  block.exif.emplace();
  for (std::uint16_t tag = 0x9000; tag < 0x9020; ++tag) {
    block.exif->entries.push_back(MakeEntry(tag, kTypeRational, Bytes(8, 1)));
  }
  block.exif->entries.push_back(MakeEntry(0x927C, kTypeUndefined, Bytes(30000, 0x4D)));
  block.gps.emplace();
  block.gps->entries.push_back(MakeEntry(0x0000, kTypeByte, {2, 3, 0, 0}));
  block.chain.emplace_back();
  Bytes thumb(12000, 0x55);
  block.chain.back().thumbnail = thumb;
  Bytes tiff = test::Tiff(block);

  std::mt19937 rng(1);
  Bytes scan(scan_size);
  for (auto& b : scan) b = static_cast<std::uint8_t>(rng() % 255);  // no 0xFF: no markers
  return test::Concat(
      {test::kSOI,
       test::ExifSegment(tiff),
       Segment(0xE2, Bytes(3000, 0x11)),
       Segment(0xE1, B(std::string("http://ns.adobe.com/xap/1.0/\0", 29) + std::string(4000, ' '))),
       test::kQuantTable,
       test::kQuantTable,
       Segment(0xC4, Bytes(400, 0x22)),
       Segment(0xC0, Bytes(15, 0x08)),
       test::kScan,
       scan,
       {0xFF, 0xD9}});
}

void BM_ReadGPS_Prefix(benchmark::State& state) {
  Bytes photo = CameraPhoto(4 << 20);
  int fd = memfd_create("photo", 0);
  if (write(fd, photo.data(), photo.size()) != static_cast<ssize_t>(photo.size())) {
    state.SkipWithError("write");
  }
  lseek(fd, 0, SEEK_SET);
  Bytes prefix = ReadMetadataPrefix(fd, photo.size()).value();
  close(fd);
  state.counters["prefix_bytes"] = static_cast<double>(prefix.size());
  for (auto _ : state) benchmark::DoNotOptimize(ReadGPS(prefix));
}
BENCHMARK(BM_ReadGPS_Prefix);

// The whole per-file check: read the prefix from a file, then look for a position.
void BM_ReadMetadataPrefixAndHasGPS(benchmark::State& state) {
  Bytes photo = CameraPhoto(4 << 20);
  int fd = memfd_create("photo", 0);
  if (write(fd, photo.data(), photo.size()) != static_cast<ssize_t>(photo.size())) {
    state.SkipWithError("write");
  }
  for (auto _ : state) {
    lseek(fd, 0, SEEK_SET);
    auto prefix = ReadMetadataPrefix(fd, photo.size());
    benchmark::DoNotOptimize(HasGPS(*prefix));
  }
  close(fd);
}
BENCHMARK(BM_ReadMetadataPrefixAndHasGPS);

void BM_SetGPS_4MB(benchmark::State& state) {
  Bytes photo = CameraPhoto(4 << 20);
  for (auto _ : state) {
    auto out = SetGPS(photo, kPosition);
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * photo.size()));
}
BENCHMARK(BM_SetGPS_4MB);

// The yardstick: one fresh vector holding a copy of the photo.
void BM_Copy_4MB(benchmark::State& state) {
  Bytes photo = CameraPhoto(4 << 20);
  for (auto _ : state) {
    Bytes copy(photo.begin(), photo.end());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * photo.size()));
}
BENCHMARK(BM_Copy_4MB);

}  // namespace
}  // namespace lodemark::exifgps

BENCHMARK_MAIN();
