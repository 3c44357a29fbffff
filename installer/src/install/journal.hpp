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

  // Undoes every placement, last one first: the backup is renamed back over the placed file, or
  // the placed file is deleted when there was none; each by up to 25 attempts 250 ms apart, the
  // pacing of the placing rename (a scanner may hold a file it has just seen written). Returns
  // the records whose backup could not be put back: those backups stay where they are, the only
  // copies of the earlier files. A placed file without backup that cannot be deleted stays.
  // Only the first call does anything.
  std::vector<Record> roll_back(const Sleep& sleep);

  // Deletes the backups in journal order: by one attempt each when `single_attempt` (the file may
  // still be in use by a running copy; the next run's sweep removes it), else patiently.
  void commit(bool single_attempt, const Sleep& sleep);

 private:
  std::vector<Record> records_;
  bool finished_ = false;
};

}  // namespace qora
