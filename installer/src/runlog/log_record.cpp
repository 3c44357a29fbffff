/*
 * Shapes log records and derives stage records from progress events. encode_log_line puts the
 * common members in front of a record's own, while start_fields prepares the members for a run's
 * start. StageLog sits in front of another progress sink: it remembers the open stage and its
 * entry time, and hands finished records to the LogWrite it was given. The last stage has no
 * successor to end it, so the caller must call finish.
 */
#include "runlog/log_record.hpp"

#include <algorithm>
#include <cstdio>
#include <variant>

#include "common/json_text.hpp"
#include "common/product.hpp"

namespace qora {

std::string utc_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // floor rounds towards the past even for times before 1970, so the time of day computed below is
  // not negative.
  const auto ms = floor<milliseconds>(time);
  const auto day = floor<days>(ms);
  const year_month_day date(day);
  const hh_mm_ss clock(ms - day);
  char text[40];
  std::snprintf(text, sizeof(text), "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
  return text;
}

std::string encode_log_line(std::chrono::system_clock::time_point time, std::uint32_t process_id,
                            std::string_view event, const LogFields& fields) {
  LogFields line;
  line["time"] = utc_timestamp(time);
  line["pid"] = process_id;
  line["event"] = std::string(event);
  // A default-constructed LogFields is null, not an object; such a record carries the common
  // members alone.
  if (fields.is_object()) {
    for (auto member = fields.begin(); member != fields.end(); ++member) {
      // The line's own members are already set, so a field called "time", "pid" or "event" is
      // dropped.
      if (!line.contains(member.key())) line[member.key()] = *member;
    }
  }
  return compact_json(line) + "\n";
}

LogFields start_fields(std::string_view program, std::string_view raw_command_line, const RunOptions& options) {
  // Starting from an explicit object makes a run without options log {} and not null.
  LogFields read = LogFields::object();
  const std::pair<const char*, bool> flags[] = {
      {"silent", options.silent}, {"passive", options.passive},          {"update", options.update},
      {"relaunch", options.relaunch}, {"live", options.live}, {"noShortcuts", options.no_shortcuts},
      {"purge", options.purge}, {"verify", options.verify}};
  for (const auto& [name, set] : flags) {
    if (set) read[name] = true;
  }
  if (options.dir_override) read["dir"] = *options.dir_override;
  if (options.installed_dir) read["installedDir"] = *options.installed_dir;
  if (options.parent_pid) read["parent"] = *options.parent_pid;
  if (options.log_file) read["log"] = *options.log_file;
  LogFields fields;
  fields["program"] = std::string(program);
  fields["version"] = std::string(product::version);
  fields["commandLine"] = std::string(raw_command_line);
  fields["options"] = std::move(read);
  return fields;
}

StageLog::StageLog(LogWrite write, MonotonicClock now) : write_(std::move(write)), now_(std::move(now)) {}

ProgressSink StageLog::wrap(ProgressSink inner) {
  return [this, inner = std::move(inner)](ProgressEvent event) {
    // observe must run first, because the event is moved into inner afterwards.
    observe(event);
    inner(std::move(event));
  };
}

void StageLog::observe(const ProgressEvent& event) {
  if (const auto* stage = std::get_if<StageEvent>(&event)) {
    // The previous stage must end before stage_ and entered_ are overwritten, or its name and
    // start time would be lost.
    finish();
    stage_ = stage->stage;
    entered_ = now_();
    LogFields fields;
    fields["stage"] = std::string(setup_stage_name(stage->stage));
    write_("stage", std::move(fields));
    return;
  }
  const auto& files = std::get<FilesEvent>(event);
  // A report without a file name adds nothing to the distinct count but still replaces
  // last_files_.
  if (!files.file.empty()) files_seen_.insert(files.file);
  last_files_ = files;
}

void StageLog::finish() {
  if (!stage_) return;
  const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(now_() - entered_);
  LogFields fields;
  fields["stage"] = std::string(setup_stage_name(*stage_));
  // Clamped before the cast, since a negative duration would turn into a huge unsigned number.
  fields["durationMs"] = static_cast<std::uint64_t>(std::max<std::chrono::milliseconds::rep>(duration.count(), 0));
  // Cleared before writing, so a repeated finish returns at once, even if write_ throws.
  stage_.reset();
  write_("stageEnd", std::move(fields));
}

}  // namespace qora
