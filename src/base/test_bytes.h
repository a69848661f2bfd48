// Byte strings built for the tests, the fuzzers and the benchmarks of the codecs (so nothing
// here may need gtest).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace lodemark::test {

using Bytes = std::vector<std::uint8_t>;

// The text's bytes, without a terminating zero.
inline Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace lodemark::test
