// Installing one file: what each kind of staged entry and each kind of
// destination gets, whole or not at all. These tables are the reference for
// the mirror's rules; the end-to-end tests show them through a whole run.

#include "install_file.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "descriptor.h"
#include "fixture.h"
#include "seam.h"
#include "tree_mirror.h"
#include "walk.h"

namespace {

using namespace testing_support;  // NOLINT(google-build-using-namespace)

// What a source path is made into before the copy.
enum class SourceKind {
  Missing,
  DanglingLink,
  Fifo,
  Socket,
  Directory,
  LinkToDirectory,
  Device,
  LinkToFifo,
  LinkToDevice
};

struct SourceCase {
  const char* name;
  SourceKind kind;
};

void PrintTo(const SourceCase& row, std::ostream* out) { *out << row.name; }

class NonRegularSourceTest : public MirrorTest,
                             public ::testing::WithParamInterface<SourceCase> {
 protected:
  void makeSource(const fs::path& path) {
    switch (GetParam().kind) {
      case SourceKind::Missing:
        break;
      case SourceKind::DanglingLink:
        fs::create_symlink("/nowhere/at/all", path);
        break;
      case SourceKind::Fifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
        break;
      case SourceKind::Socket: {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s",
                      path.c_str());
        ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address),
                         sizeof address),
                  0);
        break;
      }
      case SourceKind::Directory:
        fs::create_directories(path / "inside");
        break;
      case SourceKind::LinkToDirectory:
        target_ = scratch_ / "elsewhere";
        fs::create_directories(target_);
        fs::create_symlink(target_, path);
        break;
      case SourceKind::Device:
        SKIP_UNLESS(realRoot(), NEEDS_REAL_ROOT);
        ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
        break;
      case SourceKind::LinkToFifo:
        target_ = scratch_ / "fifo";
        ASSERT_EQ(::mkfifo(target_.c_str(), 0644), 0);
        fs::create_symlink(target_, path);
        break;
      case SourceKind::LinkToDevice:
        SKIP_UNLESS(realRoot(), NEEDS_REAL_ROOT);
        target_ = scratch_ / "null";
        ASSERT_EQ(::mknod(target_.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
        fs::create_symlink(target_, path);
        break;
    }
  }

  void TearDown() override {
    if (listener_ >= 0) {
      ::close(listener_);
    }
    MirrorTest::TearDown();
  }

  int listener_ = -1;
  // Where a link made by makeSource leads; empty for the other kinds.
  fs::path target_;
};

TEST_P(NonRegularSourceTest, LeavesInstalledFileExactlyAsItWas) {
  const fs::path source = scratch_ / "source";
  makeSource(source);
  if (IsSkipped()) {
    return;
  }
  const fs::path installed = scratch_ / "install" / "installed";
  writeFile(installed, "installed content", 0640);
  const struct stat before = lstatOf(installed);

  copyFile(source, installed);

  const struct stat after = lstatOf(installed);
  EXPECT_EQ(readAll(installed), "installed content");
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(namesIn(scratch_ / "install"), std::set<std::string>{"installed"});
}

// Opening a device can act (a watchdog starts on open, a tape rewinds) and
// a FIFO can block or wake a writer: only a regular file is ever opened,
// whether the walk knows the entry's type from its directory or copyFile
// has to look, and a link's target is opened neither through the link nor
// by its own path.
TEST_P(NonRegularSourceTest, IsNeverOpened) {
  const fs::path staging = scratch_ / "build";
  fs::create_directories(staging);
  makeSource(staging / "source");
  if (IsSkipped()) {
    return;
  }
  fs::create_directories(scratch_ / "install");
  std::vector<std::string> opened;
  seam::opened = &opened;

  copyFile(staging / "source", scratch_ / "install" / "copied");
  // A staged directory is for the walk to open and walk into.
  if (GetParam().kind != SourceKind::Directory) {
    mirror::mirrorTree(staging, "", scratch_ / "install");
  }

  seam::opened = nullptr;
  const std::string source = staging / "source";
  const std::string target = target_;
  for (const std::string& name : opened) {
    EXPECT_NE(name.substr(0, source.size()), source) << name;
    EXPECT_TRUE(target.empty() || name.substr(0, target.size()) != target)
        << name;
  }
  EXPECT_EQ(namesIn(scratch_ / "install").count("copied"), 0U);
}

TEST_P(NonRegularSourceTest, CreatesNothingAtANewName) {
  const fs::path source = scratch_ / "source";
  makeSource(source);
  if (IsSkipped()) {
    return;
  }
  fs::create_directories(scratch_ / "install");

  copyFile(source, scratch_ / "install" / "new");

  EXPECT_TRUE(namesIn(scratch_ / "install").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, NonRegularSourceTest,
    ::testing::Values(SourceCase{"Missing", SourceKind::Missing},
                      SourceCase{"DanglingLink", SourceKind::DanglingLink},
                      SourceCase{"FifoWithoutWriter", SourceKind::Fifo},
                      SourceCase{"Socket", SourceKind::Socket},
                      SourceCase{"Directory", SourceKind::Directory},
                      SourceCase{"LinkToDirectory",
                                 SourceKind::LinkToDirectory},
                      SourceCase{"DeviceNode", SourceKind::Device},
                      SourceCase{"LinkToFifo", SourceKind::LinkToFifo},
                      SourceCase{"LinkToDeviceNode", SourceKind::LinkToDevice}),
    [](const auto& param) { return std::string(param.param.name); });

class CopyFileTest : public StagingModeTest {};

// A new file gets the staged file's permission bits less the umask, as cp
// gives it: a program arrives executable, a private key private, and
// set-user-ID and set-group-ID stay behind. Its bytes arrive whole.
TEST_P(CopyFileTest, NewFileGetsEveryByteAndTheStagedModeLessMask) {
  const std::string content = everyByte(std::size_t{3000} * 256);
  struct Row {
    mode_t staged;
    mode_t mask;
    mode_t installed;
  };
  for (const Row& row :
       {Row{0755, 022, 0755}, Row{0700, 022, 0700}, Row{0644, 022, 0644},
        Row{04755, 022, 0755}, Row{02750, 022, 0750}, Row{0755, 077, 0700},
        Row{0700, 077, 0700}, Row{0644, 077, 0600}, Row{04755, 077, 0700},
        Row{0400, 022, 0400}}) {
    const std::string name =
        std::to_string(row.staged) + "-" + std::to_string(row.mask);
    SCOPED_TRACE(name);
    writeFile(scratch_ / "staged" / name, content, row.staged);
    ::umask(row.mask);
    const fs::path target = scratch_ / "install" / name;
    fs::create_directories(target.parent_path());

    copyFile(scratch_ / "staged" / name, target);

    EXPECT_EQ(readAll(target), content);
    EXPECT_EQ(lstatOf(target).st_mode, S_IFREG | row.installed);
  }
}

TEST_P(CopyFileTest, ReplacedFileKeepsModeAndLeavesNothingElse) {
  writeFile(scratch_ / "source", "short");
  const fs::path installed = scratch_ / "install" / "conf";
  writeFile(installed, "a longer previous content", 0751);
  const struct stat before = lstatOf(installed);

  copyFile(scratch_ / "source", installed);

  const struct stat after = lstatOf(installed);
  EXPECT_EQ(readAll(installed), "short");
  EXPECT_EQ(after.st_mode, S_IFREG | 0751);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(namesIn(installed.parent_path()), std::set<std::string>{"conf"});
}

// New and replaced files in every order: each copy starts from what the
// one before it met.
TEST_P(CopyFileTest, NewAndReplacedFilesInAnyOrderAllArrive) {
  const fs::path install = scratch_ / "install";
  const std::vector<bool> replacing = {false, true, true,  false,
                                       false, true, false, true};
  for (std::size_t i = 0; i < replacing.size(); ++i) {
    const std::string name = "file" + std::to_string(i);
    writeFile(scratch_ / "staged" / name, "new " + name);
    if (replacing[i]) {
      writeFile(install / name, "old " + name, 0600);
    }
  }
  fs::create_directories(install);

  for (std::size_t i = 0; i < replacing.size(); ++i) {
    const std::string name = "file" + std::to_string(i);
    SCOPED_TRACE(name);
    copyFile(scratch_ / "staged" / name, install / name);
    EXPECT_EQ(readAll(install / name), "new " + name);
    EXPECT_EQ(lstatOf(install / name).st_mode,
              S_IFREG | (replacing[i] ? 0600 : 0644));
  }
  EXPECT_EQ(namesIn(install).size(), replacing.size());
}

// A staged file that grows once it is open (a build still writing it)
// arrives as it was when it was opened, whether it is new or replaces one,
// installed on its own or prepared with its release: it grows by 1 MiB
// before each move of its bytes.
TEST_P(CopyFileTest, FileThatGrowsWhileCopiedArrivesAsItWasOpened) {
  const std::string content = everyByte(std::size_t{64} * 1024);
  for (const bool walk : {false, true}) {
    for (const bool replacing : {false, true}) {
      SCOPED_TRACE(testing::Message() << (walk ? "walk" : "copyFile")
                                      << (replacing ? ", replacing" : ", new"));
      const fs::path staging = scratch_ / "build";
      const fs::path install = scratch_ / "install";
      fs::remove_all(staging);
      fs::remove_all(install);
      writeFile(staging / "grows", content);
      fs::create_directories(install);
      if (replacing) {
        writeFile(install / "grows", "old");
      }
      const struct stat staged = lstatOf(staging / "grows");
      int grown = 0;
      seam::beforeSending = [&](int fd) {
        struct stat info {};
        if (::fstat(fd, &info) != 0 || info.st_ino != staged.st_ino ||
            info.st_dev != staged.st_dev) {
          return;
        }
        std::ofstream(staging / "grows", std::ios::app | std::ios::binary)
            << std::string(std::size_t{1} << 20, 'x');
        ++grown;
      };

      if (walk) {
        mirror::mirrorTree(staging, "", install);
      } else {
        copyFile(staging / "grows", install / "grows");
      }

      seam::beforeSending = nullptr;
      EXPECT_GE(grown, 1);
      const std::string arrived = readAll(install / "grows");
      EXPECT_EQ(arrived.size(), content.size());
      EXPECT_TRUE(arrived == content) << "other bytes arrived";
    }
  }
}

TEST_P(CopyFileTest, FullFileSystemKeepsPreviousFileAndItsSpace) {
  const fs::path install = scratch_ / "install";
  mountSmallFileSystem(install, "256k");
  writeFile(install / "big", std::string(10000, 'p'), 0640);
  const struct stat before = lstatOf(install / "big");
  struct statvfs spaceBefore {};
  ASSERT_EQ(::statvfs(install.c_str(), &spaceBefore), 0);
  writeFile(scratch_ / "source", std::string(1 << 20, 'n'));

  copyFile(scratch_ / "source", install / "big");
  copyFile(scratch_ / "source", install / "new");

  EXPECT_EQ(readAll(install / "big"), std::string(10000, 'p'));
  EXPECT_EQ(lstatOf(install / "big").st_ino, before.st_ino);
  EXPECT_EQ(namesIn(install), std::set<std::string>{"big"});
  struct statvfs spaceAfter {};
  ASSERT_EQ(::statvfs(install.c_str(), &spaceAfter), 0);
  EXPECT_EQ(spaceAfter.f_bfree, spaceBefore.f_bfree)
      << "a failed copy's bytes are freed";
}

TEST_P(CopyFileTest, ReadErrorKeepsPreviousFile) {
  // A regular file whose first read fails with EIO: page zero of this
  // process is never mapped.
  const fs::path source = "/proc/self/mem";
  ASSERT_TRUE(fs::is_regular_file(source));
  const fs::path installed = scratch_ / "install" / "file";
  writeFile(installed, "previous", 0640);

  copyFile(source, installed);
  copyFile(source, scratch_ / "install" / "new");

  EXPECT_EQ(readAll(installed), "previous");
  EXPECT_EQ(namesIn(installed.parent_path()), std::set<std::string>{"file"});
}

TEST_P(CopyFileTest, DestinationThatIsNotAFileIsLeftAlone) {
  writeFile(scratch_ / "source", "content");
  const fs::path install = scratch_ / "install";
  fs::create_directories(install / "directory" / "inside");
  ASSERT_EQ(::mkfifo((install / "fifo").c_str(), 0644), 0);

  copyFile(scratch_ / "source", install / "directory");
  copyFile(scratch_ / "source", install / "fifo");
  copyFile(scratch_ / "source", install / "missing-parent" / "file");

  EXPECT_TRUE(fs::is_directory(install / "directory" / "inside"));
  EXPECT_TRUE(fs::is_fifo(install / "fifo"));
  EXPECT_EQ(namesIn(install), (std::set<std::string>{"directory", "fifo"}));
}

// A file-size limit inherited from the caller: a write past it would end
// the process with SIGXFSZ. The larger file is not copied; one at the limit
// is.
TEST_P(CopyFileTest, FileOverTheFileSizeLimitKeepsThePreviousOne) {
  const fs::path install = scratch_ / "install";
  writeFile(install / "firmware", "previous");
  writeFile(scratch_ / "large", std::string(std::size_t{3} << 20, 'l'));
  writeFile(scratch_ / "fits", std::string(std::size_t{1} << 20, 'f'));

  const int status = inChild([&] {
    const rlimit limit{rlim_t{1} << 20, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      ::_exit(2);
    }
    const mirror::Errno large =
        installFile(scratch_ / "large", install / "firmware");
    copyFile(scratch_ / "fits", install / "fits");
    ::_exit(large);
  });

  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), EFBIG);
  EXPECT_EQ(readAll(install / "firmware"), "previous");
  EXPECT_EQ(readAll(install / "fits"), std::string(std::size_t{1} << 20, 'f'));
  EXPECT_EQ(namesIn(install), (std::set<std::string>{"firmware", "fits"}));
}

// A staged disk image that is mostly holes arrives with its holes, so that
// it fits where its length would not.
TEST_P(CopyFileTest, SparseFileKeepsItsHoles) {
  const fs::path install = scratch_ / "install";
  mountSmallFileSystem(install, "64m");
  const off_t length = off_t{200} << 20;
  {
    std::ofstream image(scratch_ / "disk.img", std::ios::binary);
    image.seekp(length / 2);
    image << "8 bytes!";
  }
  ASSERT_EQ(::truncate((scratch_ / "disk.img").c_str(), length), 0);
  ASSERT_LT(lstatOf(scratch_ / "disk.img").st_blocks * 512, length);

  EXPECT_EQ(installFile(scratch_ / "disk.img", install / "disk.img"),
            mirror::OK);

  const struct stat copied = lstatOf(install / "disk.img");
  EXPECT_EQ(copied.st_size, length);
  EXPECT_LT(copied.st_blocks * 512, off_t{1} << 20) << "the holes stay holes";
  std::ifstream in(install / "disk.img", std::ios::binary);
  std::string around(16, '\0');
  in.seekg(length / 2 - 4);
  in.read(around.data(), 16);
  EXPECT_EQ(around, std::string(4, '\0') + "8 bytes!" + std::string(4, '\0'));
}

// A file whose installed bytes are the staged bytes already is left as it
// is: its inode and times stay, and nothing is written, flushed or named;
// through an installed link too. One of the same size with other bytes is
// replaced.
TEST_P(CopyFileTest, UnchangedFileIsLeftAsItIs) {
  const fs::path install = scratch_ / "install";
  const std::string content = everyByte(std::size_t{200} * 1000);
  std::string changed = content;
  changed[changed.size() - 1] ^= 1;
  writeFile(install / "same", content, 0640);
  writeFile(install / "real" / "target", content, 0604);
  fs::create_symlink("real/target", install / "link");
  writeFile(install / "changed", changed, 0600);
  writeFile(install / "empty", "", 0644);
  writeFile(scratch_ / "source", content);
  writeFile(scratch_ / "nothing", "");
  const timespec past{1000000, 0};
  const timespec times[2] = {past, past};
  for (const char* name : {"same", "real/target", "changed", "empty"}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, (install / name).c_str(), times, 0), 0);
  }
  const struct stat sameBefore = lstatOf(install / "same");
  const struct stat targetBefore = lstatOf(install / "real" / "target");
  std::vector<std::string> order;
  seam::flushesAndNames = &order;
  seam::sendfileCalls = 0;

  EXPECT_EQ(installFile(scratch_ / "source", install / "same"), mirror::OK);
  EXPECT_EQ(installFile(scratch_ / "source", install / "link"), mirror::OK);
  EXPECT_EQ(installFile(scratch_ / "nothing", install / "empty"), mirror::OK);
  EXPECT_TRUE(order.empty()) << "nothing flushed or named";
  EXPECT_EQ(seam::sendfileCalls, 0) << "nothing written";
  EXPECT_EQ(installFile(scratch_ / "source", install / "changed"), mirror::OK);

  for (const auto& [name, before] : {std::pair{"same", sameBefore},
                                     std::pair{"real/target", targetBefore}}) {
    SCOPED_TRACE(name);
    const struct stat after = lstatOf(install / name);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, past.tv_sec);
    // Reading it to compare leaves no mark either.
    EXPECT_EQ(after.st_atim.tv_sec, past.tv_sec);
    EXPECT_EQ(readAll(install / name), content);
  }
  EXPECT_EQ(lstatOf(install / "empty").st_mtim.tv_sec, past.tv_sec);
  EXPECT_EQ(readAll(install / "changed"), content);
  EXPECT_NE(lstatOf(install / "changed").st_mtim.tv_sec, past.tv_sec);
  EXPECT_EQ(lstatOf(install / "changed").st_mode, S_IFREG | 0600);
}

// What copyEntry says of each outcome, so that a caller can tell a file
// left alone on purpose from one that could not be installed.
TEST_P(CopyFileTest, EachOutcomeSaysWhatHappened) {
  const fs::path install = scratch_ / "install";
  mountSmallFileSystem(install, "64k");
  writeFile(scratch_ / "source", "content");
  writeFile(scratch_ / "large", std::string(std::size_t{1} << 20, 'l'));
  fs::create_directories(install / "directory");
  fs::create_symlink("loop", install / "loop");
  struct Row {
    const char* source;
    const char* destination;
    mirror::Errno expected;
  };
  for (const Row& row :
       {Row{"source", "new", mirror::OK}, Row{"source", "new", mirror::OK},
        Row{"missing", "absent", ENOENT}, Row{"", "from-a-directory", EINVAL},
        Row{"source", "directory", EEXIST}, Row{"source", "loop", ELOOP},
        Row{"large", "too-large", ENOSPC}}) {
    SCOPED_TRACE(row.destination);
    EXPECT_EQ(installFile(scratch_ / row.source, install / row.destination),
              row.expected)
        << std::strerror(row.expected);
  }
  EXPECT_EQ(namesIn(install),
            (std::set<std::string>{"new", "directory", "loop"}));
}

INSTANTIATE_TEST_SUITE_P(Staging, CopyFileTest, ::testing::Bool(),
                         stagingModeName);

// Whether the kernel reports mount points (5.8 and later) or only refuses
// a rename over one.
class MountPointTest : public MirrorTest,
                       public ::testing::WithParamInterface<bool> {};

TEST_P(MountPointTest, BindMountedFileIsRewrittenInPlace) {
  const fs::path install = scratch_ / "install";
  writeFile(install / "conf", "the file under the mount");
  writeFile(scratch_ / "mounted", "old, a longer content than the new", 0640);
  ASSERT_EQ(::mount((scratch_ / "mounted").c_str(), (install / "conf").c_str(),
                    nullptr, MS_BIND, nullptr),
            0)
      << std::strerror(errno);
  mounts_.push_back(install / "conf");
  const struct stat before = lstatOf(install / "conf");
  writeFile(scratch_ / "source", "new");
  seam::hideMountPoints = GetParam();

  copyFile(scratch_ / "source", install / "conf");

  EXPECT_EQ(readAll(install / "conf"), "new");
  EXPECT_EQ(lstatOf(install / "conf").st_ino, before.st_ino);
  EXPECT_EQ(lstatOf(install / "conf").st_mode, S_IFREG | 0640);
  EXPECT_EQ(namesIn(install), std::set<std::string>{"conf"});
  ASSERT_EQ(::umount2((install / "conf").c_str(), 0), 0);
  mounts_.pop_back();
  EXPECT_EQ(readAll(scratch_ / "mounted"), "new");
  EXPECT_EQ(readAll(install / "conf"), "the file under the mount");
}

// The new content does not fit the mounted file's own file system: not a
// byte of the installed file changes, whichever way the mount point is
// found.
TEST_P(MountPointTest, BindMountedFileStaysWholeWhenTheNewContentDoesNotFit) {
  const fs::path install = scratch_ / "install";
  writeFile(install / "conf", "the file under the mount");
  mountSmallFileSystem(scratch_ / "small", "1m");
  const std::string old = everyByte(std::size_t{320} * 1000);
  writeFile(scratch_ / "small" / "mounted", old, 0640);
  ASSERT_EQ(::mount((scratch_ / "small" / "mounted").c_str(),
                    (install / "conf").c_str(), nullptr, MS_BIND, nullptr),
            0)
      << std::strerror(errno);
  mounts_.push_back(install / "conf");
  writeFile(scratch_ / "source", std::string(std::size_t{1500} * 1000, 'n'));
  seam::hideMountPoints = GetParam();

  copyFile(scratch_ / "source", install / "conf");

  EXPECT_EQ(readAll(install / "conf"), old);
  EXPECT_EQ(installFile(scratch_ / "source", install / "conf"), ENOSPC);
  EXPECT_EQ(readAll(install / "conf"), old);
  // Bytes that already match are not written again, mounted or not.
  const timespec past[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (install / "conf").c_str(), past, 0), 0);
  writeFile(scratch_ / "same", old);
  EXPECT_EQ(installFile(scratch_ / "same", install / "conf"), mirror::OK);
  EXPECT_EQ(lstatOf(install / "conf").st_mtim.tv_sec, 1000000);
  EXPECT_EQ(readAll(install / "conf"), old);
  EXPECT_EQ(namesIn(install), std::set<std::string>{"conf"});
}

// A sparse mounted file needs room where the new content covers its holes,
// even when the new content is no longer than the old. Nothing of it
// changes unless all of it fits: on ext2, which cannot reserve room
// (fallocate), and on ext4, which can; for a new content shorter than the
// old, as long and longer; on a file system with room and on a full one.
class MountPointRoomTest : public MirrorTest {};

TEST_F(MountPointRoomTest,
       BindMountedSparseFileChangesOnlyWhenTheWholeContentFits) {
  SKIP_UNLESS(realRoot(), NEEDS_REAL_ROOT);
  const off_t length = off_t{2600} * 1024;
  const std::string head = everyByte(std::size_t{64} * 1024);
  const fs::path install = scratch_ / "install";
  writeFile(install / "conf", "the file under the mount");
  struct Row {
    const char* fs;
    off_t size;  // of the new content
    bool full;
  };
  std::vector<Row> rows;
  for (const char* type : {"ext2", "ext4"}) {
    for (const off_t size : {length / 2, length, length + off_t{256} * 1024}) {
      for (const bool full : {false, true}) {
        rows.push_back(Row{type, size, full});
      }
    }
  }
  for (const Row& row : rows) {
    const std::string name = std::string(row.fs) + " " +
                             std::to_string(row.size) +
                             (row.full ? " full" : " with room");
    SCOPED_TRACE(name);
    const fs::path disk = scratch_ / "disk";
    mountImage(disk, std::string("-t ") + row.fs + " -m 0");
    // Data at both ends, a hole of about 2.4 MiB between.
    {
      const mirror::Fd old(
          ::open((disk / "mounted").c_str(), O_WRONLY | O_CREAT, 0640));
      ASSERT_EQ(::pwrite(old.get(), head.data(), head.size(), 0),
                static_cast<ssize_t>(head.size()));
      ASSERT_EQ(::pwrite(old.get(), head.data(), head.size(),
                         length - static_cast<off_t>(head.size())),
                static_cast<ssize_t>(head.size()));
    }
    const std::string old = readAll(disk / "mounted");
    ASSERT_LT(lstatOf(disk / "mounted").st_blocks * 512, length / 4);
    if (row.full) {
      const mirror::Fd filler(
          ::open((disk / "filler").c_str(), O_WRONLY | O_CREAT, 0600));
      const std::string chunk(std::size_t{64} * 1024, 'f');
      while (::write(filler.get(), chunk.data(), chunk.size()) > 0) {
      }
      ASSERT_EQ(::fsync(filler.get()), 0);
    }
    ASSERT_EQ(::mount((disk / "mounted").c_str(), (install / "conf").c_str(),
                      nullptr, MS_BIND, nullptr),
              0)
        << std::strerror(errno);
    const ino_t inode = lstatOf(install / "conf").st_ino;
    const std::string content(static_cast<std::size_t>(row.size), 'n');
    writeFile(scratch_ / "source", content);

    const mirror::Errno result =
        installFile(scratch_ / "source", install / "conf");

    const std::string after = readAll(install / "conf");
    EXPECT_EQ(result, row.full ? ENOSPC : mirror::OK) << std::strerror(result);
    // Compared whole, reported in a word: megabytes apiece say nothing more.
    EXPECT_TRUE(after == (row.full ? old : content))
        << (after == old       ? "the old content"
            : after == content ? "the new content"
                               : "part old, part new");
    EXPECT_EQ(lstatOf(install / "conf").st_ino, inode);
    ASSERT_EQ(::umount((install / "conf").c_str()), 0);
    unmountImage(disk);
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, MountPointTest, ::testing::Bool(),
                         [](const auto& param) {
                           return param.param ? "MountPointsNotReported"
                                              : "MountPointsReported";
                         });

}  // namespace
