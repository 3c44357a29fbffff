/*
 * Turns page frames into command calls and brings replies and channel messages back to the
 * sockets. A frame passes the limits, is decoded and reaches a handler on the loop thread or the
 * pool; whatever the handler produces goes through one inbox, which is drained on the loop thread
 * in the order it was filled. Sockets, followers and the run record have no lock because they are
 * touched on that thread, while the inbox is filled from other threads under its mutex. Queued
 * work holds weak references, so the dispatcher must be owned by a shared_ptr.
 */
#include "webview/bridge_dispatch.hpp"

#include <exception>

namespace qora {
namespace {

// An exception becomes an error reply, so the caller always has something to post and the request
// does not stay counted as pending.
CommandReply run_handler(const CommandHandler& handler, CommandCall& call) {
  try {
    return handler(call);
  } catch (const std::exception& e) {
    return std::unexpected("The command " + std::string(call.command()) + " ended abnormally: " + e.what());
  } catch (...) {
    return std::unexpected("The command " + std::string(call.command()) + " ended abnormally.");
  }
}

}  // namespace

void PageChannel::send(std::string message) const {
  auto dispatcher = dispatcher_.lock();
  if (!dispatcher) return;
  // The raw pointer is enough: the work sits in the dispatcher's own inbox, and the drain that
  // runs it holds a shared_ptr. An owning pointer here would form a cycle.
  dispatcher->post_in_order([d = dispatcher.get(), socket = socket_, channel = channel_, run = run_,
                               message = std::move(message)] { d->deliver(socket, channel, run, message); });
}

Result<PageChannel> CommandCall::channel(std::string_view argument) const {
  auto number = channel_argument(args_, argument);
  if (!number) return std::unexpected(number.error());
  PageChannel channel;
  channel.dispatcher_ = dispatcher_;
  channel.socket_ = socket_;
  // The run number stays 0, so messages sent through this channel reach the calling page but are
  // not kept for the run.
  channel.channel_ = *number;
  return channel;
}

Result<PageChannel> CommandCall::begin_run(std::string_view channel_argument) {
  auto channel = this->channel(channel_argument);
  if (!channel) return channel;
  auto dispatcher = dispatcher_.lock();
  if (!dispatcher) return channel;
  // Numbers start at 1, which leaves 0 to mean "no run". The counter is atomic because handlers on
  // several pool threads may draw from it.
  run_ = dispatcher->next_run_++;
  channel->run_ = run_;
  std::string request = "null";
  for (const auto& member : args_.members) {
    if (member.name == "request") request = json_text(member.value);
  }
  // Queued before the handler gets the channel, so the run record exists when the first message or
  // the reply is processed.
  dispatcher->post_in_order([d = dispatcher.get(), run = run_, cmd = cmd_, request = std::move(request)]() mutable {
    d->start_run(run, std::move(cmd), std::move(request));
  });
  return channel;
}

BridgeDispatcher::BridgeDispatcher(BridgeTransport& transport, BridgeLimits limits)
    : transport_(transport), limits_(limits) {}

void BridgeDispatcher::add_command(std::string name, CommandThread thread, CommandHandler handler) {
  commands_.insert_or_assign(std::move(name), Command{thread, std::move(handler)});
}

void BridgeDispatcher::socket_opened(SocketId socket) { sockets_[socket] = SocketState{}; }

void BridgeDispatcher::socket_closed(SocketId socket) {
  sockets_.erase(socket);
  std::erase_if(followers_, [socket](const Follower& f) { return f.socket == socket; });
}

// The window is fixed, not sliding: with a limit of 200, the 201st frame in one window ends the
// socket, but a burst across two windows may exceed 200.
bool BridgeDispatcher::admit(SocketId socket) {
  auto state = sockets_.find(socket);
  if (state == sockets_.end()) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now - state->second.window_start >= std::chrono::seconds(1)) {
    state->second.window_start = now;
    state->second.frames_in_window = 0;
  }
  if (++state->second.frames_in_window > limits_.max_frames_per_second ||
      state->second.pending >= limits_.max_pending) {
    // Forgetting the socket first makes later replies and frames for it fall away; the close
    // reported afterwards finds nothing left to remove.
    sockets_.erase(state);
    std::erase_if(followers_, [socket](const Follower& f) { return f.socket == socket; });
    transport_.end_socket(socket);
    return false;
  }
  return true;
}

void BridgeDispatcher::receive_ignored(SocketId socket) { admit(socket); }

void BridgeDispatcher::receive(SocketId socket, std::string_view text) {
  if (!admit(socket)) return;
  auto state = sockets_.find(socket);
  auto frame = decode_page_frame(text);
  if (auto* bad = std::get_if<BadPageRequest>(&frame)) {
    ++state->second.pending;
    post_in_order([this, socket, id = bad->id, error = std::move(bad->error)]() mutable {
      complete(socket, id, 0, std::unexpected(std::move(error)));
    });
  } else if (auto* request = std::get_if<PageRequest>(&frame)) {
    ++state->second.pending;
    call(socket, std::move(*request));
  }
}

void BridgeDispatcher::call(SocketId socket, PageRequest request) {
  if (request.cmd == "window_info") {
    complete(socket, request.id, 0, window_info(window_kind_, run_ ? &*run_ : nullptr));
    return;
  }
  if (request.cmd == "window_attach") {
    attach(socket, request.id, request.args);
    return;
  }
  auto command = commands_.find(request.cmd);
  if (command == commands_.end()) {
    complete(socket, request.id, 0, std::unexpected("Unknown command: " + request.cmd));
    return;
  }
  CommandCall call(weak_from_this(), socket, std::move(request.cmd), std::move(request.args));
  // The call comes by reference and its run number is read after the handler has returned, so a
  // run begun inside the handler is seen.
  auto finish = [weak = weak_from_this(), socket, id = request.id](CommandCall& done, CommandReply reply) {
    if (auto self = weak.lock()) {
      self->post_in_order([d = self.get(), socket, id, run = done.run_, reply = std::move(reply)]() mutable {
        d->complete(socket, id, run, std::move(reply));
      });
    }
  };
  if (command->second.thread == CommandThread::Loop) {
    // The reply takes the same road as the messages the handler sent, so it cannot overtake them.
    finish(call, run_handler(command->second.handler, call));
    return;
  }
  // The handler is copied, so the pool thread does not touch the command table.
  transport_.post_to_pool([handler = command->second.handler, call = std::move(call), finish]() mutable {
    finish(call, run_handler(handler, call));
  });
}

void BridgeDispatcher::complete(SocketId socket, std::uint64_t id, std::uint64_t run, CommandReply reply) {
  // A call whose run has been replaced answers only its own page: if run 2 has started, the reply
  // of run 1 leaves run 2's record and followers alone.
  if (run != 0 && run == run_id_ && run_) {
    for (const auto& f : followers_) answer(f.socket, f.request, reply);
    followers_.clear();
    run_->finish(reply);
  }
  answer(socket, id, reply);
}

void BridgeDispatcher::answer(SocketId socket, std::uint64_t id, const CommandReply& reply) {
  auto state = sockets_.find(socket);
  if (state == sockets_.end()) return;
  if (state->second.pending > 0) --state->second.pending;
  transport_.send_frame(socket, reply_frame(id, reply));
}

void BridgeDispatcher::start_run(std::uint64_t run, std::string cmd, std::string request) {
  run_.emplace(std::move(cmd), std::move(request));
  run_id_ = run;
  followers_.clear();
}

void BridgeDispatcher::deliver(SocketId socket, std::uint64_t channel, std::uint64_t run, const std::string& message) {
  if (run != 0 && run == run_id_ && run_) {
    // Recorded even when the page that started the run has gone, so a page attaching later can
    // still catch up.
    run_->note_message(message);
    for (const auto& f : followers_) transport_.send_frame(f.socket, channel_frame(f.channel, message));
  }
  if (sockets_.contains(socket)) transport_.send_frame(socket, channel_frame(channel, message));
}

void BridgeDispatcher::attach(SocketId socket, std::uint64_t id, const JsonValue& args) {
  if (!run_) {
    complete(socket, id, 0, std::unexpected(std::string("No run is in progress.")));
    return;
  }
  auto channel = channel_argument(args, "onEvent");
  if (!channel) {
    complete(socket, id, 0, std::unexpected(channel.error()));
    return;
  }
  // Replay and registration happen in one step on the loop thread, so no message can slip between
  // them. While the run goes on, the attach request stays pending and is answered with the run's
  // reply.
  for (const auto& message : run_->kept_messages()) transport_.send_frame(socket, channel_frame(*channel, message));
  if (run_->finished()) {
    answer(socket, id, run_->reply());
  } else {
    followers_.push_back(Follower{socket, *channel, id});
  }
}

void BridgeDispatcher::post_in_order(std::function<void()> work) {
  bool first;
  {
    std::lock_guard lock(inbox_lock_);
    // Only the push that finds the inbox empty schedules a drain: three pushes before it runs cost
    // one loop post and form one batch.
    first = inbox_.empty();
    inbox_.push_back(std::move(work));
  }
  if (first) {
    transport_.post_to_loop([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->drain();
    });
  }
}

void BridgeDispatcher::drain() {
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lock(inbox_lock_);
    // Swapping the batch out lets work run without the lock, so it may queue more work without
    // deadlock; that work schedules a new drain.
    batch.swap(inbox_);
  }
  for (auto& work : batch) work();
}

}  // namespace qora
