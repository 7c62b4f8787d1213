// Names: splitting and joining paths at their edges, and links read whole
// however long.

#include "names.h"

#include <unistd.h>

#include "fixture.h"

namespace {

using namespace testing_support;  // NOLINT(google-build-using-namespace)

class ReadLinkTest : public MirrorTest {};

TEST(NamesTest, ParentOfEachKindOfPath) {
  struct Row {
    const char* path;
    const char* parent;
  };
  for (const Row& row : {Row{"name", "."}, Row{"/name", "/"}, Row{"a/b", "a"},
                         Row{"/a/b/c", "/a/b"}, Row{"./t", "."},
                         Row{"../install/t", "../install"}}) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(mirror::parentOf(row.path), row.parent);
  }
  EXPECT_EQ(mirror::joinPath("/opt/kestrune", "www"), "/opt/kestrune/www");
  EXPECT_EQ(mirror::joinPath("", "a"), "/a");
}

// A link longer than the length it was expected to have is read whole.
TEST_F(ReadLinkTest, LinkIsReadWholePastItsExpectedLength) {
  const std::string target = std::string(3000, 't') + "/end";
  fs::create_symlink(target, scratch_ / "link");
  EXPECT_EQ(mirror::readLink(mirror::NameAt{AT_FDCWD, scratch_ / "link"}, 8),
            target);
  EXPECT_EQ(mirror::readLink(mirror::NameAt{AT_FDCWD, scratch_ / "none"}, 8),
            "");
}

}  // namespace
