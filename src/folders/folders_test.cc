#include "folders/folders.h"

#include <gtest/gtest.h>

namespace lodemark::folders {
namespace {

TEST(Record, LineReadsBack) {
  Record r;
  r.kinds = 3;
  r.path = "/p/a b";
  EXPECT_EQ(ParseRecord(Line(r)), r);
}

}  // namespace
}  // namespace lodemark::folders
