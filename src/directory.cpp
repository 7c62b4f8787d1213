// Directories as the mirror reads them (see directory.h).

#include "directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace mirror {
namespace {

constexpr std::size_t ENTRY_BUFFER_SIZE = std::size_t{32} * 1024;

// Unlinks every entry of the directory open on directory that is not a
// directory; the name of the first directory among them, or "" when none is
// left.
std::string unlinkFiles(int directory) {
  // What cannot be read stays, and the removal of the directory then fails.
  std::string entries;
  (void)readEntries(directory, entries);
  for (std::size_t at = 0; at < entries.size();) {
    const char* name = entries.c_str() + at + 1;
    at += std::strlen(name) + 2;
    if (::unlinkat(directory, name, 0) != 0 && errno == EISDIR) {
      return name;
    }
  }
  return {};
}

}  // namespace

Fd openDirectory(int parent, const char* name) {
  return Fd(
      ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

DirId idOf(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return {};
  }
  return DirId{info.st_dev, info.st_ino};
}

bool same(const DirId& a, const DirId& b) {
  return a.ino != 0 && a.dev == b.dev && a.ino == b.ino;
}

bool within(const NameAt& directory, const DirId& root) {
  Fd at(::openat(directory.dir, directory.path.c_str(),
                 O_PATH | O_DIRECTORY | O_CLOEXEC));
  while (at.valid()) {
    const DirId id = idOf(at.get());
    if (id.ino == 0 || id.dev != root.dev) {
      return false;
    }
    if (same(id, root)) {
      return true;
    }
    Fd up(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    // The top of the name space is its own parent.
    if (!up.valid() || same(idOf(up.get()), id)) {
      return false;
    }
    at = std::move(up);
  }
  return false;
}

Errno readEntries(int fd, std::string& entries) {
  alignas(dirent64) static char buffer[ENTRY_BUFFER_SIZE];
  entries.clear();
  for (;;) {
    const ssize_t got = ::getdents64(fd, buffer, sizeof buffer);
    if (got < 0) {
      return lastError();
    }
    if (got == 0) {
      return OK;
    }
    for (ssize_t at = 0; at < got;) {
      // Each record starts where the kernel aligned it for this type.
      const auto* entry =
          static_cast<const dirent64*>(static_cast<const void*>(buffer + at));
      at += entry->d_reclen;
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) {
        entries.append(1, static_cast<char>(entry->d_type))
            .append(name, std::strlen(name) + 1);
      }
    }
  }
}

Errno removeTree(int parent, const char* name) {
  if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) {
    return OK;
  }
  if (errno != EISDIR) {
    return lastError();
  }
  // The names from name down to the directory open on current.
  std::vector<std::string> path{name};
  Fd current = openDirectory(parent, name);
  while (current.valid()) {
    const std::string below = unlinkFiles(current.get());
    if (!below.empty()) {
      Fd next = openDirectory(current.get(), below.c_str());
      if (!next.valid()) {
        return lastError();
      }
      current = std::move(next);
      path.push_back(below);
      continue;
    }
    // Empty now: removed from the directory above it.
    const std::string done = std::move(path.back());
    path.pop_back();
    if (path.empty()) {
      current.reset(-1);
      return ::unlinkat(parent, done.c_str(), AT_REMOVEDIR) == 0 ? OK
                                                                 : lastError();
    }
    Fd up(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!up.valid() || ::unlinkat(up.get(), done.c_str(), AT_REMOVEDIR) != 0) {
      return lastError();
    }
    current = std::move(up);
  }
  return lastError();
}

}  // namespace mirror
