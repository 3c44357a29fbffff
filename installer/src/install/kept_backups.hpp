#pragma once
// What a failed install run could not undo ("install-backups.json" beside the install record):
// the backups it could not put back (each listed file's earlier version is the file beside it with
// ".qora-old" added to its name, the only copy of it) and the new files it placed but could not
// delete. The next install run settles both before anything else: it deletes those new files,
// then puts the backups back, before it sweeps backups away.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include "common/wide_path.hpp"

#include "common/error.hpp"
#include "common/retry.hpp"
#endif

namespace qora {

inline constexpr std::string_view kept_backups_name = "install-backups.json";
// A list past this size is not ours: it is read as none.
inline constexpr std::size_t max_kept_backups_bytes = 1 << 20;

// The list's content: paths relative to the install folder.
struct KeptFiles {
  std::vector<std::string> backups;  // files whose earlier version waits beside them
  std::vector<std::string> placed;   // new files to delete
  bool operator==(const KeptFiles&) const = default;
};

// {"backups": [...], "placed": [...]}, pretty-printed. "placed" is written only when it lists
// something, and "backups" always: an older setup, which knows only "backups" (and ignores other
// members), still reads the list.
std::string format_kept_backups(std::span<const std::string> backups, std::span<const std::string> placed = {});

// The listed paths, or none when the text is not such a list (not UTF-8 JSON, "backups" missing,
// either member not an array of texts or given twice, past `max_kept_backups_bytes`). A list
// without "placed" has none. Paths are returned as written; callers take them through
// `safe_relative_path`.
std::optional<KeptFiles> parse_kept_backups(std::string_view bytes);

// The sentences that a failed run adds to its message for the backups it could not put back and
// the new files it could not delete, and whether the list for the next run was written.
std::string kept_backups_note(std::span<const std::string> backups, std::span<const std::string> placed,
                              const std::optional<std::string>& list_error);

// What the next run could not settle of a list: the files that stay listed, and why.
struct UnsettledKeptFiles {
  std::vector<std::string> held_backups;  // could not be put back
  std::string backups_error;              // the system's error text for them
  std::vector<std::string> held_placed;   // could not be deleted
  std::string placed_error;
  std::vector<std::string> behind_links;  // not touched: a link stands on their way
  std::vector<std::string> links;         // those links, relative to the install folder, each once
  bool empty() const { return held_backups.empty() && held_placed.empty() && behind_links.empty(); }
};

// The failure text of a run that stops on them.
std::string unsettled_kept_files_text(const UnsettledKeptFiles& unsettled);

#ifdef _WIN32
// The folder's list, or none when there is none or it cannot be read as one.
std::optional<KeptFiles> read_kept_backups(const WidePath& folder);

// Writes the list into the folder whole: a temporary file, flushed, then renamed over the list.
IoResult<void> write_kept_backups(const WidePath& folder, std::span<const std::string> backups,
                                  std::span<const std::string> placed = {});

// Settles the folder's list: first deletes every listed new file (then the folders that this
// empties), then puts back every listed backup that is still there (renamed over the file), each
// by up to 25 attempts 250 ms apart, and then deletes the list. A list that cannot be read is
// deleted; unsafe paths are skipped. Nothing is done through a link: a file with a link or
// junction on its way from the folder (the sweep's rule) is left as it is. What cannot be settled
// stays listed, and the message names those files.
Result<void> restore_kept_backups(const WidePath& folder, const Sleep& sleep = real_sleep);
#endif

}  // namespace qora
