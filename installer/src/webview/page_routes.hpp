#pragma once
// Which HTTP requests the page server answers, and how. Everything lives under
// http://127.0.0.1:PORT/TOKEN/: the page files by their exact names and the bridge socket at
// "bridge". Names are matched as sent, never percent-decoded, so no request can reach anything
// outside the embedded set ("..", "%2e%2e" and the like simply name no file).
//
// Who may have the page: each browser start gets an address with a one-time code
// (".../TOKEN/<entry>?code=CODE"). The entry page's first load with that code is answered with a
// session cookie scoped to "/TOKEN/" and uses the code up; every later request (reloads, the
// page's files, the bridge) must carry that cookie. A newer code, once exchanged, ends the older
// session. The address alone, opened by anyone else later, gets nothing.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qora {

// Fills its bytes with unpredictable ones. The programs hand over the system's source
// (`random_bytes`); it may be called on any thread.
using RandomSource = std::function<void(std::span<std::uint8_t>)>;

// 128 bits of `random` as 32 lowercase hexadecimal digits.
std::string new_page_token(const RandomSource& random);

// The name of the session cookie that the entry page's first load sets.
inline constexpr std::string_view page_session_cookie = "qora_session";

// What the server needs to know of a request to route it. Header fields that may come more than
// once are counted; a field that is absent is an empty optional.
struct RequestFacts {
  std::string_view method;
  std::string_view target;       // the request target as sent, query included
  std::size_t host_fields = 0;   // how many Host header fields it carries
  std::string_view host;         // the first of them
  bool websocket_upgrade = false;
  std::size_t origin_fields = 0;
  std::string_view origin;
  std::string_view cookie;       // every Cookie field, joined with "; "
  std::optional<std::string_view> fetch_site;  // Sec-Fetch-Site
  std::optional<std::string_view> fetch_dest;  // Sec-Fetch-Dest
};

struct Route {
  enum class Kind { Page, Bridge, Refuse };
  Kind kind = Kind::Refuse;
  std::size_t page = 0;   // Page: index into the page names
  unsigned status = 0;    // Refuse: the HTTP status; the answer carries nothing else
  // The request carried this session's cookie or the unused code (also when it is refused for
  // another reason): its connection belongs to the page.
  bool credentialed = false;
  // Page: the Set-Cookie value to send with it, when this request exchanged the code.
  std::string set_cookie;
};

class PageRoutes {
 public:
  // `random` makes the codes and the session secrets.
  PageRoutes(std::string token, std::uint16_t port, std::vector<std::string> page_names, RandomSource random,
             std::string entry_page = "installer.html");

  // Decides one request; exchanges the code when this is its first valid load. Refusals:
  //  400  a missing, repeated or foreign Host (a DNS-rebinding request names another host), a
  //       plain GET of the bridge;
  //  404  a wrong token, a name outside the set, an upgrade anywhere but the bridge;
  //  405  another method than GET;
  //  403  an upgrade from another Origin; any file requested by another site (Sec-Fetch-Site
  //       present and neither "same-origin" nor "none": a page on another loopback port is
  //       "same-site"); the entry page fetched as anything but a document; any request without
  //       the session's cookie, apart from the entry page's load with the unused code.
  // A refused request never uses up the code.
  Route route(const RequestFacts& request);

  // Any thread: a new one-time code for the next browser start (32 hexadecimal digits); the code
  // issued before it can no longer be exchanged. The session it replaces lasts until the new
  // code is exchanged.
  std::string new_code();

  const std::string& token() const { return token_; }
  // "127.0.0.1:PORT"
  const std::string& host() const { return host_; }
  // "http://127.0.0.1:PORT"
  const std::string& origin() const { return origin_; }
  // "http://127.0.0.1:PORT/TOKEN/" followed by the name.
  std::string url(std::string_view name) const;

 private:
  bool has_session_cookie(std::string_view cookie_header) const;
  bool carries_unused_code(std::string_view target) const;

  std::string token_;
  std::string host_;
  std::string origin_;
  std::vector<std::string> page_names_;
  std::string entry_page_;
  RandomSource random_;
  // The code and the session change under route() on the loop thread and new_code() on any.
  mutable std::mutex lock_;
  std::string code_;     // empty: none issued
  bool code_used_ = false;
  std::string session_;  // empty: no session yet
};

// The content-security policy sent with the page: only the page's own files, inline styles, and
// as the one extra connect source the bridge's origin "ws://127.0.0.1:PORT"; no plugins, no base
// or form targets, and no framing.
std::string page_security_policy(std::uint16_t port);

// The policy of an image (an SVG opened on its own runs no script) and of every other answer.
inline constexpr std::string_view image_security_policy =
    "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'";
inline constexpr std::string_view closed_security_policy = "default-src 'none'; frame-ancestors 'none'";

// Every answer, refusals and the bridge's upgrade included, carries
// "Cross-Origin-Resource-Policy: same-origin": no other site's page may load it as a resource.
inline constexpr std::string_view resource_policy = "same-origin";

struct HeaderField {
  std::string_view name;
  std::string value;
};

// The header fields of an answer, apart from its length and connection fields: a file of type
// `content_type`, sent with `page_policy` when it is HTML; a refusal when the type is empty.
// Nothing may frame any answer, and no other site may load one.
std::vector<HeaderField> answer_headers(std::string_view content_type, std::string_view page_policy);

// The HTML text with the text of its first <title> element replaced by `title`, HTML-escaped;
// unchanged when it has no title element.
std::string with_page_title(std::string_view html, std::string_view title);

}  // namespace qora
