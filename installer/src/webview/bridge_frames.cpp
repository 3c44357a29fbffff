/*
 * Sorts the text frames that come from the page and builds those that go back. decode_page_frame
 * judges a frame in stages: without an object and a usable id it is ignored, a later fault becomes
 * a BadPageRequest that carries the id, and the rest becomes a PageRequest. Outgoing frames are
 * joined as strings, so a value that is already JSON text goes in as it stands, while plain text
 * passes through json_string_literal first. The functions share no state.
 */
#include "webview/bridge_frames.hpp"

#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
namespace qora {
namespace {

// A positive integer id, given once; nothing otherwise.
std::uint64_t request_id(const JsonRecord& record) {
  auto id = record.optional("id");
  // A repeated "id" makes the lookup fail and an absent one gives a null pointer. Both end as 0,
  // which decode_page_frame reads as no usable id, so an explicit 0 is ignored too.
  if (!id || *id == nullptr) return 0;
  const JsonValue& value = **id;
  return value.type == JsonValue::Type::Unsigned ? value.unsigned_number : 0;
}

void append_json(std::string& out, const JsonValue& value) {
  switch (value.type) {
    case JsonValue::Type::Null: out += "null"; break;
    case JsonValue::Type::Boolean: out += value.boolean ? "true" : "false"; break;
    case JsonValue::Type::Unsigned: out += std::to_string(value.unsigned_number); break;
    case JsonValue::Type::Signed: out += std::to_string(value.signed_number); break;
    // The library's dump keeps 2.5 as 2.5, where std::to_string would write 2.500000.
    case JsonValue::Type::Float: out += nlohmann::json(value.float_number).dump(); break;
    case JsonValue::Type::String: out += json_string_literal(value.string); break;
    case JsonValue::Type::Array:
      out += '[';
      for (std::size_t i = 0; i < value.items.size(); ++i) {
        if (i > 0) out += ',';
        append_json(out, value.items[i]);
      }
      out += ']';
      break;
    case JsonValue::Type::Object:
      out += '{';
      for (std::size_t i = 0; i < value.members.size(); ++i) {
        if (i > 0) out += ',';
        out += json_string_literal(value.members[i].name);
        out += ':';
        append_json(out, value.members[i].value);
      }
      out += '}';
      break;
  }
}

}  // namespace

PageFrame decode_page_frame(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || parsed->type != JsonValue::Type::Object) return IgnoredFrame{};
  auto record = JsonRecord::from(*parsed, "the request");
  const std::uint64_t id = request_id(*record);
  if (id == 0) return IgnoredFrame{};

  auto cmd = record->string("cmd");
  // From here on the id is known, so a fault is answered under it instead of being ignored.
  if (!cmd) return BadPageRequest{id, "The request is not valid: " + cmd.error() + "."};
  auto args = record->optional("args");
  if (!args) return BadPageRequest{id, "The request is not valid: " + args.error() + "."};
  PageRequest request{id, std::move(*cmd), {}};
  // Set before "args" is looked at, so that a request without arguments still holds an object and
  // prints as {}.
  request.args.type = JsonValue::Type::Object;
  if (*args != nullptr) {
    if ((*args)->type != JsonValue::Type::Object) {
      return BadPageRequest{id, "The request is not valid: \"args\" must be an object" + json_at((*args)->position) + "."};
    }
    // The lookup above has refused a repeated "args", so at most one member matches. Its value is
    // moved out of the local parse result, so position and type have to be read before this loop.
    for (auto& member : parsed->members) {
      if (member.name == "args") request.args = std::move(member.value);
    }
  }
  return request;
}

std::string reply_frame(std::uint64_t id, const CommandReply& reply) {
  std::string out = "{\"id\":" + std::to_string(id);
  if (reply) {
    out += ",\"ok\":true,\"value\":";
    // An empty reply would leave nothing after "value": and break the frame, so it becomes null:
    // id 8 gives {"id":8,"ok":true,"value":null}. Other text is inserted without escaping and must
    // be one complete JSON value.
    out += reply->empty() ? std::string_view("null") : std::string_view(*reply);
  } else {
    out += ",\"ok\":false,\"error\":";
    out += json_string_literal(reply.error());
  }
  out += '}';
  return out;
}

std::string channel_frame(std::uint64_t channel, std::string_view message) {
  std::string out = "{\"channel\":" + std::to_string(channel) + ",\"message\":";
  out += message;
  out += '}';
  return out;
}

std::string notice_frame(std::string_view notice) { return "{\"notice\":" + json_string_literal(notice) + "}"; }

Result<std::uint64_t> channel_argument(const JsonValue& args, std::string_view name) {
  auto record = JsonRecord::from(args, "the arguments");
  if (!record) return std::unexpected(record.error());
  auto member = record->required(name);
  if (!member) return std::unexpected(member.error());
  // Every other fault names the argument, so that the message says which channel is wrong.
  const auto invalid = [&] {
    return std::unexpected("invalid \"" + std::string(name) + "\": expected {\"channel\": n} with n a positive integer" +
                           json_at((*member)->position));
  };
  auto channel = JsonRecord::from(**member, name);
  if (!channel) return invalid();
  auto number = channel->unsigned64("channel");
  // 0 is a valid unsigned number, so {"channel":0} needs this test of its own to be refused.
  if (!number || *number == 0) return invalid();
  return *number;
}

std::string json_text(const JsonValue& value) {
  std::string out;
  append_json(out, value);
  return out;
}

}  // namespace qora
