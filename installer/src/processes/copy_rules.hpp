#pragma once
// Platform-free rules of the running-copy search: which executables lie inside a folder, and the
// message for copies that would not close.
#include <span>
#include <string>
#include <string_view>

namespace qora {

// The comparison key of a folder (UTF-8, already resolved when it could be): separators unified,
// full Unicode lower case, trailing separators removed.
std::string running_copy_folder_key(std::string_view folder);

// True when the executable lies in the folder of `folder_key` or below it. The image is compared
// in the same form, but a trailing separator is kept, so "C:\Apps\QORA2\x.exe" is not inside
// "C:\Apps\QORA".
bool image_is_inside(std::string_view image, std::string_view folder_key);

// "These programs would not close: " + the names joined by ", " + ". Close them and try again."
std::string would_not_close_message(std::span<const std::string> names);

}  // namespace qora
