#pragma once
// The records that the setup pages, the setup commands and the two engines exchange: the page's
// install and uninstall requests, the install run's input and the progress reports.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.hpp"
#include "common/json_record.hpp"
#include "common/wide_path.hpp"

namespace qora {

// The page's install request: which shortcuts to make, and whether the application starts
// minimized at sign-in (stored after a successful install, never passed to the engine).
struct Shortcuts {
  bool desktop = false;
  bool start_menu = false;
  bool startup = false;
  bool start_minimized = true;

  friend bool operator==(const Shortcuts&, const Shortcuts&) = default;
};

// The page's uninstall request.
struct UninstallRequest {
  bool remove_data = false;

  friend bool operator==(const UninstallRequest&, const UninstallRequest&) = default;
};

// Decodes an object {"desktop", "startMenu", "startup"[, "startMinimized"]} (unknown members
// ignored) or an array of three or four booleans in that order. A missing, repeated or mistyped
// member, or an array of another length, is an argument error with its position.
Result<Shortcuts> decode_shortcuts(const JsonValue& value);
// Decodes {"removeData": bool} (unknown members ignored) or a one-element array.
Result<UninstallRequest> decode_uninstall_request(const JsonValue& value);

// {"desktop":…,"startMenu":…,"startup":…,"startMinimized":…}, always all four members.
std::string encode_shortcuts(const Shortcuts& shortcuts);

// The install run's input. `shortcut_plan` is the three-byte form, in the order desktop,
// startMenu, startup: a first byte of 0 or 1 chooses with the three bytes read as booleans, 2 keeps
// the existing shortcuts, 3 or more refreshes them.
struct InstallRequest {
  WidePath dir;
  bool live_update = false;
  std::array<std::uint8_t, 3> shortcut_plan{};
};

InstallRequest make_install_request(WidePath dir, bool live_update,
                                    std::array<std::uint8_t, 3> shortcut_plan);

// The run stages, in their numeric order 0 to 7.
enum class SetupStage : std::uint8_t {
  ClosingApp,
  Preparing,
  Copying,
  Registering,
  Shortcuts,
  RemovingFiles,
  RemovingData,
  Finishing,
};

// "closingApp", "preparing", ...
std::string_view setup_stage_name(SetupStage stage);

// One progress report: the run entered a stage, or file progress (`done` of `total` in the
// engine's unit, and the file being worked on, empty for the closing report).
struct StageEvent {
  SetupStage stage = SetupStage::Preparing;
  friend bool operator==(const StageEvent&, const StageEvent&) = default;
};
struct FilesEvent {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::string file;
  friend bool operator==(const FilesEvent&, const FilesEvent&) = default;
};
using ProgressEvent = std::variant<StageEvent, FilesEvent>;

// Compact JSON without spaces, members in order:
// {"event":"stage","data":{"stage":"copying"}} or
// {"event":"files","data":{"done":1,"total":2,"file":"a/b.txt"}}.
std::string encode_progress_event(const ProgressEvent& event);

// What the engines report through. Called synchronously on the engine's thread; it never fails as
// far as the engine is concerned (a sink that cannot deliver drops the event).
using ProgressSink = std::function<void(ProgressEvent)>;

// A sink that drops every event (silent runs).
ProgressSink discard_progress();

}  // namespace qora
