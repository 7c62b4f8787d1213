// Trust in the staging tree: which owners and modes of a staged directory
// or file the updater accepts, and that it judges what it opened, however
// the name changed since it was listed. The end-to-end tests show the same
// through a whole run, with real owners.

#include "trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "fixture.h"
#include "names.h"
#include "seam.h"
#include "walk.h"

namespace {

using namespace testing_support;  // NOLINT(google-build-using-namespace)

TEST(TrustTest, OnlyTheOwnerMayHaveWrittenIt) {
  constexpr uid_t ROOT = 0;
  constexpr uid_t WWW_DATA = 33;
  struct Row {
    uid_t uid;
    mode_t mode;
    mirror::Errno expected;
  };
  for (const Row& row :
       {Row{ROOT, S_IFREG | 0644, mirror::OK},
        Row{ROOT, S_IFREG | 0600, mirror::OK},
        Row{ROOT, S_IFREG | 04755, mirror::OK},
        Row{ROOT, S_IFDIR | 0755, mirror::OK},
        Row{ROOT, S_IFDIR | 02755, mirror::OK},
        Row{ROOT, S_IFREG | 0664, EPERM}, Row{ROOT, S_IFREG | 0646, EPERM},
        Row{ROOT, S_IFREG | 0666, EPERM}, Row{ROOT, S_IFDIR | 01777, EPERM},
        Row{WWW_DATA, S_IFREG | 0644, EPERM},
        Row{WWW_DATA, S_IFDIR | 0700, EPERM}}) {
    SCOPED_TRACE(testing::Message()
                 << "uid " << row.uid << " mode " << std::oct << row.mode);
    struct stat info {};
    info.st_uid = row.uid;
    info.st_mode = row.mode;
    EXPECT_EQ(mirror::trusted(info, ROOT), row.expected);
  }
}

class SwapTest : public MirrorTest {};

// Between the listing that showed a staged entry and its open, someone
// swaps what its name leads to for something the updater must not install:
// a file others can write, a link to a file elsewhere, a link or a
// directory others can write in place of a directory, a link led elsewhere.
// The updater judges what it opened, so the planted bytes never reach the
// install tree, and the release is abandoned whole.
TEST_F(SwapTest, AnEntrySwappedBeforeItsOpenIsJudgedAsOpened) {
  const fs::path staging = scratch_ / "build";
  const fs::path install = scratch_ / "install";
  const fs::path elsewhere = scratch_ / "elsewhere";
  constexpr char PLANTED[] = "planted";
  struct Row {
    const char* what;
    const char* name;  // the staged name swapped
    std::function<void(const fs::path& at)> swap;
  };
  const auto plantedFile = [&](const fs::path& at, mode_t mode) {
    fs::remove(at);
    writeFile(at, PLANTED, mode);
    ASSERT_EQ(::chmod(at.c_str(), mode), 0);
  };
  const auto linkTo = [](const fs::path& target, const fs::path& at) {
    fs::remove_all(at);
    fs::create_symlink(target, at);
  };
  const std::vector<Row> rows{
      {"file for one others can write", "app.bin",
       [&](const fs::path& at) { plantedFile(at, 0666); }},
      {"file for a link to a file elsewhere", "app.bin",
       [&](const fs::path& at) { linkTo(elsewhere / "secret", at); }},
      {"directory for a link to a directory elsewhere", "lib",
       [&](const fs::path& at) { linkTo(elsewhere, at); }},
      {"directory for one others can write", "lib",
       [&](const fs::path& at) {
         fs::remove_all(at);
         writeFile(at / "x.so", PLANTED);
         ASSERT_EQ(::chmod(at.c_str(), 0777), 0);
       }},
      {"link's file for one others can write", "current",
       [&](const fs::path& at) {
         plantedFile(at.parent_path() / "writable", 0666);
         linkTo("writable", at);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (const fs::path& tree : {staging, install, elsewhere}) {
      fs::remove_all(tree);
    }
    writeFile(staging / "app.bin", "new app");
    writeFile(staging / "lib" / "x.so", "new lib");
    fs::create_symlink("app.bin", staging / "current");
    writeFile(install / "app.bin", "old app");
    writeFile(install / "lib" / "x.so", "old lib");
    writeFile(elsewhere / "secret", PLANTED);
    const auto before = treeOf(install);
    struct stat staged {};
    ASSERT_EQ(::stat(staging.c_str(), &staged), 0);
    bool swapped = false;
    seam::beforeOpening = [&](int dir, const char* path) {
      struct stat info {};
      if (swapped || std::string(path) != row.name ||
          ::fstat(dir, &info) != 0 || info.st_ino != staged.st_ino ||
          info.st_dev != staged.st_dev) {
        return;
      }
      swapped = true;
      row.swap(staging / row.name);
    };

    mirror::mirrorTree(staging, "", install);

    seam::beforeOpening = nullptr;
    EXPECT_TRUE(swapped) << "the staged name was never opened";
    EXPECT_EQ(treeOf(install), before);
  }
}

}  // namespace
