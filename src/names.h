// Names as the mirror uses them: a path relative to an open directory, the
// joining and splitting of paths, and where a link leads. Reads links only:
// it opens, makes and changes nothing.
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
