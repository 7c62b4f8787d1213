// The byte copy (see byte_copy.h).

#include "byte_copy.h"

#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

namespace mirror {
namespace {

constexpr std::size_t COPY_BUFFER_SIZE = std::size_t{128} * 1024;
// The most Linux moves in one sendfile call.
constexpr off_t MAX_SENDFILE_BYTES = 0x7ffff000;

// Every byte of in, in order, into out, read until the end. A write that
// moves nothing counts as failed, so that the loop cannot spin.
Errno copyByReading(int in, int out) {
  static char buffer[COPY_BUFFER_SIZE];
  for (;;) {
    const ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return lastError();
    }
    if (got == 0) {
      return OK;
    }
    for (ssize_t done = 0; done < got;) {
      const ssize_t put =
          ::write(out, buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) {
        continue;
      }
      if (put < 0) {
        return lastError();
      }
      if (put == 0) {
        return EIO;
      }
      done += put;
    }
  }
}

}  // namespace

// The kernel moves the bytes itself, in as few calls as it allows, without
// passing them through this process. A file that cannot be sent this way
// is read instead. The staged tree is complete before the update starts,
// so the size taken when the file was opened is its size.
Errno copyBytes(int in, int out, off_t size) {
  if (size == 0) {
    return copyByReading(in, out);
  }
  for (off_t done = 0; done < size;) {
    const ssize_t sent = ::sendfile(
        out, in, nullptr,
        static_cast<std::size_t>(std::min(size - done, MAX_SENDFILE_BYTES)));
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent < 0 && done == 0 && (errno == EINVAL || errno == ENOSYS)) {
      return copyByReading(in, out);
    }
    if (sent < 0) {
      return lastError();
    }
    // The file ended early: what it holds now has been copied.
    if (sent == 0) {
      return OK;
    }
    done += sent;
  }
  return OK;
}

}  // namespace mirror
