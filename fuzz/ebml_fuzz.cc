// ReadMetadata on arbitrary bytes, held to the promises that BrokenInvariant checks (the tests
// check the muxers' recordings and their every prefix the same way).
#include <cstdio>
#include <cstdlib>

#include "ebml/test_ebml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string broken = lodemark::ebml::test::BrokenInvariant({bytes, size});
  if (broken.empty()) return 0;
  std::fprintf(stderr, "ebml_fuzz: %s\n", broken.c_str());
  std::abort();
}
