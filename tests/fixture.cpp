// What the unit tests share (see fixture.h).

#include "fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "install_file.h"
#include "seam.h"
#include "tree_mirror.h"

namespace testing_support {
namespace {

// True when this process shares the namespaces that the sandbox's marker
// names: inside, /tmp and the install root are the sandbox's own.
bool insideSandbox() {
  const char* marker = std::getenv("KESTRUNE_SANDBOX_MARKER");
  if (marker == nullptr) {
    return false;
  }
  std::ifstream in(marker);
  std::string pid;
  // The marker file holds two words, the pid and mount namespaces as their links under
  // /proc/self/ns read, such as pid:[4026531836].
  std::string mnt;
  in >> pid >> mnt;
  std::error_code error;
  // The error_code overload gives an empty path when a link can't be read, so an empty pid must
  // not count as a match.
  return !pid.empty() && pid == fs::read_symlink("/proc/self/ns/pid", error) &&
         mnt == fs::read_symlink("/proc/self/ns/mnt", error);
}

}  // namespace

std::string readAll(const fs::path& path) {
  // A file that can't be opened reads as an empty string, so comparing with "" does not prove that
  // the file exists.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& path, const std::string& content, mode_t mode) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
  // The mode a file is created with loses the umask's bits, while chmod sets it exactly, 04755
  // included. It comes after the write, so that a mode such as 0400 does not stand in its way.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

struct stat lstatOf(const fs::path& path) {
  struct stat info {};
  // A fatal assertion can't return a value, so a failed lstat is reported and the test goes on
  // with an all-zero struct.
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

std::map<std::string, std::string> treeOf(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const struct stat info = lstatOf(entry.path());
    std::string what = S_ISREG(info.st_mode)   ? "file "
                       : S_ISDIR(info.st_mode) ? "dir "
                       : S_ISLNK(info.st_mode) ? "link "
                                               : "other ";
    // The mode keeps its set-ID and sticky bits and is printed in decimal: 0644 appears as 420, so
    // a root-owned file holding "x" becomes "file 420 0:0 x".
    what += std::to_string(info.st_mode & 07777) + " " +
            std::to_string(info.st_uid) + ":" + std::to_string(info.st_gid);
    if (S_ISREG(info.st_mode)) {
      what += " " + readAll(entry.path());
    } else if (S_ISLNK(info.st_mode)) {
      what += " -> " + fs::read_symlink(entry.path()).string();
    }
    tree[entry.path().lexically_relative(root)] = what;
  }
  return tree;
}

std::string outputOf(const std::string& command) {
  std::string output;
  // The tests' own fixed command lines, with paths they made.
  FILE* pipe = ::popen(command.c_str(), "r");  // NOLINT(cert-env33-c)
  // A command that can't be started looks like one that printed nothing; the exit status is
  // dropped as well.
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

std::string everyByte(std::size_t size) {
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    content[i] = static_cast<char>(i % 256);
  }
  return content;
}

bool realRoot() {
  std::ifstream map("/proc/self/uid_map");
  std::string inside;
  std::string outside;
  std::string count;
  // Only the initial user namespace maps the whole range, 0 0 4294967295, onto itself. If the map
  // can't be read the words stay empty and the answer is false.
  map >> inside >> outside >> count;
  return inside == "0" && outside == "0" && count == "4294967295";
}

bool kernelMounts(const char* type) {
  const auto listed = [](const std::string& file, const std::string& wanted) {
    std::ifstream known(file);
    std::string line;
    while (std::getline(known, line)) {
      // /proc/filesystems puts a tab before the type, as in "nodev<tab>tmpfs", so the part after
      // it is compared; a modules.alias line has to match whole.
      if (line == wanted || (line.find('\t') != std::string::npos &&
                             line.substr(line.find('\t') + 1) == wanted)) {
        return true;
      }
    }
    return false;
  };
  if (listed("/proc/filesystems", type)) {
    return true;
  }
  // A module the kernel loads itself at the first mount of its file system
  // (request_module "fs-TYPE"): the fixture loads none.
  struct utsname system {};
  return ::uname(&system) == 0 &&
         listed(
             std::string("/lib/modules/") + system.release + "/modules.alias",
             std::string("alias fs-") + type + " " + type);
}

mirror::Errno installFile(const fs::path& source, const fs::path& destination) {
  // The flush rule is fixed here, not asked of flushFor, while the size limit and user are asked
  // for at each call, after a child has lowered its limit.
  return mirror::copyEntry(mirror::NameAt{AT_FDCWD, source}, DT_UNKNOWN,
                           mirror::NameAt{AT_FDCWD, destination},
                           mirror::InstallDir{mirror::DirState::MustLook,
                                              mirror::Flush::Fdatasync,
                                              mirror::fileSizeLimit(),
                                              ::geteuid(),
                                              {}});
}

void MirrorTest::SetUp() {
  if (!insideSandbox()) {
    GTEST_FAIL() << "refusing to run outside scripts/sandbox: these tests "
                    "write to "
                 << DST_ROOT;
  }
  // mkdtemp writes the name it chose over the X's, so this has to be a writable array.
  char pattern[] = "/tmp/mirror-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  scratch_ = pattern;
  fs::remove_all(DST_ROOT);
  // Expected modes such as 0644 for a new file hold only under a known umask, not the caller's.
  previousMask_ = ::umask(022);
}

void MirrorTest::TearDown() {
  ::umask(previousMask_);
  // A test may end with a seam pointer still set to its own local vector, which no longer exists.
  seam::reset();
  // Last mounted goes first, since a later mount may lie on an earlier one, and all go before the
  // directories holding them are removed.
  for (auto mount = mounts_.rbegin(); mount != mounts_.rend(); ++mount) {
    ::umount2(mount->c_str(), MNT_DETACH);
  }
  if (!scratch_.empty()) {
    fs::remove_all(scratch_);
  }
  fs::remove_all(DST_ROOT);
}

void MirrorTest::mountSmallFileSystem(const fs::path& path, const char* size) {
  fs::create_directories(path);
  const std::string options = std::string("size=") + size;
  ASSERT_EQ(::mount("test", path.c_str(), "tmpfs", 0, options.c_str()), 0)
      << std::strerror(errno);
  mounts_.push_back(path);
}

void MirrorTest::mountFileSystem(const fs::path& path, const char* type) {
  fs::create_directories(path);
  // The source "test" is only a label, so type must be a file system that needs no device.
  ASSERT_EQ(::mount("test", path.c_str(), type, 0, nullptr), 0)
      << std::strerror(errno);
  mounts_.push_back(path);
}

void MirrorTest::mountImage(const fs::path& path, const std::string& options,
                            const char* make) {
  // The image is named after the last part of path, so two images mounted at once need different
  // last names.
  const fs::path image = scratch_ / (path.filename().string() + ".img");
  // The paths go to the shell unquoted and must hold no spaces or special characters. Any step
  // that fails ends the chain with a non-zero status.
  const std::string command =
      "truncate -s 16M " + image.string() + " && " + make + " " + options +
      " " + image.string() + " >/dev/null && mkdir -p " + path.string() +
      " && mount -o loop " + image.string() + " " + path.string();
  ASSERT_EQ(std::system(command.c_str()), 0)  // NOLINT(cert-env33-c)
      << command;
  mounts_.push_back(path);
}

void MirrorTest::unmountImage(const fs::path& path) {
  // Unlike the detaching unmount in TearDown, this one fails while a file there is still open.
  ASSERT_EQ(::umount(path.c_str()), 0) << std::strerror(errno);
  mounts_.erase(std::remove(mounts_.begin(), mounts_.end(), path),
                mounts_.end());
  // truncate would keep an old image's bytes, so the next mountImage at this path needs it gone.
  fs::remove(scratch_ / (path.filename().string() + ".img"));
}

void MirrorTest::remountReadOnly(const fs::path& path) {
  ASSERT_EQ(
      ::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr),
      0)
      << std::strerror(errno);
}

void MirrorTest::fill(const fs::path& path) {
  // The write is meant to run out of room, so its error is ignored; with 8 MiB or more free, the
  // check below fails instead.
  std::ofstream(path / "filler", std::ios::binary)
      << std::string(std::size_t{8} << 20, 'f');
  struct statvfs space {};
  ASSERT_EQ(::statvfs(path.c_str(), &space), 0);
  ASSERT_EQ(space.f_bavail, 0U) << path << " should be full";
}

void StagingModeTest::SetUp() {
  MirrorTest::SetUp();
  seam::refuseUnnamedFiles = GetParam();
}

std::string stagingModeName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "NamedFallback" : "Unnamed";
}

}  // namespace testing_support
