#include "payload/path_rule.hpp"

#include <algorithm>
#include <numeric>
#include <vector>

#include "common/case_map.hpp"

namespace qora {

IoResult<std::string> safe_relative_path(std::string_view path) {
  const auto unsafe = [&] {
    return io_error(IoErrorKind::InvalidData, "unsafe path in the setup payload: " + std::string(path));
  };
  if (path.empty() || path.find(':') != std::string_view::npos) return unsafe();
  // Control characters: Windows cuts a name at U+0000, so "QORA.exe" + U+0000 + "x" would name
  // "QORA.exe"; none of U+0001 to U+001F is a valid file-name character either.
  for (const char c : path) {
    if (static_cast<unsigned char>(c) < 0x20) return unsafe();
  }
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
    // Windows trims trailing dots and blanks from a name, so such a component ("..", "...", ". ")
    // would name the folder itself or its parent, not a folder of its own.
    if (component.find_first_not_of(". ") == std::string_view::npos) return unsafe();
    if (!result.empty()) result += '\\';
    result += component;
    first = false;
  }
  if (result.empty()) return unsafe();
  return result;
}

std::optional<std::string> path_identity(std::string_view path) {
  auto relative = safe_relative_path(path);
  if (!relative) return std::nullopt;
  std::string key;
  std::size_t i = 0;
  const std::string& text = *relative;
  while (i <= text.size()) {
    std::size_t end = text.find('\\', i);
    if (end == std::string::npos) end = text.size();
    std::string_view part(text.data() + i, end - i);
    while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.remove_suffix(1);
    if (!key.empty()) key += '\\';
    key += part;
    i = end + 1;
  }
  return to_lower_full(key);
}

std::optional<PathClash> find_path_clash(std::span<const std::string> identities) {
  // Sorted with the separator below every other byte (an identity holds no control character),
  // the paths below a folder "a" follow "a" itself directly: anything sorting between "a" and
  // "a\b" must begin with "a" and go on with the separator. So comparing neighbours finds every
  // clash; a plain byte order would put "a!" between "a" and "a\b".
  std::vector<std::string> keys(identities.begin(), identities.end());
  for (std::string& key : keys) std::ranges::replace(key, '\\', '\0');
  std::vector<std::size_t> order(keys.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
    const int by_key = keys[a].compare(keys[b]);
    return by_key != 0 ? by_key < 0 : a < b;
  });
  for (std::size_t i = 1; i < order.size(); ++i) {
    const std::string& before = keys[order[i - 1]];
    const std::string& after = keys[order[i]];
    if (after == before) return PathClash{order[i - 1], order[i], true};
    if (after.size() > before.size() && after.starts_with(before) && after[before.size()] == '\0') {
      return PathClash{order[i - 1], order[i], false};
    }
  }
  return std::nullopt;
}

}  // namespace qora
