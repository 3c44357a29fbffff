// The only translation unit that includes Boost.Beast (it compiles slowly; keep it rarely touched).
// Shaped like Beast's own servers: the listener only accepts, one session object per connection
// owns its socket and buffers and lives through shared_from_this, and a WebSocket session writes
// one frame at a time from its queue. Everything runs on the one loop thread, so no locks.
#include "webview/page_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <list>
#include <optional>
#include <unordered_map>

#include "webview/page_routes.hpp"

namespace qora {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using beast::error_code;

// Accepts waiting at once: a burst of connections is taken from the system's queue without a
// round trip through the loop for each.
constexpr int parallel_accepts = 4;
constexpr auto write_timeout = std::chrono::seconds(10);
constexpr auto exit_flush_limit = std::chrono::seconds(2);

// Every object runs on the loop's own executor type rather than the type-erased default, HTTP
// connections time out through a plain timer rather than Beast's timed stream, and the WebSocket
// has no permessage-deflate, which the bridge does not need: all three keep much code out.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Executor>;
using WebSocket = websocket::stream<Socket, false>;
using Request = http::request<http::empty_body>;

class WsSession;
class HttpSession;

}  // namespace

struct PageServer::Impl final : BridgeTransport {
  // The open HTTP connections, in the order they began to wait for their current request (so
  // the first one waiting has waited longest). Declared before the loop so that sessions destroyed
  // with the loop's pending work can still take themselves out.
  std::list<HttpSession*> http_sessions;
  std::size_t http_counted = 0;  // those that have not been dropped to make room
  std::function<void()> address_used;
  asio::io_context io{1};
  PageServerOptions options;
  std::vector<Page> pages;
  std::optional<PageRoutes> routes;
  std::uint16_t port = 0;
  std::string security_policy;
  Acceptor acceptor{io.get_executor()};
  std::shared_ptr<BridgeDispatcher> dispatcher;
  std::unordered_map<SocketId, std::shared_ptr<WsSession>> sockets;
  SocketId current = 0;
  SocketId next_socket = 1;
  Timer grace{io.get_executor()};
  std::uint64_t grace_round = 0;
  std::function<void()> page_gone;
  Timer page_deadline{io.get_executor()};
  std::uint64_t deadline_round = 0;
  bool exiting = false;
  int exit_code = 0;
  bool ran = false;
  Timer exit_timer{io.get_executor()};
  asio::thread_pool pool;

  explicit Impl(PageServerOptions opts)
      : options(std::move(opts)), pool(options.pool_threads == 0 ? 1 : options.pool_threads) {}
  ~Impl() override;

  void accept();
  bool make_room();
  void upgrade(Socket socket, Request request);
  bool socket_opened(const std::shared_ptr<WsSession>& session, SocketId& id);
  void socket_ended(SocketId id);
  void begin_exit(int code);

  void send_frame(SocketId socket, std::string frame) override;
  void end_socket(SocketId socket) override;
  void post_to_loop(std::function<void()> work) override { asio::post(io, std::move(work)); }
  void post_to_pool(std::function<void()> work) override { asio::post(pool, std::move(work)); }
};

namespace {

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(PageServer::Impl& server, Socket socket) : server_(server), ws_(std::move(socket)) {}

  void start(Request request) {
    // Pings keep a live page's socket open however long it idles, and find a dead peer.
    ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(10), std::chrono::seconds(30), true});
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
      response.erase(http::field::server);
      response.set("X-Frame-Options", "DENY");
      response.set("Cross-Origin-Resource-Policy", resource_policy);
    }));
    ws_.read_message_max(server_.options.max_message_bytes);
    ws_.async_accept(request, [self = shared_from_this()](error_code ec) {
      if (ec || !self->server_.socket_opened(self, self->id_)) return self->end_now();
      self->read();
    });
  }

  void send(std::string frame) {
    if (closing_ || ended_) return;
    queued_bytes_ += frame.size();
    // A page that does not read its frames must not make the program hold them all.
    if (queued_bytes_ > server_.options.max_queued_bytes) return end_now();
    queue_.push_back(std::move(frame));
    if (!writing_) write_next();
  }

  // Closes the socket after the frames already queued.
  void close_after_flush() {
    if (closing_ || ended_) return;
    closing_ = true;
    if (!writing_) close();
  }

  // Drops the connection at once.
  void end_now() {
    if (ended_) return;
    ended_ = true;
    error_code ignored;
    ws_.next_layer().close(ignored);
    finish();
  }

 private:
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->end_now();
      if (self->ws_.got_text()) {
        const std::string text = beast::buffers_to_string(self->buffer_.data());
        self->buffer_.consume(self->buffer_.size());
        self->server_.dispatcher->receive(self->id_, text);
      } else {
        // Ignored, but counted like any frame: a binary flood ends the socket as a text one does.
        self->buffer_.consume(self->buffer_.size());
        self->server_.dispatcher->receive_ignored(self->id_);
      }
      if (!self->ended_) self->read();
    });
  }

  void write_next() {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(queue_.front()), [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->end_now();
      self->queued_bytes_ -= self->queue_.front().size();
      self->queue_.pop_front();
      if (!self->queue_.empty()) return self->write_next();
      self->writing_ = false;
      if (self->closing_) self->close();
    });
  }

  void close() {
    ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](error_code) { self->end_now(); });
  }

  // Reports the end once, whichever way the socket went.
  void finish() {
    if (finished_) return;
    finished_ = true;
    queue_.clear();
    if (id_ != 0) server_.socket_ended(id_);
  }

  PageServer::Impl& server_;
  WebSocket ws_;
  SocketId id_ = 0;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool closing_ = false;
  bool ended_ = false;
  bool finished_ = false;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(PageServer::Impl& server, Socket socket)
      : server_(server),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        entry_(server_.http_sessions.insert(server_.http_sessions.end(), this)) {
    ++server_.http_counted;
  }
  ~HttpSession() {
    server_.http_sessions.erase(entry_);
    if (!dropped_) --server_.http_counted;
  }

  // A connection that has sent the session's cookie or the unused code: the page's own.
  bool credentialed() const { return credentialed_; }
  // Waiting for a request's headers, and still counted toward the limit.
  bool waiting() const { return waiting_ && !dropped_; }

  // Closes the connection to make room for a newer one; its pending read then ends the session.
  void drop() {
    if (!dropped_) --server_.http_counted;
    dropped_ = true;
    error_code ignored;
    socket_.close(ignored);
  }

  void read() {
    waiting_ = true;
    server_.http_sessions.splice(server_.http_sessions.end(), server_.http_sessions, entry_);
    parser_.emplace();
    parser_->header_limit(8 * 1024);
    // A request's headers must come at once: a connection that sends nothing or half a request
    // holds a place only briefly.
    arm_timeout(server_.options.header_timeout);
    http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
      self->on_read(ec);
    });
  }

 private:
  // A peer that stalls in the middle of a request or a response loses its connection.
  void arm_timeout(std::chrono::steady_clock::duration limit) {
    timer_.expires_after(limit);
    timer_.async_wait([weak = weak_from_this()](error_code ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      error_code ignored;
      self->socket_.close(ignored);
    });
  }

  void on_read(error_code ec) {
    waiting_ = false;
    timer_.cancel();
    if (ec) {
      // A request that cannot be parsed gets the error status; a peer that went away or stalled,
      // nothing.
      if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        return respond_status(http::status::bad_request);
      }
      return close();
    }
    const Request& request = parser_->get();
    RequestFacts facts;
    facts.method = std::string_view(request.method_string().data(), request.method_string().size());
    facts.target = std::string_view(request.target().data(), request.target().size());
    facts.host_fields = request.count(http::field::host);
    if (auto host = request.find(http::field::host); host != request.end()) {
      facts.host = std::string_view(host->value().data(), host->value().size());
    }
    facts.websocket_upgrade = websocket::is_upgrade(request);
    facts.origin_fields = request.count(http::field::origin);
    if (auto origin = request.find(http::field::origin); origin != request.end()) {
      facts.origin = std::string_view(origin->value().data(), origin->value().size());
    }
    std::string cookies;
    for (auto [field, end] = request.equal_range(http::field::cookie); field != end; ++field) {
      if (!cookies.empty()) cookies += "; ";
      cookies.append(field->value().data(), field->value().size());
    }
    facts.cookie = cookies;
    if (auto site = request.find("Sec-Fetch-Site"); site != request.end()) {
      facts.fetch_site = std::string_view(site->value().data(), site->value().size());
    }
    if (auto dest = request.find("Sec-Fetch-Dest"); dest != request.end()) {
      facts.fetch_dest = std::string_view(dest->value().data(), dest->value().size());
    }
    Route route = server_.routes->route(facts);
    credentialed_ = credentialed_ || route.credentialed;
    if (!route.set_cookie.empty() && server_.address_used) server_.address_used();
    switch (route.kind) {
      case Route::Kind::Bridge: return server_.upgrade(std::move(socket_), parser_->release());
      case Route::Kind::Page:
        return respond_page(server_.pages[route.page], request.keep_alive(), std::move(route.set_cookie));
      case Route::Kind::Refuse: return respond_status(static_cast<http::status>(route.status));
    }
  }

  // Every answer, a refusal too, carries the fields of `answer_headers`.
  static void set_headers(http::response<http::string_body>& response, const std::vector<HeaderField>& fields) {
    for (const HeaderField& field : fields) {
      response.set(beast::string_view(field.name.data(), field.name.size()), field.value);
    }
  }

  void respond_page(const Page& page, bool keep_alive, std::string set_cookie) {
    auto response = std::make_shared<http::response<http::string_body>>(http::status::ok, 11);
    set_headers(*response, answer_headers(page.mime_type, server_.security_policy));
    if (!set_cookie.empty()) response->set(http::field::set_cookie, set_cookie);
    response->body() = page.body;
    response->keep_alive(keep_alive);
    response->prepare_payload();
    write(std::move(response), keep_alive);
  }

  void respond_status(http::status status) {
    auto response = std::make_shared<http::response<http::string_body>>(status, 11);
    set_headers(*response, answer_headers({}, {}));
    response->keep_alive(false);
    response->prepare_payload();
    write(std::move(response), false);
  }

  void write(std::shared_ptr<http::response<http::string_body>> response, bool keep_alive) {
    arm_timeout(write_timeout);
    http::async_write(socket_, *response, [self = shared_from_this(), response, keep_alive](error_code ec, std::size_t) {
      self->timer_.cancel();
      if (ec || !keep_alive) return self->close();
      self->read();
    });
  }

  void close() {
    error_code ignored;
    socket_.shutdown(Socket::shutdown_send, ignored);
    socket_.close(ignored);
  }

  PageServer::Impl& server_;
  Socket socket_;
  Timer timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::list<HttpSession*>::iterator entry_;
  bool credentialed_ = false;
  bool waiting_ = false;
  bool dropped_ = false;
};

}  // namespace

PageServer::Impl::~Impl() {
  exiting = true;
  io.stop();
  // Pool commands may still hand over replies; the loop and the dispatcher outlive them.
  pool.join();
  auto open = std::move(sockets);
  sockets.clear();
  for (auto& [id, session] : open) session->end_now();
  dispatcher.reset();
}

void PageServer::Impl::accept() {
  acceptor.async_accept([this](error_code ec, Socket socket) {
    if (!acceptor.is_open()) return;
    if (!ec) {
      if (make_room()) {
        std::make_shared<HttpSession>(*this, std::move(socket))->read();
      } else {
        error_code ignored;
        socket.close(ignored);
      }
    }
    accept();
  });
}

bool PageServer::Impl::make_room() {
  if (http_counted < options.max_connections) return true;
  // Full: the connection that has waited longest for a whole request without ever showing the
  // page's credentials gives way. A newcomer is not refused: another program that renews its
  // connections keeps every place young, and the browser's own connection would then be the one
  // refused. The newest connections, the browser's among them, go last, and a request that has
  // arrived is answered.
  for (HttpSession* session : http_sessions) {
    if (session->waiting() && !session->credentialed()) {
      session->drop();
      return true;
    }
  }
  return false;
}

void PageServer::Impl::upgrade(Socket socket, Request request) {
  std::make_shared<WsSession>(*this, std::move(socket))->start(std::move(request));
}

bool PageServer::Impl::socket_opened(const std::shared_ptr<WsSession>& session, SocketId& id) {
  if (exiting) return false;
  id = next_socket++;
  sockets.emplace(id, session);
  dispatcher->socket_opened(id);
  const SocketId previous = std::exchange(current, id);
  ++grace_round;
  grace.cancel();
  ++deadline_round;
  page_deadline.cancel();
  if (auto old = sockets.find(previous); old != sockets.end()) {
    // The newer page (a reload) takes over; the old one gets nothing more.
    dispatcher->socket_closed(previous);
    old->second->close_after_flush();
  }
  return true;
}

void PageServer::Impl::socket_ended(SocketId id) {
  sockets.erase(id);
  dispatcher->socket_closed(id);
  if (id != current) return;
  current = 0;
  if (exiting) {
    io.stop();
    return;
  }
  const std::uint64_t round = ++grace_round;
  grace.expires_after(options.close_grace);
  grace.async_wait([this, round](error_code ec) {
    if (ec || round != grace_round || current != 0 || exiting) return;
    if (page_gone) {
      page_gone();
    } else {
      begin_exit(0);
    }
  });
}

void PageServer::Impl::begin_exit(int code) {
  if (exiting) return;
  exiting = true;
  exit_code = code;
  error_code ignored;
  acceptor.close(ignored);
  ++grace_round;
  grace.cancel();
  ++deadline_round;
  page_deadline.cancel();
  auto found = sockets.find(current);
  if (found == sockets.end()) {
    io.stop();
    return;
  }
  const auto page = found->second;
  page->send(notice_frame("close"));
  page->close_after_flush();
  exit_timer.expires_after(exit_flush_limit);
  exit_timer.async_wait([this](error_code ec) {
    if (!ec) io.stop();
  });
}

void PageServer::Impl::send_frame(SocketId socket, std::string frame) {
  // A copy: a send that overflows the queue ends the session, which erases it from the table.
  if (auto found = sockets.find(socket); found != sockets.end()) {
    const auto session = found->second;
    session->send(std::move(frame));
  }
}

void PageServer::Impl::end_socket(SocketId socket) {
  if (auto found = sockets.find(socket); found != sockets.end()) {
    const auto session = found->second;
    session->end_now();
  }
}

Result<std::unique_ptr<PageServer>> PageServer::start(PageServerOptions options) {
  if (!options.random) return std::unexpected(std::string("The page server was given no random source."));
  auto pages = decode_pages(options.pages);
  if (!pages) return std::unexpected(pages.error());
  std::vector<std::string> names;
  bool has_entry = false;
  for (const auto& page : *pages) {
    names.push_back(page.path);
    has_entry = has_entry || page.path == options.entry_page;
  }
  if (!has_entry) return std::unexpected("The page set has no " + options.entry_page + ".");

  auto impl = std::make_unique<Impl>(std::move(options));
  impl->pages = std::move(*pages);
  error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(endpoint.protocol(), ec);
#ifdef _WIN32
  // No other program may bind the same port beside us and take our connections.
  if (!ec) {
    impl->acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
  }
#endif
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("The page server could not listen on 127.0.0.1: " + ec.message() + ".");
  const std::uint16_t port = impl->acceptor.local_endpoint().port();
  impl->port = port;

  std::string token = impl->options.token.empty() ? new_page_token(impl->options.random) : impl->options.token;
  impl->routes.emplace(std::move(token), port, std::move(names), impl->options.random, impl->options.entry_page);
  impl->security_policy = page_security_policy(port);
  if (!impl->options.title.empty()) {
    for (Page& page : impl->pages) {
      if (page.path == impl->options.entry_page) page.body = with_page_title(page.body, impl->options.title);
    }
  }
  impl->dispatcher = std::make_shared<BridgeDispatcher>(*impl, impl->options.limits);
  for (int i = 0; i < parallel_accepts; ++i) impl->accept();
  return std::unique_ptr<PageServer>(new PageServer(std::move(impl)));
}

PageServer::PageServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PageServer::~PageServer() = default;

std::uint16_t PageServer::port() const { return impl_->port; }

std::string PageServer::page_url() const { return impl_->routes->url(impl_->options.entry_page); }

void PageServer::add_command(std::string name, CommandThread thread, CommandHandler handler) {
  impl_->dispatcher->add_command(std::move(name), thread, std::move(handler));
}

void PageServer::on_page_gone(std::function<void()> handler) { impl_->page_gone = std::move(handler); }

void PageServer::on_address_used(std::function<void()> handler) { impl_->address_used = std::move(handler); }

void PageServer::await_page(std::chrono::milliseconds deadline, std::function<void()> missing) {
  asio::post(impl_->io, [impl = impl_.get(), deadline, missing = std::move(missing)]() mutable {
    const std::uint64_t round = ++impl->deadline_round;
    impl->page_deadline.expires_after(deadline);
    impl->page_deadline.async_wait([impl, round, missing = std::move(missing)](error_code ec) {
      if (ec || round != impl->deadline_round || impl->current != 0 || impl->exiting) return;
      missing();
    });
  });
}

std::string PageServer::new_page_address() { return page_url() + "?code=" + impl_->routes->new_code(); }

void PageServer::set_window_kind(WindowKind kind) { impl_->dispatcher->set_window_kind(kind); }

void PageServer::post(std::function<void()> work) { asio::post(impl_->io, std::move(work)); }

bool PageServer::has_page() const { return impl_->current != 0; }

int PageServer::run() {
  if (std::exchange(impl_->ran, true)) return impl_->exit_code;
  for (;;) {
    try {
      impl_->io.run();
      return impl_->exit_code;
    } catch (...) {
      // A handler that threw loses its own work; the loop and every other socket go on.
    }
  }
}

void PageServer::exit(int code) {
  // Two hops through the dispatcher's queue: a Loop command's handler that asks for the exit has
  // its reply queued when the first hop runs, so the second lands after it.
  auto dispatcher = impl_->dispatcher;
  dispatcher->post_in_order([impl = impl_.get(), code] {
    impl->dispatcher->post_in_order([impl, code] { impl->begin_exit(code); });
  });
}

}  // namespace qora
