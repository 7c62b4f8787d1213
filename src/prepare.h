// Preparing a release: every copy that changes the install tree is written
// whole in a hidden area (HIDDEN_AREA, names.h) and the changes the switch
// is to make are listed in walk order (switch_over.h). No installed name
// changes while a release is prepared: a kill, an error or a power cut
// leaves the installed tree as it was, apart from the hidden areas, which
// the next start removes (switch_over.h: the record decides).
//
// One area per mount, at the top of the mount within the install tree (the
// install root, or a directory mounted inside it), rather than one in each
// install directory:
//   - a copy is renamed within its mount, so the rename never crosses one
//     (a bind-mounted directory, or an installed link to another file
//     system, would refuse it), and the area is on the file system whose
//     rule its copies follow;
//   - the prepare adds a name to one installed directory only, the area's,
//     and, where the file system orders none of its writes (ext2, ext4
//     without a journal, vfat), makes that name durable before anything is
//     written into the area. A name added to a full directory can make the
//     file system rebuild the directory (ext4's driver turns a full
//     one-block directory into an indexed one), and there a cut that keeps
//     part of that rebuild loses every name the directory held: an area in
//     each directory did that to directories of the installed release, at
//     random points of the whole prepare. Now only the one name is at
//     risk, for the moment of one flush, before any copy exists.
// The area is 0700, so that the web server and every other user of the tree
// see nothing of a release until it is switched, and the walk never installs
// a staged entry with its name. Its entries are named by their change's
// number (a new directory is prepared whole as one of them, so that a new
// subtree takes its place in one rename); where nothing orders the file
// system's writes, the second names of replaced files are in its
// REPLACED_AREA.
//
// Nothing is flushed copy by copy, and no copy's write-out is started on
// its own: the kernel writes the copies out as it sees fit, and one sync of
// each file system that holds an area (finish) makes the whole release
// durable before the switch writes its record. Starting each copy's
// write-out as it was written sent the disk a request per small file and
// made a release of many small files slower on the board, never a large
// one faster. The one-file-at-a-time fallback (install_file.h) keeps its
// per-file rule.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "descriptor.h"
#include "directory.h"
#include "durability.h"
#include "install_file.h"
#include "names.h"
#include "result.h"

namespace mirror {

// One change the switch makes: the prepared copy (or directory) in its
// area, named by the change's number, takes its name in its install
// directory.
struct Change {
  enum class Kind {
    New,           // a new file: takes a name nothing has
    Replacement,   // takes the name of what it replaces, in one rename
    NewDirectory,  // a new directory, prepared whole: takes a name nothing has
    // A new directory made by the switch itself, empty, where nothing
    // orders the file system's writes: there no directory is ever renamed
    // (a cut between the two entries a rename writes can leave it with two
    // parents, or none), and what it holds takes its names as every other
    // change does.
    MakeDirectory,
    // Installed as a file is on its own (copyEntry), from the prepared
    // copy: a name that is an installed link leading out of the tree, or a
    // file mounted over the name, which no rename can replace.
    OnItsOwn,
  };
  Kind kind = Kind::New;
  std::size_t directory = 0;  // the index of its install directory
  std::string name;
  // A replaced file that could not be given a second name (a file system
  // without hard links) is moved aside into the area by the switch, just
  // before its replacement takes the name.
  bool setAside = false;
};

// An install directory the walk went into, as the switch finds it again:
// by its name in its parent, from the install root (index 0).
struct InstalledDirectory {
  std::size_t parent = 0;
  std::string name;
  DirId id;
  Flush flush = Flush::Fdatasync;
  // The install directory at the top of its mount, which holds the area
  // of every directory of that mount.
  std::size_t areaAt = 0;
  // Reached by more than one path (an installed link to it, a bind mount).
  bool reachedAgain = false;
  // Immutable or append-only: no change can take a name in it.
  bool locked = false;
  // A new directory the switch makes (Change::Kind::MakeDirectory): not
  // there yet while the release is prepared.
  bool made = false;
};

// The name of change number index in its area: its number.
std::string areaName(std::size_t index);

class Release {
 public:
  // The mount a recorded directory is on, as far as the kernel tells it:
  // its id (0 where none is given), its file system, and whether the
  // directory is the mount's root. Each mount in the install tree has an
  // area of its own, since no rename crosses two.
  struct Mount {
    std::uint64_t id;
    dev_t dev;
    bool root;
  };

  // A release into the install root open on root (O_PATH will do), whose
  // flush rule is flush. It keeps a descriptor of its own on the root.
  Release(int root, Flush flush);

  // Records the install directory open on fd, named name in the recorded
  // directory parent, and removes an area a run cut short left in it. Its
  // index. A directory recorded already, which the walk reached by another
  // path (an installed link to it, or a bind mount), keeps its index, and
  // again is then true.
  std::size_t addDirectory(std::size_t parent, const std::string& name, int fd,
                           Flush flush, bool& again);

  // Prepares the staged entry at source for the name destination.path in
  // the recorded directory directory, open on destination.dir. OK when it
  // is prepared or is installed already, or when this release has prepared
  // the same bytes for that name already (through another path to the
  // directory); otherwise the error copyEntry would give, or EEXIST where
  // this release prepared other bytes for the name, with nothing prepared
  // for it.
  Errno prepare(const NameAt& source, unsigned char type, std::size_t directory,
                const NameAt& destination, const InstallDir& installDir);

  // Prepares the staged entry at source at its own name inside a new
  // directory that is being prepared whole (destination.dir is open on it),
  // as prepare() does.
  Errno prepareInNew(const NameAt& source, unsigned char type,
                     const NameAt& destination, const InstallDir& installDir);

  // A new directory of that name for the recorded directory directory,
  // open on install, made in its area (or found there, where this release
  // made it already through another path) and opened (O_PATH) on made;
  // or, where nothing orders the file system's writes, recorded as one
  // the switch makes, its index in recorded (made then stays closed).
  // EEXIST, with nothing made, where something has the name already.
  Errno prepareDirectory(std::size_t directory, int install, const char* name,
                         Fd& made, std::size_t& recorded);

  // Puts every prepared copy, and the areas' entries that name them, on
  // stable storage, one sync of each file system that holds an area: OK,
  // or the first error, after which nothing of the release may be
  // switched.
  Errno finish();

  [[nodiscard]] int root() const { return root_.get(); }
  [[nodiscard]] const std::vector<Change>& changes() const { return changes_; }
  [[nodiscard]] const std::vector<InstalledDirectory>& directories() const {
    return directories_;
  }
  // The install directories that hold an area, by index.
  [[nodiscard]] std::vector<std::size_t> areas() const;
  // The area of the install root, made where it is missing (the switch
  // writes its record there): open, or -1 with errno set.
  int rootArea();
  // Forgets every change and area, once the switch or an abandon has
  // dealt with them.
  void clear();
  // True once a copy could not be written out: nothing of the release may
  // be switched.
  [[nodiscard]] bool lost() const { return lost_ != OK; }

 private:
  struct Area {
    std::size_t at;  // the install directory that holds it
    Fd fd;
    // Its changes take their names as second links (switch_over.h's
    // invariant 3), and its new directories are made by the switch.
    bool byLinks = false;
    bool hasReplaced = false;
  };
  Area* areaToChange(std::size_t directory, Errno& error);
  Area* areaFor(std::size_t directory, Errno& error);
  Errno hold(Fd copy);
  Errno keepReplaced(Area& area, int install, Change& change);
  [[nodiscard]] const Change* preparedAlready(std::size_t directory,
                                              const std::string& name) const;
  Errno madeBySwitch(std::size_t directory, const char* name,
                     const Change* already, std::size_t& recorded);

  Fd root_;
  std::vector<InstalledDirectory> directories_;
  // Each recorded directory's index, by the directory it is.
  std::map<std::pair<dev_t, ino_t>, std::size_t> indexOf_;
  // Each recorded directory's mount.
  std::vector<Mount> mounts_;
  // The recorded directories at the top of a mount, open (O_PATH), where
  // an area may be made.
  std::vector<std::pair<std::size_t, Fd>> tops_;
  std::vector<Change> changes_;
  std::vector<Area> areas_;
  // The first error a copy reported.
  Errno lost_ = OK;
};

}  // namespace mirror
