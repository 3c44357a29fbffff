#include "ui/command_rules.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace qora {
namespace {

JsonValue json(std::string_view text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : JsonValue{};
}

// Catches a run started with a channel the page never made or without one, a request read from
// the wrong argument, and a bad request or folder let through instead of an argument error.
TEST(CommandArguments, RunsNeedTheirRequestAndAChannel) {
  constexpr std::string_view shortcuts = R"("request":{"desktop":true,"startMenu":false,"startup":true})";
  struct Case {
    std::string args;
    std::optional<Shortcuts> expected;  // none: an argument error
  } cases[] = {
      {"{" + std::string(shortcuts) + R"(,"onEvent":{"channel":7}})", Shortcuts{true, false, true, true}},
      {"{" + std::string(shortcuts) + "}", std::nullopt},
      {"{" + std::string(shortcuts) + R"(,"onEvent":{"channel":0}})", std::nullopt},
      {"{" + std::string(shortcuts) + R"(,"onEvent":7})", std::nullopt},
      {R"({"onEvent":{"channel":7}})", std::nullopt},
      {R"({"request":{"desktop":true,"startMenu":false},"onEvent":{"channel":7}})", std::nullopt},
      {"{" + std::string(shortcuts) + "," + std::string(shortcuts) + R"(,"onEvent":{"channel":7}})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto decoded = install_arguments(json(c.args));
    if (c.expected) {
      ASSERT_TRUE(decoded.has_value()) << c.args << ": " << decoded.error();
      EXPECT_EQ(*decoded, *c.expected) << c.args;
    } else {
      EXPECT_FALSE(decoded.has_value()) << c.args;
    }
  }

  auto removal = uninstall_arguments(json(R"({"request":{"removeData":true},"onEvent":{"channel":2}})"));
  ASSERT_TRUE(removal.has_value()) << removal.error();
  EXPECT_TRUE(removal->remove_data);
  EXPECT_FALSE(uninstall_arguments(json(R"({"request":{"removeData":true}})")).has_value());
  EXPECT_FALSE(uninstall_arguments(json(R"({"request":{},"onEvent":{"channel":2}})")).has_value());

  EXPECT_EQ(dir_argument(json(R"({"dir":" C:\\Apps "})")), " C:\\Apps ");
  EXPECT_FALSE(dir_argument(json(R"({"dir":3})")).has_value());
  EXPECT_FALSE(dir_argument(json("{}")).has_value());
}

// Catches white space that stays at an end (beyond ASCII: no-break, ideographic, line separator),
// white space taken from the middle, characters that only look empty (zero-width space, byte
// order mark) removed, and invalid bytes dropped or read past.
TEST(CommandRules, TrimsUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {"  C:\\Apps\\QORA\t\r\n", "C:\\Apps\\QORA"},
      {"\u3000\u00a0C:\\My Apps\\QORA\u2028\u0085\u205f", "C:\\My Apps\\QORA"},
      {"\u2000\u200aC:\\x\u202f\u1680", "C:\\x"},
      {"\u200bC:\\x\ufeff", "\u200bC:\\x\ufeff"},
      {" \xff C:\\x \xc3", "\xff C:\\x \xc3"},
      {" \u3000\t", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_unicode_white_space(c.text), c.expected) << c.text;
}

// Catches names compared as signed bytes or without case, a prefix sorted after its longer name,
// and a name given twice (two copies of one executable) listed twice.
TEST(CommandRules, RunningNamesAreSortedByTheirBytesAndUnique) {
  EXPECT_EQ(encode_running_names({}), "[]");
  EXPECT_EQ(encode_running_names({"\u00e9t\u00e9.exe", "tool.exe", "QORA.exe", "tool", "QORA.exe", "Velmora.exe",
                                  "qora.exe"}),
            "[\"QORA.exe\",\"Velmora.exe\",\"qora.exe\",\"tool\",\"tool.exe\",\"\u00e9t\u00e9.exe\"]");
}

// Catches members out of order or renamed, warnings reordered, and a text that is not valid UTF-8
// making the reply fail instead of carrying U+FFFD.
TEST(CommandRules, InstallResultHasTheFolderAndTheWarningsInOrder) {
  EXPECT_EQ(encode_install_result("C:\\Apps\\QORA", {}), R"({"dir":"C:\\Apps\\QORA","warnings":[]})");
  EXPECT_EQ(encode_install_result("", {"Second.", "First.", "bad \xff"}),
            "{\"dir\":\"\",\"warnings\":[\"Second.\",\"First.\",\"bad \xef\xbf\xbd\"]}");
}

}  // namespace
}  // namespace qora
