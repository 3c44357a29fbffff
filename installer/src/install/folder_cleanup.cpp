#include "install/folder_cleanup.hpp"

#include <windows.h>

#include <algorithm>

#include "cleanup/delete_path.hpp"
#include "common/handles.hpp"
#include "common/long_path.hpp"
#include "common/os_error.hpp"
#include "common/win_text.hpp"

namespace qora {
namespace {

// Attributes of the entry itself (a link is not followed), or none when it cannot be read.
std::optional<DWORD> attributes(const std::filesystem::path& path) {
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  return attrs;
}

bool means_gone(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

}  // namespace

std::optional<InstalledFiles> read_install_record(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / path_from_utf8(install_record_name);
  FileHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::nullopt;
  std::string bytes;
  char chunk[16384];
  for (;;) {
    DWORD read = 0;
    if (!::ReadFile(file.get(), chunk, sizeof chunk, &read, nullptr)) return std::nullopt;
    if (read == 0) break;
    bytes.append(chunk, read);
  }
  return parse_install_record(bytes);
}

IoResult<void> write_install_record(const std::filesystem::path& folder, std::string_view version,
                                    std::span<const std::string> files) {
  const std::string text = format_install_record(version, files);
  const std::filesystem::path path = folder / path_from_utf8(install_record_name);
  FileHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(os_io_error(::GetLastError()));
  std::size_t written = 0;
  while (written < text.size()) {
    DWORD chunk = 0;
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(text.size() - written, 1u << 20));
    if (!::WriteFile(file.get(), text.data() + written, wanted, &chunk, nullptr)) {
      return std::unexpected(os_io_error(::GetLastError()));
    }
    written += chunk;
  }
  return {};
}

void remove_with_retry(const std::filesystem::path& file, const Sleep& sleep) {
  const auto attempt = [&] {
    if (delete_file(file)) return true;
    return means_gone(::GetLastError());
  };
  constexpr int attempts = 24;
  const auto step = std::chrono::milliseconds(250);
  if (!retry(RetrySchedule::fixed(attempts, step), sleep, attempt)) sleep(step);
}

void remove_stale_files(const std::filesystem::path& folder, std::span<const std::string> previous,
                        std::span<const std::string> current) {
  for (const std::string& relative : stale_relative_paths(previous, current)) {
    if (!reaches_without_links(folder, relative, false)) continue;
    ::DeleteFileW((folder / path_from_utf8(relative)).c_str());
  }
}

void prune_empty_folders(const std::filesystem::path& folder, std::span<const std::string> files) {
  for (const std::string& relative : folders_to_prune(files)) {
    // RemoveDirectoryW would remove a link to a folder itself, whatever it points to.
    if (!reaches_without_links(folder, relative, true)) continue;
    ::RemoveDirectoryW((folder / path_from_utf8(relative)).c_str());
  }
}

namespace {

// Calls `visit` with the folder, name and attributes of every entry that is not a folder, below
// `folder`; folders named exactly "data" are not entered, nor are links to folders. `folder` is in
// extended form, so that each listed name is joined, entered and acted on exactly as listed.
template <typename Visit>
void for_each_file_below(const std::filesystem::path& folder, const Visit& visit) {
  WIN32_FIND_DATAW entry{};
  FindHandle find(::FindFirstFileExW((folder / L"*").c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch,
                                     nullptr, 0));
  if (!find) return;
  do {
    const std::wstring name(entry.cFileName);
    if (name == L"." || name == L"..") continue;
    const bool is_link = entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !is_link) {
      if (name != L"data") for_each_file_below(folder / name, visit);
      continue;
    }
    visit(folder, std::wstring_view(name), entry.dwFileAttributes);
  } while (::FindNextFileW(find.get(), &entry));
}

bool has_suffix(std::wstring_view name, std::string_view suffix) {
  if (name.size() <= suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), name.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [](char a, wchar_t b) { return static_cast<wchar_t>(a) == b; });
}

// A temporary file of an unfinished placement is never the only copy of anything: its file still
// has its old version (or its backup does), and the payload has the new one.
void delete_if_unfinished(const std::filesystem::path& folder, std::wstring_view name, DWORD attributes) {
  if (!has_suffix(name, new_file_suffix) || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return;
  delete_file(folder / std::wstring(name));
}

}  // namespace

void sweep_leftovers(const std::filesystem::path& folder) {
  for_each_file_below(extended_path(folder), [](const std::filesystem::path& parent, std::wstring_view name, DWORD attrs) {
    if (has_suffix(name, new_file_suffix)) return delete_if_unfinished(parent, name, attrs);
    if (!has_suffix(name, backup_suffix)) return;
    const std::filesystem::path path = parent / std::wstring(name);
    // The suffix is ASCII, so the original name is cut from the wide name, exact even when it is
    // not valid UTF-16.
    const std::filesystem::path original_path =
        parent / std::wstring(name.substr(0, name.size() - backup_suffix.size()));
    if (attributes(original_path)) {
      // A link set aside in a folder's place goes as a link.
      delete_path(path);
    } else if (means_gone(::GetLastError())) {
      if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
        // A link set aside in a folder's place goes back as the link itself, never what it leads to.
        rename_link(path, std::wstring(name.substr(0, name.size() - backup_suffix.size())));
      } else {
        // No replace: should the file appear meanwhile, the backup simply stays for a later sweep.
        ::MoveFileExW(path.c_str(), original_path.c_str(), 0);
      }
    }
  });
}

void remove_unfinished_files(const std::filesystem::path& folder) {
  for_each_file_below(extended_path(folder), delete_if_unfinished);
}

}  // namespace qora
