#include "common/path_text.hpp"

#include <gtest/gtest.h>

#include "common/case_map.hpp"

namespace qora {
namespace {

// Catches ASCII-only lower-casing (non-ASCII folders compare unequal), separators and trailing
// separators that make one folder look like two.
TEST(NormalizedPathText, SpellingsOfOnePathAgree) {
  const struct {
    const char* a;
    const char* b;
  } same[] = {
      {"C:/Users/Ann/QORA/", "c:\\users\\ann\\qora"},
      {"C:\\\xC3\x9C" "BER", "c:\\\xC3\xBC" "ber"},               // Ü / ü
      {"C:\\\xCE\xA3\xCE\xA9", "c:\\\xCF\x83\xCF\x89"},           // ΣΩ / σω
      {"C:\\\xD0\x96", "c:\\\xD0\xB6"},                           // Ж / ж
      {"C:\\\xF0\x90\x90\x80", "c:\\\xF0\x90\x90\xA8"},           // Deseret, outside the BMP
  };
  for (const auto& c : same) {
    EXPECT_EQ(normalized_path_text(c.a), normalized_path_text(c.b)) << c.a;
  }
  EXPECT_NE(normalized_path_text("C:\\QORA2"), normalized_path_text("C:\\QORA"));
  EXPECT_EQ(normalized_path_text("C:\\A\\\\"), "c:\\a");
}

// Catches the simple (one-to-one) mapping being used where the full one gives two code points.
TEST(NormalizedPathText, FullMappingOfDottedCapitalI) {
  EXPECT_EQ(to_lower_full("\xC4\xB0"), "i\xCC\x87");  // U+0130 -> i + U+0307
}

}  // namespace
}  // namespace qora
