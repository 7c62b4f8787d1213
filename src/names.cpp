// Names as the mirror uses them (see names.h).

#include "names.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace mirror {

std::string joinPath(const std::string& directory, const char* name) {
  std::string path;
  path.reserve(directory.size() + 1 + std::strlen(name));
  path.append(directory).append(1, '/').append(name);
  return path;
}

std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  // A slash at position 0 is the root itself, and cutting there would leave an empty path; "a/b/c"
  // gives "a/b".
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Whole names are compared, not prefixes: ".kestrune-update-copy.4" is not hidden.
bool isHiddenName(const char* name) {
  return std::strcmp(name, HIDDEN_AREA) == 0 ||
         std::strcmp(name, REPLACED_AREA) == 0 ||
         std::any_of(std::begin(HIDDEN_NAMES), std::end(HIDDEN_NAMES),
                     [name](const char* hidden) {
                       return std::strcmp(name, hidden) == 0;
                     });
}

NameAt parentName(const NameAt& name) {
  return NameAt{name.dir, parentOf(name.path)};
}

std::string readLink(const NameAt& name, std::size_t sizeHint) {
  // One byte over the hint, so that a target of exactly that length passes the test below on the
  // first call.
  std::string target(sizeHint + 1, '\0');
  for (;;) {
    const ssize_t length =
        ::readlinkat(name.dir, name.path.c_str(), target.data(), target.size());
    if (length < 0) {
      return {};
    }
    // readlinkat cuts a long target without an error, so a full buffer may hold only part of it.
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    // With a hint of 4 and a 12-byte target, the buffer grows 5, 10, 20.
    target.resize(target.size() * 2);
  }
}

}  // namespace mirror
