#include <windows.h>

#include <algorithm>

#include "cleanup/delete_path.hpp"
#include "common/handles.hpp"
#include "common/os_error.hpp"
#include "common/win_text.hpp"
#include "install/folder_cleanup.hpp"
#include "install/install_record.hpp"
#include "install/kept_backups.hpp"
#include "install/whole_file.hpp"
#include "payload/path_rule.hpp"

namespace qora {
namespace {


WidePath list_path(const WidePath& folder) { return folder / path_from_utf8(kept_backups_name); }

std::optional<std::string> read_small_file(const WidePath& path) {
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

// How the road from the install folder to `relative` (the last component excluded) stands.
struct Way {
  enum { Clear, Gone, Link } state = Clear;
  std::string link;  // with Link: the first step that is a link, relative to the folder
};

// The sweep's rule (`reaches_without_links`): nothing is done to a file through a link. When the
// road is not clear, the first step that is no plain folder says why: a link or junction (the
// file is left as it is, and said so), or a file or nothing at all (what was listed is gone).
Way way_to(const WidePath& folder, std::string_view relative) {
  if (reaches_without_links(folder, relative, false)) return {};
  for (std::size_t end = relative.find('\\'); end != std::string_view::npos; end = relative.find('\\', end + 1)) {
    const std::string step(relative.substr(0, end));
    const DWORD attributes = ::GetFileAttributesW((folder / path_from_utf8(step)).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) break;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return {Way::Link, step};
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) break;
  }
  return {Way::Gone, {}};
}

}  // namespace

std::optional<KeptFiles> read_kept_backups(const WidePath& folder) {
  auto bytes = read_small_file(list_path(folder));
  if (!bytes) return std::nullopt;
  return parse_kept_backups(*bytes);
}

IoResult<void> write_kept_backups(const WidePath& folder, std::span<const std::string> backups,
                                  std::span<const std::string> placed) {
  return write_file_whole(list_path(folder), format_kept_backups(backups, placed));
}

Result<void> restore_kept_backups(const WidePath& folder, const Sleep& sleep) {
  const WidePath list = list_path(folder);
  if (::GetFileAttributesW(list.c_str()) == INVALID_FILE_ATTRIBUTES) return {};
  std::optional<KeptFiles> files;
  if (auto bytes = read_small_file(list)) files = parse_kept_backups(*bytes);
  if (!files) files.emplace();
  KeptFiles left;
  UnsettledKeptFiles unsettled;
  // The listed file's road, relative and full; none when nothing is to be done for it.
  const auto road = [&](const std::string& file, std::vector<std::string>& kept) -> std::optional<WidePath> {
    auto relative = safe_relative_path(file);
    if (!relative) return std::nullopt;
    const Way way = way_to(folder, *relative);
    if (way.state == Way::Gone) return std::nullopt;
    if (way.state == Way::Link) {
      kept.push_back(file);
      unsettled.behind_links.push_back(file);
      if (std::ranges::find(unsettled.links, way.link) == unsettled.links.end()) unsettled.links.push_back(way.link);
      return std::nullopt;
    }
    return folder / path_from_utf8(*relative);
  };

  // New files first: they are of a version that never completed. A folder in their place now is
  // not what the run placed.
  std::vector<std::string> deleted;
  for (const std::string& file : files->placed) {
    const auto target = road(file, left.placed);
    if (!target) continue;
    DWORD error = ERROR_SUCCESS;
    const bool gone = retry(RetrySchedule::fixed(25), sleep, [&] {
      const DWORD attributes = ::GetFileAttributesW(target->c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return true;
      if (::DeleteFileW(target->c_str())) return true;
      error = ::GetLastError();
      return means_gone(error);
    });
    if (gone) {
      deleted.push_back(file);
      continue;
    }
    left.placed.push_back(file);
    unsettled.held_placed.push_back(file);
    if (unsettled.placed_error.empty()) unsettled.placed_error = os_error_text(error);
  }
  // The folders those files were alone in (folders that hold anything, links and the "data"
  // folder stay).
  prune_empty_folders(folder, deleted, DataFolder::Keep);

  for (const std::string& file : files->backups) {
    const auto target = road(file, left.backups);
    if (!target) continue;
    WidePath backup = *target;
    backup += path_from_utf8(backup_suffix);
    DWORD error = ERROR_SUCCESS;
    const bool restored = retry(RetrySchedule::fixed(25), sleep, [&] {
      if (::MoveFileExW(backup.c_str(), target->c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
      error = ::GetLastError();
      return means_gone(error) && ::GetFileAttributesW(backup.c_str()) == INVALID_FILE_ATTRIBUTES;
    });
    if (restored) continue;
    left.backups.push_back(file);
    unsettled.held_backups.push_back(file);
    if (unsettled.backups_error.empty()) unsettled.backups_error = os_error_text(error);
  }
  if (unsettled.empty()) {
    ::DeleteFileW(list.c_str());
    return {};
  }
  (void)write_kept_backups(folder, left.backups, left.placed);
  return std::unexpected(unsettled_kept_files_text(unsettled));
}

}  // namespace qora
