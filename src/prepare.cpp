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

// Linux's number for a mount's id in statx, for C libraries older than it.
#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U
#endif

namespace mirror {
namespace {

// Which mount the directory open on fd is on: the kernel's id for it (0
// where it gives none: before 5.8, and under qemu-user 7, which says it
// gives one and leaves it 0), its file system, and whether it is the root
// of a mount (a bind mount's among them).
Release::Mount mountOf(int fd) {
  struct statx info {};
  Release::Mount mount{0, idOf(fd).dev, false};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &info) == 0) {
    if ((info.stx_mask & STATX_MNT_ID) != 0) {
      mount.id = info.stx_mnt_id;
    }
    mount.root = (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                 (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  return mount;
}

// True when a directory on mount, below one on parent, is on the same
// mount: by the kernel's ids where it gives both; otherwise where it is no
// mount's root and on the same file system.
bool sameMount(const Release::Mount& mount, const Release::Mount& parent) {
  if (mount.id != 0 && parent.id != 0) {
    return mount.id == parent.id;
  }
  return !mount.root && mount.dev == parent.dev;
}

// Where this release has prepared the name already in a new directory
// (the walk reached it by two paths): OK when that copy holds the examined
// entry's bytes, since nothing more is to be done; EEXIST when it holds
// others, since the release names two files for one name.
Errno sameAsPrepared(const Entry& entry, int dir, const std::string& name) {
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
// prepared the same bytes under the name already (sameAsPrepared).
Errno writeCopy(Entry& entry, int dir, const std::string& name, mode_t mode,
                off_t largestFile, Fd& copy) {
  copy.reset(::openat(dir, name.c_str(),
                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      mode));
  if (!copy.valid()) {
    return errno == EEXIST ? sameAsPrepared(entry, dir, name) : lastError();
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

std::string areaName(std::size_t index) { return std::to_string(index); }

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
    directories_[known->second].reachedAgain = true;
    return known->second;
  }
  // An area a kill or a power cut left, where no start finished it (the
  // record is the install root's): nothing in it was ever installed.
  (void)removeTree(fd, HIDDEN_AREA);
  const std::size_t index = directories_.size();
  mounts_.push_back(mountOf(fd));
  struct statx info {};
  const bool noChange =
      ::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &info) == 0 &&
      locked(info);
  InstalledDirectory recorded{parent, name,  id,       flush,
                              index,  false, noChange, false};
  if (index != 0 && sameMount(mounts_[index], mounts_[parent])) {
    recorded.areaAt = directories_[parent].areaAt;
  } else {
    tops_.emplace_back(index, Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)));
  }
  directories_.push_back(std::move(recorded));
  return index;
}

// The area for a change in the recorded directory; nullptr, with error
// set, where there is none, or the directory is immutable or append-only:
// known now, before anything is prepared, since no rename can give a name
// in it, and the switch would leave the name as it was.
Release::Area* Release::areaToChange(std::size_t directory, Errno& error) {
  if (directories_[directory].locked) {
    error = EPERM;
    return nullptr;
  }
  return areaFor(directory, error);
}

// The area of the recorded directory's mount, made where it is missing:
// 0700, and, where nothing orders the file system's writes, with its name
// and itself on the disk before anything is written into it. nullptr, with
// error set, where it cannot be made.
Release::Area* Release::areaFor(std::size_t directory, Errno& error) {
  const std::size_t at = directories_[directory].areaAt;
  for (Area& area : areas_) {
    if (area.at == at) {
      return &area;
    }
  }
  const auto top = std::find_if(tops_.begin(), tops_.end(),
                                [at](const auto& t) { return t.first == at; });
  error = ENOENT;
  if (top == tops_.end()) {
    return nullptr;
  }
  if (::mkdirat(top->second.get(), HIDDEN_AREA, 0700) != 0) {
    error = lastError();
    return nullptr;
  }
  Fd made = openDirectory(top->second.get(), HIDDEN_AREA);
  const Fd holder = directories_[at].flush == Flush::Unjournaled
                        ? openDirectory(top->second.get(), ".")
                        : Fd();
  if (!made.valid() || (directories_[at].flush == Flush::Unjournaled &&
                        (!holder.valid() || ::fsync(made.get()) != 0 ||
                         ::fsync(holder.get()) != 0))) {
    error = lastError();
    return nullptr;
  }
  const bool byLinks =
      directories_[at].flush == Flush::Unjournaled && hasHardLinks(made.get());
  areas_.push_back(Area{at, std::move(made), byLinks});
  return &areas_.back();
}

// The copy written whole, closed, which is where a write the file system
// lost can show; the one sync before the switch writes it out.
Errno Release::hold(Fd copy) {
  if (const Errno closed = copy.close(); closed != OK && lost_ == OK) {
    lost_ = closed;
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
// aside instead, just before its replacement takes the name.
Errno Release::keepReplaced(Area& area, int install, Change& change) {
  if (!area.hasReplaced) {
    if (::mkdirat(area.fd.get(), REPLACED_AREA, 0700) != 0) {
      return lastError();
    }
    area.hasReplaced = true;
  }
  const std::string second =
      joinPath(REPLACED_AREA, areaName(changes_.size()).c_str());
  if (::linkat(install, change.name.c_str(), area.fd.get(), second.c_str(),
               0) == 0) {
    return OK;
  }
  if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) {
    return lastError();
  }
  change.setAside = true;
  return OK;
}

// The change this release prepared already for the name in the recorded
// directory, which the walk reached by another path; nullptr where there is
// none. The walk has made sure that both paths stage the same for it.
const Change* Release::preparedAlready(std::size_t directory,
                                       const std::string& name) const {
  if (!directories_[directory].reachedAgain) {
    return nullptr;
  }
  const auto found = std::find_if(
      changes_.begin(), changes_.end(), [directory, &name](const Change& c) {
        return c.directory == directory && c.name == name;
      });
  return found == changes_.end() ? nullptr : &*found;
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
  if (preparedAlready(directory, destination.path) != nullptr) {
    return OK;
  }
  Errno unmade = OK;
  Area* area = areaToChange(directory, unmade);
  if (area == nullptr) {
    return unmade;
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
  const std::string name = areaName(changes_.size());
  Fd copy;
  if (const Errno error = writeCopy(entry, area->fd.get(), name, mode,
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
      result = keepReplaced(*area, destination.dir, change);
    }
  }
  if (result != OK) {
    copy.reset(-1);
    (void)::unlinkat(area->fd.get(), name.c_str(), 0);
    return result;
  }
  changes_.push_back(std::move(change));
  return hold(std::move(copy));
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
  return hold(std::move(copy));
}

Errno Release::prepareDirectory(std::size_t directory, int install,
                                const char* name, Fd& made,
                                std::size_t& recorded) {
  recorded = static_cast<std::size_t>(-1);
  struct stat info {};
  if (directories_[directory].made) {
    // Inside a directory the switch makes: nothing is there to look at.
  } else if (::fstatat(install, name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
    return EEXIST;
  } else if (errno != ENOENT) {
    return lastError();
  }
  Errno unmade = OK;
  Area* area = areaToChange(directory, unmade);
  if (area == nullptr) {
    return unmade;
  }
  // Made already, through another path to its directory: entered again.
  const Change* already = preparedAlready(directory, name);
  if (area->byLinks) {
    return madeBySwitch(directory, name, already, recorded);
  }
  const std::string entry = areaName(
      already != nullptr ? static_cast<std::size_t>(already - changes_.data())
                         : changes_.size());
  if (already == nullptr &&
      ::mkdirat(area->fd.get(), entry.c_str(), 0777) != 0) {
    return lastError();
  }
  made.reset(::openat(area->fd.get(), entry.c_str(),
                      O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!made.valid()) {
    return lastError();
  }
  if (already == nullptr) {
    changes_.push_back(Change{Change::Kind::NewDirectory, directory, name});
  }
  return OK;
}

// A new directory the switch makes, recorded now as an install directory
// of the release (found by its name at the switch, the changes inside it
// in their turn), with its change.
Errno Release::madeBySwitch(std::size_t directory, const char* name,
                            const Change* already, std::size_t& recorded) {
  if (already != nullptr) {
    for (std::size_t index = 1; index < directories_.size(); ++index) {
      if (directories_[index].parent == directory &&
          directories_[index].name == name) {
        recorded = index;
        return OK;
      }
    }
  }
  // Its area entry, empty, stands for the change until the switch is
  // durable, as a copy stands for its own (switch_over.h's invariant 3).
  Errno unmade = OK;
  Area* area = areaFor(directory, unmade);
  if (area == nullptr) {
    return unmade;
  }
  if (::mkdirat(area->fd.get(), areaName(changes_.size()).c_str(), 0700) != 0) {
    return lastError();
  }
  recorded = directories_.size();
  InstalledDirectory made{directory,
                          name,
                          {},
                          directories_[directory].flush,
                          directories_[directory].areaAt,
                          false,
                          false,
                          true};
  directories_.push_back(std::move(made));
  mounts_.push_back(
      Mount{mounts_[directory].id, mounts_[directory].dev, false});
  changes_.push_back(Change{Change::Kind::MakeDirectory, directory, name});
  return OK;
}

Errno Release::finish() {
  if (lost_ != OK) {
    return lost_;
  }
  // The areas' own entries, and the second names of replaced files, are on
  // the disk with the copies.
  std::vector<dev_t> synced;
  for (const Area& area : areas_) {
    const DirId id = idOf(area.fd.get());
    if (directories_[area.at].flush == Flush::NotNeeded ||
        std::find(synced.begin(), synced.end(), id.dev) != synced.end()) {
      continue;
    }
    synced.push_back(id.dev);
    if (const Errno error = syncFileSystem(area.fd.get()); error != OK) {
      lost_ = error;
      return error;
    }
  }
  return OK;
}

std::vector<std::size_t> Release::areas() const {
  std::vector<std::size_t> at;
  for (const Area& area : areas_) {
    at.push_back(area.at);
  }
  return at;
}

int Release::rootArea() {
  Errno error = OK;
  const Area* area = areaFor(0, error);
  if (area == nullptr) {
    errno = error;
    return -1;
  }
  return area->fd.get();
}

void Release::clear() {
  changes_.clear();
  areas_.clear();
}

}  // namespace mirror
