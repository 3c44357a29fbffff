/*
 * Parses JSON text into a tree of positioned values and decodes objects from that tree by member
 * name. The parser pulls bytes through an iterator that advances a shared line and column count,
 * and its events reach a builder that stamps each value with the current count. Open containers
 * wait on an explicit stack until their closing bracket, then move into their parent. Records only
 * point into the finished tree, so the tree must outlive them. Faults come back as one sentence,
 * which in the decoding functions ends with a position.
 */
#include "common/json_record.hpp"

#include <iterator>
#include <limits>

#include <nlohmann/json.hpp>

namespace qora {

namespace {

// Counts lines and columns as the parser pulls bytes, so that each event knows where it stands.
// The parser reads one byte ahead, so positions point at most one byte past the token.
struct PositionTracker {
  // The column is the number of bytes read on this line, so it is 0 right after a line feed.
  std::size_t line = 1;
  std::size_t column = 0;
  JsonPosition now() const { return {line, column}; }
};

// Copies share one tracker through the pointer, so a byte is counted whenever any copy steps over
// it. The text must be walked once only, or the positions would run ahead.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  TrackingIterator(const char* at, PositionTracker* tracker) : at_(at), tracker_(tracker) {}

  reference operator*() const { return *at_; }
  TrackingIterator& operator++() {
    if (tracker_ != nullptr) {
      if (*at_ == '\n') {
        ++tracker_->line;
        tracker_->column = 0;
      } else {
        ++tracker_->column;
      }
    }
    ++at_;
    return *this;
  }
  // Steps through the prefix form, so the byte is counted exactly once.
  TrackingIterator operator++(int) {
    auto copy = *this;
    ++*this;
    return copy;
  }
  // Compares addresses alone, because the end iterator carries no tracker and must still match.
  friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) { return a.at_ == b.at_; }

 private:
  const char* at_ = nullptr;
  PositionTracker* tracker_ = nullptr;
};

// Builds the positioned tree from the parser's events without recursion.
class TreeBuilder {
 public:
  // Keeps a reference: the tracker must outlive the builder and be the one that the iterators
  // advance.
  explicit TreeBuilder(const PositionTracker& tracker) : tracker_(tracker) {}

  bool null() { return add(JsonValue{}); }
  bool boolean(bool v) {
    JsonValue value;
    value.type = JsonValue::Type::Boolean;
    value.boolean = v;
    return add(std::move(value));
  }
  // The library reports an integer here only when it has a minus sign. An integer outside the
  // 64-bit range arrives as a float instead, so 18446744073709551616 is later refused as a
  // floating-point number.
  bool number_integer(std::int64_t v) {
    JsonValue value;
    value.type = JsonValue::Type::Signed;
    value.signed_number = v;
    return add(std::move(value));
  }
  bool number_unsigned(std::uint64_t v) {
    JsonValue value;
    value.type = JsonValue::Type::Unsigned;
    value.unsigned_number = v;
    return add(std::move(value));
  }
  bool number_float(double v, const std::string&) {
    JsonValue value;
    value.type = JsonValue::Type::Float;
    value.float_number = v;
    return add(std::move(value));
  }
  bool string(std::string& v) {
    JsonValue value;
    value.type = JsonValue::Type::String;
    value.string = std::move(v);
    return add(std::move(value));
  }
  bool binary(std::vector<std::uint8_t>&) { return false; }
  bool start_object(std::size_t) { return open(JsonValue::Type::Object); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(JsonValue::Type::Array); }
  bool end_array() { return close(); }
  // The name arrives before its value, so it waits here until place() files the value under it.
  bool key(std::string& name) {
    pending_key_ = std::move(name);
    pending_key_position_ = tracker_.now();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view text = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag; keep its description.
    if (auto end = text.find("] "); !text.empty() && text.front() == '[' && end != std::string_view::npos) {
      text.remove_prefix(end + 2);
    }
    error_ = std::string(text);
    return false;
  }

  // The error text alone decides between failure and success; the tree built so far is dropped on
  // failure. Both outcomes are moved out, so this can be called once.
  Result<JsonValue> result() && {
    if (!error_.empty()) return std::unexpected(std::move(error_));
    return std::move(root_);
  }

 private:
  bool open(JsonValue::Type type) {
    // 256 containers may be open at once and the 257th is refused. Destroying a JsonValue recurses
    // through its children, so this also bounds the stack needed to free the tree.
    if (stack_.size() >= max_json_depth) {
      error_ = "the JSON text is nested too deeply" + json_at(tracker_.now());
      return false;
    }
    JsonValue value;
    value.type = type;
    // The container's own name is put aside here, because the keys of its members will overwrite
    // the pending one.
    stack_.push_back({std::move(value), std::move(pending_key_), pending_key_position_});
    return true;
  }
  bool close() {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    frame.value.position = tracker_.now();
    // Brings back the name saved by open(). In {"a":{"b":1}} the pending key is "b" while the
    // inner object is filled; without this step that object would not be filed under "a".
    pending_key_ = std::move(frame.key);
    pending_key_position_ = frame.key_position;
    return place(std::move(frame.value));
  }
  bool add(JsonValue value) {
    value.position = tracker_.now();
    return place(std::move(value));
  }
  // Hands a finished value to the innermost open container, or makes it the root when none is
  // open. For containers, close() must have popped the frame first, or the value would be put into
  // itself.
  bool place(JsonValue value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return true;
    }
    JsonValue& parent = stack_.back().value;
    if (parent.type == JsonValue::Type::Object) {
      parent.members.push_back({std::move(pending_key_), pending_key_position_, std::move(value)});
    } else {
      parent.items.push_back(std::move(value));
    }
    return true;
  }

  // A container still being filled. It owns its value until the closing bracket, so growth of the
  // stack moves frames without leaving pointers into them.
  struct Frame {
    JsonValue value;
    std::string key;  // the member name under which the value goes into its parent
    JsonPosition key_position;
  };
  const PositionTracker& tracker_;
  std::vector<Frame> stack_;
  std::string pending_key_;
  JsonPosition pending_key_position_;
  JsonValue root_;
  std::string error_;
};

std::string quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

// Returns the bare error, which converts to a Result of whatever type the caller yields.
std::unexpected<std::string> type_error(const JsonValue& value, std::string_view what,
                                        std::string_view expected) {
  return std::unexpected("invalid type for " + std::string(what) + ": expected " + std::string(expected) +
                         ", found " + std::string(json_type_name(value)) + json_at(value.position));
}

}  // namespace

// The leading blank lets callers append the place directly to a sentence.
std::string json_at(const JsonPosition& position) {
  return " at line " + std::to_string(position.line) + ", column " + std::to_string(position.column);
}

std::string_view json_type_name(const JsonValue& value) {
  switch (value.type) {
    case JsonValue::Type::Null: return "null";
    case JsonValue::Type::Boolean: return "a boolean";
    case JsonValue::Type::Unsigned: return "an unsigned integer";
    case JsonValue::Type::Signed: return "a negative integer";
    case JsonValue::Type::Float: return "a floating-point number";
    case JsonValue::Type::String: return "a string";
    case JsonValue::Type::Array: return "an array";
    case JsonValue::Type::Object: return "an object";
  }
  return "a value";
}

Result<JsonValue> parse_json(std::string_view text) {
  PositionTracker tracker;
  TreeBuilder builder(tracker);
  const TrackingIterator first(text.data(), &tracker);
  // The end is only compared against and never advanced, so it needs no tracker.
  const TrackingIterator last(text.data() + text.size(), nullptr);
  // The two flags refuse anything but white space after the value, and refuse comments. The
  // returned success flag is not needed, since a syntax error or too deep nesting leaves its text
  // in the builder.
  nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false);
  return std::move(builder).result();
}

Result<JsonRecord> JsonRecord::from(const JsonValue& value, std::string_view what) {
  if (value.type != JsonValue::Type::Object) return type_error(value, what, "an object");
  return JsonRecord(value);
}

// Walks all members instead of stopping at the first match, because a repeat may stand anywhere
// later; the error names the second one's place. Repeats of names that nobody asks for go
// unnoticed.
Result<const JsonValue*> JsonRecord::optional(std::string_view name) const {
  const JsonValue* found = nullptr;
  for (const auto& member : value_->members) {
    if (member.name != name) continue;
    if (found != nullptr) {
      return std::unexpected("duplicate member " + quoted(name) + json_at(member.position));
    }
    found = &member.value;
  }
  return found;
}

Result<const JsonValue*> JsonRecord::required(std::string_view name) const {
  auto found = optional(name);
  if (found && *found == nullptr) {
    // An absent member has no place of its own, so the object's closing bracket is named:
    // {"name":"a"} without "size" reports column 12.
    return std::unexpected("missing member " + quoted(name) + json_at(value_->position));
  }
  return found;
}

Result<std::string> JsonRecord::string(std::string_view name) const {
  auto v = required(name);
  if (!v) return std::unexpected(v.error());
  return json_as_string(**v, quoted(name));
}

Result<std::uint64_t> JsonRecord::unsigned64(std::string_view name) const {
  auto v = required(name);
  if (!v) return std::unexpected(v.error());
  return json_as_unsigned64(**v, quoted(name));
}

Result<std::uint32_t> JsonRecord::unsigned32(std::string_view name) const {
  auto v = required(name);
  if (!v) return std::unexpected(v.error());
  const JsonValue& value = **v;
  // The range is checked before the cast, which would otherwise cut off the high bits and turn
  // 4294967297 into 1.
  if (value.type != JsonValue::Type::Unsigned || value.unsigned_number > std::numeric_limits<std::uint32_t>::max()) {
    return type_error(value, quoted(name), "an unsigned 32-bit integer");
  }
  return static_cast<std::uint32_t>(value.unsigned_number);
}

Result<bool> JsonRecord::boolean(std::string_view name) const {
  auto v = required(name);
  if (!v) return std::unexpected(v.error());
  return json_as_boolean(**v, quoted(name));
}

Result<const std::vector<JsonValue>*> JsonRecord::array(std::string_view name) const {
  auto v = required(name);
  if (!v) return std::unexpected(v.error());
  if ((*v)->type != JsonValue::Type::Array) return type_error(**v, quoted(name), "an array");
  // Points into the tree without copying the items, so it is valid only while the parsed document
  // lives.
  return &(*v)->items;
}

Result<std::string> json_as_string(const JsonValue& value, std::string_view what) {
  if (value.type != JsonValue::Type::String) return type_error(value, what, "a string");
  return value.string;
}

Result<std::uint64_t> json_as_unsigned64(const JsonValue& value, std::string_view what) {
  // Goes by how the number was written: 1.0 is a float and -1 is signed, and neither is converted.
  if (value.type != JsonValue::Type::Unsigned) return type_error(value, what, "an unsigned 64-bit integer");
  return value.unsigned_number;
}

Result<bool> json_as_boolean(const JsonValue& value, std::string_view what) {
  if (value.type != JsonValue::Type::Boolean) return type_error(value, what, "a boolean");
  return value.boolean;
}

}  // namespace qora
