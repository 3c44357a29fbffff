#pragma once
// The one rule that turns a path text from the payload or from an install record into a safe
// path relative to the install folder.
#include <optional>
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

}  // namespace qora
