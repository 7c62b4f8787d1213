// Write-outs (see write_out.h).

#include "write_out.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace mirror {
namespace {

// The most copies, and bytes of them, waited for together. Each holds a
// descriptor until the wait.
constexpr std::size_t BATCH_COPIES = 16;
constexpr off_t BATCH_BYTES = off_t{16} << 20;

}  // namespace

void startWriteOut(int fd) {
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool WriteOuts::hold(Fd fd, Flush flush, off_t size) {
  if (flush != Flush::NotNeeded) {
    startWriteOut(fd.get());
  }
  held_.push_back(Held{std::move(fd), flush});
  bytes_ += size;
  return held_.size() >= BATCH_COPIES || bytes_ >= BATCH_BYTES;
}

Errno WriteOuts::wait() {
  // Where nothing orders the writes, one sync of the file system puts every
  // copy's bytes and records on the disk at once, where a flush per copy
  // would wait for each in turn: once per file system, since a copy behind
  // a link may be on another.
  std::vector<dev_t> synced;
  Errno result = OK;
  const auto keep = [&result](Errno error) {
    if (result == OK) {
      result = error;
    }
  };
  for (Held& held : held_) {
    if (held.flush == Flush::Unjournaled) {
      struct stat info {};
      if (::fstat(held.fd.get(), &info) != 0) {
        keep(lastError());
      } else if (std::find(synced.begin(), synced.end(), info.st_dev) ==
                 synced.end()) {
        keep(::syncfs(held.fd.get()) == 0 ? OK : lastError());
        synced.push_back(info.st_dev);
      }
    } else {
      keep(flushData(held.fd.get(), held.flush));
    }
    // A write the file system lost shows at the latest here.
    keep(held.fd.close());
  }
  held_.clear();
  bytes_ = 0;
  return result;
}

}  // namespace mirror
