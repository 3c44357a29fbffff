// The positioned JSON reader over arbitrary text, compared with the JSON library's own document
// parser: both accept the same texts (except nesting beyond the limit, which only ours refuses),
// and build the same values; positions lie inside the text and advance from one sibling to the
// next; a record reports a member as repeated exactly when its name occurs more than once.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <string>

#include "common/json_record.hpp"
#include "fuzz_check.hpp"

using qora::fuzz::require;
using Json = nlohmann::ordered_json;

namespace {

// Bounds for the positions of one input: `lines` starts at 1 because text without a line feed
// still has one line, and `longest_line` counts bytes without the line feed.
struct Text {
  std::size_t lines = 1;
  std::size_t longest_line = 0;
};

// Strict text order, line first and column only within one line; two equal positions are not
// before each other either way round.
bool before(const qora::JsonPosition& a, const qora::JsonPosition& b) {
  return a.line < b.line || (a.line == b.line && a.column < b.column);
}

// The column is held against the longest line of the whole text, not the line it names, so this is
// a coarse bound. For "[1,\n22]" (2 lines, longest 3) it admits columns up to 4, one past the last
// byte.
void check_position(const qora::JsonPosition& p, const Text& text) {
  require(p.line >= 1 && p.line <= text.lines && p.column <= text.longest_line + 1, "a position lies inside the text");
}

// `ours` against the library's value for the same text. An object keeps its repeated members;
// the library keeps the last value of each name.
void compare(const qora::JsonValue& ours, const Json& theirs, const Text& text) {
  using Type = qora::JsonValue::Type;
  check_position(ours.position, text);
  switch (ours.type) {
    case Type::Null: require(theirs.is_null(), "null is null"); break;
    case Type::Boolean:
      require(theirs.is_boolean() && theirs.get<bool>() == ours.boolean, "a boolean keeps its value");
      break;
    case Type::Unsigned:
      require(theirs.is_number_unsigned() && theirs.get<std::uint64_t>() == ours.unsigned_number,
              "an unsigned number keeps its value");
      break;
    case Type::Signed:
      // The library's is_number_integer() is also true for unsigned numbers, so those have to be
      // ruled out separately.
      require(theirs.is_number_integer() && !theirs.is_number_unsigned() &&
                  theirs.get<std::int64_t>() == ours.signed_number,
              "a negative number keeps its value");
      break;
    case Type::Float:
      require(theirs.is_number_float() && theirs.get<double>() == ours.float_number, "a float keeps its value");
      break;
    case Type::String:
      require(theirs.is_string() && theirs.get_ref<const std::string&>() == ours.string, "a string keeps its value");
      break;
    case Type::Array:
      require(theirs.is_array() && theirs.size() == ours.items.size(), "an array keeps its items");
      for (std::size_t i = 0; i < ours.items.size(); ++i) {
        // A container's position may not come before that of anything in it, though the two may be
        // equal; siblings, checked next, must strictly advance.
        require(!before(ours.position, ours.items[i].position), "an item ends before its array");
        require(i == 0 || before(ours.items[i - 1].position, ours.items[i].position), "items advance");
        compare(ours.items[i], theirs[i], text);
      }
      break;
    case Type::Object: {
      require(theirs.is_object(), "an object is an object");
      qora::JsonRecord record = qora::JsonRecord::from(ours, "the value").value();
      std::map<std::string_view, const qora::JsonMember*> last;
      std::map<std::string_view, std::size_t> count;
      for (std::size_t i = 0; i < ours.members.size(); ++i) {
        const qora::JsonMember& member = ours.members[i];
        check_position(member.position, text);
        require(!before(ours.position, member.value.position), "a member ends before its object");
        require(i == 0 || before(ours.members[i - 1].value.position, member.value.position), "members advance");
        // Later members overwrite earlier ones, so `last` ends up with the value the library
        // keeps. {"a":1,"a":2} leaves one entry, pointing at the 2, with a count of 2, and the
        // record must then refuse to give "a".
        last[member.name] = &member;
        ++count[member.name];
      }
      require(theirs.size() == last.size(), "an object has the same member names");
      for (const auto& [name, member] : last) {
        const auto found = theirs.find(std::string(name));
        require(found != theirs.end(), "a member name is kept");
        compare(member->value, *found, text);
        // The limit is on distinct names, not members; a larger object still has its values
        // compared above, only the lookups are skipped.
        if (count.size() <= 64) {
          auto optional = record.optional(name);
          require(optional.has_value() == (count[name] == 1), "a member is repeated exactly when its name recurs");
          // Compared by address: the record has to hand out the member inside `ours`, not a copy.
          require(!optional || *optional == &member->value, "a member is found by its name");
        }
      }
      break;
    }
  }
}

// Levels of arrays and objects only: 1 gives 0, [] gives 1 and [[1]] gives 2. Values of repeated
// members count too, although compare() descends only into the last of each name.
std::size_t depth_of(const qora::JsonValue& value) {
  std::size_t deepest = 0;
  for (const auto& item : value.items) deepest = std::max(deepest, depth_of(item));
  for (const auto& member : value.members) deepest = std::max(deepest, depth_of(member.value));
  const bool container = value.type == qora::JsonValue::Type::Array || value.type == qora::JsonValue::Type::Object;
  return deepest + (container ? 1 : 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = qora::fuzz::as_text(data, size);
  const auto ours = qora::parse_json(input);
  // Without a callback and with exceptions off, malformed text yields a discarded value instead of
  // a throw.
  const Json theirs = Json::parse(input, nullptr, false);
  if (!ours) {
    require(!ours.error().empty(), "refused JSON has a message");
    // Matches the start of the parser's message, so rewording that message means changing it here
    // as well.
    require(theirs.is_discarded() || ours.error().starts_with("the JSON text is nested too deeply"),
            "only too deep nesting is refused beyond the library's own refusals");
    return 0;
  }
  require(!theirs.is_discarded(), "accepted JSON is JSON");
  // Checked before compare(), whose recursion goes as deep as the value is nested.
  require(depth_of(*ours) <= qora::max_json_depth, "accepted JSON is nested within the limit");
  Text text;
  std::size_t line = 0;
  for (const char c : input) {
    if (c == '\n') {
      ++text.lines;
      line = 0;
    } else {
      // Updated at every byte, so a last line without a line feed counts as well.
      text.longest_line = std::max(text.longest_line, ++line);
    }
  }
  compare(*ours, theirs, text);
  return 0;
}
