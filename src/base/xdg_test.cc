/*
 * Checks which source wins for each directory: the environment, then the user-dirs.dirs file, then
 * a fallback under HOME. Variables come from a map instead of the process environment, so a test
 * states all that are set. The file cases write a real file under a temporary home, which HOME
 * then points to, because the resolver reads it from disk.
 */
#include "base/xdg.h"

#include <gtest/gtest.h>

#include <map>

#include "testutil.h"

namespace lodemark {
namespace {

using Env = std::map<std::string, std::string>;

// A name missing from the map gives null, and one mapped to "" gives an empty string, so both
// cases can be tested. The pointers handed out belong to env, which outlives the call.
UserDirs Resolve(const Env& env) {
  return ResolveUserDirs([&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

// The file is still looked up, at /home/u/.config/user-dirs.dirs; the last two expectations hold
// as long as it yields no entry there.
TEST(UserDirs, FallBackToHome) {
  UserDirs d = Resolve({{"HOME", "/home/u"}});
  EXPECT_EQ(d.home, "/home/u");
  EXPECT_EQ(d.config_home, "/home/u/.config");
  EXPECT_EQ(d.cache_home, "/home/u/.cache");
  EXPECT_EQ(d.data_dirs, (std::vector<std::string>{"/usr/local/share", "/usr/share"}));
  EXPECT_EQ(d.pictures, "/home/u/Pictures");
  EXPECT_EQ(d.videos, "/home/u/Videos");
}

TEST(UserDirs, NoHomeMeansRoot) {
  UserDirs d = Resolve({{"HOME", ""}});
  EXPECT_EQ(d.home, "/");
  EXPECT_EQ(d.config_home, "/.config");
  EXPECT_EQ(d.pictures, "/Pictures");
}

// Of the data directories, the empty element and "rel" are refused, and the closing "/h/share"
// repeats what "$HOME/share" already gave, which leaves two.
TEST(UserDirs, VariablesCountOnlyWhenAbsoluteAfterExpansion) {
  UserDirs d = Resolve({{"HOME", "/h"},
                        {"XDG_CONFIG_HOME", "relative/conf"},
                        {"XDG_CACHE_HOME", "~/cache"},
                        {"XDG_DATA_DIRS", "$HOME/share::rel:/usr/share:/h/share"},
                        {"XDG_PICTURES_DIR", "/media/pics"}});
  EXPECT_EQ(d.config_home, "/h/.config");
  EXPECT_EQ(d.cache_home, "/h/cache");
  EXPECT_EQ(d.data_dirs, (std::vector<std::string>{"/h/share", "/usr/share"}));
  EXPECT_EQ(d.pictures, "/media/pics");
}

TEST(UserDirs, PicturesFromUserDirsFile) {
  testing::TempDir home;
  // The spaced entry replaces "Old", as later entries do. The two after it must not disturb it:
  // one has no closing quote, the other nothing between its quotes.
  testing::WriteFileOrDie(home / ".config/user-dirs.dirs",
                          "# comment\n"
                          "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                          "XDG_PICTURES_DIR=\"$HOME/Old\"\n"
                          "  XDG_PICTURES_DIR = \"$HOME/Bilder\"  \n"
                          "XDG_PICTURES_DIR=\"$HOME/Unclosed\n"
                          "XDG_PICTURES_DIR=\"\"\n");
  UserDirs d = Resolve({{"HOME", home.path()}});
  EXPECT_EQ(d.pictures, home.path() + "/Bilder");

  // The environment wins over the file.
  d = Resolve({{"HOME", home.path()}, {"XDG_PICTURES_DIR", "/p"}});
  EXPECT_EQ(d.pictures, "/p");
}

// Each directory is read from its own entry of the same file, and the environment or the file
// may give one and not the other.
TEST(UserDirs, VideosBesidePictures) {
  testing::TempDir home;
  testing::WriteFileOrDie(home / ".config/user-dirs.dirs",
                          "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n"
                          "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n");
  UserDirs d = Resolve({{"HOME", home.path()}});
  EXPECT_EQ(d.pictures, home.path() + "/Bilder");
  EXPECT_EQ(d.videos, home.path() + "/Filme");

  // The variable set for videos must not keep pictures from being read from the file.
  d = Resolve({{"HOME", home.path()}, {"XDG_VIDEOS_DIR", "~/Clips"}});
  EXPECT_EQ(d.pictures, home.path() + "/Bilder");
  EXPECT_EQ(d.videos, home.path() + "/Clips");

  // Here the file exists but names only pictures, so videos must reach the fallback under HOME
  // rather than take the other entry.
  testing::WriteFileOrDie(home / ".config/user-dirs.dirs", "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n");
  EXPECT_EQ(Resolve({{"HOME", home.path()}}).videos, home.path() + "/Videos");
}

}  // namespace
}  // namespace lodemark
