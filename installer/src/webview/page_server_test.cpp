#include "webview/page_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <future>
#include <mutex>
#include <random>
#include <span>
#include <thread>

#include "webview/page_client.hpp"

namespace qora {

PageSet test_pages();

namespace {

using nlohmann::json;
using testing::HttpAnswer;
using testing::HttpConnection;
using testing::PageClient;
using testing::http_exchange;
using testing::open_page;
using namespace std::chrono_literals;

std::string get_request(const std::string& target, const std::string& host_lines) {
  return "GET " + target + " HTTP/1.1\r\n" + host_lines + "Connection: close\r\n\r\n";
}

std::string fixture_file(const std::string& name) {
  std::ifstream in(std::filesystem::path(QORA_TEST_PAGES_DIR) / name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A gate that pool commands wait at until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// The tests' random source; the programs hand over the system's.
void test_random(std::span<std::uint8_t> bytes) {
  static std::random_device device;
  static std::mutex lock;
  std::lock_guard guard(lock);
  for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(device());
}

PageServerOptions fixture_options() {
  PageServerOptions options;
  options.pages = test_pages();
  options.random = test_random;
  // Long enough that a test's own reconnections never count as the window closing.
  options.close_grace = 5s;
  return options;
}

// A started server whose loop runs on a thread of its own, as the window host runs it on the main
// thread, and whose page a browser has opened: the test's requests carry that browser's cookie.
// Ends the loop when dropped.
class RunningServer {
 public:
  explicit RunningServer(PageServerOptions options = fixture_options(),
                         const std::function<void(PageServer&)>& setup = {}) {
    auto started = PageServer::start(std::move(options));
    if (!started) throw std::runtime_error(started.error());
    server_ = std::move(*started);
    if (setup) setup(*server_);
    loop_ = std::async(std::launch::async, [this] { return server_->run(); });
    const auto opened = open_page(server_->new_page_address());
    EXPECT_EQ(opened.answer.status, 200u);
    cookie_ = opened.cookie;
    EXPECT_FALSE(cookie_.empty()) << "the first load set no cookie";
  }
  ~RunningServer() {
    server_->exit(0);
    if (loop_.valid()) loop_.wait();
  }

  PageServer& server() { return *server_; }
  std::uint16_t port() const { return server_->port(); }
  std::string token() const {
    const std::string url = server_->page_url();
    const auto start = url.find('/', std::string("http://").size()) + 1;
    return url.substr(start, url.find('/', start) - start);
  }
  std::string path(const std::string& name) const { return "/" + token() + "/" + name; }
  std::string host_line() const { return "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n"; }
  // "qora_session=SECRET" of the browser that opened the page.
  const std::string& cookie() const { return cookie_; }
  std::string cookie_line() const { return "Cookie: " + cookie_ + "\r\n"; }
  // The Host and Cookie lines of the page's own requests.
  std::string own_lines() const { return host_line() + cookie_line(); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }
  // True when the loop ended within `limit`; its exit code then in `code`.
  bool loop_ended(std::chrono::milliseconds limit, int* code = nullptr) {
    if (loop_.wait_for(limit) != std::future_status::ready) return false;
    if (code != nullptr) *code = loop_.get();
    return true;
  }

  std::unique_ptr<PageClient> page() {
    auto client = std::make_unique<PageClient>();
    const std::error_code ec = client->connect(port(), path("bridge"), origin(), {}, cookie_);
    EXPECT_FALSE(ec) << ec.message();
    return client;
  }

 private:
  std::unique_ptr<PageServer> server_;
  std::string cookie_;
  std::future<int> loop_;
};

// Catches a server that starts without the page it is to show, or over damaged pages, instead of
// giving the window host a reason for its error box.
TEST(PageServer, StartFailsWithAReasonWhenThePagesCannotBeServed) {
  PageServerOptions missing_entry = fixture_options();
  missing_entry.entry_page = "setup.html";
  auto started = PageServer::start(missing_entry);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "The page set has no setup.html.");

  const unsigned char bytes[] = {1, 2, 3};
  const EmbeddedPage damaged[] = {{"installer.html", 9, PageEncoding::Xz, bytes}};
  PageServerOptions damaged_pages = fixture_options();
  damaged_pages.pages = damaged;
  started = PageServer::start(damaged_pages);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "The page file installer.html is damaged.");

  PageServerOptions no_random = fixture_options();
  no_random.random = nullptr;
  started = PageServer::start(no_random);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "The page server was given no random source.");
}

// Catches page files served with a wrong type (a module script must have a JavaScript type),
// missing security headers, an answer that may be framed, a page or icon without its policy, or
// changed bytes.
TEST(PageServer, ServesEveryEmbeddedFileWithItsTypeAndHeaders) {
  RunningServer run;
  const std::string page_policy = "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
                                  "connect-src ws://127.0.0.1:" + std::to_string(run.port()) +
                                  "; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  struct Case {
    std::string name;
    std::string type;
    std::string policy;
  };
  for (const Case& c :
       {Case{"installer.html", "text/html; charset=utf-8", page_policy},
        Case{"assets/app.js", "text/javascript; charset=utf-8", "default-src 'none'; frame-ancestors 'none'"},
        Case{"assets/style.css", "text/css; charset=utf-8", "default-src 'none'; frame-ancestors 'none'"},
        Case{"assets/font.woff2", "font/woff2", "default-src 'none'; frame-ancestors 'none'"},
        Case{"assets/icon.svg", "image/svg+xml", "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'"}}) {
    const HttpAnswer answer = http_exchange(run.port(), get_request(run.path(c.name), run.own_lines()));
    ASSERT_EQ(answer.status, 200u) << c.name;
    EXPECT_EQ(answer.header("Content-Type"), c.type) << c.name;
    EXPECT_EQ(answer.header("Cache-Control"), "no-store") << c.name;
    EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_EQ(answer.header("X-Frame-Options"), "DENY") << c.name;
    EXPECT_EQ(answer.count("Content-Security-Policy"), 1u) << c.name;
    EXPECT_EQ(answer.header("Content-Security-Policy"), c.policy) << c.name;
    EXPECT_EQ(answer.header("Cross-Origin-Resource-Policy"), "same-origin") << c.name;
    EXPECT_EQ(answer.count("Set-Cookie"), 0u) << c.name;
    EXPECT_EQ(answer.body, fixture_file(c.name)) << c.name;
  }
  const HttpAnswer page = http_exchange(run.port(), get_request(run.path("installer.html?demo=1"), run.own_lines()));
  ASSERT_EQ(page.status, 200u);
  EXPECT_EQ(page.header("Content-Security-Policy"), page_policy);
  EXPECT_EQ(run.server().page_url(), "http://127.0.0.1:" + std::to_string(run.port()) + "/" + run.token() +
                                         "/installer.html");
}

// Catches an address without its code, a first load without the session cookie or with a cookie
// that is not HttpOnly, strict and limited to the token's folder, a code that opens the page twice,
// a refused load (a frame, a load from another loopback port) using the code up, and an older
// browser's session outliving a newer browser start; and the window host not told when an
// address has been used (it deletes the address file then), or told of a refused load.
TEST(PageServer, TheAddressOpensThePageOnceAndItsCookieTheRest) {
  std::atomic<int> used{0};
  RunningServer run(fixture_options(), [&used](PageServer& server) { server.on_address_used([&used] { ++used; }); });
  EXPECT_EQ(used, 1) << "the fixture's own first load";
  const std::string address = run.server().new_page_address();
  const std::string url = run.server().page_url();
  ASSERT_TRUE(address.starts_with(url + "?code=")) << address;
  const std::string code = address.substr(url.size() + 6);
  EXPECT_EQ(code.size(), 32u);
  EXPECT_EQ(code.find_first_not_of("0123456789abcdef"), std::string::npos) << code;
  EXPECT_NE(run.server().new_page_address(), run.server().new_page_address()) << "each browser start gets a code";

  const std::string next = run.server().new_page_address();
  const std::string target = next.substr(next.find('/', 7));
  const std::string first_load = "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n";
  struct Refused {
    std::string label;
    std::string lines;
  };
  for (const Refused& r :
       {Refused{"a frame", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Dest: iframe\r\n"},
        Refused{"another loopback port", "Sec-Fetch-Site: same-site\r\n" + first_load},
        Refused{"a fetch", "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Dest: empty\r\n"},
        Refused{"an earlier code", "Sec-Fetch-Site: none\r\n" + first_load}}) {
    const std::string request_target = r.label == "an earlier code" ? address.substr(address.find('/', 7)) : target;
    const HttpAnswer answer = http_exchange(run.port(), get_request(request_target, run.host_line() + r.lines));
    EXPECT_EQ(answer.status, 403u) << r.label;
    EXPECT_EQ(answer.body, "") << r.label;
    EXPECT_EQ(answer.count("Set-Cookie"), 0u) << r.label;
  }

  const auto opened = open_page(next);
  ASSERT_EQ(opened.answer.status, 200u) << "a refused load used the code up";
  EXPECT_EQ(opened.answer.body, fixture_file("installer.html"));
  EXPECT_EQ(opened.answer.header("Set-Cookie"),
            opened.cookie + "; Path=/" + run.token() + "/; HttpOnly; SameSite=Strict");
  EXPECT_TRUE(opened.cookie.starts_with("qora_session=")) << opened.cookie;
  EXPECT_NE(opened.cookie, run.cookie());

  EXPECT_EQ(used, 2) << "refused loads counted, or the exchange not";
  const auto again = open_page(next);
  EXPECT_EQ(again.answer.status, 403u) << "the code opened the page twice";
  EXPECT_EQ(used, 2);
  EXPECT_EQ(again.answer.body, "");
  EXPECT_EQ(again.cookie, "");

  // The new browser's session replaced the old one: the old cookie opens neither page nor bridge.
  EXPECT_EQ(http_exchange(run.port(), get_request(run.path("installer.html"), run.own_lines())).status, 403u);
  PageClient old_browser;
  EXPECT_TRUE(old_browser.connect(run.port(), run.path("bridge"), run.origin(), {}, run.cookie()));
  EXPECT_EQ(old_browser.refusal_status(), 403u);

  // The new one's reload of the address, its files and its bridge work.
  const std::string lines = run.host_line() + "Cookie: " + opened.cookie + "\r\n";
  EXPECT_EQ(http_exchange(run.port(), get_request(target, lines + "Sec-Fetch-Site: same-origin\r\n" + first_load)).status, 200u);
  EXPECT_EQ(http_exchange(run.port(), get_request(run.path("assets/app.js"), lines)).status, 200u);
  PageClient bridge;
  ASSERT_FALSE(bridge.connect(run.port(), run.path("bridge"), run.origin(), {}, opened.cookie));
  bridge.request(1, "window_info");
  EXPECT_EQ(bridge.next_frame()["id"], 1);
}

// Catches the window's title not being given to the served page, or given unescaped.
TEST(PageServer, ServesTheEntryPageWithTheTitleGiven) {
  PageServerOptions options = fixture_options();
  options.title = "Uninstall <QORA> & more";
  RunningServer run(options);
  const HttpAnswer page = http_exchange(run.port(), get_request(run.path("installer.html"), run.own_lines()));
  ASSERT_EQ(page.status, 200u);
  std::string expected = fixture_file("installer.html");
  const std::string fixture_title = "<title>Bridge test page</title>";
  ASSERT_NE(expected.find(fixture_title), std::string::npos);
  expected.replace(expected.find(fixture_title), fixture_title.size(),
                   "<title>Uninstall &lt;QORA&gt; &amp; more</title>");
  EXPECT_EQ(page.body, expected);
  EXPECT_EQ(http_exchange(run.port(), get_request(run.path("assets/app.js"), run.own_lines())).body,
            fixture_file("assets/app.js"));
}

// Catches a request outside the token, the set or the program's own Host (a DNS-rebinding page)
// being answered with content, and a refused or garbled request harming the server.
TEST(PageServer, RefusesForeignRequestsWithAStatusOnly) {
  RunningServer run;
  const std::string host = run.own_lines();
  const std::string t = run.token();
  struct Case {
    std::string request;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {get_request("/00000000000000000000000000000000/installer.html", host), 404},
      {get_request("/installer.html", host), 404},
      {get_request("/" + t + "/../" + t + "/installer.html", host), 404},
      {get_request("/" + t + "/assets/../installer.html", host), 404},
      {get_request("/" + t + "/%2e%2e/" + t + "/installer.html", host), 404},
      {get_request("/" + t + "/assets/%2e%2e/installer.html", host), 404},
      {get_request("/" + t + "/missing.js", host), 404},
      {get_request("/" + t + "/installer.html", "Host: evil.example:" + std::to_string(run.port()) + "\r\n" + run.cookie_line()), 400},
      {get_request("/" + t + "/installer.html", "Host: localhost:" + std::to_string(run.port()) + "\r\n" + run.cookie_line()), 400},
      {get_request("/" + t + "/installer.html", run.host_line() + host), 400},
      {get_request("/" + t + "/installer.html", run.host_line()), 403},
      {get_request("/" + t + "/assets/app.js", run.host_line()), 403},
      {"GET /" + t + "/installer.html HTTP/1.0\r\n\r\n", 400},
      {"POST /" + t + "/installer.html HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", 405},
      {"POST /" + t + "/installer.html HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello", 400},
      {get_request("/" + t + "/bridge", host), 400},
      {"NOT HTTP AT ALL\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    const HttpAnswer answer = http_exchange(run.port(), c.request);
    EXPECT_EQ(answer.status, c.status) << c.request;
    EXPECT_EQ(answer.body, "") << c.request;
    EXPECT_EQ(answer.count("Content-Type"), 0u) << c.request;
    EXPECT_EQ(answer.header("X-Frame-Options"), "DENY") << c.request;
    EXPECT_EQ(answer.header("Content-Security-Policy"), "default-src 'none'; frame-ancestors 'none'") << c.request;
    EXPECT_EQ(answer.header("Cross-Origin-Resource-Policy"), "same-origin") << c.request;
  }
  EXPECT_EQ(http_exchange(run.port(), get_request(run.path("installer.html"), host)).status, 200u);
}

// Catches the bridge accepting a socket from another origin, host or token (any web page could
// then drive the setup).
TEST(PageServer, RefusesForeignUpgrades) {
  RunningServer run;
  const std::string port = std::to_string(run.port());
  const std::string cookie = run.cookie();
  struct Case {
    std::string path;
    std::string origin;
    std::string host;
    std::string cookie;
    unsigned status;
  };
  for (const Case& c : {Case{run.path("bridge"), "http://evil.example", "", cookie, 403},
                        Case{run.path("bridge"), "http://localhost:" + port, "", cookie, 403},
                        Case{run.path("bridge"), "null", "", cookie, 403}, Case{run.path("bridge"), "", "", cookie, 403},
                        Case{run.path("bridge"), run.origin(), "", "", 403},
                        Case{run.path("bridge"), run.origin(), "", "qora_session=" + std::string(32, '0'), 403},
                        Case{run.path("bridge"), run.origin(), "evil.example:" + port, cookie, 400},
                        Case{"/00000000000000000000000000000000/bridge", run.origin(), "", cookie, 404},
                        Case{run.path("installer.html"), run.origin(), "", cookie, 404}}) {
    PageClient client;
    EXPECT_TRUE(client.connect(run.port(), c.path, c.origin, c.host, c.cookie)) << c.path << " " << c.origin;
    EXPECT_EQ(client.refusal_status(), c.status) << c.path << " " << c.origin << " " << c.host << " " << c.cookie;
  }
  auto page = run.page();
  page->request(1, "window_info");
  EXPECT_EQ(page->next_frame()["id"], 1);
}

// Catches a request left without its one reply (the page would wait for ever), including unknown
// commands, malformed requests and commands that throw, and garbage frames being answered.
TEST(PageServer, AnswersEveryRequestOnceAndIgnoresGarbage) {
  RunningServer run(fixture_options(), [](PageServer& server) {
    server.add_command("echo", CommandThread::Pool, [](CommandCall& call) -> CommandReply { return json_text(call.args()); });
    server.add_command("fail", CommandThread::Loop,
                       [](CommandCall&) -> CommandReply { return std::unexpected(std::string("It failed.")); });
    server.add_command("throw", CommandThread::Pool, [](CommandCall&) -> CommandReply { throw std::runtime_error("boom"); });
  });
  auto page = run.page();
  page->send("not json");
  page->send("[1,2,3]");
  page->send(R"({"cmd":"echo"})");
  page->send(R"({"id":-1,"cmd":"echo"})");
  page->send_binary(R"({"id":77,"cmd":"echo"})");
  page->request(1, "echo", {{"dir", "C:\\Q"}});
  page->request(2, "fail");
  page->request(3, "setup_fly");
  page->send(R"({"id":4})");
  page->send(R"({"id":5,"cmd":"echo","args":"x"})");
  page->request(6, "throw");
  page->send(R"({"id":7,"cmd":"echo"})");

  std::map<int, json> replies;
  for (int i = 0; i < 7; ++i) {
    json frame = page->next_frame();
    ASSERT_TRUE(frame.contains("id")) << frame.dump();
    EXPECT_TRUE(replies.emplace(frame["id"].get<int>(), frame).second) << "second reply: " << frame.dump();
  }
  ASSERT_EQ(replies.size(), 7u);
  EXPECT_EQ(replies[1], json::parse(R"({"id":1,"ok":true,"value":{"dir":"C:\\Q"}})"));
  EXPECT_EQ(replies[2], json::parse(R"({"id":2,"ok":false,"error":"It failed."})"));
  EXPECT_EQ(replies[3], json::parse(R"({"id":3,"ok":false,"error":"Unknown command: setup_fly"})"));
  EXPECT_EQ(replies[4]["ok"], false);
  EXPECT_EQ(replies[5]["ok"], false);
  EXPECT_EQ(replies[6]["ok"], false);
  EXPECT_THAT(replies[6]["error"].get<std::string>(), ::testing::HasSubstr("boom"));
  EXPECT_EQ(replies[7], json::parse(R"({"id":7,"ok":true,"value":{}})"));
  page->request(8, "echo");
  EXPECT_EQ(page->next_frame()["id"], 8) << "an ignored frame was answered";
}

// Catches channel messages overtaking each other or the command's reply, and a blocking command
// on the pool holding up another command's messages and reply.
TEST(PageServer, ChannelMessagesArriveInOrderBeforeTheReplyWhileASlowCommandWaits) {
  auto gate = std::make_shared<Gate>();
  PageServerOptions options = fixture_options();
  options.pool_threads = 2;
  RunningServer run(options, [gate](PageServer& server) {
    server.add_command("slow", CommandThread::Pool, [gate](CommandCall&) -> CommandReply {
      gate->wait();
      return std::string("\"slow\"");
    });
    server.add_command("stream", CommandThread::Pool, [](CommandCall& call) -> CommandReply {
      auto channel = call.channel("onEvent");
      if (!channel) return std::unexpected(channel.error());
      for (int i = 0; i < 300; ++i) channel->send("{\"n\":" + std::to_string(i) + "}");
      return std::string("\"streamed\"");
    });
  });
  auto page = run.page();
  page->request(1, "slow");
  page->request(2, "stream", {{"onEvent", {{"channel", 5}}}});
  for (int i = 0; i < 300; ++i) {
    const json frame = page->next_frame();
    ASSERT_EQ(frame, (json{{"channel", 5}, {"message", {{"n", i}}}})) << "message " << i;
  }
  EXPECT_EQ(page->next_frame(), json::parse(R"({"id":2,"ok":true,"value":"streamed"})"));
  gate->open();
  EXPECT_EQ(page->next_frame(), json::parse(R"({"id":1,"ok":true,"value":"slow"})"));
}

// Catches an oversized message or a flood being taken in whole instead of ending that socket, and
// such a socket ending the program.
TEST(PageServer, OversizedMessagesAndFloodsEndOnlyThatSocket) {
  auto gate = std::make_shared<Gate>();
  PageServerOptions options = fixture_options();
  options.max_message_bytes = 1024;
  options.limits.max_frames_per_second = 50;
  options.limits.max_pending = 4;
  RunningServer run(options, [gate](PageServer& server) {
    server.add_command("slow", CommandThread::Pool, [gate](CommandCall&) -> CommandReply {
      gate->wait();
      return std::string();
    });
  });
  {
    auto page = run.page();
    page->send(R"({"id":1,"cmd":"x","args":{"pad":")" + std::string(2000, 'a') + "\"}}");
    EXPECT_TRUE(page->closes()) << "oversized message";
  }
  {
    auto page = run.page();
    for (int i = 0; i < 60; ++i) page->send("garbage");
    EXPECT_TRUE(page->closes()) << "frame flood";
  }
  {
    auto page = run.page();
    for (int i = 0; i < 60; ++i) page->send_binary("\x01\x02");
    EXPECT_TRUE(page->closes()) << "binary frame flood";
  }
  {
    auto page = run.page();
    for (int i = 1; i <= 5; ++i) page->request(i, "slow");
    EXPECT_TRUE(page->closes()) << "requests piling up";
  }
  gate->open();
  auto page = run.page();
  page->request(9, "window_info");
  EXPECT_EQ(page->next_frame()["id"], 9);
  EXPECT_FALSE(run.loop_ended(0ms));
}

// Catches a reload's socket being refused or sharing the bridge with the old one, and the old
// socket's late replies reaching the new page.
TEST(PageServer, ANewSocketTakesOverFromTheOld) {
  auto gate = std::make_shared<Gate>();
  RunningServer run(fixture_options(), [gate](PageServer& server) {
    server.add_command("slow", CommandThread::Pool, [gate](CommandCall&) -> CommandReply {
      gate->wait();
      return std::string("\"late\"");
    });
    server.add_command("quick", CommandThread::Pool, [](CommandCall&) -> CommandReply { return std::string("1"); });
  });
  auto old_page = run.page();
  old_page->request(1, "slow");
  auto new_page = run.page();
  EXPECT_TRUE(old_page->closes());
  gate->open();
  new_page->request(2, "quick");
  EXPECT_EQ(new_page->next_frame(), json::parse(R"({"id":2,"ok":true,"value":1})"));
  EXPECT_FALSE(new_page->next(500ms).has_value()) << "the old page's reply reached the new one";
}

// Catches a reload within the grace counting as the window closing, a page that is really gone
// not being reported, and the default of ending the loop.
TEST(PageServer, ThePageIsGoneOnlyAfterTheGrace) {
  std::atomic<int> gone{0};
  PageServerOptions options = fixture_options();
  options.close_grace = 1s;
  {
    RunningServer run(options, [&gone](PageServer& server) { server.on_page_gone([&gone] { ++gone; }); });
    run.page()->close();
    run.page()->close();  // a reload: the new socket comes within the grace
    auto page = run.page();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(gone, 0);
    page->close();
    for (int i = 0; i < 250 && gone == 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(gone, 1);
    EXPECT_FALSE(run.loop_ended(0ms)) << "a handler of its own replaces ending the loop";
  }
  RunningServer run(options);
  run.page()->close();
  int code = -1;
  EXPECT_TRUE(run.loop_ended(5s, &code));
  EXPECT_EQ(code, 0);
}

// Catches a window host that waits unseen for ever for a page that never comes, or that gives up
// on a page that did come.
TEST(PageServer, AwaitPageFiresOnlyWhenNoPageOpensInTime) {
  std::atomic<int> missing{0};
  {
    RunningServer run(fixture_options(), [&missing](PageServer& server) {
      server.await_page(300ms, [&missing] { ++missing; });
    });
    for (int i = 0; i < 250 && missing == 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(missing, 1);
  }
  missing = 0;
  RunningServer run(fixture_options(), [&missing](PageServer& server) {
    server.await_page(1s, [&missing] { ++missing; });
  });
  auto page = run.page();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(missing, 0) << "a page connected before the deadline";
}

// Catches a page that comes back during a run not learning of it, missing the kept progress,
// events or the reply, or a page learning of a run that never started.
TEST(PageServer, ALaterPageFollowsTheRunThroughWindowInfoAndAttach) {
  auto gate = std::make_shared<Gate>();
  RunningServer run(fixture_options(), [gate](PageServer& server) {
    server.set_window_kind(WindowKind::AppWindow);
    server.add_command("setup_install", CommandThread::Pool, [gate](CommandCall& call) -> CommandReply {
      auto channel = call.begin_run("onEvent");
      if (!channel) return std::unexpected(channel.error());
      for (const char* message : {R"({"event":"stage","data":{"stage":"preparing"}})",
                                  R"({"event":"files","data":{"done":1,"total":4,"file":"a"}})",
                                  R"({"event":"stage","data":{"stage":"copying"}})",
                                  R"({"event":"files","data":{"done":2,"total":4,"file":"b"}})"}) {
        channel->send(message);
      }
      gate->wait();
      channel->send(R"({"event":"files","data":{"done":4,"total":4,"file":""}})");
      return std::string(R"({"dir":"C:\\Q","warnings":[]})");
    });
  });
  const json request = {{"desktop", true}, {"startMenu", true}, {"startup", false}, {"startMinimized", true}};
  {
    auto page = run.page();
    page->request(1, "window_attach", {{"onEvent", {{"channel", 1}}}});
    EXPECT_EQ(page->next_frame(), json::parse(R"({"id":1,"ok":false,"error":"No run is in progress."})"));
    page->request(2, "setup_install", {{"request", request}});
    EXPECT_EQ(page->next_frame()["ok"], false) << "a call without its channel is no run";
    page->request(3, "window_info");
    EXPECT_EQ(page->next_frame(), json::parse(R"({"id":3,"ok":true,"value":{"appWindow":true,"tab":false,"run":null}})"));

    page->request(4, "setup_install", {{"request", request}, {"onEvent", {{"channel", 2}}}});
    for (int i = 0; i < 4; ++i) EXPECT_EQ(page->next_frame()["channel"], 2);
    page->close();
  }
  auto later = run.page();
  later->request(1, "window_info");
  EXPECT_EQ(later->next_frame(),
            (json{{"id", 1},
                  {"ok", true},
                  {"value", {{"appWindow", true}, {"tab", false}, {"run", {{"cmd", "setup_install"}, {"request", request}, {"finished", false}}}}}}));
  later->request(2, "window_attach", {{"onEvent", {{"channel", 9}}}});
  EXPECT_EQ(later->next_frame(), json::parse(R"({"channel":9,"message":{"event":"stage","data":{"stage":"copying"}}})"));
  EXPECT_EQ(later->next_frame(),
            json::parse(R"({"channel":9,"message":{"event":"files","data":{"done":2,"total":4,"file":"b"}}})"));
  gate->open();
  EXPECT_EQ(later->next_frame(),
            json::parse(R"({"channel":9,"message":{"event":"files","data":{"done":4,"total":4,"file":""}}})"));
  EXPECT_EQ(later->next_frame(), json::parse(R"({"id":2,"ok":true,"value":{"dir":"C:\\Q","warnings":[]}})"));
  later->request(3, "window_info");
  EXPECT_EQ(later->next_frame()["value"]["run"]["finished"], true);

  // A page attaching after the end gets the kept events and the reply at once.
  later->request(4, "window_attach", {{"onEvent", {{"channel", 10}}}});
  EXPECT_EQ(later->next_frame()["message"]["data"], json::parse(R"({"stage":"copying"})"));
  EXPECT_EQ(later->next_frame()["message"]["data"]["done"], 4);
  EXPECT_EQ(later->next_frame(), json::parse(R"({"id":4,"ok":true,"value":{"dir":"C:\\Q","warnings":[]}})"));
}

// Catches the exit leaving the page open (no "close" notice), the notice overtaking the exit
// command's own reply, and the loop not ending with the requested code.
TEST(PageServer, ExitSendsTheReplyThenTheCloseNoticeAndEndsTheLoop) {
  RunningServer run(fixture_options(), [](PageServer& server) {
    server.add_command("setup_exit", CommandThread::Loop, [&server](CommandCall&) -> CommandReply {
      server.exit(3);
      return std::string();
    });
  });
  auto page = run.page();
  page->request(1, "setup_exit");
  EXPECT_EQ(page->next_frame(), json::parse(R"({"id":1,"ok":true,"value":null})"));
  EXPECT_EQ(page->next_frame(), json::parse(R"({"notice":"close"})"));
  EXPECT_TRUE(page->closes());
  int code = -1;
  EXPECT_TRUE(run.loop_ended(5s, &code));
  EXPECT_EQ(code, 3);
}

// Catches connections of another program that send nothing, or half a request, keeping the page
// out: with every place taken the oldest of them gives way, never one that showed the page's
// cookie, and the page and its bridge still get in.
TEST(PageServer, HeldConnectionsGiveWayToThePage) {
  PageServerOptions options = fixture_options();
  // Long enough that no held connection times out during the test.
  options.header_timeout = 60s;
  options.max_connections = 32;
  RunningServer run(options);
  HttpConnection own(run.port());
  own.send("GET " + run.path("assets/app.js") + " HTTP/1.1\r\n" + run.own_lines() + "\r\n");
  ASSERT_EQ(own.answer().status, 200u);
  std::vector<std::unique_ptr<HttpConnection>> held;
  for (int i = 0; i < 31; ++i) {
    held.push_back(std::make_unique<HttpConnection>(run.port()));
    ASSERT_TRUE(held.back()->connected());
    if (i % 2 == 1) held.back()->send("GET /" + run.token());
  }
  // Every place is taken now; a control: the last held connection is open and waiting.
  EXPECT_FALSE(held.back()->closed_within(200ms));

  const auto opened = open_page(run.server().new_page_address());
  EXPECT_EQ(opened.answer.status, 200u) << "the page did not get in";
  EXPECT_TRUE(held[0]->closed_within(5s)) << "the oldest stranger was not dropped";
  EXPECT_FALSE(held[1]->closed_within(200ms)) << "more than the oldest stranger was dropped";
  EXPECT_FALSE(own.closed_within(200ms)) << "a connection of the page gave way";

  // The bridge needs a place too.
  PageClient bridge;
  ASSERT_FALSE(bridge.connect(run.port(), run.path("bridge"), run.origin(), {}, opened.cookie));
  bridge.request(1, "window_info");
  EXPECT_EQ(bridge.next_frame()["id"], 1);
  own.send("GET " + run.path("assets/app.js") + " HTTP/1.1\r\n" + run.host_line() + "Cookie: " + opened.cookie +
           "\r\n\r\n");
  EXPECT_EQ(own.answer().status, 200u) << "the page's kept-alive connection was dropped";
}

// Catches a flood of connections from another local program holding the page back: several
// threads each hold 64 connections that send nothing, a few bytes or half a request's headers,
// and open a new one as soon as one is closed and after three to four seconds, for a few seconds
// (so the places stay taken and young). Meanwhile the page's browser asks for its files on new
// connections, opens a new address, and opens its bridge: every request must be answered, none
// reset, each within 2 s (about 0.02 s without the flood).
TEST(PageServer, AFloodOfConnectionsDoesNotHoldThePageBack) {
  RunningServer run;
  const std::string t = run.token();
  std::unique_ptr<PageClient> page = run.page();
  testing::ConnectionFlood flood(run.port(), 4, 64,
                                 {"", "GET /", "GET /" + t + "/installer.html HTTP/1.1\r\nHost: 127.0.0.1",
                                  "GET /" + t + "/assets/app.js HTTP/1.1\r\n" + run.host_line()},
                                 7s, 3s);
  // The flood holds its places first, as one already running when the browser starts would.
  for (int i = 0; i < 250 && flood.opened() < 4u * 64u; ++i) std::this_thread::sleep_for(20ms);
  const std::vector<std::string> files = {"installer.html", "assets/app.js", "assets/style.css", "assets/font.woff2",
                                          "assets/icon.svg"};
  std::string cookie = run.cookie();
  const auto end = std::chrono::steady_clock::now() + 3s;
  int requests = 0;
  std::chrono::steady_clock::duration slowest{};
  const auto timed = [&](const std::string& what, const std::function<unsigned()>& request) {
    const auto start = std::chrono::steady_clock::now();
    const unsigned status = request();
    const auto took = std::chrono::steady_clock::now() - start;
    slowest = std::max(slowest, took);
    ++requests;
    EXPECT_EQ(status, 200u) << what << " (0: reset or no answer)";
    EXPECT_LE(took, 2s) << what << " took "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  };
  for (int round = 0; std::chrono::steady_clock::now() < end; ++round) {
    for (const std::string& name : files) {
      timed(name, [&] {
        return http_exchange(run.port(), get_request(run.path(name), run.host_line() + "Cookie: " + cookie + "\r\n"))
            .status;
      });
    }
    if (round % 4 == 0) {
      timed("a new address", [&] {
        const auto opened = open_page(run.server().new_page_address());
        if (!opened.cookie.empty()) cookie = opened.cookie;
        return opened.answer.status;
      });
      // The new page's bridge replaces the old one, as a reload's does.
      timed("the bridge", [&] {
        auto bridge = std::make_unique<PageClient>();
        if (bridge->connect(run.port(), run.path("bridge"), run.origin(), {}, cookie)) return bridge->refusal_status();
        page = std::move(bridge);
        return 200u;
      });
    }
    if (page) {
      timed("a bridge request", [&] {
        page->request(static_cast<std::uint64_t>(round) + 1, "window_info");
        const auto reply = page->next(2s);
        return reply && (*reply)["id"] == round + 1 ? 200u : 0u;
      });
    }
  }
  flood.stop();
  EXPECT_GE(flood.opened(), 4u * 64u) << "control: the flood did not take place";
  std::cout << requests << " requests during a flood of " << flood.opened() << " connections; the slowest took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms\n";
}

// Catches a connection that sends half a request, or nothing, holding its place until the whole
// request's time is up instead of the headers' limit; and a prompt request being cut off.
TEST(PageServer, HeadersMustArriveWithinTheirLimit) {
  PageServerOptions options = fixture_options();
  options.header_timeout = 300ms;
  RunningServer run(options);
  HttpConnection silent(run.port());
  HttpConnection half(run.port());
  half.send("GET /" + run.token() + "/installer.html HTTP/1.1\r\nHost: 127.0.0.1");
  EXPECT_TRUE(silent.closed_within(5s));
  EXPECT_TRUE(half.closed_within(5s));
  HttpConnection prompt(run.port());
  prompt.send(get_request(run.path("assets/app.js"), run.own_lines()));
  EXPECT_EQ(prompt.answer().status, 200u);
}

}  // namespace
}  // namespace qora
