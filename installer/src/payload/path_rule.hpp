#pragma once
// The one rule that turns a path text from the payload or from an install record into a safe
// path relative to the install folder.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace qora {

// Ordinary components joined with backslashes ("a/./b/" gives "a\b"). Refused, with the
// invalid-data error "unsafe path in the setup payload: " + the text as written: an empty text, a
// colon anywhere (drive letters, streams), a leading "." component, any other component made only
// of dots and blanks ("..", "...", ". ", which Windows trims to nothing), a root, a network or
// device prefix, a control character (U+0000 to U+001F), and a text with no ordinary component.
IoResult<std::string> safe_relative_path(std::string_view path);

// The identity of a path as Windows resolves it inside a folder: the safe relative path with the
// trailing dots and spaces of each component dropped, lower-cased with the full Unicode mapping.
// Two paths with the same identity name the same file. None when the path rule refuses the path.
std::optional<std::string> path_identity(std::string_view path);

// Two paths that cannot both be files of one folder.
struct PathClash {
  std::size_t file;    // the index of a path naming a file...
  std::size_t other;   // ...and of one naming the same file, or a file below a folder of that name
  bool same_file;      // one identity; otherwise `file`'s identity is a folder on `other`'s way
};

// Finds a clash among the identities of paths that the path rule accepts: two equal identities
// (`file` then being the earlier index), or one identity whose components begin another's ("a"
// and "a\b\c"). None when every path names a file of its own that is no other path's folder.
// Takes O(n log n) comparisons of identities: no pair of paths is compared unless they neighbour in
// a sort.
std::optional<PathClash> find_path_clash(std::span<const std::string> identities);

}  // namespace qora
