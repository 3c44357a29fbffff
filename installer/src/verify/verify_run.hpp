#pragma once
// The check of an installed folder against its install record: every recorded file is opened
// without following a link, must be a plain file, and must have the recorded size and hash.
// Reads only: nothing is written, moved or deleted, and nothing below the user's "data" folder is
// opened.
#include <cstddef>
#include <vector>

#include "common/error.hpp"
#include "common/wide_path.hpp"
#include "verify/verify_rules.hpp"

namespace qora {

struct VerifySeams {
  // Worker threads that open and hash files; 0: one per processor, at most 4.
  std::size_t threads = 0;
};

// The state of one recorded file below `folder`: plain, of the recorded size and hash, or its
// problem. No folder on its way and not the file itself is followed when it is a link or junction.
VerifiedFile verify_file(const WidePath& folder, const RecordedFile& file);

// Checks every file of the folder's record on several threads; the results in the record's order,
// leaving out the files below the "data" folder (never opened). Fails, with the text for the user,
// when the record cannot be read or holds no hashes (see `files_to_verify`).
Result<std::vector<VerifiedFile>> verify_installation(const WidePath& folder,
                                                      const VerifySeams& seams = {});

}  // namespace qora
