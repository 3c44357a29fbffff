#pragma once
// The backups that a failed install run could not put back ("install-backups.json" beside the
// install record): each listed file's earlier version is the file beside it with ".qora-old"
// added to its name, and is the only copy of it. The next install run puts them back before it
// sweeps backups away.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <filesystem>

#include "common/error.hpp"
#include "common/retry.hpp"
#endif

namespace qora {

inline constexpr std::string_view kept_backups_name = "install-backups.json";
// A list past this size is not ours: it is read as none.
inline constexpr std::size_t max_kept_backups_bytes = 1 << 20;

// {"backups": [...]}: the files' paths relative to the install folder, pretty-printed.
std::string format_kept_backups(std::span<const std::string> files);

// The listed paths, or none when the text is not such a list (not UTF-8 JSON, "backups" missing or
// not an array of texts, past `max_kept_backups_bytes`). Paths are returned as written; callers
// take them through `safe_relative_path`.
std::optional<std::vector<std::string>> parse_kept_backups(std::string_view bytes);

// The sentence that a failed run adds to its message for the files it could not put back.
std::string kept_backups_note(std::span<const std::string> files, const std::optional<std::string>& list_error);

#ifdef _WIN32
// Writes the list into the folder whole: a temporary file, flushed, then renamed over the list.
IoResult<void> write_kept_backups(const std::filesystem::path& folder, std::span<const std::string> files);

// Puts back every listed backup that is still there (renamed over the file, by up to 25 attempts
// 250 ms apart) and then deletes the list. A list that cannot be read is deleted; unsafe paths
// are skipped. What cannot be put back stays listed, and the message names those files.
Result<void> restore_kept_backups(const std::filesystem::path& folder, const Sleep& sleep = real_sleep);
#endif

}  // namespace qora
