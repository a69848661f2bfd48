// HasGPS, ReadGPS and SetGPS of the DNG codec on arbitrary whole files, held to the invariants
// that BrokenInvariant checks (the tests check the inputs kept under tests/data/dng the same
// way).
#include <cstdio>
#include <cstdlib>

#include "dng/test_dng.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::span<const std::uint8_t> in(bytes, size);
  std::string broken =
      lodemark::dng::test::BrokenInvariant(in, lodemark::tiff::test::PositionFor(in));
  if (broken.empty()) return 0;
  std::fprintf(stderr, "dng_fuzz: %s\n", broken.c_str());
  std::abort();
}
