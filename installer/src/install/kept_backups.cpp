/*
 * Turns the two lists of paths that a failed run leaves behind into JSON text and back, and words
 * the messages about them. Writing and reading are a pair: the reader takes the members the writer
 * puts out and gives none for the whole text as soon as one check fails, so a caller never gets
 * half a list. The message builders only join the names and error texts they are given. Nothing
 * here touches the disk or keeps state between calls.
 */
#include "install/kept_backups.hpp"

#include "common/json_record.hpp"
#include "common/json_text.hpp"
#include "common/utf.hpp"

namespace qora {

namespace {

// "[]", or the items each on its own line indented by four spaces and "]" by two.
void append_array(std::string& out, std::span<const std::string> items) {
  out += '[';
  // The separator goes before each item, so no comma trails the last one: "a" and "b" give a
  // bracket, a line with "a", a comma, then a line with "b".
  for (std::size_t i = 0; i < items.size(); ++i) out += (i == 0 ? "\n    " : ",\n    ") + json_string_literal(items[i]);
  out += items.empty() ? "]" : "\n  ]";
}

// The texts of an array member, or none when it holds anything else.
std::optional<std::vector<std::string>> texts(const std::vector<JsonValue>& items, std::string_view what) {
  // One entry that is not a text refuses the whole array, while an empty array gives an empty
  // vector, which is not the same as none.
  std::vector<std::string> out;
  for (const JsonValue& item : items) {
    auto text = json_as_string(item, what);
    if (!text) return std::nullopt;
    out.push_back(std::move(*text));
  }
  return out;
}

std::string joined(std::span<const std::string> names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

}  // namespace

std::string format_kept_backups(std::span<const std::string> backups, std::span<const std::string> placed) {
  std::string out = "{\n  \"backups\": ";
  append_array(out, backups);
  // The comma belongs to this optional member, so leaving "placed" out still ends in valid JSON.
  if (!placed.empty()) {
    out += ",\n  \"placed\": ";
    append_array(out, placed);
  }
  return out + "\n}";
}

std::optional<KeptFiles> parse_kept_backups(std::string_view bytes) {
  // The size is checked first, so an oversized text is never scanned or parsed; exactly 1,048,576
  // bytes still pass.
  if (bytes.size() > max_kept_backups_bytes || !is_valid_utf8(bytes)) return std::nullopt;
  auto json = parse_json(bytes);
  if (!json) return std::nullopt;
  auto record = JsonRecord::from(*json, "the list of kept backups");
  if (!record) return std::nullopt;
  auto backups = record->array("backups");
  if (!backups) return std::nullopt;
  KeptFiles out;
  auto backup_texts = texts(**backups, "an entry of \"backups\"");
  if (!backup_texts) return std::nullopt;
  out.backups = std::move(*backup_texts);
  auto placed = record->optional("placed");
  // Two levels: an empty outer result refuses the list, an empty inner one means the member is
  // absent and `out.placed` stays empty.
  if (!placed) return std::nullopt;
  if (*placed) {
    if ((*placed)->type != JsonValue::Type::Array) return std::nullopt;
    auto placed_texts = texts((*placed)->items, "an entry of \"placed\"");
    if (!placed_texts) return std::nullopt;
    out.placed = std::move(*placed_texts);
  }
  return out;
}

std::string kept_backups_note(std::span<const std::string> backups, std::span<const std::string> placed,
                              const std::optional<std::string>& list_error) {
  // Each part leaves off its final full stop, so that the next part, the list error in brackets or
  // the closing stop can follow. At least one list must hold a name; with both empty, only the
  // ending comes out.
  std::string out;
  if (!backups.empty()) {
    out = "These files could not be put back: " + joined(backups) +
          ". Their earlier versions stay beside them, with \".qora-old\" added to the name";
    out += list_error ? "; rename each back by hand" : ", and the next run of setup puts them back";
  }
  if (!placed.empty()) {
    if (!out.empty()) out += ". ";
    out += "These new files could not be removed: " + joined(placed);
    out += list_error ? "; delete them by hand" : ". The next run of setup deletes them";
  }
  if (list_error) return out + " (the list for the next run could not be written: " + *list_error + ").";
  return out + ".";
}

std::string unsettled_kept_files_text(const UnsettledKeptFiles& unsettled) {
  std::string out;
  // Puts a space only between sentences, so the text stays empty when nothing is unsettled.
  const auto sentence = [&](std::string text) { out += (out.empty() ? "" : " ") + std::move(text); };
  if (!unsettled.held_backups.empty()) {
    sentence("Setup could not put back the earlier versions of " + joined(unsettled.held_backups) +
             " that an unfinished run kept with \".qora-old\" added to the name: " + unsettled.backups_error +
             ". Close the program that uses them and try again.");
  }
  if (!unsettled.held_placed.empty()) {
    sentence("Setup could not delete " + joined(unsettled.held_placed) +
             ", new files that an unfinished run could not remove: " + unsettled.placed_error +
             ". Close the program that uses them and try again.");
  }
  if (!unsettled.behind_links.empty()) {
    // The count of links decides the wording, not the count of files: two files behind the one
    // link "sub" still read "the folder sub on their way is now a link".
    const bool one = unsettled.links.size() == 1;
    sentence("Setup did not set right " + joined(unsettled.behind_links) + ", left by an unfinished run: " +
             (one ? "the folder " : "the folders ") + joined(unsettled.links) + " on their way " +
             (one ? "is now a link" : "are now links") +
             " to another place, and setup does not follow links inside its folder. Put " +
             (one ? "the folder back in its place" : "the folders back in their places") + " and try again.");
  }
  return out;
}

}  // namespace qora
