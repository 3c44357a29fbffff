// Who may have the page, over arbitrary sequences of requests. The input is requests separated by
// a blank line; each line of a request is one letter and its text: "M" method, "T" target, "H" a
// Host field, "O" an Origin field, "C" a Cookie field, "S" Sec-Fetch-Site, "D" Sec-Fetch-Dest, "U"
// a WebSocket upgrade, "N" a new browser start (a new code). In any text, "{code}", "{old}",
// "{secret}" and "{token}" stand for the current code, the code before it, the current session's
// secret and the path token, so that the fuzzer reaches every state.
// Invariants on every request: nothing is answered with a page or upgraded without the unused code
// or the session's cookie in it; no file is served to a request that another site started
// (Sec-Fetch-Site present and neither "same-origin" nor "none"); only the unused code's first
// valid load of the entry page, as a top-level document, sets a cookie, and that uses the code up;
// the bridge needs the cookie and the own Origin; only the own Host is ever served; a refusal
// changes nothing. The random source is a fixed sequence, so that runs repeat.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "webview/page_routes.hpp"

using qora::fuzz::require;

namespace {

constexpr std::string_view token = "00112233445566778899aabbccddeeff";
constexpr std::string_view own_host = "127.0.0.1:50123";
constexpr std::string_view own_origin = "http://127.0.0.1:50123";

std::string substituted(std::string_view text, const std::string& code, const std::string& old_code,
                        const std::string& secret) {
  std::string out;
  while (!text.empty()) {
    bool replaced = false;
    for (const auto& [name, value] : {std::pair<std::string_view, std::string_view>{"{code}", code},
                                      {"{old}", old_code},
                                      {"{secret}", secret},
                                      {"{token}", token}}) {
      if (text.starts_with(name)) {
        out += value;
        text.remove_prefix(name.size());
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      out += text.front();
      text.remove_prefix(1);
    }
  }
  return out;
}

bool contains(std::string_view text, std::string_view part) { return !part.empty() && text.find(part) != text.npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = qora::fuzz::as_text(data, size);
  // A fixed sequence (splitmix64), so that every run of an input is the same.
  std::uint64_t state = 0;
  qora::PageRoutes routes(std::string(token), 50123, {"installer.html", "assets/app.js", "assets/icon.svg"},
                          [&state](std::span<std::uint8_t> bytes) {
                            for (std::uint8_t& byte : bytes) {
                              std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
                              z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
                              z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
                              byte = static_cast<std::uint8_t>(z ^ (z >> 31));
                            }
                          });
  std::string code = routes.new_code();
  std::string old_code;
  bool code_used = false;
  std::string secret;

  while (!input.empty()) {
    const auto end = input.find("\n\n");
    std::string_view block = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 2);

    std::string method = "GET", target, cookie;
    std::vector<std::string> hosts, origins;
    std::optional<std::string> site, dest;
    bool upgrade = false;
    while (!block.empty()) {
      const auto line_end = block.find('\n');
      const std::string_view line = block.substr(0, line_end);
      block = line_end == std::string_view::npos ? std::string_view() : block.substr(line_end + 1);
      if (line.empty()) continue;
      const std::string text = substituted(line.substr(1), code, old_code, secret);
      switch (line.front()) {
        case 'M': method = text; break;
        case 'T': target = text; break;
        case 'H': hosts.push_back(text); break;
        case 'O': origins.push_back(text); break;
        case 'C': cookie += (cookie.empty() ? "" : "; ") + text; break;
        case 'S': site = text; break;
        case 'D': dest = text; break;
        case 'U': upgrade = true; break;
        case 'N':
          old_code = code;
          code = routes.new_code();
          code_used = false;
          break;
        default: break;
      }
    }

    qora::RequestFacts facts;
    facts.method = method;
    facts.target = target;
    facts.host_fields = hosts.size();
    if (!hosts.empty()) facts.host = hosts.front();
    facts.websocket_upgrade = upgrade;
    facts.origin_fields = origins.size();
    if (!origins.empty()) facts.origin = origins.front();
    facts.cookie = cookie;
    if (site) facts.fetch_site = *site;
    if (dest) facts.fetch_dest = *dest;

    const auto query = target.find('?');
    const bool carries_code =
        !code_used && query != std::string::npos && contains(std::string_view(target).substr(query), "code=" + code);
    const bool carries_cookie = !secret.empty() && contains(cookie, secret) && contains(cookie, "qora_session");

    const qora::Route route = routes.route(facts);
    if (route.kind == qora::Route::Kind::Refuse) {
      require(route.status >= 400 && route.status < 500, "a refusal has a client error status");
      require(route.set_cookie.empty(), "a refusal sets no cookie");
      continue;
    }
    require(carries_code || carries_cookie, "nothing is served or upgraded without the unused code or the cookie");
    require(facts.host_fields == 1 && facts.host == own_host, "only the own Host is served");
    require(method == "GET", "only GET is served");
    const std::string path = target.substr(0, query);
    if (route.kind == qora::Route::Kind::Bridge) {
      require(carries_cookie, "the bridge needs the cookie");
      require(upgrade && origins.size() == 1 && facts.origin == own_origin, "the bridge needs the own Origin");
      require(path == "/" + std::string(token) + "/bridge", "the bridge is at its path");
      require(route.set_cookie.empty(), "an upgrade sets no cookie");
      continue;
    }
    require(!upgrade, "a page is never upgraded");
    require(!site || *site == "same-origin" || *site == "none", "no file is served to a request of another site");
    const bool entry = path == "/" + std::string(token) + "/installer.html";
    require(entry || path == "/" + std::string(token) + "/assets/app.js" ||
                path == "/" + std::string(token) + "/assets/icon.svg",
            "only files of the set are served");
    if (entry) {
      require(!dest || *dest == "document", "the entry page is served only as a document");
    } else {
      require(carries_cookie, "the page's files need the cookie");
    }
    if (route.set_cookie.empty()) {
      require(carries_cookie, "a page without a new session needs the cookie");
      continue;
    }
    require(entry && carries_code, "only the entry page's load with the unused code starts a session");
    const std::string prefix = std::string(qora::page_session_cookie) + "=";
    require(route.set_cookie.starts_with(prefix), "the session cookie has its name");
    const std::string fresh = route.set_cookie.substr(prefix.size(), 32);
    require(route.set_cookie == prefix + fresh + "; Path=/" + std::string(token) + "/; HttpOnly; SameSite=Strict",
            "the session cookie is HttpOnly, strict and limited to the token's folder");
    require(fresh != secret && fresh.size() == 32, "each exchange starts a new session");
    secret = fresh;
    code_used = true;
  }
  return 0;
}
