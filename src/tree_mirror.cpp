#include "tree_mirror.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>

namespace {

// Owns one open descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(-1); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  void reset(int fd) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }
  // Closes now: false when the file system reports that a write was lost.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

using DirStream = std::unique_ptr<DIR, int (*)(DIR*)>;

// The kernel gives up on a chain of links after as many hops (ELOOP).
constexpr int MAX_LINK_HOPS = 40;
// Tries at a free hidden name before a copy is given up.
constexpr int MAX_NAME_ATTEMPTS = 100;
constexpr std::size_t COPY_BUFFER_SIZE = std::size_t{128} * 1024;
// The most Linux moves in one sendfile call.
constexpr off_t MAX_SENDFILE_BYTES = 0x7ffff000;

// directory + "/" + name, built in one allocation.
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
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The target of the link at path, read whole however long it is; empty when
// it cannot be read.
std::string readLink(const std::string& path, std::size_t sizeHint) {
  std::string target(sizeHint + 1, '\0');
  for (;;) {
    const ssize_t length =
        ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0) {
      return {};
    }
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// Follows links at path to the name that should receive the new content, so
// that an installed link keeps pointing where it did. Sets exists and info
// when something is there. False when the chain cannot be followed.
bool resolveDestination(std::string& path, struct stat& info, bool& exists) {
  for (int hop = 0; hop <= MAX_LINK_HOPS; ++hop) {
    if (::lstat(path.c_str(), &info) != 0) {
      exists = false;
      return errno == ENOENT;
    }
    if (!S_ISLNK(info.st_mode)) {
      exists = true;
      return true;
    }
    const std::string target =
        readLink(path, static_cast<std::size_t>(info.st_size));
    if (target.empty()) {
      return false;
    }
    path = target[0] == '/' ? target : joinPath(parentOf(path), target.c_str());
  }
  return false;
}

// A hidden name in directory for a copy that is not complete yet. The name
// does not grow with the installed name, which may already be as long as
// the file system allows.
std::string stagingName(const std::string& directory) {
  static unsigned counter = 0;
  // Asked once: the copy runs in a single process.
  static const pid_t pid = ::getpid();
  std::string name = ".kestrune-update-";
  name.append(std::to_string(pid))
      .append(1, '-')
      .append(std::to_string(counter++));
  return joinPath(directory, name.c_str());
}

// A copy in progress, beside the name it will take. Unnamed while the file
// system allows it, so that a copy cut short by a kill leaves nothing. A
// hidden name given to it is removed again unless the copy was installed.
struct Staged {
  Fd fd;
  std::string name;
  bool installed = false;

  Staged() = default;
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;
  ~Staged() { discard(); }

  void discard() {
    if (!installed && !name.empty()) {
      ::unlink(name.c_str());
    }
    name.clear();
    fd.reset(-1);
  }
};

bool openStaged(const std::string& directory, Staged& staged) {
  staged.fd.reset(
      ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (staged.fd.valid()) {
    return true;
  }
  // Some file systems cannot hold unnamed files: fall back to a hidden name.
  for (int attempt = 0; attempt < MAX_NAME_ATTEMPTS; ++attempt) {
    std::string name = stagingName(directory);
    staged.fd.reset(
        ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (staged.fd.valid()) {
      staged.name = std::move(name);
      return true;
    }
    if (errno != EEXIST) {
      return false;
    }
  }
  return false;
}

// Links the unnamed staged file at name; 0, or the errno of the failure
// (EEXIST when something already has that name).
int linkStaged(const Staged& staged, const std::string& name) {
  // Linking by descriptor needs privilege; the /proc form does not.
  if (::linkat(staged.fd.get(), "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) ==
      0) {
    return 0;
  }
  if (errno == EEXIST) {
    return errno;
  }
  const std::string self = "/proc/self/fd/" + std::to_string(staged.fd.get());
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(),
               AT_SYMLINK_FOLLOW) == 0) {
    return 0;
  }
  return errno;
}

// Gives an unnamed staged file a hidden name, so that it can be renamed over
// the installed one in a single step.
bool nameStaged(Staged& staged, const std::string& directory) {
  for (int attempt = 0; attempt < MAX_NAME_ATTEMPTS; ++attempt) {
    std::string name = stagingName(directory);
    const int failure = linkStaged(staged, name);
    if (failure == 0) {
      staged.name = std::move(name);
      return true;
    }
    if (failure != EEXIST) {
      return false;
    }
  }
  return false;
}

// Every byte of in, in order, into out, read until the end; false on any
// read or write error, a full file system included.
bool copyByReading(int in, int out) {
  static char buffer[COPY_BUFFER_SIZE];
  for (;;) {
    const ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return got == 0;
    }
    for (ssize_t done = 0; done < got;) {
      const ssize_t put =
          ::write(out, buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) {
        continue;
      }
      if (put <= 0) {
        return false;
      }
      done += put;
    }
  }
}

// The size bytes of the regular file in, from its start, into out; false on
// any read or write error, a full file system included. The kernel moves
// them itself, in as few calls as it allows, without passing them through
// this process. A file that reports no size (some generated files do, and
// still have content) is read to its end instead, and so is one that
// cannot be sent this way. The staged tree is complete before the update
// starts, so the size taken when the file was opened is its size.
bool copyBytes(int in, int out, off_t size) {
  if (size == 0) {
    return copyByReading(in, out);
  }
  for (off_t done = 0; done < size;) {
    const ssize_t sent = ::sendfile(
        out, in, nullptr,
        static_cast<std::size_t>(std::min(size - done, MAX_SENDFILE_BYTES)));
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent < 0 && done == 0 && (errno == EINVAL || errno == ENOSYS)) {
      return copyByReading(in, out);
    }
    if (sent < 0) {
      return false;
    }
    // The file ended early: what it holds now has been copied.
    if (sent == 0) {
      return true;
    }
    done += sent;
  }
  return true;
}

// A staged file in directory holding every byte of in.
bool stageCopy(int in, const struct stat& sourceInfo,
               const std::string& directory, Staged& staged) {
  return openStaged(directory, staged) &&
         copyBytes(in, staged.fd.get(), sourceInfo.st_size);
}

// The new content takes over the installed file's owner and permission
// bits, each changed only where the staged file differs. The owner goes
// first, since changing it clears set-id bits. A copy whose owner cannot be
// kept is not installed.
bool keepAttributes(int fd, const struct stat& installed) {
  struct stat staged {};
  if (::fstat(fd, &staged) != 0) {
    return false;
  }
  const bool sameOwner =
      staged.st_uid == installed.st_uid && staged.st_gid == installed.st_gid;
  if (!sameOwner && ::fchown(fd, installed.st_uid, installed.st_gid) != 0) {
    return false;
  }
  const mode_t mode = installed.st_mode & 07777;
  return (sameOwner && (staged.st_mode & 07777) == mode) ||
         ::fchmod(fd, mode) == 0;
}

// Installs an unnamed staged file under a name nothing has: 0 when it is
// there, or the errno of the link (EEXIST when the name is taken).
int installNew(Staged& staged, const std::string& name) {
  const int failure = linkStaged(staged, name);
  // Nothing had the name before, so a write lost at close leaves nothing
  // there again.
  if (failure == 0 && !staged.fd.close()) {
    ::unlink(name.c_str());
  }
  return failure;
}

// Whether the last copy found its name taken. A tree is mostly all new or
// all replacements, so the next copy first tries what the last one needed.
bool lastNameTaken = false;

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

}  // namespace

void listdir(const std::string& sourceRoot, const std::string& relativePath) {
  const std::string sourceDir = sourceRoot + relativePath;
  const std::string installDir = std::string(DST_ROOT).append(relativePath);
  const DirStream dir(::opendir(sourceDir.c_str()), ::closedir);
  // A staging directory that cannot be read contributes nothing.
  if (!dir) {
    return;
  }
  while (const dirent* entry = ::readdir(dir.get())) {
    const char* name = entry->d_name;
    if (isDirectory(*entry, sourceDir)) {
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        continue;
      }
      createDir(joinPath(installDir, name));
      listdir(sourceRoot, joinPath(relativePath, name));
    } else {
      copyFile(joinPath(sourceDir, name), joinPath(installDir, name));
    }
  }
}

void createDir(const std::string& path) {
  struct stat info {};
  // Whatever is there already, directory or not, is left alone.
  if (::stat(path.c_str(), &info) == 0) {
    return;
  }
  // A directory that cannot be made only shows as failed copies below it.
  (void)::mkdir(path.c_str(), 0777);
}

void copyFile(const std::string& source, const std::string& destination) {
  // The source is opened first and without blocking, so that a FIFO with no
  // writer cannot stall the update; only a regular file goes on.
  const Fd in(
      ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat sourceInfo {};
  if (!in.valid() || ::fstat(in.get(), &sourceInfo) != 0 ||
      !S_ISREG(sourceInfo.st_mode)) {
    return;
  }

  // The new content becomes visible under the installed name only once every
  // byte is in; until then the previous file stays as it was. A copy made
  // unnamed takes a free name in a single link.
  std::string directory = parentOf(destination);
  Staged staged;
  if (!stageCopy(in.get(), sourceInfo, directory, staged)) {
    return;
  }
  if (staged.name.empty() && !lastNameTaken &&
      installNew(staged, destination) != EEXIST) {
    return;
  }

  // Something may have the name: follow installed links to the file they
  // lead to, and replace only a regular file, keeping its owner and mode.
  std::string target = destination;
  struct stat installed {};
  bool replacing = false;
  if (!resolveDestination(target, installed, replacing)) {
    return;
  }
  lastNameTaken = replacing || target != destination;
  // A directory, FIFO or device under that name is not a file to replace.
  if (replacing && !S_ISREG(installed.st_mode)) {
    return;
  }
  // A link may lead to another directory, even another file system: the
  // copy is made again beside the file it replaces.
  if (parentOf(target) != directory) {
    directory = parentOf(target);
    staged.discard();
    if (::lseek(in.get(), 0, SEEK_SET) != 0 ||
        !stageCopy(in.get(), sourceInfo, directory, staged)) {
      return;
    }
  }
  // Nothing there after all (a new file, or a link to nothing): the copy
  // takes the name. Whatever took it in the meantime is left as it is.
  if (!replacing && staged.name.empty()) {
    (void)installNew(staged, target);
    return;
  }
  staged.installed =
      (!replacing || keepAttributes(staged.fd.get(), installed)) &&
      (!staged.name.empty() || nameStaged(staged, directory)) &&
      staged.fd.close() && ::rename(staged.name.c_str(), target.c_str()) == 0;
}
