// The main of every test program. A test may skip a case that the system under it cannot set up
// (a folder link Wine cannot make, say). Where the environment is known, as in `make test`, such a
// skip would let a check go unverified unnoticed: with QORA_TEST_NO_SKIP set, any skipped test
// fails the program.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  const char* strict = std::getenv("QORA_TEST_NO_SKIP");
  const auto* unit = ::testing::UnitTest::GetInstance();
  if (result == 0 && strict != nullptr && *strict != '\0' && unit->skipped_test_count() > 0) {
    std::fprintf(stderr, "%d test(s) skipped; QORA_TEST_NO_SKIP makes a skip a failure:\n",
                 unit->skipped_test_count());
    for (int i = 0; i < unit->total_test_suite_count(); ++i) {
      const auto* suite = unit->GetTestSuite(i);
      for (int j = 0; j < suite->total_test_count(); ++j) {
        const auto* test = suite->GetTestInfo(j);
        if (test->result()->Skipped()) std::fprintf(stderr, "  %s.%s\n", suite->name(), test->name());
      }
    }
    return 1;
  }
  return result;
}
