// kestrune-finish: the device's boot step. Run once at every boot, as root,
// once the file system that holds the install tree is mounted (and, where
// it has a check, checked) and before nginx and hostapd start: it finishes
// a switch to a release that a power cut or a kill stopped, or removes what
// a release that was never switched to left (switch_over.h), so that the
// services start on one release, whole. It takes no arguments and reads no
// environment. Where there is something to do on an install tree mounted
// read-only, it remounts it read-write as the updater does, and read-only
// again when it is done. It says what it did on standard error, one line,
// when it did anything; its exit status is 0 unless it could not look.

#include <sys/statvfs.h>
#include <unistd.h>

#include <string>

#include "commands.h"
#include "names.h"
#include "switch_over.h"
#include "tree_mirror.h"

namespace {

void say(const std::string& line) {
  const std::string text = "kestrune-finish: " + line + "\n";
  // Nothing is left to do where the line cannot be written.
  if (::write(2, text.data(), text.size()) < 0) {
    return;
  }
}

}  // namespace

int main() {
  // The remount gets the environment the updater gives its commands.
  mirror::useCommandEnvironment();
  const std::string area = std::string(DST_ROOT) + "/" + mirror::HIDDEN_AREA;
  if (::access(area.c_str(), F_OK) != 0) {
    return 0;
  }
  struct statvfs mounted {};
  const bool readOnly =
      ::statvfs(DST_ROOT, &mounted) == 0 && (mounted.f_flag & ST_RDONLY) != 0;
  if (readOnly) {
    mirror::runCommand("mount -o rw,remount /opt/kestrune");
  }
  std::size_t changes = 0;
  const mirror::Stopped found = mirror::finishStopped(DST_ROOT, changes);
  if (readOnly) {
    mirror::runCommand("mount -o ro,remount /opt/kestrune");
  }
  switch (found) {
    case mirror::Stopped::Finished:
      say("finished the switch to the release a stop left prepared (" +
          std::to_string(changes) + " changes)");
      break;
    case mirror::Stopped::Abandoned:
      say("removed what a release that was never switched to left");
      break;
    case mirror::Stopped::Nothing:
      break;
  }
  return 0;
}
