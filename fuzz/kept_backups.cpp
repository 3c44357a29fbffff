// The list of kept files ("install-backups.json") over arbitrary bytes: an accepted list survives
// being written and read again, its "placed" member reads as empty when absent, and what the
// older form of the list (backups only) reads from it is exactly its backups, so that an older
// setup still reads a list that this one writes.
#include <string>
#include <vector>

#include "common/json_record.hpp"
#include "fuzz_check.hpp"
#include "install/kept_backups.hpp"

using qora::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = qora::fuzz::as_text(data, size);
  const auto list = qora::parse_kept_backups(text);
  if (!list) return 0;
  require(text.size() <= qora::max_kept_backups_bytes, "a list past the size bound is refused");

  const std::string written = qora::format_kept_backups(list->backups, list->placed);
  require(qora::parse_kept_backups(written) == list, "a list reads back as it was written");
  if (list->placed.empty()) {
    require(written == qora::format_kept_backups(list->backups), "an empty \"placed\" is not written");
  }

  // The older reader: "backups" required, an array of texts; every other member ignored.
  auto json = qora::parse_json(written);
  require(json.has_value(), "a written list is JSON");
  auto record = qora::JsonRecord::from(*json, "the list");
  require(record.has_value(), "a written list is an object");
  auto items = record->array("backups");
  require(items.has_value(), "a written list has \"backups\" for an older reader");
  std::vector<std::string> backups;
  for (const qora::JsonValue& item : **items) {
    auto file = qora::json_as_string(item, "an entry");
    require(file.has_value(), "every backup is a text");
    backups.push_back(std::move(*file));
  }
  require(backups == list->backups, "an older reader reads the same backups");
  return 0;
}
