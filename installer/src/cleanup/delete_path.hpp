#pragma once
// Deleting what stands at a path without ever following a link or junction out of it.
#include <filesystem>

namespace qora {

// Deletes a folder and everything below it. A link or junction met inside is removed as a link;
// what it points to stays. True when the folder is gone afterwards.
bool delete_tree(const std::filesystem::path& folder);

// Deletes what is at the path: a file, a link to a file or folder (removed as a link), or a folder
// with all its content. True when something is still there afterwards (a path that was already
// gone counts as deleted).
bool delete_path(const std::filesystem::path& path);

}  // namespace qora
