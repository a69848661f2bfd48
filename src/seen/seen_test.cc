#include "seen/seen.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <sstream>
#include <vector>

#include "testutil.h"

namespace lodemark::seen {
namespace {

using testing::AsNobody;
using testing::Exists;
using testing::ModeOf;
using testing::ReadFileOrDie;
using testing::ScopedUmask;
using testing::TempDir;
using testing::WriteFileOrDie;

// The lines of a saved file, sorted (their order carries no meaning).
std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(ParseLine, Entries) {
  const std::pair<const char*, Line> cases[] = {
      {"1700000000123456789 2048 /p/a.jpg", {"/p/a.jpg", 1700000000123456789, 2048}},
      {"-5 10 /p/with space.jpg", {"/p/with space.jpg", -5, 10}},
      {"+5 +10 x", {"x", 5, 10}},
      {"-0 0 x", {"x", 0, 0}},
      {"1 2 3 4", {"3 4", 1, 2}},
      {"1 2  leading space", {" leading space", 1, 2}},
      {"  \t1 2 p \r\n", {"p", 1, 2}},
      {"\xc2\xa0"
       "1 2 p\xe3\x80\x80",
       {"p", 1, 2}},
      {"1 2 p\xe3\x80", {"p\xe3\x80", 1, 2}},  // half a character is no space
      {"1 2 p\x85", {"p\x85", 1, 2}},
      {"9223372036854775807 -9223372036854775808 p", {"p", INT64_MAX, INT64_MIN}},
      {"1 2 #not a comment", {"#not a comment", 1, 2}},
      {"1 2 p\tq", {"p\tq", 1, 2}},
  };
  for (const auto& [text, want] : cases) {
    std::optional<Line> got = parseLine(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, want) << text;
  }
}

TEST(ParseLine, NonEntries) {
  for (const char* text : {"",
                           "   ",
                           "\t\r\n",
                           "# 1 2 p",
                           "   #1 2 p",
                           "1 2",
                           "1 2 ",
                           "12 p",
                           "1  2 p",
                           "1\t2 p",
                           "1 2\tp",
                           "a 2 p",
                           "1 b p",
                           "1.5 2 p",
                           "1 0x10 p",
                           "1_000 2 p",
                           "++1 2 p",
                           "+-1 2 p",
                           "- 2 p",
                           "+ 2 p",
                           " 1 2 \xc2\xa0",
                           "9223372036854775808 2 p",
                           "1 -9223372036854775809 p",
                           "1e3 2 p"}) {
    EXPECT_FALSE(parseLine(text).has_value()) << text;
  }
}

class SeenTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  std::string file_ = tmp_ / "cache/lodemark.seen";
};

TEST_F(SeenTest, OpenReadsEntriesSkipsTheRestAndLetsLaterLinesWin) {
  WriteFileOrDie(file_,
                 "# comment\n"
                 "\n"
                 "   \n"
                 "1 2 /p/a.jpg\r\n"
                 "3 4\n"
                 "5  6 /p/b.jpg\n"
                 "x 6 /p/c.jpg\n"
                 "7\t8 /p/d.jpg\n"
                 "10 20 /p/e.jpg\n"
                 "-5 10 /p/f g.jpg\n"
                 "11 21 /p/e.jpg\n"
                 "99999999999999999999 1 /p/h.jpg\n"
                 "30 40 /p/last.jpg");  // no final line feed
  Cache c = Cache::Open(file_);
  EXPECT_TRUE(c.Tagged("/p/a.jpg", 1, 2));
  EXPECT_FALSE(c.Tagged("/p/b.jpg", 5, 6));
  EXPECT_FALSE(c.Tagged("/p/c.jpg", 0, 6));
  EXPECT_FALSE(c.Tagged("/p/d.jpg", 7, 8));
  EXPECT_FALSE(c.Tagged("/p/e.jpg", 10, 20));
  EXPECT_TRUE(c.Tagged("/p/e.jpg", 11, 21));
  EXPECT_TRUE(c.Tagged("/p/f g.jpg", -5, 10));
  EXPECT_TRUE(c.Tagged("/p/last.jpg", 30, 40));
}

// Files that can never be tagged have a word ahead of their line: this reader tells them
// apart from tagged ones, and a reader without the words skips them as malformed (their first
// field is no number), so an older program never takes them for tagged pictures.
TEST_F(SeenTest, FilesThatCanNeverBeTaggedKeepTheirMarkAndOldLinesStillLoad) {
  EXPECT_EQ(parseLine("old 5 10 /p/a b.jpg"), (Line{"/p/a b.jpg", 5, 10, Mark::kOld}));
  EXPECT_EQ(parseLine("refused -5 10 /p/c.jpg"), (Line{"/p/c.jpg", -5, 10, Mark::kRefused}));
  EXPECT_EQ(parseLine("5 10 /p/d.jpg"), (Line{"/p/d.jpg", 5, 10, Mark::kTagged}));
  for (const char* text :
       {"olds 5 10 /p", "old  5 10 /p", "old 5 10", "refused", "tagged 5 10 /p"}) {
    EXPECT_FALSE(parseLine(text).has_value()) << text;
  }

  WriteFileOrDie(file_, "1 2 /p/a.jpg\nold 3 4 /p/b.jpg\nrefused 5 6 /p/c.jpg\n");
  Cache c = Cache::Open(file_);
  EXPECT_FALSE(c.Tagged("/p/b.jpg", 3, 4));
  EXPECT_EQ(c.Find("/p/a.jpg", 1, 2), Mark::kTagged);
  EXPECT_EQ(c.Find("/p/b.jpg", 3, 4), Mark::kOld);
  EXPECT_EQ(c.Find("/p/c.jpg", 5, 7), std::nullopt);
  c.Remember("/p/d.jpg", 7, 8, Mark::kRefused);
  ASSERT_TRUE(c.Save());
  EXPECT_EQ(ReadFileOrDie(file_), "1 2 /p/a.jpg\nold 3 4 /p/b.jpg\nrefused 7 8 /p/d.jpg\n");
}

TEST_F(SeenTest, TaggedNeedsTheExactTimeAndSize) {
  WriteFileOrDie(file_, "1700000000000000001 1000 /p/a.jpg\n");
  Cache c = Cache::Open(file_);
  EXPECT_FALSE(c.Tagged("/p/a.jpg", 1700000000000000000, 1000));
  EXPECT_FALSE(c.Tagged("/p/a.jpg", 1700000000000000002, 1000));
  EXPECT_FALSE(c.Tagged("/p/a.jpg", 1700000000000000001, 999));
  EXPECT_FALSE(c.Tagged("/p/a.jpg", 1700000000000000001, 1001));
  EXPECT_FALSE(c.Tagged("/p/a.jpg/", 1700000000000000001, 1000));
  EXPECT_FALSE(c.Tagged("/p/b.jpg", 1700000000000000001, 1000));
  // A miss confirms nothing.
  ASSERT_TRUE(c.Save());
  EXPECT_EQ(ReadFileOrDie(file_), "");
  EXPECT_TRUE(c.Tagged("/p/a.jpg", 1700000000000000001, 1000));
}

// Times after January 2038 or before 1901 and sizes over 4 GiB, beyond the 32 bits of a long
// on armhf: read and written as 64-bit numbers throughout.
TEST_F(SeenTest, TimesAndSizesBeyond32BitsReadBackAndSaveUnchanged) {
  const Line lines[] = {
      {"/p/2040.jpg", 2208988800123456789, 2048},               // 2040-01-01 00:00:00.123456789
      {"/p/video.mp4", 1700000000000000001, int64_t{5} << 30},  // 5 GiB
      {"/p/1900.jpg", -2208988800000000000, int64_t{1} << 32},
      {"/p/2262.jpg", INT64_MAX, INT64_MAX},
  };
  std::string text;
  for (const Line& l : lines) {
    text += std::to_string(l.mod) + " " + std::to_string(l.size) + " " + l.path + "\n";
  }
  WriteFileOrDie(file_, text);
  Cache c = Cache::Open(file_);
  for (const Line& l : lines) {
    SCOPED_TRACE(l.path);
    // Wrong by a nanosecond, or in the bits above the lowest 32 of the size: not the same file.
    EXPECT_FALSE(c.Tagged(l.path, l.mod - 1, l.size));
    EXPECT_FALSE(c.Tagged(l.path, l.mod, l.size ^ (int64_t{1} << 32)));
    EXPECT_TRUE(c.Tagged(l.path, l.mod, l.size));
  }

  const std::string other = tmp_ / "other/lodemark.seen";
  Cache fresh = Cache::Open(other);
  for (const Line& l : lines) fresh.Remember(l.path, l.mod, l.size);
  ASSERT_TRUE(fresh.Save());
  EXPECT_EQ(SortedLines(ReadFileOrDie(other)), SortedLines(text));
}

TEST_F(SeenTest, LongLines) {
  const std::string near_limit(1024 * 1024 - 1 - 6, 'n');  // "1 2 " + path + "\r\n" is 1 MiB - 1
  const std::string over_limit(1024 * 1024, 'o');
  const std::string medium(100 * 1024, 'm');  // beyond the first 64 KiB
  WriteFileOrDie(file_, "1 1 " + medium + "\n" + "2 2 " + near_limit + "\r\n" + "3 3 /p/a.jpg\n" +
                            "4 4 " + over_limit + "\n" + "5 5 /p/after.jpg\n");
  Cache c = Cache::Open(file_);
  EXPECT_TRUE(c.Tagged(medium, 1, 1));
  EXPECT_TRUE(c.Tagged(near_limit, 2, 2));
  EXPECT_TRUE(c.Tagged("/p/a.jpg", 3, 3));
  // The over-long line ends the reading; what came before it stays.
  EXPECT_FALSE(c.Tagged(over_limit, 4, 4));
  EXPECT_FALSE(c.Tagged("/p/after.jpg", 5, 5));

  // One byte more than fits, with its line feed.
  const std::string just_over(1024 * 1024 - 4, 'j');  // "1 2 " + path is 1 MiB
  WriteFileOrDie(file_, "9 9 /p/first.jpg\n1 2 " + just_over + "\n3 3 /p/b.jpg\n");
  c = Cache::Open(file_);
  EXPECT_TRUE(c.Tagged("/p/first.jpg", 9, 9));
  EXPECT_FALSE(c.Tagged(just_over, 1, 2));
  EXPECT_FALSE(c.Tagged("/p/b.jpg", 3, 3));
}

TEST_F(SeenTest, MissingOrUnreadableFileGivesAnEmptyCache) {
  Cache c = Cache::Open(file_);
  EXPECT_FALSE(c.Tagged("/p/a.jpg", 1, 2));
  ASSERT_EQ(::mkdir((tmp_ / "dir.seen").c_str(), 0700), 0);
  c = Cache::Open(tmp_ / "dir.seen");
  EXPECT_FALSE(c.Tagged("/p/a.jpg", 1, 2));
}

TEST_F(SeenTest, SaveCreatesThePrivateDirectoryAndFile) {
  ScopedUmask mask(022);
  Cache c = Cache::Open(file_);
  c.Remember("/p/a.jpg", 1, 2);
  ASSERT_TRUE(c.Save());
  EXPECT_EQ(ReadFileOrDie(file_), "1 2 /p/a.jpg\n");
  EXPECT_EQ(ModeOf(tmp_ / "cache"), 0700);
  EXPECT_EQ(ModeOf(file_), 0600);
}

TEST_F(SeenTest, SaveKeepsOnlyWhatThisRunConfirmedOrRemembered) {
  WriteFileOrDie(file_,
                 "1 1 /p/confirmed.jpg\n"
                 "2 2 /p/unconfirmed.jpg\n"
                 "3 3 /p/changed.jpg\n"
                 "4 4 /p/replaced.jpg\n",
                 0644);
  Cache c = Cache::Open(file_);
  ASSERT_TRUE(c.Tagged("/p/confirmed.jpg", 1, 1));
  ASSERT_FALSE(c.Tagged("/p/changed.jpg", 3, 30));
  c.Remember("/p/replaced.jpg", 40, 40);
  c.Remember("/p/new one.jpg", -7, 70);
  c.Remember("/p/new one.jpg", -8, 80);  // the last word counts
  ASSERT_TRUE(c.Save());
  EXPECT_EQ(SortedLines(ReadFileOrDie(file_)),
            (std::vector<std::string>{"-8 80 /p/new one.jpg", "1 1 /p/confirmed.jpg",
                                      "40 40 /p/replaced.jpg"}));
  EXPECT_EQ(ModeOf(file_), 0600);

  // What was saved reads back the same.
  Cache again = Cache::Open(file_);
  EXPECT_TRUE(again.Tagged("/p/new one.jpg", -8, 80));
  EXPECT_TRUE(again.Tagged("/p/replaced.jpg", 40, 40));
  EXPECT_FALSE(again.Tagged("/p/unconfirmed.jpg", 2, 2));

  // A run that confirms nothing leaves an empty file.
  ASSERT_TRUE(Cache::Open(file_).Save());
  EXPECT_EQ(ReadFileOrDie(file_), "");
}

// The file is removed after Open, so that any save at all, even of the same text, shows as a
// file again.
TEST_F(SeenTest, SaveWritesOnlyWhenTheFileWouldChange) {
  const std::string both = "1 1 /p/a.jpg\n2 2 /p/b.jpg\n";  // as Save writes it
  auto confirm_both = [](Cache& c) {
    ASSERT_TRUE(c.Tagged("/p/a.jpg", 1, 1));
    ASSERT_TRUE(c.Tagged("/p/b.jpg", 2, 2));
  };
  struct Case {
    const char* what;
    std::optional<std::string> file;  // nullopt: there is none
    mode_t mode;
    std::function<void(Cache&)> run;
    const char* saved;  // nullptr: nothing may be written
  };
  const Case cases[] = {
      {"nothing new", both, 0600, confirm_both, nullptr},
      {"an entry remembered as it was", both, 0600,
       [&](Cache& c) {
         confirm_both(c);
         c.Remember("/p/b.jpg", 2, 2);
       },
       nullptr},
      {"an empty file, nothing confirmed", "", 0600, [](Cache&) {}, nullptr},
      {"a path that cannot be a line", both, 0600,
       [&](Cache& c) {
         confirm_both(c);
         c.Remember("/p/c.jpg\n3 3 /p/d.jpg", 3, 3);
       },
       nullptr},
      {"an entry added", both, 0600,
       [&](Cache& c) {
         confirm_both(c);
         c.Remember("/p/0.jpg", 3, 3);
       },
       "3 3 /p/0.jpg\n1 1 /p/a.jpg\n2 2 /p/b.jpg\n"},
      {"an entry dropped", both, 0600, [](Cache& c) { ASSERT_TRUE(c.Tagged("/p/b.jpg", 2, 2)); },
       "2 2 /p/b.jpg\n"},
      {"an entry's time changed", both, 0600,
       [&](Cache& c) {
         confirm_both(c);
         c.Remember("/p/a.jpg", 4, 1);
       },
       "4 1 /p/a.jpg\n2 2 /p/b.jpg\n"},
      {"an entry's size changed", both, 0600,
       [&](Cache& c) {
         confirm_both(c);
         c.Remember("/p/b.jpg", 2, 5);
       },
       "1 1 /p/a.jpg\n2 5 /p/b.jpg\n"},
      {"nothing confirmed", both, 0600, [](Cache&) {}, ""},
      {"no file yet", std::nullopt, 0, [](Cache&) {}, ""},
      {"lines in another order", "2 2 /p/b.jpg\n1 1 /p/a.jpg\n", 0600, confirm_both, both.c_str()},
      {"a comment", "# mine\n" + both, 0600, confirm_both, both.c_str()},
      {"a line twice", both + both, 0600, confirm_both, both.c_str()},
      {"carriage returns", "1 1 /p/a.jpg\r\n2 2 /p/b.jpg\r\n", 0600, confirm_both, both.c_str()},
      {"a wider mode", both, 0644, confirm_both, both.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(file_.c_str());
    if (c.file) {
      WriteFileOrDie(file_, *c.file);
      ASSERT_EQ(::chmod(file_.c_str(), c.mode), 0);
    }
    Cache cache = Cache::Open(file_);
    c.run(cache);
    ::unlink(file_.c_str());
    ASSERT_TRUE(cache.Save());
    if (c.saved == nullptr) {
      EXPECT_FALSE(Exists(file_));
    } else {
      ASSERT_TRUE(Exists(file_));
      EXPECT_EQ(ReadFileOrDie(file_), c.saved);
      EXPECT_EQ(ModeOf(file_), 0600);
    }
  }
}

// A file that could not be read whole is written again, even when what was read of it matches.
TEST_F(SeenTest, SaveWritesWhenTheFileWasNotReadWhole) {
  const std::string over_limit(1024 * 1024, 'o');
  WriteFileOrDie(file_, "1 1 /p/a.jpg\n" + over_limit + "\n");
  ASSERT_EQ(::chmod(file_.c_str(), 0600), 0);
  Cache c = Cache::Open(file_);
  ASSERT_TRUE(c.Tagged("/p/a.jpg", 1, 1));
  ASSERT_TRUE(c.Save());
  EXPECT_EQ(ReadFileOrDie(file_), "1 1 /p/a.jpg\n");
}

TEST_F(SeenTest, SaveLeavesOutPathsThatCannotBeALine) {
  Cache c = Cache::Open(file_);
  // Written as is, this entry would read back as the entry "5 6 /p/b.jpg".
  c.Remember("/p/a.jpg\n5 6 /p/b.jpg", 1, 2);
  c.Remember("/p/c.jpg", 3, 4);
  ASSERT_TRUE(c.Save());
  EXPECT_EQ(ReadFileOrDie(file_), "3 4 /p/c.jpg\n");
}

TEST_F(SeenTest, EmptyPathIsNeverWritten) {
  Cache c = Cache::Open("");
  c.Remember("/p/a.jpg", 1, 2);
  EXPECT_TRUE(c.Save());
}

TEST_F(SeenTest, SaveErrorsLeaveTheOldFile) {
  WriteFileOrDie(tmp_ / "file", "");
  Cache c = Cache::Open(tmp_ / "file/sub/lodemark.seen");
  c.Remember("/p/a.jpg", 1, 2);
  Status s = c.Save();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "mkdir " + (tmp_ / "file") + ": not a directory");

  // A directory the user cannot write to: the writer cannot make its pending file.
  WriteFileOrDie(file_, "1 2 /p/old.jpg\n", 0666);
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((tmp_ / "cache").c_str(), 0555), 0);
  c = Cache::Open(file_);
  c.Remember("/p/new.jpg", 3, 4);
  std::optional<std::string> err = AsNobody([&] {
    Status s = c.Save();
    return s ? std::string("saved") : s.error().message();
  });
  if (!err) GTEST_SKIP() << "cannot run as the user nobody here";
  EXPECT_TRUE(err->starts_with("open " + (tmp_ / "cache/.lodemark.seen"))) << *err;
  EXPECT_TRUE(err->ends_with(": permission denied")) << *err;
  EXPECT_EQ(ReadFileOrDie(file_), "1 2 /p/old.jpg\n");
}

}  // namespace
}  // namespace lodemark::seen

namespace lodemark::seen {
namespace {

// Records of another part of the program come ahead of the entries, with a "files" line for
// each folder holding entries; a reader without them skips all these lines as malformed.
TEST_F(SeenTest, RecordsAheadOfTheEntriesAndFoldersKeptUnread) {
  for (const char* line : {"walk id 1 2 3", "dir 3 1 2 3 4 5 6 1 2 3 1 2 3 1 2 3 /p", "files /p"}) {
    EXPECT_FALSE(parseLine(line).has_value()) << line;
  }
  {
    Cache c = Cache::Open(file_);
    c.SetRecords({"walk one", "dir two /p"});
    c.Remember("/p/a.jpg", 1, 1);
    c.Remember("/q/b.jpg", 2, 2, Mark::kOld);
    ASSERT_TRUE(c.Save());
  }
  const std::string saved =
      "walk one\ndir two /p\nfiles /p\nfiles /q\n1 1 /p/a.jpg\nold 2 2 /q/b.jpg\n";
  ASSERT_EQ(ReadFileOrDie(file_), saved);

  struct stat before;
  ASSERT_EQ(::stat(file_.c_str(), &before), 0);
  auto unchanged = [&] {
    struct stat after;
    return ::stat(file_.c_str(), &after) == 0 && after.st_ino == before.st_ino;
  };
  {
    // Every folder with entries kept, the records as they were: nothing to write, and nothing
    // read of the entries, as the file cut short behind the reader's back shows.
    std::string big = "walk one\ndir two /p\nfiles /p\nfiles /q\n";
    const size_t head = big.size();
    for (int i = 0; i < 5000; ++i) big += "1 1 /q/" + std::to_string(100000 + i) + ".jpg\n";
    WriteFileOrDie(file_, big, 0600);
    ASSERT_EQ(::stat(file_.c_str(), &before), 0);
    Cache c = Cache::Open(file_);
    EXPECT_EQ(c.records(), (std::vector<std::string>{"walk one", "dir two /p"}));
    ASSERT_EQ(::truncate(file_.c_str(), static_cast<off_t>(head)), 0);
    c.Keep("/p");
    c.Keep("/q");
    c.Keep("/r");
    ASSERT_TRUE(c.Save());
    EXPECT_TRUE(unchanged());
    EXPECT_EQ(ReadFileOrDie(file_).size(), head);
    WriteFileOrDie(file_, saved, 0600);
    ASSERT_EQ(::stat(file_.c_str(), &before), 0);
  }
  {
    Cache c = Cache::Open(file_);
    c.Keep("/p");
    c.Keep("/q");
    ASSERT_TRUE(c.Save());
    EXPECT_TRUE(unchanged());
  }
  {
    // A folder not kept, and not looked at, loses its entries.
    Cache c = Cache::Open(file_);
    c.Keep("/p");
    ASSERT_TRUE(c.Save());
    EXPECT_FALSE(unchanged());
    EXPECT_EQ(ReadFileOrDie(file_), "walk one\ndir two /p\nfiles /p\n1 1 /p/a.jpg\n");
  }
  {
    // New records are written; entries found again stay, and kept folders' entries too.
    WriteFileOrDie(file_, saved, 0600);
    Cache c = Cache::Open(file_);
    c.SetRecords({"walk three"});
    EXPECT_EQ(c.Find("/p/a.jpg", 1, 1), Mark::kTagged);
    c.Keep("/q");
    ASSERT_TRUE(c.Save());
    EXPECT_EQ(ReadFileOrDie(file_),
              "walk three\nfiles /p\nfiles /q\n1 1 /p/a.jpg\nold 2 2 /q/b.jpg\n");
  }
  {
    // Without records no "files" line is written: the file is as an older program writes it.
    Cache c = Cache::Open(file_);
    c.SetRecords({});
    c.Keep("/p");
    c.Keep("/q");
    ASSERT_TRUE(c.Save());
    EXPECT_EQ(ReadFileOrDie(file_), "1 1 /p/a.jpg\nold 2 2 /q/b.jpg\n");
    // Where an older program's file has its entries is not known without reading them.
    Cache again = Cache::Open(file_);
    again.Keep("/p");
    ASSERT_TRUE(again.Save());
    EXPECT_EQ(ReadFileOrDie(file_), "1 1 /p/a.jpg\n");
  }
}

}  // namespace
}  // namespace lodemark::seen
