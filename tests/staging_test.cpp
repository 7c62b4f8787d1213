// Staging a copy: unnamed where the file system allows it, under the
// directory's one hidden name where it does not; flushed before it has any
// name; and nothing but at most one hidden file left by a copy cut short.

#include "staging.h"

#include <csignal>

#include "fixture.h"
#include "seam.h"
#include "tree_mirror.h"

namespace {

using namespace testing_support;  // NOLINT(google-build-using-namespace)

class StagingFallbackTest : public MirrorTest {};

// The fallback cases below mean something only if the refusal reaches the
// mirror's own open calls, whichever name the build gives them.
TEST_F(StagingFallbackTest, RefusedUnnamedFileTakesTheNamedFallback) {
  writeFile(scratch_ / "source", "content");
  seam::refuseUnnamedFiles = true;

  copyFile(scratch_ / "source", scratch_ / "copy");

  EXPECT_GT(seam::unnamedFilesRefused, 0);
  EXPECT_EQ(readAll(scratch_ / "copy"), "content");
  EXPECT_EQ(namesIn(scratch_), (std::set<std::string>{"source", "copy"}));
}

class StagingTest : public StagingModeTest {};

// A copy cut short (here the process kills itself half way through the
// bytes) leaves nothing where the copy is unnamed, and at most one hidden
// file per directory where it is not, however often it happens; the next
// copy in that directory takes it over.
TEST_P(StagingTest, CopyCutShortLeavesAtMostOneHiddenFile) {
  writeFile(scratch_ / "source", std::string(std::size_t{1} << 20, 's'));
  const fs::path install = scratch_ / "install";
  fs::create_directories(install);
  const std::set<std::string> leftBehind =
      GetParam() ? std::set<std::string>{mirror::HIDDEN_NAME}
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
TEST_P(StagingTest, CopyIsFlushedBeforeItTakesAName) {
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

// Something that cannot be removed (here a directory with a file in it) at
// the hidden name does not stop replacements in that directory, and is
// left as it is.
TEST_P(StagingTest, DirectoryAtTheHiddenNameDoesNotStopReplacements) {
  const fs::path install = scratch_ / "install";
  writeFile(install / mirror::HIDDEN_NAME / "kept", "not the updater's");
  writeFile(install / (std::string(mirror::HIDDEN_NAME) + ".1"), "left over");
  writeFile(install / "conf", "old", 0640);
  writeFile(scratch_ / "source", "new");

  for (int round = 0; round < 2; ++round) {
    copyFile(scratch_ / "source", install / "conf");
    copyFile(scratch_ / "source", install / "new");
  }

  EXPECT_EQ(readAll(install / "conf"), "new");
  EXPECT_EQ(lstatOf(install / "conf").st_mode, S_IFREG | 0640);
  EXPECT_EQ(readAll(install / "new"), "new");
  EXPECT_EQ(readAll(install / mirror::HIDDEN_NAME / "kept"),
            "not the updater's");
  EXPECT_EQ(namesIn(install),
            (std::set<std::string>{mirror::HIDDEN_NAME, "conf", "new"}))
      << "the leftover copy under the second name is taken over";
}

TEST_P(StagingTest, FailedFlushKeepsPreviousFile) {
  writeFile(scratch_ / "source", "content");
  const fs::path install = scratch_ / "install";
  writeFile(install / "replaced", "old");
  seam::failFlushes = true;

  copyFile(scratch_ / "source", install / "replaced");
  copyFile(scratch_ / "source", install / "new");

  EXPECT_EQ(readAll(install / "replaced"), "old");
  EXPECT_EQ(namesIn(install), std::set<std::string>{"replaced"});
}

INSTANTIATE_TEST_SUITE_P(Fallback, StagingTest, ::testing::Bool(),
                         stagingModeName);

}  // namespace
