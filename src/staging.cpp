// Staging (see staging.h).

#include "staging.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "byte_copy.h"

namespace mirror {
namespace {

// Gives the directory's hidden name to a copy by put(name), which fails
// with EEXIST while the name is taken. Only a copy cut short leaves a file
// under that name, so it is removed and the name placed once more.
template <typename Put>
Errno atHiddenName(const NameAt& name, const Put& put) {
  const Errno first = put(name);
  if (first != EEXIST) {
    return first;
  }
  // If it cannot be removed, placing the name again fails and says so.
  (void)::unlinkat(name.dir, name.path.c_str(), 0);
  return put(name);
}

NameAt hiddenNameIn(const NameAt& directory) {
  return NameAt{directory.dir, joinPath(directory.path, HIDDEN_NAME)};
}

}  // namespace

StagedCopy::~StagedCopy() {
  if (!placed && !hidden.path.empty()) {
    // Nothing is left to undo if it is already gone.
    (void)::unlinkat(hidden.dir, hidden.path.c_str(), 0);
  }
}

Errno stageCopy(Fd& in, off_t size, const NameAt& directory, Flush flush,
                StagedCopy& staged) {
  staged.fd.reset(::openat(directory.dir, directory.path.c_str(),
                           O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
  // Some file systems cannot hold unnamed files: the copy is made under the
  // directory's hidden name instead.
  if (!staged.fd.valid()) {
    const NameAt name = hiddenNameIn(directory);
    const Errno opened = atHiddenName(name, [&staged](const NameAt& at) {
      staged.fd.reset(
          ::openat(at.dir, at.path.c_str(),
                   O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
      return staged.fd.valid() ? OK : lastError();
    });
    if (opened != OK) {
      return opened;
    }
    staged.hidden = name;
  }
  const Errno copied = copyBytes(in.get(), staged.fd.get(), size);
  in.reset(-1);
  if (copied != OK) {
    return copied;
  }
  return flushData(staged.fd.get(), flush);
}

Errno nameStaged(StagedCopy& staged, const NameAt& directory) {
  if (!staged.hidden.path.empty()) {
    return OK;
  }
  const NameAt name = hiddenNameIn(directory);
  const int fd = staged.fd.get();
  const Errno named =
      atHiddenName(name, [fd](const NameAt& at) { return linkStaged(fd, at); });
  if (named == OK) {
    staged.hidden = name;
  }
  return named;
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

}  // namespace mirror
