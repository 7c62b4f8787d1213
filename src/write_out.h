// Write-outs: prepared copies whose bytes go to stable storage together.
// Each copy's write-out starts as soon as it is written, and the copies are
// waited for a batch at a time, each as its file system's flush rule says
// (durability.h), so that the writes of many copies overlap and the wait is
// paid about once per batch. It flushes and closes the copies it holds; it
// never names or removes anything.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

#include "descriptor.h"
#include "durability.h"
#include "result.h"

namespace mirror {

// Starts writing out the file open on fd, without waiting. A write-out that
// does not start is done by the wait that follows.
void startWriteOut(int fd);

class WriteOuts {
 public:
  WriteOuts() = default;
  WriteOuts(const WriteOuts&) = delete;
  WriteOuts& operator=(const WriteOuts&) = delete;
  WriteOuts(WriteOuts&&) = delete;
  WriteOuts& operator=(WriteOuts&&) = delete;
  ~WriteOuts() = default;

  // Holds the complete copy open on fd, its write-out started; size is its
  // length. True once as many copies, or as many bytes, are held as are
  // waited for together: the caller then calls wait().
  bool hold(Fd fd, Flush flush, off_t size);
  // Waits for every held copy to be on stable storage, then closes it: one
  // sync per file system for those whose rule needs the whole file system
  // synced, the copy's own flush for the rest. OK, or the first error: a
  // copy whose bytes may not be on stable storage.
  Errno wait();

 private:
  struct Held {
    Fd fd;
    Flush flush;
  };
  std::vector<Held> held_;
  off_t bytes_ = 0;
};

}  // namespace mirror
