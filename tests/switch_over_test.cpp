// The switch and its record: a stop at any point of the switch, and the
// next start (the updater's, or the boot step's), leave the old release or
// the new one, never a mix; each row names the invariant of switch_over.h
// it holds. Every row runs on ext4 with its journal (a rename moves a
// change's area entry) and on ext2 (a change takes its name as a second
// link, and the switch is synced before its record goes).

#include "switch_over.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>

#include "fixture.h"
#include "names.h"
#include "seam.h"
#include "walk.h"

namespace {

using namespace testing_support;  // NOLINT(google-build-using-namespace)

class SwitchTest : public MirrorTest {
 protected:
  // Release 1.0 installed, 2.0 staged: replaced files, new ones, a new
  // directory with what it holds, a file the release leaves alone.
  void layOut() {
    for (const char* name : {"bin/app", "etc/app.conf", "www/index.html"}) {
      writeFile(install_ / name, std::string("1.0 ") + name);
      writeFile(staging_ / name, std::string("2.0 ") + name);
    }
    writeFile(staging_ / "www" / "new.js", "2.0 new.js");
    writeFile(staging_ / "share" / "new" / "a", "2.0 a");
    writeFile(install_ / "data" / "settings", "the user's own", 0600);
  }

  // What the install tree is, with the file system's own lost+found left
  // out.
  std::map<std::string, std::string> tree() {
    auto found = treeOf(install_);
    found.erase("lost+found");
    return found;
  }

  // Mirrors the release in a child, which stop() may end part way (a power
  // cut, as far as this process is concerned); its wait status.
  int mirror(const std::function<void()>& stop) {
    return inChild([&] {
      stop();
      mirror::mirrorTree(staging_, "", install_);
    });
  }

  fs::path staging_ = fs::path();
  fs::path install_ = fs::path();
};

// How a stop leaves what the switch had done.
struct Stop {
  const char* name;
  // Armed in the child before the update, or nullptr for no stop.
  std::function<void()> arm;
  // Done to the trees after the stop, before the next start.
  std::function<void(const fs::path& install)> after;
  // What the next start finds, and which release the tree then holds.
  mirror::Stopped found;
  bool newRelease;
};

TEST_F(SwitchTest, AnyStopAndTheNextStartLeaveTheOldReleaseOrTheNew) {
  SKIP_UNLESS(realRoot(), NEEDS_REAL_ROOT);
  const auto none = [](const fs::path&) {};
  const fs::path record = fs::path(mirror::HIDDEN_AREA) / "record";
  const Stop stops[] = {
      // Invariant 5: what a release never switched to left is removed.
      {"stopped while preparing, before the record",
       [] { seam::dieInMidCopy = true; }, none, mirror::Stopped::Abandoned,
       false},
      // Invariant 3: a record with every change still to make.
      {"stopped with every change still prepared",
       [] { seam::namesLeftAfterRecord = 0; }, none, mirror::Stopped::Finished,
       true},
      {"stopped with half the changes made",
       [] { seam::namesLeftAfterRecord = 2; }, none, mirror::Stopped::Finished,
       true},
      // Invariants 4 and 5: every change made, the record and areas left.
      {"stopped with every change made and the areas not yet removed",
       [] { seam::dieBeforeRemovingRecord = true; }, none,
       mirror::Stopped::Finished, true},
      // What a file system's check may leave of the areas: nothing of
      // them is installed, and nothing is lost of the installed release.
      {"a record whose areas a check has emptied",
       [] { seam::namesLeftAfterRecord = 0; },
       [](const fs::path& install) {
         for (const auto& entry :
              fs::directory_iterator(install / mirror::HIDDEN_AREA)) {
           if (entry.path().filename() != "record") {
             fs::remove_all(entry.path());
           }
         }
       },
       mirror::Stopped::Finished, false},
      // Invariant 2: a record that is not whole, or that someone else
      // could have written, is no record.
      {"a record cut short", [] { seam::namesLeftAfterRecord = 0; },
       [record](const fs::path& install) {
         fs::resize_file(install / record, fs::file_size(install / record) - 1);
       },
       mirror::Stopped::Abandoned, false},
      {"a record writable by others", [] { seam::namesLeftAfterRecord = 0; },
       [record](const fs::path& install) {
         ASSERT_EQ(::chmod((install / record).c_str(), 0666), 0);
       },
       mirror::Stopped::Abandoned, false},
      {"an area others can write to", [] { seam::namesLeftAfterRecord = 0; },
       [](const fs::path& install) {
         ASSERT_EQ(::chmod((install / mirror::HIDDEN_AREA).c_str(), 0707), 0);
       },
       mirror::Stopped::Abandoned, false},
  };
  for (const char* type : {"ext4", "ext2"}) {
    SCOPED_TRACE(type);
    // The trees each release leaves, as the update without a stop makes
    // them.
    staging_ = scratch_ / "build";
    install_ = scratch_ / "install";
    mountImage(install_, std::string("-t ") + type);
    layOut();
    const auto oldRelease = tree();
    ASSERT_EQ(mirror([] {}), 0);
    const auto newRelease = tree();
    ASSERT_NE(oldRelease, newRelease);
    unmountImage(install_);
    for (const Stop& stop : stops) {
      SCOPED_TRACE(stop.name);
      fs::remove_all(staging_);
      mountImage(install_, std::string("-t ") + type);
      layOut();

      const int status = mirror(stop.arm);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
          << "the stop must fall inside the update: " << status;
      stop.after(install_);
      std::size_t changes = 0;
      const mirror::Stopped found = mirror::finishStopped(install_, changes);

      EXPECT_EQ(found, stop.found);
      EXPECT_EQ(tree(), stop.newRelease ? newRelease : oldRelease);
      // A start with nothing left to finish finds nothing.
      EXPECT_EQ(mirror::finishStopped(install_, changes),
                mirror::Stopped::Nothing);
      unmountImage(install_);
    }
  }
}

// The updater's own start finishes a stopped switch before it prepares
// anything, whatever is staged then: here the same release again, which
// then finds every file installed already.
TEST_F(SwitchTest, UpdaterFinishesAStoppedSwitchBeforeItsOwn) {
  SKIP_UNLESS(realRoot(), NEEDS_REAL_ROOT);
  staging_ = scratch_ / "build";
  install_ = scratch_ / "install";
  mountImage(install_, "-t ext4");
  layOut();
  ASSERT_EQ(mirror([] {}), 0);
  const auto newRelease = tree();
  unmountImage(install_);
  mountImage(install_, "-t ext4");
  fs::remove_all(staging_);
  layOut();
  const int status = mirror([] { seam::namesLeftAfterRecord = 1; });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;

  ASSERT_EQ(mirror([] {}), 0);

  EXPECT_EQ(tree(), newRelease);
}

}  // namespace
