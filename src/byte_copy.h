// The byte copy: moves every byte of one open file into another, finds
// that two hold the same bytes, or gives a file's holes blocks of their
// own. It opens, closes and names nothing, and never flushes.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "result.h"

namespace mirror {

// Whether holes in the source (ranges with no data on its disk) are kept as
// holes in the copy, or written out as the zeros they read as.
enum class Holes { Keep, WriteOut };

// The size bytes of the regular file open on in, from its current position,
// into out, which is at its start; OK, or the error of the read or write
// that failed (ENOSPC for a full file system). A file that reports no size
// (generated files may, and still have content) is read to its end instead,
// up to limit bytes (EFBIG beyond: a write past this process's file-size
// limit would end it with SIGXFSZ). With Holes::Keep, a source with holes
// is copied one range of data at a time, and the copy ends up size bytes
// long with holes where the source has them.
Errno copyBytes(int in, int out, off_t size, off_t limit, Holes holes);

// count bytes from data to out at its current position, every one of them;
// a write that moves nothing counts as failed (EIO).
Errno writeAll(int out, const char* data, std::size_t count);

// True when the files open on a and b, both size bytes long, hold the same
// bytes, read from their starts without moving their positions; it stops
// at the first difference. False when either cannot be read. A size of 0
// stands for a file that reports no size: a holds the same as b (empty)
// only when it has nothing to read either.
bool sameBytes(int a, int b, off_t size);

// Writes the zeros that every hole of the file open on fd below end reads
// as, so that each byte there has its block on the disk and a later write
// over it needs no more room; the content stays as it was, even when a
// write fails for want of room (ENOSPC) part way. The file's position is
// left anywhere. It relies on the file system reporting holes (SEEK_HOLE);
// one that does not reports the whole file as data, and nothing is written.
Errno fillHoles(int fd, off_t end);

}  // namespace mirror
