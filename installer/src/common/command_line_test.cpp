#include "common/command_line.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qora {
namespace {

std::vector<std::string> texts(std::string_view raw) {
  std::vector<std::string> out;
  for (auto& a : split_command_line(raw)) out.push_back(a.text);
  return out;
}

// Catches departures from the Windows splitting rules (backslashes before quotes, doubled quotes,
// the program name's own rule).
TEST(CommandLine, SplitsByTheWindowsRules) {
  const struct {
    const char* raw;
    std::vector<std::string> expected;
  } cases[] = {
      {R"(a.exe b c)", {"a.exe", "b", "c"}},
      {R"("C:\a b\x.exe" "p q" r)", {"C:\\a b\\x.exe", "p q", "r"}},
      {R"(x "a\"b" c\\d "e\\" f\\\"g)", {"x", "a\"b", "c\\\\d", "e\\", "f\\\"g"}},
      {R"(x "a""b" "")", {"x", "a\"b", ""}},
      {"x \t a  ", {"x", "a"}},
      {R"(C:\dir\x.exe\ y)", {"C:\\dir\\x.exe\\", "y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(c.raw), c.expected) << c.raw;
}

// Catches quoting that the splitter does not undo exactly (the bootstrap and uninstaller pass
// folders and paths through it).
TEST(CommandLine, QuotingRoundTrips) {
  const std::vector<std::string> args = {"plain", "", "with space", "trailing\\", "C:\\a b\\", "q\"uote",
                                         "\\\\server\\share\\", "tab\there", "two  blanks"};
  const auto split = texts("prog.exe " + join_command_arguments(args));
  ASSERT_EQ(split.size(), args.size() + 1);
  for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(split[i + 1], args[i]);
  EXPECT_EQ(quote_command_argument("plain"), "plain");
}

// Catches wrong raw extents, which the "/D=" rule relies on to keep the blanks between arguments
// as typed: quotes and escapes belong to their argument, blanks to none.
TEST(CommandLine, RecordsWhereEachArgumentStands) {
  const std::string raw = R"("p q.exe"  "a b"\" c	"" d\\)";
  const auto split = split_command_line(raw);
  ASSERT_EQ(split.size(), 5u);
  const std::vector<std::string> stands = {R"("p q.exe")", R"("a b"\")", "c", R"("")", R"(d\\)"};
  for (std::size_t k = 0; k < split.size(); ++k) {
    EXPECT_EQ(raw.substr(split[k].begin, split[k].end - split[k].begin), stands[k]) << k;
  }
}

}  // namespace
}  // namespace qora
