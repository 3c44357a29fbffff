/*
 * Finds the installed application through the registry and the disk, works out the default folder,
 * measures folders and starts an executable. The registry readers treat a failed read as an absent
 * value, and the texts then pass through the folder rules. Nothing is cached, so a later call sees
 * later changes.
 */
#include "ui/install_folders.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "common/handles.hpp"
#include "common/os_error.hpp"
#include "common/product.hpp"
#include "common/system.hpp"
#include "common/command_line.hpp"
#include "common/win_text.hpp"
#include "install/install_record.hpp"
#include "registry/registry.hpp"
#include "registry/registry_names.hpp"
#include "ui/folder_rules.hpp"

namespace qora {

namespace {

// A missing key and an unreadable value both give nullopt, but an empty text is returned as a
// value; registered_install_dir relies on that difference.
std::optional<std::string> read_text(std::string_view key_path, std::string_view name) {
  auto key = open_user_key(key_path, KEY_READ);
  if (!key) return std::nullopt;
  auto text = read_string_value(key->get(), name);
  if (!text) return std::nullopt;
  return *text;
}

WidePath local_app_data() {
  if (auto known = known_folder_path(FOLDERID_LocalAppData)) return *known;
  // An empty variable is passed over, because appending to an empty path would make the default
  // folder relative.
  if (auto value = environment_variable(L"LOCALAPPDATA"); value && !value->empty()) return WidePath(*value);
  return temporary_folder();
}

}  // namespace

std::optional<WidePath> registered_install_dir() {
  std::optional<std::string> stored = read_text(registry_names::product_key(), registry_names::default_value);
  // Tests presence, not content: an empty product value skips this line and becomes "no folder" in
  // registered_folder_text.
  if (!stored) stored = read_text(registry_names::uninstall_key(), "InstallLocation");
  if (!stored) return std::nullopt;
  auto folder = registered_folder_text(*stored);
  if (!folder) return std::nullopt;
  return path_from_utf8(*folder);
}

std::optional<std::string> installed_version() {
  auto stored = read_text(registry_names::uninstall_key(), "DisplayVersion");
  if (!stored) return std::nullopt;
  return usable_version_text(*stored);
}

bool holds_app_executable(const WidePath& folder) {
  return is_file(folder / path_from_utf8(product::main_executable)) ||
         is_file(folder / path_from_utf8(product::legacy_executable));
}

bool holds_installation(const WidePath& folder) {
  return is_file(folder / path_from_utf8(install_record_name)) || holds_app_executable(folder);
}

WidePath default_install_dir() {
  return local_app_data() / path_from_utf8(product::publisher) / path_from_utf8(product::long_name);
}

bool start_minimized_setting() {
  auto key = open_user_key(registry_names::product_key(), KEY_READ);
  if (!key) return true;
  auto number = read_dword_value(key->get(), registry_names::start_minimized);
  // The presence test comes first, so an absent number is never dereferenced and yields true.
  return !number || *number != 0;
}

std::uint64_t folder_size(const WidePath& folder) {
  WIN32_FIND_DATAW entry{};
  FindHandle find(::FindFirstFileExW((folder / L"*").c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0));
  // A folder that is missing or cannot be listed adds 0, so the recursion carries on with its
  // siblings.
  if (!find) return 0;
  std::uint64_t total = 0;
  do {
    const std::wstring_view name = entry.cFileName;
    // Following these two entries would recurse into the same folder or its parent without end.
    if (name == L"." || name == L"..") continue;
    const bool is_folder = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // Symbolic links and junctions carry the name-surrogate bit: count the entry, never follow it.
    // A reparse point whose tag says nothing (Wine shows Linux links so) counts as a link too.
    const bool is_link = (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                         ((entry.dwReserved0 & 0x20000000) != 0 || entry.dwReserved0 == 0);
    if (!is_folder || is_link) {
      // The size comes in two 32-bit halves: high 1 and low 5 make 4294967301. The cast must
      // precede the shift, as shifting a 32-bit value by 32 is undefined.
      total += (static_cast<std::uint64_t>(entry.nFileSizeHigh) << 32) | entry.nFileSizeLow;
    } else {
      total += folder_size(folder / WidePath(std::wstring(name)));
    }
  } while (::FindNextFileW(find.get(), &entry));
  return total;
}

Result<ProcessHandle> start_app(const WidePath& executable) {
  WidePath working = executable.parent_path();
  if (working.empty()) working = executable;
  // CreateProcessW may write into its command line, hence a modifiable string. The quoting keeps a
  // path with blanks together as the program's first argument.
  std::wstring command = to_wide(quote_command_argument(path_to_utf8(executable)));
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(executable.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, working.c_str(),
                        &startup, &info)) {
    return std::unexpected(last_os_error_text());
  }
  // Both returned handles need an owner: the thread's is closed on leaving this function, the
  // process's passes to the caller, who can wait on it.
  ThreadHandle thread(info.hThread);
  return ProcessHandle(info.hProcess);
}

}  // namespace qora
