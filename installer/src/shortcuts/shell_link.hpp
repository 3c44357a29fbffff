#pragma once
// Shell-link file access through IShellLinkW and IPersistFile, each call in its own COM
// apartment.
#include <windows.h>

#include <expected>
#include <filesystem>
#include <string>

namespace qora {

struct ShellLinkProperties {
  std::wstring target;
  std::wstring working_folder;
  std::wstring arguments;
  std::wstring icon_path;
  int icon_index = 0;
  std::wstring description;
};

// Creates a shell link with the properties (set in the order target, working folder, arguments,
// icon, description) and saves it at `path`. The error is the failing call's message.
std::expected<void, std::string> save_shell_link(const std::filesystem::path& path, const ShellLinkProperties& p);

// A COM error as text: "<system message> (os error N)" for Windows errors, else the message and
// the HRESULT in hex.
std::string com_error_text(HRESULT hr);

}  // namespace qora
