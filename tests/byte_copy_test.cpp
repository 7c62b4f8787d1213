// The byte copy: every byte in order, files that report no size read to
// their end, and each failure reported as what it was.

#include "byte_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "descriptor.h"
#include "fixture.h"
#include "seam.h"
#include "tree_mirror.h"

namespace {

using namespace testing_support;  // NOLINT(google-build-using-namespace)

class ByteCopyTest : public MirrorTest {};

mirror::Fd openFile(const fs::path& path, int flags) {
  return mirror::Fd(::open(path.c_str(), flags | O_CLOEXEC, 0644));
}

class SizelessSourceTest : public StagingModeTest {};

// Generated files may report a size of zero and still have content.
TEST_P(SizelessSourceTest, SourceReportingNoSizeIsReadToItsEnd) {
  const fs::path target = scratch_ / "status";
  ASSERT_EQ(lstatOf("/proc/self/status").st_size, 0);

  copyFile("/proc/self/status", target);

  const std::string copied = readAll(target);
  EXPECT_EQ(copied.rfind("Name:", 0), 0U) << copied;
  EXPECT_NE(copied.find("\nPid:"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Staging, SizelessSourceTest, ::testing::Bool(),
                         stagingModeName);

// A full disk, a failed read and a clean copy each say so.
TEST_F(ByteCopyTest, CopyBytesSaysWhatFailed) {
  const std::string content = everyByte(std::size_t{1} << 20);
  writeFile(scratch_ / "source", content);
  mountSmallFileSystem(scratch_ / "small", "64k");
  struct Row {
    const char* name;
    fs::path from;
    fs::path to;
    off_t size;
    mirror::Errno expected;
  };
  const auto size = static_cast<off_t>(content.size());
  for (const Row& row :
       {Row{"whole", scratch_ / "source", scratch_ / "copy", size, mirror::OK},
        Row{"full disk", scratch_ / "source", scratch_ / "small" / "copy", size,
            ENOSPC},
        // Page zero of this process is never mapped: the first read fails.
        Row{"read error", "/proc/self/mem", scratch_ / "mem", 4096, EIO}}) {
    SCOPED_TRACE(row.name);
    const mirror::Fd in = openFile(row.from, O_RDONLY);
    const mirror::Fd out = openFile(row.to, O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_TRUE(in.valid() && out.valid()) << std::strerror(errno);
    EXPECT_EQ(mirror::copyBytes(in.get(), out.get(), row.size, row.size,
                                mirror::Holes::WriteOut),
              row.expected)
        << std::strerror(row.expected);
  }
  EXPECT_EQ(readAll(scratch_ / "copy"), content);
}

}  // namespace
