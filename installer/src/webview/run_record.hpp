#pragma once
// What the host keeps of the program's run (the install or uninstall that a page started), so that
// a page that comes later (a reload, a window opened again) can learn of it and follow it: the
// command and its request, the last "stage" and the last "files" event, and the reply once there
// is one.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webview/bridge_frames.hpp"

namespace qora {

class RunRecord {
 public:
  // `request` is the JSON text of the run's "request" argument.
  RunRecord(std::string cmd, std::string request);

  // Keeps the message (JSON text) when it is a "stage" or a "files" event, replacing the one of
  // its kind kept before; any other message is not kept.
  void note_message(std::string_view message);
  void finish(CommandReply reply);

  bool finished() const { return reply_.has_value(); }
  // The reply; only after `finish`.
  const CommandReply& reply() const { return *reply_; }
  // The kept "stage" event, then the kept "files" event, each only if there was one.
  std::vector<std::string> kept_messages() const;
  // {"cmd":…,"request":…,"finished":…}
  std::string info() const;

 private:
  std::string cmd_;
  std::string request_;
  std::optional<std::string> stage_;
  std::optional<std::string> files_;
  std::optional<CommandReply> reply_;
};

// What shows the page: whatever opened the address (the URL file's reader), a browser's app window
// that the program started, or a tab of the user's default browser.
enum class WindowKind { Page, AppWindow, Tab };

// The reply value of "window_info": {"appWindow":…,"tab":…,"run":null|RunRecord::info()}.
std::string window_info(WindowKind kind, const RunRecord* run);

}  // namespace qora
