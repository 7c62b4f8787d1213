// What the unit tests share: a fresh scratch directory and install root for
// each test, small file systems mounted for one test, helpers that compare
// bytes, modes and names, and the one way a test skips. The fixture refuses
// to run outside scripts/sandbox, where DST_ROOT could be the machine's.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "result.h"

namespace testing_support {

namespace fs = std::filesystem;

std::string readAll(const fs::path& path);
void writeFile(const fs::path& path, const std::string& content,
               mode_t mode = 0644);
struct stat lstatOf(const fs::path& path);
std::set<std::string> namesIn(const fs::path& directory);
// Every entry below root, links not followed, by its path from root: its
// kind, permission bits and owner, and a file's bytes or a link's target.
// Two trees compare equal only when a user of them sees no difference.
std::map<std::string, std::string> treeOf(const fs::path& root);
// What command prints on its standard output.
std::string outputOf(const std::string& command);
// Every byte value, in every position, over size bytes.
std::string everyByte(std::size_t size);
// True for the machine's root, false for root in a user namespace.
bool realRoot();
// True when this machine's kernel can mount a file system of type: it is in
// /proc/filesystems, or the kernel has a module for it, which the kernel
// loads itself at the first mount. The fixture loads no module.
bool kernelMounts(const char* type);
// What copyEntry says of installing the file at source as destination, as
// copyFile would, with the entry's type unknown.
mirror::Errno installFile(const fs::path& source, const fs::path& destination);

// The reasons a test may skip, each said the same way everywhere.
inline constexpr char NEEDS_REAL_ROOT[] =
    "needs the machine's root (not root in a user namespace)";
inline constexpr char NEEDS_VFAT[] =
    "needs the machine's root and a kernel with vfat, built in or as a "
    "module (the board's power-cut measurements cover it there)";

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

// Each test gets a fresh scratch directory under /tmp and a fresh DST_ROOT,
// both removed afterwards with whatever it mounted.
class MirrorTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A tmpfs of the given size at path, gone after the test.
  void mountSmallFileSystem(const fs::path& path, const char* size);
  // A file system of type at path, gone after the test.
  void mountFileSystem(const fs::path& path, const char* type);
  // A file system made by make (mke2fs by default) with options on a 16 MiB
  // image in the scratch directory, loop-mounted at path and gone after the
  // test (or before, by unmountImage).
  void mountImage(const fs::path& path, const std::string& options,
                  const char* make = "mke2fs -q -F");
  void unmountImage(const fs::path& path);
  static void remountReadOnly(const fs::path& path);
  // Fills the file system at path until it has no block left.
  static void fill(const fs::path& path);

  fs::path scratch_;
  std::vector<fs::path> mounts_;
  mode_t previousMask_ = 0;
};

// The same cases once with the copy unnamed and once with the named
// fallback that file systems without unnamed files get (GetParam() true).
class StagingModeTest : public MirrorTest,
                        public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override;
};

// Names StagingModeTest's two instances.
std::string stagingModeName(const ::testing::TestParamInfo<bool>& info);

}  // namespace testing_support

// The one way a test skips: the condition it needs and, when that does not
// hold, the reason, which the summary and ctest then show.
#define SKIP_UNLESS(condition, reason) \
  do {                                 \
    if (!(condition)) {                \
      GTEST_SKIP() << (reason);        \
    }                                  \
  } while (false)
