/*
 * Compares paths purely as text, after bringing image and folder to one spelling, and words the
 * failure message.
 */
#include "processes/copy_rules.hpp"

#include "common/case_map.hpp"
#include "common/path_text.hpp"

namespace qora {

std::string running_copy_folder_key(std::string_view folder) { return normalized_path_text(folder); }

bool image_is_inside(std::string_view image, std::string_view folder_key) {
  std::string text(image);
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  const std::string key_of_image = to_lower_full(text);
  if (key_of_image == folder_key) return true;
  // The size test keeps the index in range. The key "c:" accepts "c:\apps\x.exe" because the
  // character at index 2 is a backslash.
  return key_of_image.size() > folder_key.size() && key_of_image.starts_with(folder_key) &&
         key_of_image[folder_key.size()] == '\\';
}

std::string would_not_close_message(std::span<const std::string> names) {
  std::string joined;
  for (const std::string& name : names) {
    if (!joined.empty()) joined += ", ";
    joined += name;
  }
  return "These programs would not close: " + joined + ". Close them and try again.";
}

}  // namespace qora
