// Installing one file (see install_file.h). Only a regular source is
// opened, and opened without blocking; what is at the destination is
// decided once; one function per outcome puts the new content in place
// (installNew, replaceFile, rewriteInPlace). Each first stages a complete
// copy beside the file that receives it, its bytes on stable storage before
// it takes a name, so that neither a kill nor a power cut can leave a name
// on a file that is not whole; until then nothing at the destination
// changes. A new file or a replacement can wait for its name in a batch
// (Batch), its write-out overlapping the next copies'.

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

// A copy in a batch, and what it still needs: its wait, then its name.
struct Batch::Held {
  std::unique_ptr<StagedCopy> staged;
  NameAt name;
  Flush flush;
  bool replaces;
};

namespace {

// A copy that replaces a file takes that file's mode before it is named;
// until then it has the plain creation mode.
constexpr mode_t CREATION_MODE = 0666;

// The mode a new file is created with: the staged file's permission bits,
// less the file-creation mask, as cp gives a file it creates. A program
// arrives executable and a private key private. Set-user-ID and
// set-group-ID are not carried over, as cp without -p does not: a release
// that adds one makes no program privileged unseen.
mode_t newFileMode(const struct stat& source) { return source.st_mode & 0777; }

// The most copies, and bytes of them, a batch holds before it is placed.
constexpr std::size_t BATCH_COPIES = 16;
constexpr off_t BATCH_BYTES = off_t{16} << 20;

// Starts writing out the copy open on fd, without waiting. A write-out that
// does not start is done by the wait before the copy's name.
void startWriteOut(int fd) {
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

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

// The staged copy, complete, goes to name: held in the batch when there is
// one and the copy is unnamed, its write-out started; otherwise flushed and
// placed now.
Errno placeOrHold(std::unique_ptr<StagedCopy> staged, const NameAt& name,
                  Flush flush, bool replaces, off_t size, Batch* batch) {
  if (batch != nullptr && staged->hidden.path.empty()) {
    startWriteOut(staged->fd.get());
    batch->hold(std::make_unique<Batch::Held>(
                    Batch::Held{std::move(staged), name, flush, replaces}),
                size);
    return OK;
  }
  return flushAndPlace(*staged, name, flush, replaces);
}

// Nothing has the name: a complete copy beside it takes it.
Errno installNew(Fd& in, const struct stat& source, const InstallDir& dir,
                 const NameAt& name, Flush flush, Batch* batch) {
  auto staged = std::make_unique<StagedCopy>();
  if (const Errno error =
          stageCopy(in, source, dir.largestFile, parentName(name),
                    Flush::NotNeeded, newFileMode(source), *staged);
      error != OK) {
    return error;
  }
  return placeOrHold(std::move(staged), name, flush, false, source.st_size,
                     batch);
}

// A regular file has the name: the complete copy takes over its owner, mode
// and extended attributes, then replaces it. A copy that cannot keep all of
// them is not installed: the previous file stays.
Errno replaceFile(Fd& in, const struct stat& source, const InstallDir& dir,
                  const Destination& destination, Flush flush, Batch* batch) {
  auto staged = std::make_unique<StagedCopy>();
  if (const Errno error =
          stageCopy(in, source, dir.largestFile, parentName(destination.name),
                    Flush::NotNeeded, CREATION_MODE, *staged);
      error != OK) {
    return error;
  }
  if (const Errno error = keepOwnerAndMode(staged->fd.get(), destination.info);
      error != OK) {
    return error;
  }
  if (const Errno error =
          keepExtendedAttributes(destination.name, staged->fd.get());
      error != OK) {
    return error;
  }
  return placeOrHold(std::move(staged), destination.name, flush, true,
                     source.st_size, batch);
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

Batch::Batch() = default;

Batch::~Batch() { place(); }

bool Batch::full() const {
  return held_.size() >= BATCH_COPIES || bytes_ >= BATCH_BYTES;
}

void Batch::hold(std::unique_ptr<Held> held, off_t size) {
  held_.push_back(std::move(held));
  bytes_ += size;
}

void Batch::place() {
  // Where nothing orders the writes, one sync of the file system puts every
  // new copy's bytes and records on the disk at once, where a flush per
  // copy would wait for each in turn: once per file system and batch, since
  // a copy behind a link may be on another.
  std::vector<std::pair<dev_t, Errno>> synced;
  const auto syncedOnce = [&synced](int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
      return lastError();
    }
    for (const auto& [device, result] : synced) {
      if (device == info.st_dev) {
        return result;
      }
    }
    const Errno result = ::syncfs(fd) == 0 ? OK : lastError();
    synced.emplace_back(info.st_dev, result);
    return result;
  };
  for (const auto& held : held_) {
    // As in the walk: a copy that fails keeps the previous file, and the
    // rest of the batch goes on.
    Flush flush = held->flush;
    if (flush == Flush::Unjournaled && !held->replaces) {
      if (syncedOnce(held->staged->fd.get()) != OK) {
        continue;
      }
      flush = Flush::NotNeeded;
    }
    (void)flushAndPlace(*held->staged, held->name, flush, held->replaces);
  }
  held_.clear();
  bytes_ = 0;
}

off_t fileSizeLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 ||
      limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > static_cast<rlim_t>(std::numeric_limits<off_t>::max())) {
    return std::numeric_limits<off_t>::max();
  }
  return static_cast<off_t>(limit.rlim_cur);
}

Errno copyEntry(const NameAt& source, unsigned char type,
                const NameAt& destination, const InstallDir& installDir,
                Batch* batch) {
  // The source first, so that the destination is looked at only once the
  // source is known to be a regular file that can be installed.
  Fd in;
  struct stat sourceInfo {};
  if (const Errno error = openSource(source, type, in, sourceInfo);
      error != OK) {
    return error;
  }
  // What was opened, wherever a link led: not what its name showed before.
  if (const Errno error = trusted(sourceInfo, installDir.owner); error != OK) {
    return error;
  }
  // A write past the file-size limit would end the update with SIGXFSZ.
  if (sourceInfo.st_size > installDir.largestFile) {
    return EFBIG;
  }

  // Nothing to wait for where nothing is flushed.
  if (installDir.flush == Flush::NotNeeded) {
    batch = nullptr;
  }
  if (installDir.state == DirState::JustMade) {
    return installNew(in, sourceInfo, installDir, destination, installDir.flush,
                      batch);
  }
  const Destination target = examineDestination(destination);
  // What the walk knows of the directory holds for the name itself; a link
  // may lead anywhere else, so its copy is made the most careful way.
  const Flush flush = target.name.path == destination.path ? installDir.flush
                                                           : Flush::Unjournaled;
  // Installed bytes that are the staged bytes already stay as they are, in
  // their own inode, with nothing written.
  if ((target.found == Found::File || target.found == Found::MountPoint) &&
      static_cast<off_t>(target.info.stx_size) == sourceInfo.st_size &&
      alreadyInstalled(in.get(), target.name, sourceInfo.st_size)) {
    return OK;
  }
  switch (target.found) {
    case Found::Nothing:
      return installNew(in, sourceInfo, installDir, target.name, flush, batch);
    case Found::File:
      return replaceFile(in, sourceInfo, installDir, target, flush, batch);
    case Found::MountPoint:
      return rewriteInPlace(in, sourceInfo, installDir, target.name);
    case Found::NotAFile:
      return EEXIST;
    case Found::Unfollowable:
      return ELOOP;
  }
  return EINVAL;
}

}  // namespace mirror
