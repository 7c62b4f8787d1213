// Preparing a release (see prepare.h).

#include "prepare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "attributes.h"
#include "byte_copy.h"
#include "staging.h"

namespace mirror {
namespace {

// Where this release has prepared the name already (the walk reached its
// directory by two paths): OK when that copy holds the examined entry's
// bytes, since nothing more is to be done; EEXIST when it holds others,
// since the release names two files for one name.
Errno preparedAlready(const Entry& entry, int dir, const std::string& name) {
  const Fd prepared(::openat(dir, name.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!prepared.valid() || ::fstat(prepared.get(), &info) != 0) {
    return EEXIST;
  }
  return S_ISREG(info.st_mode) && info.st_size == entry.source.st_size &&
                 sameBytes(entry.in.get(), prepared.get(), info.st_size)
             ? OK
             : EEXIST;
}

// A copy of the examined entry, every byte of it, as a new file named name
// in the directory open on dir, created with mode (less the file-creation
// mask). What was written of a copy that fails is removed again, so that
// its room is given back. EEXIST is OK, with no copy, where this release
// prepared the same bytes under the name already (preparedAlready).
Errno writeCopy(Entry& entry, int dir, const std::string& name, mode_t mode,
                off_t largestFile, Fd& copy) {
  copy.reset(::openat(dir, name.c_str(),
                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      mode));
  if (!copy.valid()) {
    return errno == EEXIST ? preparedAlready(entry, dir, name) : lastError();
  }
  const Errno copied =
      copyWhole(entry.in, entry.source, largestFile, copy.get());
  if (copied != OK) {
    copy.reset(-1);
    (void)::unlinkat(dir, name.c_str(), 0);
  }
  return copied;
}

}  // namespace

Release::Release(int root, Flush flush)
    : root_(::fcntl(root, F_DUPFD_CLOEXEC, 0)) {
  bool again = false;
  (void)addDirectory(0, "", root, flush, again);
}

std::size_t Release::addDirectory(std::size_t parent, const std::string& name,
                                  int fd, Flush flush, bool& again) {
  const DirId id = idOf(fd);
  const auto [known, added] =
      indexOf_.emplace(std::make_pair(id.dev, id.ino), directories_.size());
  again = !added;
  if (again) {
    return known->second;
  }
  // An area a kill or a power cut left: nothing in it was ever installed.
  (void)removeTree(fd, HIDDEN_AREA);
  directories_.push_back(InstalledDirectory{parent, name, id, flush});
  return directories_.size() - 1;
}

Errno Release::area(std::size_t directory, int install) {
  InstalledDirectory& recorded = directories_[directory];
  if (recorded.hasArea && areaOf_ == directory && area_.valid()) {
    return OK;
  }
  area_.reset(-1);
  if (!recorded.hasArea) {
    if (::mkdirat(install, HIDDEN_AREA, 0700) != 0) {
      return lastError();
    }
    recorded.hasArea = true;
  }
  area_ = openDirectory(install, HIDDEN_AREA);
  if (!area_.valid()) {
    return lastError();
  }
  areaOf_ = directory;
  if (recorded.flush != Flush::NotNeeded) {
    const DirId id = idOf(area_.get());
    if (std::none_of(
            fileSystems_.begin(), fileSystems_.end(),
            [&id](const auto& known) { return known.first == id.dev; })) {
      fileSystems_.emplace_back(id.dev,
                                Fd(::fcntl(area_.get(), F_DUPFD_CLOEXEC, 0)));
    }
  }
  return OK;
}

Errno Release::hold(Fd copy, Flush flush, off_t size) {
  if (writeOuts_.hold(std::move(copy), flush, size)) {
    if (const Errno error = writeOuts_.wait(); error != OK && lost_ == OK) {
      lost_ = error;
    }
  }
  return lost_;
}

// Where nothing orders the file system's writes, the replaced file gets a
// second name in the area before the switch, so that the switch's rename
// does not give up its inode and blocks: a cut that keeps the release of
// the replaced file and not the directory block of the rename would
// otherwise leave the name on a freed inode, which the file system's check
// clears. The second name goes once the switch is durable. Where the file
// system has no hard links (vfat), the switch moves the replaced file
// aside instead, just before the rename.
Errno Release::keepReplaced(std::size_t directory, int install,
                            Change& change) {
  InstalledDirectory& recorded = directories_[directory];
  if (!recorded.hasReplacedArea) {
    if (::mkdirat(area_.get(), REPLACED_AREA, 0700) != 0) {
      return lastError();
    }
    recorded.hasReplacedArea = true;
  }
  const std::string second = joinPath(REPLACED_AREA, change.name.c_str());
  if (::linkat(install, change.name.c_str(), area_.get(), second.c_str(), 0) ==
      0) {
    return OK;
  }
  if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) {
    return lastError();
  }
  change.setAside = true;
  return OK;
}

Errno Release::prepare(const NameAt& source, unsigned char type,
                       std::size_t directory, const NameAt& destination,
                       const InstallDir& installDir) {
  Entry entry;
  if (const Errno error =
          examineEntry(source, type, destination, installDir, entry);
      error != OK || entry.unchanged) {
    return error;
  }
  if (const Errno error = area(directory, destination.dir); error != OK) {
    return error;
  }
  const Destination& target = entry.target;
  Change change{Change::Kind::New, directory, destination.path};
  mode_t mode = newFileMode(entry.source);
  Flush flush = entry.flush;
  const bool keeps = !target.keepFrom.path.empty();
  if (target.name.path != destination.path ||
      target.found == Found::MountPoint) {
    // Installed at the switch as a file is on its own, which flushes its
    // own copy: this one only has to be there.
    change.kind = Change::Kind::OnItsOwn;
    flush = Flush::NotNeeded;
  } else if (target.found == Found::File || target.found == Found::Link) {
    change.kind = Change::Kind::Replacement;
    if (keeps) {
      mode = CREATION_MODE;
    }
  }
  Fd copy;
  if (const Errno error = writeCopy(entry, area_.get(), destination.path, mode,
                                    installDir.largestFile, copy);
      error != OK || !copy.valid()) {
    return error;
  }
  Errno result = OK;
  if (change.kind == Change::Kind::Replacement) {
    if (keeps) {
      result =
          keepWhatAReplacementKeeps(copy.get(), target.keepFrom, target.info);
    }
    if (result == OK && flush == Flush::Unjournaled) {
      result = keepReplaced(directory, destination.dir, change);
    }
  }
  if (result != OK) {
    copy.reset(-1);
    (void)::unlinkat(area_.get(), destination.path.c_str(), 0);
    return result;
  }
  changes_.push_back(std::move(change));
  return hold(std::move(copy), flush, entry.source.st_size);
}

Errno Release::prepareInNew(const NameAt& source, unsigned char type,
                            const NameAt& destination,
                            const InstallDir& installDir) {
  Entry entry;
  if (const Errno error =
          examineEntry(source, type, destination, installDir, entry);
      error != OK) {
    return error;
  }
  Fd copy;
  if (const Errno error =
          writeCopy(entry, destination.dir, destination.path,
                    newFileMode(entry.source), installDir.largestFile, copy);
      error != OK || !copy.valid()) {
    return error;
  }
  return hold(std::move(copy), installDir.flush, entry.source.st_size);
}

Errno Release::prepareDirectory(std::size_t directory, int install,
                                const char* name, Fd& made) {
  struct stat info {};
  if (::fstatat(install, name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
    return EEXIST;
  }
  if (errno != ENOENT) {
    return lastError();
  }
  if (const Errno error = area(directory, install); error != OK) {
    return error;
  }
  bool madeAlready = false;
  if (::mkdirat(area_.get(), name, 0777) != 0) {
    if (errno != EEXIST) {
      return lastError();
    }
    // This release made it, through another path to its directory, and
    // its change is listed; a file this release prepared there under the
    // name is not a directory to open.
    madeAlready = true;
  }
  made.reset(::openat(area_.get(), name,
                      O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!made.valid()) {
    return lastError();
  }
  if (!madeAlready) {
    changes_.push_back(Change{Change::Kind::NewDirectory, directory, name});
  }
  return OK;
}

Errno Release::settle() {
  if (const Errno error = writeOuts_.wait(); error != OK && lost_ == OK) {
    lost_ = error;
  }
  return lost_;
}

Errno Release::finish() {
  area_.reset(-1);
  if (settle() != OK) {
    return lost_;
  }
  // The areas' own entries, and the second names of replaced files, are on
  // the disk before the first rename.
  return syncFileSystems();
}

Errno Release::syncFileSystems() const {
  Errno result = OK;
  for (const auto& [device, fd] : fileSystems_) {
    // A sync of the file system writes all it has to the disk, but not
    // every file system then asks the disk to flush its cache (vfat does
    // not); a directory's fsync does, on every one that keeps anything.
    if ((::syncfs(fd.get()) != 0 || ::fsync(fd.get()) != 0) && result == OK) {
      result = lastError();
    }
  }
  return result;
}

void Release::clear() {
  changes_.clear();
  area_.reset(-1);
  for (InstalledDirectory& recorded : directories_) {
    recorded.hasArea = false;
    recorded.hasReplacedArea = false;
  }
}

}  // namespace mirror
