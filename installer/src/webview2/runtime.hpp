#pragma once
// The web runtime that shows the setup pages: detection, the question to the user, and the
// bootstrap that downloads the vendor's bootstrapper, proves its signature and runs it.
#include "common/error.hpp"

namespace qora {

// True when the runtime's client key holds a real version in any of its three locations. Never
// fails: a registry error counts as "not found here".
bool webview2_runtime_installed();

// The Yes/No question box; true only for Yes.
bool ask_to_install_webview2();

// Downloads (curl, then PowerShell, both from System32), verifies the vendor's signature while
// the file is held open against changes, runs the bootstrapper ("/silent /install" when `silent`)
// and detects again. Blocks until every child has ended; the work folder is removed on every path.
Result<void> install_webview2_runtime(bool silent);

}  // namespace qora
