/*
 * Turns the JSON arguments of setup commands into typed values and builds the JSON text of two
 * replies. Install and uninstall share one template that decodes the request before it looks at
 * the channel, so with both at fault the request's error is the one reported. No state is kept
 * between calls.
 */
#include "ui/command_rules.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "common/utf.hpp"
#include "webview/bridge_frames.hpp"

namespace qora {
namespace {

Result<const JsonValue*> argument(const JsonValue& args, std::string_view name) {
  auto record = JsonRecord::from(args, "the arguments");
  if (!record) return std::unexpected(record.error());
  return record->required(name);
}

// The request decoded by `decode`, after the channel "onEvent" has been checked.
template <class Decode>
auto run_arguments(const JsonValue& args, Decode decode) -> decltype(decode(args)) {
  auto request = argument(args, "request");
  if (!request) return std::unexpected(request.error());
  // The first star opens the Result, the second follows the pointer it holds to the JSON value.
  auto decoded = decode(**request);
  if (!decoded) return decoded;
  if (auto channel = channel_argument(args, "onEvent"); !channel) return std::unexpected(channel.error());
  return decoded;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

Result<Shortcuts> install_arguments(const JsonValue& args) { return run_arguments(args, decode_shortcuts); }

Result<UninstallRequest> uninstall_arguments(const JsonValue& args) {
  return run_arguments(args, decode_uninstall_request);
}

Result<std::string> dir_argument(const JsonValue& args) {
  auto dir = argument(args, "dir");
  if (!dir) return std::unexpected(dir.error());
  return json_as_string(**dir, "\"dir\"");
}

std::string_view trim_unicode_white_space(std::string_view text) {
  // These start values mean "nothing kept yet": text that is all white space, or empty, leaves
  // begin >= end. For " a b " the loop ends with begin 1 and end 4, so "a b" is returned with its
  // inner blank.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    // next_code_point moves pos past the character, so its first byte has to be remembered
    // beforehand.
    const std::size_t start = pos;
    // Invalid bytes decode to U+FFFD, which is not white space, so they stay.
    if (is_white_space(next_code_point(text, pos))) continue;
    begin = std::min(begin, start);
    end = pos;
  }
  if (begin >= end) return {};
  return text.substr(begin, end - begin);
}

std::string encode_running_names(std::vector<std::string> names) {
  // std::string compares its bytes as unsigned char, which is the UTF-8 byte order.
  std::ranges::sort(names);
  // unique merges only neighbouring equals, so it depends on the sort above.
  const auto repeats = std::ranges::unique(names);
  names.erase(repeats.begin(), repeats.end());
  return compact_json(nlohmann::json(names));
}

std::string encode_install_result(std::string_view dir, const std::vector<std::string>& warnings) {
  // ordered_json writes members in the order they are assigned here.
  nlohmann::ordered_json json;
  json["dir"] = dir;
  json["warnings"] = warnings;
  return compact_json(json);
}

}  // namespace qora
