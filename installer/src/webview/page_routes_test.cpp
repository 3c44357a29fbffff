#include "webview/page_routes.hpp"

#include <gtest/gtest.h>

#include <set>

#include "webview/mime_types.hpp"

namespace qora {
namespace {

constexpr std::string_view token = "0123456789abcdef0123456789abcdef";

PageRoutes routes() { return PageRoutes(std::string(token), 50123, {"installer.html", "assets/app.js"}); }

RequestFacts get() {
  RequestFacts facts;
  facts.method = "GET";
  facts.host_fields = 1;
  facts.host = "127.0.0.1:50123";
  return facts;
}

RequestFacts upgrade(std::string_view origin) {
  RequestFacts facts = get();
  facts.websocket_upgrade = true;
  facts.origin_fields = origin.empty() ? 0 : 1;
  facts.origin = origin;
  return facts;
}

RequestFacts with_host(RequestFacts facts, std::string_view host, std::size_t count = 1) {
  facts.host = host;
  facts.host_fields = count;
  return facts;
}

RequestFacts with_method(RequestFacts facts, std::string_view method) {
  facts.method = method;
  return facts;
}

// Catches anything outside the embedded set, or outside this run's token, or from another host or
// origin, being served; and the page files or the bridge being refused.
TEST(PageRoutes, ServesOnlyTheSetUnderTheTokenToItsOwnHostAndOrigin) {
  const std::string t(token);
  struct Case {
    std::string target;
    RequestFacts facts;
    Route::Kind kind;
    unsigned status;
  };
  const std::string page = "/" + t + "/installer.html";
  const std::string bridge = "/" + t + "/bridge";
  const std::string own_origin = "http://127.0.0.1:50123";
  const std::vector<Case> cases = {
      {page, get(), Route::Kind::Page, 0},
      {page + "?demo=done", get(), Route::Kind::Page, 0},
      {"/" + t + "/assets/app.js", get(), Route::Kind::Page, 0},
      {bridge, upgrade(own_origin), Route::Kind::Bridge, 0},
      {"/0123456789abcdef0123456789abcdee/installer.html", get(), Route::Kind::Refuse, 404},
      {"/" + t.substr(0, 31) + "/installer.html", get(), Route::Kind::Refuse, 404},
      {"/installer.html", get(), Route::Kind::Refuse, 404},
      {"/" + t, get(), Route::Kind::Refuse, 404},
      {"/" + t + "/", get(), Route::Kind::Refuse, 404},
      {"/" + t + "/INSTALLER.HTML", get(), Route::Kind::Refuse, 404},
      {"/" + t + "/../" + t + "/installer.html", get(), Route::Kind::Refuse, 404},
      {"/" + t + "/assets/../installer.html", get(), Route::Kind::Refuse, 404},
      {"/" + t + "/assets/%2e%2e/installer.html", get(), Route::Kind::Refuse, 404},
      {"/" + t + "/%69nstaller.html", get(), Route::Kind::Refuse, 404},
      {"/" + t + "//installer.html", get(), Route::Kind::Refuse, 404},
      {"http://127.0.0.1:50123" + page, get(), Route::Kind::Refuse, 404},
      {page, with_host(get(), "evil.example:50123"), Route::Kind::Refuse, 400},
      {page, with_host(get(), "localhost:50123"), Route::Kind::Refuse, 400},
      {page, with_host(get(), "127.0.0.1"), Route::Kind::Refuse, 400},
      {page, with_host(get(), "127.0.0.1:50124"), Route::Kind::Refuse, 400},
      {page, with_host(get(), "", 0), Route::Kind::Refuse, 400},
      {page, with_host(get(), "127.0.0.1:50123", 2), Route::Kind::Refuse, 400},
      {page, with_method(get(), "POST"), Route::Kind::Refuse, 405},
      {page, with_method(get(), "HEAD"), Route::Kind::Refuse, 405},
      {bridge, get(), Route::Kind::Refuse, 400},
      {bridge, upgrade("http://evil.example"), Route::Kind::Refuse, 403},
      {bridge, upgrade("http://localhost:50123"), Route::Kind::Refuse, 403},
      {bridge, upgrade("null"), Route::Kind::Refuse, 403},
      {bridge, upgrade(""), Route::Kind::Refuse, 403},
      {page, upgrade(own_origin), Route::Kind::Refuse, 404},
      {"/0123456789abcdef0123456789abcdee/bridge", upgrade(own_origin), Route::Kind::Refuse, 404},
      {bridge, with_host(upgrade(own_origin), "evil.example:50123"), Route::Kind::Refuse, 400},
  };
  const PageRoutes r = routes();
  for (const auto& c : cases) {
    RequestFacts facts = c.facts;
    facts.target = c.target;
    const Route route = r.route(facts);
    EXPECT_EQ(route.kind, c.kind) << facts.method << " " << c.target << " Host " << facts.host;
    EXPECT_EQ(route.status, c.status) << facts.method << " " << c.target << " Host " << facts.host;
  }
  RequestFacts script = get();
  const std::string script_target = "/" + t + "/assets/app.js";
  script.target = script_target;
  EXPECT_EQ(r.route(script).page, 1u);
  EXPECT_EQ(r.url("installer.html"), "http://127.0.0.1:50123/" + t + "/installer.html");
}

// Catches a module script served with a type the browser refuses, or a font or icon that nosniff
// would block.
TEST(PageRoutes, MimeTypesByExtension) {
  EXPECT_EQ(mime_type_for("installer.html"), "text/html; charset=utf-8");
  EXPECT_EQ(mime_type_for("assets/installer-CjGaKzS1.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(mime_type_for("assets/style-Dt3Fy9Gg.CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(mime_type_for("assets/outfit-latin.woff2"), "font/woff2");
  EXPECT_EQ(mime_type_for("assets/icon-x.svg"), "image/svg+xml");
  EXPECT_EQ(mime_type_for("assets/data.bin"), "");
  EXPECT_EQ(mime_type_for("assets.js/README"), "");
  EXPECT_EQ(mime_type_for("js"), "");
}

// Catches a token that is short, not hexadecimal, or the same from run to run.
TEST(PageRoutes, TokensAre128RandomBits) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string t = new_page_token();
    ASSERT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 64u);
}

// Catches a policy that would block the bridge's socket or loosen the page's own rules.
TEST(PageRoutes, SecurityPolicyAllowsOnlyTheBridgeOrigin) {
  EXPECT_EQ(page_security_policy(50123),
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src ipc: "
            "ws://127.0.0.1:50123");
}

}  // namespace
}  // namespace qora
