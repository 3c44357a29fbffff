#include "ui/setup_commands.hpp"

#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <string>
#include <utility>
#include <variant>

#include "common/handles.hpp"
#include "common/win_text.hpp"
#include "install/install_dir.hpp"
#include "processes/running_copies.hpp"
#include "registry/registry.hpp"
#include "registry/registry_names.hpp"
#include "ui/command_rules.hpp"
#include "ui/install_folders.hpp"
#include "ui/setup_state.hpp"
#include "ui/state_report.hpp"

namespace qora {
namespace {

using namespace std::chrono_literals;

const std::string null_reply = "null";

std::unexpected<std::string> already_working() { return std::unexpected(std::string("Setup is already working.")); }

// Clears `busy` when the run that took it ends, also by an exception, which the bridge answers as
// the command's abnormal end, and then tells the window host that the run has ended.
class BusyRelease {
 public:
  explicit BusyRelease(Context& context) : context_(context) {}
  BusyRelease(const BusyRelease&) = delete;
  BusyRelease& operator=(const BusyRelease&) = delete;
  ~BusyRelease() {
    context_.busy.exchange(false);
    context_.notify_run_ended();
  }

 private:
  Context& context_;
};

// The page's channel as a sink: each event as compact JSON; a page that has gone drops it.
OpenProgress channel_progress(CommandCall& call) {
  return [&call]() -> ProgressSink {
    auto channel = call.begin_run("onEvent");
    if (!channel) return discard_progress();
    return [channel = *channel](ProgressEvent event) { channel.send(encode_progress_event(event)); };
  };
}

// Failures are ignored: the install stands without the setting.
void store_start_minimized(bool start_minimized) {
  auto key = create_user_key(registry_names::product_key());
  if (key) (void)set_dword_value(key->get(), registry_names::start_minimized, start_minimized ? 1 : 0);
}

}  // namespace

CommandReply setup_install(Context& context, const Shortcuts& request, const OpenProgress& open_progress,
                           const InstallSeams& seams, RunLog& log) {
  const auto* target = std::get_if<InstallTarget>(&context.target);
  if (target == nullptr) return std::unexpected(std::string("This is the uninstaller."));
  if (context.busy.exchange(true)) return already_working();
  const BusyRelease release(context);
  context.last_run = RunResult::Failed;  // until the run has succeeded

  const ProposedFolder folder = proposed_install_folder(context);
  log_folder(log, folder.path, folder.why);
  StageLog stages(log.writer());
  const ProgressSink progress = stages.wrap(open_progress());
  const auto failed = [&](std::string text) -> CommandReply {
    stages.finish();
    log.failure(text);
    return std::unexpected(std::move(text));
  };
  const auto grace = context.options.update ? 20s : 0s;
  progress(StageEvent{SetupStage::ClosingApp});
  // Copies of the application run only from a folder that holds an installation; the programs
  // running from any other folder are someone else's and stay (the install run then refuses to
  // write there). A refused folder closes nothing either: the install run reports the rule.
  if (validate_install_dir(folder.path) && holds_installation(folder.path)) {
    if (auto closed = close_running_copies_logged(folder.path, grace, {}, log); !closed) {
      return failed(std::move(closed.error()));
    }
  }
  const InstallRequest install_request = make_install_request(
      folder.path, false,
      {static_cast<std::uint8_t>(request.desktop), static_cast<std::uint8_t>(request.start_menu),
       static_cast<std::uint8_t>(request.startup)});
  UpdateRefusal refusal;
  auto installed = run_install(target->payload, install_request, progress, seams, &refusal);
  if (!installed) {
    if (!refusal.text.empty()) {
      log_update_refusal(log, refusal);
      context.last_run = RunResult::NotApplicable;
    }
    return failed(std::move(installed.error()));
  }
  stages.finish();
  log_install_result(log, stages, folder.path, installed->warnings);

  store_start_minimized(request.start_minimized);
  std::string reply = encode_install_result(path_to_utf8(installed->executable.parent_path()), installed->warnings);
  context.set_last_install(installed->executable);
  context.last_run = RunResult::Succeeded;
  return reply;
}

CommandReply setup_install(Context& context, CommandCall& call, RunLog& log) {
  auto request = install_arguments(call.args());
  if (!request) return std::unexpected(std::move(request.error()));
  return setup_install(context, *request, channel_progress(call), {}, log);
}

CommandReply setup_uninstall(Context& context, const UninstallRequest& request, const OpenProgress& open_progress,
                             UninstallSeams seams, RunLog& log) {
  const auto* target = std::get_if<UninstallTarget>(&context.target);
  if (target == nullptr) return std::unexpected(std::string("This is the installer."));
  if (context.busy.exchange(true)) return already_working();
  const BusyRelease release(context);
  context.last_run = RunResult::Failed;  // until the run has succeeded

  seams.spared_process_id = context.spared_process_id;
  seams.close_copies = [&log, close = std::move(seams.close_copies)](const WidePath& folder,
                                                                     const CloseSeams& close_seams) {
    return close_logged(folder, close_seams, log, [&](const CloseSeams& watched) { return close(folder, watched); });
  };
  const std::vector<ListedFile> before = listed_files(log, target->folder);
  StageLog stages(log.writer());
  auto outcome = run_uninstall(target->folder, request.remove_data, stages.wrap(open_progress()), seams);
  stages.finish();
  if (!outcome) {
    log.failure(outcome.error());
    return std::unexpected(std::move(outcome.error()));
  }
  log_uninstall_result(log, stages, *outcome, before);
  context.add_cleanup(*outcome);
  context.last_run = RunResult::Succeeded;
  return null_reply;
}

CommandReply setup_uninstall(Context& context, CommandCall& call, RunLog& log) {
  auto request = uninstall_arguments(call.args());
  if (!request) return std::unexpected(std::move(request.error()));
  return setup_uninstall(context, *request, channel_progress(call), {}, log);
}

CommandReply setup_check_folder(std::string_view dir) {
  if (auto valid = validate_install_dir(path_from_utf8(trim_unicode_white_space(dir))); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return null_reply;
}

CommandReply setup_check_folder(CommandCall& call) {
  auto dir = dir_argument(call.args());
  if (!dir) return std::unexpected(std::move(dir.error()));
  return setup_check_folder(*dir);
}

CommandReply setup_running(const Context& context, std::string_view dir) {
  std::vector<std::string> names;
  // As the runs close them: copies of the application run only from a folder that holds an
  // installation; what runs from any other folder is someone else's and is never listed.
  const WidePath folder = path_from_utf8(trim_unicode_white_space(dir));
  if (!validate_install_dir(folder) || !holds_installation(folder)) return encode_running_names(std::move(names));
  for (const RunningCopy& copy : find_running_copies(folder)) {
    if (copy.process_id == context.spared_process_id) continue;
    const WidePath name = copy.image.filename();
    if (!name.empty()) names.push_back(path_to_utf8(name));
  }
  return encode_running_names(std::move(names));
}

CommandReply setup_running(const Context& context, CommandCall& call) {
  auto dir = dir_argument(call.args());
  if (!dir) return std::unexpected(std::move(dir.error()));
  return setup_running(context, *dir);
}

CommandReply setup_launch(const Context& context) {
  const auto executable = context.last_install();
  if (!executable) return std::unexpected(std::string("Nothing was installed yet."));
  auto process = start_app(*executable);
  if (!process) return std::unexpected("The app could not be started: " + process.error());
  // The handle stays open while waiting so that the id cannot pass to another process meanwhile.
  (void)wait_for_window(::GetProcessId(process->get()));
  return null_reply;
}

CommandReply setup_open_extension() {
  // The shell may hand the address to a handler that needs COM on the calling (pool) thread.
  const ComApartment apartment;
  const std::wstring url = to_wide(extension_store_url());
  const auto result = ::ShellExecuteW(nullptr, L"open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  if (reinterpret_cast<INT_PTR>(result) <= 32) return std::unexpected(std::string("The browser could not be opened."));
  return null_reply;
}

void add_setup_commands(PageServer& server, Context& context, RunLog& log) {
  server.add_command("setup_state", CommandThread::Pool,
                     [&context](CommandCall&) -> CommandReply { return setup_state_json(context); });
  server.add_command("setup_check_folder", CommandThread::Pool,
                     [](CommandCall& call) { return setup_check_folder(call); });
  server.add_command("setup_install", CommandThread::Pool,
                     [&context, &log](CommandCall& call) { return setup_install(context, call, log); });
  server.add_command("setup_uninstall", CommandThread::Pool,
                     [&context, &log](CommandCall& call) { return setup_uninstall(context, call, log); });
  server.add_command("setup_running", CommandThread::Pool,
                     [&context](CommandCall& call) { return setup_running(context, call); });
  server.add_command("setup_launch", CommandThread::Pool,
                     [&context](CommandCall&) { return setup_launch(context); });
  server.add_command("setup_open_extension", CommandThread::Pool,
                     [](CommandCall&) { return setup_open_extension(); });
  // On the loop thread, as the page's close button and the finished screens rely on: refused while
  // a run is in progress, otherwise the page is asked to close and the loop ends with 0.
  server.add_command("setup_exit", CommandThread::Loop, [&context, &server](CommandCall&) -> CommandReply {
    if (!context.busy) server.exit(0);
    return null_reply;
  });
  // The browser shows its window itself, already painted; there is nothing left to show.
  server.add_command("window_show", CommandThread::Loop, [](CommandCall&) -> CommandReply { return null_reply; });
}

}  // namespace qora
