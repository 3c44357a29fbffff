/*
 * Checks hashing against known digests, reuse of one hash object, and strict parsing of the hex
 * form. Digests are compared as hex text, so the hashing tests rely on sha256_hex as well. The
 * parsing test closes the circle by turning a parsed digest back into its text.
 */
#include "common/sha256.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qora {
namespace {

// Only a view: the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Published test vectors, hashed whole and fed in uneven pieces: both must give the vector.
TEST(Sha256, KnownDigestsWholeAndInPieces) {
  const struct {
    std::string input;
    std::string_view digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(sha256_of(bytes_of(c.input))), c.digest) << c.input.size();
    Sha256 hash;
    std::string_view rest = c.input;
    // Pieces grow as 1, 4, 13, 40 and so on, so their edges fall at uneven offsets; the 56-byte
    // input is cut into 1, 4, 13 and 38. The empty input skips the loop, which tests finish
    // without any update.
    for (std::size_t piece = 1; !rest.empty(); piece = piece * 3 + 1) {
      const std::size_t length = std::min(piece, rest.size());
      hash.update(bytes_of(rest.substr(0, length)));
      rest.remove_prefix(length);
    }
    EXPECT_EQ(sha256_hex(hash.finish()), c.digest) << c.input.size();
  }
}

// After finish the same object hashes the next input from the start.
TEST(Sha256, FinishStartsOver) {
  Sha256 hash;
  // This first input would change the second digest if finish left any of it behind.
  hash.update(bytes_of("something else first"));
  (void)hash.finish();
  hash.update(bytes_of("abc"));
  EXPECT_EQ(sha256_hex(hash.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, HexTextIsExactly64LowercaseDigits) {
  const std::string good = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const auto digest = parse_sha256_hex(good);
  ASSERT_TRUE(digest);
  EXPECT_EQ(sha256_hex(*digest), good);
  // The first three have lengths 0, 63 and 65. The others have 64 characters, one or more of them
  // not allowed: capitals, "g", a blank at either end, and an embedded null character.
  const std::string refused[] = {
      "",
      good.substr(1),
      good + "0",
      "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD",
      good.substr(0, 63) + "g",
      good.substr(0, 63) + " ",
      " " + good.substr(1),
      std::string(good).replace(10, 1, 1, '\0'),
  };
  for (const std::string& text : refused) EXPECT_FALSE(parse_sha256_hex(text)) << text;
}

}  // namespace
}  // namespace qora
