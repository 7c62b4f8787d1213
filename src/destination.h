// The destination and its links: what an install-tree name holds, decided
// once, with installed links followed to see where they lead, and the name
// that receives the content. It only looks (statx, readlink, and the
// directories a link leads to, opened O_PATH to find where they are); it
// writes and removes nothing.
#pragma once

#include <sys/stat.h>

#include <string>

#include "directory.h"
#include "names.h"

namespace mirror {

// What a destination name holds once links are followed.
enum class Found {
  Nothing,       // no file: the copy takes the name
  File,          // a regular file: replaced in one rename
  MountPoint,    // a regular file mounted over the name: rewritten in place
  NotAFile,      // a directory, FIFO, socket or device: left alone
  Unfollowable,  // a chain of links too long or looping, or a name that
                 // cannot be looked at: left alone
  // An installed link whose end lies in the install tree, on its file
  // system: the copy takes the link's own name, and the name it led to
  // keeps its bytes. Whatever the link led to, so that what a release
  // installs never depends on the order in which it meets its names.
  Link,
};

struct Destination {
  Found found = Found::Unfollowable;
  // The name that receives the content: the destination, or the end of the
  // links it leads through where they leave the install tree.
  NameAt name;
  // What is there, for a file or a mount point; for a link, the regular
  // file at its end, if that is what it leads to.
  struct statx info {};
  // The file whose owner, mode and extended attributes a replacement
  // keeps: the file replaced, or the regular file at a link's end; path
  // empty where there is none (a link to anything else), and the copy
  // then gets a new file's mode.
  NameAt keepFrom;
};

// True for a file or directory the kernel lets no one change: immutable,
// or only to be appended to (a directory so marked takes no rename).
bool locked(const struct statx& info);

// Decides what is at destination. Installed links are followed by hand,
// dangling ones included, one look per hop and no more hops than the kernel
// follows. A link whose end is within root (the install root), on root's
// file system, is Found::Link; one that leads anywhere else (out of the
// tree, or onto another file system, as a device keeps a configuration
// elsewhere) keeps pointing where it did, and the name at its end receives
// the content, as does a file mounted over the name at its end. With no
// root (all zero), every link leads elsewhere.
Destination examineDestination(const NameAt& destination,
                               const DirId& root = {});

}  // namespace mirror
