#pragma once
// The replacement journal of an install run: undo as data. Each placed file, and each folder the
// run made, is recorded with the backup of what stood there before; the journal then either rolls
// back (last record first) or commits (deletes the backups), never both.
#include <mutex>
#include <optional>
#include <vector>

#include "common/retry.hpp"
#include "common/wide_path.hpp"

namespace qora {

class ReplacementJournal {
 public:
  struct Record {
    WidePath target;
    std::optional<WidePath> backup;  // none: nothing stood there before
    // The target is a folder the run made; its backup, if any, is the link or file that stood in
    // its place.
    bool made_folder = false;
    // The backup is a folder, set aside whole where the run places a file.
    bool folder_aside = false;
  };

  // Any thread may add.
  void add(Record record) {
    std::lock_guard lock(lock_);
    records_.push_back(std::move(record));
  }
  const std::vector<Record>& records() const { return records_; }

  // What a rollback could not undo, last record first.
  struct Left {
    std::vector<Record> kept;    // backups that could not be put back: the only copies of the earlier files
    std::vector<Record> placed;  // placed files without backup that could not be deleted
  };

  // Undoes every record, last one first: the backup is renamed back over the placed file, or the
  // placed file is deleted when there was none; each by up to 25 attempts 250 ms apart, the pacing
  // of the placing rename (a scanner may hold a file it has just seen written). A folder the run
  // made is removed when it is empty (one attempt). Where a file and a folder changed places (a
  // made folder with a backup, or a folder set aside for a file), what the run put there is removed
  // first, a made folder with all it still holds (only this run's files, never through a link),
  // and the backup is then renamed back without replacing anything, as Windows refuses a
  // replacing rename where a folder is involved.
  // Returns what it could not undo; all of that stays where it is. Only the first call does
  // anything.
  Left roll_back(const Sleep& sleep);

  // Deletes the backups, on `threads` threads side by side: by one attempt each when
  // `single_attempt` (the file may still be in use by a running copy; the next run's sweep removes
  // it), else patiently. A folder set aside goes whole, and so does what stood in a made folder's
  // place; never through a link inside, a link as a link.
  // Never fails: a backup that could not be deleted stays for the next run's sweep.
  void commit(bool single_attempt, const Sleep& sleep, std::size_t threads = 1);

 private:
  std::mutex lock_;
  std::vector<Record> records_;
  bool finished_ = false;
};

}  // namespace qora
