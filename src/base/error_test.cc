/*
 * Checks the wording of errors, how kind and errno are found through wrapped causes, and how
 * Result passes on a value or an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/result.h"

namespace lodemark {
namespace {

TEST(Error, OsErrorsReadOpPathReason) {
  Error e = Error::FromErrno(ENOENT, "stat", "/home/u/Pictures/a.jpg");
  EXPECT_EQ(e.message(), "stat /home/u/Pictures/a.jpg: no such file or directory");
  EXPECT_EQ(e.errnum(), ENOENT);
  EXPECT_TRUE(e.Is(ErrorKind::kNotFound));
  EXPECT_EQ(Error::FromErrno(EEXIST, "tempfile", "/tmp/.a1").message(),
            "tempfile /tmp/.a1: file exists");
}

// EACCES sets no special kind, so this chain shows the errno being found through the cause, while
// the cancelled error shows a kind surviving the wrap.
TEST(Error, WrapPutsContextFirstAndKeepsTheCause) {
  Error inner = Error::FromErrno(EACCES, "rename", "/a /b");
  Error outer = Error::Wrap(inner, "replace");
  EXPECT_EQ(outer.message(), "replace: rename /a /b: permission denied");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), inner.message());
  EXPECT_EQ(outer.errnum(), EACCES);
  EXPECT_TRUE(Error::Wrap(Error::Cancelled(), "gps").Is(ErrorKind::kCancelled));
  EXPECT_FALSE(outer.Is(ErrorKind::kCancelled));
}

// The providers' "nothing to reference" is marked unavailable on its way up, which is what sends
// a pass on to GeoClue 2; the marking must keep what the error says and what caused it.
TEST(Error, AsSetsTheKindAndKeepsMessageAndCause) {
  Error e = Error::Wrap(Error::FromErrno(ENOENT, "open", "/x"), "bus").As(ErrorKind::kUnavailable);
  EXPECT_EQ(e.message(), "bus: open /x: no such file or directory");
  EXPECT_EQ(e.kind(), ErrorKind::kUnavailable);
  EXPECT_TRUE(e.Is(ErrorKind::kUnavailable));
  EXPECT_TRUE(e.Is(ErrorKind::kNotFound)) << "the cause's kind still counts";
  EXPECT_EQ(e.errnum(), ENOENT);
  // Without As the wrapper takes over the cause's kNotFound, so nothing in the chain is
  // unavailable.
  EXPECT_FALSE(
      Error::Wrap(Error::FromErrno(ENOENT, "open", "/x"), "bus").Is(ErrorKind::kUnavailable));
}

// Fails on odd input, so chained calls can be made to stop at a chosen step.
Result<int> Half(int v) {
  if (v % 2 != 0) return Error("odd");
  return v / 2;
}

TEST(Result, CarriesAValueOrAnError) {
  Result<int> ok = Half(8);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 4);
  Result<int> bad = Half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "odd");
  EXPECT_EQ(bad.value_or(-1), -1);
  EXPECT_EQ(Half(16).and_then(Half).transform([](int v) { return v + 1; }).value_or(0), 5);
  EXPECT_EQ(Half(6).and_then(Half).error().message(), "odd");
  EXPECT_EQ(Half(1).or_else([](Error) -> Result<int> { return 7; }).value(), 7);

  Status s;
  EXPECT_TRUE(s.has_value());
  Status f = Error("boom");
  EXPECT_EQ(f.error().message(), "boom");
}

}  // namespace
}  // namespace lodemark
