// The page bridge's frame decoding over arbitrary text, checked against the JSON library's own
// parser: a frame is a request (or an answerable bad request) exactly when it is a JSON object
// with one positive integer "id"; a request's command is its "cmd" string and its arguments an
// object that re-encodes to the same text; every answer the host would send is JSON holding the
// same id; a channel argument, when accepted, names a positive channel.
#include <nlohmann/json.hpp>

#include <string>

#include "fuzz_check.hpp"
#include "webview/bridge_frames.hpp"

using qora::fuzz::require;
using Json = nlohmann::json;

namespace {

// The id a host can answer: the one "id" member, a positive integer; 0 otherwise.
std::uint64_t answerable_id(const qora::JsonValue& value) {
  std::uint64_t id = 0;
  int count = 0;
  for (const auto& member : value.members) {
    if (member.name != "id") continue;
    ++count;
    if (member.value.type == qora::JsonValue::Type::Unsigned) id = member.value.unsigned_number;
  }
  return count == 1 ? id : 0;
}

void check_answer(const std::string& frame, std::uint64_t id, bool ok) {
  const Json reply = Json::parse(frame, nullptr, false);
  require(reply.is_object(), "an answer is a JSON object");
  require(reply["id"] == id && reply["ok"] == ok, "an answer carries the request's id and outcome");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = qora::fuzz::as_text(data, size);
  const qora::PageFrame frame = qora::decode_page_frame(text);
  const auto parsed = qora::parse_json(text);
  const bool object = parsed && parsed->type == qora::JsonValue::Type::Object;
  const std::uint64_t id = object ? answerable_id(*parsed) : 0;

  if (std::holds_alternative<qora::IgnoredFrame>(frame)) {
    require(id == 0, "a frame with an answerable id is never ignored");
    return 0;
  }
  require(id != 0, "only a frame with an answerable id is answered");
  require(Json::parse(text, nullptr, false).is_object(), "an answered frame is a JSON object");

  if (const auto* bad = std::get_if<qora::BadPageRequest>(&frame)) {
    require(bad->id == id, "a bad request keeps its id");
    require(bad->error.starts_with("The request is not valid: ") && bad->error.ends_with("."),
            "a bad request's answer is a sentence");
    check_answer(qora::reply_frame(bad->id, std::unexpected(bad->error)), id, false);
    return 0;
  }

  const auto& request = std::get<qora::PageRequest>(frame);
  require(request.id == id, "a request keeps its id");
  require(request.args.type == qora::JsonValue::Type::Object, "arguments are an object");
  const std::string args = qora::json_text(request.args);
  const auto again = qora::parse_json(args);
  require(again.has_value() && qora::json_text(*again) == args, "arguments re-encode to the same text");
  const Json library_cmd = Json::parse(text, nullptr, false)["cmd"];
  require(library_cmd.is_string() && library_cmd.get<std::string>() == request.cmd, "the command is the \"cmd\" string");

  check_answer(qora::reply_frame(request.id, args), id, true);
  check_answer(qora::reply_frame(request.id, std::unexpected("Unknown command: " + request.cmd)), id, false);
  const auto channel = qora::channel_argument(request.args, "onEvent");
  require(channel ? *channel > 0 : !channel.error().empty(), "a channel is positive, a refusal explained");
  if (channel) {
    const Json message = Json::parse(qora::channel_frame(*channel, args), nullptr, false);
    require(message.is_object() && message["channel"] == *channel, "a channel frame names its channel");
  }
  return 0;
}
