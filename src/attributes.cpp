// What a replacement keeps (see attributes.h).

#include "attributes.h"

#include <fcntl.h>
#include <linux/limits.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <string>

namespace mirror {
namespace {

// Extended attributes that describe the old content rather than the file:
// file capabilities, which a write in place drops too, and the integrity
// measurements of IMA and EVM. New content must not inherit them.
constexpr const char* CONTENT_ATTRIBUTES[] = {"security.capability",
                                              "security.ima", "security.evm"};

bool describesContent(const char* attribute) {
  return std::any_of(std::begin(CONTENT_ATTRIBUTES),
                     std::end(CONTENT_ATTRIBUTES),
                     [attribute](const char* name) {
                       return std::strcmp(name, attribute) == 0;
                     });
}

}  // namespace

// The owner goes first, since changing it clears set-id bits.
Errno keepOwnerAndMode(int fd, const struct statx& installed) {
  struct stat staged {};
  if (::fstat(fd, &staged) != 0) {
    return lastError();
  }
  const bool sameOwner =
      staged.st_uid == installed.stx_uid && staged.st_gid == installed.stx_gid;
  if (!sameOwner && ::fchown(fd, installed.stx_uid, installed.stx_gid) != 0) {
    return lastError();
  }
  const mode_t mode = installed.stx_mode & 07777;
  if (sameOwner && (staged.st_mode & 07777) == mode) {
    return OK;
  }
  return ::fchmod(fd, mode) == 0 ? OK : lastError();
}

// One call when there are none. The calls for the attributes of a name take
// no directory: a name relative to an open directory is reached through
// that directory's entry in /proc, which every device with a killall
// has, whatever the length of its whole path.
Errno keepExtendedAttributes(const NameAt& installed, int fd) {
  const std::string path = installed.dir == AT_FDCWD || installed.path[0] == '/'
                               ? installed.path
                               : "/proc/self/fd/" +
                                     std::to_string(installed.dir) + "/" +
                                     installed.path;
  static char names[XATTR_LIST_MAX];
  const ssize_t length = ::llistxattr(path.c_str(), names, sizeof names);
  // None, or a file system without them: nothing to keep.
  if (length == 0 || (length < 0 && errno == ENOTSUP)) {
    return OK;
  }
  if (length < 0) {
    return lastError();
  }
  static char value[XATTR_SIZE_MAX];
  for (const char* name = names; name < names + length;
       name += std::strlen(name) + 1) {
    if (describesContent(name)) {
      continue;
    }
    const ssize_t size = ::lgetxattr(path.c_str(), name, value, sizeof value);
    if (size < 0 ||
        ::fsetxattr(fd, name, value, static_cast<std::size_t>(size), 0) != 0) {
      return lastError();
    }
  }
  return OK;
}

Errno keepWhatAReplacementKeeps(int fd, const NameAt& installed,
                                const struct statx& info) {
  if (const Errno error = keepOwnerAndMode(fd, info); error != OK) {
    return error;
  }
  return keepExtendedAttributes(installed, fd);
}

}  // namespace mirror
