#pragma once
// Test support: a fresh folder below the Windows temporary folder, removed with its contents.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/handles.hpp"
#include "common/system.hpp"

namespace qora::testing {

class ScratchFolder {
 public:
  ScratchFolder() {
    wchar_t temp[MAX_PATH + 1] = {};
    ::GetTempPathW(MAX_PATH + 1, temp);
    path_ = std::filesystem::path(temp) / (L"qora-test-" + std::filesystem::path(new_random_id()).wstring());
    std::filesystem::create_directories(path_);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, std::string_view bytes = "x") {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Starts a Linux program through Wine and waits (up to 5 s) until `done` holds: such a process
// cannot be waited for.
template <class Done>
void run_host_program(const wchar_t* program, std::wstring command, Done done) {
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(program, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) return;
  ProcessHandle process(info.hProcess);
  ThreadHandle thread(info.hThread);
  for (int i = 0; i < 100 && !done(); ++i) ::Sleep(50);
}

// A symbolic link at `link` to the folder (or, with `directory` false, the file) `target`; false
// when none could be made. Windows makes it with CreateSymbolicLinkW. Wine's CreateSymbolicLinkW
// reports success without making anything and it cannot make junctions, but it shows a Linux
// symbolic link as a reparse point: there the link is made by the host's "ln", which Wine can
// start.
inline bool make_link(const std::filesystem::path& link, const std::filesystem::path& target, bool directory) {
  const auto is_link = [&] {
    const DWORD attributes = ::GetFileAttributesW(link.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  };
  if (::CreateSymbolicLinkW(link.c_str(), target.c_str(), directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) && is_link()) {
    return true;
  }
  using UnixName = char* (*)(const wchar_t*);
  const auto unix_name = reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
  if (unix_name == nullptr) return false;
  const auto unix_path = [&](const std::filesystem::path& p) -> std::string {
    char* name = unix_name(p.c_str());
    if (name == nullptr) return {};
    std::string out(name);
    ::HeapFree(::GetProcessHeap(), 0, name);
    return out;
  };
  const std::string target_unix = unix_path(target);
  const std::string parent_unix = unix_path(link.parent_path());
  if (target_unix.empty() || parent_unix.empty()) return false;
  const std::string link_unix = parent_unix + "/" + link.filename().string();
  run_host_program(L"Z:\\bin\\ln", L"ln -s \"" + std::filesystem::path(target_unix).wstring() + L"\" \"" +
                                         std::filesystem::path(link_unix).wstring() + L"\"",
                   is_link);
  return is_link();
}

inline bool make_directory_link(const std::filesystem::path& link, const std::filesystem::path& target) {
  return make_link(link, target, true);
}

// Removes a folder link made by make_directory_link without touching what it points to. Wine
// cannot remove a Linux link to a folder that holds anything (it treats it as that folder), so
// there the host's "rm" removes it.
inline void remove_directory_link(const std::filesystem::path& link) {
  const auto gone = [&] { return ::GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES; };
  if (gone() || ::RemoveDirectoryW(link.c_str()) || ::DeleteFileW(link.c_str())) return;
  using UnixName = char* (*)(const wchar_t*);
  const auto unix_name = reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
  if (unix_name == nullptr) return;
  char* name = unix_name(link.c_str());
  if (name == nullptr) return;
  const std::wstring unix_link = std::filesystem::path(std::string(name)).wstring();
  ::HeapFree(::GetProcessHeap(), 0, name);
  run_host_program(L"Z:\\bin\\rm", L"rm -f \"" + unix_link + L"\"", gone);
}

// A real folder named `name` + "." holding a file, beside a link `name` to the folder `target`.
// Windows trims the dot from an ordinary path, so "<parent>\<name>." joined from a listing leads
// through the link. False when no link can be made.
inline bool make_trimmed_twin(const std::filesystem::path& parent, const std::wstring& name,
                              const std::filesystem::path& target) {
  std::filesystem::create_directories(parent);
  const std::wstring real = L"\\\\?\\" + (parent / (name + L".")).wstring();
  if (!::CreateDirectoryW(real.c_str(), nullptr)) return false;
  FileHandle file(::CreateFileW((real + L"\\inside.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  return file && make_directory_link(parent / name, target);
}

// Removes what make_trimmed_twin made and the test left: the link (never its target), and the real
// folder with its files under their exact names. (An ordinary-path removal, as the scratch folder's
// own, cannot reach "name." and does not end.)
inline void remove_trimmed_twin(const std::filesystem::path& parent, const std::wstring& name) {
  remove_directory_link(parent / name);
  const std::wstring real = L"\\\\?\\" + (parent / (name + L".")).wstring();
  WIN32_FIND_DATAW entry{};
  if (FindHandle find(::FindFirstFileExW((real + L"\\*").c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch,
                                         nullptr, 0));
      find) {
    do {
      if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) ::DeleteFileW((real + L"\\" + entry.cFileName).c_str());
    } while (::FindNextFileW(find.get(), &entry));
  }
  ::RemoveDirectoryW(real.c_str());
}

// True when something stands at the path taken exactly as written (a trailing dot kept).
inline bool exists_exactly(const std::filesystem::path& path) {
  return ::GetFileAttributesW((L"\\\\?\\" + path.wstring()).c_str()) != INVALID_FILE_ATTRIBUTES;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace qora::testing
