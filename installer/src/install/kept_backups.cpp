#include "install/kept_backups.hpp"

#include "common/json_record.hpp"
#include "common/json_text.hpp"
#include "common/utf.hpp"

namespace qora {

std::string format_kept_backups(std::span<const std::string> files) {
  std::string out = "{\n  \"backups\": [";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out += (i == 0 ? "\n    " : ",\n    ") + json_string_literal(files[i]);
  }
  out += files.empty() ? "]\n}" : "\n  ]\n}";
  return out;
}

std::optional<std::vector<std::string>> parse_kept_backups(std::string_view bytes) {
  if (bytes.size() > max_kept_backups_bytes || !is_valid_utf8(bytes)) return std::nullopt;
  auto json = parse_json(bytes);
  if (!json) return std::nullopt;
  auto record = JsonRecord::from(*json, "the list of kept backups");
  if (!record) return std::nullopt;
  auto items = record->array("backups");
  if (!items) return std::nullopt;
  std::vector<std::string> out;
  for (const JsonValue& item : **items) {
    auto file = json_as_string(item, "an entry of \"backups\"");
    if (!file) return std::nullopt;
    out.push_back(std::move(*file));
  }
  return out;
}

std::string kept_backups_note(std::span<const std::string> files, const std::optional<std::string>& list_error) {
  std::string names;
  for (const std::string& file : files) names += (names.empty() ? "" : ", ") + file;
  std::string out = "These files could not be put back: " + names +
                    ". Their earlier versions stay beside them, with \".qora-old\" added to the name";
  if (list_error) {
    return out + "; rename each back by hand (the list for the next run could not be written: " + *list_error + ").";
  }
  return out + ", and the next run of setup puts them back.";
}

}  // namespace qora
