#include "install/folder_cleanup.hpp"

#include <windows.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "cleanup/delete_path.hpp"
#include "common/handles.hpp"
#include "common/long_path.hpp"
#include "common/os_error.hpp"
#include "common/win_text.hpp"
#include "install/whole_file.hpp"
#include "payload/path_rule.hpp"

namespace qora {
namespace {

// Attributes of the entry itself (a link is not followed), or none when it cannot be read.
std::optional<DWORD> attributes(const WidePath& path) {
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  return attrs;
}

// A file's or folder's identity on its volume, whatever name reaches it (a link itself, not its
// target), or none when it cannot be opened.
struct FileId {
  DWORD volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FileId&) const = default;
};
struct FileIdHash {
  std::size_t operator()(const FileId& id) const { return std::hash<std::uint64_t>()(id.index) ^ id.volume; }
};

std::optional<FileId> file_id(const WidePath& path) {
  FileHandle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                nullptr));
  if (!file) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
  return FileId{info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

}  // namespace

Result<InstalledFiles> load_install_record(const WidePath& folder) {
  const WidePath path = folder / path_from_utf8(install_record_name);
  const std::string name = path_to_utf8(path);
  FileHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(name + " could not be read: " + last_os_error_text());
  std::string bytes;
  char chunk[16384];
  for (;;) {
    DWORD read = 0;
    if (!::ReadFile(file.get(), chunk, sizeof chunk, &read, nullptr)) {
      return std::unexpected(name + " could not be read: " + last_os_error_text());
    }
    if (read == 0) break;
    bytes.append(chunk, read);
    // Stops at the bound: a hostile record costs no more memory than a valid one.
    if (bytes.size() > max_install_record_length) {
      return std::unexpected(name + " is larger than " + std::to_string(max_install_record_length >> 20) +
                             " MiB and is not read.");
    }
  }
  auto record = parse_install_record(bytes);
  if (!record) return std::unexpected(name + " is not a valid install record.");
  return std::move(*record);
}

std::optional<InstalledFiles> read_install_record(const WidePath& folder) {
  auto record = load_install_record(folder);
  if (!record) return std::nullopt;
  return std::move(*record);
}

IoResult<void> write_install_record(const WidePath& folder, std::string_view version,
                                    std::span<const std::string> files, std::span<const Sha256Digest> sha256,
                                    std::span<const std::uint64_t> sizes, const Sleep& sleep,
                                    const std::function<void()>& before_rename) {
  return write_file_whole(folder / path_from_utf8(install_record_name), format_install_record(version, files, sha256, sizes),
                          sleep, before_rename);
}

bool in_data_folder(const WidePath& folder, std::string_view relative) {
  const std::string_view first = first_component(relative);
  if (names_data_folder(first)) return true;
  // A spelling that the text does not show, such as a short name: the same folder on disk.
  const auto data = file_id(folder / L"data");
  return data && data == file_id(folder / path_from_utf8(first));
}

void remove_with_retry(const WidePath& file, const Sleep& sleep) {
  const auto attempt = [&] {
    if (delete_file(file)) return true;
    return means_gone(::GetLastError());
  };
  constexpr int attempts = 24;
  const auto step = std::chrono::milliseconds(250);
  if (!retry(RetrySchedule::fixed(attempts, step), sleep, attempt)) sleep(step);
}

void remove_stale_files(const WidePath& folder, std::span<const std::string> previous,
                        std::span<const std::string> current) {
  const std::vector<std::string> stale = stale_relative_paths(previous, current);
  if (stale.empty()) return;
  // The files of the new list by identity: a stale entry can name one of them in a spelling that
  // no text comparison sees, a short name like "UNINST~1.EXE".
  std::unordered_set<FileId, FileIdHash> placed;
  for (const std::string& path : current) {
    auto relative = safe_relative_path(path);
    if (!relative) continue;
    if (auto id = file_id(folder / path_from_utf8(*relative))) placed.insert(*id);
  }
  for (const std::string& relative : stale) {
    if (in_data_folder(folder, relative) || !reaches_without_links(folder, relative, false)) continue;
    const WidePath path = folder / path_from_utf8(relative);
    // What cannot be identified is not deleted: it might be a file just placed.
    const auto id = file_id(path);
    if (!id || placed.contains(*id)) continue;
    ::DeleteFileW(path.c_str());
  }
}

void prune_empty_folders(const WidePath& folder, std::span<const std::string> files, DataFolder data) {
  const FolderTree tree(files);
  // One path text grows and shrinks with the walk, so no folder's path is built from the start.
  std::wstring path = folder.wstring();
  if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
  std::vector<std::size_t> lengths;
  tree.walk(
      [&](std::string_view name, std::size_t depth) {
        if (depth == 1 && data == DataFolder::Keep && in_data_folder(folder, name)) return false;
        lengths.push_back(path.size());
        path += to_wide(name);
        // Never into a link (RemoveDirectoryW would remove a link to a folder, whatever it points
        // to), a file or a folder that is not there: nothing below it is pruned.
        const DWORD attrs = ::GetFileAttributesW(path.c_str());
        if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) ||
            !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
          path.resize(lengths.back());
          lengths.pop_back();
          return false;
        }
        path += L'\\';
        return true;
      },
      [&] {
        ::RemoveDirectoryW(path.c_str());
        path.resize(lengths.back());
        lengths.pop_back();
      });
}

namespace {

bool has_suffix(std::wstring_view name, std::string_view suffix) {
  if (name.size() <= suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), name.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [](char a, wchar_t b) { return static_cast<wchar_t>(a) == b; });
}

// Calls `visit` with the folder, name and attributes of every entry below `folder` that is not a
// folder, and of every folder whose name ends with ".qora-old": a folder set aside whole by an
// install run, a backup, never entered as if it were installed content. Folders named exactly
// "data" are not entered, nor are links to folders. `folder` is in extended form, so that each
// listed name is joined, entered and acted on exactly as listed.
template <typename Visit>
void for_each_file_below(const WidePath& folder, const Visit& visit) {
  WIN32_FIND_DATAW entry{};
  FindHandle find(::FindFirstFileExW((folder / L"*").c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch,
                                     nullptr, 0));
  if (!find) return;
  do {
    const std::wstring name(entry.cFileName);
    if (name == L"." || name == L"..") continue;
    const bool is_link = entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !is_link && !has_suffix(name, backup_suffix)) {
      if (name != L"data") for_each_file_below(folder / name, visit);
      continue;
    }
    visit(folder, std::wstring_view(name), entry.dwFileAttributes);
  } while (::FindNextFileW(find.get(), &entry));
}

// A temporary file of an unfinished placement is never the only copy of anything: its file still
// has its old version (or its backup does), and the payload has the new one.
void delete_if_unfinished(const WidePath& folder, std::wstring_view name, DWORD attributes) {
  if (!has_suffix(name, new_file_suffix) || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return;
  delete_file(folder / std::wstring(name));
}

}  // namespace

void sweep_leftovers(const WidePath& folder, const std::function<bool(const WidePath&)>& spare) {
  for_each_file_below(extended_path(folder), [&](const WidePath& parent, std::wstring_view name, DWORD attrs) {
    if (has_suffix(name, new_file_suffix)) {
      if (spare && spare(parent / std::wstring(name))) return;
      return delete_if_unfinished(parent, name, attrs);
    }
    if (!has_suffix(name, backup_suffix)) return;
    const WidePath path = parent / std::wstring(name);
    // The suffix is ASCII, so the original name is cut from the wide name, exact even when it is
    // not valid UTF-16.
    const WidePath original_path =
        parent / std::wstring(name.substr(0, name.size() - backup_suffix.size()));
    if (attributes(original_path)) {
      // A link set aside in a folder's place goes as a link, a folder set aside whole as a whole
      // (never through a link inside it).
      delete_path(path);
    } else if (means_gone(::GetLastError())) {
      if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
        // A link set aside in a folder's place goes back as the link itself, never what it leads to.
        rename_link(path, std::wstring(name.substr(0, name.size() - backup_suffix.size())));
      } else {
        // A file, or a folder whole. No replace: should the original appear meanwhile, the
        // backup simply stays for a later sweep.
        ::MoveFileExW(path.c_str(), original_path.c_str(), 0);
      }
    }
  });
}

bool remove_unfinished_files(const WidePath& folder) {
  bool backups = false;
  for_each_file_below(extended_path(folder), [&](const WidePath& parent, std::wstring_view name, DWORD attrs) {
    if (has_suffix(name, backup_suffix)) backups = true;
    delete_if_unfinished(parent, name, attrs);
  });
  return backups;
}

}  // namespace qora
