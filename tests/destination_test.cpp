// The destination and its links: what an install-tree name is found to
// hold, and that a file behind an installed link gets the content wherever
// the link leads, with the link kept.

#include "destination.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <tuple>
#include <vector>

#include "fixture.h"
#include "seam.h"
#include "tree_mirror.h"
#include "walk.h"

namespace {

using namespace testing_support;  // NOLINT(google-build-using-namespace)

// A bare MirrorTest: the cases below look at names and copy nothing, so they run once, not once
// per staging mode as DestinationTest's do.
class DestinationLookTest : public MirrorTest {};

// One look per kind of thing at a name, with the name that would receive
// the content.
TEST_F(DestinationLookTest, EachKindOfDestinationIsFoundAsItIs) {
  const fs::path install = scratch_ / "install";
  writeFile(install / "file", "a file");
  writeFile(install / "sub" / "target", "behind a link");
  writeFile(scratch_ / "mounted", "mounted over a name");
  writeFile(install / "mount", "under the mount");
  // A bind mount of one file over another: the name still shows a regular file, and only the mount
  // makes the expected answer MountPoint rather than File.
  ASSERT_EQ(::mount((scratch_ / "mounted").c_str(), (install / "mount").c_str(),
                    nullptr, MS_BIND, nullptr),
            0)
      << std::strerror(errno);
  // Recorded by hand, since this mount does not go through the fixture's helpers: TearDown has to
  // unmount it before it can remove the scratch directory.
  mounts_.push_back(install / "mount");
  fs::create_directories(install / "dir");
  ASSERT_EQ(::mkfifo((install / "fifo").c_str(), 0644), 0);
  fs::create_symlink("sub/target", install / "link");
  fs::create_symlink("sub/later", install / "dangling");
  // Names itself, so following it would never end; its row expects Unfollowable and gives no
  // receiving name.
  fs::create_symlink("loop", install / "loop");
  struct Row {
    const char* name;
    mirror::Found found;
    // The path expected in the result's name, or null where it is not checked. For a followed link
    // it is the link's directory joined with the link's text: "link" holds sub/target and is
    // looked up from ".", which gives "./sub/target".
    const char* receives;
  };
  for (const Row& row : {Row{"absent", mirror::Found::Nothing, "absent"},
                         Row{"file", mirror::Found::File, "file"},
                         Row{"mount", mirror::Found::MountPoint, "mount"},
                         Row{"dir", mirror::Found::NotAFile, "dir"},
                         Row{"fifo", mirror::Found::NotAFile, "fifo"},
                         Row{"link", mirror::Found::File, "./sub/target"},
                         Row{"dangling", mirror::Found::Nothing, "./sub/later"},
                         Row{"loop", mirror::Found::Unfollowable, nullptr}}) {
    SCOPED_TRACE(row.name);
    // Named relative to the open directory, as the walk names entries.
    const int dir = ::open(install.c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    const mirror::Destination at =
        mirror::examineDestination(mirror::NameAt{dir, row.name});
    ::close(dir);
    EXPECT_EQ(at.found, row.found);
    if (row.receives != nullptr) {
      EXPECT_EQ(at.name.path, row.receives);
    }
  }
}

// Runs each case twice, with seam::refuseUnnamedFiles false and true, so that links are shown to
// be followed alike in both staging modes.
class DestinationTest : public StagingModeTest {};

TEST_P(DestinationTest, InstalledLinkKeepsPointingAndItsTargetGetsTheContent) {
  writeFile(scratch_ / "source", "through the link");
  const fs::path install = scratch_ / "install";
  writeFile(install / "real" / "target", "old", 0604);
  fs::create_symlink("real/target", install / "relative");
  // An absolute link to a relative one: the copy goes from chained to relative to real/target, two
  // links before the file.
  fs::create_symlink(install / "relative", install / "chained");
  fs::create_symlink("real/not-yet", install / "dangling");

  for (const char* link : {"relative", "chained"}) {
    SCOPED_TRACE(link);
    // Put back for each link: otherwise the second pass would find the first pass's content and
    // succeed without copying anything.
    writeFile(install / "real" / "target", "old", 0604);
    copyFile(scratch_ / "source", install / link);
    EXPECT_TRUE(fs::is_symlink(install / link));
    EXPECT_EQ(readAll(install / "real" / "target"), "through the link");
    // 0604 differs from the source's 0644, so this shows that the target keeps its own mode rather
    // than taking the source's.
    EXPECT_EQ(lstatOf(install / "real" / "target").st_mode, S_IFREG | 0604);
  }
  copyFile(scratch_ / "source", install / "dangling");
  EXPECT_EQ(fs::read_symlink(install / "dangling"), "real/not-yet");
  EXPECT_EQ(readAll(install / "real" / "not-yet"), "through the link");
  EXPECT_EQ(namesIn(install / "real"),
            (std::set<std::string>{"target", "not-yet"}));
}

// Links that lead nowhere a file could be: a loop, a link to itself, and a
// chain longer than the kernel would follow (40), which ends in a file.
TEST_P(DestinationTest, LinksThatCannotBeFollowedAreLeftAlone) {
  writeFile(scratch_ / "source", "content");
  const fs::path install = scratch_ / "install";
  fs::create_directories(install);
  fs::create_symlink("loop-b", install / "loop-a");
  fs::create_symlink("loop-a", install / "loop-b");
  fs::create_symlink("self", install / "self");
  // chain0 leads to chain1 and so on up to chain40, which leads to the file chain41: 41 links to
  // follow from chain0, one past the limit of 40.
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

INSTANTIATE_TEST_SUITE_P(Staging, DestinationTest, ::testing::Bool(),
                         stagingModeName);

// The names the walk meets in the staged directory dir, in its order.
std::vector<std::string> walkOrder(const fs::path& dir) {
  std::vector<std::string> order;
  for (const auto& entry : fs::directory_iterator(dir)) {
    order.push_back(entry.path().filename());
  }
  return order;
}

class InstalledLinkInTheTreeTest : public MirrorTest {};

// An installed link that leads to another of the install tree's names, on
// its file system, takes the staged file itself: the name it led to keeps
// its bytes unless the release stages that name too, whichever order the
// walk meets the two names in. A link out of the tree, or onto another
// file system, is written through, and keeps pointing where it did.
TEST_F(InstalledLinkInTheTreeTest,
       LinkTakesTheStagedFileAndItsEndKeepsItsBytes) {
  const fs::path staging = scratch_ / "build";
  const fs::path install = scratch_ / "install";
  // A library chain replaced by a newer one.
  writeFile(install / "lib" / "libk.so.1.0.0", "libk 1", 0644);
  fs::create_symlink("libk.so.1.0.0", install / "lib" / "libk.so.1");
  fs::create_symlink("libk.so.1", install / "lib" / "libk.so");
  writeFile(staging / "lib" / "libk.so.2.0.0", "libk 2", 0644);
  fs::create_symlink("libk.so.2.0.0", staging / "lib" / "libk.so.2");
  fs::create_symlink("libk.so.2", staging / "lib" / "libk.so");
  // A link to a name the release stages too, the two met in both orders.
  for (const char* dir : {"one", "two"}) {
    writeFile(install / dir / "app.conf", "old conf", 0640);
    fs::create_symlink("app.conf", install / dir / "current");
  }
  writeFile(staging / "one" / "current", "new current");
  writeFile(staging / "one" / "app.conf", "new conf");
  writeFile(staging / "two" / "app.conf", "new conf");
  writeFile(staging / "two" / "current", "new current");
  ASSERT_NE(walkOrder(staging / "one"), walkOrder(staging / "two"))
      << "the walk must meet the two names in both orders";
  // Out of the tree, and onto another file system inside it.
  writeFile(scratch_ / "elsewhere" / "site.conf", "kept elsewhere", 0600);
  fs::create_symlink(scratch_ / "elsewhere" / "site.conf",
                     install / "site.conf");
  mountSmallFileSystem(install / "data", "1m");
  writeFile(install / "data" / "user.conf", "on its own file system", 0600);
  fs::create_symlink("data/user.conf", install / "user.conf");
  writeFile(staging / "site.conf", "new site");
  writeFile(staging / "user.conf", "new user");

  mirror::mirrorTree(staging, "", install);

  const auto tree = treeOf(install);
  const std::map<std::string, std::string> expected = {
      {"lib", "dir 493 0:0"},
      {"lib/libk.so", "file 420 0:0 libk 2"},
      {"lib/libk.so.2", "file 420 0:0 libk 2"},
      {"lib/libk.so.2.0.0", "file 420 0:0 libk 2"},
      {"lib/libk.so.1", "link 511 0:0 -> libk.so.1.0.0"},
      {"lib/libk.so.1.0.0", "file 420 0:0 libk 1"},
      {"one", "dir 493 0:0"},
      {"one/app.conf", "file 416 0:0 new conf"},
      {"one/current", "file 416 0:0 new current"},
      {"two", "dir 493 0:0"},
      {"two/app.conf", "file 416 0:0 new conf"},
      {"two/current", "file 416 0:0 new current"},
      {"site.conf",
       "link 511 0:0 -> " + (scratch_ / "elsewhere" / "site.conf").string()},
      {"data", "dir 1023 0:0"},
      {"data/user.conf", "file 384 0:0 new user"},
      {"user.conf", "link 511 0:0 -> data/user.conf"},
  };
  const auto owner =
      std::to_string(::geteuid()) + ":" + std::to_string(::getegid());
  for (const auto& [path, what] : expected) {
    std::string mine = what;
    mine.replace(mine.find("0:0"), 3, owner);
    EXPECT_EQ(tree.count(path) != 0 ? tree.at(path) : "(missing)", mine)
        << path;
  }
  EXPECT_EQ(tree.size(), expected.size());
  EXPECT_EQ(readAll(scratch_ / "elsewhere" / "site.conf"), "new site");
}

// Where an installed link sits, and where it leads.
enum class LinkDirectory { Plain, ReadOnly, Full };
// SameDirectory and ThroughParent both end at install/t, written as ./t and ../install/t;
// OtherFileSystem is an absolute path into a second tmpfs.
enum class LinkTarget { SameDirectory, ThroughParent, OtherFileSystem };

struct LinkCase {
  const char* name;
  LinkDirectory directory;
  LinkTarget target;
};

void PrintTo(const LinkCase& row, std::ostream* out) { *out << row.name; }

// StagingModeTest takes a plain bool, so this suite carries the staging mode as the second half of
// a tuple and sets the seam itself, after the base SetUp.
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
    // A file system of its own, since the read-only remount and the filling below act on the whole
    // of it and must not reach the rest of the scratch directory.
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
  // Only now, with the link in place: it could not be created once its directory is read-only.
  if (row.directory == LinkDirectory::ReadOnly) {
    remountReadOnly(install);
  } else if (row.directory == LinkDirectory::Full) {
    fill(install);
  }
  // Taken after fill, which leaves its own filler file in the directory.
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

// Five places in both staging modes make ten tests. The read-only and full directories are paired
// only with a target elsewhere, since a new copy could not be written beside a target inside them.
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

}  // namespace
