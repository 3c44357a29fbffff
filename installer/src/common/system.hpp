#pragma once
// Shared Windows helpers: system tools, hidden child processes, identifiers, message boxes and
// path identity.
#include <shlobj.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/error.hpp"
#include "common/wide_path.hpp"

namespace qora {

// The path of a program in Windows' own "System32" folder: %SystemRoot% (or "C:\Windows" when
// unset), "System32", then the name. A program of the same name on the search path is never used.
WidePath system_tool_path(std::wstring_view name);

// Starts the program with no console window and standard input, output and error connected to
// nothing, waits for its end without a time limit, and is true only when the program started and
// exited with 0.
bool run_hidden(const WidePath& program, std::span<const std::string> arguments);

// The same, started now and waited for later, so that the caller works meanwhile. Dropped
// unwaited, it still waits for the program's end.
class HiddenRun {
 public:
  HiddenRun(const WidePath& program, std::span<const std::string> arguments);
  HiddenRun(const HiddenRun&) = delete;
  HiddenRun& operator=(const HiddenRun&) = delete;
  ~HiddenRun() { (void)wait(); }

  // Waits for the program's end: true only when it started and exited with 0.
  bool wait();

 private:
  void* process_ = nullptr;  // none when the program could not be started or was waited for
  bool succeeded_ = false;
};

// Fills `bytes` from the system's random source (BCryptGenRandom). It does not fail on supported
// systems; if it ever does, the process ends at once rather than use predictable bytes.
void random_bytes(std::span<std::uint8_t> bytes);

// A fresh random version-4 identifier from `random_bytes`, 32 lowercase hex digits.
std::string new_random_id();

// The value of an environment variable (possibly empty), or none when it is not set.
std::optional<std::wstring> environment_variable(const wchar_t* name);

// The known folder's path (SHGetKnownFolderPath), or none when Windows cannot resolve it.
std::optional<WidePath> known_folder_path(REFKNOWNFOLDERID id);

// What stands at the path, from its own attributes (a final link is not followed): a file (not a
// folder), or a folder. False when nothing can be read there.
bool is_file(const WidePath& path);
bool is_folder(const WidePath& path);

// Creates the folder with all missing parents (an existing folder is success); fails with the
// system's error text, "<message> (os error N)".
Result<void> create_folder_tree(const WidePath& folder);

// The user's temporary-files folder as Windows reports it (with its trailing separator).
WidePath temporary_folder();

// A message box with no owner, caption "QORA", one OK button and the error or warning icon.
// Returns when the user closes it.
void show_message(const std::string& text, bool is_error);

// The path made absolute against the current folder, as the operating system resolves it (the
// file need not exist); an empty path when it cannot be resolved.
WidePath absolute_path(const WidePath& path);

// The operating system's final path of an existing file or folder, with "\\?\" removed and
// "\\?\UNC\" turned into "\\"; the path unchanged when it cannot be resolved.
WidePath canonical_path(const WidePath& path);

// True when the normalized texts of the two paths are equal, or else when those of their
// canonical paths are.
bool paths_equal(const WidePath& a, const WidePath& b);

// The comparison text of a path: separators unified, trailing separators removed, full Unicode
// lower case; invalid UTF-16 replaced by U+FFFD.
std::string normalized_path_text(const WidePath& path);

}  // namespace qora
