// Durability: how a copy's bytes reach stable storage before it takes a
// name, chosen per file system, and what a file system orders of its own
// writes. It flushes and syncs what it is given and reads what the kernel
// says of a file system; it never writes, names or removes.
#pragma once

#include "result.h"

namespace mirror {

enum class Flush {
  // fdatasync: the bytes, the size and where they lie on the disk. The
  // plain way, for file systems that might write a name before the records
  // of the file it names (UBIFS among them, and any not known).
  Fdatasync,
  // For ext2, ext4 without a journal, and vfat, which order none of their
  // writes.
  // A new copy gets fdatasync, as above, before its link; in a batch, the
  // whole file system is synced once instead, before the batch's new
  // copies take their names. A copy that replaces a file gets fdatasync,
  // then the whole file system is synced once it has its hidden name, so
  // that the record of its link is on the disk before the rename (a flush
  // of the file alone leaves it behind at times): an entry on the disk that
  // leads to an inode without one is no file at all. Its directory is
  // synced once it is renamed: from then on, what the replaced file held is
  // free for the next copy to write over, while the entry on the disk may
  // still name it.
  Unjournaled,
  // Written out and waited for, without a commit of the file system's own:
  // a journaled ext4 or an f2fs commits a name only with, or after, what
  // writing the bytes recorded, and makes the bytes durable before that
  // commit. A fraction of an fdatasync's cost for small files on the board.
  WriteOut,
  // None: the file system keeps nothing across a power cut (tmpfs, ramfs).
  NotNeeded,
};

// How copies in the directory open on fd are flushed, learned once per
// directory, so that the choice costs no call per file. Anything not known
// to be safe with less gets Fdatasync.
Flush flushFor(int directory);

// The bytes written to fd on stable storage, as flush says; OK, or the
// error the file system reported.
Errno flushData(int fd, Flush flush);

// Everything the file system holding the directory open on directory has
// (opened for reading) on stable storage: one sync of the file system, then
// the directory's fsync, which asks the disk to flush its cache where the
// file system's sync does not (vfat). OK, or the first error.
Errno syncFileSystem(int directory);

// True where no write of the file system's reaches the disk before one made
// earlier: its journal commits them in order (ext4, ext3), its checkpoints
// do (f2fs), or it keeps nothing (tmpfs). Where it is false (ext2, ext4
// without a journal, vfat, and any file system not known), only a flush
// orders two writes.
bool ordersItsWrites(Flush flush);

// True where the file system holding the directory open on fd can give a
// file a second name (a hard link): all but the FAT family.
bool hasHardLinks(int fd);

}  // namespace mirror
