#pragma once
// Deleting what stands at a path without ever following a link or junction out of it. Every
// function takes an ordinary or an extended-length path and works in extended form below it: a
// name read from a listing is the name deleted, whatever dots or blanks end it, at any length.
#include <string_view>

#include "common/wide_path.hpp"

namespace qora {

// Deletes the file, a read-only one too (its read-only attribute is cleared when the deletion is
// refused for it), or a link to a folder as a link. False when it failed; the thread's last error
// then says why.
bool delete_file(const WidePath& file);

// Deletes a folder and everything below it. A link or junction met inside is removed as a link;
// what it points to stays. True when the folder is gone afterwards.
bool delete_tree(const WidePath& folder);

// Deletes what is at the path: a file, a link to a file or folder (removed as a link), or a folder
// with all its content. True when something is still there afterwards (a path that was already
// gone counts as deleted).
bool delete_path(const WidePath& path);

// Renames the link at `link` itself (never what it points to) to `new_name` in the same folder,
// replacing an entry of that name, through a handle opened without following the link. Returns
// ERROR_SUCCESS, the system's error, or ERROR_NOT_A_REPARSE_POINT when the system opens what the
// link points to instead of the link (Wine does so with a Linux link): then nothing was moved.
unsigned long rename_link(const WidePath& link, const std::wstring& new_name);

// True when every folder on the way from `folder` to `folder\relative` exists and is a plain
// folder, no link or junction, so that an operation on the joined path stays inside `folder`. The
// last component is checked too when `include_last`. `relative` is a safe relative path (UTF-8,
// backslash-separated).
bool reaches_without_links(const WidePath& folder, std::string_view relative, bool include_last);

}  // namespace qora
