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
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;

namespace seam {

// While set, opening an unnamed file fails as it does on file systems that
// cannot hold one, so that the copy takes its named fallback.
bool refuseUnnamedFiles = false;
// How many unnamed files were refused, to show that the fallback was taken.
int unnamedFilesRefused = 0;
// Calls that moved bytes between files, to show how often a copy is made.
int sendfileCalls = 0;
// While set, the process kills itself half way through moving a file's
// bytes, as a kill or a power cut would stop it.
bool dieInMidCopy = false;
// While set, the kernel seems not to report mount points (before 5.8).
bool hideMountPoints = false;
// While set, every name the mirror creates, in order (the hidden names of
// copies in progress left out).
std::vector<std::string>* created = nullptr;
// While set, every data flush (fdatasync) fails.
bool failFlushes = false;
// While set, "flush" (fdatasync), "write-out" (sync_file_range) and "name"
// in the order the mirror flushed a copy and gave one a name (hidden names
// included).
std::vector<std::string>* flushesAndNames = nullptr;

void recordName() {
  if (flushesAndNames != nullptr) {
    flushesAndNames->push_back("name");
  }
}

void recordCreated(int dir, const char* path) {
  if (created == nullptr ||
      std::string(path).find(".kestrune-update") != std::string::npos) {
    return;
  }
  if (dir == AT_FDCWD || path[0] == '/') {
    created->push_back(path);
    return;
  }
  std::error_code error;
  const std::filesystem::path directory = std::filesystem::read_symlink(
      "/proc/self/fd/" + std::to_string(dir), error);
  created->push_back((directory / path).lexically_normal());
}

}  // namespace seam

// The mirror's calls to these go through the test, which links with --wrap
// for each. With 64-bit offsets on a 32-bit build, openat and sendfile are
// called by their 64-bit names.
extern "C" {
int __real_openat(int dir, const char* path, int flags, ...);
int __real_openat64(int dir, const char* path, int flags, ...);
ssize_t __real_sendfile(int out, int in, off_t* offset, size_t count);
ssize_t __real_sendfile64(int out, int in, off64_t* offset, size_t count);
int __real_statx(int dirfd, const char* path, int flags, unsigned mask,
                 struct statx* info);
int __real_mkdir(const char* path, mode_t mode);
int __real_linkat(int olddirfd, const char* oldpath, int newdirfd,
                  const char* newpath, int flags);
int __real_renameat(int olddirfd, const char* oldpath, int newdirfd,
                    const char* newpath);
int __real_fdatasync(int fd);
int __real_sync_file_range(int fd, off64_t offset, off64_t count,
                           unsigned flags);
}

namespace {

int openUnlessRefused(int (*realOpen)(int, const char*, int, ...), int dir,
                      const char* path, int flags, va_list args) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    mode = static_cast<mode_t>(va_arg(args, unsigned));
  }
  if (seam::refuseUnnamedFiles && (flags & O_TMPFILE) == O_TMPFILE) {
    ++seam::unnamedFilesRefused;
    errno = EOPNOTSUPP;
    return -1;
  }
  return realOpen(dir, path, flags, mode);
}

template <typename Offset>
ssize_t countedSendfile(ssize_t (*realSendfile)(int, int, Offset*, size_t),
                        int out, int in, Offset* offset, size_t count) {
  ++seam::sendfileCalls;
  if (seam::dieInMidCopy) {
    (void)realSendfile(out, in, offset, count / 2);
    ::raise(SIGKILL);
  }
  return realSendfile(out, in, offset, count);
}

}  // namespace

extern "C" int __wrap_openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = openUnlessRefused(__real_openat, dir, path, flags, args);
  va_end(args);
  return fd;
}

extern "C" int __wrap_openat64(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = openUnlessRefused(__real_openat64, dir, path, flags, args);
  va_end(args);
  return fd;
}

extern "C" ssize_t __wrap_sendfile(int out, int in, off_t* offset,
                                   size_t count) {
  return countedSendfile(__real_sendfile, out, in, offset, count);
}

extern "C" ssize_t __wrap_sendfile64(int out, int in, off64_t* offset,
                                     size_t count) {
  return countedSendfile(__real_sendfile64, out, in, offset, count);
}

extern "C" int __wrap_statx(int dirfd, const char* path, int flags,
                            unsigned mask, struct statx* info) {
  const int result = __real_statx(dirfd, path, flags, mask, info);
  if (result == 0 && seam::hideMountPoints) {
    info->stx_attributes_mask &= ~static_cast<__u64>(STATX_ATTR_MOUNT_ROOT);
    info->stx_attributes &= ~static_cast<__u64>(STATX_ATTR_MOUNT_ROOT);
  }
  return result;
}

extern "C" int __wrap_mkdir(const char* path, mode_t mode) {
  const int result = __real_mkdir(path, mode);
  if (result == 0) {
    seam::recordCreated(AT_FDCWD, path);
  }
  return result;
}

extern "C" int __wrap_fdatasync(int fd) {
  if (seam::flushesAndNames != nullptr) {
    seam::flushesAndNames->push_back("flush");
  }
  if (seam::failFlushes) {
    errno = EIO;
    return -1;
  }
  return __real_fdatasync(fd);
}

extern "C" int __wrap_sync_file_range(int fd, off64_t offset, off64_t count,
                                      unsigned flags) {
  if (seam::flushesAndNames != nullptr) {
    seam::flushesAndNames->push_back("write-out");
  }
  return __real_sync_file_range(fd, offset, count, flags);
}

extern "C" int __wrap_linkat(int olddirfd, const char* oldpath, int newdirfd,
                             const char* newpath, int flags) {
  const int result = __real_linkat(olddirfd, oldpath, newdirfd, newpath, flags);
  if (result == 0) {
    seam::recordName();
    seam::recordCreated(newdirfd, newpath);
  }
  return result;
}

extern "C" int __wrap_renameat(int olddirfd, const char* oldpath, int newdirfd,
                               const char* newpath) {
  const int result = __real_renameat(olddirfd, oldpath, newdirfd, newpath);
  if (result == 0) {
    seam::recordName();
    seam::recordCreated(newdirfd, newpath);
  }
  return result;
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

// What command prints on its standard output.
std::string outputOf(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return output;
  }
  char buffer[4096];
  for (std::size_t got;
       (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    output.append(buffer, got);
  }
  ::pclose(pipe);
  return output;
}

// Runs body in a child process and returns its wait status.
template <typename Body>
int inChild(const Body& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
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
    seam::refuseUnnamedFiles = false;
    seam::hideMountPoints = false;
    seam::created = nullptr;
    seam::failFlushes = false;
    seam::flushesAndNames = nullptr;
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

  void remountReadOnly(const fs::path& path) {
    ASSERT_EQ(::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_RDONLY,
                      nullptr),
              0)
        << std::strerror(errno);
  }

  // Fills the file system at path until it has no block left.
  static void fill(const fs::path& path) {
    std::ofstream(path / "filler", std::ios::binary)
        << std::string(std::size_t{8} << 20, 'f');
    struct statvfs space {};
    ASSERT_EQ(::statvfs(path.c_str(), &space), 0);
    ASSERT_EQ(space.f_bavail, 0U) << path << " should be full";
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
    seam::refuseUnnamedFiles = GetParam();
    seam::unnamedFilesRefused = 0;
  }
};

// The fallback cases below mean something only if the refusal reaches the
// mirror's own open calls, whichever name the build gives them.
TEST_F(MirrorTest, RefusedUnnamedFileTakesTheNamedFallback) {
  writeFile(scratch_ / "source", "content");
  seam::refuseUnnamedFiles = true;
  seam::unnamedFilesRefused = 0;

  copyFile(scratch_ / "source", scratch_ / "copy");

  EXPECT_GT(seam::unnamedFilesRefused, 0);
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

// Links that lead nowhere a file could be: a loop, a link to itself, and a
// chain longer than the kernel would follow (40), which ends in a file.
TEST_P(CopyFileTest, LinksThatCannotBeFollowedAreLeftAlone) {
  writeFile(scratch_ / "source", "content");
  const fs::path install = scratch_ / "install";
  fs::create_directories(install);
  fs::create_symlink("loop-b", install / "loop-a");
  fs::create_symlink("loop-a", install / "loop-b");
  fs::create_symlink("self", install / "self");
  const int chain = 41;
  for (int link = 0; link < chain; ++link) {
    fs::create_symlink("chain" + std::to_string(link + 1),
                       install / ("chain" + std::to_string(link)));
  }
  writeFile(install / ("chain" + std::to_string(chain)), "end of the chain");
  const std::set<std::string> before = namesIn(install);

  for (const char* name : {"loop-a", "self", "chain0"}) {
    copyFile(scratch_ / "source", install / name);
  }

  EXPECT_EQ(fs::read_symlink(install / "loop-a"), "loop-b");
  EXPECT_EQ(fs::read_symlink(install / "loop-b"), "loop-a");
  EXPECT_EQ(fs::read_symlink(install / "self"), "self");
  EXPECT_EQ(readAll(install / ("chain" + std::to_string(chain))),
            "end of the chain");
  EXPECT_EQ(namesIn(install), before);
}

TEST_P(CopyFileTest, ReplacedFileKeepsItsAclAndExtendedAttributes) {
  const fs::path installed = scratch_ / "install" / "site.conf";
  writeFile(installed, "old", 0640);
  if (::setxattr(installed.c_str(), "user.kestrune.note", "kept", 4, 0) != 0) {
    GTEST_SKIP() << "this kernel's tmpfs holds no user attributes: "
                 << std::strerror(errno);
  }
  // Read access for the web server's user, given by an ACL: its mask shows
  // in the group bits of the mode.
  ASSERT_EQ(
      std::system(("setfacl -m u:33:r,g::r " + installed.string()).c_str()), 0);
  const std::string dump =
      "getfattr --absolute-names -d -m - -e hex " + installed.string();
  const std::string attributesBefore = outputOf(dump);
  const std::string aclBefore = outputOf("getfacl -n " + installed.string());
  ASSERT_NE(attributesBefore.find("system.posix_acl_access"), std::string::npos)
      << attributesBefore;
  // A file capability (version 2, CAP_NET_BIND_SERVICE permitted) belongs to
  // the old content and must not reach the new one.
  const unsigned char capability[20] = {0x00, 0x00, 0x00, 0x02, 0x00, 0x04};
  ASSERT_EQ(::setxattr(installed.c_str(), "security.capability", capability,
                       sizeof capability, 0),
            0)
      << std::strerror(errno);
  const mode_t modeBefore = lstatOf(installed).st_mode;
  writeFile(scratch_ / "source", "new");

  copyFile(scratch_ / "source", installed);

  EXPECT_EQ(readAll(installed), "new");
  EXPECT_EQ(outputOf(dump), attributesBefore);
  EXPECT_EQ(outputOf("getfacl -n " + installed.string()), aclBefore);
  EXPECT_EQ(lstatOf(installed).st_mode, modeBefore);
  EXPECT_EQ(namesIn(installed.parent_path()),
            std::set<std::string>{"site.conf"});
}

TEST_P(CopyFileTest, ReplacedFileOnAFileSystemWithoutExtendedAttributes) {
  const fs::path install = scratch_ / "install";
  fs::create_directories(install);
  ASSERT_EQ(::mount("test", install.c_str(), "ramfs", 0, nullptr), 0)
      << std::strerror(errno);
  mounts_.push_back(install);
  writeFile(install / "conf", "old", 0604);
  ASSERT_NE(::setxattr((install / "conf").c_str(), "user.x", "x", 1, 0), 0)
      << "the fixture should hold no extended attributes";
  writeFile(scratch_ / "source", "new");

  copyFile(scratch_ / "source", install / "conf");

  EXPECT_EQ(readAll(install / "conf"), "new");
  EXPECT_EQ(lstatOf(install / "conf").st_mode, S_IFREG | 0604);
  EXPECT_EQ(namesIn(install), std::set<std::string>{"conf"});
}

TEST_P(CopyFileTest, ReplacedFileWhoseOwnerCannotBeKeptStaysAsItWas) {
  if (!realRoot()) {
    GTEST_SKIP() << "files of other owners need the machine's root";
  }
  const fs::path install = scratch_ / "install";
  writeFile(install / "tool", "old");
  ASSERT_EQ(::chown((install / "tool").c_str(), 1234, 5678), 0);
  ASSERT_EQ(::chmod(install.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(scratch_.c_str(), 0755), 0);
  writeFile(scratch_ / "source", "new");
  const struct stat before = lstatOf(install / "tool");

  // An updater that is not root cannot give the copy another owner.
  const int status = inChild([&] {
    if (::setgid(4321) != 0 || ::setuid(4321) != 0) {
      ::_exit(2);
    }
    copyFile(scratch_ / "source", install / "tool");
  });

  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const struct stat after = lstatOf(install / "tool");
  EXPECT_EQ(readAll(install / "tool"), "old");
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, 1234U);
  EXPECT_EQ(namesIn(install), std::set<std::string>{"tool"});
}

// A copy cut short (here the process kills itself half way through the
// bytes) leaves nothing where the copy is unnamed, and at most one hidden
// file per directory where it is not, however often it happens; the next
// copy in that directory takes it over.
TEST_P(CopyFileTest, CopyCutShortLeavesAtMostOneHiddenFile) {
  writeFile(scratch_ / "source", std::string(std::size_t{1} << 20, 's'));
  const fs::path install = scratch_ / "install";
  fs::create_directories(install);
  const std::set<std::string> leftBehind =
      GetParam() ? std::set<std::string>{".kestrune-update-copy"}
                 : std::set<std::string>{};

  for (const char* name : {"first", "second"}) {
    SCOPED_TRACE(name);
    const int status = inChild([&] {
      seam::dieInMidCopy = true;
      copyFile(scratch_ / "source", install / name);
    });
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(namesIn(install), leftBehind);
  }

  copyFile(scratch_ / "source", install / "first");
  copyFile(scratch_ / "source", install / "second");

  EXPECT_EQ(namesIn(install), (std::set<std::string>{"first", "second"}));
  EXPECT_EQ(readAll(install / "second"),
            std::string(std::size_t{1} << 20, 's'));
}

// A file system may commit a name before the bytes it names: every copy's
// data is flushed before it takes one, the hidden name of a replacement
// included, once for each copy.
TEST_P(CopyFileTest, CopyIsFlushedBeforeItTakesAName) {
  writeFile(scratch_ / "source", "content");
  const fs::path install = scratch_ / "install";
  writeFile(install / "replaced", "old");
  std::vector<std::string> order;
  seam::flushesAndNames = &order;

  copyFile(scratch_ / "source", install / "new");
  const std::vector<std::string> forNew = order;
  order.clear();
  copyFile(scratch_ / "source", install / "replaced");

  EXPECT_EQ(forNew, (std::vector<std::string>{"flush", "name"}));
  EXPECT_EQ(order, GetParam()
                       ? (std::vector<std::string>{"flush", "name"})
                       : (std::vector<std::string>{"flush", "name", "name"}))
      << "an unnamed copy takes the hidden name, then the installed one";
  EXPECT_EQ(readAll(install / "new"), "content");
  EXPECT_EQ(readAll(install / "replaced"), "content");
}

TEST_P(CopyFileTest, FailedFlushKeepsPreviousFile) {
  writeFile(scratch_ / "source", "content");
  const fs::path install = scratch_ / "install";
  writeFile(install / "replaced", "old");
  seam::failFlushes = true;

  copyFile(scratch_ / "source", install / "replaced");
  copyFile(scratch_ / "source", install / "new");

  EXPECT_EQ(readAll(install / "replaced"), "old");
  EXPECT_EQ(namesIn(install), std::set<std::string>{"replaced"});
}

INSTANTIATE_TEST_SUITE_P(Staging, CopyFileTest, ::testing::Bool(),
                         [](const auto& param) {
                           return param.param ? "NamedFallback" : "Unnamed";
                         });

// Where an installed link sits, and where it leads.
enum class LinkDirectory { Plain, ReadOnly, Full };
enum class LinkTarget { SameDirectory, ThroughParent, OtherFileSystem };

struct LinkCase {
  const char* name;
  LinkDirectory directory;
  LinkTarget target;
};

void PrintTo(const LinkCase& row, std::ostream* out) { *out << row.name; }

class InstalledLinkTest
    : public MirrorTest,
      public ::testing::WithParamInterface<std::tuple<LinkCase, bool>> {
 protected:
  void SetUp() override {
    MirrorTest::SetUp();
    seam::refuseUnnamedFiles = std::get<1>(GetParam());
  }
};

// The file at the end of the link gets the content whatever the link's own
// directory allows, and its bytes are moved once, beside it.
TEST_P(InstalledLinkTest, TargetGetsTheContentCopiedOnceBesideIt) {
  const LinkCase& row = std::get<0>(GetParam());
  const fs::path install = scratch_ / "install";
  const fs::path other = scratch_ / "other";
  if (row.directory == LinkDirectory::Plain) {
    fs::create_directories(install);
  } else {
    mountSmallFileSystem(install, "64k");
  }
  fs::path target = install / "t";
  std::string link = "./t";
  if (row.target == LinkTarget::ThroughParent) {
    link = "../install/t";
  } else if (row.target == LinkTarget::OtherFileSystem) {
    mountSmallFileSystem(other, "1m");
    target = other / "t";
    link = target.string();
  }
  writeFile(target, "old", 0640);
  fs::create_symlink(link, install / "link");
  if (row.directory == LinkDirectory::ReadOnly) {
    remountReadOnly(install);
  } else if (row.directory == LinkDirectory::Full) {
    fill(install);
  }
  const std::set<std::string> linkDirectoryBefore = namesIn(install);
  const std::set<std::string> targetDirectoryBefore =
      namesIn(target.parent_path());
  writeFile(scratch_ / "source", "through the link");
  seam::sendfileCalls = 0;

  copyFile(scratch_ / "source", install / "link");

  EXPECT_EQ(readAll(target), "through the link");
  EXPECT_EQ(lstatOf(target).st_mode, S_IFREG | 0640);
  EXPECT_EQ(fs::read_symlink(install / "link"), link);
  EXPECT_EQ(seam::sendfileCalls, 1) << "the bytes are moved once";
  EXPECT_EQ(namesIn(install), linkDirectoryBefore);
  EXPECT_EQ(namesIn(target.parent_path()), targetDirectoryBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Places, InstalledLinkTest,
    ::testing::Combine(
        ::testing::Values(
            LinkCase{"DotSlash", LinkDirectory::Plain,
                     LinkTarget::SameDirectory},
            LinkCase{"ThroughParent", LinkDirectory::Plain,
                     LinkTarget::ThroughParent},
            LinkCase{"OntoAnotherFileSystem", LinkDirectory::Plain,
                     LinkTarget::OtherFileSystem},
            LinkCase{"FromAReadOnlyDirectory", LinkDirectory::ReadOnly,
                     LinkTarget::OtherFileSystem},
            LinkCase{"FromAFullDirectory", LinkDirectory::Full,
                     LinkTarget::OtherFileSystem}),
        ::testing::Bool()),
    [](const auto& param) {
      return std::string(std::get<0>(param.param).name) +
             (std::get<1>(param.param) ? "NamedFallback" : "Unnamed");
    });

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
  EXPECT_EQ(readAll(scratch_ / "mounted"), "new");
  EXPECT_EQ(readAll(install / "conf"), "the file under the mount");
}

INSTANTIATE_TEST_SUITE_P(Kernels, MountPointTest, ::testing::Bool(),
                         [](const auto& param) {
                           return param.param ? "MountPointsNotReported"
                                              : "MountPointsReported";
                         });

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

TEST_F(MirrorTest, ListdirFinishesEachDirectoryBeforeTheNextEntry) {
  const fs::path staging = scratch_ / "build";
  for (const char* file :
       {"a/x", "a/b/y", "a/b/c/z", "a/w", "d/v", "t1", "t2"}) {
    writeFile(staging / file, file);
  }
  fs::create_directories(staging / "e");
  fs::create_directory(DST_ROOT);
  std::vector<std::string> expected;
  walkOrder(staging, DST_ROOT, expected);
  std::vector<std::string> created;
  seam::created = &created;

  listdir(staging, "");

  seam::created = nullptr;
  EXPECT_EQ(created, expected);
}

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

// tmpfs keeps nothing across a power cut: the walk looks once per
// directory and flushes nothing there, but a copy that a link leads out of
// the directory is flushed, since the walk knows nothing of where it lands.
TEST_F(MirrorTest, ListdirFlushesNothingWhereNothingIsKept) {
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
  EXPECT_EQ(std::count(order.begin(), order.end(), "write-out"), 0);
  EXPECT_EQ(readAll(fs::path(DST_ROOT) / "dir" / "c"), "dir/c");
  EXPECT_EQ(readAll(scratch_ / "elsewhere" / "target"), "link");
}

// ext4 with a journal commits a name only with or after the records of the
// file it names, so a copy is written out and waited for; without one,
// nothing orders them, and each copy gets the plain flush.
TEST_F(MirrorTest, ListdirFlushesCopiesOnExt4AsItsJournalAllows) {
  if (!realRoot()) {
    GTEST_SKIP() << "mounting a file system image needs the machine's root";
  }
  const fs::path staging = scratch_ / "build";
  writeFile(staging / "a", "a");
  writeFile(staging / "dir" / "b", "b");
  struct Row {
    const char* features;
    const char* flush;
  };
  for (const Row& row :
       {Row{"has_journal", "write-out"}, Row{"^has_journal", "flush"}}) {
    SCOPED_TRACE(row.features);
    const fs::path image = scratch_ / "ext4.img";
    const std::string make =
        "truncate -s 16M " + image.string() + " && mke2fs -q -F -t ext4 -O " +
        row.features + " " + image.string() + " && mkdir -p " + DST_ROOT +
        " && mount -o loop " + image.string() + " " + DST_ROOT;
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    std::vector<std::string> order;
    seam::flushesAndNames = &order;

    listdir(staging, "");

    seam::flushesAndNames = nullptr;
    EXPECT_EQ(order,
              (std::vector<std::string>{row.flush, "name", row.flush, "name"}));
    EXPECT_EQ(readAll(fs::path(DST_ROOT) / "dir" / "b"), "b");
    ASSERT_EQ(::umount(DST_ROOT), 0) << std::strerror(errno);
    fs::remove(image);
  }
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
