// What a copy keeps or takes: a replacement keeps the owner, permission
// bits and extended attributes of the file it replaces, put on the staged
// copy before it takes the name; a new file takes the staged file's
// permission bits. It reads the installed file and changes only the copy
// open on fd.
#pragma once

#include <sys/stat.h>

#include <string>

#include "names.h"
#include "result.h"

namespace mirror {

// A copy that replaces a file takes that file's mode before it is named;
// until then it has the plain creation mode.
inline constexpr mode_t CREATION_MODE = 0666;

// The mode a new file is created with: the staged file's permission bits,
// less the file-creation mask, as cp gives a file it creates. A program
// arrives executable and a private key private. Set-user-ID and
// set-group-ID are not carried over, as cp without -p does not: a release
// that adds one makes no program privileged unseen.
inline mode_t newFileMode(const struct stat& source) {
  return source.st_mode & 0777;
}

// The copy open on fd takes over the installed file's owner and permission
// bits, each changed only where the copy differs; OK, or the error of the
// change that was refused (EPERM for an owner an unprivileged updater
// cannot give).
Errno keepOwnerAndMode(int fd, const struct statx& installed);

// The copy open on fd takes over the extended attributes of the installed
// file at installed (ACLs, security labels, user attributes), all but those
// that describe the old content; OK when there are none.
Errno keepExtendedAttributes(const NameAt& installed, int fd);

// Both of the above: all a replacement keeps of the installed file at
// installed, which info describes. A copy that cannot keep all of it is not
// to be installed.
Errno keepWhatAReplacementKeeps(int fd, const NameAt& installed,
                                const struct statx& info);

}  // namespace mirror
