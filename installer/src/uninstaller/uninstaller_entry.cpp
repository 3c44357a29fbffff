#include "uninstaller/uninstaller_entry.hpp"

#include <windows.h>

#include <variant>

#include "cleanup/delete_path.hpp"
#include "cleanup/leftovers.hpp"
#include "cli/exit_codes.hpp"
#include "cli/setup_guard.hpp"
#include "cli/verify_entry.hpp"
#include "common/child_process.hpp"
#include "common/command_line.hpp"
#include "common/handles.hpp"
#include "common/product.hpp"
#include "common/system.hpp"
#include "common/win_text.hpp"
#include "runlog/last_resort.hpp"
#include "processes/running_copies.hpp"
#include "ui/install_folders.hpp"
#include "uninstall/uninstall_run.hpp"
#include "uninstaller/relaunch_rules.hpp"
#include "webview2/runtime.hpp"

namespace qora {

namespace {


int code(ExitCode c) { return static_cast<int>(c); }

bool holds_main_executable(const WidePath& folder) {
  return is_file(folder / path_from_utf8(product::main_executable));
}

void show_not_installed(const RunOptions& options, RunLog& log) {
  const std::string text = std::string(product::short_name) + " is not installed.";
  log.failure(text);
  if (!options.silent) show_message(text, false);
}

struct Installation {
  WidePath folder;
  std::string_view why;  // "uninstaller": the folder this program runs from; "registered"; "switch"
};

// The installation this uninstaller belongs to. The folder it runs from comes first: an
// uninstaller inside an installation removes that one, never another that the registry names.
std::optional<Installation> find_installation() {
  const WidePath self = running_executable_path();
  if (!self.empty() && holds_main_executable(self.parent_path())) {
    return Installation{self.parent_path(), "uninstaller"};
  }
  if (auto registered = registered_install_dir(); registered && holds_main_executable(*registered)) {
    return Installation{*registered, "registered"};
  }
  return std::nullopt;
}

// "/VERIFY": checked in place, without the relaunch from a temporary copy (it removes nothing,
// so this program may stay where it is). The folder given by "_?=", else the folder this program
// runs from or the registered one, as for an uninstall, but found by its record too: a check must
// find an installation that has lost its "QORA.exe".
int verify_in_place(const RunOptions& options, RunLog& log) {
  std::optional<Installation> found;
  if (options.installed_dir) {
    found = Installation{path_from_utf8(*options.installed_dir), "switch"};
  } else if (const WidePath self = running_executable_path(); !self.empty() && holds_installation(self.parent_path())) {
    found = Installation{self.parent_path(), "uninstaller"};
  } else if (auto registered = registered_install_dir(); registered && holds_installation(*registered)) {
    found = Installation{*registered, "registered"};
  }
  if (!found) return run_verification(std::nullopt, log);
  log_folder(log, found->folder, found->why);
  return run_verification(found->folder, log);
}

// Reads up to the first line feed or the end of the stream.
std::string read_line(HANDLE pipe) {
  std::string line;
  char c = 0;
  DWORD read = 0;
  while (::ReadFile(pipe, &c, 1, &read, nullptr) && read == 1) {
    if (c == '\n') break;
    line += c;
  }
  return line;
}

struct Relaunched {
  ProcessHandle process;
  FileHandle output;  // the read end of the copy's standard output
};

std::optional<Relaunched> start_copy(const WidePath& copy, const std::vector<std::string>& arguments) {
  // Only the write end and the null device are inheritable, and the copy is given exactly these.
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  FileHandle read_end, write_end;
  if (!::CreatePipe(read_end.put(), write_end.put(), &inherit, 0)) return std::nullopt;
  ::SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
  FileHandle nothing(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                   OPEN_EXISTING, 0, nullptr));
  const std::wstring command =
      to_wide(quote_command_argument(path_to_utf8(copy)) + " " + join_command_arguments(arguments));
  auto child = start_child({copy, command, copy.parent_path(), 0,
                            StandardHandles{nothing.get(), write_end.get(), nothing.get()}});
  if (!child) return std::nullopt;
  return Relaunched{std::move(child->process), std::move(read_end)};
}

// True when the process runs the folder's own "uninstall.exe": only then is it the installed copy
// that waits for this one, and not a program to close.
bool is_folder_uninstaller(HANDLE process, const WidePath& folder) {
  std::wstring image(32768, L'\0');
  DWORD length = static_cast<DWORD>(image.size());
  if (!::QueryFullProcessImageNameW(process, 0, image.data(), &length)) return false;
  image.resize(length);
  return paths_equal(WidePath(image), folder / path_from_utf8(product::uninstaller));
}

// Writes the exit-code line to the parent when there is one.
void report(const ProcessHandle& parent, int exit_code) {
  if (!parent) return;
  const std::string line = std::to_string(exit_code) + "\n";
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  ::FlushFileBuffers(::GetStdHandle(STD_OUTPUT_HANDLE));
}

WindowOutcome windowless_uninstall(const WidePath& folder, const RunOptions& options,
                                   std::optional<std::uint32_t> spared, RunLog& log) {
  CloseSeams seams;
  if (spared) seams.spared_process_ids = {*spared};
  if (auto closed = close_running_copies_logged(folder, std::chrono::seconds(3), seams, log); !closed) {
    log.failure(closed.error());
    return {code(ExitCode::app_running), {}};
  }
  UninstallSeams uninstall_seams;
  uninstall_seams.spared_process_id = spared;
  const std::vector<ListedFile> before = listed_files(log, folder);
  StageLog stages(log.writer());
  auto outcome = run_uninstall(folder, options.purge, stages.wrap(), uninstall_seams);
  stages.finish();
  if (!outcome) {
    log.failure(outcome.error());
    return {code(ExitCode::failure), {}};
  }
  log_uninstall_result(log, stages, *outcome, before);
  return {code(ExitCode::success), std::move(*outcome)};
}

int in_place_run(const WidePath& folder, const RunOptions& options, RunLog& log) {
  GuardOutcome guard = acquire_setup_guard(options.silent);
  if (std::holds_alternative<AlreadyRunning>(guard)) {
    log.failure(already_running_text);
    return code(ExitCode::already_running);
  }
  WindowOutcome outcome = run_uninstaller(folder, options, log);
  clean_up_leftovers(std::move(outcome.cleanup));
  return outcome.exit_code;
}

int installed_copy(const RunOptions& options, RunLog& log) {
  const auto installation = find_installation();
  if (!installation) {
    show_not_installed(options, log);
    return code(ExitCode::failure);
  }
  const WidePath& folder = installation->folder;
  log_folder(log, folder, installation->why);
  const WidePath self = running_executable_path();
  if (self.empty()) return in_place_run(folder, options, log);

  const WidePath temp = temporary_folder();
  remove_earlier_uninstaller_copies(temp);
  const WidePath copy_folder = temp / to_wide("QORA-uninstall-" + new_random_id());
  const WidePath copy = copy_folder / L"uninstall.exe";
  if (!::CreateDirectoryW(copy_folder.c_str(), nullptr) || !::CopyFileW(self.c_str(), copy.c_str(), FALSE)) {
    delete_path(copy_folder);
    return in_place_run(folder, options, log);
  }
  RunOptions forwarded = options;
  if (forwarded.log_file) forwarded.log_file = absolute_log_file(*forwarded.log_file);
  auto relaunched = start_copy(copy, relaunch_arguments(forwarded, ::GetCurrentProcessId(), path_to_utf8(folder)));
  if (!relaunched) {
    delete_path(copy_folder);
    return in_place_run(folder, options, log);
  }
  LogFields started;
  started["copy"] = path_to_utf8(copy);
  log.write("relaunched", std::move(started));
  if (auto reported = parse_exit_code_report(read_line(relaunched->output.get()))) return *reported;
  if (::WaitForSingleObject(relaunched->process.get(), INFINITE) != WAIT_OBJECT_0) return code(ExitCode::failure);
  DWORD exit_code = 1;
  if (!::GetExitCodeProcess(relaunched->process.get(), &exit_code)) return code(ExitCode::failure);
  return static_cast<int>(exit_code);
}

int relaunched_copy(const RunOptions& options, RunLog& log) {
  const WidePath folder = path_from_utf8(*options.installed_dir);
  log_folder(log, folder, "switch");
  ProcessHandle parent;
  if (options.parent_pid) {
    parent.reset(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *options.parent_pid));
  }

  if (!holds_main_executable(folder)) {
    report(parent, code(ExitCode::failure));
    show_not_installed(options, log);
    return code(ExitCode::failure);
  }
  // The box waits for the user; the installed copy waits for the report: report first.
  GuardOutcome guard = acquire_setup_guard(true);
  if (std::holds_alternative<AlreadyRunning>(guard)) {
    report(parent, code(ExitCode::already_running));
    log.failure(already_running_text);
    warn_already_running(options.silent);
    return code(ExitCode::already_running);
  }
  // Only the folder's own "uninstall.exe" is the installed copy that waits for this one's report:
  // it is spared from closing and waited for. Any other process named as parent is neither.
  const bool parent_verified = parent && is_folder_uninstaller(parent.get(), folder);
  std::optional<std::uint32_t> spared;
  if (parent_verified) spared = *options.parent_pid;
  WindowOutcome outcome = run_uninstaller(folder, options, log, spared);
  report(parent, outcome.exit_code);
  if (parent_verified) ::WaitForSingleObject(parent.get(), 60000);
  parent.reset();
  clean_up_leftovers(std::move(outcome.cleanup));
  return outcome.exit_code;
}

}  // namespace

WindowOutcome run_uninstaller(const WidePath& folder, const RunOptions& options, RunLog& log,
                              std::optional<std::uint32_t> spared_process_id) {
  if (options.silent) return windowless_uninstall(folder, options, spared_process_id, log);
  UninstallOutcome window_cleanup;
  if (webview2_runtime_installed()) {
    RunOptions window_options = options;
    window_options.silent = false;
    WindowOutcome window =
        run_setup_window(UninstallTarget{folder}, window_options, log, spared_process_id, NoWindow::Report);
    if (!window.no_window) return window;
    // No browser at all could show the window: the question below, as on a PC without the runtime.
    window_cleanup = std::move(window.cleanup);
  }
  const std::string caption = "Uninstall " + std::string(product::short_name);
  const std::string text = "Remove " + std::string(product::short_name) + " from this PC?";
  if (::MessageBoxW(nullptr, to_wide(text).c_str(), to_wide(caption).c_str(), MB_YESNO | MB_ICONWARNING) != IDYES) {
    return {code(ExitCode::declined), std::move(window_cleanup)};
  }
  WindowOutcome outcome = windowless_uninstall(folder, options, spared_process_id, log);
  // The window's own leftovers (its data folder) go first, as the window run would have left them.
  window_cleanup.folders_to_prune.clear();
  window_cleanup.install_folder.clear();
  outcome.cleanup.leftover_paths.insert(outcome.cleanup.leftover_paths.begin(), window_cleanup.leftover_paths.begin(),
                                        window_cleanup.leftover_paths.end());
  return outcome;
}

int run_uninstaller_process(std::string_view raw_command_line) {
  const RunOptions options = parse_command_line(raw_command_line);
  RunLog log(options.log_file);
  // "/VERIFY" never shows anything, not even the box of an unexpected failure.
  const LastResort last_resort(log, options.silent || options.verify);
  log.write("start", start_fields("uninstall", raw_command_line, options));
  const int exit_code = options.verify          ? verify_in_place(options, log)
                        : options.installed_dir ? relaunched_copy(options, log)
                                                : installed_copy(options, log);
  LogFields fields;
  fields["code"] = exit_code;
  log.write("exit", std::move(fields));
  return exit_code;
}

}  // namespace qora
