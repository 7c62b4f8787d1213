// Names as the mirror uses them: a path relative to an open directory, the
// joining and splitting of paths, where a link leads, and the names that are
// the updater's own. Reads links only: it opens, makes and changes nothing.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <string>

namespace mirror {

// A name the mirror acts on: path is relative to the directory open on dir
// (the working directory for AT_FDCWD), unless it is absolute. Naming
// entries relative to the directories the walk holds open spares the
// kernel a lookup of the whole path on every call.
struct NameAt {
  int dir = AT_FDCWD;
  std::string path;
};

// The hidden area of an install directory: a directory of the updater's own
// in it, where a release is prepared before any installed name changes
// (prepare.h).
inline constexpr char HIDDEN_AREA[] = ".kestrune-update";
// In a hidden area, the second names the files a release replaces keep
// until the switch is durable, where the file system orders none of its
// writes (prepare.h).
inline constexpr char REPLACED_AREA[] = ".kestrune-update-replaced";
// The one name a copy installed on its own may have in a directory before
// it takes its place (staging.h), and the three that stand in for it where
// something that cannot be removed has that name.
inline constexpr const char* HIDDEN_NAMES[] = {
    ".kestrune-update-copy", ".kestrune-update-copy.1",
    ".kestrune-update-copy.2", ".kestrune-update-copy.3"};

// True for the updater's own names: HIDDEN_AREA, REPLACED_AREA and
// HIDDEN_NAMES. A staged entry with one is never installed, so that no
// release can put a file where the updater keeps its own.
bool isHiddenName(const char* name);

// directory + "/" + name, built in one allocation.
std::string joinPath(const std::string& directory, const char* name);

// The directory part of path: "." for a bare name, "/" for a name at the
// root.
std::string parentOf(const std::string& path);

// The directory that holds name, relative to the same open directory.
NameAt parentName(const NameAt& name);

// The target of the link at name, read whole however long it is (sizeHint
// is the length expected); empty when it cannot be read.
std::string readLink(const NameAt& name, std::size_t sizeHint);

}  // namespace mirror
