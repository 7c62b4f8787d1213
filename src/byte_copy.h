// The byte copy: moves every byte of one open file into another. It opens,
// closes and names nothing, and never flushes.
#pragma once

#include <sys/types.h>

#include "result.h"

namespace mirror {

// The size bytes of the regular file open on in, from its current position,
// into out; OK, or the error of the read or write that failed (ENOSPC for a
// full file system). A file that reports no size (generated files may, and
// still have content) is read to its end instead.
Errno copyBytes(int in, int out, off_t size);

}  // namespace mirror
