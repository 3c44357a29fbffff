/*
 * Works out which files an uninstall names, whether a folder bears the publisher's name, and what
 * to say when the application still runs. The file list comes from the installation's record when
 * there is one, else from names compiled into the program. Nothing here touches the disk; the
 * functions work on text alone.
 */
#include "uninstall/uninstall_rules.hpp"

#include "common/product.hpp"
#include "uninstall/packed_files.inc"

namespace qora {

namespace {

// The payload's files besides the three executables and the record: the packed application's
// list when the build packs an application folder, else the sample application's.
#ifdef QORA_PACKED_FILES_TEXT
constexpr std::string_view known_files_text = QORA_PACKED_FILES_TEXT;
#else
// `|` separates the names because Windows does not allow it in a file name.
constexpr std::string_view known_files_text =
    "extension/background.js|extension/content.js|extension/firefox/background.js|extension/firefox/content.js|"
    "extension/firefox/icons/128.png|extension/firefox/icons/32.png|extension/firefox/manifest.json|"
    "extension/firefox/popup.css|extension/firefox/popup.html|extension/firefox/popup.js|extension/firefox/psl.js|"
    "extension/icons/128.png|extension/icons/32.png|extension/manifest.json|extension/popup.css|"
    "extension/popup.html|extension/popup.js|extension/psl.js|ludusavi/LICENSE|ludusavi/THIRD-PARTY-NOTICES.txt|"
    "ludusavi/ludusavi.exe|ludusavi/manifest.yaml|spicetify/MIT-NOTICE.txt|spicetify/placeholder-theme/color.ini|"
    "spicetify/placeholder-theme/user.css";
#endif

// Folds only A to Z, so bytes of non-ASCII letters must match exactly.
bool equals_ascii_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> known_files() {
  std::vector<std::string> out;
  std::size_t start = 0;
  // `<=` lets a text ending in `|` take one last pass: for "a|", start becomes 2, the size, the
  // empty piece is skipped and the loop breaks.
  while (start <= known_files_text.size()) {
    const std::size_t bar = known_files_text.find('|', start);
    const std::size_t end = bar == std::string_view::npos ? known_files_text.size() : bar;
    if (end > start) out.emplace_back(known_files_text.substr(start, end - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return out;
}

std::vector<std::string> uninstall_file_list(const std::optional<InstalledFiles>& record) {
  std::vector<std::string> files;
  if (record) {
    // A record replaces the built-in names entirely, executables included; an empty one leaves
    // just the record's own name.
    files = record->files;
  } else {
    files = {std::string(product::main_executable), std::string(product::legacy_executable),
             std::string(product::uninstaller)};
    for (auto& f : known_files()) files.push_back(std::move(f));
  }
  // Added last in both cases, after the files it describes.
  files.emplace_back(install_record_name);
  return files;
}

// Compares the last path component alone: with publisher "Acme", "C:\Acme\" and "c:/ACME" match,
// "C:\Acme\App" does not.
bool is_publisher_folder(std::string_view folder) {
  while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.remove_suffix(1);
  const std::size_t separator = folder.find_last_of("\\/");
  const std::string_view last = separator == std::string_view::npos ? folder : folder.substr(separator + 1);
  return equals_ascii_ignoring_case(last, product::publisher);
}

std::string still_running_message() {
  return std::string(product::short_name) + " is still running. Close it and try again.";
}

}  // namespace qora
