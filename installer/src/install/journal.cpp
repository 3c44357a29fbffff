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
bool put_back(const WidePath& backup, const WidePath& target, const Sleep& sleep) {
  return retry(undo_schedule, sleep, [&] {
    if (::MoveFileExW(backup.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    return means_gone(::GetLastError()) && ::GetFileAttributesW(backup.c_str()) == INVALID_FILE_ATTRIBUTES;
  });
}

// True when the placed file is gone.
bool remove_placed(const WidePath& target, const Sleep& sleep) {
  return retry(undo_schedule, sleep, [&] { return ::DeleteFileW(target.c_str()) || means_gone(::GetLastError()); });
}

// Where a file and a folder changed places: what the run put at the target goes first (a made
// folder holds only files of this run, and deletion never follows a link), then the backup takes
// its name again by a rename that replaces nothing. True as for `put_back`.
bool put_back_other_kind(const ReplacementJournal::Record& record, const Sleep& sleep) {
  const WidePath& target = record.target;
  const WidePath& backup = *record.backup;
  return retry(undo_schedule, sleep, [&] {
    const bool cleared = record.made_folder ? !delete_path(target)
                                            : ::DeleteFileW(target.c_str()) || means_gone(::GetLastError());
    if (!cleared) return false;
    if (::MoveFileExW(backup.c_str(), target.c_str(), 0)) return true;
    return means_gone(::GetLastError()) && ::GetFileAttributesW(backup.c_str()) == INVALID_FILE_ATTRIBUTES;
  });
}

// Deletes a set-aside folder (or whatever stood in a made folder's place) whole, by up to 24
// attempts 250 ms apart, the pacing of `remove_with_retry`.
void remove_path_with_retry(const WidePath& path, const Sleep& sleep) {
  (void)retry(RetrySchedule::fixed(24), sleep, [&] { return !delete_path(path); });
}

}  // namespace

ReplacementJournal::Left ReplacementJournal::roll_back(const Sleep& sleep) {
  Left left;
  if (finished_) return left;
  finished_ = true;
  for (const Record& record : std::views::reverse(records_)) {
    if (record.backup && (record.made_folder || record.folder_aside)) {
      if (!put_back_other_kind(record, sleep)) left.kept.push_back(record);
      continue;
    }
    // A folder the run made goes when it is empty, by one attempt: a file that could not be
    // removed from it keeps it.
    if (record.made_folder) ::RemoveDirectoryW(record.target.c_str());
    if (!record.backup) {
      if (!record.made_folder && !remove_placed(record.target, sleep)) left.placed.push_back(record);
    } else if (!put_back(*record.backup, record.target, sleep)) {
      left.kept.push_back(record);
    }
  }
  return left;
}

void ReplacementJournal::commit(bool single_attempt, const Sleep& sleep, std::size_t threads) {
  if (finished_) return;
  finished_ = true;
  const auto delete_backup = [&](const Record& record) {
    if (!record.backup) return;
    if (record.made_folder || record.folder_aside) {
      if (single_attempt) {
        delete_path(*record.backup);
      } else {
        remove_path_with_retry(*record.backup, sleep);
      }
    } else if (single_attempt) {
      ::DeleteFileW(record.backup->c_str());
    } else {
      remove_with_retry(*record.backup, sleep);
    }
  };
  // The backups are independent of each other: a few threads delete them side by side, so that a
  // file that is slow to go (a scanner holding it) does not hold up the others. The commit cannot
  // fail: a backup whose deletion threw (out of memory) stays for the next run's sweep, and a
  // helper that cannot start leaves its share to the others.
  std::atomic<std::size_t> next = 0;
  const auto work = [&]() noexcept {
    for (std::size_t i = next++; i < records_.size(); i = next++) {
      try {
        delete_backup(records_[i]);
      } catch (...) {
      }
    }
  };
  // No helper for a run that replaced nothing (a first install): a thread costs more than no work.
  const auto backups =
      static_cast<std::size_t>(std::ranges::count_if(records_, [](const Record& r) { return r.backup.has_value(); }));
  std::vector<std::jthread> helpers;
  try {
    helpers.reserve(threads);
    for (std::size_t i = 1; i < threads && i < backups; ++i) helpers.emplace_back(work);
  } catch (...) {
  }
  work();
}
}  // namespace qora
