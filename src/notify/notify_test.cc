/*
 * Tests the text helpers and buildNotification on their own, then Send against a mock notification
 * server on a private bus. The bus tests share NotifyBusTest, which skips them when that bus
 * cannot run, and go through SendAndCheckClosed, which also checks that Send gave up its
 * connection. The mock's call log shows what arrived, and options given to the mock bring about
 * the failures. The last test needs no bus: it points the session address at a path that does not
 * exist.
 */
#include "notify/notify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "bus/private_bus.h"
#include "notify/notify_internal.h"

namespace lodemark::notify {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Besides the spaces at the ends, the cases hold that inner white space stays and that bytes which
// do not decode end the trimming like any other text.
TEST(TrimSpace, UnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b \n", "a b"},
      {"a\n\nb", "a\n\nb"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},      // U+00A0, U+3000
      {"\xE2\x80\xA8x\xC2\x85", "x"},      // U+2028, U+0085
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // U+200B is not white space
      {" \xFF ", "\xFF"},                  // a stray byte is text
      {"\xE2\x80", "\xE2\x80"},            // so is a cut sequence
      {" 3 pictures tagged\n", "3 pictures tagged"},
  };
  for (const Case& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

// Each refused byte gives its own U+FFFD, written EF BF BD, so the number of marks equals the
// number of bad bytes.
TEST(ValidUtf8, ReplacesWhatDBusWouldRefuse) {
  EXPECT_EQ(validUtf8("Ré IMG_1.jpg"), "Ré IMG_1.jpg");
  // The literals are split because a hex escape takes every hex digit that follows, and b is one.
  EXPECT_EQ(validUtf8("a\xFF"
                      "b"),
            "a\xEF\xBF\xBD"
            "b");
  // The length is given because a std::string made from the bare literal would stop at the NUL.
  EXPECT_EQ(validUtf8(std::string("a\0b", 3)),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(validUtf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");                  // overlong '/'
  EXPECT_EQ(validUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  // The four bytes decode to 0x110000, one too many, and become four marks of three bytes: 12.
  EXPECT_EQ(validUtf8("\xF4\x90\x80\x80").size(), 12u);                          // past U+10FFFF
  EXPECT_EQ(validUtf8("\xF0\x9F\x93\xB7"), "\xF0\x9F\x93\xB7");                  // U+1F4F7
}

TEST(BuildNotification, FixedArgumentsAndHints) {
  Notification n = buildNotification("  2 pictures tagged\n", "\tlat=1 lon=2 \r\n");
  EXPECT_EQ(n.app_name, "Meridane");
  EXPECT_EQ(n.replaces_id, 0u);
  EXPECT_EQ(n.app_icon, "lodemark");
  EXPECT_EQ(n.summary, "2 pictures tagged");
  EXPECT_EQ(n.body, "lat=1 lon=2");
  EXPECT_TRUE(n.actions.empty());
  EXPECT_EQ(n.expire_timeout, 5000);
  // Compared without order, as the hints travel as a dictionary.
  EXPECT_THAT(n.hints,
              UnorderedElementsAre(Pair("urgency", HintValue(uint8_t{1})),
                                   Pair("x-nemo-preview-summary", HintValue("2 pictures tagged")),
                                   Pair("x-nemo-icon", HintValue("lodemark")),
                                   Pair("x-nemo-preview-body", HintValue("lat=1 lon=2"))));
}

TEST(BuildNotification, EmptyTitleFallsBackAndEmptyBodyHasNoPreviewBody) {
  // The last body is U+3000, so the fallback is also tried with white space outside ASCII.
  for (auto [title, body] : {std::pair{"", ""}, {"   ", " \n\t "}, {"\n", "\xE3\x80\x80"}}) {
    Notification n = buildNotification(title, body);
    EXPECT_EQ(n.summary, "Meridane");
    EXPECT_EQ(n.body, "");
    EXPECT_THAT(n.hints, UnorderedElementsAre(Pair("urgency", HintValue(uint8_t{1})),
                                              Pair("x-nemo-preview-summary", HintValue("Meridane")),
                                              Pair("x-nemo-icon", HintValue("lodemark"))));
  }
}

class NotifyBusTest : public ::testing::Test {
 protected:
  // Skipping here, in SetUp, keeps the test body from running at all.
  void SetUp() override {
    if (!bus_.ok()) GTEST_SKIP() << bus_.why();
  }
  // Send, then check that its connection is gone: only the mocks are left on the bus.
  Status SendAndCheckClosed(std::string_view title, std::string_view body) {
    // Counted before Send, so mocks already on the bus are part of the number to return to.
    const int before = bus_.Connections();
    Status s = Send(title, body);
    // Waits instead of comparing at once, since the bus may notice the closed connection only
    // after Send has returned. EXPECT is needed here: ASSERT cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(bus_.WaitForConnections(before)) << "Send left its connection open";
    return s;
  }
  testing::PrivateBus bus_;
};

// The log is expected to list the hints by key, not in the order buildNotification adds them. The
// line break inside the body survives trimming and shows up escaped.
TEST_F(NotifyBusTest, SendsTheEightArgumentsAndHints) {
  bus_.StartNotifications();
  Status s = SendAndCheckClosed(" 1 picture tagged \n", "\n lat=48.123457 lon=-3.456789\nx ");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_THAT(
      bus_.CallLog(),
      ElementsAre("Notify", "app_name \"Meridane\"", "replaces_id 0", "app_icon \"lodemark\"",
                  "summary \"1 picture tagged\"", "body \"lat=48.123457 lon=-3.456789\\nx\"",
                  "actions []", "hint urgency y 1", "hint x-nemo-icon s \"lodemark\"",
                  "hint x-nemo-preview-body s \"lat=48.123457 lon=-3.456789\\nx\"",
                  "hint x-nemo-preview-summary s \"1 picture tagged\"", "expire_timeout 5000"));
}

// An empty body is still sent as an argument; only its preview hint is left out.
TEST_F(NotifyBusTest, BlankTitleAndBody) {
  bus_.StartNotifications();
  Status s = SendAndCheckClosed("   ", " \t\n");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_THAT(bus_.CallLog(),
              ElementsAre("Notify", "app_name \"Meridane\"", "replaces_id 0",
                          "app_icon \"lodemark\"", "summary \"Meridane\"", "body \"\"",
                          "actions []", "hint urgency y 1", "hint x-nemo-icon s \"lodemark\"",
                          "hint x-nemo-preview-summary s \"Meridane\"", "expire_timeout 5000"));
}

// E9 announces a three-byte sequence, but the dot after it does not continue one. Only E9 is
// replaced, and ".jpg" stays whole.
TEST_F(NotifyBusTest, TextThatIsNotUtf8StillGoesOut) {
  bus_.StartNotifications();
  Status s = SendAndCheckClosed("tagged", "/home/u/Pictures/caf\xE9.jpg");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_THAT(bus_.CallLog(), ::testing::Contains("body \"/home/u/Pictures/caf\\ufffd.jpg\""));
}

TEST_F(NotifyBusTest, Failures) {
  struct Case {
    std::vector<std::string> server;  // empty: no server at all
    std::string prefix;
    std::string cause;
  } cases[] = {
      {{}, "error sending notification: ", "org.freedesktop.Notifications"},
      {{"--fail"}, "error sending notification: ", "notifications are switched off"},
      {{"--reply-string"}, "error getting uint32 ret value: ", "\"s\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix + c.cause);
    // -1 marks the case without a server, so that nothing is stopped at the end of the loop.
    pid_t server = c.server.empty() ? -1 : bus_.StartNotifications(c.server);
    Status s = SendAndCheckClosed("t", "b");
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), StartsWith(c.prefix));
    EXPECT_THAT(s.error().message(), HasSubstr(c.cause));
    ASSERT_NE(s.error().cause(), nullptr);
    // The message must be exactly the prefix and the cause's own message, which holds the wrapping
    // to that form.
    EXPECT_EQ(c.prefix + s.error().cause()->message(), s.error().message());
    // Stopped so that the next case meets only the server it starts itself.
    if (server > 0) bus_.StopMock(server);
  }
}

TEST(NotifyNoBus, UnreachableBusIsASessionBusError) {
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old != nullptr ? old : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lodemark/bus", 1);
  Status s = Send("t", "b");
  // The environment belongs to the whole process, so it is restored before the first ASSERT, which
  // could leave the test early.
  if (old != nullptr) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "session bus: connect: no such file or directory");
  ASSERT_NE(s.error().cause(), nullptr);
}

}  // namespace
}  // namespace lodemark::notify
