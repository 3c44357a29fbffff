#pragma once
// Test support: the client side of the page server as a browser and its page use it, plain HTTP
// requests and the page's bridge socket. The interface carries no Beast type, so that a test which
// plays the page does not compile Beast itself. Every wait ends after a limit: a silent server
// gives an error, not a hung test.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qora::testing {

inline constexpr std::chrono::milliseconds page_client_io_limit{10000};

// One HTTP response as it arrived; `status` is 0 when none arrived within the limit.
struct HttpAnswer {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // How many header lines have this name (compared without case).
  std::size_t count(std::string_view name) const;
  // The value of the first header line with this name, empty when there is none.
  std::string header(std::string_view name) const;
};

// Sends `request` to 127.0.0.1:`port` byte for byte and reads one response.
HttpAnswer http_exchange(std::uint16_t port, const std::string& request);

// A page address taken apart: "http://127.0.0.1:PORT/PATH?QUERY" gives the port and the request
// target "/PATH?QUERY"; the port is 0 when the text is no such address.
struct PageAddress {
  std::uint16_t port = 0;
  std::string target;
};
PageAddress parse_page_address(std::string_view address);

// The page's first load as a browser makes it when it opens the address itself (a top-level
// navigation typed or handed over: "Sec-Fetch-Site: none"): the answer and the cookie it sets, as
// "name=value" ready for a Cookie header (empty when it sets none).
struct OpenedPage {
  HttpAnswer answer;
  std::string cookie;
};
OpenedPage open_page(std::string_view address);

// One plain connection, as another program holds it: it may send half a request, or several
// requests one after the other on the same connection.
class HttpConnection {
 public:
  explicit HttpConnection(std::uint16_t port);
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;
  ~HttpConnection();

  bool connected() const;
  void send(const std::string& bytes);
  // The next response on the connection; `status` 0 when none came within the limit.
  HttpAnswer answer();
  // True when the server closes the connection within `limit` (anything it sends is skipped);
  // false when it is still open then.
  bool closed_within(std::chrono::milliseconds limit);

 private:
  struct Socket;
  std::unique_ptr<Socket> socket_;
};

// Another program on the machine flooding the server with connections: `threads` threads, each
// holding `per_thread` connections that send the next of `first_bytes` (perhaps nothing) and no
// more. Each thread passes over its connections every quarter second: one that the server has
// closed, or that has been held for `renew_after` (up to a second more, spread so that the
// renewals do not all come at once), is replaced by a new one at once. It runs until it is
// stopped or `limit` has passed; a connect gives up after a second, so stopping takes at most
// about that long.
class ConnectionFlood {
 public:
  ConnectionFlood(std::uint16_t port, int threads, int per_thread, std::vector<std::string> first_bytes,
                  std::chrono::milliseconds limit, std::chrono::milliseconds renew_after);
  ConnectionFlood(const ConnectionFlood&) = delete;
  ConnectionFlood& operator=(const ConnectionFlood&) = delete;
  // Stops and waits for the threads.
  ~ConnectionFlood();

  void stop();
  // Connections opened so far.
  std::size_t opened() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A page's bridge socket, as a browser opens it.
class PageClient {
 public:
  PageClient();
  PageClient(const PageClient&) = delete;
  PageClient& operator=(const PageClient&) = delete;
  ~PageClient();

  // Opens the socket on `path` with the Origin `origin` (none when empty), the Host `host`
  // ("127.0.0.1:PORT" when empty) and the Cookie header `cookie` (none when empty). The error of
  // the connection or handshake; after a refused handshake, refusal_status() is the server's status.
  std::error_code connect(std::uint16_t port, const std::string& path, const std::string& origin,
                          const std::string& host = {}, const std::string& cookie = {});
  unsigned refusal_status() const;

  // Write errors are left for the reads to notice: the server may end the socket mid-flood.
  void send(const std::string& text);
  void send_binary(const std::string& bytes);
  void request(std::uint64_t id, const std::string& cmd, nlohmann::json args = nlohmann::json::object());

  // The next frame as JSON, or nothing when the socket closed or stayed silent for `limit`.
  std::optional<nlohmann::json> next(std::chrono::milliseconds limit = page_client_io_limit);
  // The next frame; a test failure and a null value when none came.
  nlohmann::json next_frame();
  // True when the server closes the socket (frames still arriving are skipped).
  bool closes();
  void close();

 private:
  struct Socket;
  std::unique_ptr<Socket> socket_;
};

}  // namespace qora::testing
