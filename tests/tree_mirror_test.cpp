// The walk and the three operations: each directory made before what it
// holds and finished before the next entry, names of any length, and what
// cannot be walked left out quietly. listdir writes below the real install
// root; the rest run on a scratch install root.

#include "tree_mirror.h"

#include "fixture.h"
#include "seam.h"
#include "walk.h"

namespace {

using namespace testing_support;  // NOLINT(google-build-using-namespace)

class WalkTest : public MirrorTest {};

// The names below directory in the order the walk meets them: readdir's
// order, each directory before what it holds.
void walkOrder(const fs::path& directory, const fs::path& installed,
               std::vector<std::string>& order) {
  for (const auto& entry : fs::directory_iterator(directory)) {
    order.push_back(installed / entry.path().filename());
    if (entry.is_directory()) {
      walkOrder(entry.path(), installed / entry.path().filename(), order);
    }
  }
}

TEST_F(WalkTest, WalkFinishesEachDirectoryBeforeTheNextEntry) {
  const fs::path staging = scratch_ / "build";
  for (const char* file :
       {"a/x", "a/b/y", "a/b/c/z", "a/w", "d/v", "t1", "t2"}) {
    writeFile(staging / file, file);
  }
  fs::create_directories(staging / "e");
  const fs::path install = scratch_ / "install";
  fs::create_directory(install);
  std::vector<std::string> expected;
  walkOrder(staging, install, expected);
  std::vector<std::string> created;
  seam::created = &created;

  mirror::mirrorTree(staging, "", install);

  seam::created = nullptr;
  EXPECT_EQ(created, expected);
}

TEST_F(WalkTest, CreateDirMakesOnlyWhatIsMissing) {
  ::umask(027);
  const fs::path base = scratch_;
  writeFile(base / "file", "a file");
  fs::create_directory(base / "dir");
  ASSERT_EQ(::chmod((base / "dir").c_str(), 0700), 0);
  fs::create_symlink("nowhere", base / "dangling");

  for (const char* name : {"new", "file", "dir", "dangling", "no/parent"}) {
    createDir(base / name);
  }

  EXPECT_EQ(lstatOf(base / "new").st_mode, S_IFDIR | 0750);
  EXPECT_EQ(readAll(base / "file"), "a file");
  EXPECT_EQ(lstatOf(base / "dir").st_mode, S_IFDIR | 0700);
  EXPECT_TRUE(fs::is_symlink(base / "dangling"));
  EXPECT_FALSE(fs::exists(base / "no"));
}

TEST_F(WalkTest, ListdirMirrorsDepthFirstUnderTheInstallRoot) {
  const fs::path staging = scratch_ / "build";
  writeFile(staging / "a" / "b" / "c.txt", "deep");
  writeFile(staging / ".dot", "dot");
  fs::create_directories(staging / "empty");
  fs::create_directory(DST_ROOT);
  // An installed file where the staging tree has a directory stays; what
  // would go below it cannot, and the rest of the walk goes on.
  writeFile(fs::path(DST_ROOT) / "blocked", "installed file");
  writeFile(staging / "blocked" / "inside", "nowhere to go");

  listdir(staging, "");

  const fs::path install = DST_ROOT;
  EXPECT_EQ(readAll(install / "a" / "b" / "c.txt"), "deep");
  EXPECT_EQ(readAll(install / ".dot"), "dot");
  EXPECT_TRUE(fs::is_directory(install / "empty"));
  EXPECT_TRUE(fs::is_empty(install / "empty"));
  EXPECT_EQ(readAll(install / "blocked"), "installed file");
  EXPECT_EQ(namesIn(install),
            (std::set<std::string>{"a", ".dot", "empty", "blocked"}));
}

TEST_F(WalkTest, WalkBuildsLongPathsWhole) {
  // Each level stays under the length of a name; together they pass 1 KiB.
  std::string relative;
  for (int level = 0; level < 6; ++level) {
    relative += "/" + std::string(200, static_cast<char>('a' + level));
  }
  const fs::path staging = scratch_ / "build";
  writeFile(staging.string() + relative + "/file", "whole");
  const fs::path install = scratch_ / "install";
  fs::create_directory(install);

  mirror::mirrorTree(staging, "", install);

  EXPECT_EQ(readAll(install.string() + relative + "/file"), "whole");
}

TEST_F(WalkTest, MissingStagingRootCopiesNothing) {
  const fs::path install = scratch_ / "install";
  fs::create_directory(install);
  mirror::mirrorTree(scratch_ / "no-such-tree", "", install);
  writeFile(scratch_ / "a-file", "not a directory");
  mirror::mirrorTree(scratch_ / "a-file", "", install);
  EXPECT_TRUE(fs::is_empty(install));
}

}  // namespace
