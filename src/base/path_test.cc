/*
 * Pins the path helpers by example: cleaning works on the text alone, joining cleans its result,
 * and splitting takes the last element even before a trailing slash.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace lodemark {
namespace {

// A ".." cancels the name before it, is dropped at the root and otherwise stays: in "a/b/../../.."
// two cancel b and a, and the third is left.
TEST(CleanPath, ResolvesLexically) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"a/./b", "a/b"},
      {"a/../b", "b"},
      {"/../a", "/a"},
      {"../a/..", ".."},
      {"a/b/../../..", ".."},
      {"/home/u/", "/home/u"},
      {"./", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(JoinPath, JoinsAndCleans) {
  EXPECT_EQ(JoinPath("/home/u", "Pictures/"), "/home/u/Pictures");
  EXPECT_EQ(JoinPath("/", "/Pictures"), "/Pictures");
  EXPECT_EQ(JoinPath("", "lodemark.log"), "lodemark.log");
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(JoinPath("/c", "lodemark", "config.yaml"), "/c/lodemark/config.yaml");
}

TEST(DirAndBase, SplitTheLastElement) {
  EXPECT_EQ(DirName("/a/b/c.jpg"), "/a/b");
  EXPECT_EQ(DirName("c.jpg"), ".");
  EXPECT_EQ(DirName("/c.jpg"), "/");
  EXPECT_EQ(BaseName("/a/b/c.jpg"), "c.jpg");
  EXPECT_EQ(BaseName("/a/b/"), "b");
  EXPECT_EQ(BaseName("/"), "/");
}

}  // namespace
}  // namespace lodemark
