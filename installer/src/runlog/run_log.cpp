/*
 * Appends records to the run's log file and gathers the facts for the records around closing apps,
 * installing and uninstalling. Threads share file_ and process-wide writing through one mutex,
 * lock_; an empty file_ means logging is off, and the helpers then skip the lookups made just for
 * the log. For an uninstall, listed_files has to run before the files are deleted, because
 * log_uninstall_result compares its list with what is still on disk.
 */
#include "runlog/run_log.hpp"

#include <windows.h>

#include <algorithm>

#include "common/win_text.hpp"
#include "install/folder_cleanup.hpp"
#include "payload/path_rule.hpp"
#include "registry/registry_names.hpp"

namespace qora {

RunLog::RunLog(const std::optional<std::string>& file, SystemClock clock)
    : clock_(std::move(clock)), process_id_(::GetCurrentProcessId()) {
  if (!file) return;
  // Only FILE_APPEND_DATA: every write lands at the end of the file, whoever else appends.
  file_.reset(::CreateFileW(to_wide(*file).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

RunLog& RunLog::off() {
  // One shared log without a file, created on the first call; its writes return without doing
  // anything.
  static RunLog log;
  return log;
}

bool RunLog::enabled() const {
  // The lock is needed even for this read, as a failing write on another thread may reset file_.
  const std::lock_guard hold(lock_);
  return static_cast<bool>(file_);
}

void RunLog::write(std::string_view event, LogFields fields) {
  // Held from reading the clock until the bytes are written, so records from several threads do
  // not interleave.
  const std::lock_guard hold(lock_);
  if (!file_) return;
  const std::string line = encode_log_line(clock_(), process_id_, event, fields);
  DWORD written = 0;
  if (!::WriteFile(file_.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr) ||
      written != line.size()) {
    // A failed or short write closes the log for good: later writes return early and enabled()
    // turns false.
    file_.reset();
  }
}

// Waits for the lock for a limited time, about one second (100 tries, 10 ms apart), so that a
// process being ended is not held up by a thread that keeps it. The result tells the caller
// whether the whole line was written. Unlike write, a failure here leaves file_ open.
bool RunLog::try_write(std::string_view event, LogFields fields) {
  std::unique_lock hold(lock_, std::try_to_lock);
  for (int i = 0; i < 100 && !hold.owns_lock(); ++i) {
    ::Sleep(10);
    hold.try_lock();
  }
  if (!hold.owns_lock() || !file_) return false;
  const std::string line = encode_log_line(clock_(), process_id_, event, fields);
  DWORD written = 0;
  return ::WriteFile(file_.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr) &&
         written == line.size();
}

void RunLog::failure(std::string_view text) {
  LogFields fields;
  fields["text"] = std::string(text);
  write("failure", std::move(fields));
}

LogWrite RunLog::writer() {
  // The returned function holds a pointer to this log, which must therefore outlive it.
  return [this](std::string_view event, LogFields fields) { write(event, std::move(fields)); };
}

std::string absolute_log_file(const std::string& file) {
  const std::wstring wide = to_wide(file);
  // With no buffer the call returns the size including the final NUL; on success the second call
  // returns the length without it. For C:\a\l.txt that is 11, then 10. A length of needed or more
  // means that the path has outgrown the buffer meanwhile, and the text is returned as given.
  const DWORD needed = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return file;
  std::wstring full(needed, L'\0');
  const DWORD length = ::GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) return file;
  full.resize(length);
  return path_to_utf8(WidePath(full));
}

Result<void> close_running_copies_logged(const WidePath& folder, std::chrono::nanoseconds grace,
                                         CloseSeams seams, RunLog& log) {
  return close_logged(folder, std::move(seams), log,
                      [&](const CloseSeams& watched) { return close_running_copies(folder, grace, watched); });
}

// Runs `close` with a watched copy of the seams and logs what it did. The caller gets the result
// of `close` unchanged.
Result<void> close_logged(const WidePath& folder, CloseSeams seams, RunLog& log,
                          const std::function<Result<void>(const CloseSeams&)>& close) {
  LogFields names = LogFields::array();
  // The names must be collected before closing, while the copies still run. Spared processes are
  // left out.
  if (log.enabled()) {
    for (const RunningCopy& copy : find_running_copies(folder)) {
      if (std::ranges::find(seams.spared_process_ids, copy.process_id) != seams.spared_process_ids.end()) continue;
      names.push_back(path_to_utf8(copy.image.filename()));
    }
  }
  bool terminated = false;
  // The original function is moved into the lambda before the assignment replaces it. The lambda
  // refers to the local `terminated`, so `close` must not keep the seams beyond its return. The
  // flag records that termination was tried, not that it worked.
  seams.terminate = [&terminated, terminate = std::move(seams.terminate)](HANDLE process) {
    terminated = true;
    terminate(process);
  };
  auto closed = close(seams);
  // A failed close is logged too, with "closed" false; if no copy was found there is no record.
  if (!names.empty()) {
    LogFields fields;
    fields["names"] = std::move(names);
    fields["terminated"] = terminated;
    fields["closed"] = static_cast<bool>(closed);
    log.write("appsClosed", std::move(fields));
  }
  return closed;
}

void log_folder(RunLog& log, const WidePath& folder, std::string_view why) {
  LogFields fields;
  fields["path"] = path_to_utf8(folder);
  fields["why"] = std::string(why);
  log.write("folder", std::move(fields));
}

void log_install_result(RunLog& log, const StageLog& stages, const WidePath& folder,
                        const std::vector<std::string>& warnings) {
  if (!log.enabled()) return;
  const auto record = read_install_record(folder);
  // Without any files report there is no "files" record, but the registration and the warnings are
  // still logged.
  if (const auto& files = stages.last_files()) {
    LogFields placed;
    // Files reports come at most every 60 ms: the install record counts the files placed.
    placed["placed"] = record ? record->files.size() : stages.distinct_files();
    placed["bytes"] = files->total;
    log.write("files", std::move(placed));
  }
  LogFields registered;
  registered["key"] = "HKCU\\" + registry_names::uninstall_key();
  if (record) registered["version"] = record->version;
  log.write("registered", std::move(registered));
  for (const std::string& warning : warnings) {
    LogFields fields;
    fields["text"] = warning;
    log.write("warning", std::move(fields));
  }
}

void log_update_refusal(RunLog& log, const UpdateRefusal& refusal) {
  LogFields fields;
  fields["reason"] = std::string(update_refusal_name(refusal.reason));
  fields["text"] = refusal.text;
  fields["files"] = refusal.files;
  log.write("updateRefused", std::move(fields));
}

std::vector<ListedFile> listed_files(const RunLog& log, const WidePath& folder) {
  std::vector<ListedFile> files;
  if (!log.enabled()) return files;
  // The install record itself comes first, so its size is included even if it cannot be read.
  std::vector<std::string> names{"install.json"};
  if (auto record = read_install_record(folder)) names.insert(names.end(), record->files.begin(), record->files.end());
  for (const std::string& name : names) {
    // Only what the path rule accepts: a record names nothing outside the folder.
    auto safe = safe_relative_path(name);
    if (!safe) continue;
    const WidePath path = folder / path_from_utf8(*safe);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    // Files that are already missing are skipped, so they cannot count later as removed by this
    // run.
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) continue;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    files.push_back({path, (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow});
  }
  return files;
}

void log_uninstall_result(RunLog& log, const StageLog& stages, const UninstallOutcome& outcome,
                          const std::vector<ListedFile>& before) {
  if (!stages.last_files()) return;
  // Every listed file is reported in turn; those still in use wait for the after-exit clean-up.
  const std::size_t left = outcome.leftover_paths.size();
  std::uint64_t bytes = 0;
  for (const ListedFile& file : before) {
    // A file whose attributes can no longer be read counts as gone, and the size noted beforehand
    // is added.
    if (::GetFileAttributesW(file.path.c_str()) == INVALID_FILE_ATTRIBUTES) bytes += file.size;
  }
  LogFields fields;
  // Both counts are unsigned, so the comparison prevents wrapping: 3 files reported with 5 left
  // gives 0.
  fields["removed"] = stages.distinct_files() > left ? stages.distinct_files() - left : 0;
  fields["bytes"] = bytes;
  fields["leftForCleanup"] = left;
  log.write("files", std::move(fields));
}

}  // namespace qora
