#pragma once
// The one place where an operating-system error becomes text.
#include <windows.h>

#include <string>

#include "common/error.hpp"

namespace qora {

// "<system message> (os error N)", for example
// "The system cannot find the file specified. (os error 2)".
std::string os_error_text(DWORD code);

// The calling thread's last error as text.
std::string last_os_error_text();

// True when the error says nothing stands at the path: the file, or a folder on its way, is not
// there.
inline bool means_gone(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// An I/O error for a Windows error code, with its kind (file or path not found: NotFound).
IoError os_io_error(DWORD code);

}  // namespace qora
