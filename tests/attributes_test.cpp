// What a replacement keeps of the file it replaces: owner, set-id bits,
// ACLs and extended attributes, but not what describes the old content; and
// a replacement that cannot keep them is not installed.

#include "attributes.h"

#include <fcntl.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fixture.h"
#include "install_file.h"
#include "seam.h"
#include "tree_mirror.h"
#include "walk.h"

namespace {

using namespace testing_support;  // NOLINT(google-build-using-namespace)

class KeepTest : public StagingModeTest {};

TEST_P(KeepTest, ReplacedFileKeepsAnotherOwner) {
  SKIP_UNLESS(realRoot(), NEEDS_REAL_ROOT);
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

TEST_P(KeepTest, ReplacedFileKeepsItsAclAndDropsItsCapability) {
  const fs::path installed = scratch_ / "install" / "site.conf";
  writeFile(installed, "old", 0640);
  // Read access for the web server's user, given by an ACL: its mask shows
  // in the group bits of the mode.
  const std::string setfacl = "setfacl -m u:33:r,g::r " + installed.string();
  ASSERT_EQ(std::system(setfacl.c_str()), 0);  // NOLINT(cert-env33-c)
  const std::string dump =
      "getfattr --absolute-names -d -m - -e hex " + installed.string();
  const std::string attributesBefore = outputOf(dump);
  const std::string aclBefore = outputOf("getfacl -n " + installed.string());
  ASSERT_NE(attributesBefore.find("system.posix_acl_access"), std::string::npos)
      << attributesBefore;
  // A file capability (version 2, CAP_NET_BIND_SERVICE permitted) belongs to
  // the old content and must not reach the new one.
  const unsigned char capability[20] = {0x00, 0x00, 0x00, 0x02, 0x00, 0x04};
  SKIP_UNLESS(::setxattr(installed.c_str(), "security.capability", capability,
                         sizeof capability, 0) == 0,
              std::string("needs a file capability set on tmpfs, which "
                          "takes the machine's root: ") +
                  std::strerror(errno));
  ASSERT_NE(outputOf(dump).find("security.capability"), std::string::npos);
  const mode_t modeBefore = lstatOf(installed).st_mode;
  writeFile(scratch_ / "source", "new");

  copyFile(scratch_ / "source", installed);

  EXPECT_EQ(readAll(installed), "new");
  EXPECT_EQ(outputOf(dump), attributesBefore) << "the ACL alone stays";
  EXPECT_EQ(outputOf("getfacl -n " + installed.string()), aclBefore);
  EXPECT_EQ(lstatOf(installed).st_mode, modeBefore);
  EXPECT_EQ(namesIn(installed.parent_path()),
            std::set<std::string>{"site.conf"});
}

TEST_P(KeepTest, ReplacedFileKeepsItsUserAttributes) {
  const fs::path installed = scratch_ / "install" / "site.conf";
  writeFile(installed, "old", 0640);
  SKIP_UNLESS(
      ::setxattr(installed.c_str(), "user.kestrune.note", "kept", 4, 0) == 0,
      std::string("needs user attributes on tmpfs (Linux 6.6 and later): ") +
          std::strerror(errno));
  const std::string dump =
      "getfattr --absolute-names -d -m - -e hex " + installed.string();
  const std::string attributesBefore = outputOf(dump);
  writeFile(scratch_ / "source", "new");

  copyFile(scratch_ / "source", installed);

  EXPECT_EQ(readAll(installed), "new");
  EXPECT_EQ(outputOf(dump), attributesBefore);
}

TEST_P(KeepTest, ReplacedFileOnAFileSystemWithoutExtendedAttributes) {
  const fs::path install = scratch_ / "install";
  mountFileSystem(install, "ramfs");
  writeFile(install / "conf", "old", 0604);
  ASSERT_NE(::setxattr((install / "conf").c_str(), "user.x", "x", 1, 0), 0)
      << "the fixture should hold no extended attributes";
  writeFile(scratch_ / "source", "new");

  copyFile(scratch_ / "source", install / "conf");

  EXPECT_EQ(readAll(install / "conf"), "new");
  EXPECT_EQ(lstatOf(install / "conf").st_mode, S_IFREG | 0604);
  EXPECT_EQ(namesIn(install), std::set<std::string>{"conf"});
}

TEST_P(KeepTest, ReplacedFileWhoseOwnerCannotBeKeptStaysAsItWas) {
  SKIP_UNLESS(realRoot(), NEEDS_REAL_ROOT);
  const fs::path install = scratch_ / "install";
  writeFile(install / "tool", "old");
  ASSERT_EQ(::chown((install / "tool").c_str(), 1234, 5678), 0);
  ASSERT_EQ(::chmod(install.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(scratch_.c_str(), 0755), 0);
  writeFile(scratch_ / "source", "new");
  const struct stat before = lstatOf(install / "tool");

  // An updater that is not root cannot give the copy another owner; the
  // child ends with what the install said.
  const int status = inChild([&] {
    if (::setgid(4321) != 0 || ::setuid(4321) != 0) {
      ::_exit(2);
    }
    ::_exit(installFile(scratch_ / "source", install / "tool"));
  });

  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), EPERM);
  const struct stat after = lstatOf(install / "tool");
  EXPECT_EQ(readAll(install / "tool"), "old");
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, 1234U);
  EXPECT_EQ(namesIn(install), std::set<std::string>{"tool"});
}

// The walk names files relative to open directories, so what it replaces
// keeps its attributes even where its whole path is longer than the system
// allows a path to be.
TEST_P(KeepTest, ReplacedFileKeepsItsAttributesPastThePathLimit) {
  const fs::path staging = scratch_ / "build";
  const fs::path install = scratch_ / "install";
  const std::string level(250, 'd');
  // Opens the chain of 20 levels below top, making what is missing.
  const auto openDeep = [&level](const fs::path& top) {
    fs::create_directories(top);
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
    for (int depth = 0; depth < 20 && fd >= 0; ++depth) {
      (void)::mkdirat(fd, level.c_str(), 0755);
      const int next = ::openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY);
      ::close(fd);
      fd = next;
    }
    return fd;
  };
  const auto writeAt = [](int dir, const char* content) {
    const int file = ::openat(dir, "conf", O_WRONLY | O_CREAT | O_TRUNC, 0640);
    EXPECT_EQ(::write(file, content, std::strlen(content)),
              static_cast<ssize_t>(std::strlen(content)));
    return file;
  };
  const int stagedDir = openDeep(staging);
  ::close(writeAt(stagedDir, "new"));
  ::close(stagedDir);
  const int installedDir = openDeep(install);
  ASSERT_GE(installedDir, 0);
  const int old = writeAt(installedDir, "old");
  const bool hasAttributes =
      ::fsetxattr(old, "user.kestrune.note", "kept", 4, 0) == 0;
  ::close(old);
  SKIP_UNLESS(hasAttributes,
              "needs user attributes on tmpfs (Linux 6.6 and later)");

  mirror::mirrorTree(staging, "", install);

  const int replaced = ::openat(installedDir, "conf", O_RDONLY);
  ::close(installedDir);
  ASSERT_GE(replaced, 0);
  char content[8] = {};
  char note[8] = {};
  EXPECT_EQ(::read(replaced, content, sizeof content), 3);
  EXPECT_STREQ(content, "new");
  EXPECT_EQ(::fgetxattr(replaced, "user.kestrune.note", note, sizeof note), 4);
  EXPECT_STREQ(note, "kept");
  ::close(replaced);
}

INSTANTIATE_TEST_SUITE_P(Staging, KeepTest, ::testing::Bool(), stagingModeName);

}  // namespace
