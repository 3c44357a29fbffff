#include "common/json_record.hpp"

#include <gtest/gtest.h>

namespace qora {
namespace {

struct Pair {
  std::string name;
  std::uint64_t size;
};

Result<Pair> decode(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc) return std::unexpected(doc.error());
  auto record = JsonRecord::from(*doc, "the record");
  if (!record) return std::unexpected(record.error());
  auto name = record->string("name");
  if (!name) return std::unexpected(name.error());
  auto size = record->unsigned64("size");
  if (!size) return std::unexpected(size.error());
  return Pair{*name, *size};
}

// Positions point at the end of the offending token (numbers: the byte after it).
// Catches silent acceptance of repeated, missing or mistyped members, unknown members being
// refused, and messages that do not say where the fault stands.
TEST(JsonRecord, DecodesByNameAndExplainsFaults) {
  const struct {
    const char* text;
    const char* error;  // nullptr: decodes
  } cases[] = {
      {R"({"size": 3, "name": "a", "other": [1, {"x": null}]})", nullptr},
      {R"( {"name":"a","size":18446744073709551615} )", nullptr},
      {R"({"name":"a"})", "missing member \"size\" at line 1, column 12"},
      {"{\"name\":\"a\",\n\"name\":\"b\",\"size\":1}", "duplicate member \"name\" at line 2, column 6"},
      {R"({"name":"a","size":-1})", "invalid type for \"size\": expected an unsigned 64-bit integer, found a negative integer at line 1, column 22"},
      {R"({"name":"a","size":1.5})", "invalid type for \"size\": expected an unsigned 64-bit integer, found a floating-point number at line 1, column 23"},
      {R"({"name":"a","size":18446744073709551616})", "invalid type for \"size\": expected an unsigned 64-bit integer, found a floating-point number at line 1, column 40"},
      {R"({"name":7,"size":1})", "invalid type for \"name\": expected a string, found an unsigned integer at line 1, column 10"},
      {R"([1])", "invalid type for the record: expected an object, found an array at line 1, column 3"},
  };
  for (const auto& c : cases) {
    auto result = decode(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(result.has_value()) << c.text << ": " << result.error();
    } else {
      ASSERT_FALSE(result.has_value()) << c.text;
      EXPECT_EQ(result.error(), c.error) << c.text;
    }
  }
}

// Catches syntax errors without a position, trailing garbage being accepted, and deep nesting
// exhausting the stack.
TEST(JsonRecord, SyntaxErrorsNameTheirPlace) {
  const struct {
    std::string text;
    const char* starts_with;
  } cases[] = {
      {"", "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input"},
      {"{\"a\":1} x", "parse error at line 1, column 9: syntax error while parsing value"},
      {"{\"a\":\n tru}", "parse error at line 2, column 5: syntax error while parsing value - invalid literal"},
      {std::string(100000, '['), "the JSON text is nested too deeply at line 1, column"},
  };
  for (const auto& c : cases) {
    auto result = parse_json(c.text);
    ASSERT_FALSE(result.has_value()) << c.text.substr(0, 20);
    EXPECT_TRUE(result.error().starts_with(c.starts_with)) << result.error();
  }
}

}  // namespace
}  // namespace qora
