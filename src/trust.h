// Trust in the staging tree: a staged directory or file is used only if no
// one but the updater's own user can have written it, as sshd, sudo and
// cron trust the files they read. It judges what fstat said of something
// already open, so nothing can be swapped between the check and the use;
// it opens and changes nothing.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "result.h"

namespace mirror {

// OK when info (of a staged directory, or of a staged file after following
// links) is owned by owner and writable by neither its group nor others;
// EPERM otherwise.
Errno trusted(const struct stat& info, uid_t owner);

}  // namespace mirror
