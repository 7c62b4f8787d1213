// The switch: a prepared release (prepare.h) takes its names, and finishes
// itself. Before the first name changes, a record of every change the
// switch is to make is made durable in the install root's area; a start
// that finds such a record finishes that switch before it does anything
// else, however far a kill or a power cut let it get. The updater does so
// before it prepares a release, and the device's boot step (finish.cpp)
// before nginx and hostapd start: one protocol, written once, here.
//
// Its invariants, each of which a unit test's row names:
//   1. No installed name changes before every prepared copy, and every area
//      entry that names one, is on stable storage: one sync of each file
//      system that holds an area (Release::finish).
//   2. The record is written, and made durable, after 1 and before the
//      first name changes; where the one file system that holds every area
//      orders its writes, its bytes written out suffice, since no commit
//      can carry a name without it. A record that is not whole (its size
//      and its checksum), or that anyone but the updater's own user (root)
//      can have written, as its area, is no record (the staging tree's
//      rule, trust.h).
//   3. A change is made by giving its name what its area entry holds. Where
//      the file system orders its writes, a rename moves the entry out of
//      the area, so an entry still there is a change not made; where it
//      orders nothing but has hard links (ext2, ext4 without a journal), the
//      name is given as a second link and the entry stays until the switch
//      is durable, so that no cut can leave the copy on no name at all, and
//      a change whose name holds the entry's inode is made. Making every
//      change of a record again is what finishing a switch is.
//   4. The record goes only once every change is durable: at once where the
//      file system orders its writes (no later write reaches the disk before
//      an earlier one), after a sync where it orders nothing.
//   5. The areas go after the record. Areas with no record hold a release
//      that was never switched to: they are removed, and nothing of them is
//      installed.
// The switch changes no file's bytes, but for a copy installed on its own
// (copyEntry) where no rename can do.
#pragma once

#include <cstddef>
#include <string>

#include "prepare.h"

namespace mirror {

// Switches to what release has prepared (finish, record, changes, record
// and areas removed), and clears it. A release whose copies could not all
// be made durable is abandoned instead.
void switchTo(Release& release);

// Removes every area of release without switching anything: the installed
// tree stays the release that was there. Clears it.
void abandon(Release& release);

// What a start found of a switch that a kill or a power cut stopped.
enum class Stopped {
  Nothing,    // no area at the install root
  Finished,   // a record: its switch is finished, the areas removed
  Abandoned,  // areas without a record (or one it cannot trust or read):
              // removed, nothing installed
};

// Finishes, at a start, a switch that a kill or a power cut stopped in the
// install tree at installRoot (invariants 3 to 5), or removes the areas a
// release left that was never switched to. changes is set to how many
// changes the record held.
Stopped finishStopped(const std::string& installRoot, std::size_t& changes);

}  // namespace mirror
