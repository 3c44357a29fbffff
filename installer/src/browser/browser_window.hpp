#pragma once
// The setup window as a browser: a Chromium-family browser started as an app window on the
// pages' address with a private profile (and ended with everything it started when the run is
// over), or else a tab of the user's default browser, which this program never ends.
//
// Environment variables (documented for users in the README):
//  - QORA_SETUP_URL_FILE: a file path. The page's address is written there as one UTF-8 line and
//    no browser is started; whatever opens that address is the window. The address's one-time
//    code is live until the page opens, so the file is readable by the current user alone and is
//    deleted once the page has opened, or when the window run ends.
//  - QORA_SETUP_BROWSER: the path of a browser to start (with the same arguments) instead of the
//    one found.
// An empty value counts as not set; the URL file wins when both are set.
#include <windows.h>

#include <chrono>
#include <expected>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "browser/browser_rules.hpp"
#include "common/error.hpp"
#include "common/handles.hpp"
#include "common/system.hpp"
#include "common/wide_path.hpp"

namespace qora {

// The primary monitor's work area in physical pixels and that monitor's own scale.
ScreenArea primary_work_area();

// Hands `url` to the shell's "open" verb without any error box of the shell; the error is the
// system's reason.
Result<void> open_in_default_browser(const std::string& url);

// Where the browser code reads the system. The per-user "App Paths" key is read below the
// registry layer's user root (redirected by tests with ScratchRegistryRoot).
struct BrowserSystem {
  // Stands for HKEY_LOCAL_MACHINE; its "App Paths" key is read in the 64-bit view, then the
  // 32-bit one.
  HKEY machine_root = HKEY_LOCAL_MACHINE;
  // An environment variable's value, or none when it is not set.
  std::function<std::optional<std::wstring>(const wchar_t* name)> environment = environment_variable;
  std::function<ScreenArea()> screen = primary_work_area;
  // Opens a web address in the user's default browser (the shell's "open" verb); the error is the
  // reason it could not. Tests replace it so that no real browser is ever started.
  std::function<Result<void>(const std::string& url)> open_default = open_in_default_browser;
};

// The file that holds the page's address in URL-file mode, deleted when this goes (or earlier,
// by `remove`). Only the file this program wrote is deleted: a later address written over it at
// the same path (a file of another identity) is left.
class AddressFile {
 public:
  AddressFile() = default;
  AddressFile(WidePath path, std::uint64_t volume, std::uint64_t index)
      : path_(std::move(path)), volume_(volume), index_(index) {}
  AddressFile(AddressFile&& other) noexcept
      : path_(std::exchange(other.path_, {})), volume_(other.volume_), index_(other.index_) {}
  AddressFile& operator=(AddressFile&& other) noexcept;
  AddressFile(const AddressFile&) = delete;
  AddressFile& operator=(const AddressFile&) = delete;
  ~AddressFile() { remove(); }

  // Deletes the file if it is still the one written; afterwards this owns nothing.
  void remove();
  const WidePath& path() const { return path_; }

 private:
  WidePath path_;  // empty: nothing to delete
  std::uint64_t volume_ = 0;
  std::uint64_t index_ = 0;
};

// Creates a new file (never one that exists) whose access list has one entry, full access for
// the current user, and takes nothing from its folder, open for writing; the error is the
// system's code. `inspect`, when given, sees the security attributes the file is created with.
std::expected<FileHandle, DWORD> create_user_only_file(
    const WidePath& path, const std::function<void(SECURITY_ATTRIBUTES&)>& inspect = {});

// What shows the page.
enum class BrowserRoad {
  UrlFile,         // only the address was written; nothing was started
  AppWindow,       // a browser this program started, with its own profile
  DefaultBrowser,  // a tab of the user's default browser: not ours to watch or end
};

// The browser that shows the window. On the app-window road it owns the started process and the
// job object that holds it and every process it starts; destroying the window (or moving another
// one over it) ends them all. On the other roads there is nothing to watch or end.
class BrowserWindow {
 public:
  explicit BrowserWindow(BrowserRoad road = BrowserRoad::UrlFile) : road_(road) {}
  // The URL-file road: owns the address file.
  explicit BrowserWindow(AddressFile address_file)
      : road_(BrowserRoad::UrlFile), address_file_(std::move(address_file)) {}
  // A started process; `job`, when given, holds it and its children and kills them when closed.
  BrowserWindow(ProcessHandle process, DWORD process_id, JobHandle job = {})
      : road_(BrowserRoad::AppWindow), process_(std::move(process)), job_(std::move(job)), process_id_(process_id) {}
  BrowserWindow(BrowserWindow&& other) noexcept
      : road_(other.road_),
        address_file_(std::move(other.address_file_)),
        process_(std::move(other.process_)),
        job_(std::move(other.job_)),
        process_id_(std::exchange(other.process_id_, 0)) {}
  BrowserWindow& operator=(BrowserWindow&& other) noexcept;
  ~BrowserWindow() { end(); }

  BrowserRoad road() const { return road_; }
  // The page has opened: the address's code is used up, so its file has done its work and goes.
  void page_opened() { address_file_.remove(); }
  // False unless a process was started.
  bool has_process() const { return static_cast<bool>(process_); }
  // The started process's handle (null without one), for waiting on it; this object keeps it.
  HANDLE process() const { return process_.get(); }
  // The started process's id, 0 without one.
  DWORD process_id() const { return process_id_; }
  // True while the started process runs.
  bool running() const;
  // Waits up to `timeout` for the process to end by itself (after the page closed its window).
  // True when it has ended or there is none.
  bool wait_for_exit(std::chrono::milliseconds timeout) const;
  // Ends the started process and everything in its job without waiting. Harmless without one.
  void terminate();
  // Ends the process and its job if they still run and waits (up to 5 s) until they are gone, so
  // that nothing holds files in the data folder any more. Harmless when there is none.
  void end();
  // The close at the end of a run: gives the process `grace` to end by itself, then ends what is
  // left of its job.
  void close(std::chrono::milliseconds grace);

 private:
  BrowserRoad road_ = BrowserRoad::UrlFile;
  AddressFile address_file_;
  ProcessHandle process_;
  JobHandle job_;
  DWORD process_id_ = 0;
};

// Runs `done` on a pool thread once the process has ended (true) or `timeout` has passed (false),
// without blocking the thread that asked. Destroying the watch cancels it and waits for a `done`
// that already runs, so `done` must not wait for the destroying thread.
class ExitWatch {
 public:
  ExitWatch();
  ExitWatch(ExitWatch&& other) noexcept;
  ExitWatch& operator=(ExitWatch&& other) noexcept;
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;
  ~ExitWatch();

  // The error is the system's reason; the caller then decides without the watch.
  static Result<ExitWatch> start(HANDLE process, std::chrono::milliseconds timeout, std::function<void(bool ended)> done);
  void cancel();
  // True from a successful start until it is cancelled.
  bool active() const { return static_cast<bool>(state_); }

  struct State;  // what the pool's callback reaches

 private:
  std::unique_ptr<State> state_;
};

// The browser that would be started: the first of Microsoft Edge, Google Chrome and Brave found
// under the per-user "App Paths" key, the machine's, then in their usual folders below
// %ProgramFiles(x86)%, %ProgramFiles% and %LOCALAPPDATA%. QORA_SETUP_BROWSER is not consulted.
std::optional<WidePath> find_installed_browser(const BrowserSystem& system = {});

// Why no window could be opened. `no_browser`: neither an app-window browser nor the default
// browser could show the address (not set for a URL file that cannot be written).
struct BrowserFailure {
  std::string reason;  // the sentence that follows "Setup could not open its window: "
  bool no_browser = false;
};

// Shows `url`: in URL-file mode only writes the address (through a temporary file created with an
// access list for the current user alone, protected from inheritance, then renamed over the file); otherwise in an app window of the browser
// named by QORA_SETUP_BROWSER or found, whose profile lives in `data_folder` (which the browser
// creates; the caller deletes it after the run), sized and centred for the pages on the primary
// monitor. When no such browser is found or it cannot be started, the address opens in the
// user's default browser as an ordinary tab. The browser is started suspended in a job object,
// without inheriting any handle and in its own folder, so it holds none of this program's files
// or folders and everything it starts ends with it.
std::expected<BrowserWindow, BrowserFailure> open_browser_window(const std::string& url,
                                                                 const WidePath& data_folder,
                                                                 const BrowserSystem& system = {});

}  // namespace qora
