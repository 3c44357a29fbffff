#include "verify/verify_run.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

#include "common/handles.hpp"
#include "common/long_path.hpp"
#include "common/os_error.hpp"
#include "common/win_text.hpp"
#include "install/folder_cleanup.hpp"

namespace qora {
namespace {


constexpr std::size_t read_chunk = 1u << 20;

FileFound nothing() { return {}; }
FileFound not_a_plain_file() { return {FileFound::Kind::NotAPlainFile}; }
FileFound unreadable(DWORD error) { return {FileFound::Kind::Unreadable, 0, std::nullopt, os_error_text(error)}; }

bool is_link_or_folder(DWORD attributes) {
  return (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0;
}

// What stands at the folder's `relative` path; the bytes are read into `buffer` and hashed only
// when the size does not already tell.
FileFound look_at(const WidePath& folder, const RecordedFile& file, std::vector<std::uint8_t>& buffer) {
  // The folders on the way, each by its own attributes: a link or junction there is not entered.
  WidePath current = extended_path(folder);
  std::string_view rest = file.relative;
  for (std::size_t cut = rest.find('\\'); cut != std::string_view::npos; cut = rest.find('\\')) {
    current /= path_from_utf8(rest.substr(0, cut));
    rest.remove_prefix(cut + 1);
    const DWORD attributes = ::GetFileAttributesW(current.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      const DWORD error = ::GetLastError();
      return means_gone(error) ? nothing() : unreadable(error);
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return not_a_plain_file();
    // A file where a folder of the path belongs: the recorded file cannot be there.
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return nothing();
  }
  current /= path_from_utf8(rest);

  // The entry itself, as the listing shows it (Wine opens what a Linux link points to even when
  // asked for the link, so the handle alone cannot tell).
  const DWORD attributes = ::GetFileAttributesW(current.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    return means_gone(error) ? nothing() : unreadable(error);
  }
  if (is_link_or_folder(attributes)) return not_a_plain_file();

  // Full sharing: a program that holds the file while allowing others to read does not make it
  // unreadable; one that allows no reading does, and the system says so.
  FileHandle handle(::CreateFileW(current.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN,
                                  nullptr));
  if (!handle) {
    const DWORD error = ::GetLastError();
    return means_gone(error) ? nothing() : unreadable(error);
  }
  // What was opened, in case the entry changed since its attributes were read. The two small
  // queries, not GetFileInformationByHandle, which also asks for the name (slow under Wine).
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  if (!::GetFileInformationByHandleEx(handle.get(), FileBasicInfo, &basic, sizeof basic) ||
      !::GetFileInformationByHandleEx(handle.get(), FileStandardInfo, &standard, sizeof standard)) {
    return unreadable(::GetLastError());
  }
  if (is_link_or_folder(basic.FileAttributes) || standard.Directory) return not_a_plain_file();

  FileFound found{FileFound::Kind::PlainFile};
  found.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
  if (!needs_hash(file, found.size)) return found;
  Sha256 hash;
  for (;;) {
    DWORD read = 0;
    if (!::ReadFile(handle.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr)) {
      return unreadable(::GetLastError());
    }
    if (read == 0) break;
    hash.update(std::span(buffer.data(), read));
  }
  found.sha256 = hash.finish();
  return found;
}

VerifiedFile check(const WidePath& folder, const RecordedFile& file, std::vector<std::uint8_t>& buffer) {
  const FileFound found = look_at(folder, file, buffer);
  return {file.path, classify(file, found), found.error};
}

std::size_t thread_count(const VerifySeams& seams, std::size_t files) {
  std::size_t threads = seams.threads;
  if (threads == 0) threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
  return std::max<std::size_t>(1, std::min(threads, files));
}

}  // namespace

VerifiedFile verify_file(const WidePath& folder, const RecordedFile& file) {
  std::vector<std::uint8_t> buffer(read_chunk);
  return check(folder, file, buffer);
}

Result<std::vector<VerifiedFile>> verify_installation(const WidePath& folder, const VerifySeams& seams) {
  auto record = load_install_record(folder);
  if (!record) return std::unexpected(record.error());
  auto recorded = files_to_verify(*record, path_to_utf8(folder / path_from_utf8(install_record_name)));
  if (!recorded) return std::unexpected(recorded.error());
  // The user's data is theirs: a record that names a file there (no install of ours does) does not
  // make it read.
  std::erase_if(*recorded, [&](const RecordedFile& file) { return in_data_folder(folder, file.relative); });

  std::vector<VerifiedFile> results(recorded->size());
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_lock;
  const auto work = [&] {
    try {
      std::vector<std::uint8_t> buffer(read_chunk);
      for (std::size_t i = next++; i < recorded->size(); i = next++) results[i] = check(folder, (*recorded)[i], buffer);
    } catch (...) {
      // The rest is left to the other workers or abandoned; the caller gets the exception.
      next = recorded->size();
      const std::lock_guard lock(failure_lock);
      if (!failure) failure = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> workers;
    const std::size_t threads = thread_count(seams, recorded->size());
    for (std::size_t i = 1; i < threads; ++i) {
      try {
        workers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // the threads that did start, and this one, do the work
      }
    }
    work();
  }
  if (failure) std::rethrow_exception(failure);
  return results;
}

}  // namespace qora
