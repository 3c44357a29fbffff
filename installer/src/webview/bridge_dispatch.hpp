#pragma once
// The bridge's bookkeeping between page sockets and the setup commands: every request gets exactly
// one reply (unknown commands included), commands run on the loop thread or on the pool, channel
// messages reach the page in order and before their command's reply, and the program's run is kept
// for pages that attach to it later. The network side is behind `BridgeTransport`, so this part is
// free of it; everything here runs on the loop thread unless a comment says otherwise.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "webview/bridge_frames.hpp"
#include "webview/run_record.hpp"

namespace qora {

using SocketId = std::uint64_t;

class BridgeDispatcher;

// A channel to the page that called a command. Cheap to copy and usable from any thread. Messages
// sent from one thread reach the page in sending order, and those sent before the command returns
// reach it before the command's reply. Messages for a page that has gone are dropped, which the
// sender never notices. Must not be used after the page server is destroyed.
class PageChannel {
 public:
  PageChannel() = default;
  // `message` is the JSON text of the message value.
  void send(std::string message) const;

 private:
  friend class CommandCall;
  std::weak_ptr<BridgeDispatcher> dispatcher_;
  SocketId socket_ = 0;
  std::uint64_t channel_ = 0;
  std::uint64_t run_ = 0;  // nonzero: this is the channel of that run
};

// One call of a command, handed to its handler.
class CommandCall {
 public:
  std::string_view command() const { return cmd_; }
  // The request's arguments, always an object.
  const JsonValue& args() const { return args_; }

  // The channel passed as argument `argument` ({"channel": n}); an argument error otherwise.
  Result<PageChannel> channel(std::string_view argument) const;

  // Declares this call the program's run (an install or an uninstall), once its guard is taken:
  // the host keeps its "request" argument, the last "stage" and "files" messages sent through the
  // returned channel and the call's reply, and passes them to a page that attaches ("window_info",
  // "window_attach"). One run at a time: a new run replaces the record of the last one.
  Result<PageChannel> begin_run(std::string_view channel_argument);

 private:
  friend class BridgeDispatcher;
  CommandCall(std::weak_ptr<BridgeDispatcher> dispatcher, SocketId socket, std::string cmd, JsonValue args)
      : dispatcher_(std::move(dispatcher)), socket_(socket), cmd_(std::move(cmd)), args_(std::move(args)) {}

  std::weak_ptr<BridgeDispatcher> dispatcher_;
  SocketId socket_;
  std::string cmd_;
  JsonValue args_;
  std::uint64_t run_ = 0;
};

// Where a command's handler runs: on the loop thread (short work that must not wait, such as the
// exit request), or on the pool for everything that may block.
enum class CommandThread { Loop, Pool };

// Returns the reply; it may throw, which is answered as an abnormal end of the command.
using CommandHandler = std::function<CommandReply(CommandCall&)>;

struct BridgeLimits {
  std::size_t max_pending = 64;             // requests of one socket awaiting their replies
  std::size_t max_frames_per_second = 200;  // frames of one socket, garbage included
};

// What the dispatcher needs of the network side. `send_frame` and `end_socket` are called on the
// loop thread; the two posts may be called from any thread.
class BridgeTransport {
 public:
  virtual ~BridgeTransport() = default;
  virtual void send_frame(SocketId socket, std::string frame) = 0;
  // Ends the socket at once (a flood); the transport reports it closed later as usual.
  virtual void end_socket(SocketId socket) = 0;
  virtual void post_to_loop(std::function<void()> work) = 0;
  virtual void post_to_pool(std::function<void()> work) = 0;
};

class BridgeDispatcher : public std::enable_shared_from_this<BridgeDispatcher> {
 public:
  // The transport must outlive the dispatcher and everything it posted.
  BridgeDispatcher(BridgeTransport& transport, BridgeLimits limits);

  // Registers a command; before the first socket opens. The names "window_info" and
  // "window_attach" belong to the dispatcher.
  void add_command(std::string name, CommandThread thread, CommandHandler handler);
  // What "window_info" reports as showing the page. Any thread.
  void set_window_kind(WindowKind kind) { window_kind_ = kind; }

  void socket_opened(SocketId socket);
  void socket_closed(SocketId socket);
  // One text frame from the socket.
  void receive(SocketId socket, std::string_view text);
  // A frame that is ignored (a binary one): it still counts toward the socket's limits.
  void receive_ignored(SocketId socket);

  // Runs `work` on the loop thread after everything handed over before it (replies, messages),
  // from any thread.
  void post_in_order(std::function<void()> work);

 private:
  friend class PageChannel;
  friend class CommandCall;

  struct Command {
    CommandThread thread;
    CommandHandler handler;
  };
  struct SocketState {
    std::size_t pending = 0;
    std::chrono::steady_clock::time_point window_start{};
    std::size_t frames_in_window = 0;
  };
  struct Follower {
    SocketId socket;
    std::uint64_t channel;
    std::uint64_t request;
  };

  void drain();

  // Counts a frame of the socket; false (and the socket ended) when it goes over the limits.
  bool admit(SocketId socket);
  void call(SocketId socket, PageRequest request);
  void complete(SocketId socket, std::uint64_t id, std::uint64_t run, CommandReply reply);
  void start_run(std::uint64_t run, std::string cmd, std::string request);
  void deliver(SocketId socket, std::uint64_t channel, std::uint64_t run, const std::string& message);
  void attach(SocketId socket, std::uint64_t id, const JsonValue& args);
  void answer(SocketId socket, std::uint64_t id, const CommandReply& reply);

  BridgeTransport& transport_;
  BridgeLimits limits_;
  std::atomic<WindowKind> window_kind_{WindowKind::Page};
  std::atomic<std::uint64_t> next_run_{1};
  std::map<std::string, Command, std::less<>> commands_;
  std::unordered_map<SocketId, SocketState> sockets_;
  std::optional<RunRecord> run_;
  std::uint64_t run_id_ = 0;
  std::vector<Follower> followers_;

  std::mutex inbox_lock_;
  std::vector<std::function<void()>> inbox_;
};

}  // namespace qora
