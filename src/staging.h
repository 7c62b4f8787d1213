// Staging: a complete copy of a staged file made beside the file it is for,
// its bytes flushed before it has any name, and the hidden name it takes
// where it must have one. It writes only the copy and the directory's
// hidden name; the name the copy is for is never touched here.
#pragma once

#include <sys/stat.h>

#include "descriptor.h"
#include "durability.h"
#include "names.h"
#include "result.h"

namespace mirror {

// The one name a copy may have in a directory before it takes its place:
// HIDDEN_NAME, fixed, so that copies cut short by a kill or a power cut
// leave at most one such file per directory, which the next copy there takes
// over. Where something that cannot be removed (a directory) has that name,
// the copy takes the first free one of the names that stand in for it
// (names.h).
inline constexpr const char* HIDDEN_NAME = HIDDEN_NAMES[0];

// A copy being made beside the file it is for. It is unnamed where the file
// system allows it, so that a copy cut short leaves nothing behind; it has
// the directory's hidden name where the file system does not, and just
// before it replaces a file. The hidden name is removed again unless the
// copy took the place it was made for.
struct StagedCopy {
  Fd fd;
  NameAt hidden;  // path empty while the copy is unnamed
  bool placed = false;

  StagedCopy() = default;
  StagedCopy(const StagedCopy&) = delete;
  StagedCopy& operator=(const StagedCopy&) = delete;
  StagedCopy(StagedCopy&&) = delete;
  StagedCopy& operator=(StagedCopy&&) = delete;
  ~StagedCopy();
};

// A copy in directory, readable as well, holding every byte of in (source
// is what fstat said of it when it was opened, largestFile the file-size
// limit for a source that reports no size); holes in the source stay holes.
// It is created with mode (less the file-creation mask), the mode it keeps
// unless a replacement changes it.
// The source is closed once its bytes are in, so that no more than two
// files are ever open. Then the copy is flushed as flush says, before
// anything gives it a name: a file system may commit a name before the data
// it names, and a power cut then leaves the name on an empty or zero-filled
// file.
// Every byte of in (source is what fstat said of it when it was opened,
// largestFile the file-size limit for a source that reports no size) into
// the empty file open on out, holes kept where the source has them; then in
// is closed.
Errno copyWhole(Fd& in, const struct stat& source, off_t largestFile, int out);

Errno stageCopy(Fd& in, const struct stat& source, off_t largestFile,
                const NameAt& directory, Flush flush, mode_t mode,
                StagedCopy& staged);

// Gives an unnamed copy the directory's hidden name, from which a single
// rename puts it in place; a named one keeps the name it has.
Errno nameStaged(StagedCopy& staged, const NameAt& directory);

// Links the unnamed file open on fd at name; EEXIST when something already
// has that name.
Errno linkStaged(int fd, const NameAt& name);

// Gives the file named path in the directory open on dir a second link at
// the directory's hidden name in directory, as a copy takes it; which name
// it gave is in given.
Errno linkAtHiddenName(int dir, const char* path, const NameAt& directory,
                       NameAt& given);

}  // namespace mirror
