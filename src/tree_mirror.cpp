// The tree mirror's three operations, and the walk. listdir walks the
// staging tree depth first, creating each directory under the install root
// before anything inside it, and hands every other entry to the release
// (prepare.h), which prepares one regular file whole or not at all.
//
// A release lands whole or not at all. The walk first prepares the whole
// release (prepare.h): every copy that changes the install tree is written
// in a hidden area of the directory it is for and made durable, and no
// installed name changes. Only then does the release take its names, in
// walk order (switch_over.h), so that a kill or a power cut before the
// switch leaves the installed release as it was, and one during it leaves
// a mix for the moment the renames take. Whatever the walk must refuse or
// cannot prepare abandons the release: a staged entry anyone but root could
// have written, a staged directory or file that cannot be opened or read,
// a read or write error, a file over the size limit, an installed name that
// cannot take the staged entry (a directory where a file is staged, an
// immutable file), a name that cannot be made in its area, two paths to one
// install directory that stage different things for one name. Nothing is
// then switched, and the areas are removed. What is never installed by rule
// is passed over and abandons nothing: FIFOs, sockets and devices, links to
// anything but a regular file, and the updater's own names.
//
// A release that does not fit beside the one installed (no room, no quota,
// no descriptors left) is looked at to its end without writing, so that
// whatever would abandon it still does; then it is switched to as far as it
// is prepared, which gives back what the files it replaces held, and the
// walk goes through the staged tree once more, installing one file at a
// time, so that an update that fits one file at a time still arrives
// whole. Only then can a file that fails stay old: nothing can be undone.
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

#include "byte_copy.h"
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
constexpr std::size_t NOT_RECORDED = static_cast<std::size_t>(-1);

// What the walk is doing.
enum class Mode {
  // Every change written in the hidden areas; nothing installed changes.
  Prepare,
  // The release does not fit beside the installed one: the rest of the
  // staged tree is only looked at, so that whatever would abandon the
  // release does so before any of it is switched to.
  Check,
  // What was prepared has been switched to: the rest goes one file at a
  // time, each given its name as soon as it is durable.
  OneAtATime,
};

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
  // a directory inside a new one being prepared (or, while only looking,
  // one that is not there yet).
  std::size_t recorded = 0;
  // Its place among the staged directories the walk recorded (stagedDirs_).
  std::size_t staged = 0;
  // Where this level reaches an install directory that an earlier one
  // reached too (by another path: an installed link, a bind mount), the
  // staged directory of that first path, open for reading.
  Fd first;
};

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

// OK when level's staged directory is open and trusted: no one but owner
// can have written it (trust.h), judged on what was opened; otherwise why
// not. Notes which directory it is.
Errno openTrusted(Level& level, uid_t owner) {
  struct stat info {};
  if (!level.source.valid() || ::fstat(level.source.get(), &info) != 0) {
    return lastError();
  }
  if (const Errno error = trusted(info, owner); error != OK) {
    return error;
  }
  level.sourceId = DirId{info.st_dev, info.st_ino};
  return OK;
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

// True for the kinds of staged entry that are never opened: FIFOs,
// sockets and devices.
bool special(unsigned char type) {
  return type == DT_FIFO || type == DT_SOCK || type == DT_CHR || type == DT_BLK;
}

// Where the staged link at source leads: OK to a regular file, EINVAL to
// anything else or to nothing (a directory, a FIFO, a dangling link, a
// loop), which the walk passes over; otherwise the error of the look.
Errno linkedFile(const NameAt& source) {
  struct stat info {};
  if (::fstatat(source.dir, source.path.c_str(), &info, 0) != 0) {
    return errno == ENOENT || errno == ELOOP || errno == ENOTDIR ? EINVAL
                                                                 : lastError();
  }
  return S_ISREG(info.st_mode) ? OK : EINVAL;
}

// What a staged name is, as far as two paths' names are compared: nothing,
// a directory, a regular file (links followed; opened on file) or something
// the walk passes over. Fails where it cannot be looked at.
enum class Kind { None, Directory, File, PassedOver, Unknown };
Kind kindOf(int dir, const char* name, Fd& file) {
  struct stat info {};
  if (::fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Kind::None : Kind::Unknown;
  }
  if (S_ISDIR(info.st_mode)) {
    return Kind::Directory;
  }
  if (S_ISLNK(info.st_mode) &&
      (::fstatat(dir, name, &info, 0) != 0 || !S_ISREG(info.st_mode))) {
    return Kind::PassedOver;
  }
  if (!S_ISREG(info.st_mode)) {
    return Kind::PassedOver;
  }
  file.reset(::openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  return file.valid() ? Kind::File : Kind::Unknown;
}

// True when the entry name of here stages the same thing as the entry of
// that name in first, the staged directory of another path to the same
// install directory, or first has no such entry: one release can name only
// one thing for one installed name.
bool sameAsFirst(int first, int here, const char* name) {
  Fd a;
  Fd b;
  const Kind kind = kindOf(first, name, a);
  if (kind == Kind::None) {
    return true;
  }
  if (kindOf(here, name, b) != kind || kind == Kind::Unknown) {
    return false;
  }
  if (kind != Kind::File) {
    return true;
  }
  struct stat left {};
  struct stat right {};
  return ::fstat(a.get(), &left) == 0 && ::fstat(b.get(), &right) == 0 &&
         left.st_size == right.st_size &&
         sameBytes(a.get(), b.get(), left.st_size);
}

class Walk {
 public:
  Walk(const std::string& sourceRoot, const std::string& relativePath,
       const std::string& installRoot);
  void run();

 private:
  bool start();
  void walk();
  void install(const Level& level, const std::string& name, unsigned char type);
  bool prepareFile(const Level& level, const NameAt& source, unsigned char type,
                   const NameAt& destination);
  void enter(const char* name);
  bool enterPrepared(const Level& parent, const char* name, Level& child);
  void enterToLook(const Level& parent, const char* name, Level& child);
  void openInstalled(const Level& parent, const char* name, DirState state,
                     Level& child);
  Fd openFirstPath(std::size_t recorded);
  bool fail(Errno error);
  void leave();
  void closeOldest();
  void reopen(std::size_t depth);
  void reopenFromTop(std::size_t depth);

  std::vector<Level> levels_;
  // Levels 1 to firstOpen_ - 1 have their directories closed.
  std::size_t firstOpen_ = 1;
  // The two roots, and what is known of the install root, for each pass.
  Fd sourceRoot_;
  Fd installRoot_;
  InstallDir top_;
  std::optional<Release> release_;
  Mode mode_ = Mode::Prepare;
  // Set once an entry of the release cannot be prepared, or must be
  // refused: nothing of the release is then switched to.
  bool abandoned_ = false;
  // The staged directories of the recorded levels, each as its parent's
  // place here and its name, and the first staged directory each recorded
  // install directory was reached from.
  std::vector<std::pair<std::size_t, std::string>> stagedDirs_;
  std::vector<std::size_t> firstStaged_;
};

Walk::Walk(const std::string& sourceRoot, const std::string& relativePath,
           const std::string& installRoot) {
  const uid_t owner = ::geteuid();
  // A staging root that cannot be read, or is a link, or that anyone but
  // the updater's own user can have written, contributes nothing; nothing
  // can be installed without an install root.
  Level top;
  top.source.reset(::open((sourceRoot + relativePath).c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (openTrusted(top, owner) != OK) {
    return;
  }
  installRoot_.reset(::open((installRoot + relativePath).c_str(),
                            O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!installRoot_.valid()) {
    return;
  }
  sourceRoot_ = std::move(top.source);
  top_ = InstallDir{DirState::MustLook, flushFor(installRoot_.get()),
                    fileSizeLimit(), owner, idOf(installRoot_.get())};
  release_.emplace(installRoot_.get(), top_.flush);
  stagedDirs_.emplace_back(NOT_RECORDED, "");
  firstStaged_.push_back(0);
}

// The release is prepared whole, then switched to; where an entry of it
// cannot be prepared, or must be refused, the installed release stays as
// it is. A release that does not fit is switched to as far as it is
// prepared once the rest is known to abandon nothing, and the walk goes
// through the staged tree once more, installing one file at a time.
void Walk::run() {
  if (!release_) {
    return;
  }
  if (!start()) {
    abandon(*release_);
    return;
  }
  walk();
  if (abandoned_ || release_->lost()) {
    abandon(*release_);
    return;
  }
  switchTo(*release_);
  if (mode_ == Mode::Check) {
    mode_ = Mode::OneAtATime;
    if (start()) {
      walk();
    }
  }
}

// The top level, for a pass over the staged tree; false where the staging
// root cannot be read.
bool Walk::start() {
  Level top;
  // Opened afresh, not duplicated: a duplicate would share the reading
  // position of the pass before.
  top.source = openDirectory(sourceRoot_.get(), ".");
  top.install.reset(::fcntl(installRoot_.get(), F_DUPFD_CLOEXEC, 0));
  top.sourceId = idOf(sourceRoot_.get());
  top.installDir = top_;
  if (!top.source.valid() || !top.install.valid() ||
      readEntries(top.source.get(), top.entries) != OK) {
    return false;
  }
  levels_.push_back(std::move(top));
  firstOpen_ = 1;
  return true;
}

// What the walk makes of an entry that failed, for the mode it is in: while
// preparing, a release that does not fit goes on to be looked at only
// (true: try what failed again, with the copies' descriptors given back),
// and any other failure abandons the release; while looking, every failure
// abandons it; one file at a time, nothing can be undone, and the walk goes
// on.
bool Walk::fail(Errno error) {
  if (mode_ == Mode::Prepare && doesNotFit(error)) {
    mode_ = Mode::Check;
    return true;
  }
  if (mode_ != Mode::OneAtATime) {
    abandoned_ = true;
  }
  return false;
}

// Goes through the staging tree depth first, each entry handled as the mode
// says, until every level is done or the release is abandoned.
void Walk::walk() {
  while (!levels_.empty() && !abandoned_ && !release_->lost()) {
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
    // Reached by another path too: both must stage the same for the name.
    if (level.first.valid() && mode_ != Mode::OneAtATime &&
        !sameAsFirst(level.first.get(), level.source.get(), name.c_str())) {
      (void)fail(EEXIST);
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
  levels_.clear();
}

// One staged entry that is not a directory: prepared, looked at, or
// installed on its own, as the mode says. FIFOs, sockets and devices, and
// links to anything but a regular file, are passed over.
void Walk::install(const Level& level, const std::string& name,
                   unsigned char type) {
  const NameAt source{level.source.get(), name};
  if (special(type)) {
    return;
  }
  if (type == DT_LNK) {
    if (const Errno leads = linkedFile(source); leads != OK) {
      if (leads != EINVAL) {
        (void)fail(leads);
      }
      return;
    }
  }
  const NameAt destination{level.install.get(), name};
  if (mode_ == Mode::Prepare && prepareFile(level, source, type, destination)) {
    return;
  }
  if (mode_ == Mode::Check) {
    Entry entry;
    if (const Errno error =
            examineEntry(source, type, destination, level.installDir, entry);
        error != OK) {
      (void)fail(error);
    }
    return;
  }
  if (mode_ == Mode::OneAtATime) {
    // Once the release has been switched to in part, a file that cannot be
    // installed keeps the previous one, and the walk goes on: nothing can
    // be undone.
    (void)copyEntry(source, type, destination, level.installDir);
  }
}

// Prepares one file; true when that is done with (prepared, unchanged, or
// the release abandoned), false when the release turned out not to fit and
// the file is still to be looked at.
bool Walk::prepareFile(const Level& level, const NameAt& source,
                       unsigned char type, const NameAt& destination) {
  const Errno prepared =
      level.recorded == NOT_RECORDED
          ? release_->prepareInNew(source, type, destination, level.installDir)
          : release_->prepare(source, type, level.recorded, destination,
                              level.installDir);
  return prepared == OK || !fail(prepared);
}

// Walks into the staged directory name: made at the same place in the
// install tree where nothing is there (as createDir does), in the area
// while the release is prepared, and only looked for while it is looked at.
// A staged directory that cannot be read or is not trusted, or one whose
// installed directory cannot be made or opened, abandons the release.
void Walk::enter(const char* name) {
  const Level& parent = levels_.back();
  Level child;
  child.source = openDirectory(parent.source.get(), name);
  if (!child.source.valid() && fail(lastError())) {
    child.source = openDirectory(parent.source.get(), name);
  }
  if (const Errno error = openTrusted(child, parent.installDir.owner);
      error != OK) {
    (void)fail(error);
    return;
  }
  child.name = name;
  child.installName = name;
  child.installDir = parent.installDir;
  child.staged = parent.staged;
  if (mode_ == Mode::Prepare && enterPrepared(parent, name, child)) {
    // Entered as the release is prepared.
  } else if (mode_ == Mode::Check && !abandoned_) {
    enterToLook(parent, name, child);
  } else if (mode_ == Mode::OneAtATime) {
    const bool made = ::mkdirat(parent.install.get(), name, 0777) == 0;
    child.install = openInstalledDir(parent.install.get(), name);
    child.installDir.state = made ? DirState::JustMade : DirState::MustLook;
    child.installDir.flush = flushFor(child.install.get());
    if (!child.install.valid()) {
      return;  // nowhere to go: its subtree is passed over
    }
  }
  if (abandoned_) {
    return;
  }
  if (const Errno error = readEntries(child.source.get(), child.entries);
      error != OK) {
    (void)fail(error);
    return;
  }
  levels_.push_back(std::move(child));
  if (levels_.size() - firstOpen_ > OPEN_LEVELS) {
    closeOldest();
  }
}

// Enters the directory name while the release is prepared: a new one is
// made in the area of its parent, or inside the new directory being
// prepared that it is in; one that is there is recorded. False where that
// failed: the release is abandoned, or, where it does not fit, the walk
// goes on looking, and enters it as it looks.
bool Walk::enterPrepared(const Level& parent, const char* name, Level& child) {
  if (parent.recorded == NOT_RECORDED) {
    // Inside a new directory: nothing is there to look at, but what this
    // release made there through another path.
    if (::mkdirat(parent.install.get(), name, 0777) == 0 || errno == EEXIST) {
      openInstalled(parent, name, DirState::JustMade, child);
      return !abandoned_;
    }
    (void)fail(lastError());
    return false;
  }
  std::size_t recorded = NOT_RECORDED;
  const Errno made = release_->prepareDirectory(
      parent.recorded, parent.install.get(), name, child.install, recorded);
  if (made == OK && recorded != NOT_RECORDED) {
    // One the switch makes: what it holds is prepared as changes of its
    // own, in the area, found by its name at the switch.
    child.installDir.state = DirState::JustMade;
    child.recorded = recorded;
    stagedDirs_.emplace_back(parent.staged, name);
    child.staged = stagedDirs_.size() - 1;
    if (recorded == firstStaged_.size()) {
      firstStaged_.push_back(child.staged);
    } else {
      child.first = openFirstPath(recorded);
    }
    return true;
  }
  if (made == OK) {
    // Prepared whole in the area: no name leads to it from its parent, and
    // reopening it goes through the ".." of the level below.
    child.installName = joinPath(HIDDEN_AREA, name);
    child.installDir.state = DirState::JustMade;
    child.installDir.flush = flushFor(child.install.get());
    child.recorded = NOT_RECORDED;
    return true;
  }
  if (made == EEXIST) {
    openInstalled(parent, name, DirState::MustLook, child);
    return !abandoned_;
  }
  (void)fail(made);
  return false;
}

// Enters the directory name while the walk only looks: one that is there
// is opened and recorded; where nothing has the name, the directory is
// still to be made, and what it will hold is looked at with nothing to
// compare it with.
void Walk::enterToLook(const Level& parent, const char* name, Level& child) {
  child.install.reset(-1);
  child.installName = name;
  child.recorded = NOT_RECORDED;
  child.installDir.state = DirState::JustMade;
  if (!parent.install.valid() ||
      parent.installDir.state == DirState::JustMade) {
    return;
  }
  struct stat info {};
  if (::fstatat(parent.install.get(), name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) {
      (void)fail(lastError());
    }
    return;
  }
  openInstalled(parent, name, DirState::MustLook, child);
}

// Opens the installed directory name below parent's for child, made just
// now or there already as state says, and learns its flush rule; one that
// was there below a recorded one is recorded in turn, and where it was
// reached before by another path, the staged directory of that path is
// opened beside it. A name there that is not a directory abandons the
// release.
void Walk::openInstalled(const Level& parent, const char* name, DirState state,
                         Level& child) {
  child.install = openInstalledDir(parent.install.get(), name);
  if (!child.install.valid()) {
    (void)fail(lastError());
    return;
  }
  child.installDir.state = state;
  child.installDir.flush = flushFor(child.install.get());
  if (state == DirState::JustMade || parent.recorded == NOT_RECORDED) {
    child.recorded = NOT_RECORDED;
    return;
  }
  bool again = false;
  child.recorded =
      release_->addDirectory(parent.recorded, name, child.install.get(),
                             child.installDir.flush, again);
  stagedDirs_.emplace_back(parent.staged, name);
  child.staged = stagedDirs_.size() - 1;
  if (!again) {
    firstStaged_.push_back(child.staged);
    return;
  }
  child.first = openFirstPath(child.recorded);
  if (!child.first.valid()) {
    (void)fail(lastError());
  }
}

// The staged directory from which the recorded install directory was first
// reached, opened by its names from the staging root.
Fd Walk::openFirstPath(std::size_t recorded) {
  std::vector<const std::string*> names;
  for (std::size_t at = firstStaged_[recorded]; at != 0;
       at = stagedDirs_[at].first) {
    names.push_back(&stagedDirs_[at].second);
  }
  Fd at(::fcntl(sourceRoot_.get(), F_DUPFD_CLOEXEC, 0));
  for (auto name = names.rbegin(); name != names.rend() && at.valid(); ++name) {
    at = openDirectory(at.get(), (*name)->c_str());
  }
  return at;
}

// Closes the directories of the highest open level below the top, noting
// which they were, so that they can be found again.
void Walk::closeOldest() {
  Level& level = levels_[firstOpen_];
  level.installId = idOf(level.install.get());
  level.source.reset(-1);
  level.install.reset(-1);
  level.first.reset(-1);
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
  if (level.recorded != NOT_RECORDED &&
      firstStaged_[level.recorded] != level.staged) {
    level.first = openFirstPath(level.recorded);
  }
  firstOpen_ = depth;
}

// Opens the directories of level depth by the names of the levels between
// it and the nearest level above that is still open. What cannot be opened
// stays closed: the entries of that level then fail, which abandons a
// release that is not yet switched to.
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
  // A switch a kill or a power cut stopped is finished first, and what a
  // release never switched to left is removed, whatever is staged now.
  std::size_t changes = 0;
  (void)finishStopped(installRoot + relativePath, changes);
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
  (void)mirror::copyEntry(mirror::NameAt{AT_FDCWD, source}, DT_UNKNOWN,
                          mirror::NameAt{AT_FDCWD, destination},
                          mirror::InstallDir{mirror::DirState::MustLook,
                                             mirror::Flush::Fdatasync,
                                             mirror::fileSizeLimit(),
                                             ::geteuid(),
                                             {}});
}
