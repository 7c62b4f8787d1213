// What a replacement keeps of the file it replaces: owner, permission bits
// and extended attributes, put on the staged copy before it takes the name.
// It reads the installed file and changes only the copy open on fd.
#pragma once

#include <sys/stat.h>

#include <string>

#include "names.h"
#include "result.h"

namespace mirror {

// The copy open on fd takes over the installed file's owner and permission
// bits, each changed only where the copy differs; OK, or the error of the
// change that was refused (EPERM for an owner an unprivileged updater
// cannot give).
Errno keepOwnerAndMode(int fd, const struct statx& installed);

// The copy open on fd takes over the extended attributes of the installed
// file at installed (ACLs, security labels, user attributes), all but those
// that describe the old content; OK when there are none.
Errno keepExtendedAttributes(const NameAt& installed, int fd);

}  // namespace mirror
