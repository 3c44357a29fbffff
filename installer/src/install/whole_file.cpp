/*
 * Replaces a file by writing its new content to a temporary sibling, flushing it, and renaming it
 * over the target. Both entry points share the same three helpers, for naming, writing and
 * renaming. The one-call form does it all in sequence, while the class splits it: construction
 * writes and flushes, publishing renames. Between the two, the open handle carries the state.
 */
#include "install/whole_file.hpp"

#include <windows.h>

#include <algorithm>

#include "common/handles.hpp"
#include "common/os_error.hpp"
#include "install/install_record.hpp"

namespace qora {

namespace {

WidePath temporary_name(const WidePath& file) {
  WidePath temporary = file;
  temporary += std::wstring(new_file_suffix.begin(), new_file_suffix.end());
  return temporary;
}

// Writes all the bytes and flushes them to the disk; the system's error code, or ERROR_SUCCESS.
DWORD write_and_flush(HANDLE out, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    // Capped at 1 MiB, so the cast to DWORD cannot truncate a larger size; 2.5 MiB needs at least
    // three writes.
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    if (!::WriteFile(out, bytes.data(), wanted, &written, nullptr)) return ::GetLastError();
    // A success that wrote nothing would otherwise repeat this loop forever.
    if (written == 0) return ERROR_WRITE_FAULT;
    bytes.remove_prefix(written);
  }
  // Flushed before the rename: after a power cut the name never stands for unwritten bytes.
  if (!::FlushFileBuffers(out)) return ::GetLastError();
  return ERROR_SUCCESS;
}

DWORD rename_with_retries(const WidePath& from, const WidePath& to, const Sleep& sleep) {
  // Overwritten by each failed attempt, so the caller gets the last attempt's error.
  DWORD error = ERROR_SUCCESS;
  const bool renamed = retry(RetrySchedule::fixed(25), sleep, [&] {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    error = ::GetLastError();
    return false;
  });
  return renamed ? ERROR_SUCCESS : error;
}

}  // namespace

IoResult<void> write_file_whole(const WidePath& file, std::string_view bytes, const Sleep& sleep,
                                const std::function<void()>& before_rename) {
  const WidePath temporary = temporary_name(file);
  const auto fail = [&](DWORD error) {
    ::DeleteFileW(temporary.c_str());
    return std::unexpected(os_io_error(error));
  };
  {
    // Opened without sharing, so this scope must close it before the rename, which would otherwise
    // hit a sharing violation.
    FileHandle out(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                 nullptr));
    if (!out) return fail(::GetLastError());
    if (const DWORD error = write_and_flush(out.get(), bytes); error != ERROR_SUCCESS) return fail(error);
  }
  if (before_rename) before_rename();
  if (const DWORD error = rename_with_retries(temporary, file, sleep); error != ERROR_SUCCESS) return fail(error);
  return {};
}

// Failure is recorded in error_, not thrown. temporary_ is built from file_, since the parameter
// has been moved from; file_ must stay declared first.
PreparedWholeFile::PreparedWholeFile(WidePath file, std::string_view bytes)
    : file_(std::move(file)), temporary_(temporary_name(file_)) {
  // Shared for deletion, so that it can be renamed while open; never for writing, so that its
  // bytes stay the ones flushed.
  FileHandle out(::CreateFileW(temporary_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out) {
    error_ = ::GetLastError();
    return;
  }
  if (const DWORD error = write_and_flush(out.get(), bytes); error != ERROR_SUCCESS) {
    error_ = error;
    out.reset();
    ::DeleteFileW(temporary_.c_str());
    return;
  }
  // Set only on success: holding a handle is what marks the content as ready.
  temporary_file_ = std::move(out);
}

PreparedWholeFile::~PreparedWholeFile() {
  // Empty after a failure or a publish, when there is nothing left to delete.
  if (!temporary_file_) return;
  temporary_file_.reset();
  ::DeleteFileW(temporary_.c_str());
}

IoResult<void> PreparedWholeFile::publish(const Sleep& sleep) {
  // After an earlier publish error_ is still ERROR_SUCCESS, so a second call reports
  // ERROR_FILE_NOT_FOUND.
  if (!temporary_file_) return std::unexpected(os_io_error(error_ == ERROR_SUCCESS ? ERROR_FILE_NOT_FOUND : error_));
  const DWORD error = rename_with_retries(temporary_, file_, sleep);
  // Released on either outcome; kept open, it would go on denying writers access to the renamed
  // file.
  temporary_file_.reset();
  if (error != ERROR_SUCCESS) {
    ::DeleteFileW(temporary_.c_str());
    return std::unexpected(os_io_error(error));
  }
  return {};
}

}  // namespace qora
