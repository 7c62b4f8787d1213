// The test seam (see seam.h): the wrapped calls. With 64-bit offsets on a
// 32-bit build, openat and sendfile are called by their 64-bit names, so
// both names are wrapped.

#include "seam.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <cstring>
#include <filesystem>

namespace seam {

// These settings and counters steer the wrapped system calls below: a test sets them, runs the
// code under test, then reads the counters and lists. Each wrapper consults them before or after
// passing its call to the real function, so it can refuse, fail, alter, record or stop at that
// call. With the starting values, calls go through with their results unchanged. The one state
// linking different calls is recordDurable: a flush of the switch's record sets it, and only then
// does the countdown in namesLeftAfterRecord run.
bool refuseUnnamedFiles = false;
int unnamedFilesRefused = 0;
int sendfileCalls = 0;
bool dieInMidCopy = false;
bool hideMountPoints = false;
bool zeroMountIds = false;
// Null means nothing is recorded. The list belongs to whoever set the pointer and must outlive its
// use here.
std::vector<std::string>* created = nullptr;
std::vector<std::string>* opened = nullptr;
// Compared with the last component of a path, not the whole path; empty turns the failure off.
// failListing works the same way for the directory being listed.
std::string failOpening;
std::string failListing;
std::function<void(int, const char*)> beforeOpening;
std::function<void(int)> beforeSending;
std::function<void(const std::string&)> beforeGivingName;
bool failFlushes = false;
std::vector<std::string>* flushesAndNames = nullptr;
// Negative means no limit. With 2, two naming calls go ahead once the record is durable and the
// process is killed before the third.
int namesLeftAfterRecord = -1;
bool dieBeforeRemovingRecord = false;
// Set once the switch's record has been flushed (fsync, or a waited
// write-out).
bool recordDurable = false;

// Every setting, counter and hook above has to be put back here, or one test's faults would carry
// over into the next. The lists are only let go, not emptied, since they aren't owned here.
void reset() {
  refuseUnnamedFiles = false;
  unnamedFilesRefused = 0;
  sendfileCalls = 0;
  dieInMidCopy = false;
  hideMountPoints = false;
  zeroMountIds = false;
  created = nullptr;
  opened = nullptr;
  failOpening.clear();
  failListing.clear();
  beforeOpening = nullptr;
  beforeSending = nullptr;
  beforeGivingName = nullptr;
  failFlushes = false;
  flushesAndNames = nullptr;
  namesLeftAfterRecord = -1;
  dieBeforeRemovingRecord = false;
  recordDurable = false;
}

namespace {

// One entry of flushesAndNames, while it is set.
void recordFlushOrName(const char* what) {
  if (flushesAndNames != nullptr) {
    flushesAndNames->push_back(what);
  }
}

// Where path, relative to the directory open on dir, is.
std::string wholePath(int dir, const char* path) {
  // Such a path is returned as given, without being normalized, so a path relative to the working
  // directory stays relative.
  if (dir == AT_FDCWD || path[0] == '/') {
    return path;
  }
  std::error_code error;
  // The kernel shows an open descriptor as a link to its path: with dir open on /srv/www, "a/../b"
  // becomes /srv/www/b. If the link can't be read, directory is empty and the result is just the
  // normalized relative path.
  const std::filesystem::path directory = std::filesystem::read_symlink(
      "/proc/self/fd/" + std::to_string(dir), error);
  return (directory / path).lexically_normal();
}

// Adds the name to names, unless it is one of the updater's own: a copy's
// hidden name, or anything in a hidden area, where a release is prepared.
void record(std::vector<std::string>* names, int dir, const char* path) {
  // Leaving early also spares the lookup in /proc when no test is recording.
  if (names == nullptr) {
    return;
  }
  std::string whole = wholePath(dir, path);
  if (whole.find(".kestrune-update") == std::string::npos) {
    names->push_back(std::move(whole));
  }
}

void recordCreated(int dir, const char* path) { record(created, dir, path); }

// True when fd is open on the switch's record, in a hidden area.
bool isRecord(int fd) {
  std::error_code error;
  const std::filesystem::path file = std::filesystem::read_symlink(
      "/proc/self/fd/" + std::to_string(fd), error);
  return !error && file.filename() == "record" &&
         file.parent_path().filename() == ".kestrune-update";
}

// Before a call that gives the name path, relative to the directory open
// on dir: a test that asked is told, and where the switch is to stop there,
// the process is killed, as a power cut would stop it.
void beforeNaming(int dir, const char* path) {
  if (beforeGivingName) {
    const std::string whole = wholePath(dir, path);
    if (whole.find(".kestrune-update") == std::string::npos) {
      beforeGivingName(whole);
    }
  }
  // The countdown covers hidden names as well, unlike the hook above, and counts attempts: a call
  // that then fails has still used one up.
  if (recordDurable && namesLeftAfterRecord >= 0) {
    if (namesLeftAfterRecord == 0) {
      ::raise(SIGKILL);
    }
    --namesLeftAfterRecord;
  }
}

// A call that gave a name (a link or a rename) and what it returned: a
// name given is recorded, as "name" and as a name created.
int recordNamed(int result, int dir, const char* path) {
  // A failed call leaves no trace in either list, and nothing runs here that could disturb its
  // errno.
  if (result == 0) {
    recordFlushOrName("name");
    recordCreated(dir, path);
  }
  return result;
}

}  // namespace
}  // namespace seam

// The linker gives the wrapped calls these reserved names (--wrap).
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" {
// With --wrap, calls to openat are linked to __wrap_openat, and __real_openat reaches the
// original. C linkage carries no types, so each declaration has to match the real function's
// signature by hand.
int __real_openat(int dir, const char* path, int flags, ...);
int __real_openat64(int dir, const char* path, int flags, ...);
ssize_t __real_sendfile(int out, int in, off_t* offset, size_t count);
ssize_t __real_sendfile64(int out, int in, off64_t* offset, size_t count);
int __real_statx(int dirfd, const char* path, int flags, unsigned mask,
                 struct statx* info);
int __real_mkdir(const char* path, mode_t mode);
int __real_mkdirat(int dir, const char* path, mode_t mode);
int __real_linkat(int olddirfd, const char* oldpath, int newdirfd,
                  const char* newpath, int flags);
int __real_renameat(int olddirfd, const char* oldpath, int newdirfd,
                    const char* newpath);
int __real_renameat2(int olddirfd, const char* oldpath, int newdirfd,
                     const char* newpath, unsigned flags);
int __real_fdatasync(int fd);
ssize_t __real_getdents64(int fd, void* buffer, size_t size);
int __real_fsync(int fd);
int __real_unlinkat(int dir, const char* path, int flags);
int __real_syncfs(int fd);
int __real_sync_file_range(int fd, off64_t offset, off64_t count,
                           unsigned flags);
}

namespace {

// Shared body of both openat wrappers, which differ only in realOpen. The order matters: a refused
// unnamed file is neither recorded nor announced, while an open made to fail by failOpening has
// already been both.
int openUnlessRefused(int (*realOpen)(int, const char*, int, ...), int dir,
                      const char* path, int flags, va_list args) {
  mode_t mode = 0;
  // The caller passes a mode only with these flags, and reading an absent argument would be
  // undefined. O_TMPFILE contains the O_DIRECTORY bit, so all its bits are compared; a plain test
  // for nonzero would take a directory open for an unnamed file.
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    mode = static_cast<mode_t>(va_arg(args, unsigned));
  }
  const bool unnamed = (flags & O_TMPFILE) == O_TMPFILE;
  if (seam::refuseUnnamedFiles && unnamed) {
    ++seam::unnamedFilesRefused;
    errno = EOPNOTSUPP;
    return -1;
  }
  if (!unnamed) {
    seam::record(seam::opened, dir, path);
    if (seam::beforeOpening) {
      seam::beforeOpening(dir, path);
    }
  }
  if (!seam::failOpening.empty()) {
    const char* slash = std::strrchr(path, '/');
    // For "a/b.txt" the name compared is "b.txt"; a path without a slash is compared whole.
    if (seam::failOpening == (slash == nullptr ? path : slash + 1)) {
      errno = EIO;
      return -1;
    }
  }
  return realOpen(dir, path, flags, mode);
}

// A template because off_t and off64_t can be different types. When dieInMidCopy is set, at most
// half the count is sent before the kill: a request for 4096 bytes sends no more than 2048,
// leaving a partial copy behind.
template <typename Offset>
ssize_t countedSendfile(ssize_t (*realSendfile)(int, int, Offset*, size_t),
                        int out, int in, Offset* offset, size_t count) {
  ++seam::sendfileCalls;
  if (seam::beforeSending) {
    seam::beforeSending(in);
  }
  if (seam::dieInMidCopy) {
    (void)realSendfile(out, in, offset, count / 2);
    ::raise(SIGKILL);
  }
  return realSendfile(out, in, offset, count);
}

}  // namespace

extern "C" int __wrap_openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = openUnlessRefused(__real_openat, dir, path, flags, args);
  va_end(args);
  return fd;
}

extern "C" int __wrap_openat64(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = openUnlessRefused(__real_openat64, dir, path, flags, args);
  va_end(args);
  return fd;
}

extern "C" ssize_t __wrap_sendfile(int out, int in, off_t* offset,
                                   size_t count) {
  return countedSendfile(__real_sendfile, out, in, offset, count);
}

extern "C" ssize_t __wrap_sendfile64(int out, int in, off64_t* offset,
                                     size_t count) {
  return countedSendfile(__real_sendfile64, out, in, offset, count);
}

extern "C" int __wrap_statx(int dirfd, const char* path, int flags,
                            unsigned mask, struct statx* info) {
  const int result = __real_statx(dirfd, path, flags, mask, info);
  // The result is altered only after success, when info has been filled in.
  if (result == 0 && seam::zeroMountIds) {
    info->stx_mnt_id = 0;
  }
  if (result == 0 && seam::hideMountPoints) {
    // The mask tells which attributes are reported at all. Clearing the bit there too makes the
    // answer "not known" instead of "not a mount point".
    info->stx_attributes_mask &= ~static_cast<__u64>(STATX_ATTR_MOUNT_ROOT);
    info->stx_attributes &= ~static_cast<__u64>(STATX_ATTR_MOUNT_ROOT);
  }
  return result;
}

// Unlike mkdirat, this neither calls beforeGivingName nor uses up the countdown.
extern "C" int __wrap_mkdir(const char* path, mode_t mode) {
  const int result = __real_mkdir(path, mode);
  if (result == 0) {
    seam::recordCreated(AT_FDCWD, path);
  }
  return result;
}

extern "C" int __wrap_mkdirat(int dir, const char* path, mode_t mode) {
  seam::beforeNaming(dir, path);
  const int result = __real_mkdirat(dir, path, mode);
  if (result == 0) {
    seam::recordCreated(dir, path);
  }
  return result;
}

extern "C" ssize_t __wrap_getdents64(int fd, void* buffer, size_t size) {
  if (!seam::failListing.empty()) {
    std::error_code error;
    const std::filesystem::path directory = std::filesystem::read_symlink(
        "/proc/self/fd/" + std::to_string(fd), error);
    // Only the directory's last component counts, so "www" matches /srv/www and /opt/www alike.
    if (directory.filename() == seam::failListing) {
      errno = EIO;
      return -1;
    }
  }
  return __real_getdents64(fd, buffer, size);
}

extern "C" int __wrap_fdatasync(int fd) {
  // Noted before the failure is decided, so a flush made to fail still appears in the list.
  seam::recordFlushOrName("flush");
  if (seam::failFlushes) {
    errno = EIO;
    return -1;
  }
  return __real_fdatasync(fd);
}

// A directory's fsync, or a file's (the switch's record).
extern "C" int __wrap_fsync(int fd) {
  struct stat info {};
  // Only a regular file can be the record; anything else is noted as "directory".
  const bool file = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  seam::recordFlushOrName(file ? "file" : "directory");
  const int result = __real_fsync(fd);
  // Once true this stays true until reset. isRecord comes last, so it is looked up only after a
  // successful flush of a file, and a failed fsync keeps its errno. failFlushes has no effect on
  // fsync.
  seam::recordDurable =
      seam::recordDurable || (file && result == 0 && seam::isRecord(fd));
  return result;
}

extern "C" int __wrap_unlinkat(int dir, const char* path, int flags) {
  // Matches only the bare name "record", relative to whichever directory dir is, and stops before
  // the removal so that the record stays on disk.
  if (seam::dieBeforeRemovingRecord && std::strcmp(path, "record") == 0) {
    ::raise(SIGKILL);
  }
  return __real_unlinkat(dir, path, flags);
}

extern "C" int __wrap_syncfs(int fd) {
  seam::recordFlushOrName("file system");
  if (seam::failFlushes) {
    errno = EIO;
    return -1;
  }
  return __real_syncfs(fd);
}

extern "C" int __wrap_sync_file_range(int fd, off64_t offset, off64_t count,
                                      unsigned flags) {
  // SYNC_FILE_RANGE_WRITE alone merely starts the write-out. Such a call is noted as "start",
  // isn't failed by failFlushes and never makes the record durable; any other flags count as
  // waiting.
  const bool waits = flags != SYNC_FILE_RANGE_WRITE;
  seam::recordFlushOrName(waits ? "write-out" : "start");
  if (waits && seam::failFlushes) {
    errno = EIO;
    return -1;
  }
  const int result = __real_sync_file_range(fd, offset, count, flags);
  seam::recordDurable =
      seam::recordDurable || (waits && result == 0 && seam::isRecord(fd));
  return result;
}

extern "C" int __wrap_linkat(int olddirfd, const char* oldpath, int newdirfd,
                             const char* newpath, int flags) {
  // Has to come before the real call, so that a kill here leaves the new name ungiven. The same
  // order holds in both rename wrappers.
  seam::beforeNaming(newdirfd, newpath);
  return seam::recordNamed(
      __real_linkat(olddirfd, oldpath, newdirfd, newpath, flags), newdirfd,
      newpath);
}

extern "C" int __wrap_renameat(int olddirfd, const char* oldpath, int newdirfd,
                               const char* newpath) {
  seam::beforeNaming(newdirfd, newpath);
  return seam::recordNamed(
      __real_renameat(olddirfd, oldpath, newdirfd, newpath), newdirfd, newpath);
}

extern "C" int __wrap_renameat2(int olddirfd, const char* oldpath, int newdirfd,
                                const char* newpath, unsigned flags) {
  seam::beforeNaming(newdirfd, newpath);
  return seam::recordNamed(
      __real_renameat2(olddirfd, oldpath, newdirfd, newpath, flags), newdirfd,
      newpath);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
