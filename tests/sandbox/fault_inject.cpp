// Loaded into the updater by the end-to-end tests only (LD_PRELOAD). Just
// before the updater runs the command named by KESTRUNE_FAULT_AT, it makes
// the process fault on its own instruction, of the kind KESTRUNE_FAULT names
// (segv, fpe or ill). With KESTRUNE_NO_CLOSE_RANGE set, close_range answers
// as a kernel without it would.

#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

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
  const char* at = std::getenv("KESTRUNE_FAULT_AT");
  const char* kind = std::getenv("KESTRUNE_FAULT");
  if (at != nullptr && kind != nullptr && command != nullptr &&
      std::strcmp(at, command) == 0) {
    faultNow(kind);
  }
  return real(command);
}

extern "C" int close_range(unsigned first, unsigned last, int flags) {
  static const auto real =
      next<int (*)(unsigned, unsigned, int)>("close_range");
  if (std::getenv("KESTRUNE_NO_CLOSE_RANGE") != nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return real(first, last, flags);
}
