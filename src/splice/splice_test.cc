/*
 * Tests how plans merge, compare with the old file and apply, and how both sources read. The plan
 * tests work on short digit strings, so that offsets can be read off the expected text. The source
 * test runs the same checks on a real file and on memory through the base class, then truncates
 * the file, which has to come last because the earlier reads need all 11 bytes.
 */
#include "splice/splice.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "testutil.h"

namespace lodemark::splice {
namespace {

using testing::TempDir;
using testing::WriteFileOrDie;

std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Plan, MergesNeighboursAndAppliesInOrder) {
  const auto old = Bytes("0123456789");
  Plan plan;
  plan.Copy(0, 3);
  plan.Copy(3, 2);  // continues the first range
  plan.Add(Bytes("ab"));
  plan.Add(Bytes("c"));
  plan.Copy(0, 0);  // adds nothing
  plan.Copy(8, 2);
  // The pieces are 0+5, the bytes "abc" and 8+2, so the size is 5 + 3 + 2 = 10. That equals the
  // old size, yet the plan is not unchanged.
  ASSERT_EQ(plan.pieces.size(), 3u);
  EXPECT_EQ(plan.pieces[0].length, 5u);
  EXPECT_EQ(plan.size(), 10u);
  Result<std::vector<std::uint8_t>> out = Apply(plan, old);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, Bytes("01234abc89"));
  EXPECT_FALSE(plan.Unchanged(old.size()));
}

TEST(Plan, UnchangedOnlyForTheWholeFileInOrder) {
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    bool unchanged;
  };
  const Case cases[] = {
      {"whole", {Piece::Copy(0, 10)}, true},
      {"split", {Piece::Copy(0, 4), Piece::Copy(4, 6)}, true},
      {"short", {Piece::Copy(0, 9)}, false},
      {"reordered", {Piece::Copy(4, 6), Piece::Copy(0, 4)}, false},
      {"same bytes, new", {Piece::Bytes(Bytes("0123456789"))}, false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) {
    Plan plan{c.pieces};
    EXPECT_EQ(plan.Unchanged(10), c.unchanged) << c.name;
  }
}

TEST(Plan, ApplyRefusesARangeTheOldFileDoesNotHold) {
  const auto old = Bytes("0123");
  // 2+3 ends at 5 in a file of 4; 5+0 is empty but starts past the end; the last would wrap to 0
  // if offset and length were simply added.
  for (Piece p : {Piece::Copy(2, 3), Piece::Copy(5, 0), Piece::Copy(1, ~std::uint64_t{0})}) {
    Plan plan{{p}};
    EXPECT_FALSE(Apply(plan, old)) << p.offset << "+" << p.length;
  }
}

TEST(Source, ReadsRangesAndRefusesWhatLiesPastTheEnd) {
  TempDir dir;
  const std::string path = dir.path() + "/f";
  WriteFileOrDie(path, "hello world");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto content = Bytes("hello world");
  FdSource file(fd, 11, path);
  MemorySource memory(content);
  for (const Source* src : std::initializer_list<const Source*>{&file, &memory}) {
    Result<std::vector<std::uint8_t>> r = src->Read(6, 5);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, Bytes("world"));
    // An empty range exactly at the end is allowed, while 7+5 would end at 12, one byte too far.
    EXPECT_TRUE(src->Read(11, 0));
    EXPECT_FALSE(src->Read(7, 5));
    // A length from a damaged header is refused before anything is allocated for it.
    Result<std::vector<std::uint8_t>> huge = src->Read(1, ~std::uint64_t{0});
    ASSERT_FALSE(huge);
    EXPECT_NE(huge.error().message().find("past the end"), std::string::npos);
  }
  // The file shrinks after its size was taken: the read fails instead of returning less.
  ASSERT_EQ(::truncate(path.c_str(), 4), 0) << ::strerror(errno);
  // The source still holds size 11, so the range check passes; pread then gives 4 bytes and after
  // them none, hence the offset 4 in the message.
  Result<std::vector<std::uint8_t>> cut = file.Read(0, 11);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "read " + path + ": unexpected end of file at 4");
  ::close(fd);
}

}  // namespace
}  // namespace lodemark::splice
