#include "common/version_order.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qora {
namespace {

const char* name(std::strong_ordering o) { return o < 0 ? "earlier" : o > 0 ? "later" : "the same"; }

// Catches parts compared as text (9.10.0 before 9.9.1), a pre-release counted later than its
// release, a build number that counts, numbers too long for a machine word, and an order that is
// not the pages' (each pair is checked both ways round, so an order that is not antisymmetric
// fails too).
TEST(VersionOrder, OrdersAsThePagesDo) {
  const struct {
    const char* a;
    const char* b;
    std::strong_ordering expected;  // of a against b
  } cases[] = {
      {"9.10.0", "9.9.1", std::strong_ordering::greater},
      {"9.2.0", "9.2.0", std::strong_ordering::equal},
      {"9.2.0", "9.1.65535", std::strong_ordering::greater},
      {"10.0.0", "9.99.99", std::strong_ordering::greater},
      {"1.0", "1.0.0", std::strong_ordering::equal},
      {"1.0.0.1", "1.0.0", std::strong_ordering::greater},
      {"9.2.0-beta.1", "9.2.0", std::strong_ordering::less},
      {"9.2.0-beta.2", "9.2.0-beta.10", std::strong_ordering::less},
      {"9.2.0-beta", "9.2.0-alpha", std::strong_ordering::greater},
      {"9.2.0-1", "9.2.0-alpha", std::strong_ordering::less},
      {"9.2.0-beta", "9.2.0-beta.1", std::strong_ordering::less},
      {"9.2.0-rc.1", "9.1.9", std::strong_ordering::greater},
      {"9.2.0-", "9.2.0", std::strong_ordering::equal},  // no pre-release parts at all
      {"9.2.0+7", "9.2.0+8", std::strong_ordering::equal},
      {"9.2.0-beta.1+7", "9.2.0-beta.1", std::strong_ordering::equal},
      {" v9.2.0 ", "9.2.0", std::strong_ordering::equal},
      {"V9.2.0", "9.1.0", std::strong_ordering::greater},
      {"9.2x.0", "9.2.0", std::strong_ordering::equal},  // a part counts by its leading digits
      {"nine", "0.0.0", std::strong_ordering::equal},
      {"007.1", "7.1", std::strong_ordering::equal},
      {"123456789012345678901234567890.0", "123456789012345678901234567889.9", std::strong_ordering::greater},
      {"1.0.0-123456789012345678901234567890", "1.0.0-99", std::strong_ordering::greater},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " against " + c.b);
    EXPECT_STREQ(name(compare_versions(c.a, c.b)), name(c.expected));
    EXPECT_STREQ(name(compare_versions(c.b, c.a)), name(0 <=> c.expected));
  }
}

}  // namespace
}  // namespace qora
