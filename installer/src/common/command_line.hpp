#pragma once
// Windows command-line text, platform-free: splitting by the standard Windows rules and quoting
// an argument so that those rules give it back unchanged.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qora {

struct CommandArgument {
  std::string text;       // the argument after unquoting
  std::size_t begin = 0;  // where the argument stands in the raw line, quotes and escapes
  std::size_t end = 0;    // included: [begin, end)
};

// Splits a whole command line (program name first) by the standard Windows rules: the program
// name ends at the closing quote or the first blank; arguments are separated by blanks and tabs,
// 2n backslashes before a quote give n backslashes and toggle quoting, 2n+1 give n and a literal
// quote, and "" inside quotes gives a literal quote.
std::vector<CommandArgument> split_command_line(std::string_view raw);

// The argument quoted so that `split_command_line` yields it unchanged.
std::string quote_command_argument(std::string_view argument);

// The arguments quoted and joined with single blanks.
std::string join_command_arguments(std::span<const std::string> arguments);

}  // namespace qora
