// The walk and the three operations: a release prepared whole and then
// switched to in walk order, names of any length, and what cannot be walked
// left out quietly. listdir writes below the real install
// root; the rest run on a scratch install root.

#include "tree_mirror.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "fixture.h"
#include "seam.h"
#include "staging.h"
#include "walk.h"

namespace {

using namespace testing_support;  // NOLINT(google-build-using-namespace)

class WalkTest : public MirrorTest {};

// The install-tree names the switch gives below installed, in walk order:
// readdir's order, each directory that is installed already before what it
// holds, and a new directory as one name, prepared whole.
void switchOrder(const fs::path& directory, const fs::path& installed,
                 std::vector<std::string>& order) {
  for (const auto& entry : fs::directory_iterator(directory)) {
    const fs::path name = installed / entry.path().filename();
    if (entry.is_directory() && fs::is_directory(name)) {
      switchOrder(entry.path(), name, order);
    } else {
      order.push_back(name);
    }
  }
}

// Nothing shows in the install tree until the whole release is prepared;
// then each name is given in walk order, a new subtree in one rename, and
// nothing is left of the hidden areas.
TEST_F(WalkTest, ReleaseTakesItsNamesInWalkOrderOnceItIsPrepared) {
  const fs::path staging = scratch_ / "build";
  for (const char* file :
       {"a/x", "a/b/y", "a/b/c/z", "a/w", "d/v", "t1", "t2"}) {
    writeFile(staging / file, file);
  }
  fs::create_directories(staging / "e");
  for (const char* installed : {"", "a/b"}) {
    SCOPED_TRACE(installed);
    const fs::path install = scratch_ / "install";
    fs::remove_all(install);
    fs::create_directories(install / installed);
    std::vector<std::string> expected;
    switchOrder(staging, install, expected);
    std::vector<std::string> created;
    seam::created = &created;

    mirror::mirrorTree(staging, "", install);

    seam::created = nullptr;
    EXPECT_EQ(created, expected);
    for (const char* file :
         {"a/x", "a/b/y", "a/b/c/z", "a/w", "d/v", "t1", "t2"}) {
      EXPECT_EQ(readAll(install / file), file);
    }
    EXPECT_TRUE(fs::is_empty(install / "e"));
    for (const char* dir : {"", "a", "a/b"}) {
      EXPECT_FALSE(fs::exists(install / dir / mirror::HIDDEN_AREA)) << dir;
    }
  }
}

// A run cut short (a kill, a power cut) leaves hidden areas with what it
// prepared: partial copies, a new directory, second names of replaced
// files. The next run removes them all, in the directories it changes and
// in those it only looks at, and installs none of it.
TEST_F(WalkTest, WhatARunCutShortPreparedIsRemovedByTheNext) {
  const fs::path staging = scratch_ / "build";
  writeFile(staging / "a", "new a");
  writeFile(staging / "same" / "kept", "kept");
  const fs::path install = scratch_ / "install";
  writeFile(install / "a", "old a");
  writeFile(install / "same" / "kept", "kept");
  for (const fs::path& area : {install / mirror::HIDDEN_AREA,
                               install / "same" / mirror::HIDDEN_AREA}) {
    writeFile(area / "a", "partial");
    writeFile(area / "sub" / "deeper" / "x", "a new directory, prepared");
    fs::create_directories(area / mirror::REPLACED_AREA);
    fs::create_hard_link(install / "a", area / mirror::REPLACED_AREA / "a");
  }

  mirror::mirrorTree(staging, "", install);

  EXPECT_EQ(readAll(install / "a"), "new a");
  EXPECT_EQ(namesIn(install), (std::set<std::string>{"a", "same"}));
  EXPECT_EQ(namesIn(install / "same"), std::set<std::string>{"kept"});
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

// The updater's own names are never installed from the staging tree, as a
// file or as a directory; a name that only begins like them is.
TEST_F(WalkTest, StagedEntriesWithTheUpdatersOwnNamesAreNotInstalled) {
  const fs::path staging = scratch_ / "build";
  const std::string hidden = mirror::HIDDEN_NAME;
  writeFile(staging / hidden, "staged under the hidden name");
  writeFile(staging / (hidden + ".2") / "inside",
            "in a directory of that name");
  writeFile(staging / "dir" / hidden, "below");
  writeFile(staging / mirror::HIDDEN_AREA / "file", "in an area's name");
  writeFile(staging / "dir" / mirror::REPLACED_AREA, "a replaced file's");
  writeFile(staging / (hidden + "s"), "not the updater's name");
  writeFile(staging / "dir" / "file", "file");
  const fs::path install = scratch_ / "install";
  fs::create_directory(install);

  mirror::mirrorTree(staging, "", install);
  // Twice, so that the second walk replaces files in the directories the
  // first made.
  mirror::mirrorTree(staging, "", install);

  EXPECT_EQ(namesIn(install), (std::set<std::string>{hidden + "s", "dir"}));
  EXPECT_EQ(namesIn(install / "dir"), std::set<std::string>{"file"});
}

// A tree 2,000 levels deep with a file at every level, and a path over
// 10,000 bytes, mirrored whole by a walk that may hold no more than 64
// descriptors. An installed directory whose ".." is not the directory the
// walk came from (it is reached through a link) leads the walk back to its
// parent by names.
TEST_F(WalkTest, DeepTreeArrivesWholeWithinAFewDescriptors) {
  const fs::path staging = scratch_ / "build";
  const fs::path install = scratch_ / "install";
  fs::create_directories(install / "p");
  fs::create_directories(scratch_ / "elsewhere" / "linked");
  fs::create_directory_symlink(scratch_ / "elsewhere" / "linked",
                               install / "p" / "linked");
  writeFile(staging / "p" / "before", "before");
  std::string deep = "linked";
  for (int level = 0; level < 12; ++level) {
    deep += "/sub";
  }
  writeFile(staging / "p" / deep / "leaf", "deep in the link");
  writeFile(staging / "p" / "after", "after");
  std::vector<std::string> order;
  for (const auto& entry : fs::directory_iterator(staging / "p")) {
    order.push_back(entry.path().filename());
  }
  ASSERT_NE(order.back(), "linked") << "a file must come after the link";
  const auto levelName = [](int level) {
    return std::to_string(level % 10) +
           std::string(level % 7 == 0 ? 250 : 1, 'x');
  };
  // Below the path limit from here on, by names relative to each level.
  int fd = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::size_t length = 0;
  for (int level = 0; level < 2000; ++level) {
    const std::string name = levelName(level);
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0) << level;
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
    ASSERT_GE(fd, 0) << level;
    length += name.size() + 1;
    const int leaf = ::openat(fd, "leaf", O_WRONLY | O_CREAT, 0644);
    const std::string content = std::to_string(level);
    ASSERT_EQ(::write(leaf, content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
    ::close(leaf);
  }
  ::close(fd);
  ASSERT_GT(length, 10000U);

  const int status = inChild([&] {
    const rlimit limit{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      ::_exit(2);
    }
    mirror::mirrorTree(staging, "", install);
  });

  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(namesIn(install / "p"),
            (std::set<std::string>{"before", "linked", "after"}));
  EXPECT_EQ(namesIn(scratch_ / "elsewhere"), std::set<std::string>{"linked"});
  EXPECT_EQ(readAll(scratch_ / "elsewhere" / deep / "leaf"),
            "deep in the link");
  fd = ::open(install.c_str(), O_RDONLY | O_DIRECTORY);
  int arrived = 0;
  for (int level = 0; level < 2000 && fd >= 0; ++level) {
    const int next =
        ::openat(fd, levelName(level).c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
    char content[8] = {};
    const int leaf = ::openat(fd, "leaf", O_RDONLY);
    if (leaf >= 0 && ::read(leaf, content, sizeof content) > 0 &&
        std::to_string(level) == content) {
      ++arrived;
    }
    ::close(leaf);
  }
  ::close(fd);
  EXPECT_EQ(arrived, 2000);
}

// A nearly full disk with room for one more file at a time: the release
// does not fit beside the installed one, so what is prepared is switched to
// when the room runs out, which gives back what the replaced files held, and
// the copy that found no room is tried again on its own, as is the rest.
// Every file arrives, on a journaled file system and on one without, with a
// new file among the replacements, and no hidden area is left.
TEST_F(WalkTest, UpdateThatFitsOneFileAtATimeArrivesWholeOnANearlyFullDisk) {
  SKIP_UNLESS(realRoot(), NEEDS_REAL_ROOT);
  const std::size_t size = std::size_t{1} << 20;
  const fs::path staging = scratch_ / "build";
  std::vector<std::string> replaced;
  for (int file = 0; file < 6; ++file) {
    replaced.push_back("r" + std::to_string(file));
    writeFile(staging / replaced.back(), std::string(size, 'n'));
  }
  writeFile(staging / "added", std::string(size, 'a'));
  const fs::path install = scratch_ / "install";
  for (const char* type : {"ext4", "ext2"}) {
    SCOPED_TRACE(type);
    mountImage(install, std::string("-t ") + type + " -m 0");
    for (const std::string& name : replaced) {
      writeFile(install / name, std::string(size, 'o'));
    }
    // Room for the new file and one copy beside the file it replaces, and
    // half a file more.
    ::sync();
    struct statvfs space {};
    ASSERT_EQ(::statvfs(install.c_str(), &space), 0);
    const auto free = static_cast<std::size_t>(space.f_bfree * space.f_bsize);
    ASSERT_GT(free, 3 * size);
    writeFile(install / "filler", std::string(free - 5 * size / 2, 'f'));
    ::sync();

    mirror::mirrorTree(staging, "", install);

    // Compared whole, reported by name: a megabyte apiece says nothing more.
    for (const std::string& name : replaced) {
      EXPECT_TRUE(readAll(install / name) == std::string(size, 'n'))
          << name << " is not the new release's";
    }
    EXPECT_TRUE(readAll(install / "added") == std::string(size, 'a'));
    std::set<std::string> expected(replaced.begin(), replaced.end());
    expected.insert({"added", "filler", "lost+found"});
    EXPECT_EQ(namesIn(install), expected);
    unmountImage(install);
  }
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
