// Loaded into the updater by the end-to-end tests only (LD_PRELOAD). Just
// before the updater runs the command named by KESTRUNE_FAULT_AT, it makes
// the process fault on its own instruction, of the kind KESTRUNE_FAULT names
// (segv, fpe or ill). With KESTRUNE_PAUSE_AT naming a command and the how
// manieth run of it (COMMAND#N), or the how manieth rename (rename#N: the
// first is the switch's first), it creates the file KESTRUNE_PAUSE_FILE
// names just before that run or rename and waits, outside system() and
// with the updater's own signal dispositions, until the file is removed. With
// KESTRUNE_FAIL_FORK set, fork fails as it does when the process limit is
// reached. With KESTRUNE_NO_CLOSE_RANGE set, close_range answers
// as a kernel without it would. With KESTRUNE_PRELOAD_MARKS naming a file,
// every program it is loaded into appends its own path there, which shows
// whether the preload reached the commands the updater runs. The variables
// are read once, as it is loaded: the updater gives its commands an
// environment of its own and keeps none of its caller's.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// What the test asked for, as the process started.
struct Asked {
  std::string faultAt;
  std::string fault;
  std::string pauseAt;
  std::string pauseFile;
  bool failFork = false;
  bool noCloseRange = false;
};

Asked& asked() {
  static Asked once;
  return once;
}

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

__attribute__((constructor)) void readWhatWasAsked() {
  asked() = Asked{variable("KESTRUNE_FAULT_AT"),
                  variable("KESTRUNE_FAULT"),
                  variable("KESTRUNE_PAUSE_AT"),
                  variable("KESTRUNE_PAUSE_FILE"),
                  std::getenv("KESTRUNE_FAIL_FORK") != nullptr,
                  std::getenv("KESTRUNE_NO_CLOSE_RANGE") != nullptr};
  const std::string marks = variable("KESTRUNE_PRELOAD_MARKS");
  if (marks.empty()) {
    return;
  }
  char self[4096] = {};
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  const int fd =
      ::open(marks.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (length > 0 && fd >= 0) {
    self[length] = '\n';
    (void)::write(fd, self, static_cast<std::size_t>(length) + 1);
  }
  if (fd >= 0) {
    ::close(fd);
  }
}

volatile int one = 1;
volatile int zero = 0;
int* volatile nowhere = nullptr;

void faultNow(const char* kind) {
  if (std::strcmp(kind, "segv") == 0) {
    *nowhere = 1;
  } else if (std::strcmp(kind, "fpe") == 0) {
    zero = one / zero;
  } else if (std::strcmp(kind, "ill") == 0) {
    __builtin_trap();
  }
}

// Creates the pause file and waits until it is gone; a signal whose
// handler returns only cuts one sleep short.
void pauseHere(const std::string& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
  }
  struct stat info {};
  while (::stat(file.c_str(), &info) == 0) {
    const timespec wait{0, 10L * 1000 * 1000};
    (void)::nanosleep(&wait, nullptr);
  }
}

// How many times each command line, or rename, has come, for WHAT#N.
int runsOf(const std::string& command) {
  static std::string counted[16];
  static int counts[16];
  for (int i = 0; i < 16; ++i) {
    if (counted[i].empty() || counted[i] == command) {
      counted[i] = command;
      return ++counts[i];
    }
  }
  return 0;
}

// Pauses when this is the N-th time of what, and the test asked for that.
void maybePause(const std::string& what) {
  const Asked& wanted = asked();
  if (!wanted.pauseAt.empty() && !wanted.pauseFile.empty() &&
      wanted.pauseAt == what + "#" + std::to_string(runsOf(what))) {
    pauseHere(wanted.pauseFile);
  }
}

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int system(const char* command) {
  static const auto real = next<int (*)(const char*)>("system");
  const Asked& what = asked();
  if (!what.faultAt.empty() && !what.fault.empty() && command != nullptr &&
      what.faultAt == command) {
    faultNow(what.fault.c_str());
  }
  if (command != nullptr) {
    maybePause(command);
  }
  return real(command);
}

// The C library names the parameters after its own convention.
extern "C" int
renameat(  // NOLINT(readability-inconsistent-declaration-parameter-name)
    int oldDir, const char* oldPath, int newDir, const char* newPath) {
  static const auto real =
      next<int (*)(int, const char*, int, const char*)>("renameat");
  maybePause("rename");
  return real(oldDir, oldPath, newDir, newPath);
}

extern "C" int
renameat2(  // NOLINT(readability-inconsistent-declaration-parameter-name)
    int oldDir, const char* oldPath, int newDir, const char* newPath,
    unsigned flags) {
  static const auto real =
      next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  maybePause("rename");
  return real(oldDir, oldPath, newDir, newPath, flags);
}

extern "C" pid_t fork() {
  static const auto real = next<pid_t (*)()>("fork");
  if (asked().failFork) {
    errno = EAGAIN;
    return -1;
  }
  return real();
}

// The C library names the parameters after its own convention.
extern "C" int
close_range(  // NOLINT(readability-inconsistent-declaration-parameter-name)
    unsigned first, unsigned last, int flags) {
  static const auto real =
      next<int (*)(unsigned, unsigned, int)>("close_range");
  if (asked().noCloseRange) {
    errno = ENOSYS;
    return -1;
  }
  return real(first, last, flags);
}
