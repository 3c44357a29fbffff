#include "cleanup/delete_path.hpp"

#include <windows.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "common/handles.hpp"
#include "common/long_path.hpp"
#include "common/os_error.hpp"
#include "common/win_text.hpp"

namespace qora {

namespace {

constexpr DWORD name_surrogate_bit = 0x20000000;

// A file or a link of any kind: removed as itself. Directory links need RemoveDirectoryW, which
// DeleteFileW refuses on Windows; Wine removes a Linux symbolic link only with DeleteFileW.
bool delete_entry(const WidePath& path, DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    ::SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    if (::RemoveDirectoryW(path.c_str())) return true;
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && ::DeleteFileW(path.c_str());
  }
  return ::DeleteFileW(path.c_str()) != 0;
}

// Links and junctions carry the name-surrogate bit. A reparse point whose tag does not say what it
// is (Wine reports tag 0 for a Linux symbolic link) is treated as a link too: deletion never goes
// through something that may lead out of the folder.
bool is_link_attributes(DWORD attributes, DWORD reparse_tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && ((reparse_tag & name_surrogate_bit) != 0 || reparse_tag == 0);
}

bool is_gone(const WidePath& path) {
  if (::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  const DWORD error = ::GetLastError();
  return means_gone(error);
}

// Below here every path is in extended form: a name from a listing is joined as it was listed, so
// a real folder "evil." is never taken for a link "evil" beside it, whose target Windows would reach
// once it has trimmed the dot of an ordinary path.
bool delete_tree_at(const WidePath& folder) {
  WIN32_FIND_DATAW entry{};
  FindHandle find(::FindFirstFileExW((folder / L"*").c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0));
  if (find) {
    do {
      const std::wstring_view name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      const WidePath child = folder / WidePath(std::wstring(name));
      const bool is_folder = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      if (is_folder && !is_link_attributes(entry.dwFileAttributes, entry.dwReserved0)) {
        delete_tree_at(child);
      } else {
        delete_entry(child, entry.dwFileAttributes);
      }
    } while (::FindNextFileW(find.get(), &entry));
  }
  const DWORD attributes = ::GetFileAttributesW(folder.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) delete_entry(folder, attributes | FILE_ATTRIBUTE_DIRECTORY);
  return is_gone(folder);
}

}  // namespace

bool delete_file(const WidePath& file) {
  const WidePath path = extended_path(file);
  if (::DeleteFileW(path.c_str())) return true;
  const DWORD error = ::GetLastError();
  if (error == ERROR_ACCESS_DENIED) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      // A link to a folder is removed as a link; a real folder is not a file.
      if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && ::RemoveDirectoryW(path.c_str())) return true;
    } else if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) &&
               ::SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) {
      return ::DeleteFileW(path.c_str()) != 0;
    }
  }
  ::SetLastError(error);
  return false;
}

bool delete_tree(const WidePath& folder) { return delete_tree_at(extended_path(folder)); }

bool delete_path(const WidePath& given) {
  const WidePath path = extended_path(given);
  // The entry itself, never what a final link points to: its attributes, and its reparse tag from
  // the directory listing.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    return !means_gone(error);
  }
  DWORD tag = 0;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    WIN32_FIND_DATAW entry{};
    if (FindHandle find(::FindFirstFileExW(path.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0));
        find) {
      tag = entry.dwReserved0;
    }
  }
  const bool is_folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (!is_folder || is_link_attributes(attributes, tag)) return !delete_entry(path, attributes);
  return !delete_tree_at(path);
}

unsigned long rename_link(const WidePath& link, const std::wstring& new_name) {
  const WidePath path = extended_path(link);
  FileHandle handle(::CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle) return ::GetLastError();
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &tag, sizeof tag)) return ::GetLastError();
  // A rename through this handle would move the folder the link points to.
  if (!(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return ERROR_NOT_A_REPARSE_POINT;
  // A bare name with no root folder renames within the same folder.
  const std::size_t name_bytes = new_name.size() * sizeof(wchar_t);
  std::vector<std::byte> buffer(offsetof(FILE_RENAME_INFO, FileName) + name_bytes + sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name_bytes);
  std::memcpy(info->FileName, new_name.data(), name_bytes);
  if (!::SetFileInformationByHandle(handle.get(), FileRenameInfo, info, static_cast<DWORD>(buffer.size()))) {
    return ::GetLastError();
  }
  return ERROR_SUCCESS;
}

bool reaches_without_links(const WidePath& folder, std::string_view relative, bool include_last) {
  WidePath current = extended_path(folder);
  std::size_t i = 0;
  while (i <= relative.size()) {
    std::size_t end = relative.find('\\', i);
    const bool last = end == std::string_view::npos;
    if (last) end = relative.size();
    current /= path_from_utf8(relative.substr(i, end - i));
    if (!last || include_last) {
      const DWORD attributes = ::GetFileAttributesW(current.c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
          !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return false;
      }
    }
    if (last) break;
    i = end + 1;
  }
  return true;
}

}  // namespace qora
