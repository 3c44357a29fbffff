#include "install/install_dir.hpp"

#include <vector>

#include "common/path_text.hpp"
#include "common/product.hpp"

namespace qora {
namespace {

constexpr std::string_view not_full_path = "Choose a full folder path, not a drive root.";

// The variables whose folders are refused, in the order they are checked.
constexpr std::string_view forbidden_variables[] = {"SystemRoot", "ProgramFiles", "ProgramFiles(x86)", "USERPROFILE",
                                                    "ProgramData"};

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// An absolute folder split into its root and the components below it.
struct SplitPath {
  std::string root;                     // "C:\" or "\\"
  bool network = false;                 // the first two components are server and share
  std::vector<std::string_view> parts;  // empty components dropped
};

std::optional<SplitPath> split_absolute(std::string_view text) {
  SplitPath out;
  std::size_t start = 0;
  if (text.size() >= 3 && is_ascii_letter(text[0]) && text[1] == ':' && is_separator(text[2])) {
    out.root = std::string(text.substr(0, 2)) + "\\";
    start = 3;
  } else if (text.size() >= 2 && is_separator(text[0]) && is_separator(text[1])) {
    out.root = "\\\\";
    out.network = true;
    start = 2;
  } else {
    return std::nullopt;
  }
  std::size_t i = start;
  while (i <= text.size()) {
    std::size_t end = i;
    while (end < text.size() && !is_separator(text[end])) ++end;
    if (end > i) out.parts.push_back(text.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

// "." dropped, ".." removes the component before it; neither climbs above the drive root or
// above a share (server and share name are kept as written).
SplitPath resolve_dots(const SplitPath& path) {
  SplitPath out{path.root, path.network, {}};
  const std::size_t fixed = path.network ? std::min<std::size_t>(2, path.parts.size()) : 0;
  for (std::size_t i = 0; i < path.parts.size(); ++i) {
    const std::string_view part = path.parts[i];
    if (i < fixed) {
      out.parts.push_back(part);
    } else if (part == ".") {
      continue;
    } else if (part == "..") {
      if (out.parts.size() > fixed) out.parts.pop_back();
    } else {
      out.parts.push_back(part);
    }
  }
  return out;
}

bool is_root(const SplitPath& path) { return path.parts.size() <= (path.network ? 2u : 0u); }

std::string joined(const SplitPath& path) {
  std::string out = path.root;
  for (std::size_t i = 0; i < path.parts.size(); ++i) {
    if (i > 0) out += '\\';
    out += path.parts[i];
  }
  return out;
}

// The folder's comparison text, and that of its resolved form when it is absolute.
std::vector<std::string> comparison_texts(std::string_view text) {
  std::vector<std::string> out{normalized_path_text(text)};
  if (auto split = split_absolute(text)) out.push_back(normalized_path_text(joined(resolve_dots(*split))));
  return out;
}

}  // namespace

Result<void> validate_install_dir(std::string_view folder, const EnvironmentLookup& environment) {
  const auto split = split_absolute(folder);
  if (!split) return std::unexpected(std::string(not_full_path));
  if (is_root(*split) || is_root(resolve_dots(*split))) return std::unexpected(std::string(not_full_path));

  const std::vector<std::string> folder_texts = comparison_texts(folder);
  for (std::string_view variable : forbidden_variables) {
    const std::optional<std::string> value = environment(variable);
    if (!value) continue;
    for (const std::string& forbidden : comparison_texts(*value)) {
      for (const std::string& candidate : folder_texts) {
        if (candidate == forbidden) {
          return std::unexpected(std::string(product::short_name) + " cannot be installed directly into " +
                                 std::string(folder) + ".");
        }
      }
    }
  }
  return {};
}

}  // namespace qora
