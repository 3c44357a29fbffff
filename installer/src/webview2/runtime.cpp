#include "webview2/runtime.hpp"

#include <windows.h>

#include <system_error>

#include "cleanup/delete_path.hpp"
#include "common/child_process.hpp"
#include "common/command_line.hpp"
#include "common/handles.hpp"
#include "common/os_error.hpp"
#include "common/system.hpp"
#include "common/wide_path.hpp"
#include "common/win_text.hpp"
#include "registry/registry.hpp"
#include "webview2/bootstrap_rules.hpp"

namespace qora {

namespace {

constexpr std::string_view could_not_download = "The Microsoft Edge WebView2 Runtime could not be downloaded";

std::optional<std::string> read_version(const RegistryLocation& location) {
  const HKEY hive = location.hive == RegistryHive::LocalMachine ? HKEY_LOCAL_MACHINE : user_root();
  RegKey key;
  // KEY_READ without a view flag: the 32-bit view is reached through its explicit path.
  if (::RegOpenKeyExW(hive, to_wide(location.key).c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  auto value = read_string_value(key.get(), "pv");
  if (!value) return std::nullopt;
  return *value;
}

// Removes the work folder with its contents when the bootstrap ends, whatever the outcome.
class WorkFolder {
 public:
  explicit WorkFolder(WidePath path) : path_(std::move(path)) {}
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  // Never through a link: something placed inside the folder cannot lead the removal out of it.
  ~WorkFolder() { delete_path(path_); }
  const WidePath& path() const { return path_; }

 private:
  WidePath path_;
};

bool is_plain_file(const WidePath& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// Runs the bootstrapper directly: its own window may show, and of this process's handles it
// inherits the standard ones only.
Result<void> run_bootstrapper(const WidePath& program, bool silent) {
  std::string line = quote_command_argument(path_to_utf8(program));
  line += " " + join_command_arguments(bootstrapper_arguments(silent));
  auto child = start_child({program, to_wide(line), {}, 0, own_standard_handles()});
  if (!child) return std::unexpected(os_error_text(child.error()));
  ::WaitForSingleObject(child->process.get(), INFINITE);
  return {};
}

Result<void> download_verify_and_run(const WidePath& bootstrapper, bool silent) {
  const std::string target = path_to_utf8(bootstrapper);
  const auto powershell = system_tool_path(L"WindowsPowerShell\\v1.0\\powershell.exe");

  const bool downloaded = run_hidden(system_tool_path(L"curl.exe"), curl_download_arguments(target)) ||
                          run_hidden(powershell, powershell_download_arguments(target));
  if (!downloaded || !is_plain_file(bootstrapper)) return std::unexpected(std::string(could_not_download) + ".");

  // Held with read-only sharing until the bootstrapper has ended: nobody can swap the file
  // between the signature check and the run.
  FileHandle held(::CreateFileW(bootstrapper.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!held) return std::unexpected(std::string(could_not_download) + ": " + last_os_error_text());

  if (!run_hidden(powershell, powershell_signature_arguments(target))) {
    return std::unexpected("The downloaded WebView2 setup is not signed by Microsoft, so it was not run.");
  }
  return run_bootstrapper(bootstrapper, silent);
}

}  // namespace

bool webview2_runtime_installed() { return webview2_found(read_version); }

bool ask_to_install_webview2() {
  return ::MessageBoxW(nullptr, to_wide(webview2_question_text()).c_str(),
                       to_wide(webview2_question_caption).c_str(), MB_YESNO | MB_ICONWARNING) == IDYES;
}

Result<void> install_webview2_runtime(bool silent) {
  const auto folder = temporary_folder() / to_wide("qora-webview2-" + new_random_id());
  if (!::CreateDirectoryW(folder.c_str(), nullptr)) {
    return std::unexpected(std::string(could_not_download) + ": " + last_os_error_text());
  }
  Result<void> outcome;
  {
    WorkFolder work(folder);
    outcome = download_verify_and_run(work.path() / L"MicrosoftEdgeWebview2Setup.exe", silent);
  }
  if (!outcome) return outcome;
  if (!webview2_runtime_installed()) return std::unexpected("The Microsoft Edge WebView2 Runtime was not installed.");
  return {};
}

}  // namespace qora
