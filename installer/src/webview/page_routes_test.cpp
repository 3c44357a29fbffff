#include "webview/page_routes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <set>
#include <span>

#include "webview/mime_types.hpp"

namespace qora {
namespace {

constexpr std::string_view token = "0123456789abcdef0123456789abcdef";

// The tests' random source; the programs hand over the system's.
void test_random(std::span<std::uint8_t> bytes) {
  static std::random_device device;
  for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(device());
}

PageRoutes routes(std::vector<std::string> names = {"installer.html", "assets/app.js"}) {
  return PageRoutes(std::string(token), 50123, std::move(names), test_random);
}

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

// A request for the routes of `routes()` with the session's cookie, as the page's own requests are.
RequestFacts with_cookie(RequestFacts facts, std::string_view cookie) {
  facts.cookie = cookie;
  return facts;
}

// The session cookie "qora_session=SECRET" that a code's exchange set, read from its Set-Cookie.
std::string exchange_code(PageRoutes& r, const std::string& code) {
  RequestFacts facts = get();
  const std::string target = "/" + std::string(token) + "/installer.html?code=" + code;
  facts.target = target;
  facts.fetch_site = "none";
  facts.fetch_dest = "document";
  const Route route = r.route(facts);
  EXPECT_EQ(route.kind, Route::Kind::Page);
  return route.set_cookie.substr(0, route.set_cookie.find(';'));
}

// Catches anything outside the embedded set, or outside this run's token, or from another host or
// origin, being served; and the page files or the bridge being refused to the session.
TEST(PageRoutes, ServesOnlyTheSetUnderTheTokenToItsOwnHostAndOrigin) {
  const std::string t(token);
  PageRoutes r = routes();
  const std::string cookie = exchange_code(r, r.new_code());
  ASSERT_FALSE(cookie.empty());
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
  for (const auto& c : cases) {
    RequestFacts facts = with_cookie(c.facts, cookie);
    facts.target = c.target;
    const Route route = r.route(facts);
    EXPECT_EQ(route.kind, c.kind) << facts.method << " " << c.target << " Host " << facts.host;
    EXPECT_EQ(route.status, c.status) << facts.method << " " << c.target << " Host " << facts.host;
    EXPECT_TRUE(route.set_cookie.empty()) << c.target;
  }
  RequestFacts script = with_cookie(get(), cookie);
  const std::string script_target = "/" + t + "/assets/app.js";
  script.target = script_target;
  EXPECT_EQ(r.route(script).page, 1u);
  EXPECT_EQ(r.url("installer.html"), "http://127.0.0.1:50123/" + t + "/installer.html");
}

// Catches a file other than the entry page served to another site's page that the browser sends
// the cookie with (a script, style, font or image element on a page of another loopback port, or
// of any site when the cookie is not held back), a file refused to the page itself, to a file
// opened on its own, or to an older client without fetch metadata; and the entry page loaded by
// a request of an unknown site value.
TEST(PageRoutes, NoFileIsServedToAnotherSite) {
  const std::string t(token);
  PageRoutes r = routes({"installer.html", "assets/app.js", "assets/style.css", "assets/icon.svg", "assets/f.woff2"});
  const std::string cookie = exchange_code(r, r.new_code());
  ASSERT_FALSE(cookie.empty());
  const std::optional<std::string_view> none;
  struct Case {
    std::string name;
    std::optional<std::string_view> site;
    std::optional<std::string_view> dest;
    Route::Kind kind;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"assets/app.js", "same-origin", "script", Route::Kind::Page, 0},
      {"assets/app.js", none, none, Route::Kind::Page, 0},
      {"assets/icon.svg", "none", "document", Route::Kind::Page, 0},
      {"assets/style.css", "same-origin", "style", Route::Kind::Page, 0},
      {"assets/f.woff2", "same-origin", "font", Route::Kind::Page, 0},
      {"assets/app.js", "same-site", "script", Route::Kind::Refuse, 403},
      {"assets/app.js", "cross-site", "script", Route::Kind::Refuse, 403},
      {"assets/app.js", "same-site", none, Route::Kind::Refuse, 403},
      {"assets/style.css", "cross-site", "style", Route::Kind::Refuse, 403},
      {"assets/icon.svg", "same-site", "image", Route::Kind::Refuse, 403},
      {"assets/icon.svg", "cross-site", "document", Route::Kind::Refuse, 403},
      {"assets/f.woff2", "same-site", "font", Route::Kind::Refuse, 403},
      {"assets/app.js", "", "script", Route::Kind::Refuse, 403},
      {"assets/app.js", "Same-Origin", "script", Route::Kind::Refuse, 403},
      {"installer.html", "same-origin", "document", Route::Kind::Page, 0},
      {"installer.html", "other", "document", Route::Kind::Refuse, 403},
      {"installer.html", "", "document", Route::Kind::Refuse, 403},
  };
  for (const auto& c : cases) {
    RequestFacts facts = with_cookie(get(), cookie);
    const std::string target = "/" + t + "/" + c.name;
    facts.target = target;
    facts.fetch_site = c.site;
    facts.fetch_dest = c.dest;
    const Route route = r.route(facts);
    const std::string label = c.name + " site " + std::string(c.site.value_or("(none)")) + " dest " +
                              std::string(c.dest.value_or("(none)"));
    EXPECT_EQ(route.kind, c.kind) << label;
    EXPECT_EQ(route.status, c.status) << label;
    EXPECT_TRUE(route.credentialed) << label << ": the page's own connection";
  }
}

// Catches an answer, a refusal among them, that another site may load as a resource or put in a
// frame, a file whose type may be sniffed or that is cached, and a policy given to the wrong type.
TEST(PageRoutes, EveryAnswerCarriesItsHeaders) {
  const std::string page_policy = page_security_policy(50123);
  const std::string closed(closed_security_policy);
  const std::string image(image_security_policy);
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const auto file = [](std::string type, std::string policy) {
    return Fields{{"Content-Type", type},
                  {"Cache-Control", "no-store"},
                  {"X-Content-Type-Options", "nosniff"},
                  {"Content-Security-Policy", policy},
                  {"X-Frame-Options", "DENY"},
                  {"Cross-Origin-Resource-Policy", "same-origin"}};
  };
  struct Case {
    std::string type;
    Fields fields;
  };
  const std::vector<Case> cases = {
      {"text/html; charset=utf-8", file("text/html; charset=utf-8", page_policy)},
      {"text/javascript; charset=utf-8", file("text/javascript; charset=utf-8", closed)},
      {"text/css; charset=utf-8", file("text/css; charset=utf-8", closed)},
      {"font/woff2", file("font/woff2", closed)},
      {"image/svg+xml", file("image/svg+xml", image)},
      {"", Fields{{"Content-Security-Policy", closed},
                  {"X-Frame-Options", "DENY"},
                  {"Cross-Origin-Resource-Policy", "same-origin"}}},
  };
  for (const auto& c : cases) {
    Fields got;
    for (const HeaderField& field : answer_headers(c.type, page_policy)) got.emplace_back(field.name, field.value);
    EXPECT_EQ(got, c.fields) << "type " << c.type;
  }
}

// Catches codes, session secrets or tokens that do not come from the source the program hands
// over (the system's), or that use only part of its bytes.
TEST(PageRoutes, SecretsComeFromTheSourceGiven) {
  std::uint8_t next = 0;
  const RandomSource counting = [&next](std::span<std::uint8_t> bytes) {
    for (std::uint8_t& byte : bytes) byte = next++;
  };
  EXPECT_EQ(new_page_token(counting), "000102030405060708090a0b0c0d0e0f");
  PageRoutes r(std::string(token), 50123, {"installer.html"}, counting);
  EXPECT_EQ(r.new_code(), "101112131415161718191a1b1c1d1e1f");
  RequestFacts first = get();
  const std::string target = "/" + std::string(token) + "/installer.html?code=101112131415161718191a1b1c1d1e1f";
  first.target = target;
  const Route opened = r.route(first);
  ASSERT_EQ(opened.kind, Route::Kind::Page);
  EXPECT_TRUE(opened.set_cookie.starts_with("qora_session=202122232425262728292a2b2c2d2e2f;")) << opened.set_cookie;
}

// Catches the page, its files or the bridge given to a request without the session: the address
// alone, a guessed or damaged cookie or code, a frame or fetch of the entry page, a load started by
// another site; and the page's own loads (first load, reload, files, bridge) being refused.
TEST(PageRoutes, OnlyTheUnusedCodeOrTheSessionCookieOpensThePage) {
  const std::string t(token);
  PageRoutes r = routes();
  const std::string used_code = r.new_code();
  const std::string cookie = exchange_code(r, used_code);
  const std::string secret = cookie.substr(cookie.find('=') + 1);
  const std::string code = r.new_code();
  const std::string page = "/" + t + "/installer.html";
  const std::string script = "/" + t + "/assets/app.js";
  const std::string bridge = "/" + t + "/bridge";
  const std::optional<std::string_view> none;
  struct Case {
    std::string label;
    std::string target;
    bool upgrade;
    std::string cookie;
    std::optional<std::string_view> site;
    std::optional<std::string_view> dest;
    Route::Kind kind;
    unsigned status;
  };
  const std::string flipped = std::string(secret.substr(0, 31)) + (secret.back() == '0' ? "1" : "0");
  // The cookie stays valid until the new code is exchanged, so every case here leaves it so.
  const std::vector<Case> cases = {
      {"no credentials", page, false, "", "none", "document", Route::Kind::Refuse, 403},
      {"the used code", page + "?code=" + used_code, false, "", "none", "document", Route::Kind::Refuse, 403},
      {"a wrong code", page + "?code=" + std::string(32, 'a'), false, "", "none", "document", Route::Kind::Refuse, 403},
      {"the code's prefix", page + "?code=" + code.substr(0, 31), false, "", "none", "document", Route::Kind::Refuse, 403},
      {"the code as another parameter", page + "?xcode=" + code, false, "", "none", "document", Route::Kind::Refuse, 403},
      {"the code in a frame", page + "?code=" + code, false, "", "same-origin", "iframe", Route::Kind::Refuse, 403},
      {"the code from another port", page + "?code=" + code, false, "", "same-site", "document", Route::Kind::Refuse, 403},
      {"the code from another site", page + "?code=" + code, false, "", "cross-site", "document", Route::Kind::Refuse, 403},
      {"the code fetched", page + "?code=" + code, false, "", "none", "empty", Route::Kind::Refuse, 403},
      {"the code with an empty destination", page + "?code=" + code, false, "", "none", "", Route::Kind::Refuse, 403},
      {"the cookie framed", page, false, cookie, "same-origin", "iframe", Route::Kind::Refuse, 403},
      {"the cookie from another port", page, false, cookie, "same-site", "document", Route::Kind::Refuse, 403},
      {"the cookie as an object", page, false, cookie, "same-origin", "object", Route::Kind::Refuse, 403},
      {"a damaged cookie", page, false, "qora_session=" + flipped, "same-origin", "document", Route::Kind::Refuse, 403},
      {"an empty cookie", page, false, "qora_session=", "same-origin", "document", Route::Kind::Refuse, 403},
      {"the secret under another name", page, false, "other=" + secret, "same-origin", "document", Route::Kind::Refuse, 403},
      {"a script without the cookie", script, false, "", "same-origin", "script", Route::Kind::Refuse, 403},
      {"a script with the code", script + "?code=" + code, false, "", "same-origin", "script", Route::Kind::Refuse, 403},
      {"the bridge without the cookie", bridge, true, "", none, none, Route::Kind::Refuse, 403},
      {"the bridge with the code", bridge + "?code=" + code, true, "", none, none, Route::Kind::Refuse, 403},
      {"the bridge with a damaged cookie", bridge, true, "qora_session=" + flipped, none, none, Route::Kind::Refuse, 403},
      {"a reload", page, false, cookie, "same-origin", "document", Route::Kind::Page, 0},
      {"a reload of the address", page + "?code=" + used_code, false, cookie, "same-origin", "document", Route::Kind::Page, 0},
      {"a reload without fetch metadata", page, false, cookie, none, none, Route::Kind::Page, 0},
      {"the address typed again", page, false, cookie, "none", "document", Route::Kind::Page, 0},
      {"the cookie among others", page, false, "a=1; " + cookie + " ;b=2", "same-origin", "document", Route::Kind::Page, 0},
      {"the cookie after a stale one", page, false, "qora_session=" + flipped + "; " + cookie, "same-origin", "document", Route::Kind::Page, 0},
      {"a script", script, false, cookie, "same-origin", "script", Route::Kind::Page, 0},
      {"a script fetched by another port with the cookie", script, false, cookie, "same-site", "script", Route::Kind::Refuse, 403},
      {"the bridge", bridge, true, cookie, none, none, Route::Kind::Bridge, 0},
  };
  for (const auto& c : cases) {
    RequestFacts facts = c.upgrade ? upgrade("http://127.0.0.1:50123") : get();
    facts.target = c.target;
    facts.cookie = c.cookie;
    facts.fetch_site = c.site;
    facts.fetch_dest = c.dest;
    const Route route = r.route(facts);
    EXPECT_EQ(route.kind, c.kind) << c.label;
    EXPECT_EQ(route.status, c.status) << c.label;
    EXPECT_TRUE(route.set_cookie.empty()) << c.label;
  }
  // Every refusal above left the new code unused.
  EXPECT_FALSE(exchange_code(r, code).empty());
}

// Catches a code that opens the page twice, a session that outlives a newer browser start's
// exchange, a newer code that ends the session before it is exchanged, and a cookie that is not
// HttpOnly, strict, and limited to the token's path.
TEST(PageRoutes, EachCodeOpensOneSessionWhichTheNextExchangeEnds) {
  const std::string t(token);
  PageRoutes r = routes();
  RequestFacts first = get();
  const std::string code = r.new_code();
  EXPECT_EQ(code.size(), 32u);
  EXPECT_EQ(code.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string target = "/" + t + "/installer.html?code=" + code;
  first.target = target;
  first.fetch_site = "none";
  first.fetch_dest = "document";
  const Route opened = r.route(first);
  ASSERT_EQ(opened.kind, Route::Kind::Page);
  EXPECT_TRUE(opened.credentialed);
  const std::string secret = opened.set_cookie.substr(13, 32);
  EXPECT_EQ(opened.set_cookie, "qora_session=" + secret + "; Path=/" + t + "/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(secret, code);

  const Route again = r.route(first);
  EXPECT_EQ(again.kind, Route::Kind::Refuse) << "the code opened the page twice";
  EXPECT_EQ(again.status, 403u);
  EXPECT_FALSE(again.credentialed);

  const std::string cookie = "qora_session=" + secret;
  RequestFacts bridge = upgrade("http://127.0.0.1:50123");
  const std::string bridge_target = "/" + t + "/bridge";
  bridge.target = bridge_target;
  bridge.cookie = cookie;
  EXPECT_EQ(r.route(bridge).kind, Route::Kind::Bridge);

  // A new browser start: the old session lasts until the new code is exchanged.
  const std::string next_code = r.new_code();
  EXPECT_NE(next_code, code);
  EXPECT_EQ(r.route(bridge).kind, Route::Kind::Bridge) << "issuing a code ended the session";
  const std::string next_cookie = exchange_code(r, next_code);
  ASSERT_FALSE(next_cookie.empty());
  EXPECT_NE(next_cookie, cookie);
  EXPECT_EQ(r.route(bridge).kind, Route::Kind::Refuse) << "the older session outlived the newer exchange";
  bridge.cookie = next_cookie;
  EXPECT_EQ(r.route(bridge).kind, Route::Kind::Bridge);

  // A code issued and then replaced before its browser loaded it opens nothing.
  const std::string skipped = r.new_code();
  r.new_code();
  const std::string skipped_target = "/" + t + "/installer.html?code=" + skipped;
  first.target = skipped_target;
  EXPECT_EQ(r.route(first).kind, Route::Kind::Refuse);

  // Before any code was issued, an empty code opens nothing.
  PageRoutes fresh = routes();
  const std::string empty_code = "/" + t + "/installer.html?code=";
  first.target = empty_code;
  EXPECT_EQ(fresh.route(first).kind, Route::Kind::Refuse);
  const std::string plain = "/" + t + "/installer.html";
  first.target = plain;
  first.cookie = "qora_session=";
  EXPECT_EQ(fresh.route(first).kind, Route::Kind::Refuse);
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
    const std::string t = new_page_token(test_random);
    ASSERT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 64u);
}

// Catches a policy that would block the bridge's socket, loosen the page's own rules or let the
// page be framed.
TEST(PageRoutes, SecurityPolicyAllowsOnlyTheBridgeOrigin) {
  EXPECT_EQ(page_security_policy(50123),
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src "
            "ws://127.0.0.1:50123; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
}

// Catches a title served unescaped (markup of the text would enter the page), in the wrong place,
// or a page without a title element being damaged.
TEST(PageRoutes, TitleIsReplacedEscaped) {
  const std::string page = "<head><meta charset=\"utf-8\" /><title>QORA Setup</title></head><p><title>x</title>";
  struct Case {
    std::string title;
    std::string page_title;
  };
  for (const Case& c : {Case{"Uninstall QORA", "Uninstall QORA"},
                        Case{"A & B <script>\"'", "A &amp; B &lt;script&gt;&quot;&#39;"},
                        Case{"</title><script>x()</script>", "&lt;/title&gt;&lt;script&gt;x()&lt;/script&gt;"}}) {
    EXPECT_EQ(with_page_title(page, c.title),
              "<head><meta charset=\"utf-8\" /><title>" + c.page_title + "</title></head><p><title>x</title>");
  }
  EXPECT_EQ(with_page_title("<head></head>", "T"), "<head></head>");
  EXPECT_EQ(with_page_title("<title>open", "T"), "<title>open");
}

}  // namespace
}  // namespace qora
