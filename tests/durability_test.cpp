// Durability: which flush each file system gets, learned once per install
// directory, and what a file reached through a link gets.

#include "durability.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fixture.h"
#include "seam.h"
#include "tree_mirror.h"
#include "walk.h"

namespace {

using namespace testing_support;  // NOLINT(google-build-using-namespace)

class DurabilityTest : public MirrorTest {};

// File systems that keep nothing across a power cut need no flush; those
// the mirror knows nothing of get the plain one.
TEST_F(DurabilityTest, FlushRuleFollowsTheFileSystem) {
  mountFileSystem(scratch_ / "tmpfs", "tmpfs");
  mountFileSystem(scratch_ / "ramfs", "ramfs");
  struct Row {
    fs::path directory;
    mirror::Flush flush;
  };
  for (const Row& row : {Row{scratch_ / "tmpfs", mirror::Flush::NotNeeded},
                         Row{scratch_ / "ramfs", mirror::Flush::NotNeeded},
                         Row{"/proc", mirror::Flush::Fdatasync}}) {
    SCOPED_TRACE(row.directory);
    const int dir = ::open(row.directory.c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(dir, 0) << std::strerror(errno);
    EXPECT_EQ(mirror::flushFor(dir), row.flush);
    ::close(dir);
  }
}

// tmpfs keeps nothing across a power cut: the walk looks once per
// directory and flushes nothing there, but a copy that a link leads out of
// the directory is flushed, since the walk knows nothing of where it lands.
TEST_F(DurabilityTest, ListdirFlushesNothingWhereNothingIsKept) {
  const fs::path staging = scratch_ / "build";
  for (const char* file : {"a", "b", "dir/c", "link"}) {
    writeFile(staging / file, file);
  }
  fs::create_directory(DST_ROOT);
  writeFile(scratch_ / "elsewhere" / "target", "old");
  fs::create_symlink(scratch_ / "elsewhere" / "target",
                     fs::path(DST_ROOT) / "link");
  std::vector<std::string> order;
  seam::flushesAndNames = &order;

  listdir(staging, "");

  EXPECT_EQ(std::count(order.begin(), order.end(), "flush"), 1)
      << "only the copy behind the link";
  // The walk knows nothing of the file system the link leads to, so that
  // copy is made durable the most careful way: its link and its entry too.
  EXPECT_EQ(std::count(order.begin(), order.end(), "file system"), 1);
  EXPECT_EQ(std::count(order.begin(), order.end(), "directory"), 1);
  EXPECT_EQ(std::count(order.begin(), order.end(), "write-out"), 0);
  EXPECT_EQ(readAll(fs::path(DST_ROOT) / "dir" / "c"), "dir/c");
  EXPECT_EQ(readAll(scratch_ / "elsewhere" / "target"), "link");
}

// Invariants 1, 2 and 4 of the switch: each file system that holds an area
// is synced once, with the area, and nothing is flushed before; then the
// record is made durable; only then do names change. With a journal, ext4
// commits its writes in order, so the record is only written out, and goes
// once the names are given, with nothing synced after them; without one, the
// area's own name is on the disk before anything is written into it, a new file
// takes its name as a second link (a new directory is made by the switch,
// and what it holds linked into it), and the switch is synced before the
// record goes.
TEST_F(DurabilityTest,
       ReleaseIsDurableBeforeItsRecordAndItsRecordBeforeItsNames) {
  SKIP_UNLESS(realRoot(), NEEDS_REAL_ROOT);
  const fs::path staging = scratch_ / "build";
  writeFile(staging / "a", "a");
  writeFile(staging / "dir" / "b", "b");
  std::vector<std::string> walk;
  for (const auto& entry : fs::directory_iterator(staging)) {
    walk.push_back(entry.path().filename());
  }
  const fs::path install = scratch_ / "install";
  struct Row {
    const char* features;
    std::vector<std::string> area;    // when the area is made
    std::vector<std::string> record;  // its record made durable
    std::vector<std::string> newDirectory;
    std::vector<std::string> after;  // once every name is given
  };
  for (const Row& row : {Row{"has_journal", {}, {"write-out"}, {"name"}, {}},
                         Row{"^has_journal",
                             {"directory", "directory"},
                             {"file", "directory"},
                             {"name"},
                             {"file system", "directory"}}}) {
    SCOPED_TRACE(row.features);
    mountImage(install, std::string("-t ext4 -O ") + row.features);
    std::vector<std::string> order;
    seam::flushesAndNames = &order;

    mirror::mirrorTree(staging, "", install);

    seam::flushesAndNames = nullptr;
    std::vector<std::string> expected = row.area;
    expected.insert(expected.end(), {"file system", "directory"});
    expected.insert(expected.end(), row.record.begin(), row.record.end());
    for (const std::string& name : walk) {
      if (name == "dir") {
        expected.insert(expected.end(), row.newDirectory.begin(),
                        row.newDirectory.end());
      } else {
        expected.emplace_back("name");
      }
    }
    expected.insert(expected.end(), row.after.begin(), row.after.end());
    EXPECT_EQ(order, expected);
    EXPECT_EQ(readAll(install / "a"), "a");
    EXPECT_EQ(readAll(install / "dir" / "b"), "b");
    EXPECT_EQ(namesIn(install),
              (std::set<std::string>{"lost+found", "a", "dir"}));
    unmountImage(install);
  }
}

// The prepare waits once, however many copies it writes: no copy is
// flushed or written out on its own, and the one sync of the file system
// writes them all. The names come only once all 20 are durable, in walk
// order.
TEST_F(DurabilityTest, PrepareWaitsOnceAndNamesComeInWalkOrder) {
  SKIP_UNLESS(realRoot(), NEEDS_REAL_ROOT);
  const fs::path staging = scratch_ / "build";
  for (int file = 0; file < 20; ++file) {
    writeFile(staging / ("f" + std::to_string(file)), std::to_string(file));
  }
  const fs::path install = scratch_ / "install";
  std::vector<std::string> walk;
  for (const auto& entry : fs::directory_iterator(staging)) {
    walk.push_back(install / entry.path().filename());
  }
  for (const char* type : {"ext4", "ext2"}) {
    SCOPED_TRACE(type);
    mountImage(install, std::string("-t ") + type);
    std::vector<std::string> order;
    std::vector<std::string> created;
    seam::flushesAndNames = &order;
    seam::created = &created;

    mirror::mirrorTree(staging, "", install);

    seam::flushesAndNames = nullptr;
    seam::created = nullptr;
    const bool journal = std::string(type) == "ext4";
    std::vector<std::string> expected;
    if (!journal) {
      expected.insert(expected.end(), {"directory", "directory"});
    }
    expected.insert(expected.end(), {"file system", "directory"});
    // The record: written out where the journal orders it before the
    // names, made durable with its entry where nothing orders them.
    if (journal) {
      expected.emplace_back("write-out");
    } else {
      expected.insert(expected.end(), {"file", "directory"});
    }
    expected.insert(expected.end(), walk.size(), "name");
    if (!journal) {
      expected.insert(expected.end(), {"file system", "directory"});
    }
    EXPECT_EQ(order, expected);
    EXPECT_EQ(created, walk);
    for (int file = 0; file < 20; ++file) {
      EXPECT_EQ(readAll(install / ("f" + std::to_string(file))),
                std::to_string(file));
    }
    unmountImage(install);
  }
}

// ext2 has no journal and orders none of its writes: each file a release
// replaces gets a second name in the hidden area while the release is
// prepared, so that the switch gives up neither its inode nor its blocks
// until the switch is on the disk (a cut that kept the replaced file's
// release and not the new entry would leave the name on a freed inode,
// which the file system's check clears); and each copy takes its name as a
// second link, at the directory's hidden name first where it replaces a
// file, so that it is never on no name at all (invariant 3). A new file
// gives up nothing.
TEST_F(DurabilityTest,
       FileReplacedOnExt2KeepsASecondNameUntilTheSwitchIsDurable) {
  SKIP_UNLESS(realRoot(), NEEDS_REAL_ROOT);
  const fs::path staging = scratch_ / "build";
  for (const char* name : {"a", "b", "c"}) {
    writeFile(staging / name, std::string("new ") + name);
  }
  const fs::path install = scratch_ / "install";
  mountImage(install, "-t ext2");
  writeFile(install / "a", "old a");
  writeFile(install / "c", "old c");
  std::vector<std::string> walk;
  for (const auto& entry : fs::directory_iterator(staging)) {
    walk.push_back(entry.path().filename());
  }
  std::vector<std::string> order;
  seam::flushesAndNames = &order;

  mirror::mirrorTree(staging, "", install);

  seam::flushesAndNames = nullptr;
  std::vector<std::string> expected{"directory", "directory"};
  for (const std::string& name : walk) {
    // A replaced file's second name.
    if (name != "b") {
      expected.emplace_back("name");
    }
  }
  expected.insert(expected.end(),
                  {"file system", "directory", "file", "directory"});
  for (const std::string& name : walk) {
    // A replacement: its link at the hidden name, then the rename.
    expected.insert(expected.end(), name == "b" ? 1 : 2, "name");
  }
  expected.insert(expected.end(), {"file system", "directory"});
  EXPECT_EQ(order, expected);
  for (const char* name : {"a", "b", "c"}) {
    EXPECT_EQ(readAll(install / name), std::string("new ") + name);
  }
  EXPECT_EQ(namesIn(install),
            (std::set<std::string>{"lost+found", "a", "b", "c"}));
}

// vfat orders none of its writes and has no hard links: a replaced file is
// moved aside into the hidden area just before its replacement takes the
// name, so that its clusters stay taken until the switch is on the disk
// (a cut that kept the freed clusters and not the new entry would leave
// the name on free clusters). The switch is synced before the area goes.
// Its own suite, since most kernels built for workstations cannot mount
// vfat, and a suite with a case that skips shows as skipped.
class VfatDurabilityTest : public MirrorTest {};

TEST_F(VfatDurabilityTest, FileReplacedIsSetAsideUntilTheSwitchIsDurable) {
  SKIP_UNLESS(realRoot() && kernelMounts("vfat"), NEEDS_VFAT);
  const fs::path staging = scratch_ / "build";
  writeFile(staging / "a", "new a");
  const fs::path install = scratch_ / "install";
  mountImage(install, "", "mkfs.vfat");
  writeFile(install / "a", "old a");
  {
    const int dir = ::open(install.c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(dir, 0) << std::strerror(errno);
    EXPECT_EQ(mirror::flushFor(dir), mirror::Flush::Unjournaled);
    ::close(dir);
  }
  std::vector<std::string> order;
  seam::flushesAndNames = &order;

  mirror::mirrorTree(staging, "", install);

  seam::flushesAndNames = nullptr;
  // The area's name on the disk, the copy synced with the area, the record
  // made durable, the file moved aside and the copy
  // renamed, the switch synced.
  EXPECT_EQ(order,
            (std::vector<std::string>{"directory", "directory", "file system",
                                      "directory", "file", "directory", "name",
                                      "name", "file system", "directory"}));
  EXPECT_EQ(readAll(install / "a"), "new a");
  EXPECT_EQ(namesIn(install), std::set<std::string>{"a"});
}

// A flush that fails while the release is prepared (the storage lost a
// write) leaves the release that was installed, byte for byte, whatever the
// flush rule: nothing is switched, and no hidden area is left.
TEST_F(DurabilityTest, FailedFlushLeavesTheInstalledReleaseAsItWas) {
  SKIP_UNLESS(realRoot(), NEEDS_REAL_ROOT);
  const fs::path staging = scratch_ / "build";
  for (const char* file : {"replaced", "new", "dir/changed", "new-dir/file"}) {
    writeFile(staging / file, std::string("new ") + file);
  }
  const fs::path install = scratch_ / "install";
  for (const char* type : {"ext4", "ext2"}) {
    SCOPED_TRACE(type);
    mountImage(install, std::string("-t ") + type);
    writeFile(install / "replaced", "old");
    writeFile(install / "dir" / "changed", "old");
    seam::failFlushes = true;

    mirror::mirrorTree(staging, "", install);

    seam::failFlushes = false;
    EXPECT_EQ(readAll(install / "replaced"), "old");
    EXPECT_EQ(readAll(install / "dir" / "changed"), "old");
    EXPECT_EQ(namesIn(install),
              (std::set<std::string>{"lost+found", "replaced", "dir"}));
    EXPECT_EQ(namesIn(install / "dir"), std::set<std::string>{"changed"});
    unmountImage(install);
  }
}

// A file mounted over an install-tree name is flushed as its own file
// system needs, not as its directory's does: here an ext2 image (no
// journal: fdatasync) mounted over a name on tmpfs (no flush at all).
TEST_F(DurabilityTest, BindMountedFileIsFlushedAsItsOwnFileSystemNeeds) {
  SKIP_UNLESS(realRoot(), NEEDS_REAL_ROOT);
  const fs::path disk = scratch_ / "disk";
  mountImage(disk, "-t ext2");
  writeFile(disk / "settings", "old settings");
  const fs::path install = scratch_ / "install";
  writeFile(install / "settings", "under the mount");
  ASSERT_EQ(::mount((disk / "settings").c_str(), (install / "settings").c_str(),
                    nullptr, MS_BIND, nullptr),
            0)
      << std::strerror(errno);
  mounts_.push_back(install / "settings");
  writeFile(scratch_ / "build" / "settings", "new settings");
  std::vector<std::string> order;
  seam::flushesAndNames = &order;

  mirror::mirrorTree(scratch_ / "build", "", install);

  seam::flushesAndNames = nullptr;
  EXPECT_EQ(order, std::vector<std::string>{"flush"});
  EXPECT_EQ(readAll(install / "settings"), "new settings");
}

}  // namespace
