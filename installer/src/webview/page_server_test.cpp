#include "webview/page_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "webview/page_client.hpp"

namespace qora {

PageSet test_pages();

namespace {

using nlohmann::json;
using testing::HttpAnswer;
using testing::PageClient;
using testing::http_exchange;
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

PageServerOptions fixture_options() {
  PageServerOptions options;
  options.pages = test_pages();
  // Long enough that a test's own reconnections never count as the window closing.
  options.close_grace = 5s;
  return options;
}

// A started server whose loop runs on a thread of its own, as the window host runs it on the main
// thread. Ends the loop when dropped.
class RunningServer {
 public:
  explicit RunningServer(PageServerOptions options = fixture_options(),
                         const std::function<void(PageServer&)>& setup = {}) {
    auto started = PageServer::start(std::move(options));
    if (!started) throw std::runtime_error(started.error());
    server_ = std::move(*started);
    if (setup) setup(*server_);
    loop_ = std::async(std::launch::async, [this] { return server_->run(); });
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
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }
  // True when the loop ended within `limit`; its exit code then in `code`.
  bool loop_ended(std::chrono::milliseconds limit, int* code = nullptr) {
    if (loop_.wait_for(limit) != std::future_status::ready) return false;
    if (code != nullptr) *code = loop_.get();
    return true;
  }

  std::unique_ptr<PageClient> page() {
    auto client = std::make_unique<PageClient>();
    const std::error_code ec = client->connect(port(), path("bridge"), origin());
    EXPECT_FALSE(ec) << ec.message();
    return client;
  }

 private:
  std::unique_ptr<PageServer> server_;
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
}

// Catches page files served with a wrong type (a module script must have a JavaScript type),
// missing security headers, a page without its content-security policy, or changed bytes.
TEST(PageServer, ServesEveryEmbeddedFileWithItsTypeAndHeaders) {
  RunningServer run;
  struct Case {
    std::string name;
    std::string type;
  };
  for (const Case& c : {Case{"installer.html", "text/html; charset=utf-8"},
                        Case{"assets/app.js", "text/javascript; charset=utf-8"},
                        Case{"assets/style.css", "text/css; charset=utf-8"}, Case{"assets/font.woff2", "font/woff2"},
                        Case{"assets/icon.svg", "image/svg+xml"}}) {
    const HttpAnswer answer = http_exchange(run.port(), get_request(run.path(c.name), run.host_line()));
    ASSERT_EQ(answer.status, 200u) << c.name;
    EXPECT_EQ(answer.header("Content-Type"), c.type) << c.name;
    EXPECT_EQ(answer.header("Cache-Control"), "no-store") << c.name;
    EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_EQ(answer.body, fixture_file(c.name)) << c.name;
    const bool is_page = c.name == "installer.html";
    EXPECT_EQ(answer.count("Content-Security-Policy"), is_page ? 1u : 0u) << c.name;
  }
  const HttpAnswer page = http_exchange(run.port(), get_request(run.path("installer.html?demo=1"), run.host_line()));
  ASSERT_EQ(page.status, 200u);
  EXPECT_EQ(page.header("Content-Security-Policy"),
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src ipc: "
            "ws://127.0.0.1:" + std::to_string(run.port()));
  EXPECT_EQ(run.server().page_url(), "http://127.0.0.1:" + std::to_string(run.port()) + "/" + run.token() +
                                         "/installer.html");
}

// Catches a request outside the token, the set or the program's own Host (a DNS-rebinding page)
// being answered with content, and a refused or garbled request harming the server.
TEST(PageServer, RefusesForeignRequestsWithAStatusOnly) {
  RunningServer run;
  const std::string host = run.host_line();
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
      {get_request("/" + t + "/installer.html", "Host: evil.example:" + std::to_string(run.port()) + "\r\n"), 400},
      {get_request("/" + t + "/installer.html", "Host: localhost:" + std::to_string(run.port()) + "\r\n"), 400},
      {get_request("/" + t + "/installer.html", host + host), 400},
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
  }
  EXPECT_EQ(http_exchange(run.port(), get_request(run.path("installer.html"), host)).status, 200u);
}

// Catches the bridge accepting a socket from another origin, host or token (any web page could
// then drive the setup).
TEST(PageServer, RefusesForeignUpgrades) {
  RunningServer run;
  const std::string port = std::to_string(run.port());
  struct Case {
    std::string path;
    std::string origin;
    std::string host;
    unsigned status;
  };
  for (const Case& c : {Case{run.path("bridge"), "http://evil.example", "", 403},
                        Case{run.path("bridge"), "http://localhost:" + port, "", 403},
                        Case{run.path("bridge"), "null", "", 403}, Case{run.path("bridge"), "", "", 403},
                        Case{run.path("bridge"), run.origin(), "evil.example:" + port, 400},
                        Case{"/00000000000000000000000000000000/bridge", run.origin(), "", 404},
                        Case{run.path("installer.html"), run.origin(), "", 404}}) {
    PageClient client;
    EXPECT_TRUE(client.connect(run.port(), c.path, c.origin, c.host)) << c.path << " " << c.origin;
    EXPECT_EQ(client.refusal_status(), c.status) << c.path << " " << c.origin << " " << c.host;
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

}  // namespace
}  // namespace qora
