// delete_tree <folder>: the plain delete loop that the uninstall benchmark compares with: walks
// the folder and deletes every file with DeleteFileW, then every emptied folder, the given one
// last, with RemoveDirectoryW, one call per entry on one thread and nothing else (no retries, no
// attribute changes). A folder link is removed as the link, never followed.
// Exit code 0 when the folder is gone, 1 otherwise (the first failure is printed), 2 on misuse.
#include <windows.h>

#include <cstdio>
#include <string>

#include "common/handles.hpp"

namespace {

struct Walk {
  unsigned long long files = 0;
  unsigned long long folders = 0;
  unsigned long long failures = 0;
  std::wstring first_failure;
  DWORD first_error = 0;

  void failed(const std::wstring& path) {
    if (failures++ == 0) {
      first_failure = path;
      first_error = ::GetLastError();
    }
  }

  // Deletes what the folder holds, then the folder.
  void remove_folder(const std::wstring& folder) {
    WIN32_FIND_DATAW entry;
    qora::FindHandle find(::FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &entry,
                                             FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH));
    if (!find) {
      failed(folder);
      return;
    }
    do {
      const std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring path = folder + L"\\" + name;
      const bool is_folder = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      const bool is_link = (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
      if (is_folder && !is_link) {
        remove_folder(path);
      } else if (is_folder) {
        if (::RemoveDirectoryW(path.c_str())) ++folders; else failed(path);
      } else {
        if (::DeleteFileW(path.c_str())) ++files; else failed(path);
      }
    } while (::FindNextFileW(find.get(), &entry));
    find.reset();
    if (::RemoveDirectoryW(folder.c_str())) ++folders; else failed(folder);
  }
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2 || argv[1][0] == L'\0') {
    std::fputs("usage: delete_tree <folder>\n", stderr);
    return 2;
  }
  std::wstring folder = argv[1];
  while (folder.size() > 3 && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  const DWORD attributes = ::GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    std::fwprintf(stderr, L"delete_tree: %ls is not a folder\n", folder.c_str());
    return 1;
  }
  Walk walk;
  walk.remove_folder(folder);
  std::wprintf(L"delete_tree: %llu files and %llu folders deleted\n", walk.files, walk.folders);
  if (walk.failures != 0) {
    std::fwprintf(stderr, L"delete_tree: %llu entries could not be deleted, the first %ls (os error %lu)\n",
                  walk.failures, walk.first_failure.c_str(), static_cast<unsigned long>(walk.first_error));
    return 1;
  }
  return 0;
}
