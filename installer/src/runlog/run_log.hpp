#pragma once
// The run log of "/LOG=<file>": records appended to the file as the run goes, each line whole in
// one write, the file shared so that the uninstaller's two processes append to it together. The
// log never changes a run: a file that cannot be opened or written turns the log off, silently.
// One log may be written from several threads (the window's commands run on a pool).
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "cleanup/leftovers.hpp"
#include "common/handles.hpp"
#include "common/wide_path.hpp"
#include "processes/running_copies.hpp"
#include "install/update_rules.hpp"
#include "runlog/log_record.hpp"

namespace qora {

class RunLog {
 public:
  // Off: writes nothing.
  RunLog() = default;
  // Opens `file` (UTF-8) for appending, creating it when missing; off when there is no file or it
  // cannot be opened.
  explicit RunLog(const std::optional<std::string>& file, SystemClock clock = std::chrono::system_clock::now);
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  // A log that is always off, for callers that were given none.
  static RunLog& off();

  bool enabled() const;
  // Appends one record; a failed or short write turns the log off.
  void write(std::string_view event, LogFields fields = LogFields::object());
  // As `write`, for the last line of defence, which may run while the failing thread holds the
  // log: waits for the log at most about a second; false when it could not write.
  bool try_write(std::string_view event, LogFields fields);
  // "failure" with the text the user is shown.
  void failure(std::string_view text);
  // Writes through this log, which must outlive the function.
  LogWrite writer();

 private:
  mutable std::mutex lock_;
  FileHandle file_;
  SystemClock clock_;
  std::uint32_t process_id_ = 0;
};

// The log file made absolute against the current folder, for a process that runs elsewhere; the
// text unchanged when Windows cannot resolve it.
std::string absolute_log_file(const std::string& file);

// "folder": the folder a run acts on and why that one ("switch", "registered", "default",
// "uninstaller").
void log_folder(RunLog& log, const WidePath& folder, std::string_view why);

// What a successful install did: "files" (placed, from the install record in `folder`, and bytes),
// "registered" (the uninstall entry's key and version) and a "warning" for each warning.
void log_install_result(RunLog& log, const StageLog& stages, const WidePath& folder,
                        const std::vector<std::string>& warnings);

// "updateRefused": why an update setup did not apply ("reason": "notInstalled", "otherVersion",
// "noHashes" or "sourceDiffers"; "text"; "files": the first installed files that differ).
void log_update_refusal(RunLog& log, const UpdateRefusal& refusal);

// The files that the folder's install record lists, and the record itself, with their sizes: read
// before an uninstall (only when the log is on), so that its log can give the bytes it removed.
struct ListedFile {
  WidePath path;
  std::uint64_t size = 0;
};
std::vector<ListedFile> listed_files(const RunLog& log, const WidePath& folder);

// What a successful uninstall did: "files" (removed, their bytes, and the files left for the
// after-exit clean-up). `before`: `listed_files` from before the run.
void log_uninstall_result(RunLog& log, const StageLog& stages, const UninstallOutcome& outcome,
                          const std::vector<ListedFile>& before);

// Closes the copies running from the folder as `close_running_copies` does, and logs "appsClosed"
// with their executables' names and whether any had to be terminated; nothing when none ran. The
// caller logs a failure, as it logs every other.
Result<void> close_running_copies_logged(const WidePath& folder, std::chrono::nanoseconds grace,
                                         CloseSeams seams, RunLog& log);

// The same around another closing of the folder's copies: `close` is given `seams` with their
// terminate function watched.
Result<void> close_logged(const WidePath& folder, CloseSeams seams, RunLog& log,
                          const std::function<Result<void>(const CloseSeams&)>& close);

}  // namespace qora
