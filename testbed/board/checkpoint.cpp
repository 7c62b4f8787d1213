// board-checkpoint: asks f2fs for a checkpoint of the file system holding
// PATH every MILLISECONDS, until killed. A checkpoint commits what is in
// memory of the file system's own records (names, inodes, block maps)
// without first writing the files' dirty data, as f2fs does by itself now
// and then; the power-cut sweep uses it so that checkpoints fall inside a
// copy that takes seconds.
//
//   board-checkpoint PATH MILLISECONDS

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

// From the kernel's f2fs interface (F2FS_IOCTL_MAGIC 0xf5, number 7).
constexpr unsigned long F2FS_IOC_WRITE_CHECKPOINT = _IO(0xf5, 7);

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: board-checkpoint PATH MILLISECONDS\n", stderr);
    return 2;
  }
  const long interval = std::strtol(argv[2], nullptr, 10);
  for (;;) {
    const int fd = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      // Refused while the file system is read-only; the next one may not be.
      (void)::ioctl(fd, F2FS_IOC_WRITE_CHECKPOINT);
      ::close(fd);
    }
    ::usleep(static_cast<useconds_t>(interval) * 1000);
  }
}
