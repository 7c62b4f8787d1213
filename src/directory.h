// Directories as the mirror reads them: a directory's entries read whole,
// which directory a descriptor is open on, and the removal of a tree that is
// the updater's own (a hidden area). It never makes a directory.
#pragma once

#include <sys/types.h>

#include <string>

#include "descriptor.h"
#include "names.h"
#include "result.h"

namespace mirror {

// Which directory a descriptor is open on.
struct DirId {
  dev_t dev = 0;
  ino_t ino = 0;
};

// The directory open on fd; all zero when it cannot be looked at.
DirId idOf(int fd);

// True when both name the same directory, and it was known.
bool same(const DirId& a, const DirId& b);

// True when the directory at directory (a path relative to an open
// directory, links followed) is root or lies below it, on root's own file
// system: it goes up through ".." until it meets root, leaves root's file
// system or reaches the top.
bool within(const NameAt& directory, const DirId& root);

// The directory name below parent, open for reading; never through a link,
// so that what is read is what has that name.
Fd openDirectory(int parent, const char* name);

// Every entry of the directory open on fd (for reading) but "." and "..", in
// the order the file system gives them, into entries: each as its type (as
// the directory reports it, DT_UNKNOWN if it does not), its name and a NUL,
// one after the other. OK, or the error of the read that failed, with
// entries holding those read before it.
Errno readEntries(int fd, std::string& entries);

// Removes name in the directory open on parent, whatever it is: a file or a
// link is unlinked, a directory emptied first, depth first, with two
// descriptors however deep it is. OK when nothing has the name any more. For
// the updater's own trees only: it goes back up through "..", which is the
// directory it came from only where nothing else moves directories.
Errno removeTree(int parent, const char* name);

}  // namespace mirror
