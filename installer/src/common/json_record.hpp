#pragma once
// Decoding of JSON records by member name, shared by every record of the system.
//
// The document is parsed into a small tree that remembers where each value and member name
// stands, so that every complaint names its line and column. A record decodes its members by
// name: unknown members are ignored, a missing or repeated known member is an error, and a value
// of the wrong JSON type is an error naming what was expected.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace qora {

struct JsonPosition {
  std::size_t line = 1;    // 1-based
  std::size_t column = 0;  // bytes into the line
};

struct JsonMember;

struct JsonValue {
  enum class Type { Null, Boolean, Unsigned, Signed, Float, String, Array, Object };

  Type type = Type::Null;
  bool boolean = false;
  std::uint64_t unsigned_number = 0;
  std::int64_t signed_number = 0;
  double float_number = 0;
  std::string string;
  std::vector<JsonValue> items;     // Array
  std::vector<JsonMember> members;  // Object, in document order, repeats kept
  JsonPosition position;            // where the value ends (an object or array: its closing bracket)
};

struct JsonMember {
  std::string name;
  JsonPosition position;  // where the name ends
  JsonValue value;
};

// Parses one JSON value; white space may surround it and nothing else may follow. Nesting deeper
// than `max_json_depth` is refused so that hostile input cannot exhaust the stack.
inline constexpr std::size_t max_json_depth = 256;
Result<JsonValue> parse_json(std::string_view text);

// "a string", "an array", ... for messages.
std::string_view json_type_name(const JsonValue& value);

// " at line L, column C"
std::string json_at(const JsonPosition& position);

// An object read as a record. Valid as long as the value it was made from.
class JsonRecord {
 public:
  // `what` names the value in the message when it is not an object ("the manifest").
  static Result<JsonRecord> from(const JsonValue& value, std::string_view what);

  // The member's value; an error when it is missing or given more than once.
  Result<const JsonValue*> required(std::string_view name) const;
  // The member's value or nullptr when absent; an error when it is given more than once.
  Result<const JsonValue*> optional(std::string_view name) const;

  Result<std::string> string(std::string_view name) const;
  Result<std::uint64_t> unsigned64(std::string_view name) const;
  Result<std::uint32_t> unsigned32(std::string_view name) const;
  Result<bool> boolean(std::string_view name) const;
  // The member must be an array; its items are returned for the caller to decode.
  Result<const std::vector<JsonValue>*> array(std::string_view name) const;

  const JsonValue& value() const { return *value_; }

 private:
  explicit JsonRecord(const JsonValue& value) : value_(&value) {}
  const JsonValue* value_;
};

// Checks the type of a value; `what` names it in the message ("\"size\"", "an entry of \"files\"").
Result<std::string> json_as_string(const JsonValue& value, std::string_view what);
Result<std::uint64_t> json_as_unsigned64(const JsonValue& value, std::string_view what);
Result<bool> json_as_boolean(const JsonValue& value, std::string_view what);

}  // namespace qora
