#pragma once
// The replacement journal of an install run: undo as data. Each placed file, and each folder the
// run made, is recorded with the backup of what stood there before; the journal then either rolls
// back (last record first) or commits (deletes the backups), never both.
#include <filesystem>
#include <optional>
#include <vector>

#include "common/retry.hpp"

namespace qora {

class ReplacementJournal {
 public:
  struct Record {
    std::filesystem::path target;
    std::optional<std::filesystem::path> backup;  // none: nothing stood there before
    // The target is a folder the run made; its backup, if any, is the link or file that stood in
    // its place.
    bool made_folder = false;
  };

  void add(Record record) { records_.push_back(std::move(record)); }
  const std::vector<Record>& records() const { return records_; }

  // Undoes every record, last one first: the placed file is deleted (a made folder removed when it
  // is empty) and its backup renamed back by a single attempt. Failures are ignored: each step
  // copes with a half-done one.
  void roll_back();

  // Deletes the backups in journal order: by one attempt each when `single_attempt` (the file may
  // still be in use by a running copy; the next run's sweep removes it), else patiently. What stood
  // in a made folder's place goes by one attempt, a link as a link.
  void commit(bool single_attempt, const Sleep& sleep);

 private:
  std::vector<Record> records_;
  bool finished_ = false;
};

}  // namespace qora
