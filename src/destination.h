// The destination and its links: what an install-tree name holds, decided
// once, with installed links followed to the name that receives the
// content. It only looks (statx, readlink); it opens, writes and removes
// nothing.
#pragma once

#include <sys/stat.h>

#include <string>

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
};

struct Destination {
  Found found = Found::Unfollowable;
  // The name that receives the content: the destination, or the end of the
  // links it leads through.
  NameAt name;
  // What is there, for a file or a mount point.
  struct statx info {};
};

// Decides what is at destination. Installed links are followed by hand,
// dangling ones included, so that a link keeps pointing where it did and the
// name at its end receives the content; one look per hop, and no more hops than
// the kernel follows.
Destination examineDestination(const NameAt& destination);

}  // namespace mirror
