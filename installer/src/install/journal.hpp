#pragma once
// The replacement journal of an install run: undo as data. Each placed file is recorded with the
// backup of what stood there before; the journal then either rolls back (last placement first) or
// commits (deletes the backups), never both.
#include <filesystem>
#include <optional>
#include <vector>

#include "common/retry.hpp"

namespace qora {

class ReplacementJournal {
 public:
  struct Record {
    std::filesystem::path target;
    std::optional<std::filesystem::path> backup;  // none: the file did not exist before
  };

  void add(Record record) { records_.push_back(std::move(record)); }
  const std::vector<Record>& records() const { return records_; }

  // Undoes every placement, last one first: the placed file is deleted and its backup renamed
  // back by a single attempt. Failures are ignored: each step copes with a half-done one.
  void roll_back();

  // Deletes the backups in journal order: by one attempt each when `single_attempt` (the file may
  // still be in use by a running copy; the next run's sweep removes it), else patiently.
  void commit(bool single_attempt, const Sleep& sleep);

 private:
  std::vector<Record> records_;
  bool finished_ = false;
};

}  // namespace qora
