// Installing one file (see install_file.h). Only a regular source is
// opened, and opened without blocking; what is at the destination is
// decided once; one function per outcome puts the new content in place
// (installNew, replaceFile, rewriteInPlace). Each first stages a complete
// copy beside the file that receives it, its bytes on stable storage before
// it takes a name, so that neither a kill nor a power cut can leave a name
// on a file that is not whole; until then nothing at the destination
// changes.

#include "install_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include "attributes.h"
#include "byte_copy.h"
#include "descriptor.h"
#include "destination.h"
#include "staging.h"
#include "trust.h"

namespace mirror {

namespace {

// The staged copy, flushed already, takes the name nothing has: in one
// step, so the name shows nothing until it shows every byte.
Errno placeNew(StagedCopy& staged, const NameAt& name) {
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

// Room for size bytes in the installed file open on out before a byte of it
// changes: reserved where the file system can (fallocate over the whole new
// length, holes included, keeping the length), else its holes filled and
// the part beyond its end written there first from the complete copy;
// whatever was added beyond the end is given back when that fails. The
// file's position is left at its start.
Errno makeRoom(int copy, int out, const struct stat& installed, off_t size) {
  const off_t length = installed.st_size;
  if (size == 0 || ::fallocate(out, FALLOC_FL_KEEP_SIZE, 0, size) == 0) {
    return OK;
  }
  if (errno != EOPNOTSUPP && errno != ENOSYS) {
    const Errno refused = lastError();
    // A file system may keep part of what it reserved beyond the end; a
    // truncation to the same length gives it back. Only then, since it
    // touches the file's times.
    struct stat after {};
    if (::fstat(out, &after) == 0 && after.st_blocks > installed.st_blocks) {
      (void)::ftruncate(out, length);
    }
    return refused;
  }
  // Without it, what the new content overwrites needs its blocks first: a
  // hole in the installed file (a sparse file) takes room when written
  // over. The holes are written with the zeros they read as, which leaves
  // the content as it was if the room runs out.
  if (const Errno error = fillHoles(out, std::min(size, length)); error != OK) {
    return error;
  }
  if (size <= length) {
    return ::lseek(out, 0, SEEK_SET) == 0 ? OK : lastError();
  }
  // The part beyond the present end, from the copy at the same offset.
  Errno added = OK;
  if (::lseek(out, length, SEEK_SET) != length ||
      ::lseek(copy, length, SEEK_SET) != length) {
    added = lastError();
  } else {
    added = copyBytes(copy, out, size - length, size - length, Holes::WriteOut);
  }
  if (added == OK &&
      (::lseek(copy, 0, SEEK_SET) != 0 || ::lseek(out, 0, SEEK_SET) != 0)) {
    added = lastError();
  }
  if (added != OK) {
    (void)::ftruncate(out, length);
  }
  return added;
}

// Every byte of the complete copy, from its start, over the file at name,
// then the length set, then flushed as the file system that holds the file
// needs (a mount point's may not be its directory's). Nothing of the file
// changes until there is room for all of it, so that a full file system
// leaves it as it was.
Errno rewriteFrom(int copy, const NameAt& name) {
  struct stat info {};
  if (::fstat(copy, &info) != 0 || ::lseek(copy, 0, SEEK_SET) != 0) {
    return lastError();
  }
  Fd out(::openat(name.dir, name.path.c_str(),
                  O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat installed {};
  if (!out.valid() || ::fstat(out.get(), &installed) != 0) {
    return lastError();
  }
  if (const Errno error = makeRoom(copy, out.get(), installed, info.st_size);
      error != OK) {
    return error;
  }
  if (const Errno error = copyBytes(copy, out.get(), info.st_size, info.st_size,
                                    Holes::WriteOut);
      error != OK) {
    return error;
  }
  if (::ftruncate(out.get(), info.st_size) != 0) {
    return lastError();
  }
  if (const Errno error = flushData(out.get(), flushFor(out.get()));
      error != OK) {
    return error;
  }
  return out.close();
}

// Makes the directory holding name durable, with the entries it has now.
Errno syncDirectoryOf(const NameAt& name) {
  const NameAt parent = parentName(name);
  const Fd directory(::openat(parent.dir, parent.path.c_str(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) {
    return lastError();
  }
  return ::fsync(directory.get()) == 0 ? OK : lastError();
}

// The staged copy, flushed already and with all it keeps of the file it
// replaces, takes that file's name in one rename, so the name shows the
// previous file until it shows every byte of the new one. Where nothing
// orders the file system's writes, the copy's link is on the disk before
// the rename, and the new entry before anything can reuse what the
// replaced file held.
Errno placeReplacement(StagedCopy& staged, const NameAt& name, Flush flush) {
  if (const Errno error = nameStaged(staged, parentName(name)); error != OK) {
    return error;
  }
  // A flush of the file does not reliably put the record of its new link
  // on the disk: the whole file system is synced.
  if (flush == Flush::Unjournaled && ::syncfs(staged.fd.get()) != 0) {
    return lastError();
  }
  if (const Errno error = staged.fd.close(); error != OK) {
    return error;
  }
  if (::renameat(staged.hidden.dir, staged.hidden.path.c_str(), name.dir,
                 name.path.c_str()) == 0) {
    staged.placed = true;
    return flush == Flush::Unjournaled ? syncDirectoryOf(name) : OK;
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
  return rewriteFrom(copy.get(), name);
}

// The staged copy, complete, is flushed and takes name.
Errno flushAndPlace(StagedCopy& staged, const NameAt& name, Flush flush,
                    bool replaces) {
  if (const Errno error = flushData(staged.fd.get(), flush); error != OK) {
    return error;
  }
  return replaces ? placeReplacement(staged, name, flush)
                  : placeNew(staged, name);
}

// Nothing has the name: a complete copy beside it takes it.
Errno installNew(Fd& in, const struct stat& source, const InstallDir& dir,
                 const NameAt& name, Flush flush) {
  StagedCopy staged;
  if (const Errno error =
          stageCopy(in, source, dir.largestFile, parentName(name),
                    Flush::NotNeeded, newFileMode(source), staged);
      error != OK) {
    return error;
  }
  return flushAndPlace(staged, name, flush, false);
}

// A regular file has the name, or a link within the install tree: the
// complete copy takes over the owner, mode and extended attributes of the
// file (of the one at the link's end; a link to anything else gives a new
// file's mode), then replaces the name. A copy that cannot keep all of them
// is not installed: the name stays as it was.
Errno replaceFile(Fd& in, const struct stat& source, const InstallDir& dir,
                  const Destination& destination, Flush flush) {
  const bool keeps = !destination.keepFrom.path.empty();
  StagedCopy staged;
  if (const Errno error =
          stageCopy(in, source, dir.largestFile, parentName(destination.name),
                    Flush::NotNeeded,
                    keeps ? CREATION_MODE : newFileMode(source), staged);
      error != OK) {
    return error;
  }
  if (keeps) {
    if (const Errno error = keepWhatAReplacementKeeps(
            staged.fd.get(), destination.keepFrom, destination.info);
        error != OK) {
      return error;
    }
  }
  return flushAndPlace(staged, destination.name, flush, true);
}

// A file mounted over the name cannot be replaced by a rename, which the
// kernel refuses (EBUSY) and which the mount would hide anyway. It is
// rewritten in place from a complete staged copy, so that a source that
// cannot be read leaves it as it was. This is the one case that is not
// whole or nothing: a kill or a power cut during the rewrite leaves it part
// written. It keeps its inode, and with it its owner, mode and attributes.
Errno rewriteInPlace(Fd& in, const struct stat& source, const InstallDir& dir,
                     const NameAt& name) {
  StagedCopy staged;
  // The staged copy takes no name, so only the rewrite is flushed.
  if (const Errno error =
          stageCopy(in, source, dir.largestFile, parentName(name),
                    Flush::NotNeeded, CREATION_MODE, staged);
      error != OK) {
    return error;
  }
  return rewriteFrom(staged.fd.get(), name);
}

// The source opened for reading, once it is known to be a regular file:
// an entry its directory reports as a regular file is opened at once (and
// not through a link that took its name since); a link, or an entry of
// unknown type, is looked at first, following links, and opened only when
// it leads to a regular file. Opening a device can act (a watchdog starts,
// a tape rewinds), and a FIFO can block, so no other kind is ever opened.
Errno openSource(const NameAt& source, unsigned char type, Fd& in,
                 struct stat& info) {
  int follow = 0;
  if (type == DT_LNK || type == DT_UNKNOWN) {
    if (::fstatat(source.dir, source.path.c_str(), &info, 0) != 0) {
      return lastError();
    }
    if (!S_ISREG(info.st_mode)) {
      return EINVAL;
    }
  } else if (type == DT_REG) {
    follow = O_NOFOLLOW;
  } else {
    return EINVAL;
  }
  // Without blocking, should it have become a FIFO since.
  in.reset(::openat(source.dir, source.path.c_str(),
                    O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | follow));
  if (!in.valid() || ::fstat(in.get(), &info) != 0) {
    return lastError();
  }
  return S_ISREG(info.st_mode) ? OK : EINVAL;
}

// True when the regular file at name, as long as the source open on in,
// holds the same bytes. The read leaves the installed file's access time
// as it was: otherwise every file left alone would have its inode written
// (relatime updates an access time not newer than the change time), and a
// patch release, which leaves most files alone, would wear the flash for it.
bool alreadyInstalled(int in, const NameAt& name, off_t size) {
  constexpr int flags =
      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  Fd installed(::openat(name.dir, name.path.c_str(), flags | O_NOATIME));
  // O_NOATIME is refused on a file the process may not change the times
  // of; such a file is still compared.
  if (!installed.valid() && errno == EPERM) {
    installed.reset(::openat(name.dir, name.path.c_str(), flags));
  }
  return installed.valid() && sameBytes(in, installed.get(), size);
}

}  // namespace

off_t fileSizeLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 ||
      limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > static_cast<rlim_t>(std::numeric_limits<off_t>::max())) {
    return std::numeric_limits<off_t>::max();
  }
  return static_cast<off_t>(limit.rlim_cur);
}

Errno examineEntry(const NameAt& source, unsigned char type,
                   const NameAt& destination, const InstallDir& installDir,
                   Entry& entry) {
  // The source first, so that the destination is looked at only once the
  // source is known to be a regular file that can be installed.
  if (const Errno error = openSource(source, type, entry.in, entry.source);
      error != OK) {
    return error;
  }
  // What was opened, wherever a link led: not what its name showed before.
  if (const Errno error = trusted(entry.source, installDir.owner);
      error != OK) {
    return error;
  }
  // A write past the file-size limit would end the update with SIGXFSZ.
  if (entry.source.st_size > installDir.largestFile) {
    return EFBIG;
  }
  entry.flush = installDir.flush;
  if (installDir.state == DirState::JustMade) {
    entry.target = Destination{Found::Nothing, destination, {}, {}};
    return OK;
  }
  entry.target = examineDestination(destination, installDir.root);
  const Destination& target = entry.target;
  // What the walk knows of the directory holds for the name itself; a link
  // may lead anywhere else, so its copy is made the most careful way.
  if (target.name.path != destination.path) {
    entry.flush = Flush::Unjournaled;
  }
  const bool isFile =
      target.found == Found::File || target.found == Found::MountPoint;
  // Installed bytes that are the staged bytes already stay as they are, in
  // their own inode, with nothing written.
  entry.unchanged =
      isFile &&
      static_cast<off_t>(target.info.stx_size) == entry.source.st_size &&
      alreadyInstalled(entry.in.get(), target.name, entry.source.st_size);
  if (entry.unchanged) {
    return OK;
  }
  switch (target.found) {
    case Found::NotAFile:
      return EEXIST;
    case Found::Unfollowable:
      return ELOOP;
    default:
      // No rename replaces an immutable or append-only file, nor any write
      // changes it: it is known now, before anything is prepared.
      return isFile && locked(target.info) ? EPERM : OK;
  }
}

Errno copyEntry(const NameAt& source, unsigned char type,
                const NameAt& destination, const InstallDir& installDir) {
  Entry entry;
  if (const Errno error =
          examineEntry(source, type, destination, installDir, entry);
      error != OK || entry.unchanged) {
    return error;
  }
  const Destination& target = entry.target;
  switch (target.found) {
    case Found::Nothing:
      return installNew(entry.in, entry.source, installDir, target.name,
                        entry.flush);
    case Found::File:
    case Found::Link:
      return replaceFile(entry.in, entry.source, installDir, target,
                         entry.flush);
    case Found::MountPoint:
      return rewriteInPlace(entry.in, entry.source, installDir, target.name);
    case Found::NotAFile:
      return EEXIST;
    case Found::Unfollowable:
      return ELOOP;
  }
  return EINVAL;
}

}  // namespace mirror
