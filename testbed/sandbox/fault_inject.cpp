// Loaded into the updater by the end-to-end tests only (LD_PRELOAD). Just
// before the updater runs the command named by KESTRUNE_FAULT_AT, it makes
// the process fault on its own instruction, of the kind KESTRUNE_FAULT names
// (segv, fpe or ill). With KESTRUNE_NO_CLOSE_RANGE set, close_range answers
// as a kernel without it would. With KESTRUNE_PRELOAD_MARKS naming a file,
// every program it is loaded into appends its own path there, which shows
// whether the preload reached the commands the updater runs. The variables
// are read once, as it is loaded: the updater gives its commands an
// environment of its own and keeps none of its caller's.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// What the test asked for, as the process started.
struct Asked {
  std::string faultAt;
  std::string fault;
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
  asked() = Asked{variable("KESTRUNE_FAULT_AT"), variable("KESTRUNE_FAULT"),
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
  return real(command);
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
