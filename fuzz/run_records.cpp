// The page's request records decoded from arbitrary JSON text. A decoded shortcut request
// survives encoding and decoding again; a decoded uninstall request in object form is the one
// "removeData" boolean of the object; every refusal carries a message.
#include <string>

#include "fuzz_check.hpp"
#include "ui/run_records.hpp"

using qora::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto value = qora::parse_json(qora::fuzz::as_text(data, size));
  if (!value) {
    require(!value.error().empty(), "refused JSON has a message");
    return 0;
  }

  const auto shortcuts = qora::decode_shortcuts(*value);
  if (shortcuts) {
    const auto encoded = qora::parse_json(qora::encode_shortcuts(*shortcuts));
    require(encoded.has_value(), "an encoded shortcut request is JSON");
    const auto decoded = qora::decode_shortcuts(*encoded);
    require(decoded.has_value() && *decoded == *shortcuts, "a shortcut request survives encoding");
  } else {
    require(!shortcuts.error().empty(), "a refused shortcut request has a message");
  }

  const auto uninstall = qora::decode_uninstall_request(*value);
  if (uninstall && value->type == qora::JsonValue::Type::Object) {
    int found = 0;
    for (const qora::JsonMember& member : value->members) {
      if (member.name != "removeData") continue;
      ++found;
      require(member.value.type == qora::JsonValue::Type::Boolean && member.value.boolean == uninstall->remove_data,
              "an uninstall request is its \"removeData\" member");
    }
    require(found == 1, "an uninstall request has one \"removeData\" member");
  } else if (uninstall) {
    require(value->type == qora::JsonValue::Type::Array && value->items.size() == 1 &&
                value->items[0].boolean == uninstall->remove_data,
            "an uninstall request in array form is its one boolean");
  } else {
    require(!uninstall.error().empty(), "a refused uninstall request has a message");
  }
  return 0;
}
