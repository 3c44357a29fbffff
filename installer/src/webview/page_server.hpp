#pragma once
// The web-view layer of our own: serves the setup pages from memory on 127.0.0.1 and speaks the
// page bridge (docs/bridge-protocol.md) over one WebSocket. The window host starts it, registers
// the setup commands, shows its `page_url()` in a browser window and runs its loop on the main
// thread until an exit is requested.
//
// Contract:
//  - Only http://127.0.0.1:PORT/TOKEN/<name> of the embedded files and the bridge socket at
//    .../TOKEN/bridge are answered; the Host must be exactly "127.0.0.1:PORT" and the upgrade's
//    Origin exactly "http://127.0.0.1:PORT". The address of `new_page_address` carries a one-time
//    code: the entry page's first load with it, as a top-level document, sets the session cookie,
//    and every other request must carry that cookie (page_routes.hpp). Anything else gets an error
//    status and nothing else.
//  - No answer may be framed or loaded by another site: each carries a content-security policy
//    with frame-ancestors 'none', X-Frame-Options: DENY and Cross-Origin-Resource-Policy:
//    same-origin.
//  - At most `max_connections` HTTP connections; a request's headers must arrive within `header_timeout`. When
//    the connections are all taken, the one that has waited longest for a request and has never
//    shown the cookie or the code is closed to make room: a newcomer is never refused for a place
//    while such a one waits, so connections that another program holds or renews never keep the
//    page's own out.
//  - One page socket at a time: the newest valid socket replaces the old one, whose replies and
//    messages are then dropped. The page's socket closing without a new one within `close_grace`
//    is the window closing: `on_page_gone` runs (the default ends the loop with exit code 0).
//  - A frame over `max_message_bytes`, or a socket exceeding the limits of `BridgeLimits` (binary
//    frames, which are ignored, count too), ends that socket; nothing a page or another program sends ends the loop.
//  - Commands run as their `CommandThread` says; pool commands may block without delaying any
//    other command's reply or any channel message.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "webview/bridge_dispatch.hpp"
#include "webview/page_routes.hpp"
#include "webview/page_set.hpp"

namespace qora {

struct PageServerOptions {
  PageSet pages;
  std::string entry_page = "installer.html";
  // The codes, the session secrets and a fresh token come from it; the programs hand over the
  // system's source (`random_bytes`). Required.
  RandomSource random;
  std::string token;  // the path's first segment; empty for a fresh `new_page_token(random)`
  // When not empty, the entry page is served with this text as its <title>, so that the window
  // carries its title before any script runs.
  std::string title;
  std::chrono::milliseconds close_grace{3000};
  std::chrono::milliseconds header_timeout{5000};
  // Enough that several programs each holding 64 connections still leave room, few enough that a
  // socket and a pending read each stay cheap.
  std::size_t max_connections = 512;
  std::size_t pool_threads = 4;
  std::size_t max_message_bytes = 1 << 20;
  std::size_t max_queued_bytes = 16 << 20;  // unsent frames of one socket; more ends it
  BridgeLimits limits;
};

class PageServer {
 public:
  // Decodes the pages and listens on 127.0.0.1 at an ephemeral port. Connections wait until
  // `run`. Fails with a text for the window host's error box.
  static Result<std::unique_ptr<PageServer>> start(PageServerOptions options);

  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;
  // Ends the loop if it still runs and waits for running pool commands.
  ~PageServer();

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT/TOKEN/installer.html": the page's address without any code, for logs.
  std::string page_url() const;
  // Any thread: the address that one browser start opens. Each call is a new browser start: it
  // issues a new one-time code, carried by the address, and the code issued before it can no
  // longer be used.
  std::string new_page_address();

  // Before `run`: registers a command (see BridgeDispatcher::add_command).
  void add_command(std::string name, CommandThread thread, CommandHandler handler);
  // Before `run`: replaces what happens when the page has gone for good. Runs on the loop thread.
  void on_page_gone(std::function<void()> handler);
  // Before `run`: runs on the loop thread each time a browser start's address has opened the
  // page (its code is used up and can no longer open anything).
  void on_address_used(std::function<void()> handler);
  // Before `run`, or on the loop thread (in `on_page_gone`'s handler): when no page socket opens
  // within `deadline` from now, `missing` runs on the loop thread. A later call replaces an earlier
  // one that has not fired.
  void await_page(std::chrono::milliseconds deadline, std::function<void()> missing);
  // Any thread: what "window_info" reports as showing the page.
  void set_window_kind(WindowKind kind);
  // Any thread: runs `work` on the loop thread (dropped once the loop has ended).
  void post(std::function<void()> work);
  // Loop thread: true while a page's bridge socket is open.
  bool has_page() const;

  // Runs the loop on the calling thread until `exit`; returns its code. Once only.
  int run();
  // Any thread: asks the page to close its window, then ends the loop with `code`. The page gets
  // every frame handed over before the call (and, when called from a Loop command's handler, that
  // command's reply), then the notice "close"; the loop ends once they are written, the page has
  // gone, or two seconds have passed. Only the first request counts.
  void exit(int code);

  struct Impl;

 private:
  explicit PageServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qora
