// Staging (see staging.h).

#include "staging.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "byte_copy.h"

namespace mirror {
namespace {

// Gives the directory's hidden name to a copy by put(name), which fails
// with EEXIST while the name is taken, and says which name it gave. Only a
// copy cut short leaves a file under that name, so it is removed and the
// name placed once more; a name that something else keeps (a directory,
// which unlink refuses) is passed over for the next.
template <typename Put>
Errno atHiddenName(const NameAt& directory, const Put& put, NameAt& given) {
  Errno result = EEXIST;
  for (const char* hidden : HIDDEN_NAMES) {
    if (result != EEXIST) {
      break;
    }
    const NameAt name{directory.dir, joinPath(directory.path, hidden)};
    result = put(name);
    if (result == EEXIST && ::unlinkat(name.dir, name.path.c_str(), 0) == 0) {
      result = put(name);
    }
    if (result == OK) {
      given = name;
    }
  }
  return result;
}

}  // namespace

StagedCopy::~StagedCopy() {
  if (!placed && !hidden.path.empty()) {
    // Nothing is left to undo if it is already gone.
    (void)::unlinkat(hidden.dir, hidden.path.c_str(), 0);
  }
}

Errno stageCopy(Fd& in, const struct stat& source, off_t largestFile,
                const NameAt& directory, Flush flush, mode_t mode,
                StagedCopy& staged) {
  staged.fd.reset(::openat(directory.dir, directory.path.c_str(),
                           O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
  // Some file systems cannot hold unnamed files: the copy is made under the
  // directory's hidden name instead.
  if (!staged.fd.valid()) {
    const Errno opened = atHiddenName(
        directory,
        [&staged, mode](const NameAt& at) {
          staged.fd.reset(::openat(
              at.dir, at.path.c_str(),
              O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
          return staged.fd.valid() ? OK : lastError();
        },
        staged.hidden);
    if (opened != OK) {
      return opened;
    }
  }
  if (const Errno copied = copyWhole(in, source, largestFile, staged.fd.get());
      copied != OK) {
    return copied;
  }
  return flushData(staged.fd.get(), flush);
}

Errno copyWhole(Fd& in, const struct stat& source, off_t largestFile, int out) {
  // Holes are looked for only where the source has fewer blocks than its
  // length needs, so that a file without holes costs nothing more.
  const bool sparse =
      static_cast<off_t>(source.st_blocks) * 512 < source.st_size;
  const Errno copied = copyBytes(in.get(), out, source.st_size, largestFile,
                                 sparse ? Holes::Keep : Holes::WriteOut);
  in.reset(-1);
  return copied;
}

Errno nameStaged(StagedCopy& staged, const NameAt& directory) {
  if (!staged.hidden.path.empty()) {
    return OK;
  }
  const int fd = staged.fd.get();
  return atHiddenName(
      directory, [fd](const NameAt& at) { return linkStaged(fd, at); },
      staged.hidden);
}

Errno linkStaged(int fd, const NameAt& name) {
  // Linking by descriptor needs privilege; the /proc form does not.
  if (::linkat(fd, "", name.dir, name.path.c_str(), AT_EMPTY_PATH) == 0) {
    return OK;
  }
  if (errno == EEXIST) {
    return EEXIST;
  }
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), name.dir, name.path.c_str(),
                  AT_SYMLINK_FOLLOW) == 0
             ? OK
             : lastError();
}

Errno linkAtHiddenName(int dir, const char* path, const NameAt& directory,
                       NameAt& given) {
  return atHiddenName(
      directory,
      [dir, path](const NameAt& at) {
        return ::linkat(dir, path, at.dir, at.path.c_str(), 0) == 0
                   ? OK
                   : lastError();
      },
      given);
}

}  // namespace mirror
