// ReadPosition on arbitrary text and Sidecar for positions drawn from it, held to the promises
// that BrokenInvariant checks.
#include <cstdio>
#include <cstdlib>

#include "xmp/test_xmp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string broken = lodemark::xmp::test::BrokenInvariant({bytes, size});
  if (broken.empty()) return 0;
  std::fprintf(stderr, "xmp_fuzz: %s\n", broken.c_str());
  std::abort();
}
