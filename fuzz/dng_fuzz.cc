// HasGPS, ReadGPS and SetGPS of the DNG codec on arbitrary files, held to the invariants
// that BrokenInvariant checks (the tests check the inputs kept under tests/data/dng the same
// way).
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "dng/test_dng.h"

namespace {

// The codec reads the directories, which a real raw file holds in its first few KiB or last few;
// its strips only cost the checks time. A longer input counts as the file cut short there.
constexpr std::size_t kMaxInput = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::span<const std::uint8_t> in(bytes, std::min(size, kMaxInput));
  std::string broken =
      lodemark::dng::test::BrokenInvariant(in, lodemark::tiff::test::PositionFor(in));
  if (broken.empty()) return 0;
  std::fprintf(stderr, "dng_fuzz: %s\n", broken.c_str());
  std::abort();
}
