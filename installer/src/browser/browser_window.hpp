#pragma once
// The setup window as a browser app window: finding a Chromium-family browser, starting it on the
// pages' address with a private profile, and ending it when the run is over.
//
// Environment variables (documented for users in the README):
//  - QORA_SETUP_URL_FILE: a file path. The page's address is written there as one UTF-8 line and
//    no browser is started; whatever opens that address is the window.
//  - QORA_SETUP_BROWSER: the path of a browser to start (with the same arguments) instead of the
//    one found.
// An empty value counts as not set; the URL file wins when both are set.
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "browser/browser_rules.hpp"
#include "common/error.hpp"
#include "common/handles.hpp"
#include "common/system.hpp"

namespace qora {

// The primary monitor's work area in physical pixels and that monitor's own scale.
ScreenArea primary_work_area();

// Where the browser code reads the system. The per-user "App Paths" key is read below the
// registry layer's user root (redirected by tests with ScratchRegistryRoot).
struct BrowserSystem {
  // Stands for HKEY_LOCAL_MACHINE; its "App Paths" key is read in the 64-bit view, then the
  // 32-bit one.
  HKEY machine_root = HKEY_LOCAL_MACHINE;
  // An environment variable's value, or none when it is not set.
  std::function<std::optional<std::wstring>(const wchar_t* name)> environment = environment_variable;
  std::function<ScreenArea()> screen = primary_work_area;
};

// The browser that shows the window: a process started by this program, or none in URL-file mode.
// Moving transfers the process; destroying a window whose process still runs ends that process.
class BrowserWindow {
 public:
  BrowserWindow() = default;  // URL-file mode: nothing to watch or end
  BrowserWindow(ProcessHandle process, DWORD process_id) : process_(std::move(process)), process_id_(process_id) {}
  BrowserWindow(BrowserWindow&& other) noexcept
      : process_(std::move(other.process_)), process_id_(std::exchange(other.process_id_, 0)) {}
  BrowserWindow& operator=(BrowserWindow&& other) noexcept;
  ~BrowserWindow() { end(); }

  // False in URL-file mode.
  bool has_process() const { return static_cast<bool>(process_); }
  // The started process's id, 0 in URL-file mode.
  DWORD process_id() const { return process_id_; }
  // True while the started process runs.
  bool running() const;
  // Waits up to `timeout` for the process to end by itself (after the page closed its window).
  // True when it has ended or there is none.
  bool wait_for_exit(std::chrono::milliseconds timeout) const;
  // Ends the process if it still runs and waits (up to 5 s) until it is gone, so that it no longer
  // holds files in its data folder. Harmless when there is none or it has ended.
  void end();
  // The close at the end of a run: gives the process `grace` to end by itself, then ends it.
  void close(std::chrono::milliseconds grace);

 private:
  ProcessHandle process_;
  DWORD process_id_ = 0;
};

// The browser that would be started: the first of Microsoft Edge, Google Chrome and Brave found
// under the per-user "App Paths" key, the machine's, then in their usual folders below
// %ProgramFiles(x86)%, %ProgramFiles% and %LOCALAPPDATA%. QORA_SETUP_BROWSER is not consulted.
std::optional<std::filesystem::path> find_installed_browser(const BrowserSystem& system = {});

// Shows `url` in an app window whose browser profile lives in `data_folder` (which the browser
// creates; the caller deletes it after the run), sized and centred for the pages on the primary
// monitor. In URL-file mode only writes the address. The process is started without inheriting
// any handle and in the browser's own folder, so it holds none of this program's files or
// folders. The error is the sentence that follows "Setup could not open its window: ".
Result<BrowserWindow> open_browser_window(const std::string& url, const std::filesystem::path& data_folder,
                                          const BrowserSystem& system = {});

}  // namespace qora
