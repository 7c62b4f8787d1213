// The tree mirror's three operations, and the walk. listdir walks the
// staging tree depth first, creating each directory under the install root
// before anything inside it, and hands every other entry to copyEntry
// (install_file.h), which installs one regular file whole or not at all.
// The walk names entries relative to the directories it holds open, and
// learns once per install directory how copies there are flushed
// (durability.h). It is the one place that drops what a failed entry
// reports: one entry's failure never stops the update.

#include "tree_mirror.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "descriptor.h"
#include "durability.h"
#include "install_file.h"
#include "names.h"
#include "result.h"
#include "walk.h"

namespace mirror {
namespace {

using DirStream = std::unique_ptr<DIR, int (*)(DIR*)>;

// Makes a directory at path when nothing at all exists there; OK when it
// did, and the directory is then empty but for what the walk puts in it.
Errno makeDirectory(const std::string& path) {
  struct stat info {};
  // Whatever is there already, directory or not, is left alone.
  if (::stat(path.c_str(), &info) == 0) {
    return EEXIST;
  }
  return ::mkdir(path.c_str(), 0777) == 0 ? OK : lastError();
}

// True when the entry names a directory. Some file systems never fill in the
// type field; then the entry itself is asked, without following links.
bool isDirectory(const dirent& entry, const std::string& sourceDir) {
  if (entry.d_type != DT_UNKNOWN) {
    return entry.d_type == DT_DIR;
  }
  struct stat info {};
  const std::string path = joinPath(sourceDir, entry.d_name);
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Mirrors sourceRoot + relativePath into installRoot + relativePath. Both
// directories stay open while their entries are copied, and each entry is
// named relative to them.
void mirrorDirectory(const std::string& sourceRoot,
                     const std::string& relativePath,
                     const std::string& installRoot, DirState state) {
  const std::string sourceDir = sourceRoot + relativePath;
  const std::string installDir = installRoot + relativePath;
  const DirStream dir(::opendir(sourceDir.c_str()), ::closedir);
  // A staging directory that cannot be read contributes nothing.
  if (!dir) {
    return;
  }
  // An install directory that cannot be opened makes every copy below it
  // fail, as its whole path would.
  const Fd install(
      ::open(installDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const InstallDir known{state, flushFor(install.get())};
  while (const dirent* entry = ::readdir(dir.get())) {
    const char* name = entry->d_name;
    if (isDirectory(*entry, sourceDir)) {
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        continue;
      }
      const bool made = makeDirectory(joinPath(installDir, name)) == OK;
      mirrorDirectory(sourceRoot, joinPath(relativePath, name), installRoot,
                      made ? DirState::JustMade : DirState::MustLook);
    } else {
      // A file that cannot be installed keeps the previous one, and the
      // walk goes on with the next entry.
      (void)copyEntry(NameAt{::dirfd(dir.get()), name},
                      NameAt{install.get(), name}, joinPath(installDir, name),
                      known);
    }
  }
}

}  // namespace

void mirrorTree(const std::string& sourceRoot, const std::string& relativePath,
                const std::string& installRoot) {
  mirrorDirectory(sourceRoot, relativePath, installRoot, DirState::MustLook);
}

}  // namespace mirror

void listdir(const std::string& sourceRoot, const std::string& relativePath) {
  mirror::mirrorTree(sourceRoot, relativePath, DST_ROOT);
}

void createDir(const std::string& path) {
  // A directory that cannot be made only shows as failed copies below it.
  (void)mirror::makeDirectory(path);
}

void copyFile(const std::string& source, const std::string& destination) {
  // As in the walk: a failed copy leaves the destination as it was.
  (void)mirror::copyEntry(mirror::NameAt{AT_FDCWD, source},
                          mirror::NameAt{AT_FDCWD, destination}, destination,
                          mirror::InstallDir{});
}
