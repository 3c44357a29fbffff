/*
 * Keeps the latest progress of a run and builds the JSON that tells a page about it. Messages are
 * parsed only to read their event name; what is kept is the original text, so it can be sent again
 * unchanged.
 */
#include "webview/run_record.hpp"

#include "common/json_record.hpp"
#include "common/json_text.hpp"

namespace qora {

RunRecord::RunRecord(std::string cmd, std::string request) : cmd_(std::move(cmd)), request_(std::move(request)) {}

void RunRecord::note_message(std::string_view message) {
  auto parsed = parse_json(message);
  if (!parsed || parsed->type != JsonValue::Type::Object) return;
  auto record = JsonRecord::from(*parsed, "the message");
  auto event = record->string("event");
  if (!event) return;
  if (*event == "stage") {
    stage_ = std::string(message);
  } else if (*event == "files") {
    files_ = std::string(message);
  }
}

void RunRecord::finish(CommandReply reply) { reply_ = std::move(reply); }

std::vector<std::string> RunRecord::kept_messages() const {
  std::vector<std::string> out;
  if (stage_) out.push_back(*stage_);
  if (files_) out.push_back(*files_);
  return out;
}

std::string RunRecord::info() const {
  // The request is already JSON text and goes in as it is, while the command is plain text and
  // needs quoting; an empty request becomes null, since nothing after the colon would be invalid
  // JSON.
  return "{\"cmd\":" + json_string_literal(cmd_) +
         ",\"request\":" + (request_.empty() ? std::string("null") : request_) +
         ",\"finished\":" + (finished() ? "true" : "false") + "}";
}

std::string window_info(WindowKind kind, const RunRecord* run) {
  // WindowKind::Page has no flag of its own: it shows as both flags being false.
  return std::string("{\"appWindow\":") + (kind == WindowKind::AppWindow ? "true" : "false") +
         ",\"tab\":" + (kind == WindowKind::Tab ? "true" : "false") + ",\"run\":" +
         (run != nullptr ? run->info() : std::string("null")) + "}";
}

}  // namespace qora
