#include "install/install_record.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "common/case_map.hpp"
#include "common/json_record.hpp"
#include "common/json_text.hpp"
#include "common/utf.hpp"
#include "payload/path_rule.hpp"

namespace qora {
namespace {

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = next_code_point(text, pos);
    // U+FFFD is also what an invalid sequence decodes to; only its own three bytes are genuine.
    if (cp == 0xFFFD && text.substr(start, pos - start) != "\xEF\xBF\xBD") return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string_view> components(std::string_view relative) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= relative.size()) {
    std::size_t end = relative.find('\\', i);
    if (end == std::string_view::npos) end = relative.size();
    out.push_back(relative.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

}  // namespace

std::string format_install_record(std::string_view version, std::span<const std::string> files) {
  std::string out = "{\n  \"version\": " + json_string_literal(version) + ",\n  \"files\": ";
  if (files.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
      out += "    " + json_string_literal(files[i]);
      out += i + 1 < files.size() ? ",\n" : "\n";
    }
    out += "  ]";
  }
  out += "\n}";
  return out;
}

std::optional<InstalledFiles> parse_install_record(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return std::nullopt;
  auto json = parse_json(bytes);
  if (!json) return std::nullopt;
  auto record = JsonRecord::from(*json, "the install record");
  if (!record) return std::nullopt;
  auto version = record->string("version");
  if (!version) return std::nullopt;
  auto files = record->array("files");
  if (!files) return std::nullopt;
  InstalledFiles out{std::move(*version), {}};
  for (const JsonValue& item : **files) {
    auto file = json_as_string(item, "an entry of \"files\"");
    if (!file) return std::nullopt;
    out.files.push_back(std::move(*file));
  }
  return out;
}

std::vector<std::string> stale_relative_paths(std::span<const std::string> previous,
                                              std::span<const std::string> current) {
  std::unordered_set<std::string> current_texts;
  std::unordered_set<std::string> current_keys;
  for (const std::string& path : current) {
    current_texts.insert(ascii_lower(path));
    if (auto key = path_identity(path)) current_keys.insert(std::move(*key));
  }
  std::vector<std::string> out;
  for (const std::string& path : previous) {
    if (current_texts.contains(ascii_lower(path))) continue;
    auto relative = safe_relative_path(path);
    if (!relative) continue;
    auto key = path_identity(path);
    if (!key || current_keys.contains(*key)) continue;
    out.push_back(std::move(*relative));
  }
  return out;
}

std::vector<std::string> folders_to_prune(std::span<const std::string> files) {
  struct Folder {
    std::string path;
    std::size_t depth;
  };
  std::vector<Folder> collected;
  for (const std::string& file : files) {
    auto relative = safe_relative_path(file);
    if (!relative) continue;
    const auto parts = components(*relative);
    for (std::size_t depth = parts.size() - 1; depth >= 1; --depth) {
      std::string folder;
      for (std::size_t i = 0; i < depth; ++i) {
        if (i > 0) folder += '\\';
        folder += parts[i];
      }
      collected.push_back({std::move(folder), depth});
    }
  }
  std::stable_sort(collected.begin(), collected.end(),
                   [](const Folder& a, const Folder& b) { return a.depth > b.depth; });
  std::vector<std::string> out;
  for (Folder& folder : collected) {
    if (!out.empty() && out.back() == folder.path) continue;
    out.push_back(std::move(folder.path));
  }
  return out;
}

std::optional<std::string_view> backed_up_name(std::string_view name) {
  if (name.size() <= backup_suffix.size() || !name.ends_with(backup_suffix)) return std::nullopt;
  return name.substr(0, name.size() - backup_suffix.size());
}

}  // namespace qora
