// The tree mirror. listdir walks the staging tree depth first, creating each
// directory under the install root before anything inside it, and hands
// every other entry to copyFile. copyFile installs one regular file whole or
// not at all, in three steps:
//
//   1. The source is opened, without blocking, and only a regular file goes
//      on.
//   2. What is at the destination is decided once, with links followed
//      (examineDestination): nothing, a file, a mount point, something that
//      is not a file, or a chain of links that cannot be followed.
//   3. One function per outcome puts the new content in place (installNew,
//      replaceFile, rewriteInPlace). Each first stages a complete copy
//      beside the file that receives it, its bytes on stable storage before
//      it takes a name, so that neither a kill nor a power cut can leave a
//      name on a file that is not whole; until then nothing at the
//      destination changes.
//
// The walk names entries relative to the directories it holds open (a
// Place), so that the kernel does not look up the whole path again for
// each call on each file.
//
// The sections below come in that order: the walk, the destination, the
// outcomes, staging, bytes, descriptors. A result the mirror does not act
// on is cast to void where it is dropped, with the reason beside it.

#include "tree_mirror.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/limits.h>
#include <linux/magic.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>

namespace {

// Owns one open descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(-1); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  void reset(int fd);
  // Closes now: false when the file system reports that a write was lost.
  bool close();

 private:
  int fd_;
};

using DirStream = std::unique_ptr<DIR, int (*)(DIR*)>;

// What a destination name holds once links are followed.
enum class Found {
  Nothing,       // no file: the copy takes the name
  File,          // a regular file: replaced in one rename
  MountPoint,    // a regular file mounted over the name: rewritten in place
  NotAFile,      // a directory, FIFO, socket or device: left alone
  Unfollowable,  // a chain of links too long or looping, or a name that
                 // cannot be looked at: left alone
};

// A name the mirror acts on: path is relative to the directory open on dir
// (the working directory for AT_FDCWD), unless it is absolute.
struct Place {
  int dir = AT_FDCWD;
  std::string path;
};

struct Destination {
  Found found = Found::Unfollowable;
  // The name that receives the content: the destination, or the end of the
  // links it leads through; and the same as a whole path, for the calls
  // that take no directory (the extended attributes').
  Place place;
  std::string wholePath;
  // What is there, for a file or a mount point.
  struct statx info {};
};

// A copy being made beside the file it is for. It is unnamed where the file
// system allows it, so that a copy cut short leaves nothing behind; it has
// the directory's hidden name where the file system does not, and just
// before it replaces a file. The hidden name is removed again unless the
// copy took the place it was made for.
struct Staged {
  Fd fd;
  Place hidden;  // path empty while the copy is unnamed
  bool placed = false;

  Staged() = default;
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;
  ~Staged() {
    if (!placed && !hidden.path.empty()) {
      // Nothing is left to undo if it is already gone.
      (void)::unlinkat(hidden.dir, hidden.path.c_str(), 0);
    }
  }
};

// What the walk already knows about a destination.
enum class Known {
  Nothing,  // it is in a directory this walk has just made: nothing there
  Unknown,  // it has to be looked at
};

// How a copy's bytes reach stable storage before it is named.
enum class Flush {
  // fdatasync: the bytes, the size and where they lie on the disk. The
  // plain way, for file systems that might write a name before the records
  // of the file it names.
  Sync,
  // Written out and waited for, without a commit of the file system's own:
  // a journaled ext4 or an f2fs commits a name only with, or after, what
  // writing the bytes recorded, and makes the bytes durable before that
  // commit. A fraction of a Sync's cost for small files on the board.
  WriteOut,
  // Nothing: the file system keeps nothing across a power cut (tmpfs,
  // ramfs).
  No,
};

// What the walk knows about the install directory its entries go to.
struct InstallDir {
  Known contents = Known::Unknown;
  Flush flush = Flush::Sync;
};

// The kernel gives up on a chain of links after as many hops (ELOOP).
constexpr int MAX_LINK_HOPS = 40;
// The one name a copy may have in a directory before it takes its place.
// Fixed, so that copies cut short by a kill or a power cut leave at most one
// such file per directory, which the next copy there takes over.
constexpr char HIDDEN_NAME[] = ".kestrune-update-copy";
constexpr std::size_t COPY_BUFFER_SIZE = std::size_t{128} * 1024;
// The most Linux moves in one sendfile call.
constexpr off_t MAX_SENDFILE_BYTES = 0x7ffff000;
// Extended attributes that describe the old content rather than the file:
// file capabilities, which a write in place drops too, and the integrity
// measurements of IMA and EVM. New content must not inherit them.
constexpr const char* CONTENT_ATTRIBUTES[] = {"security.capability",
                                              "security.ima", "security.evm"};

void mirrorDirectory(const std::string& sourceRoot,
                     const std::string& relativePath, Known contents);
bool makeDirectory(const std::string& path);
Flush flushFor(int directory);
bool hasJournal(int directory);
bool flushed(int fd, Flush flush);
std::string readLink(const Place& name, std::size_t sizeHint);
void copyEntry(const Place& source, const Place& destination,
               const std::string& wholeDestination, InstallDir known);
bool isDirectory(const dirent& entry, const std::string& sourceDir);
std::string joinPath(const std::string& directory, const char* name);
std::string parentOf(const std::string& path);
Destination examineDestination(const Place& destination,
                               const std::string& wholePath);
void installNew(Fd& in, const struct stat& source, const Place& name,
                Flush flush);
void replaceFile(Fd& in, const struct stat& source,
                 const Destination& destination, Flush flush);
void rewriteInPlace(Fd& in, const struct stat& source, const Place& name,
                    Flush flush);
bool rewriteFrom(int copy, const Place& name, Flush flush);
bool stageCopy(Fd& in, const struct stat& source, const Place& directory,
               Flush flush, Staged& staged);
bool nameStaged(Staged& staged, const Place& directory);
bool linkStaged(int fd, const Place& name);
bool keepOwnerAndMode(int fd, const struct statx& installed);
bool keepExtendedAttributes(const std::string& installed, int fd);
bool copyBytes(int in, int out, off_t size);

}  // namespace

// The walk ------------------------------------------------------------------

void listdir(const std::string& sourceRoot, const std::string& relativePath) {
  mirrorDirectory(sourceRoot, relativePath, Known::Unknown);
}

void createDir(const std::string& path) {
  // A directory that cannot be made only shows as failed copies below it.
  (void)makeDirectory(path);
}

void copyFile(const std::string& source, const std::string& destination) {
  copyEntry(Place{AT_FDCWD, source}, Place{AT_FDCWD, destination}, destination,
            InstallDir{});
}

namespace {

// Mirrors sourceRoot + relativePath into DST_ROOT + relativePath. Both
// directories stay open while their entries are copied, and each entry is
// named relative to them.
void mirrorDirectory(const std::string& sourceRoot,
                     const std::string& relativePath, Known contents) {
  const std::string sourceDir = sourceRoot + relativePath;
  const std::string installDir = std::string(DST_ROOT).append(relativePath);
  const DirStream dir(::opendir(sourceDir.c_str()), ::closedir);
  // A staging directory that cannot be read contributes nothing.
  if (!dir) {
    return;
  }
  // An install directory that cannot be opened makes every copy below it
  // fail, as its whole path would.
  const Fd install(
      ::open(installDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const InstallDir known{contents, flushFor(install.get())};
  while (const dirent* entry = ::readdir(dir.get())) {
    const char* name = entry->d_name;
    if (isDirectory(*entry, sourceDir)) {
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        continue;
      }
      const bool made = makeDirectory(joinPath(installDir, name));
      mirrorDirectory(sourceRoot, joinPath(relativePath, name),
                      made ? Known::Nothing : Known::Unknown);
    } else {
      copyEntry(Place{::dirfd(dir.get()), name}, Place{install.get(), name},
                joinPath(installDir, name), known);
    }
  }
}

// Makes a directory at path when nothing at all exists there; true when it
// did, and the directory is then empty but for what the walk puts in it.
bool makeDirectory(const std::string& path) {
  struct stat info {};
  // Whatever is there already, directory or not, is left alone.
  if (::stat(path.c_str(), &info) == 0) {
    return false;
  }
  return ::mkdir(path.c_str(), 0777) == 0;
}

// How copies in the directory open on fd are flushed, learned once per
// directory, so that the choice costs no call per file. Anything not known
// to be safe with less gets the plain flush.
Flush flushFor(int directory) {
  struct statfs info {};
  if (::fstatfs(directory, &info) != 0) {
    return Flush::Sync;
  }
  switch (static_cast<unsigned long>(info.f_type)) {
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
      return Flush::No;
    case F2FS_SUPER_MAGIC:
      return Flush::WriteOut;
    // ext2, ext3 and ext4 share the number; without a journal, nothing
    // orders an inode's records before the name that points to it.
    case EXT4_SUPER_MAGIC:
      return hasJournal(directory) ? Flush::WriteOut : Flush::Sync;
    default:
      return Flush::Sync;
  }
}

// True when the ext file system holding the directory open on fd has a
// journal in it: the kernel lists each such journal as
// /proc/fs/jbd2/DEVICE-8 (8 is the journal's inode).
bool hasJournal(int directory) {
  struct statx info {};
  if (::statx(directory, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &info) != 0) {
    return false;
  }
  const std::string device = "/sys/dev/block/" +
                             std::to_string(info.stx_dev_major) + ":" +
                             std::to_string(info.stx_dev_minor);
  const std::string path = readLink(Place{AT_FDCWD, device}, 64);
  const auto slash = path.rfind('/');
  if (path.empty() || slash == std::string::npos) {
    return false;
  }
  const std::string journal = "/proc/fs/jbd2/" + path.substr(slash + 1) + "-8";
  return ::access(journal.c_str(), F_OK) == 0;
}

void copyEntry(const Place& source, const Place& destination,
               const std::string& wholeDestination, InstallDir known) {
  // The source is opened first and without blocking, so that a FIFO with no
  // writer cannot stall the update, and the destination is looked at only
  // once it is known to be a regular file.
  Fd in(::openat(source.dir, source.path.c_str(),
                 O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in.valid()) {
    return;
  }
  struct stat sourceInfo {};
  if (::fstat(in.get(), &sourceInfo) != 0 || !S_ISREG(sourceInfo.st_mode)) {
    return;
  }

  if (known.contents == Known::Nothing) {
    installNew(in, sourceInfo, destination, known.flush);
    return;
  }
  const Destination target = examineDestination(destination, wholeDestination);
  // What the walk knows of the directory holds for the name itself; a link
  // may lead anywhere else.
  const Flush flush =
      target.place.path == destination.path ? known.flush : Flush::Sync;
  switch (target.found) {
    case Found::Nothing:
      installNew(in, sourceInfo, target.place, flush);
      return;
    case Found::File:
      replaceFile(in, sourceInfo, target, flush);
      return;
    case Found::MountPoint:
      rewriteInPlace(in, sourceInfo, target.place, flush);
      return;
    case Found::NotAFile:
    case Found::Unfollowable:
      return;
  }
}

// True when the entry names a directory. Some file systems never fill in the
// type field; then the entry itself is asked, without following links.
bool isDirectory(const dirent& entry, const std::string& sourceDir) {
  if (entry.d_type != DT_UNKNOWN) {
    return entry.d_type == DT_DIR;
  }
  struct stat info {};
  const std::string path = joinPath(sourceDir, entry.d_name);
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// directory + "/" + name, built in one allocation.
std::string joinPath(const std::string& directory, const char* name) {
  std::string path;
  path.reserve(directory.size() + 1 + std::strlen(name));
  path.append(directory).append(1, '/').append(name);
  return path;
}

std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The destination -----------------------------------------------------------

// The target of the link at name, read whole however long it is; empty when
// it cannot be read.
std::string readLink(const Place& name, std::size_t sizeHint) {
  std::string target(sizeHint + 1, '\0');
  for (;;) {
    const ssize_t length =
        ::readlinkat(name.dir, name.path.c_str(), target.data(), target.size());
    if (length < 0) {
      return {};
    }
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// Where a link's target leads from path: itself when absolute, else beside
// the link.
std::string follow(const std::string& path, const std::string& target) {
  return target[0] == '/' ? target : joinPath(parentOf(path), target.c_str());
}

bool isMountPoint(const struct statx& info) {
  return (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
         (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// Decides what is at a destination. Installed links are followed by hand,
// dangling ones included, so that a link keeps pointing where it did and
// the name at its end receives the content; one look per hop.
Destination examineDestination(const Place& destination,
                               const std::string& wholePath) {
  Destination found{Found::Unfollowable, destination, wholePath, {}};
  struct statx& info = found.info;
  for (int hop = 0; hop <= MAX_LINK_HOPS; ++hop) {
    if (::statx(found.place.dir, found.place.path.c_str(), AT_SYMLINK_NOFOLLOW,
                STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_SIZE,
                &info) != 0) {
      found.found = errno == ENOENT ? Found::Nothing : Found::Unfollowable;
      return found;
    }
    if (S_ISREG(info.stx_mode)) {
      found.found = isMountPoint(info) ? Found::MountPoint : Found::File;
      return found;
    }
    if (!S_ISLNK(info.stx_mode)) {
      found.found = Found::NotAFile;
      return found;
    }
    const std::string target =
        readLink(found.place, static_cast<std::size_t>(info.stx_size));
    if (target.empty()) {
      found.found = Found::Unfollowable;
      return found;
    }
    found.place.path = follow(found.place.path, target);
    found.wholePath = follow(found.wholePath, target);
  }
  found.found = Found::Unfollowable;
  return found;
}

// The directory that holds name.
Place parentPlace(const Place& name) {
  return Place{name.dir, parentOf(name.path)};
}

// The outcomes -------------------------------------------------------------

// Nothing has the name: the complete copy takes it in one step, so the name
// shows nothing until it shows every byte.
void installNew(Fd& in, const struct stat& source, const Place& name,
                Flush flush) {
  Staged staged;
  if (!stageCopy(in, source, parentPlace(name), flush, staged)) {
    return;
  }
  if (!staged.hidden.path.empty()) {
    if (!staged.fd.close()) {
      return;
    }
    staged.placed = ::renameat(staged.hidden.dir, staged.hidden.path.c_str(),
                               name.dir, name.path.c_str()) == 0;
    return;
  }
  // The link fails if something took the name since it was looked at; that
  // is left as it is.
  if (!linkStaged(staged.fd.get(), name)) {
    return;
  }
  // Nothing had the name before, so a write lost at close leaves nothing
  // there again; if even that fails, there is nothing more to try.
  if (!staged.fd.close()) {
    (void)::unlinkat(name.dir, name.path.c_str(), 0);
  }
}

// A regular file has the name: the complete copy takes over its owner, mode
// and extended attributes, then replaces it in one rename, so the name
// shows the previous file until it shows every byte of the new one. A copy
// that cannot keep all of them is not installed: the previous file stays.
void replaceFile(Fd& in, const struct stat& source,
                 const Destination& destination, Flush flush) {
  const Place directory = parentPlace(destination.place);
  Staged staged;
  if (!stageCopy(in, source, directory, flush, staged)) {
    return;
  }
  if (!keepOwnerAndMode(staged.fd.get(), destination.info)) {
    return;
  }
  if (!keepExtendedAttributes(destination.wholePath, staged.fd.get())) {
    return;
  }
  if (!nameStaged(staged, directory)) {
    return;
  }
  if (!staged.fd.close()) {
    return;
  }
  const Place& name = destination.place;
  if (::renameat(staged.hidden.dir, staged.hidden.path.c_str(), name.dir,
                 name.path.c_str()) == 0) {
    staged.placed = true;
    return;
  }
  // Kernels before 5.8 do not report mount points; the rename over one is
  // refused instead, and the file is rewritten in place as if it had been
  // reported.
  if (errno != EBUSY) {
    return;
  }
  const Fd copy(::openat(staged.hidden.dir, staged.hidden.path.c_str(),
                         O_RDONLY | O_CLOEXEC));
  // A rewrite that fails leaves nothing better to do.
  (void)(copy.valid() && rewriteFrom(copy.get(), name, flush));
}

// A file mounted over the name cannot be replaced by a rename, which the
// kernel refuses (EBUSY) and which the mount would hide anyway. It is
// rewritten in place from a complete staged copy, so that a source that
// cannot be read leaves it as it was. This is the one case that is not
// whole or nothing: a kill or a power cut during the rewrite leaves it part
// written. It keeps its inode, and with it its owner, mode and attributes.
void rewriteInPlace(Fd& in, const struct stat& source, const Place& name,
                    Flush flush) {
  Staged staged;
  // The staged copy takes no name, so only the rewrite is flushed.
  if (!stageCopy(in, source, parentPlace(name), Flush::No, staged)) {
    return;
  }
  // A rewrite that fails leaves nothing better to do.
  (void)rewriteFrom(staged.fd.get(), name, flush);
}

// Every byte of the complete copy, from its start, over the file at name,
// flushed to stable storage as asked.
bool rewriteFrom(int copy, const Place& name, Flush flush) {
  struct stat info {};
  if (::fstat(copy, &info) != 0 || ::lseek(copy, 0, SEEK_SET) != 0) {
    return false;
  }
  Fd out(::openat(name.dir, name.path.c_str(),
                  O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  return out.valid() && copyBytes(copy, out.get(), info.st_size) &&
         flushed(out.get(), flush) && out.close();
}

// Staging ------------------------------------------------------------------

// Gives the directory's hidden name to a copy by place(name), which fails
// with EEXIST while the name is taken. Only a copy cut short leaves a file
// under that name, so it is removed and the name placed once more.
template <typename Put>
bool atHiddenName(const Place& name, const Put& put) {
  if (put(name)) {
    return true;
  }
  if (errno != EEXIST) {
    return false;
  }
  // If it cannot be removed, placing the name again fails and says so.
  (void)::unlinkat(name.dir, name.path.c_str(), 0);
  return put(name);
}

Place hiddenNameIn(const Place& directory) {
  return Place{directory.dir, joinPath(directory.path, HIDDEN_NAME)};
}

// A copy in directory, readable as well, holding every byte of in. The
// source is closed once its bytes are in, so that no more than two files
// are ever open. Then the copy is flushed as its file system needs, before
// anything gives it a name: a file system may commit a name before the
// data it names, and a power cut then leaves the name on an empty or
// zero-filled file.
bool stageCopy(Fd& in, const struct stat& source, const Place& directory,
               Flush flush, Staged& staged) {
  staged.fd.reset(::openat(directory.dir, directory.path.c_str(),
                           O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
  // Some file systems cannot hold unnamed files: the copy is made under the
  // directory's hidden name instead.
  if (!staged.fd.valid()) {
    const Place name = hiddenNameIn(directory);
    const bool opened = atHiddenName(name, [&staged](const Place& at) {
      staged.fd.reset(
          ::openat(at.dir, at.path.c_str(),
                   O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
      return staged.fd.valid();
    });
    if (!opened) {
      return false;
    }
    staged.hidden = name;
  }
  const bool copied = copyBytes(in.get(), staged.fd.get(), source.st_size);
  in.reset(-1);
  return copied && flushed(staged.fd.get(), flush);
}

// The bytes written to fd on stable storage, as flush says; false when the
// file system reports that it could not.
bool flushed(int fd, Flush flush) {
  switch (flush) {
    case Flush::Sync:
      return ::fdatasync(fd) == 0;
    case Flush::WriteOut:
      return ::sync_file_range(fd, 0, 0,
                               SYNC_FILE_RANGE_WAIT_BEFORE |
                                   SYNC_FILE_RANGE_WRITE |
                                   SYNC_FILE_RANGE_WAIT_AFTER) == 0;
    case Flush::No:
      return true;
  }
  return false;
}

// Gives an unnamed copy the directory's hidden name, from which a single
// rename puts it in place.
bool nameStaged(Staged& staged, const Place& directory) {
  if (!staged.hidden.path.empty()) {
    return true;
  }
  const Place name = hiddenNameIn(directory);
  const int fd = staged.fd.get();
  if (!atHiddenName(name,
                    [fd](const Place& at) { return linkStaged(fd, at); })) {
    return false;
  }
  staged.hidden = name;
  return true;
}

// Links the unnamed file open on fd at name; false with errno set (EEXIST
// when something already has that name).
bool linkStaged(int fd, const Place& name) {
  // Linking by descriptor needs privilege; the /proc form does not.
  if (::linkat(fd, "", name.dir, name.path.c_str(), AT_EMPTY_PATH) == 0) {
    return true;
  }
  if (errno == EEXIST) {
    return false;
  }
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), name.dir, name.path.c_str(),
                  AT_SYMLINK_FOLLOW) == 0;
}

// The new content takes over the installed file's owner and permission
// bits, each changed only where the copy differs. The owner goes first,
// since changing it clears set-id bits.
bool keepOwnerAndMode(int fd, const struct statx& installed) {
  struct stat staged {};
  if (::fstat(fd, &staged) != 0) {
    return false;
  }
  const bool sameOwner =
      staged.st_uid == installed.stx_uid && staged.st_gid == installed.stx_gid;
  if (!sameOwner && ::fchown(fd, installed.stx_uid, installed.stx_gid) != 0) {
    return false;
  }
  const mode_t mode = installed.stx_mode & 07777;
  return (sameOwner && (staged.st_mode & 07777) == mode) ||
         ::fchmod(fd, mode) == 0;
}

bool describesContent(const char* attribute) {
  return std::any_of(std::begin(CONTENT_ATTRIBUTES),
                     std::end(CONTENT_ATTRIBUTES),
                     [attribute](const char* name) {
                       return std::strcmp(name, attribute) == 0;
                     });
}

// The new content takes over the installed file's extended attributes:
// ACLs, security labels, user attributes; all but those that describe the
// old content. One call when there are none.
bool keepExtendedAttributes(const std::string& installed, int fd) {
  static char names[XATTR_LIST_MAX];
  const ssize_t length = ::llistxattr(installed.c_str(), names, sizeof names);
  // None, or a file system without them: nothing to keep.
  if (length == 0 || (length < 0 && errno == ENOTSUP)) {
    return true;
  }
  if (length < 0) {
    return false;
  }
  static char value[XATTR_SIZE_MAX];
  for (const char* name = names; name < names + length;
       name += std::strlen(name) + 1) {
    if (describesContent(name)) {
      continue;
    }
    const ssize_t size =
        ::lgetxattr(installed.c_str(), name, value, sizeof value);
    if (size < 0 ||
        ::fsetxattr(fd, name, value, static_cast<std::size_t>(size), 0) != 0) {
      return false;
    }
  }
  return true;
}

// Bytes ---------------------------------------------------------------------

// Every byte of in, in order, into out, read until the end; false on any
// read or write error, a full file system included.
bool copyByReading(int in, int out) {
  static char buffer[COPY_BUFFER_SIZE];
  for (;;) {
    const ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return got == 0;
    }
    for (ssize_t done = 0; done < got;) {
      const ssize_t put =
          ::write(out, buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) {
        continue;
      }
      if (put <= 0) {
        return false;
      }
      done += put;
    }
  }
}

// The size bytes of the regular file in, from its current position, into
// out; false on any read or write error, a full file system included. The
// kernel moves them itself, in as few calls as it allows, without passing
// them through this process. A file that reports no size (some generated
// files do, and still have content) is read to its end instead, and so is
// one that cannot be sent this way. The staged tree is complete before the
// update starts, so the size taken when the file was opened is its size.
bool copyBytes(int in, int out, off_t size) {
  if (size == 0) {
    return copyByReading(in, out);
  }
  for (off_t done = 0; done < size;) {
    const ssize_t sent = ::sendfile(
        out, in, nullptr,
        static_cast<std::size_t>(std::min(size - done, MAX_SENDFILE_BYTES)));
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent < 0 && done == 0 && (errno == EINVAL || errno == ENOSYS)) {
      return copyByReading(in, out);
    }
    if (sent < 0) {
      return false;
    }
    // The file ended early: what it holds now has been copied.
    if (sent == 0) {
      return true;
    }
    done += sent;
  }
  return true;
}

// Descriptors ---------------------------------------------------------------

void Fd::reset(int fd) {
  if (fd_ >= 0) {
    // Only a copy's destination can lose a write at close, and that one is
    // closed through close() below, which says so.
    (void)::close(fd_);
  }
  fd_ = fd;
}

bool Fd::close() {
  const int fd = fd_;
  fd_ = -1;
  return ::close(fd) == 0;
}

}  // namespace
