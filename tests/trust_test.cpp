// Trust in the staging tree: which owners and modes of a staged directory
// or file the updater accepts. The end-to-end tests show the same through a
// whole run, with real owners.

#include "trust.h"

#include <gtest/gtest.h>

namespace {

TEST(TrustTest, OnlyTheOwnerMayHaveWrittenIt) {
  constexpr uid_t ROOT = 0;
  constexpr uid_t WWW_DATA = 33;
  struct Row {
    uid_t uid;
    mode_t mode;
    mirror::Errno expected;
  };
  for (const Row& row :
       {Row{ROOT, S_IFREG | 0644, mirror::OK},
        Row{ROOT, S_IFREG | 0600, mirror::OK},
        Row{ROOT, S_IFREG | 04755, mirror::OK},
        Row{ROOT, S_IFDIR | 0755, mirror::OK},
        Row{ROOT, S_IFDIR | 02755, mirror::OK},
        Row{ROOT, S_IFREG | 0664, EPERM}, Row{ROOT, S_IFREG | 0646, EPERM},
        Row{ROOT, S_IFREG | 0666, EPERM}, Row{ROOT, S_IFDIR | 01777, EPERM},
        Row{WWW_DATA, S_IFREG | 0644, EPERM},
        Row{WWW_DATA, S_IFDIR | 0700, EPERM}}) {
    SCOPED_TRACE(testing::Message()
                 << "uid " << row.uid << " mode " << std::oct << row.mode);
    struct stat info {};
    info.st_uid = row.uid;
    info.st_mode = row.mode;
    EXPECT_EQ(mirror::trusted(info, ROOT), row.expected);
  }
}

}  // namespace
