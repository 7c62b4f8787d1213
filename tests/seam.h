// The test seam: the C library calls of the mirror that the unit tests link
// through themselves (-Wl,--wrap=NAME for each, see CMakeLists.txt), and the
// switches that make them fail or record. Each switch is off unless a test
// sets it, and the fixture turns every one off again after each test.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace seam {

// While set, opening an unnamed file fails as it does on file systems that
// cannot hold one, so that the copy takes its named fallback.
extern bool refuseUnnamedFiles;
// How many unnamed files were refused, to show that the fallback was taken.
extern int unnamedFilesRefused;
// Calls that moved bytes between files, to show how often a copy is made.
extern int sendfileCalls;
// While set, the process kills itself half way through moving a file's
// bytes, as a kill or a power cut would stop it.
extern bool dieInMidCopy;
// While set, the kernel seems not to report mount points (before 5.8).
extern bool hideMountPoints;
// While set, statx says it gives a mount's id and gives 0, as qemu-user 7
// does for a 32-bit program.
extern bool zeroMountIds;
// While set, every name the mirror creates, in order (the hidden names of
// copies in progress left out).
extern std::vector<std::string>* created;
// While set, every name the mirror opens (openat), in order, unnamed files
// and the hidden names of copies left out.
extern std::vector<std::string>* opened;
// While not empty, opening anything of this name (the last part of the path
// opened) fails with EIO, as a storage error would make it.
extern std::string failOpening;
// While not empty, reading the entries of a directory of this name fails
// with EIO after the first batch, as a storage error would make it.
extern std::string failListing;
// While set, called with the directory and the path of every open
// (openat) before it is made, unnamed files left out: a test can swap what
// the name leads to between what the mirror saw of it and its open.
extern std::function<void(int dir, const char* path)> beforeOpening;
// While set, called with the descriptor bytes are about to be moved from,
// before each call that moves them (sendfile): a test can change the file
// once the mirror has opened it and learnt its size.
extern std::function<void(int in)> beforeSending;
// While set, called with the whole path of every install-tree name the
// mirror is about to give (a link, a rename, a directory made; names in
// hidden areas left out), before it is given.
extern std::function<void(const std::string& name)> beforeGivingName;
// While set, every flush of a copy (fdatasync, syncfs, a waited write-out)
// fails.
extern bool failFlushes;
// While set, "flush" (fdatasync), "start" (a write-out started, not waited
// for: sync_file_range with SYNC_FILE_RANGE_WRITE alone), "write-out" (one
// waited for), "name", "directory" (a directory's fsync), "file" (a file's
// fsync: the switch's record) and "file system" (syncfs), in the order the
// mirror flushed a copy and gave one a name (hidden names included).
extern std::vector<std::string>* flushesAndNames;

// While zero or more, once the switch's record has been made durable (its
// fsync, or its waited write-out), the process kills itself when it is
// about to give a name (rename, link, or a directory the switch makes) with
// none left: as many go through as this says.
extern int namesLeftAfterRecord;
// While set, the process kills itself when it is about to remove the
// switch's record (every change made, the areas still there).
extern bool dieBeforeRemovingRecord;

// Every switch off, every count zero.
void reset();

}  // namespace seam
