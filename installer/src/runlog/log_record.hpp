#pragma once
// The run log's records: one compact JSON object per line, and the stage records derived from a
// run's progress reports. Platform-free: the writer that puts the lines into the file lives apart.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "cli/run_options.hpp"
#include "common/retry.hpp"
#include "ui/run_records.hpp"

namespace qora {

// A record's own members, an object; they follow "time", "pid" and "event" in the line.
using LogFields = nlohmann::ordered_json;
// Writes one record; the run log's writer, or anything that collects records in tests.
using LogWrite = std::function<void(std::string_view event, LogFields fields)>;
using SystemClock = std::function<std::chrono::system_clock::time_point()>;

// "2026-12-15T12:13:14.123Z": UTC, milliseconds, truncated (never rounded up into the next second).
std::string utc_timestamp(std::chrono::system_clock::time_point time);

// {"time":…,"pid":…,"event":…,<fields>} and a line feed. Text that is not valid UTF-8 becomes
// U+FFFD, and control characters are escaped, so that a record is always exactly one line.
std::string encode_log_line(std::chrono::system_clock::time_point time, std::uint32_t process_id,
                            std::string_view event, const LogFields& fields);

// The "start" record's fields: the program, its version, the raw command line and the options read
// (the switches that are set, the texts that are given).
LogFields start_fields(std::string_view program, std::string_view raw_command_line, const RunOptions& options);

// Turns a run's progress reports into records: "stage" with its name when one is entered, and
// "stageEnd" with the name and "durationMs" when it is left (the next stage entered or `finish`).
// Also keeps what the files reports said, for the caller's summary.
class StageLog {
 public:
  explicit StageLog(LogWrite write, MonotonicClock now = real_monotonic_now);
  StageLog(const StageLog&) = delete;
  StageLog& operator=(const StageLog&) = delete;

  // Notes each event, then passes it on to `inner`. The sink refers to this object.
  ProgressSink wrap(ProgressSink inner = discard_progress());
  void observe(const ProgressEvent& event);
  // Ends the open stage, if any.
  void finish();

  // The last files report, and how many distinct files the reports named.
  const std::optional<FilesEvent>& last_files() const { return last_files_; }
  std::size_t distinct_files() const { return files_seen_.size(); }

 private:
  LogWrite write_;
  MonotonicClock now_;
  std::optional<SetupStage> stage_;
  std::chrono::steady_clock::time_point entered_{};
  std::optional<FilesEvent> last_files_;
  std::unordered_set<std::string> files_seen_;
};

}  // namespace qora
