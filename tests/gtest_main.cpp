// The unit tests' entry point. It exits 77, which ctest reports as skipped,
// when every test that ran passed but some skipped themselves, so that a
// test that could not run is never shown as passed.

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int failed = RUN_ALL_TESTS();
  if (failed != 0) {
    return failed;
  }
  constexpr int SKIPPED = 77;
  return ::testing::UnitTest::GetInstance()->skipped_test_count() > 0 ? SKIPPED
                                                                      : 0;
}
