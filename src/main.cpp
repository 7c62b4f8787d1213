// kestrune-update: detaches from its caller, stops the services, remounts the
// install file system read-write, mirrors the staging tree into the install
// tree and reboots the device. It takes no arguments and prints nothing.

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>

#include "commands.h"
#include "tree_mirror.h"

namespace {

using SignalHandler = void (*)(int, siginfo_t*, void*);

// Installed in this order, in both phases.
constexpr int GUARDED_SIGNALS[] = {SIGCHLD, SIGHUP,  SIGABRT, SIGFPE,  SIGILL,
                                   SIGINT,  SIGSEGV, SIGTERM, SIGUSR1, SIGUSR2};

using mirror::runCommand;
using mirror::useCommandEnvironment;

// Closes every descriptor but 0, which stays as inherited. Whatever the
// open-file limit says: a caller may hold descriptors above the limit it
// lowered afterwards, and they would reach every command the updater runs.
void closeInheritedDescriptors() {
  // One call for every number there can be.
  if (::close_range(1, ~0U, 0) == 0) {
    return;
  }
  // Kernels older than 5.9 have no close_range: the descriptors the process
  // really holds, as /proc lists them, all but the listing's own.
  if (DIR* listing = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(listing)) {
      char* end = nullptr;
      const long fd = std::strtol(entry->d_name, &end, 10);
      if (*end == '\0' && fd >= 1 && fd <= INT_MAX && fd != ::dirfd(listing)) {
        (void)::close(static_cast<int>(fd));
      }
    }
    (void)::closedir(listing);
    return;
  }
  // Without /proc: every number below the hard limit, one call each, as far
  // as that is a number of descriptors the kernel could have given.
  struct rlimit limit {};
  const long soft = ::sysconf(_SC_OPEN_MAX);
  long highest = soft;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_max != RLIM_INFINITY &&
      limit.rlim_max > static_cast<rlim_t>(highest)) {
    highest = static_cast<long>(std::min<rlim_t>(limit.rlim_max, INT_MAX));
  }
  for (long fd = highest; fd >= 1; --fd) {
    (void)::close(static_cast<int>(fd));
  }
}

// Leaves the caller at once with status 0 and carries on in a child that
// leads a new session, with only standard input still open.
void StartDaemon() {
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::_exit(1);
  }
  if (pid > 0) {
    ::_exit(0);
  }
  if (::setsid() < 0) {
    ::_exit(1);
  }
  closeInheritedDescriptors();
}

// Update phase: a guarded signal sent by anyone changes nothing. A fault the
// processor raised on the program's own instruction is different: returning
// would run that instruction again for ever, so the fault gets its default
// action instead.
void signalHandlerStrong(int signal, siginfo_t* info, void* /*context*/) {
  const bool fault = signal == SIGSEGV || signal == SIGFPE || signal == SIGILL;
  // Codes above zero come from the kernel; kill and sigqueue give zero or less.
  if (fault && info != nullptr && info->si_code > 0) {
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    ::sigaction(signal, &defaultAction, nullptr);
  }
}

// Closing phase: a guarded signal ends the process with status 0.
[[noreturn]] void signalHandlerDefault(int /*signal*/, siginfo_t* /*info*/,
                                       void* /*context*/) {
  ::_exit(0);
}

// Installs handler for each guarded signal. Interrupted calls restart, and
// the handler stays in place after each delivery.
void installSignalHandlers(SignalHandler handler) {
  struct sigaction action {};
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int signal : GUARDED_SIGNALS) {
    // A signal that cannot be guarded leaves nothing better to do.
    (void)::sigaction(signal, &action, nullptr);
  }
}

}  // namespace

int main() {
  StartDaemon();
  installSignalHandlers(signalHandlerStrong);
  useCommandEnvironment();

  runCommand("killall nginx");
  runCommand("mount -o rw,remount /opt/kestrune");
  runCommand("killall hostapd");

  createDir(DST_ROOT);
  listdir(SRC_ROOT, "");

  runCommand("nohup reboot & disown");
  runCommand("reboot");

  installSignalHandlers(signalHandlerDefault);
  runCommand("nohup reboot & disown");
  return 0;
}
