#pragma once
// Process exit codes shared by every road of both programs. Fixed numbers: never renumbered.

namespace qora {

enum class ExitCode : int {
  success = 0,         // the silent install finished, or the window run ended normally
  failure = 1,         // bootstrap, silent install or window failed; nothing installed (uninstaller,
                       // "/VERIFY"); "/VERIFY": the install record cannot be read or holds no hashes
  declined = 2,        // the user declined the runtime install (uninstaller: the windowless uninstall)
  already_running = 3, // another setup of the same logon holds the guard
  app_running = 4,     // running copies of the application did not close
  not_applicable = 5,  // an update setup found another installation than the version it updates;
                       // nothing changed: the full setup is what to run (it never ends 5)
  damaged = 6,         // "/VERIFY": an installed file is damaged, missing or unreadable
};

}  // namespace qora
