#pragma once
// Writing JSON text: compact, members in the order given, and never failing on text that is not
// valid UTF-8 (such bytes become U+FFFD instead of making the encoder throw).
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qora {

template <class Json>
std::string compact_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The text as a JSON string literal, quotes included.
inline std::string json_string_literal(std::string_view text) { return compact_json(nlohmann::json(text)); }

}  // namespace qora
