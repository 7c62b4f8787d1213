// The descriptor owner (see descriptor.h).

#include "descriptor.h"

#include <unistd.h>

namespace mirror {

void Fd::reset(int fd) {
  if (fd_ >= 0) {
    // Only a copy's destination can lose a write at close, and that one is
    // closed through close() below, which says so.
    (void)::close(fd_);
  }
  fd_ = fd;
}

int Fd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

Errno Fd::close() {
  const int fd = release();
  return ::close(fd) == 0 ? OK : lastError();
}

}  // namespace mirror
