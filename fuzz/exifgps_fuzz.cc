// ReadGPS, ReadMetadataPrefix and SetGPS on arbitrary bytes, held to the invariants that
// BrokenInvariant checks (the tests check the inputs kept under tests/data the same way).
#include <cstdio>
#include <cstdlib>

#include "exifgps/test_jpeg.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  using namespace lodemark::exifgps::test;
  std::span<const std::uint8_t> in(bytes, size);
  std::string broken = BrokenInvariant(in, PositionFor(in));
  if (broken.empty()) return 0;
  std::fprintf(stderr, "exifgps_fuzz: %s\n", broken.c_str());
  std::abort();
}
