#pragma once
// Which HTTP requests the page server answers, and how. Everything lives under
// http://127.0.0.1:PORT/TOKEN/: the page files by their exact names and the bridge socket at
// "bridge". Names are matched as sent, never percent-decoded, so no request can reach anything
// outside the embedded set ("..", "%2e%2e" and the like simply name no file).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qora {

// 128 random bits as 32 lowercase hexadecimal digits, from the system's random source.
std::string new_page_token();

// What the server needs to know of a request to route it.
struct RequestFacts {
  std::string_view method;
  std::string_view target;       // the request target as sent, query included
  std::size_t host_fields = 0;   // how many Host header fields it carries
  std::string_view host;         // the first of them
  bool websocket_upgrade = false;
  std::size_t origin_fields = 0;
  std::string_view origin;
};

struct Route {
  enum class Kind { Page, Bridge, Refuse };
  Kind kind = Kind::Refuse;
  std::size_t page = 0;   // Page: index into the page names
  unsigned status = 0;    // Refuse: the HTTP status; the answer carries nothing else
};

class PageRoutes {
 public:
  PageRoutes(std::string token, std::uint16_t port, std::vector<std::string> page_names);

  // A page for a plain GET of one of its names; the bridge for a WebSocket upgrade at "bridge"
  // from the page's own origin; otherwise a refusal: 400 for a missing, repeated or foreign Host
  // (a DNS-rebinding request names another host) or a plain GET of the bridge, 404 for a wrong
  // token or a name outside the set, 405 for another method, 403 for an upgrade from another
  // Origin.
  Route route(const RequestFacts& request) const;

  const std::string& token() const { return token_; }
  // "127.0.0.1:PORT"
  const std::string& host() const { return host_; }
  // "http://127.0.0.1:PORT"
  const std::string& origin() const { return origin_; }
  // "http://127.0.0.1:PORT/TOKEN/" followed by the name.
  std::string url(std::string_view name) const;

 private:
  std::string token_;
  std::string host_;
  std::string origin_;
  std::vector<std::string> page_names_;
};

// The content-security policy sent with the page: only the page's own files, inline styles, and
// as the one extra connect source the bridge's origin "ws://127.0.0.1:PORT".
std::string page_security_policy(std::uint16_t port);

}  // namespace qora
