#include "watch/watch.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "testutil.h"

namespace lodemark::watch {
namespace {

using testing::TempDir;
using testing::WriteFileOrDie;
using Paths = std::vector<std::string>;

// A tree under a fresh directory; every file is a few bytes, never a real picture: the scanner
// must not care.
class WatchTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  std::string root_ = tmp_ / "Pictures";

  void SetUp() override { ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0); }
  void File(const std::string& rel) { WriteFileOrDie(root_ + "/" + rel, "x"); }
  void Dir(const std::string& rel) { ASSERT_EQ(::mkdir((root_ + "/" + rel).c_str(), 0755), 0); }
  void Link(const std::string& to, const std::string& rel) {
    ASSERT_EQ(::symlink(to.c_str(), (root_ + "/" + rel).c_str()), 0);
  }
  Paths Under(const Paths& rels) const {
    Paths out;
    for (const std::string& r : rels) out.push_back(root_ + "/" + r);
    return out;
  }
  Paths Scan(const std::vector<std::string>& skip = {}) const { return New(root_, skip).Scan(); }
};

TEST_F(WatchTest, EmptyDirectory) { EXPECT_EQ(Scan(), Paths{}); }

TEST_F(WatchTest, DepthFirstInByteOrderOfNames) {
  for (const char* f : {"a.jpg", "B.jpg", "a/x.JPG", "a-b.jpg", "a/c/d.jpg", "a/b.jpg",
                        "\xc3\xa9.jpg", "z.jpg", "_.jpg"}) {
    File(f);
  }
  // A directory's contents come where its name falls: "a" sorts before "a-b.jpg" although the
  // path "a/x.JPG" sorts after "a-b.jpg".
  EXPECT_EQ(Scan(), Under({"B.jpg", "_.jpg", "a/b.jpg", "a/c/d.jpg", "a/x.JPG", "a-b.jpg", "a.jpg",
                           "z.jpg", "\xc3\xa9.jpg"}));
}

TEST_F(WatchTest, ListsOnlyJpegNames) {
  for (const char* f :
       {"IMG_1.JPG", "b.Jpeg", ".jpg", "c.jpe", "d.jpg.bak", "e", ".IMG_1.jpg123456",
        ".hidden/f.jpg", ".g.jpeg", "h.jpg/inner.txt", "notes.txt"}) {
    File(f);
  }
  EXPECT_EQ(Scan(), Under({".g.jpeg", ".hidden/f.jpg", ".jpg", "IMG_1.JPG", "b.Jpeg"}));
}

// Leftovers are told by names alone: a dot, the name of a JPEG listed beside it, the writer's
// digits. The entry's type is left to the caller, except that a directory is walked.
TEST_F(WatchTest, ReportsLeftoverPendingFilesOfListedPictures) {
  for (const char* f :
       {"a.jpg", ".a.jpg123", ".a.jpg0", ".a.jpg05", ".a.jpg123~", ".a.jpg", ".b.jpg7",
        "Camera/IMG_1.JPEG", "Camera/.IMG_1.JPEG9223372036854775807", "Camera/.a.jpg8",
        "Screenshots/s.jpg", "Screenshots/.s.jpg1", "dir.jpg/.x.jpg3", "c.txt", ".c.txt4"}) {
    File(f);
  }
  Dir(".a.jpg9");
  File(".a.jpg9/p.jpg");
  Link("a.jpg", "l.jpg");
  Link("nowhere", ".l.jpg2");
  Paths pictures, leftovers;
  New(root_, {"Screenshots"})
      .Scan([&](const Entry& e) { pictures.push_back(e.path); },
            [&](const std::string& path) { leftovers.push_back(path); });
  EXPECT_EQ(pictures, Under({".a.jpg", ".a.jpg9/p.jpg", "Camera/IMG_1.JPEG", "a.jpg", "l.jpg"}));
  EXPECT_EQ(leftovers,
            Under({".a.jpg0", ".a.jpg123", ".l.jpg2", "Camera/.IMG_1.JPEG9223372036854775807"}));
  // Without a taker the walk does not look for them.
  EXPECT_EQ(Scan({"Screenshots"}), pictures);
}

// The visiting form hands over each path before the walk reads any later directory: a file
// that the visitor creates in a directory not yet read is met there, and one created in a
// directory already read is not.
TEST_F(WatchTest, VisitsEachPathBeforeReadingLaterDirectories) {
  for (const char* f : {"a/1.jpg", "a/2.jpg", "c/3.jpg"}) File(f);
  Dir("b");
  Paths seen;
  New(root_, {}).Scan([&](const Entry& e) {
    seen.push_back(e.path);
    if (e.path == root_ + "/a/1.jpg") {
      File("a/1b.jpg");
      File("b/new.jpg");
    }
  });
  EXPECT_EQ(seen, Under({"a/1.jpg", "a/2.jpg", "b/new.jpg", "c/3.jpg"}));
}

TEST_F(WatchTest, DirectoriesAreRootAndItsUnskippedChildren) {
  Dir("Screenshots");
  Dir("Camera");
  Dir("Camera/2025");  // not an immediate child
  Dir("\u00dcbrig");
  Dir("Zoo");
  Dir(".thumbnails");
  File("a.jpg");
  File("notes");
  Link(tmp_.path(), "linked");
  EXPECT_EQ(New(root_, {"Screenshots", "Default"}).Directories(),
            (Paths{root_, root_ + "/.thumbnails", root_ + "/Camera", root_ + "/Zoo",
                   root_ + "/\u00dcbrig"}));
  EXPECT_EQ(New(root_ + "/Camera/", {}).Directories(),
            (Paths{root_ + "/Camera/", root_ + "/Camera/2025"}));
  EXPECT_EQ(New(root_ + "/missing", {}).Directories(), Paths{root_ + "/missing"});
  EXPECT_EQ(New(root_ + "/a.jpg", {}).Directories(), Paths{root_ + "/a.jpg"});
  EXPECT_EQ(New(root_ + "/linked", {}).Directories(), Paths{root_ + "/linked"});
}

// Each file comes with the directory it lies in, still open, and its name there, which name
// the very entry that its path names (a link itself, not what it points to).
TEST_F(WatchTest, HandsOverTheOpenDirectoryAndTheName) {
  for (const char* f : {"a.jpg", "sub/b.jpg", "sub/deeper/c.jpg", "z/d.jpg"}) File(f);
  Link("a.jpg", "sub/link.jpg");
  auto expect_same_entry = [](const Entry& e) {
    struct stat by_path, by_name;
    ASSERT_EQ(::lstat(e.path.c_str(), &by_path), 0) << e.path;
    ASSERT_EQ(::fstatat(e.dir, e.name, &by_name, AT_SYMLINK_NOFOLLOW), 0) << e.path;
    EXPECT_EQ(by_name.st_ino, by_path.st_ino) << e.path;
    EXPECT_EQ(by_name.st_dev, by_path.st_dev) << e.path;
    EXPECT_TRUE(e.path == e.name || e.path.ends_with("/" + std::string(e.name))) << e.path;
  };
  Paths seen;
  New(root_, {"z"}).Scan([&](const Entry& e) {
    seen.push_back(e.path);
    expect_same_entry(e);
  });
  EXPECT_EQ(seen, Under({"a.jpg", "sub/b.jpg", "sub/deeper/c.jpg", "sub/link.jpg"}));

  seen.clear();
  New(root_ + "/a.jpg", {}).Scan([&](const Entry& e) {
    seen.push_back(e.path);
    expect_same_entry(e);
  });
  EXPECT_EQ(seen, Under({"a.jpg"}));
}

TEST(IsJPEG, Names) {
  const std::pair<const char*, bool> cases[] = {
      {"a.jpg", true},   {"a.JPG", true},         {"a.jPeG", true},     {"/x/y/.jpg", true},
      {".jpeg", true},   {"a.jpe", false},        {"a.jpg.bak", false}, {"a", false},
      {"", false},       {"dir.jpg/a", false},    {"a.jpg/", false},    {".a.jpg1234", false},
      {"a.jpgx", false}, {"a. jpg", false},       {"a.jpg ", false},    {"x.jpg/y.JPEG", true},
      {"a.gif", false},  {"a\xc4\xb1.jpg", true},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(IsJPEG(path), want) << path;
}

TEST(KindOf, Names) {
  const std::pair<const char*, Kind> cases[] = {
      {"a.jpg", Kind::kJpeg},      {"a.JPEG", Kind::kJpeg},    {"IMG1.dng", Kind::kRaw},
      {"IMG1.DnG", Kind::kRaw},    {"v.mp4", Kind::kVideo},    {"v.MOV", Kind::kVideo},
      {"v.m4v", Kind::kVideo},     {"v.3GP", Kind::kVideo},    {"v.webm", Kind::kMatroska},
      {"v.MKV", Kind::kMatroska},  {"v.mkv.xmp", Kind::kNone}, {"v.mka", Kind::kNone},
      {"v.mp4.part", Kind::kNone}, {"mp4", Kind::kNone},       {"d.mov/x", Kind::kNone},
      {"v.3gpp", Kind::kNone},     {"a.tif", Kind::kNone},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(KindOf(path), want) << path;
  EXPECT_EQ(SidecarName(Kind::kMatroska, "VID20261218100000.mkv"), "VID20261218100000.mkv.xmp");
  EXPECT_EQ(SidecarName(Kind::kMatroska, "Rec.WEBM"), "Rec.WEBM.xmp");
  EXPECT_EQ(SidecarName(Kind::kVideo, "VID.mp4"), "");
  EXPECT_EQ(SidecarName(Kind::kJpeg, "IMG.jpg"), "");
}

// What a killed pass leaves beside a recording while it writes its sidecar is reported with the
// recording's walk; a sidecar's pending file without its recording, or one of a kind that takes
// no sidecar, is no leftover of this walk.
TEST_F(WatchTest, ReportsThePendingFilesOfSidecarsOfListedRecordings) {
  for (const char* f :
       {"Camera/VID.mkv", "Camera/.VID.mkv.xmp123", "Camera/.gone.webm.xmp5", "Camera/V.mp4",
        "Camera/.V.mp4.xmp7", "Camera/VID.mkv.xmp", "Camera/.VID.mkv4"}) {
    File(f);
  }
  Paths seen, leftovers;
  New(root_, {}, {Kind::kVideo, Kind::kMatroska})
      .Scan([&](const Entry& e) { seen.push_back(e.path); },
            [&](const std::string& path) { leftovers.push_back(path); });
  EXPECT_EQ(seen, Under({"Camera/V.mp4", "Camera/VID.mkv"}));
  EXPECT_EQ(leftovers, Under({"Camera/.VID.mkv.xmp123", "Camera/.VID.mkv4"}));
  // A walk without recordings has no use for them.
  leftovers.clear();
  New(root_, {}, {Kind::kVideo})
      .Scan([](const Entry&) {}, [&](const std::string& path) { leftovers.push_back(path); });
  EXPECT_EQ(leftovers, Paths{});
}

// A walk lists the kinds it is made for, each entry with its kind, and the pending files of
// those kinds alone: a picture walk and a video walk over one tree never share a file.
TEST_F(WatchTest, ListsTheKindsItIsMadeFor) {
  for (const char* f : {"IMG_1.jpg", "IMG_1.dng", "Camera/VID_1.mp4", "Camera/.VID_1.mp412",
                        "Camera/c.MOV", "Camera/c.webm", ".IMG_1.dng77", ".IMG_1.jpg78"}) {
    File(f);
  }
  auto scan = [this](std::initializer_list<Kind> kinds) {
    std::vector<std::pair<std::string, Kind>> seen;
    Paths leftovers;
    New(root_, {}, kinds)
        .Scan([&](const Entry& e) { seen.emplace_back(e.path, e.kind); },
              [&](const std::string& path) { leftovers.push_back(path); });
    for (const std::string& l : leftovers) seen.emplace_back(l, Kind::kNone);
    return seen;
  };
  using Seen = std::vector<std::pair<std::string, Kind>>;
  EXPECT_EQ(scan({Kind::kJpeg, Kind::kRaw}), (Seen{{root_ + "/IMG_1.dng", Kind::kRaw},
                                                   {root_ + "/IMG_1.jpg", Kind::kJpeg},
                                                   {root_ + "/.IMG_1.dng77", Kind::kNone},
                                                   {root_ + "/.IMG_1.jpg78", Kind::kNone}}));
  EXPECT_EQ(scan({Kind::kVideo}), (Seen{{root_ + "/Camera/VID_1.mp4", Kind::kVideo},
                                        {root_ + "/Camera/c.MOV", Kind::kVideo},
                                        {root_ + "/Camera/.VID_1.mp412", Kind::kNone}}));
  // A picture walk has no use for a video's pending file, whichever way its name is read.
  EXPECT_EQ(scan({Kind::kJpeg}),
            (Seen{{root_ + "/IMG_1.jpg", Kind::kJpeg}, {root_ + "/.IMG_1.jpg78", Kind::kNone}}));
}

TEST_F(WatchTest, SkipsOnlyImmediateChildrenByExactName) {
  for (const char* f : {"Default/x.jpg", "Default/sub/y.jpg", "Camera/Default/z.jpg", "old.jpg",
                        "sub/old.jpg", "Camera/Old/w.jpg", "Screenshots/s.jpg", "default/d.jpg"}) {
    File(f);
  }
  EXPECT_EQ(Scan({"Default", "old.jpg", "Camera/Old", "", "Screenshots", "Default"}),
            Under({"Camera/Default/z.jpg", "Camera/Old/w.jpg", "default/d.jpg", "sub/old.jpg"}));
}

TEST(Skipped, IsLexicalOnThePathRelativeToRoot) {
  struct Case {
    const char* root;
    const char* path;
    bool want;
  };
  const Case cases[] = {
      {"/p", "/p/Default", true},
      {"/p", "/p/Default/a/b.jpg", true},
      {"/p/", "/p//Default/./x.jpg", true},
      {"/p/q/..", "/p/Default", true},
      {"/p", "/p/x/../Default/y", true},
      {"/p", "/p/Camera/Default/x.jpg", false},
      {"/p", "/p/Defaults/x.jpg", false},
      {"/p", "/p", false},
      {"/p", "/q/Default", false},  // outside the root: its first element is ".."
      {"/p", "p/Default", true},    // no relative form
      {"p", "/p/Default", true},
      {"../p", "x", true},
      {"p", "p/Default/x", true},
      {".", "Default/x", true},
      {"", "Default", true},
      {"/", "/Default/x", true},
      {"/", "/x/Default", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(New(c.root, {"Default"}).skipped(c.path), c.want) << c.root << " " << c.path;
  }
  EXPECT_TRUE(New("/p", {".."}).skipped("/q/x"));
}

TEST_F(WatchTest, MissingOrLinkedRoot) {
  EXPECT_EQ(New(tmp_ / "missing", {}).Scan(), Paths{});

  File("a.jpg");
  ASSERT_EQ(::symlink(root_.c_str(), (tmp_ / "link").c_str()), 0);
  EXPECT_EQ(New(tmp_ / "link", {}).Scan(), Paths{});

  // A root that is itself a JPEG file is the only entry of its walk.
  EXPECT_EQ(New(root_ + "/a.jpg", {}).Scan(), Paths{root_ + "/a.jpg"});
}

TEST_F(WatchTest, SymbolicLinksAreListedByNameAndNeverFollowed) {
  Dir("real");
  File("real/r.jpg");
  Link("real", "dir.jpg");  // a link to a directory with a JPEG name: listed
  Link("real", "linked");   // not descended
  Link("/nonexistent.jpg", "dangling.jpg");
  Link("real/r.jpg", "notes.txt");  // judged by its own name
  EXPECT_EQ(Scan(), Under({"dangling.jpg", "dir.jpg", "real/r.jpg"}));
}

TEST_F(WatchTest, PathsAreCleanedFromTheRootAsGiven) {
  File("sub/a.jpg");
  const Paths want = Under({"sub/a.jpg"});
  EXPECT_EQ(New(root_ + "//", {}).Scan(), want);
  EXPECT_EQ(New(root_ + "/./sub/..", {}).Scan(), want);
  EXPECT_EQ(New(tmp_.path() + "/x/../Pictures", {"sub"}).Scan(), Paths{});
}

TEST_F(WatchTest, UnreadableDirectoryContributesNothing) {
  File("a/x.jpg");
  File("b/y.jpg");
  File("b/deeper/z.jpg");
  File("c.jpg");
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root_ + "/b").c_str(), 0311), 0);  // enterable but not readable
  std::optional<std::string> text = testing::AsNobody([&] {
    std::string out;
    for (const std::string& p : Scan()) out += p + '\n';
    return out;
  });
  if (!text) GTEST_SKIP() << "cannot run as the user nobody here";
  Paths got;
  for (size_t start = 0, nl; (nl = text->find('\n', start)) != std::string::npos; start = nl + 1) {
    got.push_back(text->substr(start, nl - start));
  }
  EXPECT_EQ(got, Under({"a/x.jpg", "c.jpg"}));
}

}  // namespace
}  // namespace lodemark::watch
