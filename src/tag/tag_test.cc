#include "tag/tag.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "base/path.h"
#include "dng/dng.h"
#include "ebml/test_ebml.h"
#include "isobmff/isobmff.h"
#include "splice/splice.h"
#include "tag/batch.h"
#include "tag/test_files.h"
#include "testutil.h"
#include "watch/watch.h"
#include "xmp/xmp.h"

namespace lodemark::tag {
namespace {

using namespace std::chrono_literals;
using testing::AsNobody;
using testing::ModeOf;
using testing::ReadFileOrDie;
using testing::ScopedEnv;
using testing::ScopedTmpfs;
using testing::ScopedUmask;
using testing::TempDir;
using testing::WriteFileOrDie;
using Bytes = std::vector<uint8_t>;

constexpr Duration kTwoHours = std::chrono::hours(2);

// A position with a fixed time, so that SetGPS gives the same bytes every time.
const tiff::Position kHelsinki{.lat = 60.1699,
                               .lon = 24.9384,
                               .alt = 12.5,
                               .has_alt = true,
                               .time = TimePoint(std::chrono::seconds(1765800000))};

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

int64_t ModNanos(const std::string& path) {
  struct stat st = StatOf(path);
  return int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
}

TimePoint ModTime(const std::string& path) {
  return TimePoint(std::chrono::nanoseconds(ModNanos(path)));
}

void SetModTime(const std::string& path, timespec t) {
  const timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Nanoseconds since the epoch as a timespec, whose tv_nsec is a long (32 bits on armhf).
timespec AtNanos(int64_t nanos) {
  return {static_cast<time_t>(nanos / 1'000'000'000), static_cast<long>(nanos % 1'000'000'000)};
}

Bytes AsBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string AsString(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::string Tagged(const std::string& jpeg) {
  Result<Bytes> out = exifgps::SetGPS(AsBytes(jpeg), kHelsinki);
  EXPECT_TRUE(out) << out.error().message();
  return out ? AsString(*out) : "";
}

// The names in dir other than those given: pending files left behind.
std::vector<std::string> Leftovers(const std::string& dir, const std::vector<std::string>& known) {
  std::vector<std::string> out;
  std::string text;
  testing::RunShell("ls -A " + dir, &text);
  for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string name = text.substr(start, nl - start);
    if (std::find(known.begin(), known.end(), name) == known.end()) out.push_back(name);
  }
  return out;
}

// What File gave, as one text: "tagged", "skip: <reason>" or "error: <message>".
std::string Outcome(const Result<FileResult>& r) {
  if (!r) return "error: " + r.error().message();
  return r->tagged ? "tagged" : "skip: " + r->reason;
}

// A picture directory with TMPDIR on the same file system, and a fresh cache file.
class TagTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  std::string dir_ = tmp_ / "Pictures";
  std::string pic_ = dir_ + "/IMG_0001.jpg";
  std::string original_ = testing::SmallJpeg(1);
  std::optional<ScopedEnv> tmpdir_;
  seen::Cache cache_ = seen::Cache::Open(tmp_ / "lodemark.seen");

  void SetUp() override {
    ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((tmp_ / "tmp").c_str(), 0755), 0);
    tmpdir_.emplace("TMPDIR", tmp_ / "tmp");
    WriteFileOrDie(pic_, original_, 0644);
  }

  // The picture must be exactly as it was, with nothing left beside it or in TMPDIR.
  void ExpectUntouched(const std::string& path, const std::string& content) {
    EXPECT_EQ(ReadFileOrDie(path), content);
    EXPECT_EQ(Leftovers(DirName(path), {BaseName(path)}), std::vector<std::string>{});
    EXPECT_EQ(Leftovers(tmp_ / "tmp", {}), std::vector<std::string>{});
  }
};

TEST(FromFix, CopiesThePositionAndTimeOnly) {
  fix::Fix fix{.lat = -33.8688,
               .lon = 151.2093,
               .alt = 58,
               .has_alt = true,
               .time = TimePoint(std::chrono::seconds(1700000000)),
               .level = 5,
               .horizontal = 30,
               .provider = "Hybris"};
  tiff::Position pos = FromFix(fix);
  EXPECT_EQ(pos.lat, fix.lat);
  EXPECT_EQ(pos.lon, fix.lon);
  EXPECT_EQ(pos.alt, fix.alt);
  EXPECT_TRUE(pos.has_alt);
  EXPECT_EQ(pos.time, fix.time);
  fix.has_alt = false;
  fix.alt = 0;
  EXPECT_FALSE(FromFix(fix).has_alt);
}

TEST_F(TagTest, AgeTestBoundaries) {
  const TimePoint mod = ModTime(pic_);
  struct Case {
    Duration max_age;
    TimePoint now;
    std::string want;
  };
  const Case cases[] = {
      {kTwoHours, mod + kTwoHours + 1s, kTooOld},
      {kTwoHours, mod + kTwoHours + 1ns, kTooOld},
      {kTwoHours, mod + kTwoHours, ""},
      {kTwoHours, mod - 1h, ""},  // modified in the future
      {Duration(0), mod + 24h * 365 * 50, ""},
      {Duration(-1), mod + 24h * 365 * 50, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Check(pic_, c.max_age, nullptr, c.now), c.want)
        << FormatDuration(c.max_age) << " " << FormatDuration(c.now - mod);
  }
}

TEST_F(TagTest, FarAwayModificationTimesDoNotOverflow) {
  // Beyond about 2262 a time no longer fits in 64 bits of nanoseconds.
  SetModTime(pic_, {13569465600, 0});  // 2400-01-01
  EXPECT_EQ(Check(pic_, kTwoHours, nullptr), "");
  SetModTime(pic_, {-2147483648, 0});  // 1901-12-13
  EXPECT_EQ(Check(pic_, kTwoHours, nullptr), kTooOld);
}

// Beyond 32 bits, where a 32-bit build (armhf) holds a picture's time and size only through a
// 64-bit time_t and off_t: 2040-01-01 00:00:00.123456789 UTC.
constexpr int64_t k2040 = int64_t{2208988800} * 1'000'000'000 + 123'456'789;

TEST_F(TagTest, ModificationTimeAfter2038IsKeptToTheNanosecond) {
  SetModTime(pic_, AtNanos(k2040));
  ASSERT_EQ(ModNanos(pic_), k2040);
  const TimePoint mod{std::chrono::nanoseconds(k2040)};
  // The age rule works in 2040 as today, and a time in the future is never too old.
  struct Case {
    TimePoint now;
    std::string want;
  };
  const Case cases[] = {
      {TimePoint::clock::now(), ""},
      {mod + kTwoHours, ""},
      {mod + kTwoHours + 1ns, kTooOld},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Check(pic_, kTwoHours, nullptr, c.now), c.want) << FormatDuration(c.now - mod);
  }

  ASSERT_EQ(Outcome(File(pic_, kHelsinki, kTwoHours, &cache_)), "tagged");
  const struct stat st = StatOf(pic_);
  EXPECT_EQ(int64_t{st.st_mtim.tv_sec}, 2208988800);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  EXPECT_EQ(int64_t{st.st_atim.tv_sec}, 2208988800);
  EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
  ASSERT_TRUE(cache_.Save());
  EXPECT_EQ(ReadFileOrDie(cache_.path()),
            "2208988800123456789 " + std::to_string(st.st_size) + " " + pic_ + "\n");
  // The next run reads the time back and settles the picture by it.
  seen::Cache next = seen::Cache::Open(cache_.path());
  EXPECT_TRUE(next.Tagged(pic_, k2040, st.st_size));
  EXPECT_EQ(Check(pic_, kTwoHours, &next), kAlreadyTagged);
}

// Sparse, so that it costs no disk. Its status and age are taken like any picture's; the size
// guard refuses it before a byte of it is read, which would cost 4 GiB of memory.
TEST_F(TagTest, PictureOver4GiBIsAgedAndRefusedUnread) {
  constexpr int64_t kSize = (int64_t{4} << 30) + 4097;  // 4097 in its low 32 bits
  const std::string big = dir_ + "/IMG_0002.jpg";
  WriteFileOrDie(big, original_, 0644);
  {
    const int fd = ::open(big.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kSize), 0) << std::strerror(errno);
    ::close(fd);
  }
  const struct stat before = StatOf(big);
  ASSERT_EQ(int64_t{before.st_size}, kSize);
  const int64_t mod_nanos = ModNanos(big);
  const TimePoint mod = ModTime(big);
  // Every read of it from here on shows as an access event.
  const int reads = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(reads, 0);
  ASSERT_GE(::inotify_add_watch(reads, big.c_str(), IN_ACCESS), 0);

  struct Case {
    const char* name;
    TimePoint now;
    std::string check;  // what Check says
    std::string file;   // what File gives
  };
  const Case cases[] = {
      {"old", mod + kTwoHours + 1s, kTooOld, "skip: too old"},
      // Its metadata is not read either: too large for the codec, it can never be tagged, and
      // File leaves it as the cache then knows it.
      {"young", mod + 1s, "JPEG file too large: 4294971393 bytes, at most 268435456 are accepted",
       "skip: can never be tagged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Check(big, kTwoHours, &cache_, c.now), c.check);
    EXPECT_EQ(Outcome(File(big, kHelsinki, kTwoHours, &cache_, c.now)), c.file);
  }
  alignas(inotify_event) char events[4096];
  EXPECT_EQ(::read(reads, events, sizeof events), -1) << "the picture was read";
  // (And a read does show.)
  char byte;
  const int fd = ::open(big.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::read(fd, &byte, 1), 1);
  ::close(fd);
  EXPECT_GT(::read(reads, events, sizeof events), 0);
  ::close(reads);
  // Untouched, told by its status rather than by reading it.
  const struct stat after = StatOf(big);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(int64_t{after.st_size}, kSize);
  EXPECT_EQ(ModNanos(big), mod_nanos);
  EXPECT_EQ(Leftovers(dir_, {"IMG_0001.jpg", "IMG_0002.jpg"}), std::vector<std::string>{});
  EXPECT_EQ(Leftovers(tmp_ / "tmp", {}), std::vector<std::string>{});

  // The cache tells it by its whole size: what 32 bits would keep of it is some other file.
  cache_.Remember(big, mod_nanos, kSize - (int64_t{1} << 32));
  EXPECT_EQ(Check(big, kTwoHours, &cache_, mod),
            "JPEG file too large: 4294971393 bytes, at most 268435456 are accepted");
  cache_.Remember(big, mod_nanos, kSize);
  EXPECT_EQ(Check(big, kTwoHours, &cache_, mod), kAlreadyTagged);
  ASSERT_TRUE(cache_.Save());
  EXPECT_EQ(ReadFileOrDie(cache_.path()), std::to_string(mod_nanos) + " 4294971393 " + big + "\n");
  ASSERT_EQ(::unlink(big.c_str()), 0);
}

TEST_F(TagTest, CacheHitSettlesAPictureWithoutReadingIt) {
  // Not even a JPEG: only a check that never reads it can call it tagged.
  WriteFileOrDie(pic_, "no picture here");
  const int64_t mod = ModNanos(pic_);
  cache_.Remember(pic_, mod, 15);
  EXPECT_EQ(Check(pic_, kTwoHours, &cache_), kAlreadyTagged);
  // One nanosecond or one byte off and the file must be looked at (and then is refused).
  SetModTime(pic_, AtNanos(mod + 1));
  EXPECT_EQ(Check(pic_, kTwoHours, &cache_, ModTime(pic_)), "not a JPEG file");
  SetModTime(pic_, AtNanos(mod));
  WriteFileOrDie(pic_, "no picture here!");
  SetModTime(pic_, AtNanos(mod));
  EXPECT_EQ(Check(pic_, kTwoHours, &cache_, ModTime(pic_)), "not a JPEG file");
}

TEST_F(TagTest, PictureWithAPositionIsRememberedAsTagged) {
  WriteFileOrDie(pic_, Tagged(original_));
  const struct stat st = StatOf(pic_);
  EXPECT_TRUE(HasGPS(pic_));
  EXPECT_EQ(Check(pic_, kTwoHours, nullptr), kAlreadyTagged);
  EXPECT_EQ(Check(pic_, kTwoHours, &cache_), kAlreadyTagged);
  EXPECT_TRUE(cache_.Tagged(pic_, ModNanos(pic_), st.st_size));
  ASSERT_TRUE(cache_.Save());
  EXPECT_EQ(ReadFileOrDie(cache_.path()),
            std::to_string(ModNanos(pic_)) + " " + std::to_string(st.st_size) + " " + pic_ + "\n");
}

TEST_F(TagTest, MissingPictureIsASkipWithTheStatusError) {
  const std::string missing = dir_ + "/gone.jpg";
  const std::string want = "stat " + missing + ": no such file or directory";
  EXPECT_EQ(Check(missing, kTwoHours, &cache_), want);
  EXPECT_EQ(Outcome(File(missing, kHelsinki, kTwoHours, &cache_)), "skip: " + want);
}

// Asked by name in the directory that a walk has open, Check answers as it does by the full
// path, links followed, and its reasons and the cache name the full path.
TEST_F(TagTest, CheckInTheOpenDirectoryAnswersAsByPath) {
  const std::string old_pic = dir_ + "/old.jpg";
  WriteFileOrDie(old_pic, original_);
  SetModTime(old_pic, {1'000'000'000, 0});
  const std::string with_gps = dir_ + "/sub/gps.jpg";
  WriteFileOrDie(with_gps, Tagged(original_));
  const std::string cached = dir_ + "/sub/cached.jpg";
  WriteFileOrDie(cached, "no picture here");
  const std::string link = dir_ + "/sub/link.jpg";
  ASSERT_EQ(::symlink("../IMG_0001.jpg", link.c_str()), 0);
  const std::string dangling = dir_ + "/dangling.jpg";
  ASSERT_EQ(::symlink("nowhere.jpg", dangling.c_str()), 0);
  const std::string loop = dir_ + "/loop.jpg";
  ASSERT_EQ(::symlink("loop.jpg", loop.c_str()), 0);

  seen::Cache by_path = seen::Cache::Open("");
  for (seen::Cache* c : {&cache_, &by_path}) c->Remember(cached, ModNanos(cached), 15);
  const std::map<std::string, std::string> want = {
      {pic_, ""},
      {old_pic, kTooOld},
      {with_gps, kAlreadyTagged},
      {cached, kAlreadyTagged},
      {link, ""},
      {dangling, "stat " + dangling + ": no such file or directory"},
      {loop, "stat " + loop + ": too many levels of symbolic links"},
  };
  const TimePoint now = std::chrono::system_clock::now();
  std::map<std::string, std::string> got;
  watch::New(dir_, {}).Scan([&](const watch::Entry& e) {
    got[e.path] = Check(e.dir, e.name, e.path, kTwoHours, &cache_, now);
    EXPECT_EQ(got[e.path], Check(e.path, kTwoHours, &by_path, now)) << e.path;
  });
  EXPECT_EQ(got, want);
  EXPECT_TRUE(cache_.Tagged(with_gps, ModNanos(with_gps), StatOf(with_gps).st_size));
}

TEST_F(TagTest, HasGPSIsFalseForWhatCannotBeRead) {
  EXPECT_FALSE(HasGPS(pic_));
  EXPECT_FALSE(HasGPS(dir_ + "/missing.jpg"));
  EXPECT_FALSE(HasGPS(dir_));
  ASSERT_EQ(::mkfifo((dir_ + "/pipe.jpg").c_str(), 0644), 0);
  EXPECT_FALSE(HasGPS(dir_ + "/pipe.jpg"));  // and does not wait for a writer
}

TEST_F(TagTest, FileWritesThePositionAndKeepsModeAndTimes) {
  ASSERT_EQ(::chmod(pic_.c_str(), 0640), 0);
  SetModTime(pic_, {1765790000, 123456789});
  const struct stat before = StatOf(pic_);
  ScopedUmask mask(077);

  std::string pending;
  Result<FileResult> r = File(pic_, kHelsinki, Duration(0), &cache_, TimePoint::clock::now(),
                              [&](const std::string& p) { pending = p; });
  ASSERT_EQ(Outcome(r), "tagged");
  EXPECT_EQ(r->reason, "");

  const struct stat after = StatOf(pic_);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_atim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_atim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_NE(after.st_ino, before.st_ino);

  const std::string now_bytes = ReadFileOrDie(pic_);
  EXPECT_EQ(now_bytes, Tagged(original_));
  std::optional<tiff::Position> read = exifgps::ReadGPS(AsBytes(now_bytes));
  ASSERT_TRUE(read);
  EXPECT_NEAR(read->lat, kHelsinki.lat, 1e-6);
  EXPECT_NEAR(read->lon, kHelsinki.lon, 1e-6);

  // The pending file lay in TMPDIR, on the pictures' file system, and is gone.
  EXPECT_EQ(DirName(pending), tmp_ / "tmp");
  ExpectUntouched(pic_, now_bytes);

  // The cache knows the new file, so the next pass settles it without reading.
  EXPECT_TRUE(cache_.Tagged(pic_, ModNanos(pic_), after.st_size));
  EXPECT_EQ(Outcome(File(pic_, kHelsinki, Duration(0), &cache_)), "skip: already tagged");
}

TEST_F(TagTest, PendingFileGoesBesideThePictureWhenTmpdirIsElsewhere) {
  ScopedEnv elsewhere("TMPDIR", tmp_ / "missing");
  std::string pending;
  Result<FileResult> r = File(pic_, kHelsinki, Duration(0), nullptr, TimePoint::clock::now(),
                              [&](const std::string& p) { pending = p; });
  ASSERT_EQ(Outcome(r), "tagged");
  EXPECT_TRUE(std::regex_match(pending, std::regex(dir_ + R"(/\.IMG_0001\.jpg[0-9]{1,19})")))
      << pending;
  EXPECT_EQ(ReadFileOrDie(pic_), Tagged(original_));
}

TEST_F(TagTest, ReadOnlyPictureIsTaggedAndStaysReadOnly) {
  ASSERT_EQ(::chmod(pic_.c_str(), 0444), 0);
  ASSERT_EQ(Outcome(File(pic_, kHelsinki, Duration(0), nullptr)), "tagged");
  EXPECT_EQ(StatOf(pic_).st_mode & 07777, 0444u);
  EXPECT_EQ(ReadFileOrDie(pic_), Tagged(original_));
}

TEST_F(TagTest, SymlinkIsReplacedByARegularFileAndItsTargetLeftAlone) {
  const std::string real = tmp_ / "real.jpg";
  WriteFileOrDie(real, original_, 0644);
  ASSERT_EQ(::unlink(pic_.c_str()), 0);
  ASSERT_EQ(::symlink(real.c_str(), pic_.c_str()), 0);
  ScopedUmask mask(027);
  ASSERT_EQ(Outcome(File(pic_, kHelsinki, Duration(0), nullptr)), "tagged");
  struct stat st;
  ASSERT_EQ(::lstat(pic_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u & ~027u);
  EXPECT_EQ(ReadFileOrDie(pic_), Tagged(original_));
  EXPECT_EQ(ReadFileOrDie(real), original_);
}

TEST_F(TagTest, HardLinkedPictureGetsANewFileUnderTheListedNameOnly) {
  const std::string other = dir_ + "/other-name.jpg";
  ASSERT_EQ(::link(pic_.c_str(), other.c_str()), 0);
  ASSERT_EQ(Outcome(File(pic_, kHelsinki, Duration(0), nullptr)), "tagged");
  EXPECT_EQ(ReadFileOrDie(pic_), Tagged(original_));
  EXPECT_EQ(ReadFileOrDie(other), original_);
}

TEST_F(TagTest, PictureThatAgedWhileWaitingIsSkipped) {
  const TimePoint later = ModTime(pic_) + kTwoHours + 1s;
  EXPECT_EQ(Outcome(File(pic_, kHelsinki, kTwoHours, &cache_, later)), "skip: too old");
  ExpectUntouched(pic_, original_);
}

TEST_F(TagTest, PictureStillOpenForWritingIsLeftUntilItIsClosed) {
  // A camera app that has written the picture's start and is still writing the rest.
  const std::string partial = original_.substr(0, original_.size() / 2);
  WriteFileOrDie(pic_, partial, 0644);
  const int writer = ::open(pic_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  EXPECT_EQ(Outcome(File(pic_, kHelsinki, kTwoHours, &cache_)), "skip: being written");
  ExpectUntouched(pic_, partial);
  const std::string rest = original_.substr(partial.size());
  ASSERT_EQ(::write(writer, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  ASSERT_EQ(::close(writer), 0);

  // A reader does not hold it up; once the writer has closed it the picture is tagged whole.
  const int reader = ::open(pic_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(Outcome(File(pic_, kHelsinki, kTwoHours, &cache_)), "tagged");
  ::close(reader);
  const std::string now = ReadFileOrDie(pic_);
  ASSERT_TRUE(exifgps::ReadGPS(AsBytes(now)).has_value());
  EXPECT_TRUE(now.ends_with(original_.substr(original_.size() - 64)));
}

// What the fake lease call answers when a lease is asked for: 0 grants it, else the errno.
int lease_answer = 0;
int FakeLease(int, int type) {
  if (type == F_UNLCK || lease_answer == 0) return 0;
  errno = lease_answer;
  return -1;
}

class ScopedLease {
 public:
  explicit ScopedLease(LeaseCall call) : old_(SetLeaseCallForTesting(call)) {}
  ~ScopedLease() { SetLeaseCallForTesting(old_); }
  ScopedLease(const ScopedLease&) = delete;
  ScopedLease& operator=(const ScopedLease&) = delete;

 private:
  LeaseCall old_;
};

// Where the kernel takes no lease (FUSE and network file systems answer EINVAL or ENOLCK, a
// file of another owner EACCES), a picture modified or changed within the last two seconds is
// taken for one a camera app is still writing; an older one is tagged. A refused lease (EAGAIN)
// holds a picture up whatever its times, and a granted one never does.
TEST_F(TagTest, WithoutLeasesARecentlyWrittenPictureIsLeftForTheNextWalk) {
  ScopedLease fake(FakeLease);
  struct Row {
    int lease;                      // FakeLease's answer
    std::chrono::milliseconds mod;  // the modification time, from the change time
    std::chrono::milliseconds now;  // the moment of tagging, from the change time
    const char* want;
  };
  const Row rows[] = {
      {EINVAL, -1h, 500ms, "skip: being written"},      // changed just now
      {EINVAL, -1h, 1900ms, "skip: being written"},     //
      {EINVAL, -1h, 2500ms, "tagged"},                  // changed over two seconds ago
      {ENOLCK, 100s, 100500ms, "skip: being written"},  // modified just now (a clock ahead)
      {ENOLCK, 100s, 103s, "tagged"},                   //
      {ENOLCK, 10s, 5s, "tagged"},                      // modified further ahead than two seconds
      {EACCES, -1h, 1s, "skip: being written"},         //
      {EACCES, -1h, 1min, "tagged"},                    //
      {EAGAIN, -1h, 1h, "skip: being written"},         // a writer has it open
      {0, 0ms, 0ms, "tagged"},                          // nobody has it open
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message()
                 << "lease " << row.lease << ", modified at " << row.mod.count()
                 << " ms, tagged at " << row.now.count() << " ms");
    ASSERT_EQ(::unlink(pic_.c_str()), 0);
    WriteFileOrDie(pic_, original_, 0644);
    const timespec changed = StatOf(pic_).st_ctim;
    const int64_t at = int64_t{changed.tv_sec} * 1'000'000'000 + changed.tv_nsec;
    SetModTime(pic_, AtNanos(at + std::chrono::nanoseconds(row.mod).count()));
    // Setting the time changed the picture once more, microseconds later; the moment of
    // tagging counts from that change.
    const timespec ctime = StatOf(pic_).st_ctim;
    const TimePoint now = TimePoint(std::chrono::seconds(ctime.tv_sec) +
                                    std::chrono::nanoseconds(ctime.tv_nsec) + row.now);
    lease_answer = row.lease;
    EXPECT_EQ(Outcome(File(pic_, kHelsinki, Duration(0), nullptr, now)), row.want);
    if (std::string(row.want) != "tagged") ExpectUntouched(pic_, original_);
  }
}

// What the codec refuses whatever the position is a skip of the check, with the codec's reason;
// only what depends on the position is an error of the write.
TEST_F(TagTest, ContentTheCodecRefusesIsSkippedAndLeavesThePicture) {
  WriteFileOrDie(pic_, "not a JPEG at all");
  Result<FileResult> r = File(pic_, kHelsinki, Duration(0), nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, "not a JPEG file");
  ExpectUntouched(pic_, "not a JPEG at all");

  // Too big for the codec: refused before a byte is read.
  const std::string huge = dir_ + "/huge.jpg";
  WriteFileOrDie(huge, original_);
  ASSERT_EQ(::truncate(huge.c_str(), (int64_t{256} << 20) + 1), 0);
  r = File(huge, kHelsinki, Duration(0), nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, "JPEG file too large: 268435457 bytes, at most 268435456 are accepted");
  ASSERT_EQ(::unlink(huge.c_str()), 0);

  Result<FileResult> r2 = File(pic_, kHelsinki, Duration(0), &cache_);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->reason, "not a JPEG file");

  tiff::Position bad = kHelsinki;
  bad.lat = 91;
  WriteFileOrDie(pic_, original_);
  r = File(pic_, bad, Duration(0), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid GPS coordinates");
  ExpectUntouched(pic_, original_);
}

TEST_F(TagTest, PipeWithAJpegNameIsNotReadForever) {
  const std::string pipe = dir_ + "/pipe.jpg";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  EXPECT_EQ(Check(pipe, kTwoHours, nullptr), "");
  EXPECT_EQ(Outcome(File(pipe, kHelsinki, kTwoHours, nullptr)),
            "error: read " + pipe + ": not a regular file");
}

TEST_F(TagTest, PermissionFailures) {
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  const std::string unreadable = tmp_ / "private/unreadable.jpg";
  WriteFileOrDie(unreadable, original_, 0200);
  const std::string locked_dir = tmp_ / "locked";
  const std::string locked = locked_dir + "/IMG_0002.jpg";
  WriteFileOrDie(locked, original_, 0666);
  ASSERT_EQ(::chmod(locked_dir.c_str(), 0555), 0);

  // Another user's picture takes no lease, so it is tagged as if a minute after it was written,
  // when it no longer counts as being written.
  const TimePoint later = std::chrono::system_clock::now() + 1min;
  std::optional<std::string> got = AsNobody([&] {
    return Check(unreadable, kTwoHours, nullptr) + "|" +
           Outcome(File(unreadable, kHelsinki, kTwoHours, nullptr)) + "|" +
           Outcome(File(locked, kHelsinki, kTwoHours, nullptr, later));
  });
  if (!got) GTEST_SKIP() << "cannot run as the user nobody here";
  // An unreadable picture counts as having no position, then cannot be read; a picture in a
  // directory the user cannot write to cannot get a pending file beside it.
  EXPECT_TRUE(std::regex_match(
      *got, std::regex("\\|error: open " + unreadable + ": permission denied\\|error: open " +
                       locked_dir + R"(/\.IMG_0002\.jpg[0-9]+: permission denied)")))
      << *got;
  ExpectUntouched(unreadable, original_);
  ExpectUntouched(locked, original_);
}

TEST_F(TagTest, FullFileSystem) {
  const std::string small = tmp_ / "small";
  ASSERT_EQ(::mkdir(small.c_str(), 0755), 0);
  ScopedTmpfs fs(small, "size=64k");
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string pic = small + "/IMG_0003.jpg";
  WriteFileOrDie(pic, original_, 0644);
  // Fill what is left, so that no copy of the picture fits.
  const int fd = ::open((small + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::string block(4096, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  ::close(fd);

  Result<FileResult> r = File(pic, kHelsinki, Duration(0), &cache_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::regex_match(
      r.error().message(),
      std::regex("write " + small + R"(/\.IMG_0003\.jpg[0-9]+: no space left on device)")))
      << r.error().message();
  EXPECT_EQ(ReadFileOrDie(pic), original_);
  EXPECT_EQ(Leftovers(small, {"IMG_0003.jpg", "filler"}), std::vector<std::string>{});
}

TEST_F(TagTest, FailedRenameIsAReplaceErrorAndLeavesThePicture) {
  Result<FileResult> r = File(pic_, kHelsinki, Duration(0), &cache_, TimePoint::clock::now(),
                              [](const std::string& pending) { ::unlink(pending.c_str()); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::regex_match(r.error().message(),
                               std::regex("replace: rename .*/tmp/\\.IMG_0001\\.jpg[0-9]+ " + pic_ +
                                          ": no such file or directory")))
      << r.error().message();
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ("replace: " + r.error().cause()->message(), r.error().message());
  ExpectUntouched(pic_, original_);
  EXPECT_FALSE(cache_.Tagged(pic_, ModNanos(pic_), static_cast<int64_t>(original_.size())));
}

TEST_F(TagTest, PictureChangedWhileTaggingIsLeftToTheOtherWriter) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::optional<std::string> want;  // nullopt: the picture is gone
  };
  const std::string more = original_ + "more data from the camera";
  const std::string other = testing::SmallJpeg(2);
  const Case cases[] = {
      {"appended to",
       [&] {
         const int fd = ::open(pic_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         ASSERT_EQ(::write(fd, "more data from the camera", 25), 25);
         ::close(fd);
       },
       more},
      {"modification time moved",
       [&] {
         SetModTime(pic_, {1000000000, 5});
       },
       original_},
      {"replaced by another file",
       [&] {
         WriteFileOrDie(dir_ + "/new.tmp", other);
         ASSERT_EQ(::rename((dir_ + "/new.tmp").c_str(), pic_.c_str()), 0);
       },
       other},
      {"removed", [&] { ASSERT_EQ(::unlink(pic_.c_str()), 0); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileOrDie(pic_, original_, 0644);
    Result<FileResult> r = File(pic_, kHelsinki, Duration(0), &cache_, TimePoint::clock::now(),
                                [&](const std::string&) { c.change(); });
    EXPECT_EQ(Outcome(r), "skip: changed while tagging");
    if (c.want) {
      ExpectUntouched(pic_, *c.want);
    } else {
      EXPECT_FALSE(testing::Exists(pic_));
      EXPECT_EQ(Leftovers(dir_, {}), std::vector<std::string>{});
      EXPECT_EQ(Leftovers(tmp_ / "tmp", {}), std::vector<std::string>{});
    }
  }
  EXPECT_EQ(cache_.Save().has_value(), true);
  EXPECT_EQ(ReadFileOrDie(cache_.path()), "");
}

// Tags every listed picture of dir, as a pass would (in batches of two, so that a kill finds
// pending files written and not yet renamed), then ends the process.
[[noreturn]] void TagAllAndExit(const std::string& dir) {
  seen::Cache cache = seen::Cache::Open("");
  atomicfile::DirectoryFlush later;
  atomicfile::Placements placements;
  Batch batch(kHelsinki, Duration(0), &cache, later, placements);
  int staged = 0;
  for (const std::string& path : watch::New(dir, {}).Scan()) {
    if (!Check(path, Duration(0), &cache).empty()) continue;
    batch.Add(path, TimePoint::clock::now());
    if (++staged % 2 == 0) (void)batch.Commit();
  }
  (void)batch.Commit();
  (void)later.Flush();
  _exit(0);
}

// Waits for pid for at most limit; kills it when it takes longer. True when it ended by itself.
bool WaitAtMost(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST_F(TagTest, KilledAtAnyMomentEachPictureIsTheOldOrTheCompleteNewFile) {
  const std::string dir = tmp_ / "crash";
  std::vector<std::string> names, originals, tagged;
  for (int i = 0; i < 6; ++i) {
    names.push_back("IMG_" + std::to_string(i) + ".jpg");
    originals.push_back(testing::SmallJpeg(10 + i, 96, 64));
    tagged.push_back(Tagged(originals.back()));
  }
  // The tagged copies show the same image as the originals.
  if (testing::HaveProgram("djpeg")) {
    WriteFileOrDie(tmp_ / "a.jpg", originals[0]);
    WriteFileOrDie(tmp_ / "b.jpg", tagged[0]);
    std::string a, b;
    ASSERT_EQ(testing::RunShell("djpeg " + (tmp_ / "a.jpg"), &a), 0);
    ASSERT_EQ(testing::RunShell("djpeg " + (tmp_ / "b.jpg"), &b), 0);
    EXPECT_EQ(a, b);
  }
  std::vector<std::string> want_listed;
  for (const std::string& n : names) want_listed.push_back(dir + "/" + n);
  std::sort(want_listed.begin(), want_listed.end());

  auto reset = [&] {
    for (size_t i = 0; i < names.size(); ++i) WriteFileOrDie(dir + "/" + names[i], originals[i]);
  };
  auto spawn = [&](bool beside) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("TMPDIR", beside ? (tmp_ / "missing").c_str() : (tmp_ / "tmp").c_str(), 1);
      TagAllAndExit(dir);
    }
    return pid;
  };

  // One undisturbed run shows how long a run takes, and that it tags everything.
  reset();
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = spawn(false);
  ASSERT_TRUE(WaitAtMost(pid, 20s)) << "tagging did not finish";
  const auto run_time = std::chrono::steady_clock::now() - start;
  for (size_t i = 0; i < names.size(); ++i)
    ASSERT_EQ(ReadFileOrDie(dir + "/" + names[i]), tagged[i]);

  std::mt19937 rng(12345);
  std::uniform_int_distribution<int64_t> delay(
      0, std::chrono::duration_cast<std::chrono::microseconds>(run_time).count());
  int mixed = 0;  // runs killed with some pictures tagged and some not
  const auto budget_end = std::chrono::steady_clock::now() + 3s;
  int runs = 0;
  for (; runs < 200 && std::chrono::steady_clock::now() < budget_end; ++runs) {
    reset();
    std::vector<struct stat> before;
    for (const std::string& n : names) before.push_back(StatOf(dir + "/" + n));
    pid = spawn(runs % 2 == 1);
    std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
    ::kill(pid, SIGKILL);
    int status;
    ::waitpid(pid, &status, 0);

    int done = 0;
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string path = dir + "/" + names[i];
      const std::string now = ReadFileOrDie(path);
      if (now == tagged[i]) {
        ++done;
        EXPECT_EQ(StatOf(path).st_mtim.tv_nsec, before[i].st_mtim.tv_nsec) << path;
      } else {
        ASSERT_EQ(now, originals[i]) << path << " is neither the old nor the new picture";
      }
    }
    if (done > 0 && done < static_cast<int>(names.size())) ++mixed;
    std::vector<std::string> listed = watch::New(dir, {}).Scan();
    std::sort(listed.begin(), listed.end());
    ASSERT_EQ(listed, want_listed);
  }
  EXPECT_GT(mixed, 0) << "no run was killed in the middle of " << runs;
  RecordProperty("runs", runs);
  RecordProperty("killed_midway", mixed);
}

// A pass's two kinds of replace and its one kind of new file, as the trace test below runs them
// in a process of its own: two pictures tagged in dir/Pictures with TMPDIR at dir/tmp and a
// recording's sidecar made in dir/Videos, in one batch as a pass tags a walk's files (one record
// of placements, the folders flushed after the last), then the seen cache saved in dir/cache.
TEST(Durability, DISABLED_TwoPicturesAndTheCacheForTheTrace) {
  const char* dir = std::getenv("LODEMARK_TRACE_DIR");
  ASSERT_NE(dir, nullptr);
  const std::string root = dir;
  ScopedEnv tmpdir("TMPDIR", root + "/tmp");
  seen::Cache cache = seen::Cache::Open(root + "/cache/lodemark.seen");
  atomicfile::DirectoryFlush later;
  atomicfile::Placements placements;
  Batch batch(kHelsinki, kTwoHours, &cache, later, placements);
  const TimePoint now = TimePoint::clock::now();
  for (const char* name : {"Pictures/IMG_0001.jpg", "Pictures/IMG_0002.jpg", "Videos/VID.webm"}) {
    ASSERT_FALSE(batch.Add(root + "/" + name, now));
  }
  const std::vector<Batch::Outcome> done = batch.Commit();
  ASSERT_EQ(done.size(), 3u);
  for (const Batch::Outcome& o : done) EXPECT_EQ(Outcome(o.result), "tagged") << o.path;
  ASSERT_TRUE(later.Flush());
  ASSERT_TRUE(cache.Save());
}

// The order of the flushes and renames that make a replace survive a power cut: each pending
// file's data reaches storage before it takes the picture's name, and the directory holding
// those names reaches storage before the pass goes on; the same for a recording's sidecar,
// whose rename may not replace a file, and for the seen cache. In a batch, every pending file's
// write-back is begun before the first flush is waited for. The probe that places the pending
// files runs once for each folder.
TEST(Durability, EachReplaceFlushesTheFileThenRenamesThenFlushesTheDirectory) {
  if (!testing::HaveProgram("strace")) GTEST_SKIP() << "no strace here";
  TempDir tmp;
  for (const char* d : {"Pictures", "Videos", "tmp", "cache"}) {
    ASSERT_EQ(::mkdir((tmp / d).c_str(), 0755), 0);
  }
  WriteFileOrDie(tmp / "Pictures/IMG_0001.jpg", testing::SmallJpeg(3));
  WriteFileOrDie(tmp / "Pictures/IMG_0002.jpg", testing::SmallJpeg(4));
  {
    using namespace ebml::test;
    const Bytes webm = Concat({EbmlHeader("webm"), Element(kSegment, Element(kInfo, {}))});
    WriteFileOrDie(tmp / "Videos/VID.webm", std::string(webm.begin(), webm.end()));
  }
  const std::string trace = tmp / "trace";
  std::string output;
  const int status =
      testing::RunShell("LODEMARK_TRACE_DIR=" + tmp.path() +
                            " strace -f -qq -y -s 4096 -e signal=none"
                            " -e trace=fsync,fdatasync,rename,renameat,renameat2,/^sync_file_range"
                            " -o " +
                            trace + " /proc/" + std::to_string(::getpid()) +
                            "/exe --gtest_also_run_disabled_tests"
                            " --gtest_filter=Durability.DISABLED_TwoPicturesAndTheCacheForTheTrace",
                        &output);
  if (status != 0 && output.find("ptrace") != std::string::npos) {
    GTEST_SKIP() << "strace cannot trace here: " << output;
  }
  ASSERT_EQ(status, 0) << output;

  // Each call as "<call> <path>[ <path>]" with the temporary directory's name for root and the
  // writer's numbers as N; calls that failed are kept with their result.
  std::vector<std::string> calls;
  const std::string text = ReadFileOrDie(trace);
  const std::regex call(R"((\w+)\((.*)\)\s+=\s+(-?\d+).*)");
  const std::regex fd_path(R"(^\d+<([^>]*)>)");
  const std::regex quoted(R"re("([^"]*)")re");
  for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = text.substr(start, nl - start);
    line = std::regex_replace(line, std::regex(R"(^\d+\s+)"), "");
    std::smatch m;
    if (!std::regex_match(line, m, call)) continue;
    std::string args = m[2];
    std::string out = m[1].str();
    // The paths: quoted ones, or the one an fd stands for.
    std::smatch p;
    if (std::regex_search(args, p, fd_path)) {
      out += " " + p[1].str();
    } else {
      for (std::sregex_iterator it(args.begin(), args.end(), quoted), end; it != end; ++it) {
        out += " " + (*it)[1].str();
      }
    }
    if (args.find("RENAME_NOREPLACE") != std::string::npos) out += " noreplace";
    if (m[3] != "0") out += " = " + m[3].str();
    out = std::regex_replace(out, std::regex(tmp.path()), "");
    out = std::regex_replace(
        out, std::regex(R"((\.IMG_000[12]\.jpg|\.VID\.webm\.xmp|\.lodemark\.seen)\d+)"), "$1N");
    calls.push_back(out);
  }
  // glibc's rename may reach the kernel as any of the three calls, and some architectures know
  // the write-back's call by another name.
  for (std::string& c : calls) {
    c = std::regex_replace(c, std::regex("^rename(at2?)? "), "rename ");
    c = std::regex_replace(c, std::regex("^sync_file_range2 "), "sync_file_range ");
  }
  const std::vector<std::string> want = {
      // The batch staged: the probe of each folder, which finds the temporary directory on
      // the same file system, and each pending file's write-back begun.
      "rename /tmp/.IMG_0001.jpgN /Pictures/.IMG_0001.jpgN",
      "sync_file_range /tmp/.IMG_0001.jpgN",
      "sync_file_range /tmp/.IMG_0002.jpgN",
      "rename /tmp/.VID.webm.xmpN /Videos/.VID.webm.xmpN",
      "sync_file_range /tmp/.VID.webm.xmpN",
      // The batch committed: each pending file flushed, then renamed; the recording's sidecar is
      // a new file that no rename may put over another. Then each folder flushed once.
      "fsync /tmp/.IMG_0001.jpgN",
      "rename /tmp/.IMG_0001.jpgN /Pictures/IMG_0001.jpg",
      "fsync /tmp/.IMG_0002.jpgN",
      "rename /tmp/.IMG_0002.jpgN /Pictures/IMG_0002.jpg",
      "fsync /tmp/.VID.webm.xmpN",
      "rename /tmp/.VID.webm.xmpN /Videos/VID.webm.xmp noreplace",
      "fsync /Pictures",
      "fsync /Videos",
      // The cache file, the same way.
      "rename /tmp/.lodemark.seenN /cache/.lodemark.seenN",
      "fsync /tmp/.lodemark.seenN",
      "rename /tmp/.lodemark.seenN /cache/lodemark.seen",
      "fsync /cache",
  };
  EXPECT_EQ(calls, want) << text;
  EXPECT_TRUE(exifgps::ReadGPS(AsBytes(ReadFileOrDie(tmp / "Pictures/IMG_0001.jpg"))));
  EXPECT_TRUE(exifgps::ReadGPS(AsBytes(ReadFileOrDie(tmp / "Pictures/IMG_0002.jpg"))));
}

// A caller that tags many pictures collects their directories and flushes each once.
TEST_F(TagTest, ACollectedFlushTakesEachDirectoryOnce) {
  const std::string other = tmp_ / "Camera/IMG_0002.jpg";
  WriteFileOrDie(other, original_, 0644);
  atomicfile::DirectoryFlush later;
  EXPECT_EQ(Outcome(File(pic_, kHelsinki, kTwoHours, &cache_, &later)), "tagged");
  EXPECT_EQ(Outcome(File(other, kHelsinki, kTwoHours, &cache_, &later)), "tagged");
  EXPECT_EQ(later.dirs(), (std::set<std::string>{dir_, tmp_ / "Camera"}));
  EXPECT_TRUE(later.Flush());
  EXPECT_TRUE(later.empty());
}

// How many times the file at path was opened while fn ran (inotify's IN_OPEN; its closes are
// watched too, as the queue merges an event into an equal one just before it).
int OpensDuring(const std::string& path, const std::function<void()>& fn) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_GE(::inotify_add_watch(fd, path.c_str(), IN_OPEN | IN_CLOSE), 0) << path;
  fn();
  int opens = 0;
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      if ((e->mask & IN_OPEN) != 0) ++opens;
      p += sizeof(inotify_event) + e->len;
    }
  }
  ::close(fd);
  return opens;
}

// The walk's check opens a picture that needs a position once; tagging it opens it once more,
// and everything it decides and plans comes from that one open file.
TEST_F(TagTest, CheckAndFileEachOpenThePictureOnce) {
  EXPECT_EQ(OpensDuring(pic_, [&] { EXPECT_EQ(Check(pic_, kTwoHours, &cache_), ""); }), 1);
  EXPECT_EQ(
      OpensDuring(pic_,
                  [&] { EXPECT_EQ(Outcome(File(pic_, kHelsinki, kTwoHours, &cache_)), "tagged"); }),
      1);
  EXPECT_EQ(ReadFileOrDie(pic_), Tagged(original_));
  // The new file is in the cache as it is on disk.
  EXPECT_EQ(OpensDuring(pic_, [&] { EXPECT_EQ(Check(pic_, kTwoHours, &cache_), kAlreadyTagged); }),
            0);
}

// In a batch every picture gets every step of its own replace: one that changed before its
// rename, or whose rename fails, is left as it is, without a pending file, and the others of the
// batch are tagged all the same, their outcomes in the order added.
TEST_F(TagTest, ABatchCommitsEachPictureOnItsOwn) {
  std::vector<std::string> pics, originals;
  for (int i = 0; i < 4; ++i) {
    pics.push_back(dir_ + "/IMG_1" + std::to_string(i) + ".jpg");
    originals.push_back(testing::SmallJpeg(20 + i));
    WriteFileOrDie(pics.back(), originals.back(), 0644);
  }
  atomicfile::DirectoryFlush later;
  atomicfile::Placements placements;
  Batch batch(kHelsinki, kTwoHours, &cache_, later, placements);
  std::vector<std::string> rechecked;
  batch.SetBeforeRecheckForTesting([&](const std::string& path, const std::string& pending) {
    rechecked.push_back(BaseName(path));
    if (path == pics[1]) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      ASSERT_EQ(::write(fd, "more", 4), 4);
      ::close(fd);
    }
    if (path == pics[2]) ::unlink(pending.c_str());
  });
  const TimePoint now = TimePoint::clock::now();
  for (const std::string& p : pics) EXPECT_FALSE(batch.Add(p, now));
  // Nothing is renamed before the commit, though every pending file is written.
  for (size_t i = 0; i < pics.size(); ++i) EXPECT_EQ(ReadFileOrDie(pics[i]), originals[i]);
  EXPECT_EQ(Leftovers(tmp_ / "tmp", {}).size(), pics.size());

  std::vector<std::string> outcomes;
  for (const Batch::Outcome& o : batch.Commit()) {
    outcomes.push_back(BaseName(o.path) + " " + Outcome(o.result));
  }
  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_EQ(outcomes[0], "IMG_10.jpg tagged");
  EXPECT_EQ(outcomes[1], "IMG_11.jpg skip: changed while tagging");
  EXPECT_TRUE(std::regex_match(
      outcomes[2],
      std::regex(R"(IMG_12\.jpg error: replace: rename .*: no such file or directory)")))
      << outcomes[2];
  EXPECT_EQ(outcomes[3], "IMG_13.jpg tagged");
  EXPECT_EQ(rechecked,
            (std::vector<std::string>{"IMG_10.jpg", "IMG_11.jpg", "IMG_12.jpg", "IMG_13.jpg"}));
  EXPECT_EQ(ReadFileOrDie(pics[0]), Tagged(originals[0]));
  EXPECT_EQ(ReadFileOrDie(pics[1]), originals[1] + "more");
  EXPECT_EQ(ReadFileOrDie(pics[2]), originals[2]);
  EXPECT_EQ(ReadFileOrDie(pics[3]), Tagged(originals[3]));
  EXPECT_EQ(
      Leftovers(dir_, {"IMG_0001.jpg", "IMG_10.jpg", "IMG_11.jpg", "IMG_12.jpg", "IMG_13.jpg"}),
      std::vector<std::string>{});
  EXPECT_EQ(Leftovers(tmp_ / "tmp", {}), std::vector<std::string>{});
  EXPECT_EQ(later.dirs(), std::set<std::string>{dir_});
  EXPECT_TRUE(cache_.Tagged(pics[3], ModNanos(pics[3]), StatOf(pics[3]).st_size));
  EXPECT_FALSE(cache_.Tagged(pics[2], ModNanos(pics[2]), StatOf(pics[2]).st_size));
}

// The pending files of a batch take room at once. A picture whose own finds none while the
// others hold theirs is tried again once they are renamed, when it needs no more room than
// alone; one that finds none even then fails as alone, and is left as it was.
TEST_F(TagTest, ABatchOutOfRoomCommitsWhatItHoldsAndTriesAgain) {
  const std::string small = tmp_ / "small";
  ASSERT_EQ(::mkdir(small.c_str(), 0755), 0);
  ScopedTmpfs fs(small, "size=1m");
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  // Photos with 100 kB and 400 kB of data after their image (the image data is copied whole).
  const std::string a = small + "/IMG_A.jpg", b = small + "/IMG_B.jpg", big = small + "/IMG_C.jpg";
  const std::string photo_a = original_ + std::string(100'000, 'a');
  const std::string photo_b = testing::SmallJpeg(2) + std::string(100'000, 'b');
  const std::string photo_big = testing::SmallJpeg(3) + std::string(400'000, 'c');
  WriteFileOrDie(a, photo_a);
  WriteFileOrDie(b, photo_b);
  WriteFileOrDie(big, photo_big);
  // Filled up, then 160 kB given back: room for one copy of a small photo, not for two.
  const std::string filler = small + "/filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::string block(4096, 'f');
  off_t filled = 0;
  for (ssize_t n; (n = ::write(fd, block.data(), block.size())) > 0;) filled += n;
  ASSERT_EQ(::ftruncate(fd, filled - 160 * 1024), 0);
  ::close(fd);

  atomicfile::DirectoryFlush later;
  atomicfile::Placements placements;
  Batch batch(kHelsinki, kTwoHours, &cache_, later, placements);
  const TimePoint now = TimePoint::clock::now();
  auto commit = [&] {
    std::vector<std::string> out;
    for (const Batch::Outcome& o : batch.Commit()) {
      out.push_back(BaseName(o.path) + " " + Outcome(o.result));
    }
    return out;
  };
  EXPECT_FALSE(batch.Add(a, now));
  EXPECT_TRUE(batch.Add(b, now)) << "a picture that found no room must fill the batch";
  EXPECT_EQ(commit(), (std::vector<std::string>{"IMG_A.jpg tagged", "IMG_B.jpg tagged"}));
  EXPECT_FALSE(batch.Add(big, now));
  const std::vector<std::string> failed = commit();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(
      std::regex_match(failed[0], std::regex(R"(IMG_C\.jpg error: .*: no space left on device)")))
      << failed[0];
  EXPECT_EQ(ReadFileOrDie(a), Tagged(original_) + std::string(100'000, 'a'));
  EXPECT_TRUE(exifgps::ReadGPS(AsBytes(ReadFileOrDie(b))).has_value());
  EXPECT_EQ(ReadFileOrDie(big), photo_big);
  EXPECT_EQ(Leftovers(small, {"IMG_A.jpg", "IMG_B.jpg", "IMG_C.jpg", "filler"}),
            std::vector<std::string>{});
}

// Videos go through the same checks and the same replace as photos; their codec reads the movie
// box only and plans the rest of the file as ranges that the kernel copies.
class VideoTagTest : public TagTest {
 protected:
  std::string video_ = tmp_ / "Videos/VID_0001.mp4";

  void SetUp() override {
    TagTest::SetUp();
    ASSERT_EQ(::mkdir((tmp_ / "Videos").c_str(), 0755), 0);
  }

  // A second of video from ffmpeg, its movie box last as camera apps record, with extra
  // muxer flags.
  std::string Record(const std::string& path, const std::string& flags = "") {
    const int status = testing::RunShell(
        "ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=s=64x48:r=10 -t 1 -c:v libx264 "
        "-pix_fmt yuv420p " +
        flags + " " + path);
    EXPECT_EQ(status, 0) << "ffmpeg";
    return ReadFileOrDie(path);
  }
};

TEST_F(VideoTagTest, IsTaggedByTheCodecsPlanWithModeAndTimesKept) {
  const std::string original = Record(video_);
  ASSERT_FALSE(original.empty());
  ASSERT_EQ(::chmod(video_.c_str(), 0640), 0);
  SetModTime(video_, {1765790000, 987654321});
  const struct stat before = StatOf(video_);
  EXPECT_EQ(Check(video_, Duration(0), &cache_), "");

  ASSERT_EQ(Outcome(File(video_, kHelsinki, Duration(0), &cache_)), "tagged");
  const struct stat after = StatOf(video_);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // The file is exactly the codec's plan carried out over the old bytes.
  const Bytes old = AsBytes(original);
  const splice::MemorySource source(old);
  Result<splice::Plan> plan = isobmff::SetPosition(
      source, {.lat = kHelsinki.lat, .lon = kHelsinki.lon, .alt = kHelsinki.alt, .has_alt = true});
  ASSERT_TRUE(plan) << plan.error().message();
  Result<Bytes> want = splice::Apply(*plan, old);
  ASSERT_TRUE(want);
  EXPECT_EQ(ReadFileOrDie(video_), AsString(*want));
  EXPECT_TRUE(HasGPS(video_));
  ExpectUntouched(video_, AsString(*want));
  EXPECT_EQ(Outcome(File(video_, kHelsinki, Duration(0), &cache_)), "skip: already tagged");
  // An independent reader finds it.
  std::string tags;
  ASSERT_EQ(testing::RunShell(
                "ffprobe -v error -show_entries format_tags -of default=nw=1 " + video_, &tags),
            0);
  EXPECT_THAT(tags, ::testing::HasSubstr("location=+60.1699+024.9384"));
}

// A movie that can never carry a position is decided at the check, with the codec's reason, so
// that it never switches positioning on; the file is not touched.
TEST_F(VideoTagTest, WhatCanNeverBeTaggedIsSkippedAtTheCheck) {
  struct Case {
    const char* name;
    std::function<std::string()> make;
    const char* reason;
  };
  const std::string whole = Record(tmp_ / "whole.mp4");
  const Case cases[] = {
      {"fragmented", [&] { return Record(video_, "-movflags frag_keyframe+empty_moov"); },
       "fragmented movie"},
      {"cut off before its movie box",
       [&] {
         WriteFileOrDie(video_, whole.substr(0, whole.size() / 2));
         return whole.substr(0, whole.size() / 2);
       },
       "no moov box (a recording cut off?)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = c.make();
    EXPECT_EQ(Check(video_, Duration(0), &cache_), c.reason);
    EXPECT_EQ(Outcome(File(video_, kHelsinki, Duration(0), nullptr)),
              std::string("skip: ") + c.reason);
    // Known from then on without being opened.
    EXPECT_EQ(Outcome(File(video_, kHelsinki, Duration(0), &cache_)), "skip: can never be tagged");
    ExpectUntouched(video_, bytes);
  }
}

TEST_F(VideoTagTest, ARecordingStillOpenForWritingIsLeftAlone) {
  const std::string original = Record(video_);
  const int writer = ::open(video_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  EXPECT_EQ(Outcome(File(video_, kHelsinki, Duration(0), &cache_)), "skip: being written");
  ::close(writer);
  ExpectUntouched(video_, original);
}

// A raw photo goes through the same checks and replace; its codec reads the directories only.
TEST_F(TagTest, RawPhotoIsTaggedByItsCodecsPlanAndBigTiffIsSkipped) {
  const std::string raw = dir_ + "/IMG_0001.dng";
  const std::string big = dir_ + "/IMG_0002.dng";
  const std::string maker = testing::SourceDir() + "/src/dng/make_dng.py";
  ASSERT_EQ(testing::RunShell("/usr/bin/python3 " + maker + " " + raw + " II && /usr/bin/python3 " +
                              maker + " " + big + " MM --bigtiff"),
            0);
  const std::string original = ReadFileOrDie(raw);
  const std::string big_bytes = ReadFileOrDie(big);
  SetModTime(raw, {1765790000, 5});

  EXPECT_EQ(Check(big, Duration(0), &cache_), "BigTIFF is not supported");
  EXPECT_EQ(Outcome(File(big, kHelsinki, Duration(0), nullptr)), "skip: BigTIFF is not supported");
  EXPECT_EQ(Outcome(File(big, kHelsinki, Duration(0), &cache_)), "skip: can never be tagged");
  EXPECT_EQ(ReadFileOrDie(big), big_bytes);

  EXPECT_EQ(Check(raw, Duration(0), &cache_), "");
  ASSERT_EQ(Outcome(File(raw, kHelsinki, Duration(0), &cache_)), "tagged");
  EXPECT_EQ(ModNanos(raw), int64_t{1765790000} * 1'000'000'000 + 5);
  const Bytes old = AsBytes(original);
  const splice::MemorySource source(old);
  Result<splice::Plan> plan = dng::SetGPS(source, kHelsinki);
  ASSERT_TRUE(plan) << plan.error().message();
  Result<Bytes> want = splice::Apply(*plan, old);
  ASSERT_TRUE(want);
  EXPECT_EQ(ReadFileOrDie(raw), AsString(*want));
  EXPECT_EQ(Check(raw, Duration(0), nullptr), kAlreadyTagged);
  std::string lat;
  ASSERT_EQ(testing::RunShell("exiftool -n -s3 -GPSLatitude " + raw, &lat), 0);
  EXPECT_EQ(lat, "60.1699\n");
}

// The age test by the time a file says it was taken. Without an offset the time may be UTC or
// the local time of any zone; with one it is exact, but for a camera's clock a few minutes off.
TEST(TakenTooLongAgo, AllowsEveryZoneButNotYears) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  const TimePoint now = tiff::test::Utc(2026, 12, 15, 14, 3, seconds(22));
  const auto at = std::chrono::floor<seconds>(now);
  const Duration max_age = hours(2);
  // A photo just taken, its clock in each zone a phone can be set to, said or not.
  for (int quarter = -12 * 4; quarter <= 14 * 4; quarter += 3) {
    const minutes zone(quarter * 15);
    SCOPED_TRACE(zone.count());
    EXPECT_FALSE(TakenTooLongAgo({at + zone, std::nullopt}, max_age, now));
    EXPECT_FALSE(TakenTooLongAgo({at + zone, zone}, max_age, now));
    // Taken as long ago as max_age allows, in its zone.
    EXPECT_FALSE(TakenTooLongAgo({at + zone - hours(2), zone}, max_age, now));
  }
  struct Case {
    const char* name;
    tiff::ClockTime taken;
    Duration max_age;
    bool too_old;
  };
  const Case cases[] = {
      {"2008", {at - hours(24 * 365 * 18), std::nullopt}, max_age, true},
      {"2008 with its offset", {at - hours(24 * 365 * 18), hours(2)}, max_age, true},
      {"a day and max_age ago", {at - hours(26), std::nullopt}, max_age, false},
      {"a second more", {at - hours(26) - seconds(1), std::nullopt}, max_age, true},
      {"offset, 4 minutes past max_age", {at - hours(3) - minutes(4), hours(-1)}, max_age, false},
      {"offset, 6 minutes past max_age", {at - hours(3) - minutes(6), hours(-1)}, max_age, true},
      {"in the future", {at + hours(24 * 400), std::nullopt}, max_age, false},
      {"max_age 0 turns it off", {at - hours(24 * 365 * 18), std::nullopt}, Duration(0), false},
      {"year 1",
       {std::chrono::sys_days{std::chrono::year{1} / 1 / 1}, std::nullopt},
       max_age,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TakenTooLongAgo(c.taken, c.max_age, now), c.too_old);
  }
}

// Files copied in with a fresh modification time are judged by when they say they were taken;
// what says nothing, or a time to come, is judged by its modification time as before.
class TakenTest : public VideoTagTest {
 protected:
  // Check as a pass does it, the file just written.
  std::string CheckNow(const std::string& path) {
    return Check(path, std::chrono::hours(2), &cache_, std::chrono::system_clock::now());
  }
  std::string Dng(const std::string& name, const std::string& flags) {
    const std::string path = dir_ + "/" + name;
    EXPECT_EQ(testing::RunShell("/usr/bin/python3 " + testing::SourceDir() +
                                "/src/dng/make_dng.py " + path + " II " + flags),
              0);
    return path;
  }
};

TEST_F(TakenTest, OldByWhenTakenIsTooOldAndRememberedAsSuch) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  struct Case {
    const char* name;
    std::function<std::string()> make;  // the path
    std::string check;
  };
  auto jpeg = [&](const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    WriteFileOrDie(path, bytes);
    return path;
  };
  const Case cases[] = {
      {"JPEG of 2008", [&] { return jpeg("a.jpg", test::CameraJpeg("2008:05:06 12:00:00")); },
       kTooOld},
      {"JPEG of 2008 with its offset",
       [&] { return jpeg("b.jpg", test::CameraJpeg("2008:05:06 12:00:00", "+02:00")); }, kTooOld},
      {"JPEG of 2099", [&] { return jpeg("c.jpg", test::CameraJpeg("2099:05:06 12:00:00")); }, ""},
      {"JPEG without a date", [&] { return jpeg("d.jpg", original_); }, ""},
      {"JPEG with a blank date",
       [&] { return jpeg("e.jpg", test::CameraJpeg("    :  :     :  :  ")); }, ""},
      // Last changed long ago, it was taken no later; last changed now says nothing.
      {"JPEG last changed in 2008",
       [&] { return jpeg("f.jpg", test::EditedJpeg("2008:07:31 10:05:49")); }, kTooOld},
      {"JPEG last changed now",
       [&] { return jpeg("g.jpg", test::EditedJpeg(test::ExifDate(now))); }, ""},
      {"DNG of 2008", [&] { return Dng("a.dng", "--taken '2008:05:06 12:00:00'"); }, kTooOld},
      {"DNG last changed in 2008",
       [&] { return Dng("d.dng", "--taken none --modified '2008:07:31 10:05:49'"); }, kTooOld},
      {"DNG taken now", [&] { return Dng("b.dng", "--taken now"); }, ""},
      {"DNG taken now in UTC",
       [&] { return Dng("c.dng", "--taken '" + test::ExifDate(now) + "' --offset +00:00"); }, ""},
      {"video of 2005",
       [&] {
         Record(video_, "-metadata creation_time=2005-06-01T10:00:00Z");
         return video_;
       },
       kTooOld},
      {"video made now",
       [&] {
         const std::string path = tmp_ / "Videos/VID_0002.mp4";
         Record(path, "-metadata creation_time=now");
         return path;
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.make();
    const std::string before = ReadFileOrDie(path);
    EXPECT_EQ(CheckNow(path), c.check);
    EXPECT_EQ(ReadFileOrDie(path), before);
    if (c.check.empty()) continue;
    // Too old at the write as well.
    EXPECT_EQ(Outcome(File(path, kHelsinki, std::chrono::hours(2), nullptr)), "skip: too old");
    // The next pass knows it unopened.
    ASSERT_TRUE(cache_.Save());
    EXPECT_NE(ReadFileOrDie(cache_.path())
                  .find("old " + std::to_string(ModNanos(path)) + " " +
                        std::to_string(before.size()) + " " + path + "\n"),
              std::string::npos)
        << ReadFileOrDie(cache_.path());
    seen::Cache next = seen::Cache::Open(cache_.path());
    const int opens = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(opens, 0);
    ASSERT_GE(::inotify_add_watch(opens, path.c_str(), IN_OPEN), 0);
    EXPECT_EQ(Check(path, std::chrono::hours(2), &next, std::chrono::system_clock::now()), kTooOld);
    alignas(inotify_event) char events[4096];
    EXPECT_EQ(::read(opens, events, sizeof events), -1) << "opened";
    ::close(opens);
  }
}

// A photo just taken by the phone's camera is tagged whatever its zone, and whether the app
// writes local time, with or without its offset, or UTC.
TEST_F(TakenTest, AFreshCameraPhotoIsEligibleInEveryZone) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  for (int hours = -12; hours <= 14; ++hours) {
    const std::chrono::minutes zone = std::chrono::hours(hours);
    char offset[16];
    std::snprintf(offset, sizeof offset, "%c%02d:00", hours < 0 ? '-' : '+', std::abs(hours));
    for (const std::string& bytes : {test::CameraJpeg(test::ExifDate(now + zone)),
                                     test::CameraJpeg(test::ExifDate(now + zone), offset),
                                     test::CameraJpeg(test::ExifDate(now))}) {
      SCOPED_TRACE(offset);
      WriteFileOrDie(pic_, bytes);
      EXPECT_EQ(CheckNow(pic_), "");
    }
  }
  ASSERT_EQ(Outcome(File(pic_, kHelsinki, std::chrono::hours(2), &cache_)), "tagged");
}

// The files a pass could never write into are refused at the check, with the codec's reason,
// and remembered, so that no later pass opens them while they stay as they are; a photo still
// being written is not judged by what it lacks so far.
TEST_F(TakenTest, WhatCanNeverBeTaggedIsRefusedAtTheCheckAndRemembered) {
  struct Case {
    const char* name;
    std::function<std::string()> make;
    std::string reason;
  };
  auto file = [&](const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    WriteFileOrDie(path, bytes);
    return path;
  };
  const Case cases[] = {
      {"Exif block too full", [&] { return file("full.jpg", test::FullExifJpeg()); },
       "Exif block too large"},
      {"a PNG", [&] { return file("png.jpg", test::PngBytes()); },
       "not a JPEG file: the content is a PNG image"},
      {"DNG cut short",
       [&] { return Dng("cut.dng", "--size 1100x1000 --data-last --cut --taken now"); },
       "the file is cut short: its directories claim"},
      {"DNG claiming past 4 GiB", [&] { return file("big.dng", test::DngClaimingPast4GiB()); },
       "the grown file would pass 4 GiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.make();
    const std::string before = ReadFileOrDie(path);
    // Open for writing, it is not judged yet: the writer may not be done.
    {
      const int writer = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      ASSERT_GE(writer, 0);
      EXPECT_EQ(CheckNow(path), "");
      EXPECT_EQ(Outcome(File(path, kHelsinki, std::chrono::hours(2), &cache_)),
                "skip: being written");
      ::close(writer);
    }
    EXPECT_THAT(CheckNow(path), ::testing::StartsWith(c.reason));
    EXPECT_EQ(CheckNow(path), kNeverTaggable);
    EXPECT_EQ(Outcome(File(path, kHelsinki, std::chrono::hours(2), &cache_)),
              "skip: can never be tagged");
    EXPECT_EQ(ReadFileOrDie(path), before);
    ASSERT_TRUE(cache_.Save());
    EXPECT_NE(ReadFileOrDie(cache_.path())
                  .find("refused " + std::to_string(ModNanos(path)) + " " +
                        std::to_string(before.size()) + " " + path + "\n"),
              std::string::npos)
        << ReadFileOrDie(cache_.path());
    // Changed, it is looked at again.
    SetModTime(path, AtNanos(ModNanos(path) + 1));
    EXPECT_THAT(CheckNow(path), ::testing::StartsWith(c.reason));
  }
}

// WebM and Matroska recordings as the camera apps make them: their position goes into an XMP
// sidecar beside them, and the recording itself is only read.
class RecordingTagTest : public TagTest {
 protected:
  static void SetUpTestSuite() {
    made_ = std::make_unique<TempDir>();
    why_not_ = test::MakeRecordings(made_->path());
  }
  static void TearDownTestSuite() { made_.reset(); }

  void SetUp() override {
    TagTest::SetUp();
    if (why_not_.rfind("no ", 0) == 0) GTEST_SKIP() << why_not_;
    ASSERT_EQ(why_not_, "");
    ASSERT_EQ(::mkdir(videos_.c_str(), 0755), 0);
  }

  // A copy of one of the recordings at path (under videos_), with a fresh modification time.
  std::string Copy(const std::string& recording, const std::string& path) {
    const std::string bytes = ReadFileOrDie(*made_ / recording);
    EXPECT_EQ(testing::RunShell("mkdir -p '" + DirName(path) + "'"), 0);
    WriteFileOrDie(path, bytes, 0644);
    return bytes;
  }

  // Everything a reader may look at, but the access time: the bytes, the inode, the mode and the
  // modification and change times.
  struct Kept {
    std::string bytes;
    struct stat st;
  };
  static Kept KeepOf(const std::string& path) { return {ReadFileOrDie(path), StatOf(path)}; }
  static void ExpectKept(const std::string& path, const Kept& was) {
    const Kept now = KeepOf(path);
    EXPECT_EQ(now.bytes, was.bytes) << path;
    EXPECT_EQ(now.st.st_ino, was.st.st_ino) << path;
    EXPECT_EQ(now.st.st_mode, was.st.st_mode) << path;
    EXPECT_EQ(now.st.st_mtim.tv_sec, was.st.st_mtim.tv_sec) << path;
    EXPECT_EQ(now.st.st_mtim.tv_nsec, was.st.st_mtim.tv_nsec) << path;
    EXPECT_EQ(now.st.st_ctim.tv_sec, was.st.st_ctim.tv_sec) << path;
    EXPECT_EQ(now.st.st_ctim.tv_nsec, was.st.st_ctim.tv_nsec) << path;
  }

  std::string videos_ = tmp_ / "Videos";
  static inline std::unique_ptr<TempDir> made_;
  static inline std::string why_not_;
};

TEST_F(RecordingTagTest, EachAppsRecordingGetsASidecarAndStaysAsItWas) {
  struct Case {
    const char* app;
    const char* recording;
    std::string path;
    mode_t mode;
  };
  const Case cases[] = {
      {"Snapshot 48", "snapshot.webm",
       videos_ + "/Camera/Recording from 2026-12-18 10-00-00.123456.webm", 0644},
      {"Megapixels 2", "megapixels.mkv", videos_ + "/VID20261218100000.mkv", 0750},
      {"Droidian", "droidian.mkv", videos_ + "/droidian-camera/video20261218_100000123.mkv", 0600},
  };
  ScopedUmask mask(077);
  const std::string want = xmp::Sidecar(kHelsinki).value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app);
    Copy(c.recording, c.path);
    ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
    SetModTime(c.path, AtNanos(ModNanos(c.path) - 123456789));
    const Kept was = KeepOf(c.path);
    EXPECT_EQ(Check(c.path, kTwoHours, &cache_), "");
    atomicfile::DirectoryFlush later;
    ASSERT_EQ(Outcome(File(c.path, kHelsinki, kTwoHours, &cache_, &later)), "tagged");

    const std::string sidecar = c.path + ".xmp";
    EXPECT_EQ(ReadFileOrDie(sidecar), want);
    EXPECT_EQ(ModeOf(sidecar), c.mode & 0666);  // no execute bits, whatever the umask
    EXPECT_EQ(later.dirs(), std::set<std::string>{DirName(c.path)});
    ExpectKept(c.path, was);
    EXPECT_EQ(Leftovers(DirName(c.path),
                        {BaseName(c.path), BaseName(sidecar), "Camera", "droidian-camera"}),
              std::vector<std::string>{});
    EXPECT_EQ(Leftovers(tmp_ / "tmp", {}), std::vector<std::string>{});

    // Known as tagged from then on: by the cache without a look, and by its sidecar without one.
    EXPECT_EQ(Check(c.path, kTwoHours, &cache_), kAlreadyTagged);
    EXPECT_EQ(Check(c.path, kTwoHours, nullptr), kAlreadyTagged);
    EXPECT_TRUE(HasGPS(c.path));
    EXPECT_EQ(Outcome(File(c.path, kHelsinki, kTwoHours, nullptr)), "skip: already tagged");
    EXPECT_EQ(ReadFileOrDie(sidecar), want);
    ExpectKept(c.path, was);
    EXPECT_TRUE(cache_.Tagged(c.path, ModNanos(c.path), static_cast<int64_t>(was.bytes.size())));
  }

  // The readers the sidecar is for: exiftool (and what is built on it), exiv2 (digiKam).
  const std::string sidecar = cases[1].path + ".xmp";
  std::string out;
  ASSERT_EQ(testing::RunShell("exiftool -n -s3 -XMP-exif:GPSLatitude -XMP-exif:GPSLongitude "
                              "-Composite:GPSAltitude '" +
                                  sidecar + "'",
                              &out),
            0);
  EXPECT_EQ(out, "60.1699\n24.9384\n12.5\n");
  ASSERT_EQ(testing::RunShell("exiv2 -px '" + sidecar + "'", &out), 0);
  EXPECT_THAT(out,
              ::testing::ContainsRegex("Xmp.exif.GPSLatitude +XmpText +[0-9]+ +60,10.194000N"));
  EXPECT_THAT(out,
              ::testing::ContainsRegex("Xmp.exif.GPSLongitude +XmpText +[0-9]+ +24,56.304000E"));
}

// A sidecar that is there already is someone else's: never replaced, and it decides.
TEST_F(RecordingTagTest, ASidecarThatIsThereAlreadyDecidesAndStays) {
  const std::string video = videos_ + "/VID20261218100000.mkv";
  const std::string positioned = xmp::Sidecar(kHelsinki).value();
  const std::string tags_only =
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
      "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
      "xmlns:dc='http://purl.org/dc/elements/1.1/' dc:format='video/x-matroska'/></rdf:RDF>"
      "</x:xmpmeta>";
  struct Case {
    const char* name;
    const char* sidecar;
    std::string text;
    std::string check;
    const char* mark;  // how the cache remembers it
  };
  const Case cases[] = {
      {"ours, with a position", "VID20261218100000.mkv.xmp", positioned, kAlreadyTagged, ""},
      {"the stem's, with a position", "VID20261218100000.xmp", positioned, kAlreadyTagged, ""},
      {"without a position", "VID20261218100000.mkv.xmp", tags_only,
       "sidecar VID20261218100000.mkv.xmp states no position", "refused "},
      {"the stem's, without one", "VID20261218100000.xmp", tags_only,
       "sidecar VID20261218100000.xmp states no position", "refused "},
      {"not XML", "VID20261218100000.xmp", "<x:xmpmeta",
       "sidecar VID20261218100000.xmp: XML at byte 10: unclosed tag", "refused "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Copy("megapixels.mkv", video);
    const std::string sidecar = videos_ + "/" + c.sidecar;
    WriteFileOrDie(sidecar, c.text, 0444);
    const Kept was = KeepOf(video);
    const Kept theirs = KeepOf(sidecar);
    seen::Cache cache = seen::Cache::Open(tmp_ / "case.seen");
    EXPECT_EQ(Check(video, kTwoHours, &cache), c.check);
    EXPECT_EQ(Outcome(File(video, kHelsinki, kTwoHours, nullptr)), "skip: " + c.check);
    ExpectKept(video, was);
    ExpectKept(sidecar, theirs);
    EXPECT_EQ(Leftovers(videos_, {BaseName(video), c.sidecar}), std::vector<std::string>{});
    EXPECT_EQ(Leftovers(tmp_ / "tmp", {}), std::vector<std::string>{});
    ASSERT_TRUE(cache.Save());
    EXPECT_EQ(ReadFileOrDie(cache.path()),
              fmt::format("{}{} {} {}\n", c.mark, ModNanos(video), was.bytes.size(), video));
    ASSERT_EQ(::unlink(sidecar.c_str()), 0);
    ASSERT_EQ(::unlink(cache.path().c_str()), 0);
  }
}

// Someone else's sidecar that appears while lodemark writes its own, under either name, stays
// as they made it; so does a recording that changes meanwhile.
TEST_F(RecordingTagTest, WhatAppearsOrChangesWhileTaggingIsLeftToTheOtherParty) {
  const std::string video = videos_ + "/VID.webm";
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"ours appears", [&] { WriteFileOrDie(video + ".xmp", "theirs"); }},
      {"the stem's appears", [&] { WriteFileOrDie(videos_ + "/VID.xmp", "theirs"); }},
      {"the recording grows",
       [&] {
         const int fd = ::open(video.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         ASSERT_EQ(::write(fd, "more", 4), 4);
         ::close(fd);
       }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    Copy("snapshot.webm", video);
    Result<FileResult> r = File(video, kHelsinki, kTwoHours, &cache_, TimePoint::clock::now(),
                                [&](const std::string&) { change(); });
    EXPECT_EQ(Outcome(r), "skip: changed while tagging");
    for (const std::string& sidecar : {video + ".xmp", videos_ + "/VID.xmp"}) {
      if (testing::Exists(sidecar)) {
        EXPECT_EQ(ReadFileOrDie(sidecar), "theirs");
      }
    }
    EXPECT_EQ(Leftovers(videos_, {"VID.webm", "VID.webm.xmp", "VID.xmp"}),
              std::vector<std::string>{});
    EXPECT_EQ(Leftovers(tmp_ / "tmp", {}), std::vector<std::string>{});
    ::unlink((video + ".xmp").c_str());
    ::unlink((videos_ + "/VID.xmp").c_str());
  }
}

// A recording some program still writes is left for a later pass, even one that reads well so
// far (matroskamux writes the head first), so that it keeps no positioning on while it runs.
TEST_F(RecordingTagTest, ARecordingStillBeingWrittenWaitsForALaterPass) {
  for (const char* recording : {"live.mkv", "snapshot.webm"}) {
    SCOPED_TRACE(recording);
    const std::string video = videos_ + "/" + recording;
    Copy(recording, video);
    const int writer = ::open(video.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    EXPECT_EQ(Check(video, kTwoHours, &cache_), kBeingWritten);
    EXPECT_EQ(Outcome(File(video, kHelsinki, kTwoHours, &cache_)), "skip: being written");
    EXPECT_FALSE(testing::Exists(video + ".xmp"));
    ::close(writer);
    // Not remembered: once its writer is done, it is tagged.
    EXPECT_EQ(Check(video, kTwoHours, &cache_), "");
    EXPECT_EQ(Outcome(File(video, kHelsinki, kTwoHours, &cache_)), "tagged");
  }
}

// A recording copied in from an old phone has a fresh modification time, but its DateUTC says
// when it was made; a file with another head is refused at the check. Both are remembered.
TEST_F(RecordingTagTest, AnOldRecordingIsTooOldAndAnotherHeadIsRefused) {
  struct Case {
    const char* name;
    std::function<std::string()> make;
    std::string check, mark;
  };
  const Case cases[] = {
      {"DateUTC of 2019",
       [&] {
         Copy("old.webm", videos_ + "/a.webm");
         return videos_ + "/a.webm";
       },
       kTooOld, "old "},
      {"an MP4 under a .mkv name",
       [&] {
         WriteFileOrDie(videos_ + "/b.mkv", std::string("\0\0\0\x18"
                                                        "ftypisom\0\0\x02\0isomiso2",
                                                        24));
         return videos_ + "/b.mkv";
       },
       "not a WebM or Matroska file: no EBML header", "refused "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.make();
    const Kept was = KeepOf(path);
    EXPECT_EQ(Check(path, kTwoHours, &cache_), c.check);
    EXPECT_EQ(Outcome(File(path, kHelsinki, kTwoHours, nullptr)), "skip: " + c.check);
    EXPECT_FALSE(testing::Exists(path + ".xmp"));
    ExpectKept(path, was);
    ASSERT_TRUE(cache_.Save());
    EXPECT_THAT(ReadFileOrDie(cache_.path()),
                ::testing::HasSubstr(
                    fmt::format("{}{} {} {}\n", c.mark, ModNanos(path), was.bytes.size(), path)));
  }
}

}  // namespace
}  // namespace lodemark::tag
