/*
 * Turns parsed JSON requests into typed records, and shortcut records and progress events into
 * JSON text. Both decoders branch on the JSON type: an array passes a shared length and element
 * check and is read by position, while any other value has to open as a record and is read by
 * member name. The first error ends a decode and is returned unchanged, so a caller gets either a
 * complete record or a message. The functions share no state and can be called in any order.
 */
#include "ui/run_records.hpp"

#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
namespace qora {
namespace {

// The array form: exactly `count` booleans (or `count_max` when more are allowed).
Result<std::vector<bool>> boolean_array(const JsonValue& value, std::size_t count_min, std::size_t count_max,
                                        std::string_view what) {
  if (value.items.size() < count_min || value.items.size() > count_max) {
    std::string expected = std::to_string(count_min);
    // Two array elements against a range of 3 to 4 give "expected 3 or 4 booleans, found 2"; equal
    // bounds print a single number.
    if (count_max != count_min) expected += " or " + std::to_string(count_max);
    return std::unexpected("invalid " + std::string(what) + ": expected " + expected + " booleans, found " +
                           std::to_string(value.items.size()) + json_at(value.position));
  }
  std::vector<bool> out;
  for (std::size_t i = 0; i < value.items.size(); ++i) {
    auto b = json_as_boolean(value.items[i], "element " + std::to_string(i) + " of " + std::string(what));
    if (!b) return std::unexpected(b.error());
    out.push_back(*b);
  }
  return out;
}

}  // namespace

Result<Shortcuts> decode_shortcuts(const JsonValue& value) {
  Shortcuts out;
  if (value.type == JsonValue::Type::Array) {
    auto items = boolean_array(value, 3, 4, "the shortcut request");
    if (!items) return std::unexpected(items.error());
    out.desktop = (*items)[0];
    out.start_menu = (*items)[1];
    out.startup = (*items)[2];
    // Three elements leave `start_minimized` at its default of true.
    if (items->size() == 4) out.start_minimized = (*items)[3];
    return out;
  }
  auto record = JsonRecord::from(value, "the shortcut request");
  if (!record) return std::unexpected(record.error());
  // The first entry spells out its pair type so that the list's element type can be deduced; the
  // pointers let each pass write straight into `out`.
  for (auto [name, field] : {std::pair<std::string_view, bool*>{"desktop", &out.desktop},
                             {"startMenu", &out.start_menu},
                             {"startup", &out.startup}}) {
    auto b = record->boolean(name);
    if (!b) return std::unexpected(b.error());
    *field = *b;
  }
  // Two levels of result: an error for a repeated member, and a null pointer for an absent one,
  // which keeps the default. The type is checked separately below.
  auto minimized = record->optional("startMinimized");
  if (!minimized) return std::unexpected(minimized.error());
  if (*minimized != nullptr) {
    auto b = json_as_boolean(**minimized, "\"startMinimized\"");
    if (!b) return std::unexpected(b.error());
    out.start_minimized = *b;
  }
  return out;
}

Result<UninstallRequest> decode_uninstall_request(const JsonValue& value) {
  if (value.type == JsonValue::Type::Array) {
    auto items = boolean_array(value, 1, 1, "the uninstall request");
    if (!items) return std::unexpected(items.error());
    return UninstallRequest{(*items)[0]};
  }
  auto record = JsonRecord::from(value, "the uninstall request");
  if (!record) return std::unexpected(record.error());
  auto remove = record->boolean("removeData");
  if (!remove) return std::unexpected(remove.error());
  return UninstallRequest{*remove};
}

std::string encode_shortcuts(const Shortcuts& shortcuts) {
  // The ordered type keeps insertion order; the plain `json` type would sort the keys and put
  // "startMinimized" before "startup".
  nlohmann::ordered_json json;
  json["desktop"] = shortcuts.desktop;
  json["startMenu"] = shortcuts.start_menu;
  json["startup"] = shortcuts.startup;
  json["startMinimized"] = shortcuts.start_minimized;
  return json.dump();
}

InstallRequest make_install_request(WidePath dir, bool live_update,
                                    std::array<std::uint8_t, 3> shortcut_plan) {
  return InstallRequest{std::move(dir), live_update, shortcut_plan};
}

std::string_view setup_stage_name(SetupStage stage) {
  switch (stage) {
    case SetupStage::ClosingApp: return "closingApp";
    case SetupStage::Preparing: return "preparing";
    case SetupStage::Copying: return "copying";
    case SetupStage::Registering: return "registering";
    case SetupStage::Shortcuts: return "shortcuts";
    case SetupStage::RemovingFiles: return "removingFiles";
    case SetupStage::RemovingData: return "removingData";
    case SetupStage::Finishing: return "finishing";
  }
  // Reached only by a value outside the enumerators, such as a cast 8. Without a `default` label,
  // compilers can warn when a new stage has no case.
  return "preparing";
}

std::string encode_progress_event(const ProgressEvent& event) {
  nlohmann::ordered_json json;
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  if (const auto* stage = std::get_if<StageEvent>(&event)) {
    json["event"] = "stage";
    data["stage"] = std::string(setup_stage_name(stage->stage));
  } else {
    const auto& files = std::get<FilesEvent>(event);
    json["event"] = "files";
    data["done"] = files.done;
    data["total"] = files.total;
    data["file"] = files.file;
  }
  json["data"] = std::move(data);
  // A file name may hold invalid UTF-8, on which a default `dump()` throws; here the byte FF comes
  // out as U+FFFD and the run goes on.
  return compact_json(json);
}

// Returns a callable that does nothing, because calling an empty `std::function` would throw.
ProgressSink discard_progress() {
  return [](ProgressEvent) {};
}

}  // namespace qora
