// Unit tests of the tree mirror, run inside scripts/sandbox: listdir writes
// below the real install root, and some cases mount small file systems.

#include "tree_mirror.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// While set, opening an unnamed file fails as it does on file systems that
// cannot hold one, so that the copy takes its named fallback.
bool refuseUnnamedFiles = false;
// How many unnamed files were refused, to show that the fallback was taken.
int unnamedFilesRefused = 0;

}  // namespace

// The mirror's calls to open come here (the test links with --wrap=open and
// --wrap=open64; which of the two a call names depends on the build).
extern "C" int __real_open(const char* path, int flags, ...);
extern "C" int __real_open64(const char* path, int flags, ...);

namespace {

int openUnlessRefused(int (*realOpen)(const char*, int, ...), const char* path,
                      int flags, va_list args) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    mode = static_cast<mode_t>(va_arg(args, unsigned));
  }
  if (refuseUnnamedFiles && (flags & O_TMPFILE) == O_TMPFILE) {
    ++unnamedFilesRefused;
    errno = EOPNOTSUPP;
    return -1;
  }
  return realOpen(path, flags, mode);
}

}  // namespace

extern "C" int __wrap_open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = openUnlessRefused(__real_open, path, flags, args);
  va_end(args);
  return fd;
}

extern "C" int __wrap_open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = openUnlessRefused(__real_open64, path, flags, args);
  va_end(args);
  return fd;
}

namespace {

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& path, const std::string& content,
               mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

struct stat lstatOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

std::set<std::string> namesIn(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.insert(entry.path().filename());
  }
  return names;
}

// True when this process shares the namespaces that the sandbox's marker
// names: inside, /tmp and the install root are the sandbox's own.
bool insideSandbox() {
  const char* marker = std::getenv("KESTRUNE_SANDBOX_MARKER");
  if (marker == nullptr) {
    return false;
  }
  std::ifstream in(marker);
  std::string pid;
  std::string mnt;
  in >> pid >> mnt;
  std::error_code error;
  return !pid.empty() && pid == fs::read_symlink("/proc/self/ns/pid", error) &&
         mnt == fs::read_symlink("/proc/self/ns/mnt", error);
}

bool realRoot() {
  std::ifstream map("/proc/self/uid_map");
  std::string inside, outside, count;
  map >> inside >> outside >> count;
  return inside == "0" && outside == "0" && count == "4294967295";
}

// Each test gets a fresh scratch directory and a fresh install root. The
// fixture refuses to run where the install root could be the machine's own.
class MirrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!insideSandbox()) {
      GTEST_FAIL() << "refusing to run outside scripts/sandbox: these tests "
                      "write to "
                   << DST_ROOT;
    }
    char pattern[] = "/tmp/mirror-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    scratch_ = pattern;
    fs::remove_all(DST_ROOT);
    previousMask_ = ::umask(022);
  }

  void TearDown() override {
    ::umask(previousMask_);
    refuseUnnamedFiles = false;
    for (const auto& mount : mounts_) {
      ::umount2(mount.c_str(), MNT_DETACH);
    }
    if (!scratch_.empty()) {
      fs::remove_all(scratch_);
    }
    fs::remove_all(DST_ROOT);
  }

  // A tmpfs of the given size at path, gone after the test.
  void mountSmallFileSystem(const fs::path& path, const char* size) {
    fs::create_directories(path);
    const std::string options = std::string("size=") + size;
    ASSERT_EQ(::mount("test", path.c_str(), "tmpfs", 0, options.c_str()), 0)
        << std::strerror(errno);
    mounts_.push_back(path);
  }

  fs::path scratch_;
  std::vector<fs::path> mounts_;
  mode_t previousMask_ = 0;
};

// What a source path is made into before the copy.
enum class SourceKind {
  Missing,
  DanglingLink,
  Fifo,
  Socket,
  Directory,
  LinkToDirectory,
  Device
};

struct SourceCase {
  const char* name;
  SourceKind kind;
};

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
        fs::create_directories(scratch_ / "elsewhere");
        fs::create_symlink(scratch_ / "elsewhere", path);
        break;
      case SourceKind::Device:
        if (!realRoot()) {
          GTEST_SKIP() << "making a device node needs the machine's root";
        }
        ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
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
                      SourceCase{"DeviceNode", SourceKind::Device}),
    [](const auto& param) { return std::string(param.param.name); });

// Whether the copy goes through an unnamed file or its named fallback.
class CopyFileTest : public MirrorTest,
                     public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    MirrorTest::SetUp();
    refuseUnnamedFiles = GetParam();
    unnamedFilesRefused = 0;
  }
};

// The fallback cases below mean something only if the refusal reaches the
// mirror's own open calls, whichever name the build gives them.
TEST_F(MirrorTest, RefusedUnnamedFileTakesTheNamedFallback) {
  writeFile(scratch_ / "source", "content");
  refuseUnnamedFiles = true;
  unnamedFilesRefused = 0;

  copyFile(scratch_ / "source", scratch_ / "copy");

  EXPECT_GT(unnamedFilesRefused, 0);
  EXPECT_EQ(readAll(scratch_ / "copy"), "content");
  EXPECT_EQ(namesIn(scratch_), (std::set<std::string>{"source", "copy"}));
}

TEST_P(CopyFileTest, NewFileGetsEveryByteAndDefaultModeLessMask) {
  std::string content;
  for (int round = 0; round < 3000; ++round) {
    for (int byte = 0; byte < 256; ++byte) {
      content.push_back(static_cast<char>(byte));
    }
  }
  writeFile(scratch_ / "source", content, 0755);
  for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    ::umask(mask);
    const fs::path target = scratch_ / "install" / std::to_string(mask);
    fs::create_directories(target.parent_path());

    copyFile(scratch_ / "source", target);

    EXPECT_EQ(readAll(target), content);
    EXPECT_EQ(lstatOf(target).st_mode, S_IFREG | (0666 & ~mask));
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

TEST_P(CopyFileTest, ReplacedFileKeepsAnotherOwner) {
  if (!realRoot()) {
    GTEST_SKIP() << "files of other owners need the machine's root";
  }
  writeFile(scratch_ / "source", "new");
  const fs::path installed = scratch_ / "install" / "tool";
  writeFile(installed, "old");
  ASSERT_EQ(::chown(installed.c_str(), 1234, 5678), 0);
  ASSERT_EQ(::chmod(installed.c_str(), 06710), 0);

  copyFile(scratch_ / "source", installed);

  const struct stat after = lstatOf(installed);
  EXPECT_EQ(readAll(installed), "new");
  EXPECT_EQ(after.st_uid, 1234U);
  EXPECT_EQ(after.st_gid, 5678U);
  EXPECT_EQ(after.st_mode, S_IFREG | 06710) << "set-id bits survive the owner";
}

TEST_P(CopyFileTest, InstalledLinkKeepsPointingAndItsTargetGetsTheContent) {
  writeFile(scratch_ / "source", "through the link");
  const fs::path install = scratch_ / "install";
  writeFile(install / "real" / "target", "old", 0604);
  fs::create_symlink("real/target", install / "relative");
  fs::create_symlink(install / "relative", install / "chained");
  fs::create_symlink("real/not-yet", install / "dangling");

  for (const char* link : {"relative", "chained"}) {
    SCOPED_TRACE(link);
    writeFile(install / "real" / "target", "old", 0604);
    copyFile(scratch_ / "source", install / link);
    EXPECT_TRUE(fs::is_symlink(install / link));
    EXPECT_EQ(readAll(install / "real" / "target"), "through the link");
    EXPECT_EQ(lstatOf(install / "real" / "target").st_mode, S_IFREG | 0604);
  }
  copyFile(scratch_ / "source", install / "dangling");
  EXPECT_EQ(fs::read_symlink(install / "dangling"), "real/not-yet");
  EXPECT_EQ(readAll(install / "real" / "not-yet"), "through the link");
  EXPECT_EQ(namesIn(install / "real"),
            (std::set<std::string>{"target", "not-yet"}));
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

// The copy is first made beside the name; a link that leads onto another
// file system has it made again there.
TEST_P(CopyFileTest, InstalledLinkOntoAnotherFileSystemGetsTheContent) {
  writeFile(scratch_ / "source", "onto the other file system");
  const fs::path other = scratch_ / "other";
  mountSmallFileSystem(other, "1m");
  writeFile(other / "target", "old", 0640);
  const fs::path install = scratch_ / "install";
  fs::create_directories(install);
  fs::create_symlink(other / "target", install / "link");

  copyFile(scratch_ / "source", install / "link");

  EXPECT_TRUE(fs::is_symlink(install / "link"));
  EXPECT_EQ(readAll(other / "target"), "onto the other file system");
  EXPECT_EQ(lstatOf(other / "target").st_mode, S_IFREG | 0640);
  EXPECT_EQ(namesIn(other), (std::set<std::string>{"target"}));
  EXPECT_EQ(namesIn(install), (std::set<std::string>{"link"}));
}

// Generated files may report a size of zero and still have content.
TEST_P(CopyFileTest, SourceReportingNoSizeIsReadToItsEnd) {
  const fs::path target = scratch_ / "status";
  ASSERT_EQ(lstatOf("/proc/self/status").st_size, 0);

  copyFile("/proc/self/status", target);

  const std::string copied = readAll(target);
  EXPECT_EQ(copied.rfind("Name:", 0), 0U) << copied;
  EXPECT_NE(copied.find("\nPid:"), std::string::npos);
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

INSTANTIATE_TEST_SUITE_P(Staging, CopyFileTest, ::testing::Bool(),
                         [](const auto& param) {
                           return param.param ? "NamedFallback" : "Unnamed";
                         });

TEST_F(MirrorTest, CreateDirMakesOnlyWhatIsMissing) {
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

TEST_F(MirrorTest, ListdirMirrorsDepthFirstUnderTheInstallRoot) {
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

TEST_F(MirrorTest, ListdirBuildsLongPathsWhole) {
  // Each level stays under the length of a name; together they pass 1 KiB.
  std::string relative;
  for (int level = 0; level < 6; ++level) {
    relative += "/" + std::string(200, static_cast<char>('a' + level));
  }
  const fs::path staging = scratch_ / "build";
  writeFile(staging.string() + relative + "/file", "whole");
  fs::create_directory(DST_ROOT);

  listdir(staging, "");

  EXPECT_EQ(readAll(std::string(DST_ROOT) + relative + "/file"), "whole");
}

TEST_F(MirrorTest, MissingStagingRootCopiesNothing) {
  fs::create_directory(DST_ROOT);
  listdir(scratch_ / "no-such-tree", "");
  writeFile(scratch_ / "a-file", "not a directory");
  listdir(scratch_ / "a-file", "");
  EXPECT_TRUE(fs::is_empty(DST_ROOT));
}

}  // namespace
