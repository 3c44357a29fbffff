#pragma once
// The one rule that turns a path text from the payload or from an install record into a safe
// path relative to the install folder.
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace qora {

// Ordinary components joined with backslashes ("a/./b/" gives "a\b"). Refused, with the
// invalid-data error "unsafe path in the setup payload: " + the text as written: an empty text, a
// colon anywhere (drive letters, streams), a leading "." component, ".." anywhere, a root, a
// network or device prefix, and a text with no ordinary component.
IoResult<std::string> safe_relative_path(std::string_view path);

}  // namespace qora
