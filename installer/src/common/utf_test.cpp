#include "common/utf.hpp"

#include <gtest/gtest.h>

namespace qora {
namespace {

// Catches invalid text being dropped or passed through instead of becoming U+FFFD, and valid
// text not surviving the round trip.
TEST(Utf, InvalidSequencesBecomeReplacementCharacters) {
  EXPECT_EQ(utf16_to_utf8(u"a\xD800z"), "a\xEF\xBF\xBDz");        // lone high surrogate
  EXPECT_EQ(utf16_to_utf8(u"\xDC00"), "\xEF\xBF\xBD");            // lone low surrogate
  EXPECT_EQ(utf16_to_utf8(u"\xD83D\xDE00"), "\xF0\x9F\x98\x80");  // pair
  EXPECT_EQ(utf8_to_utf16("\xC0\xAF"), u"\xFFFD\xFFFD");           // overlong
  EXPECT_EQ(utf8_to_utf16("a\xE2\x82"), u"a\xFFFD\xFFFD");         // cut short
  EXPECT_EQ(utf8_to_utf16("\xED\xA0\x80"), u"\xFFFD\xFFFD\xFFFD");  // encoded surrogate
  const std::string text = "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80";
  EXPECT_EQ(utf16_to_utf8(utf8_to_utf16(text)), text);
}

}  // namespace
}  // namespace qora
