#include "base/bytes.h"

#include <gtest/gtest.h>

#include <array>

namespace lodemark {
namespace {

// The wide forms are built from the narrow ones; a swapped half would read back fine through
// Put64 alone, so the bytes are compared with their known layout.
TEST(Bytes, SixtyFourBitNumbersInBothOrders) {
  struct Case {
    ByteOrder order;
    std::array<std::uint8_t, 8> bytes;
  };
  for (const Case& c : {
           Case{ByteOrder::kBig, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
           Case{ByteOrder::kLittle, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
       }) {
    EXPECT_EQ(Get64(c.order, c.bytes.data()), 0x0102030405060708u);
    std::array<std::uint8_t, 8> out{};
    Put64(c.order, out.data(), 0x0102030405060708u);
    EXPECT_EQ(out, c.bytes);
  }
}

}  // namespace
}  // namespace lodemark
