/*
 * Finishes what an uninstall had to leave behind, and clears out the temporary copies that earlier
 * uninstalls made. The caller's list of leftovers is first filtered, then goes through repeated
 * passes of delete_path, which shrink it until it is empty or the time runs out. Time and sleep
 * come in through the seams, so a test can run the whole wait without waiting.
 */
#include "cleanup/leftovers.hpp"

#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>

#include "cleanup/delete_path.hpp"
#include "common/handles.hpp"
#include "common/long_path.hpp"
#include "common/system.hpp"
#include "common/win_text.hpp"

namespace qora {

namespace {

// The path's part below `folder` as UTF-8 with backslashes, when the path lies below it.
std::optional<std::string> relative_below(const WidePath& folder, const WidePath& path) {
  std::wstring base = folder.native();
  while (!base.empty() && (base.back() == L'\\' || base.back() == L'/')) base.pop_back();
  const std::wstring& text = path.native();
  // The character after the base must be a separator: below "C:\App", "C:\App\data/x" gives
  // "data\x", while "C:\Apple" is turned down.
  if (base.empty() || text.size() <= base.size() + 1 || text.compare(0, base.size(), base) != 0 ||
      (text[base.size()] != L'\\' && text[base.size()] != L'/')) {
    return std::nullopt;
  }
  std::wstring rest = text.substr(base.size() + 1);
  std::replace(rest.begin(), rest.end(), L'/', L'\\');
  return to_utf8(rest);
}

}  // namespace

WidePath running_executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    // A length equal to the buffer size means the path was cut off, so the buffer doubles (260,
    // 520, ...) and the call is repeated.
    if (length < buffer.size()) {
      buffer.resize(length);
      return WidePath(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

void remove_earlier_uninstaller_copies(const WidePath& temp) {
  const WidePath base = extended_path(temp);
  WIN32_FIND_DATAW entry{};
  FindHandle find(::FindFirstFileExW((base / L"QORA-uninstall-*").c_str(), FindExInfoBasic, &entry,
                                     FindExSearchNameMatch, nullptr, 0));
  if (!find) return;
  do {
    const DWORD attributes = entry.dwFileAttributes;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    // The listed name, joined in extended form: never a link beside it that Windows would reach by
    // trimming the name.
    const WidePath folder = base / std::wstring(entry.cFileName);
    const WidePath copy = folder / L"uninstall.exe";
    // The executable goes first as the test for a copy in use: while it runs Windows refuses, and
    // the rest of its folder stays whole.
    if (::DeleteFileW(copy.c_str()) || ::GetLastError() == ERROR_FILE_NOT_FOUND) delete_path(folder);
  } while (::FindNextFileW(find.get(), &entry));
}

void clean_up_leftovers(UninstallOutcome outcome, const CleanupSeams& seams) {
  const WidePath self = running_executable_path();
  if (!self.empty()) {
    std::erase_if(outcome.leftover_paths, [&](const WidePath& p) { return paths_equal(p, self); });
  }
  // A leftover below the install folder that a link now leads to is not followed: dropped.
  if (!outcome.install_folder.empty()) {
    std::erase_if(outcome.leftover_paths, [&](const WidePath& p) {
      // The last component is not checked, because delete_path removes a link standing there as a
      // link.
      const auto relative = relative_below(outcome.install_folder, p);
      return relative && !reaches_without_links(outcome.install_folder, *relative, false);
    });
  }
  const auto deadline = seams.now() + std::chrono::seconds(15);
  for (;;) {
    std::erase_if(outcome.leftover_paths, [](const WidePath& p) { return !delete_path(p); });
    for (const auto& folder : outcome.folders_to_prune) ::RemoveDirectoryW(folder.c_str());
    // Tested after a pass, so at least one is made. Folders that cannot be pruned do not prolong
    // the loop.
    if (outcome.leftover_paths.empty() || seams.now() >= deadline) return;
    seams.sleep(std::chrono::milliseconds(250));
  }
}

}  // namespace qora
