#pragma once
// Writing a small file whole: a reader, a crash or a full disk never leaves it half-written.
#include <filesystem>
#include <functional>
#include <string_view>

#include "common/error.hpp"
#include "common/retry.hpp"

namespace qora {

// Replaces the file's content with `bytes`: they go to "<file>.qora-new" first (which the next
// run's sweep removes should this one end there), are flushed to the disk, and the temporary file
// is then renamed over the file, by up to 25 attempts 250 ms apart. The file holds its old content
// or the new one, never a part. On failure the temporary file is removed, the file is unchanged,
// and the system's error is returned. `before_rename` runs once the temporary file is complete
// (tests look at the file there).
IoResult<void> write_file_whole(const std::filesystem::path& file, std::string_view bytes,
                                const Sleep& sleep = real_sleep, const std::function<void()>& before_rename = {});

}  // namespace qora
