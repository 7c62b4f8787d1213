// The switch, and the record that makes it finish itself (see
// switch_over.h).

#include "switch_over.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "byte_copy.h"
#include "directory.h"
#include "install_file.h"
#include "staging.h"
#include "trust.h"

namespace mirror {
namespace {

// The record's name in the install root's area, and how it starts.
constexpr char RECORD[] = "record";
constexpr char MAGIC[] = "kestrune-update record 1\n";
// No record of a release is larger: anything larger is no record.
constexpr off_t LARGEST_RECORD = off_t{64} << 20;
// How many levels of the directories reached stay open: the switch goes
// through the tree in walk order, so most changes are in the directory of
// the one before, or one level below or above it.
constexpr std::size_t OPEN_LEVELS = 8;

// What a record holds: the install directories by index (0 the install
// root), each with its parent, its name and where its area is; the
// directories that hold an area; and the changes, in walk order, each
// named in its area by its number.
struct Record {
  std::vector<InstalledDirectory> directories;
  std::vector<std::size_t> areas;
  std::vector<Change> changes;
};

// CRC-32 (the IEEE polynomial, reflected), a bit at a time: a record is
// read once a boot, and a table would cost the program's size.
std::uint32_t crc32(const std::string& data) {
  std::uint32_t crc = 0xFFFFFFFFU;
  for (const char byte : data) {
    crc ^= static_cast<unsigned char>(byte);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
    }
  }
  return ~crc;
}

void put(std::string& out, std::uint64_t value, int bytes) {
  for (int at = 0; at < bytes; ++at) {
    out.push_back(static_cast<char>((value >> (8 * at)) & 0xFFU));
  }
}

void putName(std::string& out, const std::string& name) {
  put(out, name.size(), 4);
  out += name;
}

std::string serialized(const Record& record) {
  std::string out(MAGIC);
  put(out, record.directories.size(), 4);
  for (const InstalledDirectory& directory : record.directories) {
    put(out, directory.parent, 4);
    put(out, directory.areaAt, 4);
    putName(out, directory.name);
  }
  put(out, record.areas.size(), 4);
  for (const std::size_t at : record.areas) {
    put(out, at, 4);
  }
  put(out, record.changes.size(), 4);
  for (const Change& change : record.changes) {
    put(out, static_cast<std::uint64_t>(change.kind), 1);
    put(out, change.setAside ? 1 : 0, 1);
    put(out, change.directory, 4);
    putName(out, change.name);
  }
  put(out, crc32(out), 4);
  return out;
}

// Reads a record back, every field within what a record can hold.
class Parser {
 public:
  explicit Parser(const std::string& data) : data_(data) {}

  bool number(std::size_t& value, int bytes) {
    if (data_.size() - at_ < static_cast<std::size_t>(bytes)) {
      return false;
    }
    value = 0;
    for (int byte = 0; byte < bytes; ++byte) {
      value |= static_cast<std::size_t>(static_cast<unsigned char>(
                   data_[at_ + static_cast<std::size_t>(byte)]))
               << (8 * byte);
    }
    at_ += static_cast<std::size_t>(bytes);
    return true;
  }

  // A name of an entry: not empty, no slash, not "." or "..".
  bool name(std::string& value, bool empty) {
    std::size_t size = 0;
    if (!number(size, 4) || data_.size() - at_ < size) {
      return false;
    }
    value.assign(data_, at_, size);
    at_ += size;
    if (value.empty()) {
      return empty;
    }
    return value.find('/') == std::string::npos &&
           value.find('\0') == std::string::npos && value != "." &&
           value != "..";
  }

  [[nodiscard]] bool done() const { return at_ == data_.size(); }

 private:
  const std::string& data_;
  std::size_t at_ = 0;
};

bool parsed(const std::string& data, Record& record) {
  const std::size_t magic = sizeof MAGIC - 1;
  if (data.size() < magic + 4 || data.compare(0, magic, MAGIC) != 0) {
    return false;
  }
  const std::string body = data.substr(0, data.size() - 4);
  const std::string checksum = data.substr(data.size() - 4);
  Parser sum(checksum);
  std::size_t stored = 0;
  if (!sum.number(stored, 4) || stored != crc32(body)) {
    return false;
  }
  const std::string fields = body.substr(magic);
  Parser in(fields);
  std::size_t count = 0;
  if (!in.number(count, 4) || count == 0 || count > fields.size()) {
    return false;
  }
  for (std::size_t index = 0; index < count; ++index) {
    InstalledDirectory directory;
    if (!in.number(directory.parent, 4) || !in.number(directory.areaAt, 4) ||
        !in.name(directory.name, index == 0) ||
        (index != 0 && (directory.parent >= index || directory.name.empty())) ||
        directory.areaAt > index) {
      return false;
    }
    record.directories.push_back(std::move(directory));
  }
  if (!in.number(count, 4) || count > fields.size()) {
    return false;
  }
  for (std::size_t index = 0; index < count; ++index) {
    std::size_t at = 0;
    if (!in.number(at, 4) || at >= record.directories.size()) {
      return false;
    }
    record.areas.push_back(at);
  }
  if (!in.number(count, 4) || count > fields.size()) {
    return false;
  }
  for (std::size_t index = 0; index < count; ++index) {
    Change change;
    std::size_t kind = 0;
    std::size_t setAside = 0;
    if (!in.number(kind, 1) || !in.number(setAside, 1) ||
        !in.number(change.directory, 4) || !in.name(change.name, false) ||
        kind > static_cast<std::size_t>(Change::Kind::OnItsOwn) ||
        setAside > 1 || change.directory >= record.directories.size()) {
      return false;
    }
    change.kind = static_cast<Change::Kind>(kind);
    change.setAside = setAside == 1;
    record.changes.push_back(std::move(change));
  }
  return in.done();
}

// True for a directory of the updater's own: no one but its user (root)
// can have written it, the staging tree's rule (trust.h); an area is made
// 0700, but vfat shows every directory with the modes it was mounted with.
bool ours(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && trusted(info, ::geteuid()) == OK;
}

// The record in the area open on area, read whole and checked
// (invariant 2); false where there is none, or none to trust.
bool readRecord(int area, Record& record) {
  const Fd in(
      ::openat(area, RECORD, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!in.valid() || ::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      trusted(info, ::geteuid()) != OK || info.st_size > LARGEST_RECORD) {
    return false;
  }
  std::string data(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    const ssize_t read = ::pread(in.get(), &data[got], data.size() - got,
                                 static_cast<off_t>(got));
    if (read <= 0) {
      return false;
    }
    got += static_cast<std::size_t>(read);
  }
  return parsed(data, record);
}

// Finds the recorded install directories again, by their names from the
// install root, keeping the deepest few levels of the last one open, and,
// within the run that recorded them, checking that each is the directory
// the walk recorded (after a reboot, a directory keeps its names, but not
// every file system its numbers).
class Reach {
 public:
  Reach(const std::vector<InstalledDirectory>& directories, int root,
        bool checkIds)
      : directories_(directories), root_(root), checkIds_(checkIds) {}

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
      // A directory the switch made has no number recorded for it.
      if (!next.valid() || (checkIds_ && recorded.id.ino != 0 &&
                            !same(idOf(next.get()), recorded.id))) {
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
  bool checkIds_;
  std::vector<std::pair<std::size_t, Fd>> chain_;
};

// True when the entries a in one directory and b in another are one file.
bool oneFile(int adir, const char* a, int bdir, const char* b) {
  struct stat left {};
  struct stat right {};
  return ::fstatat(adir, a, &left, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstatat(bdir, b, &right, AT_SYMLINK_NOFOLLOW) == 0 &&
         left.st_dev == right.st_dev && left.st_ino == right.st_ino;
}

// Gives the entry in area the name in directory, which nothing may have.
// Where the file system cannot refuse to replace within the rename itself,
// the name is looked at first. An entry gone from the area has its name.
Errno renameNew(int area, const char* entry, int directory, const char* name) {
  if (::renameat2(area, entry, directory, name, RENAME_NOREPLACE) == 0) {
    return OK;
  }
  if (errno == ENOENT) {
    return OK;
  }
  if (errno != EINVAL) {
    return lastError();
  }
  struct stat info {};
  if (::fstatat(directory, name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
    return EEXIST;
  }
  return ::renameat(area, entry, directory, name) == 0 || errno == ENOENT
             ? OK
             : lastError();
}

// True when the change's entry is still in the area; where it is not, the
// change is made (OK in done) or cannot be looked at (the error in done).
bool stillPrepared(int area, const std::string& entry, Errno& done) {
  struct stat info {};
  if (::fstatat(area, entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    return true;
  }
  done = errno == ENOENT ? OK : lastError();
  return false;
}

// Replaces the file name in directory with the entry in area, having moved
// the file aside into the area first (where it is not there already), so
// that it keeps what it holds until the switch is durable. Where the entry
// cannot take the name, the file is put back.
Errno replaceSetAside(int area, const std::string& entry, int directory,
                      const char* name) {
  Errno done = OK;
  if (!stillPrepared(area, entry, done)) {
    return done;
  }
  const std::string aside = joinPath(REPLACED_AREA, entry.c_str());
  struct stat info {};
  if (::fstatat(area, aside.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (::mkdirat(area, REPLACED_AREA, 0700) != 0 && errno != EEXIST) {
      return lastError();
    }
    if (::renameat(directory, name, area, aside.c_str()) != 0 &&
        errno != ENOENT) {
      return lastError();
    }
  }
  if (::renameat(area, entry.c_str(), directory, name) == 0) {
    return OK;
  }
  const Errno refused = lastError();
  (void)::renameat(area, aside.c_str(), directory, name);
  return refused;
}

// Gives the name in directory a second link to the entry in area, which
// stays there (invariant 3): a new file's link fails where something has
// the name; a replacement is linked at the directory's hidden name first
// and renamed over the name.
Errno linkChange(const Change& change, int area, const std::string& entry,
                 int directory) {
  const char* name = change.name.c_str();
  if (oneFile(area, entry.c_str(), directory, name)) {
    return OK;
  }
  Errno done = OK;
  if (!stillPrepared(area, entry, done)) {
    return done;
  }
  if (change.kind == Change::Kind::New) {
    return ::linkat(area, entry.c_str(), directory, name, 0) == 0 ? OK
                                                                  : lastError();
  }
  NameAt hidden;
  if (const Errno error =
          linkAtHiddenName(area, entry.c_str(), NameAt{directory, "."}, hidden);
      error != OK) {
    return error;
  }
  if (::renameat(hidden.dir, hidden.path.c_str(), directory, name) == 0) {
    return OK;
  }
  const Errno refused = lastError();
  (void)::unlinkat(hidden.dir, hidden.path.c_str(), 0);
  return refused;
}

// A directory the switch makes (where nothing orders the writes), made
// again where a cut lost it, while its area entry stands for it; what it
// holds comes after it.
Errno makeDirectory(int area, const std::string& entry, int directory,
                    const char* name) {
  Errno done = OK;
  if (!stillPrepared(area, entry, done)) {
    return done;
  }
  if (::mkdirat(directory, name, 0777) == 0) {
    return OK;
  }
  struct stat info {};
  const bool there =
      errno == EEXIST &&
      ::fstatat(directory, name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(info.st_mode);
  return there ? OK : lastError();
}

// A file installed from its prepared copy as a file is on its own
// (copyEntry), where no rename can do: it is copied again as long as the
// copy is in the area.
Errno installOnItsOwn(int area, const std::string& entry, int directory,
                      const std::string& name) {
  Errno done = OK;
  if (!stillPrepared(area, entry, done)) {
    return done;
  }
  return copyEntry(NameAt{area, entry}, DT_REG, NameAt{directory, name},
                   InstallDir{DirState::MustLook,
                              flushFor(directory),
                              fileSizeLimit(),
                              ::geteuid(),
                              {}});
}

// A replacement renamed over its name, its file moved aside first where
// the file system has no hard links.
Errno replaceByRename(const Change& change, int area, const std::string& entry,
                      int directory) {
  const char* name = change.name.c_str();
  if (change.setAside) {
    return replaceSetAside(area, entry, directory, name);
  }
  if (::renameat(area, entry.c_str(), directory, name) == 0 ||
      errno == ENOENT) {
    return OK;
  }
  // Kernels before 5.8 do not report mount points; the rename over one is
  // refused instead, and the file is installed on its own, which rewrites
  // it in place.
  return errno == EBUSY ? installOnItsOwn(area, entry, directory, change.name)
                        : lastError();
}

// Makes the change number index: its area entry takes its name, by the
// way invariant 3 gives the file system. A change that fails leaves its
// name as it was, and the switch goes on with the rest.
Errno make(const Change& change, std::size_t index, int area, int directory,
           bool byLinks) {
  const std::string entry = areaName(index);
  const char* name = change.name.c_str();
  switch (change.kind) {
    case Change::Kind::New:
      return byLinks ? linkChange(change, area, entry, directory)
                     : renameNew(area, entry.c_str(), directory, name);
    case Change::Kind::NewDirectory:
      return renameNew(area, entry.c_str(), directory, name);
    case Change::Kind::MakeDirectory:
      return makeDirectory(area, entry, directory, name);
    case Change::Kind::Replacement:
      return byLinks ? linkChange(change, area, entry, directory)
                     : replaceByRename(change, area, entry, directory);
    case Change::Kind::OnItsOwn:
      return installOnItsOwn(area, entry, directory, change.name);
  }
  return EINVAL;
}

// An area of a record, open, with how its file system takes names
// (invariant 3) and whether it orders its writes (invariant 4).
struct OpenArea {
  std::size_t at;  // the install directory that holds it
  Fd fd;
  bool byLinks;
  bool ordered;
};

// The areas of record that are the updater's own, open.
std::vector<OpenArea> openAreas(const Record& record, Reach& reach) {
  std::vector<OpenArea> areas;
  for (const std::size_t at : record.areas) {
    const int holder = reach.open(at);
    Fd area = holder < 0 ? Fd() : openDirectory(holder, HIDDEN_AREA);
    if (!area.valid() || !ours(area.get())) {
      continue;
    }
    const Flush flush = flushFor(area.get());
    const bool ordered = ordersItsWrites(flush);
    const bool byLinks = !ordered && hasHardLinks(area.get());
    areas.push_back(OpenArea{at, std::move(area), byLinks, ordered});
  }
  return areas;
}

// Every change of record made (invariant 3), in walk order. A change that
// cannot be made keeps its name as it was; the device's check names it.
void makeChanges(const Record& record, Reach& reach,
                 const std::vector<OpenArea>& areas) {
  for (std::size_t index = 0; index < record.changes.size(); ++index) {
    const Change& change = record.changes[index];
    const std::size_t at = record.directories[change.directory].areaAt;
    const auto area =
        std::find_if(areas.begin(), areas.end(),
                     [at](const OpenArea& a) { return a.at == at; });
    const int directory = reach.open(change.directory);
    if (area != areas.end() && directory >= 0) {
      (void)make(change, index, area->fd.get(), directory, area->byLinks);
    }
  }
}

// Every change of record made (invariant 3), then the record and the areas
// removed (invariants 4 and 5). checkIds: the run that recorded them is
// still the one running.
void finish(const Record& record, int root, bool checkIds) {
  Reach reach(record.directories, root, checkIds);
  std::vector<OpenArea> areas = openAreas(record, reach);
  makeChanges(record, reach, areas);
  for (const OpenArea& area : areas) {
    if (!area.ordered) {
      // Nothing the switch left to be synced can help it now.
      (void)syncFileSystem(area.fd.get());
    }
  }
  for (const OpenArea& area : areas) {
    if (area.at == 0) {
      (void)::unlinkat(area.fd.get(), RECORD, 0);
    }
  }
  areas.clear();
  // The install root's area last: it held the record.
  for (const std::size_t at : record.areas) {
    const int holder = reach.open(at);
    if (at != 0 && holder >= 0) {
      (void)removeTree(holder, HIDDEN_AREA);
    }
  }
  (void)removeTree(root, HIDDEN_AREA);
}

// Writes the record of release durably in the install root's area
// (invariant 2). OK, or the error after which nothing may be switched.
Errno writeRecord(Release& release, const Record& record) {
  const int area = release.rootArea();
  if (area < 0) {
    return lastError();
  }
  Fd out(::openat(area, RECORD,
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) {
    return lastError();
  }
  const std::string data = serialized(record);
  if (const Errno error = writeAll(out.get(), data.data(), data.size());
      error != OK) {
    return error;
  }
  const Flush flush = release.directories()[0].flush;
  if (flush == Flush::NotNeeded) {
    return out.close();
  }
  // Where the file system orders its writes and holds every area, the
  // record needs only its bytes written out: the commit that carries the
  // first name carries the record too, or came after it. Names on another
  // file system are not ordered after it, and where nothing orders the
  // writes, the record and its entry are flushed before any name.
  if (ordersItsWrites(flush) && record.areas.size() == 1) {
    if (const Errno error = flushData(out.get(), Flush::WriteOut);
        error != OK) {
      return error;
    }
  } else if (::fsync(out.get()) != 0 ||
             (!ordersItsWrites(flush) && ::fsync(area) != 0)) {
    return lastError();
  }
  return out.close();
}

// Removes the areas release holds, nothing switched.
void removeAreas(Release& release) {
  Reach reach(release.directories(), release.root(), true);
  for (const std::size_t at : release.areas()) {
    const int holder = reach.open(at);
    if (holder >= 0) {
      (void)removeTree(holder, HIDDEN_AREA);
    }
  }
  release.clear();
}

}  // namespace

void switchTo(Release& release) {
  if (release.changes().empty()) {
    removeAreas(release);
    return;
  }
  Record record{release.directories(), {}, release.changes()};
  if (release.finish() != OK || release.rootArea() < 0) {
    abandon(release);
    return;
  }
  record.areas = release.areas();
  if (writeRecord(release, record) != OK) {
    abandon(release);
    return;
  }
  finish(record, release.root(), true);
  release.clear();
}

void abandon(Release& release) { removeAreas(release); }

Stopped finishStopped(const std::string& installRoot, std::size_t& changes) {
  changes = 0;
  const Fd root(::open(installRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) {
    return Stopped::Nothing;
  }
  const Fd area = openDirectory(root.get(), HIDDEN_AREA);
  if (!area.valid()) {
    struct stat info {};
    if (::fstatat(root.get(), HIDDEN_AREA, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return Stopped::Nothing;
    }
  }
  Record record;
  if (area.valid() && ours(area.get()) && readRecord(area.get(), record)) {
    changes = record.changes.size();
    finish(record, root.get(), false);
    return Stopped::Finished;
  }
  (void)removeTree(root.get(), HIDDEN_AREA);
  return Stopped::Abandoned;
}

}  // namespace mirror
