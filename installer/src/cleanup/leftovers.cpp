#include "cleanup/leftovers.hpp"

#include <windows.h>

#include <algorithm>
#include <string>

#include "cleanup/delete_path.hpp"
#include "common/system.hpp"

namespace qora {

std::filesystem::path running_executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

void clean_up_leftovers(UninstallOutcome outcome, const CleanupSeams& seams) {
  const std::filesystem::path self = running_executable_path();
  if (!self.empty()) {
    std::erase_if(outcome.leftover_paths, [&](const std::filesystem::path& p) { return paths_equal(p, self); });
  }
  const auto deadline = seams.now() + std::chrono::seconds(15);
  for (;;) {
    std::erase_if(outcome.leftover_paths, [](const std::filesystem::path& p) { return !delete_path(p); });
    for (const auto& folder : outcome.folders_to_prune) ::RemoveDirectoryW(folder.c_str());
    if (outcome.leftover_paths.empty() || seams.now() >= deadline) return;
    seams.sleep(std::chrono::milliseconds(250));
  }
}

}  // namespace qora
