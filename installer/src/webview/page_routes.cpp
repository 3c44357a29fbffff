#include "webview/page_routes.hpp"

#include <array>

namespace qora {
namespace {

// Compares without stopping at the first difference, so that the time taken tells nothing about
// how much of a guessed secret was right.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || b.empty()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

Route refuse(unsigned status, bool credentialed = false) { return Route{Route::Kind::Refuse, 0, status, credentialed, {}}; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Calls `each` with every piece of `text` between the separators.
template <class Each>
void split(std::string_view text, char separator, Each each) {
  for (;;) {
    const auto end = text.find(separator);
    each(text.substr(0, end));
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// A request that the page itself or the user started: a browser that sends fetch metadata says
// "same-origin" (the page's own files, its reload) or "none" (an address typed, handed over or
// opened on its own); an older client sends none of it. Anything else, "same-site" (a page on
// another loopback port) and "cross-site" among it, comes from another site's page, which may
// not load the page's files even with the browser's cookie.
bool requested_by_the_page_or_user(const RequestFacts& request) {
  return !request.fetch_site || *request.fetch_site == "same-origin" || *request.fetch_site == "none";
}

// A top-level document load by the user's own browser: a browser that sends fetch metadata says
// "document"; a frame, an object or a fetch is not the page's window.
bool loads_as_window(const RequestFacts& request) {
  return !request.fetch_dest || *request.fetch_dest == "document";
}

}  // namespace

std::string new_page_token(const RandomSource& random) {
  std::array<std::uint8_t, 16> bytes{};
  random(bytes);
  static constexpr char digits[] = "0123456789abcdef";
  std::string token;
  token.reserve(32);
  for (const std::uint8_t byte : bytes) {
    token += digits[byte >> 4];
    token += digits[byte & 0xF];
  }
  return token;
}

PageRoutes::PageRoutes(std::string token, std::uint16_t port, std::vector<std::string> page_names,
                       RandomSource random, std::string entry_page)
    : token_(std::move(token)),
      host_("127.0.0.1:" + std::to_string(port)),
      origin_("http://" + host_),
      page_names_(std::move(page_names)),
      entry_page_(std::move(entry_page)),
      random_(std::move(random)) {}

std::string PageRoutes::url(std::string_view name) const { return origin_ + "/" + token_ + "/" + std::string(name); }

std::string PageRoutes::new_code() {
  std::string code = new_page_token(random_);
  std::lock_guard guard(lock_);
  code_ = code;
  code_used_ = false;
  return code;
}

bool PageRoutes::has_session_cookie(std::string_view cookie_header) const {
  bool found = false;
  split(cookie_header, ';', [&](std::string_view pair) {
    pair = trimmed(pair);
    const auto equals = pair.find('=');
    if (equals == std::string_view::npos || trimmed(pair.substr(0, equals)) != page_session_cookie) return;
    found = same_secret(trimmed(pair.substr(equals + 1)), session_) || found;
  });
  return found;
}

bool PageRoutes::carries_unused_code(std::string_view target) const {
  if (code_used_) return false;
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return false;
  bool found = false;
  split(target.substr(mark + 1), '&', [&](std::string_view parameter) {
    if (parameter.starts_with("code=")) found = same_secret(parameter.substr(5), code_) || found;
  });
  return found;
}

Route PageRoutes::route(const RequestFacts& request) {
  if (request.host_fields != 1 || request.host != host_) return refuse(400);
  std::string_view path = request.target.substr(0, request.target.find('?'));
  if (path.empty() || path.front() != '/') return refuse(404);
  path.remove_prefix(1);
  const auto slash = path.find('/');
  if (slash == std::string_view::npos || !same_secret(path.substr(0, slash), token_)) return refuse(404);
  const std::string_view name = path.substr(slash + 1);

  std::lock_guard guard(lock_);
  const bool has_cookie = has_session_cookie(request.cookie);
  const bool has_code = carries_unused_code(request.target);
  const bool credentialed = has_cookie || has_code;
  if (request.method != "GET") return refuse(405, credentialed);
  if (name == "bridge") {
    if (!request.websocket_upgrade) return refuse(400, credentialed);
    if (request.origin_fields != 1 || request.origin != origin_ || !has_cookie) return refuse(403, credentialed);
    return Route{Route::Kind::Bridge, 0, 0, true, {}};
  }
  if (request.websocket_upgrade) return refuse(404, credentialed);
  std::size_t page = 0;
  while (page < page_names_.size() && page_names_[page] != name) ++page;
  if (page == page_names_.size()) return refuse(404, credentialed);
  if (!requested_by_the_page_or_user(request)) return refuse(403, credentialed);
  if (name != entry_page_) {
    if (!has_cookie) return refuse(403, credentialed);
    return Route{Route::Kind::Page, page, 0, true, {}};
  }
  if (!loads_as_window(request)) return refuse(403, credentialed);
  if (has_code) {
    // The browser start's first load: a fresh session replaces any before it, so that an older
    // browser's cookie, or one that another program saw, stops working.
    code_used_ = true;
    session_ = new_page_token(random_);
    return Route{Route::Kind::Page, page, 0, true,
                 std::string(page_session_cookie) + "=" + session_ + "; Path=/" + token_ +
                     "/; HttpOnly; SameSite=Strict"};
  }
  if (!has_cookie) return refuse(403);
  return Route{Route::Kind::Page, page, 0, true, {}};
}

std::string page_security_policy(std::uint16_t port) {
  return "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src "
         "ws://127.0.0.1:" +
         std::to_string(port) + "; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

std::vector<HeaderField> answer_headers(std::string_view content_type, std::string_view page_policy) {
  std::vector<HeaderField> fields;
  std::string_view policy = closed_security_policy;
  if (!content_type.empty()) {
    fields.push_back({"Content-Type", std::string(content_type)});
    fields.push_back({"Cache-Control", "no-store"});
    fields.push_back({"X-Content-Type-Options", "nosniff"});
    if (content_type.starts_with("text/html")) {
      policy = page_policy;
    } else if (content_type.starts_with("image/")) {
      policy = image_security_policy;
    }
  }
  fields.push_back({"Content-Security-Policy", std::string(policy)});
  fields.push_back({"X-Frame-Options", "DENY"});
  fields.push_back({"Cross-Origin-Resource-Policy", std::string(resource_policy)});
  return fields;
}

std::string with_page_title(std::string_view html, std::string_view title) {
  const auto open = html.find("<title>");
  if (open == std::string_view::npos) return std::string(html);
  const auto text = open + std::string_view("<title>").size();
  const auto close = html.find("</title>", text);
  if (close == std::string_view::npos) return std::string(html);
  std::string out(html.substr(0, text));
  for (const char c : title) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  out += html.substr(close);
  return out;
}

}  // namespace qora
