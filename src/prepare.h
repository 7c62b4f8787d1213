// Preparing a release: every copy that changes the install tree is written
// whole in the hidden area of the directory it is for (HIDDEN_AREA,
// names.h) and made durable there, and the changes the switch is to make
// are listed in walk order (switch_over.h). No installed name changes while
// a release is prepared: a kill, an error or a power cut leaves the
// installed tree as it was, apart from the hidden areas, which the next run
// removes before it prepares anything.
//
// The area is a directory of its own in each install directory, rather than
// one at the install root: a copy is renamed within the directory it is
// for, so the rename never crosses a mount (a bind-mounted directory, or an
// installed link to another file system, would refuse it), and the area is
// on the file system whose flush rule the copy follows. It is made 0700, so
// that the web server and every other user of the tree see nothing of a
// release until it is switched, and a staged entry with its name is never
// installed. A new directory is prepared whole inside its parent's area, so
// that a new subtree takes its place in one rename.
#pragma once

#include <sys/types.h>

#include <cstddef>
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
#include "write_out.h"

namespace mirror {

// One change the switch makes: the prepared copy (or directory) of that
// name in the hidden area of an install directory takes the same name in
// the directory.
struct Change {
  enum class Kind {
    New,           // a new file: takes a name nothing has
    Replacement,   // takes the name of the file it replaces, in one rename
    NewDirectory,  // a new directory, prepared whole: takes a name nothing has
    // Installed as a file is on its own (copyEntry), from the prepared
    // copy: a name that is an installed link leading elsewhere, or a file
    // mounted over the name, which no rename can replace.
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
  bool hasArea = false;
  bool hasReplacedArea = false;
};

class Release {
 public:
  // A release into the install root open on root (O_PATH will do), whose
  // flush rule is flush. It keeps a descriptor of its own on the root.
  Release(int root, Flush flush);

  // Records the install directory open on fd, named name in the recorded
  // directory parent, and removes what a run cut short left in its area.
  // Its index. A directory recorded already, which the walk reached by
  // another path (an installed link to it, or a bind mount), keeps its
  // index and its area, and again is then true.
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
  // made it already through another path) and opened (O_PATH) on made.
  // EEXIST, with nothing made, where something has the name already.
  Errno prepareDirectory(std::size_t directory, int install, const char* name,
                         Fd& made);

  // Waits for the copies written so far, and closes them: their
  // descriptors are given back. OK, or the first error of a write-out,
  // after which nothing of the release may be switched.
  Errno settle();

  // Puts every prepared copy, and the area entries that name them, on
  // stable storage: OK, or the first error, after which nothing of the
  // release may be switched.
  Errno finish();

  [[nodiscard]] int root() const { return root_.get(); }
  [[nodiscard]] const std::vector<Change>& changes() const { return changes_; }
  [[nodiscard]] const std::vector<InstalledDirectory>& directories() const {
    return directories_;
  }
  // Syncs each file system that holds an area (none that keeps nothing
  // across a power cut): OK, or the first error.
  [[nodiscard]] Errno syncFileSystems() const;
  // Forgets every change and area, once the switch has made them.
  void clear();
  // True once a write-out has failed: the release cannot be switched.
  [[nodiscard]] bool lost() const { return lost_ != OK; }

 private:
  Errno area(std::size_t directory, int install);
  Errno hold(Fd copy, Flush flush, off_t size);
  Errno keepReplaced(std::size_t directory, int install, Change& change);

  Fd root_;
  std::vector<InstalledDirectory> directories_;
  // Each recorded directory's index, by the directory it is.
  std::map<std::pair<dev_t, ino_t>, std::size_t> indexOf_;
  std::vector<Change> changes_;
  // The area last used, and the directory it is in.
  std::size_t areaOf_ = 0;
  Fd area_;
  // One area per file system that holds one, open for syncing it.
  std::vector<std::pair<dev_t, Fd>> fileSystems_;
  WriteOuts writeOuts_;
  // The first error a write-out reported.
  Errno lost_ = OK;
};

}  // namespace mirror
