// The tree mirror's three operations, and the walk. listdir walks the
// staging tree depth first, creating each directory under the install root
// before anything inside it, and hands every other entry to copyEntry
// (install_file.h), which installs one regular file whole or not at all.
// The walk is the one place that drops what a failed entry reports: one
// entry's failure never stops the update.
//
// The walk has two phases. It first prepares the whole release (prepare.h):
// every copy that changes the install tree is written in a hidden area of
// the directory it is for and made durable, and no installed name changes.
// Only then does the release take its names, in walk order (switch_over.h),
// so that a kill or a power cut before the switch leaves the installed
// release as it was, and one during it leaves a mix for the moment the
// renames take. A release that does not fit beside the one installed is
// switched to as far as it is prepared, and the rest is installed one file
// at a time.
//
// Every entry is named relative to the pair of directories (staged and
// installed) that holds it, never by its whole path, so that a tree of any
// depth and path length is mirrored whole. Each directory's entries are
// read whole before its first entry is handled, and only the deepest few
// levels keep their directories open: the walk holds a small fixed number
// of descriptors however deep the tree is. A level that has to be opened
// again on the way back up is reached through ".." of the level below it,
// and checked to be the same directory; failing that, by its names from
// the top.

#include "tree_mirror.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "descriptor.h"
#include "directory.h"
#include "durability.h"
#include "install_file.h"
#include "names.h"
#include "prepare.h"
#include "result.h"
#include "switch_over.h"
#include "trust.h"
#include "walk.h"

namespace mirror {
namespace {

// How many levels below the top keep their two directories open.
constexpr std::size_t OPEN_LEVELS = 8;
// One directory of the walk: the staged one and the installed one it goes
// to, and how far through its entries the walk is.
struct Level {
  std::string name;  // its name in the level above; empty at the top
  Fd source;         // the staged directory, open for reading
  Fd install;        // the installed directory, a place to name entries
  DirId sourceId;    // noted when it is opened
  DirId installId;   // noted when the level closes it
  // Its entries, each as its type (as the directory reports it, DT_UNKNOWN
  // if it does not), its name and a NUL, one after the other; and where the
  // next one starts.
  std::string entries;
  std::size_t next = 0;
  InstallDir installDir;
  // The installed directory's name relative to the level above's: its name,
  // or its place in the area there while it is a new directory being
  // prepared.
  std::string installName;
  // Its index among the release's install directories, or NOT_RECORDED for
  // a directory inside a new one being prepared.
  std::size_t recorded = 0;
};

constexpr std::size_t NOT_RECORDED = static_cast<std::size_t>(-1);

// The type of the entry name of the directory open on directory, as the
// directory reported it; where it reports none, the entry itself is asked,
// without following links.
unsigned char typeOf(unsigned char reported, int directory, const char* name) {
  if (reported != DT_UNKNOWN) {
    return reported;
  }
  struct stat info {};
  if (::fstatat(directory, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return DT_UNKNOWN;
  }
  return static_cast<unsigned char>(IFTODT(info.st_mode));
}

// True when level's staged directory is open and trusted: no one but owner
// can have written it (trust.h), judged on what was opened. Notes which
// directory it is.
bool openTrusted(Level& level, uid_t owner) {
  struct stat info {};
  if (!level.source.valid() || ::fstat(level.source.get(), &info) != 0 ||
      trusted(info, owner) != OK) {
    return false;
  }
  level.sourceId = DirId{info.st_dev, info.st_ino};
  return true;
}

// An installed directory below parent, as a place to name entries: through
// links, as the install tree's own directories may be links.
Fd openInstalledDir(int parent, const char* name) {
  return Fd(::openat(parent, name, O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// True for the errors of a release that does not fit beside the one
// installed: no room left on the file system or in the quota, or too many
// open files.
bool doesNotFit(Errno error) {
  return error == ENOSPC || error == EDQUOT || error == EMFILE;
}

class Walk {
 public:
  Walk(const std::string& sourceRoot, const std::string& relativePath,
       const std::string& installRoot);
  void run();

 private:
  void prepare();
  void install(const Level& level, const std::string& name, unsigned char type);
  void switchNow();
  void enter(const char* name);
  bool enterPrepared(const Level& parent, const char* name, Level& child);
  void openInstalled(const Level& parent, const char* name, DirState state,
                     Level& child);
  void leave();
  void closeOldest();
  void reopen(std::size_t depth);
  void reopenFromTop(std::size_t depth);

  std::vector<Level> levels_;
  // Levels 1 to firstOpen_ - 1 have their directories closed.
  std::size_t firstOpen_ = 1;
  std::optional<Release> release_;
  // False once the walk installs one file at a time.
  bool preparing_ = true;
};

Walk::Walk(const std::string& sourceRoot, const std::string& relativePath,
           const std::string& installRoot) {
  Level top;
  const uid_t owner = ::geteuid();
  // A staging root that cannot be read, or is a link, or that anyone but
  // the updater's own user can have written, contributes nothing; nothing
  // can be installed without an install root.
  top.source.reset(::open((sourceRoot + relativePath).c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!openTrusted(top, owner)) {
    return;
  }
  top.install.reset(::open((installRoot + relativePath).c_str(),
                           O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top.install.valid()) {
    return;
  }
  top.entries = readEntries(top.source.get());
  top.installDir = InstallDir{DirState::MustLook, flushFor(top.install.get()),
                              fileSizeLimit(), owner};
  release_.emplace(top.install.get(), top.installDir.flush);
  levels_.push_back(std::move(top));
}

// The release is prepared whole, then switched to; where a write-out of it
// failed, the installed release stays as it is.
void Walk::run() {
  if (levels_.empty()) {
    return;
  }
  prepare();
  if (release_->lost()) {
    abandon(*release_);
  } else if (preparing_) {
    switchTo(*release_);
  }
}

// Goes through the staging tree depth first, each entry prepared (or, once
// the release does not fit, installed), until every level is done or a
// prepared copy's write-out fails.
void Walk::prepare() {
  while (!levels_.empty() && !release_->lost()) {
    Level& level = levels_.back();
    if (level.next == level.entries.size()) {
      leave();
      continue;
    }
    const auto reported = static_cast<unsigned char>(level.entries[level.next]);
    // A copy: the level's entries may move as the walk goes deeper.
    const std::string name(level.entries.c_str() + level.next + 1);
    level.next += name.size() + 2;
    // The updater's own names: nothing staged under one is installed.
    if (isHiddenName(name.c_str())) {
      continue;
    }
    const unsigned char type =
        typeOf(reported, level.source.get(), name.c_str());
    if (type == DT_DIR) {
      enter(name.c_str());
    } else {
      install(level, name, type);
    }
  }
}

// One staged entry that is not a directory: prepared, or installed on its
// own. A file that cannot be installed keeps the previous one, and the walk
// goes on with the next entry.
void Walk::install(const Level& level, const std::string& name,
                   unsigned char type) {
  const NameAt source{level.source.get(), name};
  const NameAt destination{level.install.get(), name};
  if (preparing_) {
    const Errno prepared =
        level.recorded == NOT_RECORDED
            ? release_->prepareInNew(source, type, destination,
                                     level.installDir)
            : release_->prepare(source, type, level.recorded, destination,
                                level.installDir);
    if (!doesNotFit(prepared) || release_->lost()) {
      return;
    }
    switchNow();
  }
  (void)copyEntry(source, type, destination, level.installDir);
}

// The release does not fit beside the one installed: what is prepared is
// switched to, which gives back what the files it replaces held, and the
// walk goes on one file at a time, so that an update that fits one file at
// a time still arrives whole.
void Walk::switchNow() {
  switchTo(*release_);
  preparing_ = false;
  // The new directories being prepared have taken their names.
  for (Level& level : levels_) {
    level.installName = level.name;
  }
}

// Makes the directory at the same place in the install tree where nothing
// is there (as createDir does), and walks into it. A staged directory that
// cannot be read, or is not trusted, contributes nothing, not even itself;
// one whose installed directory cannot be opened has nowhere to go, so its
// subtree is passed over.
void Walk::enter(const char* name) {
  const Level& parent = levels_.back();
  Level child;
  child.source = openDirectory(parent.source.get(), name);
  if (!openTrusted(child, parent.installDir.owner)) {
    return;
  }
  child.name = name;
  child.installName = name;
  child.installDir = parent.installDir;
  if (!preparing_ || !enterPrepared(parent, name, child)) {
    const bool made = ::mkdirat(parent.install.get(), name, 0777) == 0;
    openInstalled(parent, name, made ? DirState::JustMade : DirState::MustLook,
                  child);
  }
  if (!child.install.valid()) {
    return;
  }
  child.entries = readEntries(child.source.get());
  levels_.push_back(std::move(child));
  if (levels_.size() - firstOpen_ > OPEN_LEVELS) {
    closeOldest();
  }
}

// Enters the directory name while the release is prepared: a new one is
// made in the area of its parent, or inside the new directory being
// prepared that it is in; one that is there is recorded. False where the
// release does not fit, once what is prepared is switched to: the walk then
// enters it as it does one file at a time.
bool Walk::enterPrepared(const Level& parent, const char* name, Level& child) {
  if (parent.recorded == NOT_RECORDED) {
    // Inside a new directory: nothing is there to look at.
    if (::mkdirat(parent.install.get(), name, 0777) == 0) {
      openInstalled(parent, name, DirState::JustMade, child);
      return true;
    }
    if (!doesNotFit(lastError())) {
      return true;  // nowhere to go: its subtree is passed over
    }
  } else {
    const Errno made = release_->prepareDirectory(
        parent.recorded, parent.install.get(), name, child.install);
    if (made == OK) {
      child.installName = joinPath(HIDDEN_AREA, name);
      child.installDir.state = DirState::JustMade;
      child.installDir.flush = flushFor(child.install.get());
      child.recorded = NOT_RECORDED;
      return true;
    }
    if (made == EEXIST) {
      openInstalled(parent, name, DirState::MustLook, child);
      return true;
    }
    if (!doesNotFit(made)) {
      return true;  // nowhere to go: its subtree is passed over
    }
  }
  switchNow();
  return false;
}

// Opens the installed directory name below parent's for child, made just
// now or there already as state says, and learns its flush rule; one that
// was there below a recorded one is recorded in turn.
void Walk::openInstalled(const Level& parent, const char* name, DirState state,
                         Level& child) {
  child.install = openInstalledDir(parent.install.get(), name);
  if (!child.install.valid()) {
    return;
  }
  child.installDir.state = state;
  child.installDir.flush = flushFor(child.install.get());
  child.recorded =
      state == DirState::JustMade || parent.recorded == NOT_RECORDED
          ? NOT_RECORDED
          : release_->addDirectory(parent.recorded, name, child.install.get(),
                                   child.installDir.flush);
}

// Closes the directories of the highest open level below the top, noting
// which they were, so that they can be found again.
void Walk::closeOldest() {
  Level& level = levels_[firstOpen_];
  level.installId = idOf(level.install.get());
  level.source.reset(-1);
  level.install.reset(-1);
  ++firstOpen_;
}

// The deepest level is done: the walk goes back to the level above,
// opening its directories again if they were closed.
void Walk::leave() {
  const std::size_t depth = levels_.size() - 1;
  if (depth > 0 && depth - 1 >= 1 && depth - 1 < firstOpen_) {
    reopen(depth - 1);
  }
  levels_.pop_back();
  if (firstOpen_ > levels_.size()) {
    firstOpen_ = levels_.size();
  }
  if (firstOpen_ == 0) {
    firstOpen_ = 1;
  }
}

// Opens the directories of level depth again from those of the level below
// it, which are open: its "..", when that is the same directory as before
// (a staged or installed directory moved, or an installed one reached
// through a link, leads elsewhere), and by its names from the top
// otherwise.
void Walk::reopen(std::size_t depth) {
  Level& level = levels_[depth];
  const Level& below = levels_[depth + 1];
  Fd source(
      ::openat(below.source.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Fd install(
      ::openat(below.install.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (source.valid() && install.valid() &&
      same(idOf(source.get()), level.sourceId) &&
      same(idOf(install.get()), level.installId)) {
    level.source = std::move(source);
    level.install = std::move(install);
  } else {
    reopenFromTop(depth);
  }
  firstOpen_ = depth;
}

// Opens the directories of level depth by the names of the levels between
// it and the nearest level above that is still open. What cannot be opened
// stays closed: the copies in that level then fail, and the walk goes on.
void Walk::reopenFromTop(std::size_t depth) {
  std::size_t open = depth;
  while (open > 0 && !levels_[open - 1].source.valid()) {
    --open;
  }
  Fd source;
  Fd install;
  for (std::size_t at = open; at <= depth; ++at) {
    const int sourceParent =
        at == open ? levels_[open - 1].source.get() : source.get();
    const int installParent =
        at == open ? levels_[open - 1].install.get() : install.get();
    Fd nextSource = openDirectory(sourceParent, levels_[at].name.c_str());
    Fd nextInstall =
        openInstalledDir(installParent, levels_[at].installName.c_str());
    source = std::move(nextSource);
    install = std::move(nextInstall);
  }
  levels_[depth].source = std::move(source);
  levels_[depth].install = std::move(install);
}

}  // namespace

void mirrorTree(const std::string& sourceRoot, const std::string& relativePath,
                const std::string& installRoot) {
  Walk(sourceRoot, relativePath, installRoot).run();
}

}  // namespace mirror

void listdir(const std::string& sourceRoot, const std::string& relativePath) {
  mirror::mirrorTree(sourceRoot, relativePath, DST_ROOT);
}

void createDir(const std::string& path) {
  struct stat info {};
  // Whatever is there already, directory or not, is left alone; a directory
  // that cannot be made only shows as failed copies below it.
  if (::stat(path.c_str(), &info) != 0) {
    (void)::mkdir(path.c_str(), 0777);
  }
}

void copyFile(const std::string& source, const std::string& destination) {
  // As in the walk: a failed copy leaves the destination as it was.
  (void)mirror::copyEntry(
      mirror::NameAt{AT_FDCWD, source}, DT_UNKNOWN,
      mirror::NameAt{AT_FDCWD, destination},
      mirror::InstallDir{mirror::DirState::MustLook, mirror::Flush::Fdatasync,
                         mirror::fileSizeLimit(), ::geteuid()});
}
