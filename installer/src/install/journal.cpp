#include "install/journal.hpp"

#include <windows.h>

#include <ranges>

#include "cleanup/delete_path.hpp"
#include "install/folder_cleanup.hpp"

namespace qora {

void ReplacementJournal::roll_back() {
  if (finished_) return;
  finished_ = true;
  for (const Record& record : std::views::reverse(records_)) {
    if (record.made_folder) {
      ::RemoveDirectoryW(record.target.c_str());
    } else {
      ::DeleteFileW(record.target.c_str());
    }
    if (record.backup) ::MoveFileExW(record.backup->c_str(), record.target.c_str(), MOVEFILE_REPLACE_EXISTING);
  }
}

void ReplacementJournal::commit(bool single_attempt, const Sleep& sleep) {
  if (finished_) return;
  finished_ = true;
  for (const Record& record : records_) {
    if (!record.backup) continue;
    if (record.made_folder) {
      delete_path(*record.backup);
    } else if (single_attempt) {
      ::DeleteFileW(record.backup->c_str());
    } else {
      remove_with_retry(*record.backup, sleep);
    }
  }
}

}  // namespace qora
