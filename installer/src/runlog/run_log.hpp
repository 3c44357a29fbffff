#pragma once
// The run log of "/LOG=<file>": records appended to the file as the run goes, each line whole in
// one write, the file shared so that the uninstaller's two processes append to it together. The
// log never changes a run: a file that cannot be opened or written turns the log off, silently.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/handles.hpp"
#include "processes/running_copies.hpp"
#include "runlog/log_record.hpp"

namespace qora {

class RunLog {
 public:
  // Off: writes nothing.
  RunLog() = default;
  // Opens `file` (UTF-8) for appending, creating it when missing; off when there is no file or it
  // cannot be opened.
  explicit RunLog(const std::optional<std::string>& file, SystemClock clock = std::chrono::system_clock::now);

  bool enabled() const { return static_cast<bool>(file_); }
  // Appends one record; a failed or short write turns the log off.
  void write(std::string_view event, LogFields fields = LogFields::object());
  // "failure" with the text the user is shown.
  void failure(std::string_view text);
  // Writes through this log, which must outlive the function.
  LogWrite writer();

 private:
  FileHandle file_;
  SystemClock clock_;
  std::uint32_t process_id_ = 0;
};

// The log file made absolute against the current folder, for a process that runs elsewhere; the
// text unchanged when Windows cannot resolve it.
std::string absolute_log_file(const std::string& file);

// Closes the copies running from the folder as `close_running_copies` does, and logs "appsClosed"
// with their executables' names and whether any had to be terminated; nothing when none ran. A
// failure is logged with its text.
Result<void> close_running_copies_logged(const std::filesystem::path& folder, std::chrono::nanoseconds grace,
                                         CloseSeams seams, RunLog& log);

}  // namespace qora
