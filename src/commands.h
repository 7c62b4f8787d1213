// The commands the updater and its boot step run: the environment they get
// and how each is run. Runs what it is given; decides nothing.
#pragma once

#include <unistd.h>

#include <cstdlib>

namespace mirror {

// The commands run as root with an environment of the updater's own, this
// search path for the device's own programs and nothing else, as cron gives
// its jobs. The caller's (a web interface's back end, say) is outside
// input: its PATH would choose which killall, mount and reboot run, and an
// LD_PRELOAD, IFS, ENV or BASH_ENV what they do. The updater itself reads
// no variable.
inline char COMMAND_PATH[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
inline char* COMMAND_ENVIRONMENT[] = {COMMAND_PATH, nullptr};

// The environment every later command gets. Replaced as a whole, so that
// nothing of the caller's stays behind and no step of it can fail.
inline void useCommandEnvironment() { environ = COMMAND_ENVIRONMENT; }

// Runs one command line through the system shell, /bin/sh by its full path
// (system() names it so), and waits for that shell.
inline void runCommand(const char* commandLine) {
  // No step depends on another's outcome: the sequence goes on whatever the
  // command did. The command lines are fixed literals for the device's own
  // shell.
  (void)std::system(commandLine);  // NOLINT(cert-env33-c)
}

}  // namespace mirror
