#include <windows.h>

#include <algorithm>

#include "common/handles.hpp"
#include "common/os_error.hpp"
#include "common/win_text.hpp"
#include "install/install_record.hpp"
#include "install/kept_backups.hpp"
#include "payload/path_rule.hpp"

namespace qora {
namespace {

namespace fs = std::filesystem;

fs::path list_path(const fs::path& folder) { return folder / path_from_utf8(kept_backups_name); }

std::optional<std::string> read_small_file(const fs::path& path) {
  FileHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::nullopt;
  std::string bytes;
  char chunk[16384];
  for (;;) {
    DWORD read = 0;
    if (!::ReadFile(file.get(), chunk, sizeof chunk, &read, nullptr)) return std::nullopt;
    if (read == 0) break;
    bytes.append(chunk, read);
    if (bytes.size() > max_kept_backups_bytes) return std::nullopt;
  }
  return bytes;
}

bool means_gone(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

}  // namespace

IoResult<void> write_kept_backups(const fs::path& folder, std::span<const std::string> files) {
  const std::string text = format_kept_backups(files);
  const fs::path target = list_path(folder);
  fs::path temporary = target;
  temporary += path_from_utf8(new_file_suffix);
  {
    FileHandle file(
        ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return std::unexpected(os_io_error(::GetLastError()));
    std::size_t written = 0;
    bool ok = true;
    while (ok && written < text.size()) {
      DWORD chunk = 0;
      const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(text.size() - written, 1u << 20));
      ok = ::WriteFile(file.get(), text.data() + written, wanted, &chunk, nullptr) && chunk != 0;
      written += chunk;
    }
    if (!ok || !::FlushFileBuffers(file.get())) {
      const DWORD error = ::GetLastError();
      file.reset();
      ::DeleteFileW(temporary.c_str());
      return std::unexpected(os_io_error(error == ERROR_SUCCESS ? ERROR_WRITE_FAULT : error));
    }
  }
  if (!::MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = ::GetLastError();
    ::DeleteFileW(temporary.c_str());
    return std::unexpected(os_io_error(error));
  }
  return {};
}

Result<void> restore_kept_backups(const fs::path& folder, const Sleep& sleep) {
  const fs::path list = list_path(folder);
  if (::GetFileAttributesW(list.c_str()) == INVALID_FILE_ATTRIBUTES) return {};
  std::optional<std::vector<std::string>> files;
  if (auto bytes = read_small_file(list)) files = parse_kept_backups(*bytes);
  std::vector<std::string> left;
  std::string errors;
  for (const std::string& file : files.value_or(std::vector<std::string>{})) {
    auto relative = safe_relative_path(file);
    if (!relative) continue;
    const fs::path target = folder / path_from_utf8(*relative);
    fs::path backup = target;
    backup += path_from_utf8(backup_suffix);
    DWORD error = ERROR_SUCCESS;
    const bool restored = retry(RetrySchedule::fixed(25), sleep, [&] {
      if (::MoveFileExW(backup.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
      error = ::GetLastError();
      return means_gone(error) && ::GetFileAttributesW(backup.c_str()) == INVALID_FILE_ATTRIBUTES;
    });
    if (restored) continue;
    left.push_back(file);
    if (errors.empty()) errors = os_error_text(error);
  }
  if (left.empty()) {
    ::DeleteFileW(list.c_str());
    return {};
  }
  (void)write_kept_backups(folder, left);
  std::string names;
  for (const std::string& file : left) names += (names.empty() ? "" : ", ") + file;
  return std::unexpected("Setup could not put back the earlier versions of " + names +
                         " that an unfinished run kept with \".qora-old\" added to the name: " + errors +
                         ". Close the program that uses them and try again.");
}

}  // namespace qora
