// Installing one file (see install_file.h). The source is opened, without
// blocking, and only a regular file goes on; what is at the destination is
// decided once; one function per outcome puts the new content in place
// (installNew, replaceFile, rewriteInPlace). Each first stages a complete
// copy beside the file that receives it, its bytes on stable storage before
// it takes a name, so that neither a kill nor a power cut can leave a name
// on a file that is not whole; until then nothing at the destination
// changes.

#include "install_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "attributes.h"
#include "byte_copy.h"
#include "descriptor.h"
#include "destination.h"
#include "staging.h"

namespace mirror {
namespace {

// Nothing has the name: the complete copy takes it in one step, so the name
// shows nothing until it shows every byte.
Errno installNew(Fd& in, off_t size, const NameAt& name, Flush flush) {
  StagedCopy staged;
  if (const Errno error = stageCopy(in, size, parentName(name), flush, staged);
      error != OK) {
    return error;
  }
  if (!staged.hidden.path.empty()) {
    if (const Errno error = staged.fd.close(); error != OK) {
      return error;
    }
    if (::renameat(staged.hidden.dir, staged.hidden.path.c_str(), name.dir,
                   name.path.c_str()) != 0) {
      return lastError();
    }
    staged.placed = true;
    return OK;
  }
  // The link fails if something took the name since it was looked at; that
  // is left as it is.
  if (const Errno error = linkStaged(staged.fd.get(), name); error != OK) {
    return error;
  }
  const Errno closed = staged.fd.close();
  // Nothing had the name before, so a write lost at close leaves nothing
  // there again; if even that fails, there is nothing more to try.
  if (closed != OK) {
    (void)::unlinkat(name.dir, name.path.c_str(), 0);
  }
  return closed;
}

// Every byte of the complete copy, from its start, over the file at name,
// flushed to stable storage as asked.
Errno rewriteFrom(int copy, const NameAt& name, Flush flush) {
  struct stat info {};
  if (::fstat(copy, &info) != 0 || ::lseek(copy, 0, SEEK_SET) != 0) {
    return lastError();
  }
  Fd out(::openat(name.dir, name.path.c_str(),
                  O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!out.valid()) {
    return lastError();
  }
  if (const Errno error = copyBytes(copy, out.get(), info.st_size);
      error != OK) {
    return error;
  }
  if (const Errno error = flushData(out.get(), flush); error != OK) {
    return error;
  }
  return out.close();
}

// A regular file has the name: the complete copy takes over its owner, mode
// and extended attributes, then replaces it in one rename, so the name
// shows the previous file until it shows every byte of the new one. A copy
// that cannot keep all of them is not installed: the previous file stays.
Errno replaceFile(Fd& in, off_t size, const Destination& destination,
                  Flush flush) {
  const NameAt directory = parentName(destination.name);
  StagedCopy staged;
  if (const Errno error = stageCopy(in, size, directory, flush, staged);
      error != OK) {
    return error;
  }
  if (const Errno error = keepOwnerAndMode(staged.fd.get(), destination.info);
      error != OK) {
    return error;
  }
  if (const Errno error =
          keepExtendedAttributes(destination.wholePath, staged.fd.get());
      error != OK) {
    return error;
  }
  if (const Errno error = nameStaged(staged, directory); error != OK) {
    return error;
  }
  if (const Errno error = staged.fd.close(); error != OK) {
    return error;
  }
  const NameAt& name = destination.name;
  if (::renameat(staged.hidden.dir, staged.hidden.path.c_str(), name.dir,
                 name.path.c_str()) == 0) {
    staged.placed = true;
    return OK;
  }
  // Kernels before 5.8 do not report mount points; the rename over one is
  // refused instead, and the file is rewritten in place as if it had been
  // reported.
  if (errno != EBUSY) {
    return lastError();
  }
  const Fd copy(::openat(staged.hidden.dir, staged.hidden.path.c_str(),
                         O_RDONLY | O_CLOEXEC));
  if (!copy.valid()) {
    return lastError();
  }
  return rewriteFrom(copy.get(), name, flush);
}

// A file mounted over the name cannot be replaced by a rename, which the
// kernel refuses (EBUSY) and which the mount would hide anyway. It is
// rewritten in place from a complete staged copy, so that a source that
// cannot be read leaves it as it was. This is the one case that is not
// whole or nothing: a kill or a power cut during the rewrite leaves it part
// written. It keeps its inode, and with it its owner, mode and attributes.
Errno rewriteInPlace(Fd& in, off_t size, const NameAt& name, Flush flush) {
  StagedCopy staged;
  // The staged copy takes no name, so only the rewrite is flushed.
  if (const Errno error =
          stageCopy(in, size, parentName(name), Flush::NotNeeded, staged);
      error != OK) {
    return error;
  }
  return rewriteFrom(staged.fd.get(), name, flush);
}

}  // namespace

Errno copyEntry(const NameAt& source, const NameAt& destination,
                const std::string& wholeDestination, InstallDir installDir) {
  // The source is opened first and without blocking, so that a FIFO with no
  // writer cannot stall the update, and the destination is looked at only
  // once it is known to be a regular file.
  Fd in(::openat(source.dir, source.path.c_str(),
                 O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in.valid()) {
    return lastError();
  }
  struct stat sourceInfo {};
  if (::fstat(in.get(), &sourceInfo) != 0) {
    return lastError();
  }
  if (!S_ISREG(sourceInfo.st_mode)) {
    return EINVAL;
  }
  const off_t size = sourceInfo.st_size;

  if (installDir.state == DirState::JustMade) {
    return installNew(in, size, destination, installDir.flush);
  }
  const Destination target = examineDestination(destination, wholeDestination);
  // What the walk knows of the directory holds for the name itself; a link
  // may lead anywhere else.
  const Flush flush = target.name.path == destination.path ? installDir.flush
                                                           : Flush::Fdatasync;
  switch (target.found) {
    case Found::Nothing:
      return installNew(in, size, target.name, flush);
    case Found::File:
      return replaceFile(in, size, target, flush);
    case Found::MountPoint:
      return rewriteInPlace(in, size, target.name, flush);
    case Found::NotAFile:
      return EEXIST;
    case Found::Unfollowable:
      return ELOOP;
  }
  return EINVAL;
}

}  // namespace mirror
