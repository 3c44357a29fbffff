#pragma once
// Where the application is installed, where it would be installed, and how to start it.
#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/handles.hpp"
#include "common/wide_path.hpp"

namespace qora {

// The folder that the registry names: the per-product key's default value, else the uninstall
// entry's "InstallLocation"; quotes and blanks trimmed. An empty default value means nothing
// (no fall-back to the uninstall entry). Does not test that the folder holds the application.
std::optional<WidePath> registered_install_dir();

// The uninstall entry's "DisplayVersion", unless empty or only white space.
std::optional<std::string> installed_version();

// True when the folder holds a file (not a folder) "QORA.exe" or, from before the rename,
// "Velmora.exe".
bool holds_app_executable(const WidePath& folder);

// True when the folder holds an installation of ours: its record "install.json" or one of the
// executables of `holds_app_executable`. Only there can copies of the application run.
bool holds_installation(const WidePath& folder);

// The local application-data folder (known folder, else %LOCALAPPDATA%, else the temporary
// folder) with "Nordvale\Velmora" appended. Never fails.
WidePath default_install_dir();

// The per-product "StartMinimized" number: nonzero is true, zero false, any failure true.
bool start_minimized_setting();

// Total bytes of the files below the folder; links and junctions count as their own entry and
// are never followed; unreadable entries are skipped.
std::uint64_t folder_size(const WidePath& folder);

// Starts the executable as a new process without arguments, with its own folder as working
// folder, and returns the process. The failure is the system's description of the error.
Result<ProcessHandle> start_app(const WidePath& executable);

}  // namespace qora
