#pragma once
// Platform-free rules of the uninstall run: which files it removes when the install record cannot
// be used, and which folder is the publisher's.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "install/install_record.hpp"

namespace qora {

// The payload's files other than the executables, relative to the install folder, stored as one
// "|"-separated text; split at run time with empty pieces skipped.
std::vector<std::string> known_files();

// The files the uninstall run works through: the record's list when there is one, otherwise
// "QORA.exe", "Velmora.exe", "uninstall.exe" and the known files; "install.json" always last.
std::vector<std::string> uninstall_file_list(const std::optional<InstalledFiles>& record);

// True when the folder text's last component is "Nordvale", ASCII case ignored.
bool is_publisher_folder(std::string_view folder);

// "QORA is still running. Close it and try again."
std::string still_running_message();

}  // namespace qora
