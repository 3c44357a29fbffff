#pragma once
// The "setup_state" command: the state report read afresh from the registry, the embedded payload's
// manifest and, for an uninstall, the installed folder. It only reads and never fails: every read
// that fails falls back as the report's rules say.
#include <string>
#include <string_view>

#include "common/wide_path.hpp"
#include "ui/context.hpp"
#include "ui/state_report.hpp"

namespace qora {

// The reads of this machine: registry values under HKEY_CURRENT_USER, the user's known folders
// and the files of the registered folder.
StateReads machine_state_reads();

// The folder that an install from the window uses: the command line's, else the registered one
// when it holds the application, else the default one. Shared with the install command so that the
// page shows the folder that is installed into.
WidePath proposed_install_dir(const Context& context);

struct ProposedFolder {
  WidePath path;
  std::string_view why;  // see install_dir_reason
};
// The same folder, read once with the reason it was chosen.
ProposedFolder proposed_install_folder(const Context& context);

SetupState setup_state(const Context& context);

// The report as the compact JSON reply of the command.
std::string setup_state_json(const Context& context);

}  // namespace qora
