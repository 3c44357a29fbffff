/*
 * Writes and reads the text of the install record, and works out from its file lists what a
 * clean-up has to deal with. Parsing gives up at the first required part that fails, while bad
 * hashes or sizes only empty their own list. Path texts stay raw after parsing;
 * stale_relative_paths and FolderTree pass them through safe_relative_path before handing anything
 * on.
 */
#include "install/install_record.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "common/case_map.hpp"
#include "common/json_record.hpp"
#include "common/json_text.hpp"
#include "common/utf.hpp"
#include "payload/path_rule.hpp"

namespace qora {
namespace {

// Bytes of multi-byte UTF-8 characters lie outside A to Z and pass through unchanged;
// stale_relative_paths leaves their case to path_identity.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

namespace {

// A list member's value: [] when empty, else one item per line, as `text` spells it.
template <typename Items, typename Text>
void append_list(std::string& out, const Items& items, Text text) {
  if (items.empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += "    " + text(items[i]);
    out += i + 1 < items.size() ? ",\n" : "\n";
  }
  out += "  ]";
}

}  // namespace

std::string format_install_record(std::string_view version, std::span<const std::string> files,
                                  std::span<const Sha256Digest> sha256, std::span<const std::uint64_t> sizes) {
  std::string out = "{\n  \"version\": " + json_string_literal(version) + ",\n  \"files\": ";
  append_list(out, files, [](const std::string& file) { return json_string_literal(file); });
  // Hashes pair with files by position alone, so a list of another length is left out whole.
  if (!sha256.empty() && sha256.size() == files.size()) {
    out += ",\n  \"sha256\": ";
    append_list(out, sha256, [](const Sha256Digest& digest) { return json_string_literal(sha256_hex(digest)); });
  }
  if (!sizes.empty() && sizes.size() == files.size()) {
    out += ",\n  \"sizes\": ";
    append_list(out, sizes, [](std::uint64_t size) { return std::to_string(size); });
  }
  out += "\n}";
  return out;
}

std::optional<InstalledFiles> parse_install_record(std::string_view bytes) {
  // The length is tested first, so an overlong input is refused without scanning its bytes.
  if (bytes.size() > max_install_record_length || !is_valid_utf8(bytes)) return std::nullopt;
  auto json = parse_json(bytes);
  if (!json) return std::nullopt;
  auto record = JsonRecord::from(*json, "the install record");
  if (!record) return std::nullopt;
  auto version = record->string("version");
  if (!version) return std::nullopt;
  auto files = record->array("files");
  if (!files) return std::nullopt;
  InstalledFiles out{std::move(*version), {}, {}};
  for (const JsonValue& item : **files) {
    auto file = json_as_string(item, "an entry of \"files\"");
    if (!file) return std::nullopt;
    out.files.push_back(std::move(*file));
  }
  // The hashes are all taken or none: a list that does not match the files is not trusted.
  auto hashes = record->optional("sha256");
  // Neither a failed lookup nor an absent member ends the parse; both leave the hashes empty.
  if (hashes && *hashes && (*hashes)->type == JsonValue::Type::Array && (*hashes)->items.size() == out.files.size()) {
    for (const JsonValue& item : (*hashes)->items) {
      std::optional<Sha256Digest> digest;
      if (item.type == JsonValue::Type::String) digest = parse_sha256_hex(item.string);
      if (!digest) {
        // Drops the digests already taken, so the list ends up either empty or as long as the
        // files: a good hash followed by "abc" leaves none.
        out.sha256.clear();
        break;
      }
      out.sha256.push_back(*digest);
    }
  }
  // So are the sizes.
  auto sizes = record->optional("sizes");
  if (sizes && *sizes && (*sizes)->type == JsonValue::Type::Array && (*sizes)->items.size() == out.files.size()) {
    for (const JsonValue& item : (*sizes)->items) {
      if (item.type != JsonValue::Type::Unsigned) {
        out.sizes.clear();
        break;
      }
      out.sizes.push_back(item.unsigned_number);
    }
  }
  return out;
}

std::vector<std::string> stale_relative_paths(std::span<const std::string> previous,
                                              std::span<const std::string> current) {
  std::unordered_set<std::string> current_texts;
  std::unordered_set<std::string> current_keys;
  for (const std::string& path : current) {
    current_texts.insert(ascii_lower(path));
    // A path without a key still counts through its lowercased text above.
    if (auto key = path_identity(path)) current_keys.insert(std::move(*key));
  }
  std::vector<std::string> out;
  for (const std::string& path : previous) {
    if (current_texts.contains(ascii_lower(path))) continue;
    auto relative = safe_relative_path(path);
    if (!relative) continue;
    auto key = path_identity(path);
    // Without a key the path cannot be fully compared with the new list, so it is not reported as
    // stale. With one, "old\tool.exe" matches "old/tool.exe" although their texts differ.
    if (!key || current_keys.contains(*key)) continue;
    out.push_back(std::move(*relative));
  }
  return out;
}

FolderTree::FolderTree(std::span<const std::string> files) {
  paths_.reserve(files.size());
  for (const std::string& file : files) {
    auto relative = safe_relative_path(file);
    if (relative && relative->find('\\') != std::string::npos) paths_.push_back(std::move(*relative));
  }
  // A folder is identified by its parent's index and its own name, so "b" below "a" and "b" below
  // "x" stay apart without storing whole paths.
  struct Key {
    std::size_t parent;
    std::string_view name;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const {
      return std::hash<std::string_view>()(key.name) ^ (key.parent * 0x9E3779B97F4A7C15ULL);
    }
  };
  std::unordered_map<Key, std::size_t, KeyHash> known;
  std::size_t last_top = none;
  // Folder names are views into these strings, so paths_ must be complete before this loop; later
  // growth could move short strings and leave the views dangling.
  for (const std::string& path : paths_) {
    std::size_t parent = none;
    // Every component but the last (the file itself) is a folder.
    for (std::size_t start = 0, end = path.find('\\'); end != std::string::npos;
         start = end + 1, end = path.find('\\', start)) {
      const std::string_view name(path.data() + start, end - start);
      // The index stored here is the one the push_back below will fill. For "a/b/c.txt" then
      // "a/d.txt", a gets 0 and b gets 1; the second path finds a again and adds nothing.
      auto [at, added] = known.try_emplace(Key{parent, name}, folders_.size());
      if (added) {
        folders_.push_back(Folder{name});
        const std::size_t index = folders_.size() - 1;
        // Taken only after the push_back, which may reallocate folders_ and would invalidate an
        // earlier reference.
        std::size_t& last = parent == none ? last_top : folders_[parent].last_child;
        if (last == none) {
          (parent == none ? first_top_ : folders_[parent].first_child) = index;
        } else {
          folders_[last].next_sibling = index;
        }
        last = index;
      }
      parent = at->second;
    }
  }
}

bool names_data_folder(std::string_view component) {
  // The key is that of a whole path, in which "." components are set aside, so a text with a
  // separator is refused first.
  if (component.find_first_of("\\/") != std::string_view::npos) return false;
  const auto key = path_identity(component);
  return key && *key == "data";
}

// Without a backslash find gives npos, and substr then returns the whole text.
std::string_view first_component(std::string_view relative) { return relative.substr(0, relative.find('\\')); }

std::optional<std::string_view> backed_up_name(std::string_view name) {
  // The length test refuses a bare suffix and keeps the subtraction below from wrapping.
  if (name.size() <= backup_suffix.size() || !name.ends_with(backup_suffix)) return std::nullopt;
  return name.substr(0, name.size() - backup_suffix.size());
}

}  // namespace qora
