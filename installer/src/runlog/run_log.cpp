#include "runlog/run_log.hpp"

#include <windows.h>

#include <algorithm>

#include "common/win_text.hpp"

namespace qora {

RunLog::RunLog(const std::optional<std::string>& file, SystemClock clock)
    : clock_(std::move(clock)), process_id_(::GetCurrentProcessId()) {
  if (!file) return;
  // Only FILE_APPEND_DATA: every write lands at the end of the file, whoever else appends.
  file_.reset(::CreateFileW(to_wide(*file).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

void RunLog::write(std::string_view event, LogFields fields) {
  if (!file_) return;
  const std::string line = encode_log_line(clock_(), process_id_, event, fields);
  DWORD written = 0;
  if (!::WriteFile(file_.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr) ||
      written != line.size()) {
    file_.reset();
  }
}

void RunLog::failure(std::string_view text) {
  LogFields fields;
  fields["text"] = std::string(text);
  write("failure", std::move(fields));
}

LogWrite RunLog::writer() {
  return [this](std::string_view event, LogFields fields) { write(event, std::move(fields)); };
}

std::string absolute_log_file(const std::string& file) {
  const std::wstring wide = to_wide(file);
  const DWORD needed = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return file;
  std::wstring full(needed, L'\0');
  const DWORD length = ::GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) return file;
  full.resize(length);
  return path_to_utf8(std::filesystem::path(full));
}

Result<void> close_running_copies_logged(const std::filesystem::path& folder, std::chrono::nanoseconds grace,
                                         CloseSeams seams, RunLog& log) {
  LogFields names = LogFields::array();
  if (log.enabled()) {
    for (const RunningCopy& copy : find_running_copies(folder)) {
      if (std::ranges::find(seams.spared_process_ids, copy.process_id) != seams.spared_process_ids.end()) continue;
      names.push_back(path_to_utf8(copy.image.filename()));
    }
  }
  bool terminated = false;
  seams.terminate = [&terminated, terminate = std::move(seams.terminate)](HANDLE process) {
    terminated = true;
    terminate(process);
  };
  auto closed = close_running_copies(folder, grace, seams);
  if (!names.empty()) {
    LogFields fields;
    fields["names"] = std::move(names);
    fields["terminated"] = terminated;
    fields["closed"] = static_cast<bool>(closed);
    log.write("appsClosed", std::move(fields));
  }
  if (!closed) log.failure(closed.error());
  return closed;
}

}  // namespace qora
