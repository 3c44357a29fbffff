/*
 * Turns a raw Windows command line into unquoted arguments with their extents, and turns arguments
 * back into such text. Splitting is one forward pass over the text, first through the program
 * name, then argument by argument. Joining quotes by the rules that the splitter undoes, so the
 * two sides must change together.
 */
#include "common/command_line.hpp"

namespace qora {

namespace {
bool is_blank(char c) { return c == ' ' || c == '\t'; }
}  // namespace

std::vector<CommandArgument> split_command_line(std::string_view raw) {
  std::vector<CommandArgument> args;
  std::size_t i = 0;

  // The program name: no escapes, quotes only delimit.
  CommandArgument program;
  if (i < raw.size() && raw[i] == '"') {
    ++i;
    while (i < raw.size() && raw[i] != '"') program.text += raw[i++];
    if (i < raw.size()) ++i;
  } else {
    while (i < raw.size() && !is_blank(raw[i])) program.text += raw[i++];
  }
  // Even an empty line yields this entry, with empty text and the extent [0, 0).
  program.end = i;
  args.push_back(std::move(program));

  while (true) {
    while (i < raw.size() && is_blank(raw[i])) ++i;
    if (i >= raw.size()) break;
    CommandArgument arg;
    arg.begin = i;
    bool quoted = false;
    while (i < raw.size() && (quoted || !is_blank(raw[i]))) {
      if (raw[i] == '\\') {
        std::size_t run = 0;
        while (i < raw.size() && raw[i] == '\\') ++run, ++i;
        if (i < raw.size() && raw[i] == '"') {
          // Three backslashes and a quote give one backslash and a literal quote; after an even
          // run the quote stays unread for the next pass of the loop.
          arg.text.append(run / 2, '\\');
          if (run % 2 == 1) {
            arg.text += '"';
            ++i;
          }
        } else {
          arg.text.append(run, '\\');
        }
      } else if (raw[i] == '"') {
        if (quoted && i + 1 < raw.size() && raw[i + 1] == '"') {
          arg.text += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg.text += raw[i++];
      }
    }
    arg.end = i;
    args.push_back(std::move(arg));
  }
  return args;
}

std::string quote_command_argument(std::string_view argument) {
  // An empty argument must be quoted, or it would vanish among the blanks.
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(argument);
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // The closing quote comes next: a single trailing backslash would turn it into a literal quote,
  // a doubled one leaves it a delimiter.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string join_command_arguments(std::span<const std::string> arguments) {
  std::string out;
  for (const auto& a : arguments) {
    if (!out.empty()) out += ' ';
    out += quote_command_argument(a);
  }
  return out;
}

}  // namespace qora
