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

// ext4 with a journal commits a name only with or after the records of the
// file it names, so a copy is written out and waited for; without one,
// nothing orders them, and the new copies are named once the whole file
// system is synced.
TEST_F(DurabilityTest, ListdirFlushesCopiesOnExt4AsItsJournalAllows) {
  SKIP_UNLESS(realRoot(), NEEDS_REAL_ROOT);
  const fs::path staging = scratch_ / "build";
  writeFile(staging / "a", "a");
  writeFile(staging / "dir" / "b", "b");
  const fs::path install = scratch_ / "install";
  struct Row {
    const char* features;
    const char* flush;
  };
  for (const Row& row :
       {Row{"has_journal", "write-out"}, Row{"^has_journal", "file system"}}) {
    SCOPED_TRACE(row.features);
    mountImage(install, std::string("-t ext4 -O ") + row.features);
    std::vector<std::string> order;
    seam::flushesAndNames = &order;

    mirror::mirrorTree(staging, "", install);

    seam::flushesAndNames = nullptr;
    // Each copy's write-out starts when it is written; the wait and the
    // name come before the walk goes into the directory, and at its end.
    EXPECT_EQ(order, (std::vector<std::string>{"start", row.flush, "name",
                                               "start", row.flush, "name"}));
    EXPECT_EQ(readAll(install / "dir" / "b"), "b");
    unmountImage(install);
  }
}

// Copies that need a flush are written out 16 at a time: each write-out
// starts as its copy is written, then each copy in turn is waited for and
// named, in walk order, so no name comes before its own copy's bytes. On
// ext2 the wait is one sync of the file system per batch, before the first
// of its names.
TEST_F(DurabilityTest, CopiesAreWrittenOutTogetherAndNamedInWalkOrder) {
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
  struct Row {
    const char* fs;
    std::vector<std::string> batchWait;  // once per batch
    std::vector<std::string> perCopy;
  };
  for (const Row& row : {Row{"ext4", {}, {"write-out", "name"}},
                         Row{"ext2", {"file system"}, {"name"}}}) {
    SCOPED_TRACE(row.fs);
    mountImage(install, std::string("-t ") + row.fs);
    std::vector<std::string> order;
    std::vector<std::string> created;
    seam::flushesAndNames = &order;
    seam::created = &created;

    mirror::mirrorTree(staging, "", install);

    seam::flushesAndNames = nullptr;
    seam::created = nullptr;
    std::vector<std::string> expected;
    for (const int batch : {16, 4}) {
      expected.insert(expected.end(), static_cast<std::size_t>(batch), "start");
      expected.insert(expected.end(), row.batchWait.begin(),
                      row.batchWait.end());
      for (int copy = 0; copy < batch; ++copy) {
        expected.insert(expected.end(), row.perCopy.begin(), row.perCopy.end());
      }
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

// ext2 has no journal and orders none of its writes: a replacement's link
// is on the disk before its rename, and its new entry is made durable
// before the next copy can reuse the inode and the blocks the replaced file
// gave up. A new file gives up nothing; a cut before its link reaches the
// disk leaves it absent.
TEST_F(DurabilityTest,
       ReplacementOnExt2IsLinkedOnTheDiskBeforeItsRenameIsDurable) {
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
  // The three are held in one batch: written out together, then each
  // flushed and named in walk order.
  std::vector<std::string> expected(walk.size(), "start");
  for (const std::string& name : walk) {
    if (name == "b") {
      // New: named once the file system is synced.
      expected.insert(expected.end(), {"file system", "name"});
    } else {
      // Named beside the file it replaces, its link put on the disk with
      // the rest of the file system, then renamed over it.
      expected.insert(expected.end(),
                      {"flush", "name", "file system", "name", "directory"});
    }
  }
  EXPECT_EQ(order, expected);
  for (const char* name : {"a", "b", "c"}) {
    EXPECT_EQ(readAll(install / name), std::string("new ") + name);
  }
}

// On ext2 a failed flush leaves every name as it was: the replaced file
// old, and the new one, whose batch's file system sync failed, absent.
TEST_F(DurabilityTest, FailedFlushOnExt2NamesNoCopy) {
  SKIP_UNLESS(realRoot(), NEEDS_REAL_ROOT);
  const fs::path staging = scratch_ / "build";
  writeFile(staging / "replaced", "new");
  writeFile(staging / "new", "new");
  const fs::path install = scratch_ / "install";
  mountImage(install, "-t ext2");
  writeFile(install / "replaced", "old");
  seam::failFlushes = true;

  mirror::mirrorTree(staging, "", install);

  seam::failFlushes = false;
  EXPECT_EQ(readAll(install / "replaced"), "old");
  EXPECT_EQ(namesIn(install),
            (std::set<std::string>{"lost+found", "replaced"}));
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
