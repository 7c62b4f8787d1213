// The switch: a prepared release (prepare.h) takes its names. Each change
// is made in the order the walk prepared it, a rename from the directory's
// hidden area to the same name beside it, with no flush of its own: the
// renames of a release fall into one or two commits of a journaled file
// system, and only then is the whole switch made durable, once per file
// system. The hidden areas are removed last. It writes no file's bytes,
// but for a copy installed on its own (copyEntry) where no rename can do.
#pragma once

#include "prepare.h"

namespace mirror {

// Switches to what release has prepared, then removes its areas and clears
// it, so that it can go on to prepare more.
void switchTo(Release& release);

// Removes every area of release without switching anything: the installed
// tree stays the release that was there. Clears it.
void abandon(Release& release);

}  // namespace mirror
