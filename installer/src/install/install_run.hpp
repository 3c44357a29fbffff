#pragma once
// The install run: places every payload file through a temporary name and a backup so that no
// half-written file ever stands under its final name, rolls back on failure, keeps the legacy
// executable name working, removes what the previous install left, writes the install record,
// registers the uninstall entry and makes the shortcuts.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/retry.hpp"
#include "common/wide_path.hpp"
#include "install/disk_space.hpp"
#include "install/update_rules.hpp"
#include "registry/uninstall_entry.hpp"
#include "shortcuts/shortcuts.hpp"
#include "ui/run_records.hpp"

namespace qora {

struct InstallSuccess {
  WidePath executable;   // "QORA.exe" in the install folder
  std::vector<std::string> warnings;  // from the shortcut step, possibly none
};

// Points inside the placement of one file, for tests that end the process there.
enum class PlacementPoint {
  ChunkWritten,      // one more chunk of the ".qora-new" file is written
  TemporaryWritten,  // the ".qora-new" file is complete and closed
  MovedAside,        // the old file is now its ".qora-old" backup, the new one not yet in place
  Placed,            // the new file stands under its name
};

// The space on the volume of `folder` (or of its nearest existing ancestor), or none when the
// system cannot tell.
std::optional<VolumeSpace> volume_space_of(const WidePath& folder);
using VolumeSpaceLookup = std::function<std::optional<VolumeSpace>(const WidePath& folder)>;

// The number of placement workers for this machine.
std::size_t default_placement_threads();

// Time, registration, the volume's space and a hook at each placement point, reachable from tests.
struct InstallSeams {
  Sleep sleep = real_sleep;
  MonotonicClock now = real_monotonic_now;
  FileTimeClock clock = precise_system_filetime;
  ShortcutSeams shortcuts = {};
  VolumeSpaceLookup volume_space = volume_space_of;
  // Called from the run's thread and from its workers, one call at a time.
  std::function<void(PlacementPoint, const WidePath& target)> on_point;
  // The workers that write small files and put every file in place while the run's thread
  // decodes ahead.
  std::size_t placement_threads = default_placement_threads();
};

// Renames, replacing an existing destination, by up to 25 attempts 250 ms apart; the last error.
IoResult<void> rename_with_retry(const WidePath& from, const WidePath& to,
                                 const Sleep& sleep = real_sleep);

// The estimated size for the uninstall entry: bytes / 1024 rounded up, capped at 4,294,967,295.
std::uint32_t estimated_size_kib(std::uint64_t total_bytes);

// Runs the install; on failure returns the one message to show the user unchanged. An exception
// inside the run is such a failure too: what was placed is rolled back first. Files whose earlier
// version could not be put back keep it as their ".qora-old" backup, listed for the next run, which
// puts them back before anything else; the message names them.
// An update payload takes the update road: it builds the new version from the installed one. When
// the installation is not the version it updates, nothing changes, the message says why and names
// the full setup, and `refusal` (when given) receives the reason.
Result<InstallSuccess> run_install(std::span<const std::uint8_t> payload, const InstallRequest& request,
                                   const ProgressSink& progress, const InstallSeams& seams = {},
                                   UpdateRefusal* refusal = nullptr);

}  // namespace qora
