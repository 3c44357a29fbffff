#include "install/journal.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <ranges>
#include <thread>

#include "cleanup/delete_path.hpp"
#include "common/os_error.hpp"
#include "install/folder_cleanup.hpp"

namespace qora {

namespace {

// The placing rename's pacing: 25 attempts, 250 ms apart.
const RetrySchedule undo_schedule = RetrySchedule::fixed(25);

// True when the backup stands under the target's name again, or is gone (nothing left to keep).
bool put_back(const std::filesystem::path& backup, const std::filesystem::path& target, const Sleep& sleep) {
  return retry(undo_schedule, sleep, [&] {
    if (::MoveFileExW(backup.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    return means_gone(::GetLastError()) && ::GetFileAttributesW(backup.c_str()) == INVALID_FILE_ATTRIBUTES;
  });
}

void remove_placed(const std::filesystem::path& target, const Sleep& sleep) {
  (void)retry(undo_schedule, sleep, [&] { return ::DeleteFileW(target.c_str()) || means_gone(::GetLastError()); });
}

}  // namespace

std::vector<ReplacementJournal::Record> ReplacementJournal::roll_back(const Sleep& sleep) {
  std::vector<Record> kept;
  if (finished_) return kept;
  finished_ = true;
  for (const Record& record : std::views::reverse(records_)) {
    // A folder the run made goes when it is empty, by one attempt: a file that could not be
    // removed from it keeps it.
    if (record.made_folder) ::RemoveDirectoryW(record.target.c_str());
    if (!record.backup) {
      if (!record.made_folder) remove_placed(record.target, sleep);
    } else if (!put_back(*record.backup, record.target, sleep)) {
      kept.push_back(record);
    }
  }
  return kept;
}

void ReplacementJournal::commit(bool single_attempt, const Sleep& sleep, std::size_t threads) {
  if (finished_) return;
  finished_ = true;
  const auto delete_backup = [&](const Record& record) {
    if (!record.backup) return;
    if (record.made_folder) {
      delete_path(*record.backup);
    } else if (single_attempt) {
      ::DeleteFileW(record.backup->c_str());
    } else {
      remove_with_retry(*record.backup, sleep);
    }
  };
  // The backups are independent of each other: a few threads delete them side by side, so that a
  // file that is slow to go (a scanner holding it) does not hold up the others.
  std::atomic<std::size_t> next = 0;
  const auto work = [&] {
    for (std::size_t i = next++; i < records_.size(); i = next++) delete_backup(records_[i]);
  };
  // No helper for a run that replaced nothing (a first install): a thread costs more than no work.
  const auto backups =
      static_cast<std::size_t>(std::ranges::count_if(records_, [](const Record& r) { return r.backup.has_value(); }));
  std::vector<std::jthread> helpers;
  for (std::size_t i = 1; i < threads && i < backups; ++i) helpers.emplace_back(work);
  work();
}
}  // namespace qora
