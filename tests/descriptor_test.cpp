// The descriptor owner: one owner at a time, closed once, and a failed
// close reported.

#include "descriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(DescriptorTest, MovedOwnerClosesOnceAndReleaseKeepsItOpen) {
  const int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    mirror::Fd first(raw);
    mirror::Fd second(std::move(first));
    // Moved from on purpose: what is left must hold nothing.
    // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), raw);
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw)) << "the last owner closed it";

  mirror::Fd owner(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int released = owner.release();
  EXPECT_FALSE(owner.valid());
  EXPECT_TRUE(isOpen(released));
  EXPECT_EQ(mirror::Fd(released).close(), mirror::OK);
  EXPECT_EQ(mirror::Fd(-1).close(), EBADF);
}

}  // namespace
