#pragma once
// Reading and writing the install record, and the clean-up of the install folder shared by the
// install and uninstall runs. Apart from writing the record, nothing here reports a failure.
// Paths from a record never make an operation touch anything outside the given folder: unsafe
// paths are skipped, and no deletion goes through a link or junction inside the folder.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/retry.hpp"
#include "install/install_record.hpp"

namespace qora {

// The folder's "install.json", or none when it is missing, unreadable or invalid.
std::optional<InstalledFiles> read_install_record(const std::filesystem::path& folder);

// Writes "install.json" in the folder (created or truncated); the system's error on failure.
IoResult<void> write_install_record(const std::filesystem::path& folder, std::string_view version,
                                    std::span<const std::string> files);

// Deletes the file (read-only ones too) by up to 24 attempts with a 250 ms sleep after each
// failure (also the last).
// A missing file or a missing parent folder means the file is gone: no retry, no sleep.
void remove_with_retry(const std::filesystem::path& file, const Sleep& sleep = real_sleep);

// Deletes, by one attempt each, the previous files that the new list lacks (see
// `stale_relative_paths` for when a path counts as present).
void remove_stale_files(const std::filesystem::path& folder, std::span<const std::string> previous,
                        std::span<const std::string> current);

// Deletes the emptied ancestor folders of the listed files, deepest first. Folders that hold
// anything, links and the given folder itself stay.
void prune_empty_folders(const std::filesystem::path& folder, std::span<const std::string> files);

// Clears ".qora-old" backups and ".qora-new" temporary files below the folder, except below
// folders named exactly "data"; links to folders are not followed. A temporary file is deleted. A
// backup whose file exists is deleted; a backup whose file is missing (a run ended between moving
// the file aside and placing the new one) is the only copy, so it is moved back under its name
// instead.
void sweep_leftovers(const std::filesystem::path& folder);

// Deletes the ".qora-new" temporary files that an ended run left below the folder, with the same
// exemptions as `sweep_leftovers`.
void remove_unfinished_files(const std::filesystem::path& folder);

}  // namespace qora
