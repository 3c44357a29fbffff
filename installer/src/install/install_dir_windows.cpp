/*
 * Runs the text-based folder check on Windows, handing it one callback that looks up environment
 * variables and one that resolves paths.
 */
#include <windows.h>

#include "common/system.hpp"
#include "common/win_text.hpp"
#include "install/install_dir.hpp"

namespace qora {

Result<void> validate_install_dir(const WidePath& folder) {
  const auto environment = [](std::string_view name) -> std::optional<std::string> {
    auto value = environment_variable(to_wide(name).c_str());
    if (!value) return std::nullopt;
    return to_utf8(*value);
  };
  const auto real_path = [](std::string_view text) -> std::optional<std::string> {
    const WidePath path = path_from_utf8(text);
    const WidePath real = canonical_path(path);
    // An unchanged path counts as no answer, so the check hears only of differing ones.
    if (real == path) return std::nullopt;
    return path_to_utf8(real);
  };
  return validate_install_dir(path_to_utf8(folder), environment, real_path);
}

}  // namespace qora
