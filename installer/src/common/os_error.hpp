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

// False for an error that no wait can mend (a malformed name, a call the system lacks, a move to
// another volume): a retry loop stops at it instead of waiting out its attempts. Errors of
// sharing, locking and access may pass when the other program lets go.
inline bool may_pass(DWORD code) {
  switch (code) {
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SAME_DEVICE:
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_PARAMETER:
    case ERROR_CALL_NOT_IMPLEMENTED:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_DIRECTORY:
      return false;
    default:
      return true;
  }
}

// An I/O error for a Windows error code, with its kind (file or path not found: NotFound).
IoError os_io_error(DWORD code);

}  // namespace qora
