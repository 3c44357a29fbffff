#pragma once
// The frames of the page bridge (docs/bridge-protocol.md), each one JSON object in a text frame.
// Page to host: requests {"id", "cmd", "args"}. Host to page: replies {"id", "ok", "value"|"error"},
// channel messages {"channel", "message"} and notices {"notice"}.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.hpp"
#include "common/json_record.hpp"

namespace qora {

// A command's answer: the JSON text of the reply's value (empty counts as null), or the error
// text that the page shows.
using CommandReply = Result<std::string>;

struct PageRequest {
  std::uint64_t id = 0;
  std::string cmd;
  JsonValue args;  // always an object; {} when the request has none
};

// A request that carries a usable id but cannot be carried out; it is answered with the error.
struct BadPageRequest {
  std::uint64_t id = 0;
  std::string error;
};

// Frames that are not a JSON object, or have no positive integer "id" (given once), are ignored:
// nothing could be answered.
struct IgnoredFrame {};

using PageFrame = std::variant<IgnoredFrame, PageRequest, BadPageRequest>;

PageFrame decode_page_frame(std::string_view text);

std::string reply_frame(std::uint64_t id, const CommandReply& reply);
// `message` is JSON text, placed as the value of "message".
std::string channel_frame(std::uint64_t channel, std::string_view message);
std::string notice_frame(std::string_view notice);

// The channel number that the argument `name` of a request's args names ({"channel": n}, n a
// positive integer); an argument error otherwise.
Result<std::uint64_t> channel_argument(const JsonValue& args, std::string_view name);

// Compact JSON text of a parsed value (member order and repeats kept).
std::string json_text(const JsonValue& value);

}  // namespace qora
