#include "browser/browser_window.hpp"

#include <shellapi.h>
#include <shellscalingapi.h>

#include <algorithm>
#include <string_view>

#include "common/command_line.hpp"
#include "common/os_error.hpp"
#include "common/system.hpp"
#include "common/win_text.hpp"
#include "registry/registry.hpp"
#include "registry/value_codec.hpp"

namespace qora {

namespace {

constexpr std::wstring_view app_paths_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";

using Utf8Environment = std::function<std::optional<std::string>(std::string_view)>;

Utf8Environment utf8_environment(const BrowserSystem& system) {
  return [&system](std::string_view name) -> std::optional<std::string> {
    const auto value = system.environment(to_wide(name).c_str());
    if (!value) return std::nullopt;
    return to_utf8(*value);
  };
}

// A variable that is set to something: an empty value counts as not set.
std::optional<std::wstring> setting(const BrowserSystem& system, std::string_view name) {
  auto value = system.environment(to_wide(name).c_str());
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::optional<std::string> read_app_path(HKEY root, std::string_view executable, REGSAM view,
                                         const Utf8Environment& environment) {
  const std::wstring subkey = std::wstring(app_paths_key) + to_wide(executable);
  RegKey key;
  if (::RegOpenKeyExW(root, subkey.c_str(), 0, KEY_QUERY_VALUE | view, key.put()) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  const auto value = query_value(key.get(), "");
  if (!value) return std::nullopt;
  const auto text = decode_string_data(static_cast<RegType>(value->type), value->bytes);
  if (!text) return std::nullopt;
  return app_path_program(*text, value->type == REG_EXPAND_SZ, environment);
}

// A security descriptor whose access list has one entry, full access for the current user, and
// takes nothing from the folder: no other account may read a file created with it.
class UserOnlySecurity {
 public:
  // The system's error code when the user's identity cannot be read or the list cannot be made.
  static std::expected<UserOnlySecurity, DWORD> make() {
    UserOnlySecurity security;
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::unexpected(::GetLastError());
    const ProcessHandle token(raw);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    security.user_.resize(size);
    if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, security.user_.data(), size, &size)) {
      return std::unexpected(::GetLastError());
    }
    const PSID sid = reinterpret_cast<TOKEN_USER*>(security.user_.data())->User.Sid;
    security.acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid));
    auto* acl = reinterpret_cast<ACL*>(security.acl_.data());
    if (!::InitializeAcl(acl, static_cast<DWORD>(security.acl_.size()), ACL_REVISION) ||
        !::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
        !::InitializeSecurityDescriptor(&security.descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&security.descriptor_, TRUE, acl, FALSE) ||
        !::SetSecurityDescriptorControl(&security.descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      return std::unexpected(::GetLastError());
    }
    return security;
  }

  UserOnlySecurity(UserOnlySecurity&&) = default;
  // Valid while this lives, at this address.
  SECURITY_ATTRIBUTES attributes() {
    return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), &descriptor_, FALSE};
  }

 private:
  UserOnlySecurity() = default;
  std::vector<std::uint8_t> user_;  // TOKEN_USER, which holds the SID the list names
  std::vector<std::uint8_t> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
};

}  // namespace

std::expected<FileHandle, DWORD> create_user_only_file(const WidePath& path,
                                                      const std::function<void(SECURITY_ATTRIBUTES&)>& inspect) {
  auto security = UserOnlySecurity::make();
  if (!security) return std::unexpected(security.error());
  SECURITY_ATTRIBUTES attributes = security->attributes();
  if (inspect) inspect(attributes);
  FileHandle handle(::CreateFileW(path.c_str(), GENERIC_WRITE | READ_CONTROL, 0, &attributes, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle) return std::unexpected(::GetLastError());
  return handle;
}

namespace {

// Written under a temporary name beside the file, then renamed over it: a reader that watches
// the file never sees half a line. The temporary file is created for the current user alone, and
// the rename keeps its access list.
Result<AddressFile> write_url_file(const WidePath& file, const std::string& url) {
  const auto fail = [&](DWORD code) {
    return std::unexpected("the page's address could not be written to " + path_to_utf8(file) + ": " +
                           os_error_text(code));
  };
  const WidePath temporary =
      file.parent_path() / (file.filename().wstring() + L".tmp-" + to_wide(new_random_id()));
  auto created = create_user_only_file(temporary);
  if (!created) return fail(created.error());
  FileHandle handle = std::move(*created);
  BY_HANDLE_FILE_INFORMATION identity{};
  if (!::GetFileInformationByHandle(handle.get(), &identity)) {
    const DWORD code = ::GetLastError();
    handle.reset();
    ::DeleteFileW(temporary.c_str());
    return fail(code);
  }
  const std::string line = url + "\n";
  DWORD written = 0;
  const bool complete = ::WriteFile(handle.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr) &&
                        written == line.size();
  const DWORD write_error = complete ? ERROR_SUCCESS : ::GetLastError();
  handle.reset();
  if (!complete) {
    ::DeleteFileW(temporary.c_str());
    return fail(write_error == ERROR_SUCCESS ? ERROR_WRITE_FAULT : write_error);
  }
  if (!::MoveFileExW(temporary.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = ::GetLastError();
    ::DeleteFileW(temporary.c_str());
    return fail(code);
  }
  return AddressFile(file, identity.dwVolumeSerialNumber,
                     (std::uint64_t{identity.nFileIndexHigh} << 32) | identity.nFileIndexLow);
}

// A job that ends every process in it when its last handle closes; none when the system refuses.
JobHandle kill_on_close_job() {
  JobHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits))) job.reset();
  return job;
}

Result<BrowserWindow> start_browser(const WidePath& program, const std::vector<std::string>& arguments,
                                    bool named_by_user) {
  std::wstring command =
      to_wide(quote_command_argument(path_to_utf8(program)) + " " + join_command_arguments(arguments));
  // The browser's own folder as its working folder: it must not keep the folder this program was
  // started in (perhaps the one an uninstall removes) in use.
  const WidePath folder = program.parent_path();
  const wchar_t* working_folder = is_folder(folder) ? folder.c_str() : nullptr;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  // Suspended until it is in the job, so that no process it starts escapes the job.
  if (!::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                        working_folder, &startup, &info)) {
    const std::string what = named_by_user ? "the browser named by " + std::string(browser_override_variable) +
                                                 " (" + path_to_utf8(program) + ")"
                                           : "the browser " + path_to_utf8(program);
    return std::unexpected(what + " could not be started: " + last_os_error_text());
  }
  ProcessHandle process(info.hProcess);
  ThreadHandle thread(info.hThread);
  // Without a job (the system refused one) the browser still runs; only its own process can then
  // be ended.
  JobHandle job = kill_on_close_job();
  if (job && !::AssignProcessToJobObject(job.get(), process.get())) job.reset();
  ::ResumeThread(thread.get());
  // This program has no window of its own, so it hands its right to come to the front over to
  // the window that the user is waiting for.
  ::AllowSetForegroundWindow(info.dwProcessId);
  return BrowserWindow(std::move(process), info.dwProcessId, std::move(job));
}

// True while a process of the job still runs.
bool job_active(const JobHandle& job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
  if (!::QueryInformationJobObject(job.get(), JobObjectBasicAccountingInformation, &accounting, sizeof(accounting),
                                   nullptr)) {
    return false;
  }
  return accounting.ActiveProcesses > 0;
}

}  // namespace

ScreenArea primary_work_area() {
  // The program is per-monitor aware (its manifest), so the work area comes in the primary
  // monitor's physical pixels, and its own scale (not the system's) turns them into the logical
  // pixels the browser places windows in.
  HMONITOR primary = ::MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  RECT area{};
  if (primary != nullptr && ::GetMonitorInfoW(primary, &info)) {
    area = info.rcWork;
  } else if (!::SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0)) {
    area = RECT{0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
  }
  UINT dpi_x = 0;
  UINT dpi_y = 0;
  if (primary == nullptr || FAILED(::GetDpiForMonitor(primary, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y)) || dpi_x == 0) {
    dpi_x = ::GetDpiForSystem();
  }
  return ScreenArea{area.left, area.top, area.right, area.bottom, dpi_x};
}

Result<void> open_in_default_browser(const std::string& url) {
  // The shell may hand the address to a handler that needs COM on the calling thread.
  const ComApartment apartment;
  const std::wstring address = to_wide(url);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  info.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
  info.lpVerb = L"open";
  info.lpFile = address.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (::ShellExecuteExW(&info)) return {};
  DWORD code = ::GetLastError();
  if (code == ERROR_SUCCESS) {
    // A shell that sets no error leaves its old-style code: those up to 8 are the system's own.
    const auto old_style = reinterpret_cast<INT_PTR>(info.hInstApp);
    code = old_style > 0 && old_style <= 8 ? static_cast<DWORD>(old_style) : ERROR_NO_ASSOCIATION;
  }
  return std::unexpected(os_error_text(code));
}

AddressFile& AddressFile::operator=(AddressFile&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    volume_ = other.volume_;
    index_ = other.index_;
  }
  return *this;
}

void AddressFile::remove() {
  if (path_.empty()) return;
  const WidePath path = std::exchange(path_, {});
  // Opened as it stands (a link is not followed), compared by identity, and deleted through the
  // same handle: nothing else can come between the check and the deletion.
  FileHandle handle(::CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle) return;
  BY_HANDLE_FILE_INFORMATION identity{};
  if (!::GetFileInformationByHandle(handle.get(), &identity) || identity.dwVolumeSerialNumber != volume_ ||
      ((std::uint64_t{identity.nFileIndexHigh} << 32) | identity.nFileIndexLow) != index_) {
    return;
  }
  FILE_DISPOSITION_INFO disposition{TRUE};
  ::SetFileInformationByHandle(handle.get(), FileDispositionInfo, &disposition, sizeof(disposition));
}

BrowserWindow& BrowserWindow::operator=(BrowserWindow&& other) noexcept {
  if (this != &other) {
    end();
    road_ = other.road_;
    address_file_ = std::move(other.address_file_);
    process_ = std::move(other.process_);
    job_ = std::move(other.job_);
    process_id_ = std::exchange(other.process_id_, 0);
  }
  return *this;
}

bool BrowserWindow::running() const {
  return process_ && ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT;
}

bool BrowserWindow::wait_for_exit(std::chrono::milliseconds timeout) const {
  if (!process_) return true;
  const auto milliseconds = std::clamp<long long>(timeout.count(), 0, INFINITE - 1);
  // A handle that cannot be waited for (Wine's answer for a Linux program) counts as ended.
  return ::WaitForSingleObject(process_.get(), static_cast<DWORD>(milliseconds)) != WAIT_TIMEOUT;
}

void BrowserWindow::terminate() {
  if (job_) ::TerminateJobObject(job_.get(), 1);
  if (running()) ::TerminateProcess(process_.get(), 1);
}

void BrowserWindow::end() {
  if (!process_) return;
  if (!running() && !(job_ && job_active(job_))) return;
  terminate();
  ::WaitForSingleObject(process_.get(), 5000);
  // The processes the browser started go with the job; they too must let go of the data folder.
  for (int waited = 0; job_ && job_active(job_) && waited < 5000; waited += 20) ::Sleep(20);
}

void BrowserWindow::close(std::chrono::milliseconds grace) {
  (void)wait_for_exit(grace);
  end();
}

struct ExitWatch::State {
  HANDLE wait = nullptr;
  ProcessHandle process;  // a duplicate: the watch does not depend on who owns the original
  std::function<void(bool)> done;
};

namespace {

void CALLBACK exit_watch_fired(void* context, BOOLEAN timed_out) {
  static_cast<ExitWatch::State*>(context)->done(timed_out == FALSE);
}

}  // namespace

Result<ExitWatch> ExitWatch::start(HANDLE process, std::chrono::milliseconds timeout,
                                   std::function<void(bool ended)> done) {
  auto state = std::make_unique<State>();
  state->done = std::move(done);
  if (!::DuplicateHandle(::GetCurrentProcess(), process, ::GetCurrentProcess(), state->process.put(), SYNCHRONIZE,
                         FALSE, 0)) {
    return std::unexpected(last_os_error_text());
  }
  const auto milliseconds = std::clamp<long long>(timeout.count(), 0, INFINITE - 1);
  if (!::RegisterWaitForSingleObject(&state->wait, state->process.get(), exit_watch_fired, state.get(),
                                     static_cast<ULONG>(milliseconds), WT_EXECUTEONLYONCE)) {
    return std::unexpected(last_os_error_text());
  }
  ExitWatch watch;
  watch.state_ = std::move(state);
  return watch;
}

ExitWatch::ExitWatch() = default;
ExitWatch::ExitWatch(ExitWatch&& other) noexcept = default;
ExitWatch::~ExitWatch() { cancel(); }

ExitWatch& ExitWatch::operator=(ExitWatch&& other) noexcept {
  if (this != &other) {
    cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

void ExitWatch::cancel() {
  if (!state_) return;
  if (state_->wait != nullptr) ::UnregisterWaitEx(state_->wait, INVALID_HANDLE_VALUE);
  state_.reset();
}

std::optional<WidePath> find_installed_browser(const BrowserSystem& system) {
  const Utf8Environment environment = utf8_environment(system);
  const auto exists = [](const std::string& path) { return is_file(path_from_utf8(path)); };
  BrowserLookup lookup;
  lookup.environment = environment;
  lookup.is_file = exists;
  lookup.app_path = [&](AppPathsHive hive, std::string_view executable) -> std::optional<std::string> {
    if (hive == AppPathsHive::CurrentUser) return read_app_path(user_root(), executable, 0, environment);
    // A machine-wide browser may have registered itself from a 32-bit installer.
    std::optional<std::string> first;
    for (const REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
      auto path = read_app_path(system.machine_root, executable, view, environment);
      if (path && exists(*path)) return path;
      if (!first) first = std::move(path);
    }
    return first;
  };
  const auto found = find_browser(lookup);
  if (!found) return std::nullopt;
  return path_from_utf8(*found);
}

std::expected<BrowserWindow, BrowserFailure> open_browser_window(const std::string& url,
                                                                 const WidePath& data_folder,
                                                                 const BrowserSystem& system) {
  if (const auto file = setting(system, url_file_variable)) {
    auto written = write_url_file(*file, url);
    if (!written) return std::unexpected(BrowserFailure{std::move(written.error()), false});
    return BrowserWindow(std::move(*written));
  }

  WidePath program;
  const auto named = setting(system, browser_override_variable);
  if (named) {
    program = absolute_path(WidePath(*named));
    if (program.empty()) program = *named;
  } else if (auto found = find_installed_browser(system)) {
    program = std::move(*found);
  }
  std::string why_not_app_window;
  if (!program.empty()) {
    const auto bounds = centred_window_bounds(system.screen());
    auto started = start_browser(program, browser_arguments(url, path_to_utf8(data_folder), bounds), named.has_value());
    if (started) return std::move(*started);
    why_not_app_window = std::move(started.error()) + ".";
  } else {
    why_not_app_window = "no Microsoft Edge, Google Chrome or Brave browser was found; the environment variable " +
                         std::string(browser_override_variable) + " can name another Chromium-family browser.";
  }
  // Any browser can show the pages as an ordinary tab.
  auto opened = system.open_default(url);
  if (opened) return BrowserWindow(BrowserRoad::DefaultBrowser);
  return std::unexpected(
      BrowserFailure{why_not_app_window + " The default browser could not be opened either: " + opened.error(), true});
}

}  // namespace qora
