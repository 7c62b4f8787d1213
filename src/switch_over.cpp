// The switch (see switch_over.h).

#include "switch_over.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "directory.h"
#include "install_file.h"

namespace mirror {
namespace {

// How many levels of the directories reached stay open: the switch goes
// through the tree in walk order, so most changes are in the directory of
// the one before, or one level below or above it.
constexpr std::size_t OPEN_LEVELS = 8;

// Finds the recorded install directories again, by their names from the
// install root, keeping the deepest few levels of the last one open, and
// checking that each is the directory the walk recorded.
class Reach {
 public:
  explicit Reach(const Release& release)
      : directories_(release.directories()), root_(release.root()) {}

  // The recorded directory index, open (O_PATH); -1 where it cannot be
  // found, or is no longer the one recorded.
  int open(std::size_t index) {
    if (index == 0) {
      return root_;
    }
    std::vector<std::size_t> path;
    for (std::size_t at = index; at != 0; at = directories_[at].parent) {
      path.insert(path.begin(), at);
    }
    std::size_t common = 0;
    while (common < chain_.size() && common < path.size() &&
           chain_[common].first == path[common]) {
      ++common;
    }
    chain_.resize(common);
    for (std::size_t at = common; at < path.size(); ++at) {
      chain_.emplace_back(path[at], Fd());
    }
    return openChain();
  }

 private:
  // Opens the last of chain_ from the nearest level above it that is open,
  // then closes all but the deepest levels.
  int openChain() {
    std::size_t open = chain_.size();
    while (open > 0 && !chain_[open - 1].second.valid()) {
      --open;
    }
    for (std::size_t at = open; at < chain_.size(); ++at) {
      const int parent = at == 0 ? root_ : chain_[at - 1].second.get();
      const InstalledDirectory& recorded = directories_[chain_[at].first];
      Fd next(::openat(parent, recorded.name.c_str(),
                       O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!next.valid() || !same(idOf(next.get()), recorded.id)) {
        chain_.resize(at);
        return -1;
      }
      chain_[at].second = std::move(next);
    }
    for (std::size_t at = 0; at + OPEN_LEVELS < chain_.size(); ++at) {
      chain_[at].second.reset(-1);
    }
    return chain_.back().second.get();
  }

  const std::vector<InstalledDirectory>& directories_;
  int root_;
  std::vector<std::pair<std::size_t, Fd>> chain_;
};

// Gives the prepared entry name in area the same name in directory, which
// nothing may have. Where the file system cannot refuse to replace within
// the rename itself, the name is looked at first.
Errno renameNew(int area, int directory, const char* name) {
  if (::renameat2(area, name, directory, name, RENAME_NOREPLACE) == 0) {
    return OK;
  }
  if (errno != EINVAL) {
    return lastError();
  }
  struct stat info {};
  if (::fstatat(directory, name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
    return EEXIST;
  }
  return ::renameat(area, name, directory, name) == 0 ? OK : lastError();
}

// Replaces the file name in directory with the prepared copy in area,
// having moved the file aside into the area first, so that it keeps what
// it holds until the switch is durable. Where the copy cannot take the
// name, the file is put back.
Errno replaceSetAside(int area, int directory, const char* name) {
  const std::string aside = joinPath(REPLACED_AREA, name);
  if (::renameat(directory, name, area, aside.c_str()) != 0) {
    return lastError();
  }
  if (::renameat(area, name, directory, name) == 0) {
    return OK;
  }
  const Errno refused = lastError();
  (void)::renameat(area, aside.c_str(), directory, name);
  return refused;
}

// Makes one change. A change that fails leaves its name as it was, as any
// failed copy does.
Errno make(const Change& change, int area, int directory,
           const InstalledDirectory& recorded) {
  const char* name = change.name.c_str();
  switch (change.kind) {
    case Change::Kind::New:
    case Change::Kind::NewDirectory:
      return renameNew(area, directory, name);
    case Change::Kind::Replacement:
      if (change.setAside) {
        return replaceSetAside(area, directory, name);
      }
      if (::renameat(area, name, directory, name) == 0) {
        return OK;
      }
      // Kernels before 5.8 do not report mount points; the rename over one
      // is refused instead, and the file is installed on its own, which
      // rewrites it in place.
      if (errno != EBUSY) {
        return lastError();
      }
      break;
    case Change::Kind::OnItsOwn:
      break;
  }
  return copyEntry(NameAt{area, change.name}, DT_REG,
                   NameAt{directory, change.name},
                   InstallDir{DirState::MustLook,
                              recorded.flush,
                              fileSizeLimit(),
                              ::geteuid(),
                              {}});
}

// Removes the area of every recorded directory that has one.
void removeAreas(Release& release) {
  Reach reach(release);
  const auto& directories = release.directories();
  for (std::size_t index = 0; index < directories.size(); ++index) {
    if (!directories[index].hasArea) {
      continue;
    }
    const int directory = reach.open(index);
    if (directory >= 0) {
      (void)removeTree(directory, HIDDEN_AREA);
    }
  }
  release.clear();
}

}  // namespace

void switchTo(Release& release) {
  if (release.finish() != OK) {
    abandon(release);
    return;
  }
  Reach reach(release);
  std::size_t areaOf = 0;
  Fd area;
  for (const Change& change : release.changes()) {
    const int directory = reach.open(change.directory);
    if (directory < 0) {
      continue;
    }
    if (!area.valid() || areaOf != change.directory) {
      area = openDirectory(directory, HIDDEN_AREA);
      areaOf = change.directory;
    }
    if (area.valid()) {
      (void)make(change, area.get(), directory,
                 release.directories()[change.directory]);
    }
  }
  area.reset(-1);
  // The switch is durable before the areas go: where nothing orders the
  // writes, the files it replaced keep their second names until then.
  (void)release.syncFileSystems();
  removeAreas(release);
}

void abandon(Release& release) { removeAreas(release); }

}  // namespace mirror
