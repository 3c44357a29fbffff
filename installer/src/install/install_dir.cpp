#include "install/install_dir.hpp"

#include <vector>

#include "common/path_text.hpp"
#include "common/product.hpp"

namespace qora {
namespace {

constexpr std::string_view not_full_path = "Choose a full folder path, not a drive root.";
constexpr std::string_view bad_name =
    "Folder names cannot end with a dot or a space, or contain < > : \" | ? or *.";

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

// The text without a leading device-path prefix ("\\?\" or "\\.\", either slash): Windows opens
// "\\?\C:\Windows" as "C:\Windows" and "\\?\UNC\server\share" as "\\server\share".
std::string without_device_prefix(std::string_view text) {
  if (text.size() < 4 || !is_separator(text[0]) || !is_separator(text[1]) || (text[2] != '?' && text[2] != '.') ||
      !is_separator(text[3])) {
    return std::string(text);
  }
  const std::string_view rest = text.substr(4);
  if (rest.size() >= 4 && (rest[0] == 'U' || rest[0] == 'u') && (rest[1] == 'N' || rest[1] == 'n') &&
      (rest[2] == 'C' || rest[2] == 'c') && is_separator(rest[3])) {
    return "\\\\" + std::string(rest.substr(4));
  }
  return std::string(rest);
}

// Windows drops the trailing dots and blanks of each component ("C:\Users\me." is
// "C:\Users\me"); a component of nothing else disappears. Server and share names stay.
SplitPath without_trailing_dots_and_blanks(const SplitPath& path) {
  SplitPath out{path.root, path.network, {}};
  const std::size_t fixed = path.network ? std::min<std::size_t>(2, path.parts.size()) : 0;
  for (std::size_t i = 0; i < path.parts.size(); ++i) {
    std::string_view part = path.parts[i];
    if (i >= fixed) {
      while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.remove_suffix(1);
      if (part.empty()) continue;
    }
    out.parts.push_back(part);
  }
  return out;
}

// Every spelling of the folder that names the same folder for Windows' path rules: as written,
// with "." and ".." resolved, and with trailing dots and blanks dropped after that.
std::vector<SplitPath> resolved_forms(const SplitPath& split) {
  const SplitPath dots = resolve_dots(split);
  return {split, dots, without_trailing_dots_and_blanks(dots)};
}

// The folder's comparison texts: as written, and its resolved forms when it is absolute (a
// device-path prefix removed first).
std::vector<std::string> comparison_texts(std::string_view text) {
  std::vector<std::string> out{normalized_path_text(text)};
  const std::string plain = without_device_prefix(text);
  if (auto split = split_absolute(plain)) {
    for (const SplitPath& form : resolved_forms(*split)) out.push_back(normalized_path_text(joined(form)));
  }
  return out;
}

// The comparison texts of a folder and, when it exists, of its real path.
std::vector<std::string> all_comparison_texts(std::string_view text, const RealPathLookup& real_path) {
  std::vector<std::string> out = comparison_texts(text);
  // Only a full path: a relative text would be resolved against the current folder.
  if (real_path && split_absolute(without_device_prefix(text))) {
    if (auto real = real_path(text)) {
      for (std::string& t : comparison_texts(*real)) out.push_back(std::move(t));
    }
  }
  return out;
}

// True when Windows would trim the component's name (a trailing dot or blank) or refuses it (a
// character that names may not hold). "." and ".." are steps, not names.
bool is_unusable_name(std::string_view part) {
  if (part == "." || part == "..") return false;
  if (part.back() == '.' || part.back() == ' ') return true;
  for (const char c : part) {
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view("<>:\"|?*").find(c) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// Whether a name below the root would be trimmed or refused; the drive, a share's server and share
// names and a device prefix are not names here.
bool has_unusable_name(const SplitPath& path) {
  const std::size_t fixed = path.network ? std::min<std::size_t>(2, path.parts.size()) : 0;
  for (std::size_t i = fixed; i < path.parts.size(); ++i) {
    if (is_unusable_name(path.parts[i])) return true;
  }
  return false;
}

}  // namespace

Result<void> validate_install_dir(std::string_view folder, const EnvironmentLookup& environment,
                                  const RealPathLookup& real_path) {
  const std::string plain = without_device_prefix(folder);
  const auto split = split_absolute(plain);
  if (!split) return std::unexpected(std::string(not_full_path));
  for (const SplitPath& form : resolved_forms(*split)) {
    if (is_root(form)) return std::unexpected(std::string(not_full_path));
  }

  const std::vector<std::string> folder_texts = all_comparison_texts(folder, real_path);
  for (std::string_view variable : forbidden_variables) {
    const std::optional<std::string> value = environment(variable);
    if (!value) continue;
    for (const std::string& forbidden : all_comparison_texts(*value, real_path)) {
      for (const std::string& candidate : folder_texts) {
        if (candidate == forbidden) {
          return std::unexpected(std::string(product::short_name) + " cannot be installed directly into " +
                                 std::string(folder) + ".");
        }
      }
    }
  }
  // After the rules above, so that a forbidden folder spelt with a trailing dot keeps its message.
  if (has_unusable_name(*split)) return std::unexpected(std::string(bad_name));
  return {};
}

}  // namespace qora
