// The destination and its links (see destination.h).

#include "destination.h"

#include <cerrno>
#include <cstddef>

namespace mirror {
namespace {

// The kernel gives up on a chain of links after as many hops (ELOOP).
constexpr int MAX_LINK_HOPS = 40;

// Where a link's target leads from path: itself when absolute, else beside
// the link.
std::string follow(const std::string& path, const std::string& target) {
  return target[0] == '/' ? target : joinPath(parentOf(path), target.c_str());
}

bool isMountPoint(const struct statx& info) {
  return (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
         (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// What destination holds, links followed to their end.
Destination followed(const NameAt& destination) {
  Destination found{Found::Unfollowable, destination, {}, {}};
  struct statx& info = found.info;
  for (int hop = 0; hop <= MAX_LINK_HOPS; ++hop) {
    if (::statx(found.name.dir, found.name.path.c_str(), AT_SYMLINK_NOFOLLOW,
                STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_SIZE,
                &info) != 0) {
      found.found = errno == ENOENT ? Found::Nothing : Found::Unfollowable;
      return found;
    }
    if (S_ISREG(info.stx_mode)) {
      found.found = isMountPoint(info) ? Found::MountPoint : Found::File;
      found.keepFrom = found.name;
      return found;
    }
    if (!S_ISLNK(info.stx_mode)) {
      found.found = Found::NotAFile;
      return found;
    }
    const std::string target =
        readLink(found.name, static_cast<std::size_t>(info.stx_size));
    if (target.empty()) {
      found.found = Found::Unfollowable;
      return found;
    }
    found.name.path = follow(found.name.path, target);
  }
  found.found = Found::Unfollowable;
  return found;
}

}  // namespace

bool locked(const struct statx& info) {
  constexpr auto flags = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
  return (info.stx_attributes & info.stx_attributes_mask & flags) != 0;
}

Destination examineDestination(const NameAt& destination, const DirId& root) {
  Destination found = followed(destination);
  const bool throughLinks = found.name.path != destination.path;
  if (!throughLinks || found.found == Found::Unfollowable ||
      found.found == Found::MountPoint || root.ino == 0 ||
      !within(parentName(found.name), root)) {
    return found;
  }
  // The link's end is one of the install tree's own names: the copy takes
  // the link's name, keeping what a replacement keeps of a file at the end.
  Destination link{Found::Link, destination, {}, {}};
  if (found.found == Found::File) {
    link.info = found.info;
    link.keepFrom = found.name;
  }
  return link;
}

}  // namespace mirror
