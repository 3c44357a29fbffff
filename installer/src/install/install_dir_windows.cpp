#include <windows.h>

#include "common/win_text.hpp"
#include "install/install_dir.hpp"

namespace qora {
namespace {

std::optional<std::string> environment_variable(std::string_view name) {
  const std::wstring wide_name = to_wide(name);
  std::wstring buffer(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      // Set but empty, or unset / unreadable (which counts as unset).
      if (::GetLastError() == ERROR_SUCCESS) return std::string();
      return std::nullopt;
    }
    if (length < buffer.size()) {
      buffer.resize(length);
      return to_utf8(buffer);
    }
    buffer.resize(length);
  }
}

}  // namespace

Result<void> validate_install_dir(const std::filesystem::path& folder) {
  return validate_install_dir(path_to_utf8(folder), environment_variable);
}

}  // namespace qora
