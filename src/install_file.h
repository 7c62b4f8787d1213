// Installing one file: copyEntry takes one staged entry and one install-tree
// name, decides once what is there (destination.h) and calls one function
// per outcome, each of which stages a complete copy (staging.h), keeps what
// a replacement keeps (attributes.h) and only then gives the copy the name.
// It never makes or walks directories.
#pragma once

#include <string>

#include "durability.h"
#include "names.h"
#include "result.h"

namespace mirror {

// What the walk knows of the contents of an install directory.
enum class DirState {
  JustMade,  // this walk has just made it: nothing is in it to look at
  MustLook,  // it was there before: each name has to be looked at
};

// What the walk knows about the install directory its entries go to.
struct InstallDir {
  DirState state = DirState::MustLook;
  Flush flush = Flush::Fdatasync;
};

// Installs the staged entry at source as the install-tree name destination
// (wholeDestination is the same name as a whole path): only a regular
// file is copied, whole or not at all, except over a mount point, which is
// rewritten in place. OK when the file is installed; otherwise the
// destination is as it was, and the result says why: EINVAL for a source
// that is not a regular file, EEXIST for a destination that is not a file,
// ELOOP for installed links that cannot be followed, or the error of the
// step that failed.
Errno copyEntry(const NameAt& source, const NameAt& destination,
                const std::string& wholeDestination, InstallDir installDir);

}  // namespace mirror
