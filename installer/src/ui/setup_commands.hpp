#pragma once
// The setup commands behind the page: the install and uninstall runs with their busy guard, and
// the folder check, running check, launch, extension page and exit commands.
//
// Each command exists twice where it takes arguments: as the handler that decodes the page's
// call, and as the command itself over decoded values, which is what the handler runs.
#include <cstdint>
#include <functional>
#include <string_view>

#include "install/install_run.hpp"
#include "runlog/run_log.hpp"
#include "ui/context.hpp"
#include "ui/run_records.hpp"
#include "uninstall/uninstall_run.hpp"
#include "webview/bridge_frames.hpp"
#include "webview/page_server.hpp"

namespace qora {

// Gives the run's progress sink; called once, only after the run has taken the busy guard (the
// page's run is declared then, so a refused call never replaces the record of a running one).
using OpenProgress = std::function<ProgressSink()>;

// Installs the embedded payload into `proposed_install_dir`: refuses the uninstaller's mode ("This
// is the uninstaller.") and a second run ("Setup is already working."), sends "closingApp", closes
// running copies of an existing installation, runs the install, stores "StartMinimized" and
// remembers the executable. Replies {"dir":…,"warnings":[…]} or the failure text unchanged. `busy`
// is held from the guard until the run has ended, whatever the outcome. The run goes into `log`
// as a silent run's does: the folder and why, stages, closed copies, the result or the failure.
CommandReply setup_install(Context& context, const Shortcuts& request, const OpenProgress& open_progress,
                           const InstallSeams& seams = {}, RunLog& log = RunLog::off());
CommandReply setup_install(Context& context, CommandCall& call, RunLog& log);

// Removes the installation of the `Uninstall` target: refuses the installer's mode ("This is the
// installer.") and a second run, runs the uninstall sparing `context.spared_process_id`, and
// appends the outcome's lists to the after-exit lists. Replies null or the failure text.
// `seams.spared_process_id` is taken from the context; the run goes into `log`.
CommandReply setup_uninstall(Context& context, const UninstallRequest& request, const OpenProgress& open_progress,
                             UninstallSeams seams = {}, RunLog& log = RunLog::off());
CommandReply setup_uninstall(Context& context, CommandCall& call, RunLog& log);

// Null when the folder text, trimmed of white space, passes the install-folder rules; otherwise
// the rule's message.
CommandReply setup_check_folder(std::string_view dir);
CommandReply setup_check_folder(CommandCall& call);

// The file names of the programs running from the folder (white space around it trimmed), sorted,
// each once, without the spared process; none unless the folder passes the install-folder rules
// and holds an installation, which is where the runs close copies. Never fails.
CommandReply setup_running(const Context& context, std::string_view dir);
CommandReply setup_running(const Context& context, CommandCall& call);

// Starts the last installed executable and waits (up to 12 s) for its window, its end or the
// deadline; null in all three cases. "Nothing was installed yet." without a successful install;
// "The app could not be started: " and the system's message when it cannot start.
CommandReply setup_launch(const Context& context);

// Opens the extension's store page in the default browser; "The browser could not be opened."
// when the shell refuses.
CommandReply setup_open_extension();

// Registers every command the page may call. `context`, `server` and `log` must outlive the
// server's loop and its pool.
void add_setup_commands(PageServer& server, Context& context, RunLog& log = RunLog::off());

}  // namespace qora
