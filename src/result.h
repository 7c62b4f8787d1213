// What the mirror's internal operations return. Owns no state and makes no
// call of its own.
#pragma once

#include <cerrno>

namespace mirror {

// 0 when an operation did what it says, otherwise the errno of the call that
// failed, so that a caller (or a test) can tell a full disk (ENOSPC) from a
// refused rename (EBUSY) or a lost write (EIO).
using Errno = int;
inline constexpr Errno OK = 0;

// errno as a failed call left it; a call that failed without saying why
// counts as an I/O error, so that a failure is never read as success.
inline Errno lastError() { return errno != 0 ? errno : EIO; }

}  // namespace mirror
