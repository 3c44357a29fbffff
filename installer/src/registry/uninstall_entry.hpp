#pragma once
// The uninstall entry that lists the application among the installed apps, and the per-product
// key's install folder.
#include <cstdint>
#include <functional>
#include <string_view>

#include "common/error.hpp"
#include "common/wide_path.hpp"

namespace qora {

// The system time as FILETIME ticks (100 ns since 1601-01-01 UTC).
using FileTimeClock = std::function<std::uint64_t()>;
// GetSystemTimePreciseAsFileTime.
std::uint64_t precise_system_filetime();

// Writes the thirteen values of the uninstall entry (refreshing an earlier entry, leaving values
// of its own untouched) and the per-product key's default value = the install folder. On failure
// returns the user's message; values written before the failure stay. The clock gives
// "InstallDate".
Result<void> register_uninstall_entry(const WidePath& install_folder, std::string_view version,
                                      std::uint32_t estimated_size_kib,
                                      const FileTimeClock& clock = precise_system_filetime);

}  // namespace qora
