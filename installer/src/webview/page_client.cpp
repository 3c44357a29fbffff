/*
 * Test-side clients for a server on the loopback address: single HTTP exchanges, a held HTTP
 * connection, a flood of connections and a WebSocket client for the page bridge. Reads, the
 * WebSocket handshake and the flood's connects go through await, which turns an asynchronous
 * operation into a blocking call with a limit; the other connects and the writes block without
 * one. An io_context runs only inside await, on the calling thread. open_page fetches a page and
 * keeps its cookie in the form that PageClient::connect takes.
 */
#include "webview/page_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>

namespace qora::testing {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using beast::error_code;
using nlohmann::json;

tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address_v4("127.0.0.1"), port}; }

// Runs one asynchronous client operation to its end, or cancels it after `limit`.
template <class Start, class Cancel>
error_code await(asio::io_context& io, Start start, Cancel cancel, std::chrono::milliseconds limit) {
  // The completion handler writes into this local, so await must not return while the operation is
  // pending.
  std::optional<error_code> result;
  start([&result](error_code ec, auto&&...) { result = ec; });
  // An io_context that has run out of work stays stopped, and without restart the next run would
  // return at once.
  io.restart();
  io.run_for(limit);
  if (!result) {
    // Cancelling merely asks the operation to end. The second run waits for its handler, which
    // still refers to result and to the caller's buffers. The answer is timed_out whatever the
    // handler reports by then.
    cancel();
    io.restart();
    io.run();
    return asio::error::timed_out;
  }
  return *result;
}

bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

std::size_t HttpAnswer::count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::ranges::count_if(headers, [name](const auto& field) { return same_name(field.first, name); }));
}

// Gives the first match. An absent header and an empty one both read as "", and count tells them
// apart.
std::string HttpAnswer::header(std::string_view name) const {
  const auto it = std::ranges::find_if(headers, [name](const auto& field) { return same_name(field.first, name); });
  return it == headers.end() ? std::string() : it->second;
}

HttpAnswer http_exchange(std::uint16_t port, const std::string& request) {
  asio::io_context io;
  tcp::socket socket(io);
  HttpAnswer answer;
  error_code ec;
  socket.connect(loopback(port), ec);
  if (ec) return answer;
  asio::write(socket, asio::buffer(request), ec);
  if (ec) return answer;
  beast::flat_buffer buffer;
  http::response<http::string_body> message;
  // A failure here or above returns the answer as it was constructed, without status, headers or
  // body from the server. The limit covers this read alone.
  ec = await(
      io, [&](auto done) { http::async_read(socket, buffer, message, done); }, [&] { socket.close(); },
      page_client_io_limit);
  if (ec) return answer;
  answer.status = message.result_int();
  // Repeated fields are kept as separate entries, which is what lets count see a header sent
  // twice.
  for (const auto& field : message) answer.headers.emplace_back(field.name_string(), field.value());
  answer.body = std::move(message.body());
  return answer;
}

PageAddress parse_page_address(std::string_view address) {
  constexpr std::string_view scheme = "http://127.0.0.1:";
  if (!address.starts_with(scheme)) return {};
  address.remove_prefix(scheme.size());
  const auto slash = address.find('/');
  if (slash == 0 || slash == std::string_view::npos || slash > 5) return {};
  unsigned port = 0;
  for (const char c : address.substr(0, slash)) {
    if (c < '0' || c > '9') return {};
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  // Five digits can still exceed the range, as 70000 does. Port 0 is refused because a zero port
  // is how open_page recognises an address that did not parse.
  if (port == 0 || port > 65535) return {};
  return {static_cast<std::uint16_t>(port), std::string(address.substr(slash))};
}

OpenedPage open_page(std::string_view address) {
  const PageAddress parts = parse_page_address(address);
  OpenedPage opened;
  if (parts.port == 0) {
    ADD_FAILURE() << "not a page address: " << address;
    return opened;
  }
  opened.answer = http_exchange(parts.port, "GET " + parts.target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                std::to_string(parts.port) +
                                                "\r\nSec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\n"
                                                "Sec-Fetch-Dest: document\r\nConnection: close\r\n\r\n");
  const std::string set_cookie = opened.answer.header("Set-Cookie");
  // Keeps the name=value pair and drops the attributes: "a=b; Path=/" becomes "a=b". Without a
  // semicolon the whole text stays, and without the header the cookie is empty.
  opened.cookie = set_cookie.substr(0, set_cookie.find(';'));
  return opened;
}

// The io_context is declared first so that it is destroyed last, after the socket that uses it.
// The buffer lives as long as the connection, because a read may take in bytes of the following
// response, which the next answer() needs.
struct HttpConnection::Socket {
  asio::io_context io;
  tcp::socket socket{io};
  beast::flat_buffer buffer;
  bool connected = false;
};

HttpConnection::HttpConnection(std::uint16_t port) : socket_(std::make_unique<Socket>()) {
  error_code ec;
  socket_->socket.connect(loopback(port), ec);
  socket_->connected = !ec;
}

HttpConnection::~HttpConnection() = default;

bool HttpConnection::connected() const { return socket_->connected; }

// A failed write is not reported here; it has to be noticed through answer() or closed_within().
void HttpConnection::send(const std::string& bytes) {
  error_code ignored;
  asio::write(socket_->socket, asio::buffer(bytes), ignored);
}

HttpAnswer HttpConnection::answer() {
  HttpAnswer answer;
  http::response<http::string_body> message;
  const error_code ec = await(
      socket_->io, [&](auto done) { http::async_read(socket_->socket, socket_->buffer, message, done); },
      [&] { socket_->socket.close(); }, page_client_io_limit);
  if (ec) return answer;
  answer.status = message.result_int();
  for (const auto& field : message) answer.headers.emplace_back(field.name_string(), field.value());
  answer.body = std::move(message.body());
  return answer;
}

// Reads and drops incoming bytes until the connection ends or the time is up. The end is fixed
// once, so a server that keeps sending does not extend the wait.
bool HttpConnection::closed_within(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return false;
    std::array<char, 4096> bytes;
    bool cancelled = false;
    const error_code ec = await(
        socket_->io, [&](auto done) { socket_->socket.async_read_some(asio::buffer(bytes), done); },
        [&] {
          // Tells our own cancel from an end made by the other side, since both finish the read
          // with an error. The socket is cancelled and not closed, so it stays usable after a
          // false result.
          cancelled = true;
          socket_->socket.cancel();
        },
        left);
    if (cancelled) return false;
    if (ec) return true;
  }
}

// Shared by the flood's threads and its owner, hence the atomics. The threads hold a plain pointer
// to it, so they must be joined before it is destroyed.
struct ConnectionFlood::State {
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> opened{0};
  std::vector<std::thread> threads;
};

ConnectionFlood::ConnectionFlood(std::uint16_t port, int threads, int per_thread, std::vector<std::string> first_bytes,
                                 std::chrono::milliseconds limit, std::chrono::milliseconds renew_after)
    : state_(std::make_unique<State>()) {
  // Keeps the modulo below from dividing by zero. The empty entry means that a connection is
  // opened and nothing is sent.
  if (first_bytes.empty()) first_bytes.emplace_back();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (int t = 0; t < threads; ++t) {
    state_->threads.emplace_back([state = state_.get(), port, per_thread, first_bytes, deadline, renew_after, t] {
      struct Held {
        std::unique_ptr<tcp::socket> socket;
        std::chrono::steady_clock::time_point opened;
      };
      asio::io_context io;
      std::vector<Held> held(static_cast<std::size_t>(per_thread));
      // Each thread starts at a different entry of first_bytes: thread 0 at the first, thread 1 at
      // the second, wrapping round at the end of the list.
      std::size_t next = static_cast<std::size_t>(t);
      const auto open = [&](Held& slot) {
        if (slot.socket) {
          error_code ignored;
          slot.socket->close(ignored);
        }
        slot.socket = std::make_unique<tcp::socket>(io);
        // Spread over up to a second more, so that the renewals do not all come at once.
        slot.opened = std::chrono::steady_clock::now() +
                      std::chrono::milliseconds(static_cast<int>((next * 7919) % 1000));
        const error_code ec = await(
            io, [&](auto done) { slot.socket->async_connect(loopback(port), done); }, [&] { slot.socket->close(); },
            std::chrono::seconds(1));
        // The emptied slot is tried again on the next pass. Neither the count nor next moves on.
        if (ec) {
          slot.socket.reset();
          return;
        }
        ++state->opened;
        error_code ignored;
        // Needed by the polling read in the loop below, which would otherwise hold up the thread
        // on a quiet connection. It comes before the write, so a full send buffer does not block
        // either.
        slot.socket->non_blocking(true, ignored);
        const std::string& bytes = first_bytes[next++ % first_bytes.size()];
        if (!bytes.empty()) asio::write(*slot.socket, asio::buffer(bytes), ignored);
      };
      // One pass over the slots after another: a slot whose connection the server closed, or that
      // has been held for `renew_after`, gets a new connection.
      while (!state->stopping && std::chrono::steady_clock::now() < deadline) {
        for (Held& slot : held) {
          if (state->stopping || std::chrono::steady_clock::now() >= deadline) break;
          bool renew = !slot.socket || std::chrono::steady_clock::now() - slot.opened >= renew_after;
          if (!renew) {
            std::array<char, 256> bytes;
            error_code ec;
            slot.socket->read_some(asio::buffer(bytes), ec);
            // would_block means open but silent. Received bytes are dropped and leave the slot as
            // it is; an end of stream or another error renews it.
            renew = ec && ec != asio::error::would_block;
          }
          if (renew) open(slot);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
      for (Held& slot : held) {
        error_code ignored;
        if (slot.socket) slot.socket->close(ignored);
      }
    });
  }
}

ConnectionFlood::~ConnectionFlood() { stop(); }

// Waits for the threads, which look at the flag between slots, so a connect in progress or the
// pause between passes can delay the return. A second call, such as the destructor's, finds
// nothing left to join.
void ConnectionFlood::stop() {
  state_->stopping = true;
  for (auto& thread : state_->threads) {
    if (thread.joinable()) thread.join();
  }
}

// Counts renewals as well, so it can exceed the number of slots.
std::size_t ConnectionFlood::opened() const { return state_->opened; }

// Keeps the handshake's response beside the stream so that refusal_status can read it later. A
// read that reaches its limit closes the TCP socket below the WebSocket, so after timed_out no
// further frame can arrive.
struct PageClient::Socket {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  websocket::response_type response;

  error_code read(beast::flat_buffer& buffer, std::chrono::milliseconds limit) {
    return await(
        io, [&](auto done) { ws.async_read(buffer, done); }, [&] { ws.next_layer().close(); }, limit);
  }
};

PageClient::PageClient() : socket_(std::make_unique<Socket>()) {}

PageClient::~PageClient() = default;

std::error_code PageClient::connect(std::uint16_t port, const std::string& path, const std::string& origin,
                                    const std::string& host, const std::string& cookie) {
  error_code ec;
  socket_->ws.next_layer().connect(loopback(port), ec);
  if (ec) return ec;
  // The decorator edits the upgrade request, so it must be set before the handshake starts. An
  // empty origin or cookie leaves that header out altogether.
  socket_->ws.set_option(websocket::stream_base::decorator([origin, cookie](websocket::request_type& request) {
    if (!origin.empty()) request.set(http::field::origin, origin);
    if (!cookie.empty()) request.set(http::field::cookie, cookie);
  }));
  const std::string host_text = host.empty() ? "127.0.0.1:" + std::to_string(port) : host;
  return await(
      socket_->io, [&](auto done) { socket_->ws.async_handshake(socket_->response, host_text, path, done); },
      [&] { socket_->ws.next_layer().close(); }, page_client_io_limit);
}

// Meaningful once connect has received an HTTP answer; an accepted upgrade shows 101.
unsigned PageClient::refusal_status() const { return socket_->response.result_int(); }

void PageClient::send(const std::string& text) {
  error_code ignored;
  // The stream remembers its message type, so both send methods set it every time; otherwise text
  // after send_binary would go out as binary.
  socket_->ws.text(true);
  socket_->ws.write(asio::buffer(text), ignored);
}

void PageClient::send_binary(const std::string& bytes) {
  error_code ignored;
  socket_->ws.binary(true);
  socket_->ws.write(asio::buffer(bytes), ignored);
}

void PageClient::request(std::uint64_t id, const std::string& cmd, json args) {
  send(json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump());
}

std::optional<json> PageClient::next(std::chrono::milliseconds limit) {
  beast::flat_buffer buffer;
  // A timeout and a closed socket both give nullopt. A frame that is not JSON makes the parse
  // throw.
  if (socket_->read(buffer, limit)) return std::nullopt;
  return json::parse(beast::buffers_to_string(buffer.data()));
}

json PageClient::next_frame() {
  auto frame = next();
  EXPECT_TRUE(frame.has_value()) << "the socket closed or stayed silent";
  // The failed expectation does not stop the test, so the caller gets a JSON null to go on with.
  return frame.value_or(json());
}

// Drops frames that are still on their way until a read fails. Silence up to the limit counts as
// not closing, another error as closed. The limit applies to each read, and the frame count ends
// the loop if the server never stops sending.
bool PageClient::closes() {
  for (int frames = 0; frames < 10000; ++frames) {
    beast::flat_buffer buffer;
    const error_code ec = socket_->read(buffer, page_client_io_limit);
    if (ec) return ec != asio::error::timed_out;
  }
  return false;
}

void PageClient::close() {
  error_code ignored;
  // Performs the WebSocket closing handshake, so it blocks until the peer answers or the
  // connection fails.
  socket_->ws.close(websocket::close_code::normal, ignored);
}

}  // namespace qora::testing
