// The byte copy (see byte_copy.h).

#include "byte_copy.h"

#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace mirror {
namespace {

constexpr std::size_t COPY_BUFFER_SIZE = std::size_t{128} * 1024;
constexpr std::size_t COMPARE_BUFFER_SIZE = std::size_t{64} * 1024;
// The most Linux moves in one sendfile call.
constexpr off_t MAX_SENDFILE_BYTES = 0x7ffff000;

}  // namespace

// A write that moves nothing counts as failed, so that the loop cannot
// spin.
Errno writeAll(int out, const char* data, std::size_t count) {
  for (std::size_t done = 0; done < count;) {
    const ssize_t put = ::write(out, data + done, count - done);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put < 0) {
      return lastError();
    }
    if (put == 0) {
      return EIO;
    }
    done += static_cast<std::size_t>(put);
  }
  return OK;
}

namespace {

// Every byte of in, in order, into out, read until the end, but no more
// than limit bytes.
Errno copyByReading(int in, int out, off_t limit) {
  static char buffer[COPY_BUFFER_SIZE];
  for (off_t copied = 0;;) {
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
    if (got > limit - copied) {
      return EFBIG;
    }
    copied += got;
    if (const Errno error =
            writeAll(out, buffer, static_cast<std::size_t>(got));
        error != OK) {
      return error;
    }
  }
}

// count bytes of in from offset (nullptr: its current position) to out's
// current position; the kernel moves them itself, in as few calls as it
// allows, without passing them through this process. Fewer bytes when in
// ends early: what it holds then has been copied.
Errno send(int in, int out, off_t* offset, off_t count) {
  for (off_t done = 0; done < count;) {
    const ssize_t sent = ::sendfile(
        out, in, offset,
        static_cast<std::size_t>(std::min(count - done, MAX_SENDFILE_BYTES)));
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent < 0) {
      return lastError();
    }
    if (sent == 0) {
      return OK;
    }
    done += sent;
  }
  return OK;
}

// Each range of data of in, at the same offset in out, and out's length set
// to size, so that what lies between stays a hole.
Errno copyData(int in, int out, off_t size) {
  for (off_t offset = 0; offset < size;) {
    off_t data = ::lseek(in, offset, SEEK_DATA);
    // No data left: the rest is a hole.
    if (data < 0 && errno == ENXIO) {
      break;
    }
    if (data < 0) {
      return lastError();
    }
    data = std::min(data, size);
    off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole < 0) {
      return lastError();
    }
    hole = std::min(hole, size);
    if (::lseek(out, data, SEEK_SET) < 0) {
      return lastError();
    }
    off_t from = data;
    if (const Errno error = send(in, out, &from, hole - data); error != OK) {
      return error;
    }
    offset = hole;
  }
  return ::ftruncate(out, size) == 0 ? OK : lastError();
}

}  // namespace

Errno fillHoles(int fd, off_t end) {
  // Not const: a constant would be stored whole in the program's file.
  static char zeros[COPY_BUFFER_SIZE];
  for (off_t offset = 0; offset < end;) {
    const off_t hole = ::lseek(fd, offset, SEEK_HOLE);
    if (hole < 0) {
      return lastError();
    }
    if (hole >= end) {
      break;
    }
    off_t data = ::lseek(fd, hole, SEEK_DATA);
    // Nothing but a hole from there to the file's end.
    if (data < 0 && errno == ENXIO) {
      data = end;
    } else if (data < 0) {
      return lastError();
    }
    data = std::min(data, end);
    if (::lseek(fd, hole, SEEK_SET) != hole) {
      return lastError();
    }
    for (off_t at = hole; at < data;) {
      const auto count = static_cast<std::size_t>(
          std::min<off_t>(data - at, COPY_BUFFER_SIZE));
      if (const Errno error = writeAll(fd, zeros, count); error != OK) {
        return error;
      }
      at += static_cast<off_t>(count);
    }
    offset = data;
  }
  return OK;
}

bool sameBytes(int a, int b, off_t size) {
  static char left[COMPARE_BUFFER_SIZE];
  static char right[COMPARE_BUFFER_SIZE];
  if (size == 0) {
    return ::pread(a, left, 1, 0) == 0;
  }
  for (off_t offset = 0; offset < size;) {
    const auto want = static_cast<std::size_t>(
        std::min<off_t>(size - offset, COMPARE_BUFFER_SIZE));
    const ssize_t got = ::pread(a, left, want, offset);
    if (got <= 0 ||
        ::pread(b, right, static_cast<std::size_t>(got), offset) != got ||
        std::memcmp(left, right, static_cast<std::size_t>(got)) != 0) {
      return false;
    }
    offset += got;
  }
  return true;
}

// A file that cannot be sent is read instead. The staged tree is complete
// before the update starts, so the size taken when the file was opened is
// its size.
Errno copyBytes(int in, int out, off_t size, off_t limit, Holes holes) {
  if (size == 0) {
    return copyByReading(in, out, limit);
  }
  if (holes == Holes::Keep) {
    return copyData(in, out, size);
  }
  const Errno sent = send(in, out, nullptr, size);
  if (sent == EINVAL || sent == ENOSYS) {
    const off_t position = ::lseek(out, 0, SEEK_CUR);
    // Only before the first byte has moved.
    if (position == 0) {
      return copyByReading(in, out, limit);
    }
  }
  return sent;
}

}  // namespace mirror
