// The walk and the three operations: a release prepared whole and then
// switched to in walk order, names of any length, and what cannot be walked
// left out quietly. listdir writes below the real install
// root; the rest run on a scratch install root.

#include "tree_mirror.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <set>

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

// The bytes of every regular file below directory, hidden areas included,
// one entry each.
std::multiset<std::string> bytesBelow(const fs::path& directory) {
  std::multiset<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    if (entry.is_regular_file()) {
      found.insert(readAll(entry.path()));
    }
  }
  return found;
}

// Nothing shows in the install tree until the whole release is prepared:
// when the first installed name is about to change, the install tree is
// still the release that was there, and every staged file's copy is
// already in a hidden area. Then each name is given in walk order, a new
// subtree in one rename, and nothing is left of the hidden areas.
TEST_F(WalkTest, NothingShowsUntilTheWholeReleaseIsPrepared) {
  const fs::path staging = scratch_ / "build";
  const std::vector<const char*> files{"a/x", "a/b/y", "a/b/c/z", "a/w",
                                       "d/v", "t1",    "t2"};
  for (const char* file : files) {
    writeFile(staging / file, file);
  }
  fs::create_directories(staging / "e");
  for (const char* installed : {"", "a/b"}) {
    SCOPED_TRACE(installed);
    const fs::path install = scratch_ / "install";
    fs::remove_all(install);
    fs::create_directories(install / installed);
    writeFile(install / "t1", "old t1");
    const auto before = treeOf(install);
    std::vector<std::string> expected;
    switchOrder(staging, install, expected);
    std::vector<std::string> created;
    seam::created = &created;
    bool looked = false;
    seam::beforeGivingName = [&](const std::string&) {
      if (looked) {
        return;
      }
      looked = true;
      auto visible = treeOf(install);
      for (auto it = visible.begin(); it != visible.end();) {
        it = it->first.find(mirror::HIDDEN_AREA) == std::string::npos
                 ? std::next(it)
                 : visible.erase(it);
      }
      EXPECT_EQ(visible, before) << "an installed name changed early";
      const auto prepared = bytesBelow(install / mirror::HIDDEN_AREA);
      for (const char* file : files) {
        EXPECT_EQ(prepared.count(file), 1U) << file << " not prepared";
      }
    };

    mirror::mirrorTree(staging, "", install);

    seam::created = nullptr;
    seam::beforeGivingName = nullptr;
    EXPECT_TRUE(looked);
    EXPECT_EQ(created, expected);
    for (const char* file : files) {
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
  writeFile(fs::path(DST_ROOT) / "installed-only", "kept");

  listdir(staging, "");

  const fs::path install = DST_ROOT;
  EXPECT_EQ(readAll(install / "a" / "b" / "c.txt"), "deep");
  EXPECT_EQ(readAll(install / ".dot"), "dot");
  EXPECT_TRUE(fs::is_directory(install / "empty"));
  EXPECT_TRUE(fs::is_empty(install / "empty"));
  EXPECT_EQ(namesIn(install),
            (std::set<std::string>{"a", ".dot", "empty", "installed-only"}));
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

// A release of a few dozen changes: replaced files, new ones, a new
// directory with what it holds, changes in subdirectories.
class ReleaseTest : public MirrorTest {
 protected:
  void SetUp() override {
    MirrorTest::SetUp();
    staging_ = scratch_ / "build";
    install_ = scratch_ / "install";
    layOutRelease();
  }

  // Release 1.0 installed, release 2.0 staged: three replaced files, 30
  // more of which half replace installed ones, a new directory, a new
  // library.
  void layOutRelease() {
    for (const char* file : {"bin/app", "etc/app.conf", "www/index.html"}) {
      writeFile(install_ / file, std::string("1.0 ") + file, 0644);
      writeFile(staging_ / file, std::string("2.0 ") + file, 0644);
    }
    for (int file = 0; file < 30; ++file) {
      const std::string name = "data/" + std::to_string(file);
      if (file % 2 == 0) {
        writeFile(install_ / name, "1.0 " + name);
      }
      writeFile(staging_ / name, "2.0 " + name);
    }
    writeFile(staging_ / "share" / "new" / "a", "2.0 a");
    writeFile(staging_ / "share" / "new" / "b", "2.0 b");
    writeFile(staging_ / "lib" / "libx.so.2", "2.0 libx");
  }

  // An installed link and a bind mount to two installed directories, and
  // a release staged through both; then what the mirror made of it.
  void layOutTwoPaths();
  void checkTwoPaths();

  // The whole release, as it is to arrive.
  std::map<std::string, std::string> arrived() {
    const fs::path copy = scratch_ / "expected";
    fs::copy(install_, copy, fs::copy_options::recursive);
    for (const auto& entry : fs::recursive_directory_iterator(staging_)) {
      const fs::path to = copy / entry.path().lexically_relative(staging_);
      if (entry.is_directory()) {
        fs::create_directories(to);
        ::chmod(to.c_str(), 0755);
      } else if (entry.is_regular_file() && !entry.is_symlink()) {
        writeFile(to, readAll(entry.path()), 0644);
      }
    }
    auto tree = treeOf(copy);
    fs::remove_all(copy);
    return tree;
  }

  // Mirrors the release in a child process, with a file-size limit where
  // one is given; the child's wait status.
  int mirror(rlim_t fileSizeLimit = RLIM_INFINITY) {
    return inChild([&] {
      const rlimit limit{fileSizeLimit, RLIM_INFINITY};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        ::_exit(2);
      }
      mirror::mirrorTree(staging_, "", install_);
    });
  }

  fs::path staging_;
  fs::path install_;
};

// Sets the flag of the file or directory at path (FS_IMMUTABLE_FL) that no
// rename, write or new name can pass; false where the file system has none.
bool makeImmutable(const fs::path& path, bool immutable = true) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  int flags = 0;
  const bool done =
      fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
      (flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL,
       ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  ::close(fd);
  return done;
}

// One way to spoil the release: what it does to the trees (nullptr when
// done, or why it cannot be done here), and what it needs.
struct Spoil {
  const char* name;
  std::function<const char*(const fs::path& staging, const fs::path& install)>
      apply;
  rlim_t fileSizeLimit = RLIM_INFINITY;
  const char* failOpening = nullptr;
  const char* failListing = nullptr;
};

constexpr char NO_IMMUTABLE[] =
    "the scratch file system has no immutable files";

// Whatever the walk must refuse, or cannot prepare, abandons the whole
// release: the install tree stays as it was, byte for byte, with its
// modes and owners, and no hidden area is left.
TEST_F(ReleaseTest, SpoiledReleaseLeavesTheOldOneWhole) {
  const auto chown = [](const fs::path& path, uid_t uid) -> const char* {
    if (!realRoot()) {
      return NEEDS_REAL_ROOT;
    }
    return ::lchown(path.c_str(), uid, uid) == 0 ? nullptr : "lchown failed";
  };
  const auto chmod = [](const fs::path& path, mode_t mode) -> const char* {
    return ::chmod(path.c_str(), mode) == 0 ? nullptr : "chmod failed";
  };
  const Spoil spoils[] = {
      {"a staged file owned by another user",
       [&](auto staging, auto) {
         return chown(staging / "etc/app.conf", 1000);
       }},
      {"a staged file writable by its group",
       [&](auto staging, auto) {
         return chmod(staging / "etc/app.conf", 0664);
       }},
      {"a staged file writable by others",
       [&](auto staging, auto) { return chmod(staging / "data/7", 0646); }},
      {"a staged directory owned by another user",
       [&](auto staging, auto) { return chown(staging / "share/new", 1000); }},
      {"a staged directory writable by others",
       [&](auto staging, auto) { return chmod(staging / "lib", 0777); }},
      {"a staged file whose read fails (EIO)",
       [](auto staging, auto) -> const char* {
         // Page zero of a process is never mapped.
         fs::create_symlink("/proc/self/mem", staging / "bin" / "tool");
         return nullptr;
       }},
      {"a staged file that cannot be opened",
       [](auto, auto) -> const char* { return nullptr; }, RLIM_INFINITY,
       "libx.so.2"},
      {"a staged directory that cannot be opened",
       [](auto, auto) -> const char* { return nullptr; }, RLIM_INFINITY, "new"},
      {"a staged directory whose entries cannot be read",
       [](auto, auto) -> const char* { return nullptr; }, RLIM_INFINITY,
       nullptr, "data"},
      {"a staged file over the file-size limit",
       [](auto staging, auto) -> const char* {
         writeFile(staging / "data" / "big", std::string(1 << 16, 'b'));
         return nullptr;
       },
       rlim_t{1} << 15},
      {"an installed directory where a file is staged",
       [](auto, auto install) -> const char* {
         fs::create_directories(install / "data/3");
         return nullptr;
       }},
      {"an installed file where a directory is staged",
       [](auto, auto install) -> const char* {
         writeFile(install / "share", "a file");
         return nullptr;
       }},
      {"an installed link to nothing where a directory is staged",
       [](auto, auto install) -> const char* {
         fs::create_symlink("nowhere", install / "share");
         return nullptr;
       }},
      {"an installed file that cannot be replaced (immutable)",
       [](auto, auto install) -> const char* {
         return makeImmutable(install / "www/index.html") ? nullptr
                                                          : NO_IMMUTABLE;
       }},
      {"an installed directory where no name can be made (immutable)",
       [](auto, auto install) -> const char* {
         return makeImmutable(install / "etc") ? nullptr : NO_IMMUTABLE;
       }},
      {"two paths to one directory staging other bytes for one name",
       [](auto staging, auto install) -> const char* {
         fs::create_directory_symlink("www", install / "site");
         writeFile(staging / "site" / "index.html", "not what www stages");
         return nullptr;
       }},
  };
  std::string skipped;
  bool first = true;
  for (const Spoil& spoil : spoils) {
    SCOPED_TRACE(spoil.name);
    if (!first) {
      TearDown();
      SetUp();
    }
    first = false;
    if (const char* why = spoil.apply(staging_, install_); why != nullptr) {
      skipped +=
          std::string(skipped.empty() ? "" : "; ") + spoil.name + ": " + why;
      continue;
    }
    const auto before = treeOf(install_);
    seam::failOpening = spoil.failOpening != nullptr ? spoil.failOpening : "";
    seam::failListing = spoil.failListing != nullptr ? spoil.failListing : "";

    const int status = mirror(spoil.fileSizeLimit);

    seam::failOpening.clear();
    seam::failListing.clear();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(treeOf(install_), before);
    makeImmutable(install_ / "www/index.html", false);
    makeImmutable(install_ / "etc", false);
  }
  SKIP_UNLESS(skipped.empty(), skipped);
}

// What is never installed, by rule, abandons nothing: FIFOs, sockets and
// devices, links to a directory or to nothing or to a FIFO, and entries
// with the updater's own names. The rest of the release arrives whole.
TEST_F(ReleaseTest, EntriesNeverInstalledAbandonNothing) {
  const auto expected = arrived();
  ASSERT_EQ(::mkfifo((staging_ / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((scratch_ / "a-fifo").c_str(), 0644), 0);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s",
                (staging_ / "www" / "socket").c_str());
  ASSERT_EQ(
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address),
      0);
  fs::create_symlink("nowhere", staging_ / "dangling");
  fs::create_symlink("/", staging_ / "bin" / "to-a-directory");
  fs::create_symlink(scratch_ / "a-fifo", staging_ / "to-a-fifo");
  fs::create_symlink("to-a-loop", staging_ / "to-a-loop");
  writeFile(staging_ / mirror::HIDDEN_NAME, "the updater's own name");
  writeFile(staging_ / "data" / mirror::HIDDEN_AREA / "x", "in an area");

  const int status = mirror();

  ::close(listener);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(treeOf(install_), expected);
}

// An install directory reached by two paths (an installed link to it, a
// directory bind-mounted over another) is one directory of the release:
// what is staged under either path arrives where both lead, new files,
// replacements and a new directory alike, and a name staged under both
// with the same bytes is no conflict. The bind mount has an area of its
// own whether the kernel numbers its mounts or (as qemu-user 7 shows it to
// a 32-bit program) says it does and gives 0 for each.
TEST_F(ReleaseTest, DirectoryReachedByTwoPathsGetsEveryChange) {
  for (const bool zeroIds : {false, true}) {
    SCOPED_TRACE(zeroIds ? "mount ids 0"
                         : "mount ids as the kernel gives them");
    seam::zeroMountIds = zeroIds;
    for (auto mount = mounts_.rbegin(); mount != mounts_.rend(); ++mount) {
      ::umount2(mount->c_str(), MNT_DETACH);
    }
    mounts_.clear();
    fs::remove_all(install_);
    fs::remove_all(staging_);
    layOutRelease();
    layOutTwoPaths();
    checkTwoPaths();
  }
}

void ReleaseTest::layOutTwoPaths() {
  fs::create_directory_symlink("www", install_ / "site");
  fs::create_directories(install_ / "mirror");
  fs::create_directories(install_ / "data");
  ASSERT_EQ(::mount((install_ / "data").c_str(), (install_ / "mirror").c_str(),
                    nullptr, MS_BIND, nullptr),
            0)
      << std::strerror(errno);
  mounts_.push_back(install_ / "mirror");
  writeFile(install_ / "www" / "old.css", "1.0 css");
  writeFile(staging_ / "site" / "old.css", "2.0 css");
  writeFile(staging_ / "site" / "new.js", "2.0 js");
  writeFile(staging_ / "site" / "index.html", "2.0 www/index.html");
  writeFile(staging_ / "site" / "img" / "logo", "2.0 logo");
  writeFile(staging_ / "www" / "img" / "icon", "2.0 icon");
  writeFile(staging_ / "mirror" / "from-the-mount", "2.0 mounted");
  writeFile(staging_ / "mirror" / "0", "2.0 data/0");
}

void ReleaseTest::checkTwoPaths() {
  const int status = mirror();

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const fs::path www = install_ / "www";
  EXPECT_EQ(namesIn(www),
            (std::set<std::string>{"index.html", "old.css", "new.js", "img"}));
  EXPECT_EQ(readAll(www / "index.html"), "2.0 www/index.html");
  EXPECT_EQ(readAll(www / "old.css"), "2.0 css");
  EXPECT_EQ(readAll(www / "new.js"), "2.0 js");
  EXPECT_EQ(namesIn(www / "img"), (std::set<std::string>{"logo", "icon"}));
  EXPECT_TRUE(fs::is_symlink(install_ / "site"));
  EXPECT_EQ(readAll(install_ / "data" / "from-the-mount"), "2.0 mounted");
  EXPECT_EQ(readAll(install_ / "data" / "0"), "2.0 data/0");
  EXPECT_EQ(readAll(install_ / "data" / "29"), "2.0 data/29");
  for (const auto& entry : fs::recursive_directory_iterator(install_)) {
    EXPECT_NE(entry.path().filename(), mirror::HIDDEN_AREA) << entry.path();
  }
}

// A tree 20 levels deep with a file at every level, under an open-file
// limit of 32: the walk's open levels and a batch of copies held for their
// write-out do not fit together, so the release goes one file at a time
// from where the descriptors ran out, and still arrives whole.
TEST_F(ReleaseTest, DeepTreeUnderALowDescriptorLimitArrivesWhole) {
  fs::path deep = staging_ / "deep";
  for (int level = 0; level < 20; ++level) {
    deep /= "l" + std::to_string(level);
    for (int file = 0; file < 3; ++file) {
      writeFile(deep / ("f" + std::to_string(file)),
                std::to_string(level) + "/" + std::to_string(file));
    }
  }
  const auto expected = arrived();

  const int status = inChild([&] {
    const rlimit limit{32, 32};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      ::_exit(2);
    }
    mirror::mirrorTree(staging_, "", install_);
  });

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(treeOf(install_), expected);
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
