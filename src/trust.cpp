// Trust in the staging tree (see trust.h).

#include "trust.h"

namespace mirror {

Errno trusted(const struct stat& info, uid_t owner) {
  return info.st_uid == owner && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0
             ? OK
             : EPERM;
}

}  // namespace mirror
