// ReadMetadata on recordings made by GStreamer's own muxers as the phones' camera apps use them
// (make_recordings.py), and on every prefix of them.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "ebml/ebml.h"
#include "ebml/test_ebml.h"
#include "testutil.h"

namespace lodemark::ebml {
namespace {

using namespace test;
using std::chrono::seconds;

// The recordings are made once for the whole suite and shared through the static members.
// SetUpTestSuite only notes what went wrong; SetUp, which runs before each test, turns a missing
// tool into a skip and the script's kept output into a failure.
class Recordings : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* tool : {"gst-launch-1.0", "/usr/bin/python3"}) {
      if (!testing::HaveProgram(tool)) {
        missing_ = tool;
        return;
      }
    }
    dir_ = std::make_unique<testing::TempDir>();
    // The reader rounds a file's date down to whole seconds, so the window is widened to whole
    // seconds too: with a start at 10.7 s and a file dated 10.9 s, the date reads as 10, which a
    // bound of 10.7 would reject.
    made_before_ = std::chrono::floor<seconds>(std::chrono::system_clock::now());
    std::string out;
    if (testing::RunShell(fmt::format("/usr/bin/python3 {}/src/ebml/make_recordings.py {}",
                                      testing::SourceDir(), dir_->path()),
                          &out) != 0) {
      failed_ = out;
    }
    made_after_ = std::chrono::ceil<seconds>(std::chrono::system_clock::now());
  }
  static void TearDownTestSuite() { dir_.reset(); }

  void SetUp() override {
    if (!missing_.empty()) GTEST_SKIP() << "cannot make the recordings without " << missing_;
    ASSERT_EQ(failed_, "") << "making the recordings failed";
  }

  static Bytes Read(const std::string& name) {
    std::string data = testing::ReadFileOrDie(*dir_ / name);
    return Bytes(data.begin(), data.end());
  }

  // ReadMetadata through a descriptor, as the tagger reads.
  static Result<Metadata> ReadFile(const std::string& name) {
    const std::string path = *dir_ / name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    struct stat st {};
    ::fstat(fd, &st);
    // The descriptor has to stay open until ReadMetadata returns, since the source is given its
    // number and reads through it; the size comes from fstat because the source is told its length
    // rather than finding it.
    Result<Metadata> m =
        ReadMetadata(splice::FdSource(fd, static_cast<std::uint64_t>(st.st_size), path));
    ::close(fd);
    return m;
  }

  static inline std::unique_ptr<testing::TempDir> dir_;
  static inline std::string missing_;
  static inline std::string failed_;
  static inline std::chrono::sys_seconds made_before_, made_after_;
};

TEST_F(Recordings, EachAppsRecordingSaysWhenItWasMade) {
  struct Case {
    const char* name;
    const char* doc_type;
    bool has_length;  // a finished file states its Duration; a live one does not
  };
  const Case cases[] = {
      {"snapshot.webm", "webm", true},
      {"megapixels.mkv", "matroska", true},
      {"droidian.mkv", "matroska", true},
      {"live.mkv", "matroska", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Metadata> m = ReadFile(c.name);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->doc_type, c.doc_type);
    ASSERT_TRUE(m->made);
    EXPECT_GE(*m->made, made_before_);
    EXPECT_LE(*m->made, made_after_);
    EXPECT_EQ(m->length.has_value(), c.has_length);
    if (m->length) {
      EXPECT_EQ(*m->length, seconds(0));  // a third of a second
    }
  }
  // The other files can only be held to a window around now; this one carries a fixed date, so the
  // conversion is checked to the second.
  Result<Metadata> old = ReadFile("old.webm");
  ASSERT_TRUE(old) << old.error().message();
  EXPECT_EQ(old->made, std::chrono::sys_seconds(seconds(1551441600)));  // 2019-03-01 12:00 UTC
}

TEST_F(Recordings, EveryPrefixKeepsThePromises) {
  for (const char* name : {"snapshot.webm", "megapixels.mkv", "live.mkv"}) {
    SCOPED_TRACE(name);
    const Bytes whole = Read(name);
    splice::MemorySource src(whole);
    Result<Metadata> full = ReadMetadata(src);
    ASSERT_TRUE(full);
    // Each length up to 400 bytes is tried, where the headers lie, then every 97th (400, 497,
    // 594), which keeps the run short on a longer file.
    for (std::size_t n = 0; n <= whole.size(); n += n < 400 ? 1 : 97) {
      const Bytes prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
      // Refusing a prefix is fine as long as the tests' reader refuses it too.
      ASSERT_EQ(BrokenInvariant(prefix), "") << n << " bytes";
      splice::MemorySource cut(prefix);
      Result<Metadata> m = ReadMetadata(cut);
      if (!m) continue;
      // A cut may lose the date but must not change it.
      EXPECT_TRUE(!m->made || m->made == full->made) << n;
    }
  }
}

}  // namespace
}  // namespace lodemark::ebml
