// Durability (see durability.h): the flush rule per file system, and the
// flush itself.

#include "durability.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <string>

#include "names.h"

namespace mirror {
namespace {

// UBIFS's magic number: its own headers give it, the kernel's exported
// ones do not.
constexpr unsigned long kUbifsSuperMagic = 0x24051905;

// True when the ext file system holding the directory open on fd has a
// journal in it: the kernel lists each such journal as
// /proc/fs/jbd2/DEVICE-8 (8 is the journal's inode), and the block device's
// name is the last part of where /sys/dev/block/MAJOR:MINOR leads.
bool hasJournal(int directory) {
  struct statx info {};
  if (::statx(directory, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &info) != 0) {
    return false;
  }
  const std::string device = "/sys/dev/block/" +
                             std::to_string(info.stx_dev_major) + ":" +
                             std::to_string(info.stx_dev_minor);
  const std::string path = readLink(NameAt{AT_FDCWD, device}, 64);
  const auto slash = path.rfind('/');
  if (path.empty() || slash == std::string::npos) {
    return false;
  }
  const std::string journal = "/proc/fs/jbd2/" + path.substr(slash + 1) + "-8";
  return ::access(journal.c_str(), F_OK) == 0;
}

}  // namespace

Flush flushFor(int directory) {
  struct statfs info {};
  if (::fstatfs(directory, &info) != 0) {
    return Flush::Fdatasync;
  }
  switch (static_cast<unsigned long>(info.f_type)) {
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
      return Flush::NotNeeded;
    case F2FS_SUPER_MAGIC:
      return Flush::WriteOut;
    // ext2, ext3 and ext4 share the number; without a journal, nothing
    // orders an inode's records before the name that points to it.
    case EXT4_SUPER_MAGIC:
      return hasJournal(directory) ? Flush::WriteOut : Flush::Unjournaled;
    // vfat has no journal either: its allocation table and its directory
    // entries reach the disk in any order.
    case MSDOS_SUPER_MAGIC:
      return Flush::Unjournaled;
    // UBIFS journals a file's data through one head and its names through
    // another, each with a write buffer of its own that reaches the flash
    // when it fills or on a timer: a copy only written out may still sit
    // in its buffer when the buffer holding the rename goes. fdatasync
    // writes the copy's inode and syncs every buffer holding its nodes.
    case kUbifsSuperMagic:
    default:
      return Flush::Fdatasync;
  }
}

Errno flushData(int fd, Flush flush) {
  switch (flush) {
    case Flush::Fdatasync:
    case Flush::Unjournaled:
      return ::fdatasync(fd) == 0 ? OK : lastError();
    case Flush::WriteOut:
      return ::sync_file_range(fd, 0, 0,
                               SYNC_FILE_RANGE_WAIT_BEFORE |
                                   SYNC_FILE_RANGE_WRITE |
                                   SYNC_FILE_RANGE_WAIT_AFTER) == 0
                 ? OK
                 : lastError();
    case Flush::NotNeeded:
      return OK;
  }
  return EINVAL;
}

Errno syncFileSystem(int directory) {
  return ::syncfs(directory) == 0 && ::fsync(directory) == 0 ? OK : lastError();
}

bool ordersItsWrites(Flush flush) {
  return flush == Flush::WriteOut || flush == Flush::NotNeeded;
}

bool hasHardLinks(int fd) {
  struct statfs info {};
  return ::fstatfs(fd, &info) != 0 ||
         static_cast<unsigned long>(info.f_type) != MSDOS_SUPER_MAGIC;
}

}  // namespace mirror
