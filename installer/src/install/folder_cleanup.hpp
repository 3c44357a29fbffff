#pragma once
// Reading and writing the install record, and the clean-up of the install folder shared by the
// install and uninstall runs. Apart from writing the record, nothing here reports a failure.
// Paths from a record never make an operation touch anything outside the given folder: unsafe
// paths are skipped, and no deletion goes through a link or junction inside the folder.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/retry.hpp"
#include "common/wide_path.hpp"
#include "install/install_record.hpp"

namespace qora {

// The folder's "install.json", or why it cannot be used, naming it: it is missing or unreadable,
// longer than max_install_record_length (reading stops there), or invalid.
Result<InstalledFiles> load_install_record(const WidePath& folder);

// The folder's "install.json", or none when `load_install_record` fails: such a record counts as
// missing.
std::optional<InstalledFiles> read_install_record(const WidePath& folder);

// Writes "install.json" in the folder whole (see `write_file_whole`), with the hashes and sizes
// when there is one of each per file (see `format_install_record`): the previous record stays
// intact until the new one is complete. The system's error on failure.
IoResult<void> write_install_record(const WidePath& folder, std::string_view version,
                                    std::span<const std::string> files, std::span<const Sha256Digest> sha256 = {},
                                    std::span<const std::uint64_t> sizes = {}, const Sleep& sleep = real_sleep,
                                    const std::function<void()>& before_rename = {});

// Whether the clean-up may delete inside the install folder's top-level "data" folder, the
// user's own: only when the user asked for the removal of their data.
enum class DataFolder { Keep, Remove };

// True when the relative path (safe, backslash-separated) is the install folder's top-level "data"
// folder or lies below it, in any spelling that Windows resolves to it: case, trailing dots and
// blanks, or another name of the same folder on disk (a short name).
bool in_data_folder(const WidePath& folder, std::string_view relative);

// Deletes the file (read-only ones too) by up to 24 attempts with a 250 ms sleep after each
// failure (also the last).
// A missing file or a missing parent folder means the file is gone: no retry, no sleep.
void remove_with_retry(const WidePath& file, const Sleep& sleep = real_sleep);

// Deletes, by one attempt each, the previous files that the new list lacks (see
// `stale_relative_paths` for when a path counts as present). Kept whatever the record says: what
// is in the "data" folder (an install never removes the user's data), and an entry that is the
// same file on disk as one of the new list (a short name of it) or that cannot be identified.
void remove_stale_files(const WidePath& folder, std::span<const std::string> previous,
                        std::span<const std::string> current);

// Deletes the emptied ancestor folders of the listed files, each after its subfolders. Folders
// that hold anything, links and what lies below them, the given folder itself and, with
// DataFolder::Keep, the "data" folder and everything in it stay. Time and memory are linear in the
// list's total length.
void prune_empty_folders(const WidePath& folder, std::span<const std::string> files, DataFolder data);

// Clears ".qora-old" backups and ".qora-new" temporary files below the folder, except below
// folders named exactly "data"; links to folders are not followed. A temporary file is deleted. A
// backup whose file exists is deleted; a backup whose file is missing (a run ended between moving
// the file aside and placing the new one) is the only copy, so it is moved back under its name
// instead. A folder named like a backup is one too (a folder that an update set aside whole where
// it placed a file): it is never entered, and goes whole, or back under its name, like a file.
// A temporary file for which `spare` answers true (given its path below the extended form of the
// folder, spelt as the folder listing spells it) stays: an update run's files still to place.
void sweep_leftovers(const WidePath& folder,
                     const std::function<bool(const WidePath&)>& spare = {});

// Deletes the ".qora-new" temporary files that an ended run left below the folder, with the same
// exemptions as `sweep_leftovers` (and not inside a folder set aside whole). True when a ".qora-old"
// backup of any kind was met on the way: an ended run left backups beside some files.
bool remove_unfinished_files(const WidePath& folder);

}  // namespace qora
