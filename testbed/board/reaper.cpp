// board-reaper: runs one command on the emulated board as the nearest
// ancestor of everything it starts, so that processes orphaned below it
// (the updater's detached process among them) are reaped here, and reports
// on the console how each one ended:
//
//   kestrune-board: ended pid=PID comm=NAME exit=STATUS|signal=NUMBER
//
//   board-reaper [--nofile N] [--fd N]... [--no-flush] [--no-close-range]
//                -- COMMAND [ARG]...
//
// --nofile sets the open-file limit the command starts with, and each --fd
// leaves that descriptor open in it (on /dev/null), for the checks of what
// the updater closes. The other two change how the kernel answers the
// command and everything it starts (a seccomp filter): --no-flush makes
// fdatasync, fsync, syncfs and sync_file_range do nothing and succeed, the
// updater as it would be without its flush, for the benchmark to measure
// what the flush costs; --no-close-range makes close_range fail with ENOSYS, as
// a kernel before 5.9 does. It ends when the last process below it has.

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void usage() {
  std::fputs(
      "usage: board-reaper [--nofile N] [--fd N]... [--no-flush] "
      "[--no-close-range] -- COMMAND [ARG]...\n",
      stderr);
  std::exit(2);
}

std::string commOf(pid_t pid) {
  std::string comm = "?";
  if (FILE* file =
          std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "r")) {
    char line[64] = {};
    if (std::fgets(line, sizeof line, file) != nullptr) {
      comm.assign(line, std::strcspn(line, "\n"));
    }
    std::fclose(file);
  }
  return comm;
}

struct Answer {
  unsigned number;  // system call
  unsigned error;   // what it returns instead of running, as -errno
};

// From now on, in this process and what it starts, each system call in
// answers returns its error without running; everything else runs.
bool answerInstead(const std::vector<Answer>& answers) {
  std::vector<sock_filter> filter{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_ARM, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (const Answer& answer : answers) {
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, answer.number, 0, 1));
    filter.push_back(
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (answer.error & 0xffff)));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog program{static_cast<unsigned short>(filter.size()),
                           filter.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// What the command line asks for.
struct Options {
  long nofile = -1;
  std::vector<Answer> answers;
  std::vector<int> descriptors;
  char** command = nullptr;
};

Options parse(int argc, char** argv) {
  Options options;
  int arg = 1;
  for (; arg < argc && std::strcmp(argv[arg], "--") != 0; ++arg) {
    // On 32-bit ARM, sync_file_range is sync_file_range2.
    if (std::strcmp(argv[arg], "--no-flush") == 0) {
      for (const long call :
           {__NR_fdatasync, __NR_fsync, __NR_syncfs, __NR_sync_file_range2}) {
        options.answers.push_back({static_cast<unsigned>(call), 0});
      }
      continue;
    }
    if (std::strcmp(argv[arg], "--no-close-range") == 0) {
      options.answers.push_back({__NR_close_range, ENOSYS});
      continue;
    }
    if (arg + 1 >= argc) {
      usage();
    }
    if (std::strcmp(argv[arg], "--nofile") == 0) {
      options.nofile = std::strtol(argv[++arg], nullptr, 10);
    } else if (std::strcmp(argv[arg], "--fd") == 0) {
      options.descriptors.push_back(
          static_cast<int>(std::strtol(argv[++arg], nullptr, 10)));
    } else {
      usage();
    }
  }
  if (arg + 1 >= argc) {
    usage();
  }
  options.command = argv + arg + 1;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  const long nofile = options.nofile;
  const std::vector<Answer>& answers = options.answers;
  const std::vector<int>& descriptors = options.descriptors;
  char** command = options.command;

  FILE* console = std::fopen("/dev/console", "w");
  if (console == nullptr || ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::perror("board-reaper");
    return 1;
  }
  if (nofile > 0) {
    const rlimit limit{static_cast<rlim_t>(nofile),
                       static_cast<rlim_t>(nofile)};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      std::perror("board-reaper: setrlimit");
      return 1;
    }
  }

  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_RDONLY);
    for (const int fd : descriptors) {
      ::dup2(null, fd);
    }
    if (!answers.empty() && !answerInstead(answers)) {
      std::perror("board-reaper: seccomp");
      ::_exit(127);
    }
    ::execvp(command[0], command);
    std::perror("board-reaper: exec");
    ::_exit(127);
  }
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0) {
      return errno == ECHILD ? 0 : 1;
    }
    const std::string comm = commOf(info.si_pid);
    int status = 0;
    ::waitpid(info.si_pid, &status, 0);
    if (WIFEXITED(status)) {
      std::fprintf(console, "kestrune-board: ended pid=%d comm=%s exit=%d\n",
                   info.si_pid, comm.c_str(), WEXITSTATUS(status));
    } else {
      std::fprintf(console, "kestrune-board: ended pid=%d comm=%s signal=%d\n",
                   info.si_pid, comm.c_str(), WTERMSIG(status));
    }
    std::fflush(console);
  }
}
