// The path rule over arbitrary text. An accepted path is relative and stays inside the install
// folder: no root, no drive or stream colon, no empty, "." or ".." component, no control
// character, backslashes only; it keeps the text's ordinary components in order, is accepted
// again unchanged and has an identity. Resolved as Windows resolves a name (trailing dots and
// blanks of each component trimmed, then "." and ".." applied), every component of an accepted
// path goes one folder down: it never names the folder itself, its parent or anything outside.
// A refused path is named exactly as written. The input's lines, as a list of paths, clash exactly
// when two of their identities are equal or one is a folder on the other's way, and a clash found
// is such a pair.
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "payload/path_rule.hpp"

using qora::fuzz::require;

namespace {

// The text's components other than empty ones and ".", split at either separator.
std::vector<std::string_view> ordinary_components(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t end = text.find_first_of(separators, i);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(i, end - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = end + 1;
  }
  return out;
}

// The components of a relative path as Windows resolves them below the folder, or none when the
// path leaves the folder on the way.
std::optional<std::vector<std::string_view>> resolved_like_windows(std::string_view relative) {
  std::vector<std::string_view> stack;
  for (std::string_view part : ordinary_components(relative, "\\")) {
    while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.remove_suffix(1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (stack.empty()) return std::nullopt;
      stack.pop_back();
      continue;
    }
    stack.push_back(part);
  }
  return stack;
}

// The safe lines of the text as identities; checks the clash search against every pair.
void check_clashes(std::string_view text) {
  std::vector<std::string> identities;
  for (const std::string_view line : ordinary_components(text, "\n")) {
    // Few enough for the pairwise check to stay quick.
    if (identities.size() == 200) break;
    if (auto identity = qora::path_identity(line)) identities.push_back(std::move(*identity));
  }
  const auto inside = [](const std::string& folder, const std::string& path) {
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '\\';
  };
  bool any = false;
  for (std::size_t i = 0; i < identities.size() && !any; ++i) {
    for (std::size_t j = 0; j < identities.size() && !any; ++j) {
      any = (i < j && identities[i] == identities[j]) || inside(identities[i], identities[j]);
    }
  }
  const auto clash = qora::find_path_clash(identities);
  require(clash.has_value() == any, "a clash is found exactly when two paths name one file or a file is a folder");
  if (!clash) return;
  require(clash->file < identities.size() && clash->other < identities.size() && clash->file != clash->other,
          "a clash names two of the paths");
  const std::string& file = identities[clash->file];
  const std::string& other = identities[clash->other];
  require(clash->same_file ? file == other && clash->file < clash->other : inside(file, other),
          "a clash found is one");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path = qora::fuzz::as_text(data, size);
  check_clashes(path);
  auto safe = qora::safe_relative_path(path);
  require(qora::path_identity(path).has_value() == safe.has_value(), "a path has an identity exactly when it is safe");
  if (!safe) {
    require(safe.error().kind == qora::IoErrorKind::InvalidData, "a refused path is invalid data");
    require(safe.error().text == "unsafe path in the setup payload: " + std::string(path),
            "a refused path is named as written");
    return 0;
  }
  const std::string& relative = *safe;
  require(!relative.empty(), "an accepted path is not empty");
  require(relative.front() != '\\' && relative.back() != '\\', "an accepted path has no leading or trailing separator");
  require(relative.find_first_of(":/") == std::string::npos, "an accepted path has no colon and no forward slash");
  for (const char c : relative) {
    require(static_cast<unsigned char>(c) >= 0x20, "an accepted path has no control character");
  }
  const auto parts = ordinary_components(relative, "\\");
  require(std::string_view(relative).find("\\\\") == std::string_view::npos, "an accepted path has no empty component");
  for (const std::string_view part : parts) {
    require(part != "..", "an accepted path has no \"..\" component");
  }
  require(relative.find("\\.\\") == std::string::npos && !relative.starts_with(".\\") && !relative.ends_with("\\.") &&
              relative != ".",
          "an accepted path has no \".\" component");
  require(parts == ordinary_components(path, "/\\"), "an accepted path keeps the text's components in order");
  const auto resolved = resolved_like_windows(relative);
  require(resolved.has_value(), "an accepted path never leaves the folder once Windows has trimmed it");
  require(resolved->size() == parts.size(), "every component of an accepted path names one folder level down");
  auto again = qora::safe_relative_path(relative);
  require(again.has_value() && *again == relative, "an accepted path is accepted again unchanged");
  return 0;
}
