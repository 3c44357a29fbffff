#pragma once
// The platform-free rules of the setup window's browser: which browsers show the pages and where
// they are looked for, the window's place and size on the screen, and the browser's arguments.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qora {

// A Chromium-family browser that can show the pages as an app window.
struct BrowserProduct {
  std::string_view name;        // as the user knows it
  std::string_view executable;  // its name under "App Paths"
  std::string_view folder;      // its program folder below a program-files root
};

// The browsers in the order they are looked for.
inline constexpr std::array<BrowserProduct, 3> browser_products{{
    {"Microsoft Edge", "msedge.exe", "Microsoft\\Edge\\Application"},
    {"Google Chrome", "chrome.exe", "Google\\Chrome\\Application"},
    {"Brave", "brave.exe", "BraveSoftware\\Brave-Browser\\Application"},
}};

// The environment variables naming the program-files roots, in the order they are searched.
inline constexpr std::array<std::string_view, 3> browser_folder_roots{"ProgramFiles(x86)", "ProgramFiles",
                                                                      "LOCALAPPDATA"};

// The environment variables that people and tests set: a browser to start instead of the one
// found, and a file that receives the page's address instead of any browser being started.
inline constexpr std::string_view browser_override_variable = "QORA_SETUP_BROWSER";
inline constexpr std::string_view url_file_variable = "QORA_SETUP_URL_FILE";

enum class AppPathsHive { CurrentUser, LocalMachine };

// What the search reads from the system. Paths and values are UTF-8.
struct BrowserLookup {
  // The program path registered for an executable under the hive's "App Paths" key, already
  // made usable by `app_path_program`; none when nothing is registered.
  std::function<std::optional<std::string>(AppPathsHive, std::string_view executable)> app_path;
  // An environment variable's value; none when it is not set.
  std::function<std::optional<std::string>(std::string_view name)> environment;
  // True when a file exists at the path.
  std::function<bool(const std::string& path)> is_file;
};

// The first browser that exists: each product in turn, looked for under the per-user "App Paths"
// key, then the machine's, then in its folder below each program-files root. A registration whose
// file is missing is passed over. None when no browser is found.
std::optional<std::string> find_browser(const BrowserLookup& lookup);

// The program path of an "App Paths" default value: surrounding blanks and one pair of
// surrounding quotes removed, and, when `expand` (a REG_EXPAND_SZ value), every %NAME% of a set
// variable replaced by its value (an unset one, and a lone "%", stay as written).
std::string app_path_program(std::string_view value, bool expand,
                             const std::function<std::optional<std::string>(std::string_view)>& environment);

// The inner size the pages are made for, in logical pixels.
inline constexpr int window_content_width = 720;
inline constexpr int window_content_height = 480;
// What a captioned window adds around its content at 100 % scale. The browser's own frame may
// differ a little; the page corrects the rest when it starts.
inline constexpr int window_frame_width = 16;
inline constexpr int window_frame_height = 39;

// The primary monitor's work area in the pixels this process sees, and the scale they are in
// (96 dots per inch is 100 %).
struct ScreenArea {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  unsigned dpi = 96;
};

// The browser window's outer place and size in logical pixels.
struct WindowBounds {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  friend bool operator==(const WindowBounds&, const WindowBounds&) = default;
};

// The outer bounds that give the pages their inner size, centred in the work area; a work area
// smaller than the window puts the window at its top-left corner, never beyond it.
WindowBounds centred_window_bounds(const ScreenArea& area);

// The browser's arguments (without the program itself): an app window of `url`, the private
// profile in `data_folder`, the bounds, and no first-run, default-browser or translation prompts.
std::vector<std::string> browser_arguments(std::string_view url, std::string_view data_folder,
                                           const WindowBounds& bounds);

}  // namespace qora
