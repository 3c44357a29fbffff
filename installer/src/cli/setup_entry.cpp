#include "cli/setup_entry.hpp"

#include <chrono>
#include <variant>

#include "cleanup/leftovers.hpp"
#include "cli/exit_codes.hpp"
#include "cli/setup_guard.hpp"
#include "cli/verify_entry.hpp"
#include "common/system.hpp"
#include "common/win_text.hpp"
#include "runlog/last_resort.hpp"
#include "install/folder_cleanup.hpp"
#include "install/install_dir.hpp"
#include "install/install_run.hpp"
#include "processes/running_copies.hpp"
#include "ui/install_folders.hpp"
#include "ui/window_host.hpp"
#include "webview2/runtime.hpp"

namespace qora {

namespace {

int code(ExitCode c) { return static_cast<int>(c); }

// The three-byte shortcut plan of a silent run: "/NS" refreshes what exists, "/UPDATE" keeps the
// existing choices, otherwise desktop and Start menu, no start-up entry.
std::array<std::uint8_t, 3> silent_shortcut_plan(const RunOptions& options) {
  if (options.no_shortcuts) return {3, 1, 0};
  if (options.update) return {2, 1, 0};
  return {1, 1, 0};
}

}  // namespace

namespace {

// The folder of a run without a window, logged with why it is that one: "/D=", else the
// registered folder (whether or not it still holds the application), else the default one.
WidePath windowless_folder(const RunOptions& options, RunLog& log) {
  WidePath folder;
  std::string_view why;
  if (options.dir_override) {
    folder = path_from_utf8(*options.dir_override);
    why = "switch";
  } else if (auto registered = registered_install_dir()) {
    folder = *registered;
    why = "registered";
  } else {
    folder = default_install_dir();
    why = "default";
  }
  log_folder(log, folder, why);
  return folder;
}

}  // namespace

int run_silent_install(const RunOptions& options, std::span<const std::uint8_t> payload, RunLog& log) {
  const WidePath folder = windowless_folder(options, log);
  // Checked before anything acts on it: a refused folder must not make programs close.
  if (auto valid = validate_install_dir(folder); !valid) {
    log.failure(valid.error());
    return code(ExitCode::failure);
  }

  const bool live_update = options.live && options.update;
  // Copies of the application run only from a folder that holds an installation; in any other
  // folder the programs found would be someone else's, and none is closed (the install run still
  // refuses to write while one runs there).
  if (!live_update && holds_installation(folder)) {
    const auto grace = options.update ? std::chrono::seconds(20) : std::chrono::seconds(3);
    if (auto closed = close_running_copies_logged(folder, grace, {}, log); !closed) {
      log.failure(closed.error());
      return code(ExitCode::app_running);
    }
  }
  if (!options.update && !webview2_runtime_installed()) {
    if (auto runtime = install_webview2_runtime(true); !runtime) {
      log.failure(runtime.error());
      return code(ExitCode::failure);
    }
  }
  const InstallRequest request = make_install_request(folder, live_update, silent_shortcut_plan(options));
  StageLog stages(log.writer());
  UpdateRefusal refusal;
  auto installed = run_install(payload, request, stages.wrap(), {}, &refusal);
  stages.finish();
  if (!installed) {
    const bool not_applicable = !refusal.text.empty();
    if (not_applicable) log_update_refusal(log, refusal);
    log.failure(installed.error());
    return code(not_applicable ? ExitCode::not_applicable : ExitCode::failure);
  }
  log_install_result(log, stages, folder, installed->warnings);
  if (options.relaunch && !live_update) (void)start_app(installed->executable);
  return code(ExitCode::success);
}

namespace {

int setup_process(std::span<const std::uint8_t> payload, const RunOptions& options, RunLog& log) {
  // "/VERIFY" checks the folder that a silent install would use, and only reads: it takes no
  // guard (see run_verification).
  if (options.verify) return run_verification(windowless_folder(options, log), log);
  GuardOutcome guard = acquire_setup_guard(options.silent);
  if (std::holds_alternative<AlreadyRunning>(guard)) {
    log.failure(already_running_text);
    return code(ExitCode::already_running);
  }

  if (options.silent) return run_silent_install(options, payload, log);

  if (!webview2_runtime_installed()) {
    if (!ask_to_install_webview2()) return code(ExitCode::declined);
    if (auto installed = install_webview2_runtime(false); !installed) {
      log.failure(installed.error());
      show_message(installed.error(), true);
      return code(ExitCode::failure);
    }
  }
  WindowOutcome outcome = run_setup_window(InstallTarget{payload}, options, log);
  clean_up_leftovers(std::move(outcome.cleanup));
  return outcome.exit_code;
}

}  // namespace

int run_setup_process(std::string_view raw_command_line, std::span<const std::uint8_t> payload) {
  const RunOptions options = parse_command_line(raw_command_line);
  RunLog log(options.log_file);
  // "/VERIFY" never shows anything, not even the box of an unexpected failure.
  const LastResort last_resort(log, options.silent || options.verify);
  log.write("start", start_fields("setup", raw_command_line, options));
  const int exit_code = setup_process(payload, options, log);
  LogFields fields;
  fields["code"] = exit_code;
  log.write("exit", std::move(fields));
  return exit_code;
}

}  // namespace qora
