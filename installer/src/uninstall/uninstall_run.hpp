#pragma once
// The uninstall run: closes the application, removes its scheduled task, shortcuts, files and
// registry entries and, on request, the user's data. The program never deletes its own running
// executable: what is left goes to the outcome for the after-exit clean-up.
#include <functional>
#include <optional>
#include <vector>

#include "cleanup/leftovers.hpp"
#include "common/error.hpp"
#include "common/retry.hpp"
#include "common/wide_path.hpp"
#include "processes/running_copies.hpp"
#include "ui/run_records.hpp"

namespace qora {

// Where the data folders live: the roaming and local application-data folders (none when
// Windows cannot resolve them) and the temporary folder.
struct DataFolderBases {
  std::optional<WidePath> roaming;
  std::optional<WidePath> local;
  WidePath temporary;
};
DataFolderBases system_data_folder_bases();

// The data folders in the order they are removed.
std::vector<WidePath> data_folders(const DataFolderBases& bases);

struct UninstallSeams {
  Sleep sleep = real_sleep;
  std::function<DataFolderBases()> data_folder_bases = system_data_folder_bases;
  // This program's executable; an empty path when it cannot be determined.
  std::function<WidePath()> running_executable = running_executable_path;
  // A process inside the folder that is not a copy of the application (the installed uninstaller
  // waiting for this run's report): neither closed nor counted as running; its executable, like
  // this program's, is left to the after-exit clean-up.
  std::optional<std::uint32_t> spared_process_id;
  // Closes the copies running from the folder (no grace period).
  std::function<Result<void>(const WidePath&, const CloseSeams&)> close_copies =
      [](const WidePath& folder, const CloseSeams& close_seams) {
        return close_running_copies(folder, std::chrono::nanoseconds(0), close_seams);
      };
};

// Runs the uninstall; fails (having removed nothing) only when running copies stay, or with the
// message of an exception that ended it early (what was removed by then stays removed).
Result<UninstallOutcome> run_uninstall(const WidePath& install_folder, bool remove_data,
                                       const ProgressSink& progress, const UninstallSeams& seams = {});

}  // namespace qora
