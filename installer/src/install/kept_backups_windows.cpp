#include <windows.h>

#include <algorithm>

#include "common/handles.hpp"
#include "common/os_error.hpp"
#include "common/win_text.hpp"
#include "install/install_record.hpp"
#include "install/kept_backups.hpp"
#include "install/whole_file.hpp"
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

}  // namespace

IoResult<void> write_kept_backups(const fs::path& folder, std::span<const std::string> files) {
  return write_file_whole(list_path(folder), format_kept_backups(files));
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
