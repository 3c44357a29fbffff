#pragma once
// Shell-link file access through IShellLinkW and IPersistFile, each call in a COM apartment of
// its own or in the caller's.
#include <windows.h>
// After windows.h, which it needs.
#include <objbase.h>

#include <expected>
#include <string>

#include "common/wide_path.hpp"

namespace qora {

// The shell link object runs in either kind of apartment. A multithreaded one needs no hidden
// window, so that a silent run never starts the window system for its shortcuts; a caller that
// makes several links holds one apartment of this kind around them, so that COM stays loaded.
inline constexpr DWORD shell_link_apartment = COINIT_MULTITHREADED;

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
std::expected<void, std::string> save_shell_link(const WidePath& path, const ShellLinkProperties& p);

// A COM error as text: "<system message> (os error N)" for Windows errors, else the message and
// the HRESULT in hex.
std::string com_error_text(HRESULT hr);

}  // namespace qora
