#pragma once
// Writing a small file whole: a reader, a crash or a full disk never leaves it half-written.
#include <functional>
#include <string_view>

#include "common/error.hpp"
#include "common/handles.hpp"
#include "common/retry.hpp"
#include "common/wide_path.hpp"

namespace qora {

// Replaces the file's content with `bytes`: they go to "<file>.qora-new" first (which the next
// run's sweep removes should this one end there), are flushed to the disk, and the temporary file
// is then renamed over the file, by up to 25 attempts 250 ms apart. The file holds its old content
// or the new one, never a part. On failure the temporary file is removed, the file is unchanged,
// and the system's error is returned. `before_rename` runs once the temporary file is complete
// (tests look at the file there).
IoResult<void> write_file_whole(const WidePath& file, std::string_view bytes,
                                const Sleep& sleep = real_sleep, const std::function<void()>& before_rename = {});

// The same in two steps, for a content known long before it may take its name: written and flushed
// to "<file>.qora-new" when made, renamed over the file by `publish`. A flush costs little before a
// run writes many bytes and much after them (on some file systems it then waits for all of them to
// reach the disk), so the slow half can be done first. Until published, the temporary file stays
// open, readable by others but not writable, and it is deleted when this ends unpublished.
class PreparedWholeFile {
 public:
  PreparedWholeFile(WidePath file, std::string_view bytes);
  PreparedWholeFile(const PreparedWholeFile&) = delete;
  PreparedWholeFile& operator=(const PreparedWholeFile&) = delete;
  ~PreparedWholeFile();

  // False when the temporary file could not be written and flushed (none stays then).
  bool ready() const { return static_cast<bool>(temporary_file_); }
  // Renames the complete temporary file over the file, by up to 25 attempts 250 ms apart; the
  // system's error when it is not ready or cannot take the name (it is then deleted).
  IoResult<void> publish(const Sleep& sleep = real_sleep);

 private:
  WidePath file_;
  WidePath temporary_;
  FileHandle temporary_file_;
  DWORD error_ = ERROR_SUCCESS;  // why the temporary file is not ready
};

}  // namespace qora
