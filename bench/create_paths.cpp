// Times the ways a copy can come to have its name, with nothing flushed:
// the kernel's work per file on a file system, apart from the updater.
//
//   create_paths WAY DIRECTORY COUNT SIZE
//
// Makes COUNT files of SIZE bytes in DIRECTORY (which must be empty), each
// written whole, owner and mode set (but for bare), then named, the way WAY
// says:
//   unnamed  O_TMPFILE in the directory, then linkat to its name (what the
//            updater does where the file system allows it)
//   hidden   created under one hidden name, then renamed onto its name
//            (the updater's way where unnamed files are refused)
//   direct   created at its name (what cp does), owner and mode set
//   bare     created at its name, owner and mode as they come (cp -r
//            without -p)
// or, over COUNT files already there (made and written out first, not
// timed), puts the new bytes under each name:
//   replace  O_TMPFILE, owner and mode set, linkat to a hidden name, then
//            renamed over the file (the updater's replacement)
//   truncate the file opened with O_TRUNC and written over, owner and mode
//            as they were (what cp -r does)
// and prints the seconds the calls took, then the seconds syncfs took to
// write out what they left.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

void writeWhole(int fd, const std::vector<char>& bytes, bool keep = true) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote <= 0) {
      fail("write");
    }
    done += static_cast<size_t>(wrote);
  }
  if (keep && (::fchown(fd, 0, 0) != 0 || ::fchmod(fd, 0644) != 0)) {
    fail("owner and mode");
  }
}

// An unnamed file in dir holding bytes, owner and mode set, linked at name.
void unnamedAt(int dir, const char* name, const std::vector<char>& bytes) {
  const int fd = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    fail("O_TMPFILE");
  }
  writeWhole(fd, bytes);
  if (::linkat(fd, "", dir, name, AT_EMPTY_PATH) != 0) {
    fail("linkat");
  }
  ::close(fd);
}

void one(const std::string& way, int dir, const std::string& name,
         const std::vector<char>& bytes) {
  if (way == "unnamed") {
    unnamedAt(dir, name.c_str(), bytes);
  } else if (way == "hidden") {
    const int fd = ::openat(dir, ".hidden-copy",
                            O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
      fail("hidden name");
    }
    writeWhole(fd, bytes);
    if (::renameat(dir, ".hidden-copy", dir, name.c_str()) != 0) {
      fail("renameat");
    }
    ::close(fd);
  } else if (way == "replace") {
    unnamedAt(dir, ".hidden-copy", bytes);
    if (::renameat(dir, ".hidden-copy", dir, name.c_str()) != 0) {
      fail("renameat");
    }
  } else if (way == "truncate") {
    const int fd = ::openat(dir, name.c_str(), O_TRUNC | O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      fail("open");
    }
    writeWhole(fd, bytes, false);
    ::close(fd);
  } else if (way == "direct" || way == "bare") {
    const int fd = ::openat(dir, name.c_str(),
                            O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) {
      fail("create");
    }
    writeWhole(fd, bytes, way == "direct");
    ::close(fd);
  } else {
    std::fprintf(stderr, "create_paths: no way %s\n", way.c_str());
    std::exit(2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr,
                 "usage: create_paths "
                 "unnamed|hidden|direct|bare|replace|truncate DIRECTORY COUNT "
                 "SIZE\n");
    return 2;
  }
  const std::string way = argv[1];
  const int dir = ::open(argv[2], O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  if (dir < 0) {
    fail(argv[2]);
  }
  const long count = std::strtol(argv[3], nullptr, 10);
  std::vector<char> bytes(
      static_cast<size_t>(std::strtol(argv[4], nullptr, 10)), 'x');
  if (way == "replace" || way == "truncate") {
    // The files they replace, on the disk before the clock starts.
    for (long i = 0; i < count; ++i) {
      one("bare", dir, "f" + std::to_string(i), bytes);
    }
    if (::syncfs(dir) != 0) {
      fail("syncfs");
    }
  }
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  for (long i = 0; i < count; ++i) {
    one(way, dir, "f" + std::to_string(i), bytes);
  }
  const auto named = Clock::now();
  if (::syncfs(dir) != 0) {
    fail("syncfs");
  }
  const auto synced = Clock::now();
  std::printf("%.6f %.6f\n",
              std::chrono::duration<double>(named - start).count(),
              std::chrono::duration<double>(synced - named).count());
  return 0;
}
