#pragma once
// Extended-length paths ("\\?\C:\...", "\\?\UNC\server\share\..."): the system takes every name in
// them exactly as written (no trailing dot or blank is trimmed, no "." or ".." resolved) and the
// 260-character limit does not apply. File operations that join names from a listing or a record
// onto a folder use this form, so that the name acted on is the name that was listed.
#include <cstddef>
#include <string_view>

#include "common/wide_path.hpp"

namespace qora {

// The path in extended-length form: made absolute as Windows resolves the ordinary path (so the
// caller's own path means what it always meant), then prefixed. A path already in that form, or a
// device path ("\\.\"), is returned unchanged; a path that cannot be resolved too.
WidePath extended_path(const WidePath& path);

// The path as people write it: "\\?\" removed and "\\?\UNC\" turned into "\\"; other paths
// unchanged. For messages.
WidePath display_path(const WidePath& path);

// The length of the path's root, the part no folder can be made for: "C:\", "\\server\share\",
// "\\?\C:\", "\\?\UNC\server\share\", or up to the first separator after another "\\?\" prefix
// (a volume name); 0 when the path has no root of these kinds.
std::size_t path_root_length(std::wstring_view path);

}  // namespace qora
