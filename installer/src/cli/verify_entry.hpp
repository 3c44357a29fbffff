#pragma once
// The "/VERIFY" road of both programs: the installed files checked against the install record.
// Never a window and never a change: no registry value, no file but the run log.
#include <optional>

#include "common/wide_path.hpp"
#include "runlog/run_log.hpp"
#include "verify/verify_run.hpp"

namespace qora {

// Checks the installation in `folder` (none: no installation was found) and logs a "verifyFile"
// record for each damaged file and "verified" with the counts. Exit code 0 when every recorded
// file is intact, 6 when any is damaged, missing or unreadable, 1 when nothing is installed there
// or the record cannot serve (the reason logged as a failure), 3 when a setup or uninstaller is
// running (its files may be half replaced; the guard is looked at, never taken).
int run_verification(const std::optional<WidePath>& folder, RunLog& log, const VerifySeams& seams = {});

}  // namespace qora
