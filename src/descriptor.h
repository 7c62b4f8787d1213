// The descriptor owner: every descriptor the mirror opens is held by an Fd,
// which closes it when it goes. It knows nothing of files or directories.
#pragma once

#include "result.h"

namespace mirror {

// Owns one open descriptor, or none (-1). Movable, so that a function can
// hand over what it opened; a descriptor written to is closed with close(),
// which says whether a write was lost.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(-1); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  // Closes what is held, without a word on how that went, and holds fd.
  void reset(int fd);
  // Gives the descriptor up without closing it.
  int release();
  // Closes now: OK, or the error that close() reported (EIO when the file
  // system lost a write).
  Errno close();

 private:
  int fd_;
};

}  // namespace mirror
