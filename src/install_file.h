// Installing one file on its own: copyEntry takes one staged entry and one
// install-tree name, decides once what is there (examineEntry,
// destination.h) and calls one function per outcome, each of which stages a
// complete copy (staging.h), keeps what a replacement keeps (attributes.h)
// and only then gives the copy the name. A release is installed this way
// only where it cannot be prepared whole first (prepare.h). It never makes
// or walks directories.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "descriptor.h"
#include "destination.h"
#include "durability.h"
#include "names.h"
#include "result.h"

namespace mirror {

// What the walk knows of the contents of an install directory.
enum class DirState {
  JustMade,  // this walk has just made it: nothing is in it to look at
  MustLook,  // it was there before: each name has to be looked at
};

// What the walk knows about the install directory its entries go to, and
// what it looked at once for the whole walk: the largest file this process
// may write (its file-size limit), the one owner whose staged files it
// trusts (its own user, root on a device), and the install root, within
// which an installed link is replaced rather than written through (all
// zero: none, every link is written through).
struct InstallDir {
  DirState state = DirState::MustLook;
  Flush flush = Flush::Fdatasync;
  off_t largestFile = 0;
  uid_t owner = 0;
  DirId root;
};

// The largest file this process may write: its soft file-size limit
// (RLIMIT_FSIZE), beyond which a write would end it with SIGXFSZ.
off_t fileSizeLimit();

// A staged entry looked at, before anything is written for it: its source
// open and checked (a regular file, trusted, within the file-size limit),
// and what its install-tree name holds, decided once.
struct Entry {
  Fd in;
  struct stat source {};
  // The name that receives the content, and what is there.
  Destination target;
  // How a copy for target is flushed: the directory's rule where target is
  // the name itself, the most careful one where a link leads elsewhere.
  Flush flush = Flush::Fdatasync;
  // The installed bytes are the staged bytes already: nothing is written.
  bool unchanged = false;
};

// Looks at the staged entry at source and at the install-tree name
// destination, as copyEntry does before it writes anything. OK when entry
// can be installed (or is unchanged); otherwise the error copyEntry gives.
// An installed link within the install tree (Found::Link) is never
// unchanged: the copy takes its name whatever its end holds.
Errno examineEntry(const NameAt& source, unsigned char type,
                   const NameAt& destination, const InstallDir& installDir,
                   Entry& entry);

// Installs the staged entry at source as the install-tree name destination.
// type is the entry's
// type as its directory reports it (DT_UNKNOWN when that is not known):
// only a regular file, or a link to one, is opened at all, so that no
// device, FIFO or socket is ever opened. The file is copied whole or not at
// all, except over a mount point, which is rewritten in place, and never
// when it is larger than installDir.largestFile, nor when anyone but
// installDir.owner could have written it (trust.h). An installed link
// within installDir.root is replaced by the copy, which keeps what a
// replacement keeps of a file at the link's end; the name at the end is
// left as it was. OK when the file is installed; otherwise the destination
// is as it was, and the result says why: EINVAL for a source that is not a
// regular file, EPERM for one that is not trusted or an installed file that
// cannot be replaced (immutable or append-only), EFBIG for one over the
// file-size limit, EEXIST for a destination that is not a file, ELOOP for
// installed links that cannot be followed, or the error of the step that
// failed.
Errno copyEntry(const NameAt& source, unsigned char type,
                const NameAt& destination, const InstallDir& installDir);

}  // namespace mirror
