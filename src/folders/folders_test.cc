#include "folders/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "testutil.h"

namespace lodemark::folders {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr int64_t kExt4 = 0xEF53;
constexpr int64_t kFat = 0x4d44;
constexpr int64_t kExfat = 0x2011BAB0;
constexpr int64_t kFuse = 0x65735546;
constexpr int64_t kNfs = 0x6969;

TEST(Record, LineReadsBackAndMalformedLinesAreNone) {
  Record r;
  r.kinds = 3;
  r.path = "/p/with space";
  r.dev = UINT64_MAX;
  r.ino = 12345678901234;
  r.mtime = -5;
  r.ctime = 1797575602556839805;
  r.until = INT64_MAX;
  r.subdirs = 7;
  r.counts = {Counts{10, 2, 8}, Counts{1, 0, 1}, Counts{0, 0, 0}};
  const std::string line = Line(r);
  EXPECT_EQ(
      line,
      "dir 3 18446744073709551615 12345678901234 -5 1797575602556839805 9223372036854775807 7 "
      "10 2 8 1 0 1 0 0 0 /p/with space");
  EXPECT_EQ(ParseRecord(line), r);
  // An older reader of the seen cache skips the line: its first field is no number.
  for (const char* bad :
       {"", "dir", "dir 3 1 2 3 4 5 6 1 2 3 1 2 3 1 2 3", "dir 3 1 2 3 4 5 6 1 2 3 1 2 3 1 2 3 ",
        "dir 0 1 2 3 4 5 6 1 2 3 1 2 3 1 2 3 p", "dir 3 1 2 3 4 5 6 1 2 3 1 2 3 1 2 p",
        "dir 3 1 2 3 4 5 x 1 2 3 1 2 3 1 2 3 p", "dir 3  1 2 3 4 5 6 1 2 3 1 2 3 1 2 3 p",
        "dir 3 -1 2 3 4 5 6 1 2 3 1 2 3 1 2 3 p", "dir 256 1 2 3 4 5 6 1 2 3 1 2 3 1 2 3 p",
        "walk 3 1 2 3 4 5 6 1 2 3 1 2 3 1 2 3 p", "1 2 3 4 5 6 1 2 3 1 2 3 1 2 3 p"}) {
    EXPECT_FALSE(ParseRecord(bad).has_value()) << bad;
  }
}

struct stat StatWith(int64_t mtime_ns, int64_t ctime_ns, ino_t ino = 100) {
  struct stat st {};
  st.st_ino = ino;
  st.st_mtim = {mtime_ns / 1'000'000'000, mtime_ns % 1'000'000'000};
  st.st_ctim = {ctime_ns / 1'000'000'000, ctime_ns % 1'000'000'000};
  return st;
}

// A time is trusted once it lies before the pass's start by at least the file system's step, on
// the clock that stamps file times: a time stamped now, in the same tick, is not.
TEST(Trusted, TimesBeforeTheStartByTheStep) {
  const TimePoint start{seconds(1'800'000'000)};
  const int64_t s = 1'800'000'000'000'000'000;  // start, in nanoseconds
  const int64_t ms = 1'000'000;
  struct Case {
    const char* what;
    int64_t type;
    struct stat st;
    bool trusted;
  };
  const Case cases[] = {
      {"ext4, a second ago", kExt4, StatWith(s - 1000 * ms + 7, s - 1000 * ms + 7), true},
      {"ext4, a nanosecond ago", kExt4, StatWith(s - 1, s - 1), true},
      {"ext4, stamped at the start", kExt4, StatWith(s, s), false},
      {"ext4, the change time at the start", kExt4, StatWith(s - 1000 * ms + 7, s), false},
      {"ext4, in the future", kExt4, StatWith(s + 1000 * ms + 7, s + 1000 * ms + 7), false},
      {"ext4 keeping whole seconds, a second ago", kExt4, StatWith(s - 1000 * ms, s - 1000 * ms),
       false},
      {"ext4 keeping whole seconds, two ago", kExt4, StatWith(s - 2000 * ms, s - 2000 * ms), true},
      {"FAT, a second ago", kFat, StatWith(s - 990 * ms, s - 990 * ms), false},
      {"FAT, two seconds ago", kFat, StatWith(s - 2000 * ms, s - 2000 * ms), true},
      {"FAT, its root", kFat, StatWith(s - 4000 * ms, s - 4000 * ms, 1), false},
      {"exFAT, 5 ms ago", kExfat, StatWith(s - 5 * ms, s - 5 * ms), false},
      {"exFAT, 10 ms ago", kExfat, StatWith(s - 10 * ms, s - 10 * ms), true},
      {"exFAT, its root", kExfat, StatWith(s - 990 * ms, s - 990 * ms, 1), false},
      {"FUSE", kFuse, StatWith(s - 100'000 * ms + 7, s - 100'000 * ms + 7), false},
      {"NFS", kNfs, StatWith(s - 100'000 * ms + 7, s - 100'000 * ms + 7), false},
  };
  for (const Case& c : cases) EXPECT_EQ(Trusted(c.st, c.type, start), c.trusted) << c.what;
}

// A real tree under a fresh directory, walked with a memo over a seen cache in the same
// directory, with pass moments a minute ahead of the clock so that the folders' times lie well
// in the past.
class MemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* rel : {"A/a1.jpg", "A/a2.jpg", "B/b1.jpg", "B/C/c1.jpg", "r.jpg"}) {
      testing::WriteFileOrDie(root_ + "/" + rel, "x");
    }
  }

  Moment Ahead(std::chrono::nanoseconds by = minutes(1)) const {
    Moment m = Moment::Now();
    m.real += std::chrono::duration_cast<TimePoint::duration>(by);
    m.boot += by;
    m.boot_id = boot_id_;
    return m;
  }

  // One walk that counts, every file noted as too old; returns the files visited and the totals
  // the memo added from folders it took as they were.
  struct Walked {
    std::vector<std::string> visited;
    Counts recalled;
    bool full = false;
  };
  Walked Walk(const Moment& m, std::string identity = "id") {
    seen::Cache cache = seen::Cache::Open(seen_);
    Memo memo(cache, std::move(identity), m, hours(2), minutes(54));
    Walked out;
    out.full = memo.full_walk();
    watcher_.Scan(
        [&](const watch::Entry& e) {
          out.visited.push_back(e.path.substr(root_.size() + 1));
          memo.Note(e, Found::kOld, std::nullopt);
        },
        nullptr, &memo);
    memo.Finish();
    if (auto it = memo.recalled().find(watch::Kind::kJpeg); it != memo.recalled().end()) {
      out.recalled = it->second;
    }
    EXPECT_TRUE(cache.Save());
    return out;
  }

  testing::TempDir tmp_;
  std::string root_ = tmp_ / "Pictures";
  std::string seen_ = tmp_ / "lodemark.seen";
  watch::Watcher watcher_ = watch::New(root_, {}, {watch::Kind::kJpeg});
  std::string boot_id_ = "e3b0c442-0000-4000-8000-000000000001";
};

TEST_F(MemoTest, AFolderWhoseTimesDidNotMoveIsTakenAsItWas) {
  const std::vector<std::string> all = {"A/a1.jpg", "A/a2.jpg", "B/C/c1.jpg", "B/b1.jpg", "r.jpg"};
  Walked first = Walk(Ahead());
  EXPECT_TRUE(first.full);
  EXPECT_EQ(first.visited, all);

  Walked second = Walk(Ahead());
  EXPECT_FALSE(second.full);
  EXPECT_TRUE(second.visited.empty());
  EXPECT_EQ(second.recalled, (Counts{5, 0, 5}));

  // A file saved in B moves B's times alone: C, below it, is still taken as it was.
  testing::WriteFileOrDie(root_ + "/B/b2.jpg", "x");
  Walked third = Walk(Ahead());
  EXPECT_EQ(third.visited, (std::vector<std::string>{"B/b1.jpg", "B/b2.jpg"}));
  EXPECT_EQ(third.recalled, (Counts{4, 0, 4}));

  // Taken as it was, a folder keeps its record: the next walk takes all of them.
  EXPECT_TRUE(Walk(Ahead()).visited.empty());
}

// Nothing is trusted after a new boot, under another identity, after the clock was set back,
// or when the last full walk is as old as the period: then every folder is listed.
TEST_F(MemoTest, NothingIsTrustedWhenTheRecordsMayMislead) {
  const std::vector<std::string> all = {"A/a1.jpg", "A/a2.jpg", "B/C/c1.jpg", "B/b1.jpg", "r.jpg"};
  struct Case {
    const char* what;
    std::function<Walked()> walk;
    bool full;
  };
  const Case cases[] = {
      {"nothing changed", [&] { return Walk(Ahead()); }, false},
      {"a new boot",
       [&] {
         Moment m = Ahead();
         m.boot_id = "e3b0c442-0000-4000-8000-000000000002";
         return Walk(m);
       },
       true},
      {"no boot id",
       [&] {
         Moment m = Ahead();
         m.boot_id.clear();
         return Walk(m);
       },
       true},
      {"another identity", [&] { return Walk(Ahead(), "other"); }, true},
      {"the clock set back by a minute",
       [&] {
         Moment m = Ahead();
         m.real -= minutes(1);
         return Walk(m);
       },
       true},
      {"the clock slewed by a millisecond",
       [&] {
         Moment m = Ahead();
         m.real -= std::chrono::milliseconds(1);
         return Walk(m);
       },
       false},
      {"53 minutes after the full walk", [&] { return Walk(Ahead(minutes(1) + minutes(53))); },
       false},
      {"54 minutes after the full walk", [&] { return Walk(Ahead(minutes(1) + minutes(54))); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(seen_.c_str());
    ASSERT_TRUE(Walk(Ahead()).full);
    Walked w = c.walk();
    EXPECT_EQ(w.full, c.full);
    EXPECT_EQ(w.visited, c.full ? all : std::vector<std::string>{});
  }
}

// A folder whose times lie within the step of the pass's start is listed again next time: a
// change in the same tick might not have moved them. Here the stamp clock reads, at the pass's
// start, the earliest change time of the folders.
TEST_F(MemoTest, TimesTooRecentToTrustAreListedAgain) {
  int64_t earliest = std::numeric_limits<int64_t>::max();
  for (const char* rel : {"", "/A", "/B", "/B/C"}) {
    struct stat st;
    ASSERT_EQ(::stat((root_ + rel).c_str(), &st), 0);
    earliest = std::min<int64_t>(earliest,
                                 int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec);
  }
  Walk(Moment{.real = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
                  std::chrono::nanoseconds(earliest))),
              .boot = Moment::Now().boot,
              .boot_id = boot_id_});
  // Nothing could be trusted, so nothing was kept.
  EXPECT_EQ(seen::Cache::Open(seen_).records(), std::vector<std::string>{});
  EXPECT_EQ(Walk(Ahead()).visited.size(), 5u);
  EXPECT_TRUE(Walk(Ahead()).visited.empty());
}

// A folder holding a file still to settle is listed every time; one holding a young file is
// taken as it was until that file turns too old.
TEST_F(MemoTest, OpenFilesAndAgeKeepAFolderListed) {
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  auto walk = [&](const Moment& m) {
    seen::Cache cache = seen::Cache::Open(seen_);
    Memo memo(cache, "id", m, hours(2), minutes(54));
    std::set<std::string> listed;
    watcher_.Scan(
        [&](const watch::Entry& e) {
          const std::string rel = e.path.substr(root_.size() + 1);
          listed.insert(rel.substr(0, rel.rfind('/') + 1));
          if (rel == "A/a1.jpg") {
            memo.Note(e, Found::kOpen, std::nullopt);
          } else if (rel == "B/b1.jpg") {
            memo.Note(e, Found::kTagged, now_ns);  // turns too old in two hours
          } else {
            memo.Note(e, Found::kOld, std::nullopt);
          }
        },
        nullptr, &memo);
    memo.Finish();
    EXPECT_TRUE(cache.Save());
    return listed;
  };
  walk(Ahead());
  EXPECT_EQ(walk(Ahead()), (std::set<std::string>{"A/"}));
  // Past b1's two hours (the clocks an hour and a half on, then two and a quarter; each pass a
  // full walk by then, so the records are made again at an hour and a half).
  walk(Ahead(minutes(90)));
  EXPECT_EQ(walk(Ahead(minutes(91))), (std::set<std::string>{"A/"}));
  EXPECT_EQ(walk(Ahead(minutes(135))), (std::set<std::string>{"A/", "B/"}));
}

// The records and the entries of folders taken as they were survive the save; a pass that takes
// every folder as it was leaves the file as it is, without reading its entries.
TEST_F(MemoTest, EntriesOfFoldersTakenAsTheyWereAreKept) {
  {
    seen::Cache cache = seen::Cache::Open(seen_);
    cache.Remember(root_ + "/A/a1.jpg", 1, 2);
    cache.Remember(root_ + "/B/C/c1.jpg", 1, 2, seen::Mark::kOld);
    ASSERT_TRUE(cache.Save());
  }
  auto walk = [&](bool look_up) {
    seen::Cache cache = seen::Cache::Open(seen_);
    Memo memo(cache, "id", Ahead(), hours(2), minutes(54));
    watcher_.Scan(
        [&](const watch::Entry& e) {
          if (look_up) (void)cache.Find(e.path, 1, 2);
          memo.Note(e, Found::kOld, std::nullopt);
        },
        nullptr, &memo);
    memo.Finish();
    EXPECT_TRUE(cache.Save());
  };
  walk(true);  // lists all, and finds both entries again
  std::string text = testing::ReadFileOrDie(seen_);
  EXPECT_NE(text.find("\n1 2 " + root_ + "/A/a1.jpg\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nold 1 2 " + root_ + "/B/C/c1.jpg\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nfiles " + root_ + "/A\n"), std::string::npos) << text;

  struct stat before;
  ASSERT_EQ(::stat(seen_.c_str(), &before), 0);
  walk(false);
  struct stat after;
  ASSERT_EQ(::stat(seen_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "rewritten";
  EXPECT_EQ(testing::ReadFileOrDie(seen_), text);

  // A is listed again once something in it moves, and its entry, not found again, goes; that of
  // C, taken as it was, stays although it was not looked up.
  testing::WriteFileOrDie(root_ + "/A/a3.jpg", "x");
  walk(false);
  text = testing::ReadFileOrDie(seen_);
  EXPECT_EQ(text.find("a1.jpg"), std::string::npos) << text;
  EXPECT_NE(text.find("\nold 1 2 " + root_ + "/B/C/c1.jpg\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace lodemark::folders
