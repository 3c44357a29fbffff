#include "payload/path_rule.hpp"

#include <vector>

namespace qora {

IoResult<std::string> safe_relative_path(std::string_view path) {
  const auto unsafe = [&] {
    return io_error(IoErrorKind::InvalidData, "unsafe path in the setup payload: " + std::string(path));
  };
  if (path.empty() || path.find(':') != std::string_view::npos) return unsafe();
  const auto is_separator = [](char c) { return c == '/' || c == '\\'; };
  // A leading separator is a root; two leading separators are a network or device prefix.
  if (is_separator(path.front())) return unsafe();

  std::string result;
  bool first = true;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = i;
    while (end < path.size() && !is_separator(path[end])) ++end;
    const std::string_view component = path.substr(i, end - i);
    while (end < path.size() && is_separator(path[end])) ++end;
    i = end;
    if (component == ".") {
      if (first) return unsafe();
      continue;
    }
    if (component == "..") return unsafe();
    if (!result.empty()) result += '\\';
    result += component;
    first = false;
  }
  if (result.empty()) return unsafe();
  return result;
}

}  // namespace qora
