// Installing one file: copyEntry takes one staged entry and one install-tree
// name, decides once what is there (destination.h) and calls one function
// per outcome, each of which stages a complete copy (staging.h), keeps what
// a replacement keeps (attributes.h) and only then gives the copy the name.
// It never makes or walks directories.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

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
// may write (its file-size limit), and the one owner whose staged files it
// trusts (its own user, root on a device).
struct InstallDir {
  DirState state = DirState::MustLook;
  Flush flush = Flush::Fdatasync;
  off_t largestFile = 0;
  uid_t owner = 0;
};

// The largest file this process may write: its soft file-size limit
// (RLIMIT_FSIZE), beyond which a write would end it with SIGXFSZ.
off_t fileSizeLimit();

// Copies whose bytes are written out together. Each is staged unnamed and
// its write-out started at once; the copies take their names later, in the
// order they came, each once its own write-out has been waited for (or, for
// new copies where nothing orders the writes, once the file system has been
// synced), so that the writes overlap and no copy has a name before its
// bytes are on stable storage. Only copies that need a flush and can be
// unnamed are held; the rest are installed one at a time. The directories
// the held names are relative to must stay open until place().
class Batch {
 public:
  struct Held;
  Batch();
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  Batch(Batch&&) = delete;
  Batch& operator=(Batch&&) = delete;

  [[nodiscard]] bool empty() const { return held_.empty(); }
  // True once it holds as many copies, or as many bytes, as it takes.
  [[nodiscard]] bool full() const;
  void hold(std::unique_ptr<Held> held, off_t size);
  // Waits for each copy's write-out and gives it its name, in order. A copy
  // that fails is not installed, and keeps the previous file, as any
  // failed copy does.
  void place();

 private:
  std::vector<std::unique_ptr<Held>> held_;
  off_t bytes_ = 0;
};

// Installs the staged entry at source as the install-tree name destination.
// type is the entry's
// type as its directory reports it (DT_UNKNOWN when that is not known):
// only a regular file, or a link to one, is opened at all, so that no
// device, FIFO or socket is ever opened. The file is copied whole or not at
// all, except over a mount point, which is rewritten in place, and never
// when it is larger than installDir.largestFile, nor when anyone but
// installDir.owner could have written it (trust.h). OK when the file is
// installed; otherwise the destination is as it was, and the result says
// why: EINVAL for a source that is not a regular file, EPERM for one that
// is not trusted, EFBIG for one over the file-size limit, EEXIST for a
// destination that is not a file, ELOOP for installed links that cannot be
// followed, or the error of the step that failed. With a batch, the copy may
// be held there and take its name when the batch is placed.
Errno copyEntry(const NameAt& source, unsigned char type,
                const NameAt& destination, const InstallDir& installDir,
                Batch* batch = nullptr);

}  // namespace mirror
