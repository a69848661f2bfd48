// HasPosition and SetPosition on arbitrary bytes, held to the promises that BrokenInvariant
// checks (the tests check the inputs kept under tests/data/isobmff the same way).
#include <cstdio>
#include <cstdlib>

#include "isobmff/test_movie.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  using namespace lodemark::isobmff::test;
  std::span<const std::uint8_t> in(bytes, size);
  std::string broken = BrokenInvariant(in, LocationFor(in));
  if (broken.empty()) return 0;
  std::fprintf(stderr, "isobmff_fuzz: %s\n", broken.c_str());
  std::abort();
}
