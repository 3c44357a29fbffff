#include <windows.h>

#include "common/system.hpp"
#include "common/win_text.hpp"
#include "install/install_dir.hpp"

namespace qora {

Result<void> validate_install_dir(const std::filesystem::path& folder) {
  return validate_install_dir(path_to_utf8(folder), [](std::string_view name) -> std::optional<std::string> {
    auto value = environment_variable(to_wide(name).c_str());
    if (!value) return std::nullopt;
    return to_utf8(*value);
  });
}

}  // namespace qora
