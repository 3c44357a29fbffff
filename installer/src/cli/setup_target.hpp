#pragma once
// What a run works on: the embedded payload (the setup build) or an installed folder (the
// uninstaller build).
#include <cstdint>
#include <span>
#include <variant>

#include "common/wide_path.hpp"

namespace qora {

struct InstallTarget {
  std::span<const std::uint8_t> payload;  // read-only, in place inside the executable
};
struct UninstallTarget {
  WidePath folder;
};
using SetupTarget = std::variant<InstallTarget, UninstallTarget>;

}  // namespace qora
