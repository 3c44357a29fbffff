#include "webview/page_routes.hpp"

#include <random>

namespace qora {
namespace {

// Compares without stopping at the first difference, so that the time taken tells nothing about
// how much of a guessed token was right.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

Route refuse(unsigned status) { return Route{Route::Kind::Refuse, 0, status}; }

}  // namespace

std::string new_page_token() {
  // libstdc++ draws from the operating system: getrandom or the CPU's generator on Linux, rand_s
  // (RtlGenRandom) on Windows.
  std::random_device source;
  static constexpr char digits[] = "0123456789abcdef";
  std::string token;
  token.reserve(32);
  for (int word = 0; word < 4; ++word) {
    std::uint32_t bits = source();
    for (int nibble = 0; nibble < 8; ++nibble, bits >>= 4) token += digits[bits & 0xF];
  }
  return token;
}

PageRoutes::PageRoutes(std::string token, std::uint16_t port, std::vector<std::string> page_names)
    : token_(std::move(token)),
      host_("127.0.0.1:" + std::to_string(port)),
      origin_("http://" + host_),
      page_names_(std::move(page_names)) {}

std::string PageRoutes::url(std::string_view name) const { return origin_ + "/" + token_ + "/" + std::string(name); }

Route PageRoutes::route(const RequestFacts& request) const {
  if (request.host_fields != 1 || request.host != host_) return refuse(400);
  std::string_view path = request.target.substr(0, request.target.find('?'));
  if (path.empty() || path.front() != '/') return refuse(404);
  path.remove_prefix(1);
  const auto slash = path.find('/');
  if (slash == std::string_view::npos || !same_secret(path.substr(0, slash), token_)) return refuse(404);
  const std::string_view name = path.substr(slash + 1);
  if (request.method != "GET") return refuse(405);
  if (name == "bridge") {
    if (!request.websocket_upgrade) return refuse(400);
    if (request.origin_fields != 1 || request.origin != origin_) return refuse(403);
    return Route{Route::Kind::Bridge, 0, 0};
  }
  if (request.websocket_upgrade) return refuse(404);
  for (std::size_t i = 0; i < page_names_.size(); ++i) {
    if (page_names_[i] == name) return Route{Route::Kind::Page, i, 0};
  }
  return refuse(404);
}

std::string page_security_policy(std::uint16_t port) {
  return "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src ipc: "
         "ws://127.0.0.1:" +
         std::to_string(port);
}

}  // namespace qora
