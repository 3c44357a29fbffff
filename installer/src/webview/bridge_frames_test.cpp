#include "webview/bridge_frames.hpp"

#include <gtest/gtest.h>

#include "webview/run_record.hpp"

namespace qora {
namespace {

// Catches a frame that is not a usable request being answered (or crashing the decoder) instead
// of being ignored, as the protocol asks.
TEST(BridgeFrames, FramesWithoutAUsableIdAreIgnored) {
  for (std::string_view text : {"", "not json", "[1,2]", "\"text\"", "42", "null", "{\"cmd\":\"setup_state\"}",
                                "{\"id\":0,\"cmd\":\"x\"}", "{\"id\":-3,\"cmd\":\"x\"}", "{\"id\":1.5,\"cmd\":\"x\"}",
                                "{\"id\":\"7\",\"cmd\":\"x\"}", "{\"id\":1,\"id\":2,\"cmd\":\"x\"}",
                                "{\"id\":1,\"cmd\":\"x\"} trailing", "{\"id\":1,\"cmd\":\"\xff\"}"}) {
    EXPECT_TRUE(std::holds_alternative<IgnoredFrame>(decode_page_frame(text))) << text;
  }
}

// Catches a request with an id but no usable command or arguments going unanswered (the page
// would wait for ever) or being run anyway.
TEST(BridgeFrames, RequestsThatCannotRunAreAnsweredWithTheirId) {
  struct Case {
    std::string_view text;
    std::string_view error_part;
  };
  for (const Case& c : {Case{"{\"id\":4}", "missing member \"cmd\""},
                        Case{"{\"id\":4,\"cmd\":7}", "expected a string"},
                        Case{"{\"id\":4,\"cmd\":\"a\",\"cmd\":\"b\"}", "duplicate member \"cmd\""},
                        Case{"{\"id\":4,\"cmd\":\"a\",\"args\":[1]}", "\"args\" must be an object"},
                        Case{"{\"id\":4,\"cmd\":\"a\",\"args\":{},\"args\":{}}", "duplicate member \"args\""}}) {
    auto frame = decode_page_frame(c.text);
    auto* bad = std::get_if<BadPageRequest>(&frame);
    ASSERT_NE(bad, nullptr) << c.text;
    EXPECT_EQ(bad->id, 4u);
    EXPECT_NE(bad->error.find(c.error_part), std::string::npos) << bad->error;
    EXPECT_TRUE(bad->error.starts_with("The request is not valid: ")) << bad->error;
  }
}

// Catches the arguments being lost or mangled on their way to the command, and missing "args"
// not counting as {}.
TEST(BridgeFrames, RequestsKeepIdCommandAndArguments) {
  auto frame = decode_page_frame(
      R"({"id":9007199254740991,"cmd":"setup_check_folder","args":{"dir":"C:\\Apps\\Q \u00e9","n":[1,-2,2.5,true,null]},"extra":1})");
  auto* request = std::get_if<PageRequest>(&frame);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->id, 9007199254740991u);
  EXPECT_EQ(request->cmd, "setup_check_folder");
  EXPECT_EQ(json_text(request->args), R"({"dir":"C:\\Apps\\Q é","n":[1,-2,2.5,true,null]})");

  auto bare = decode_page_frame(R"({"id":1,"cmd":"setup_state"})");
  ASSERT_TRUE(std::holds_alternative<PageRequest>(bare));
  EXPECT_EQ(std::get<PageRequest>(bare).args.type, JsonValue::Type::Object);
  EXPECT_EQ(json_text(std::get<PageRequest>(bare).args), "{}");
}

// Catches host-to-page frames that the page's bridge could not read: a value inserted as text, an
// error text that breaks the JSON, a missing value that is not null.
TEST(BridgeFrames, HostFramesAreCompactJson) {
  EXPECT_EQ(reply_frame(7, CommandReply(std::string("{\"dir\":\"C:\\\\Q\",\"warnings\":[]}"))),
            R"({"id":7,"ok":true,"value":{"dir":"C:\\Q","warnings":[]}})");
  EXPECT_EQ(reply_frame(8, CommandReply(std::string())), R"({"id":8,"ok":true,"value":null})");
  EXPECT_EQ(reply_frame(9, CommandReply(std::unexpected(std::string("Unknown command: \"x\"\n")))),
            R"({"id":9,"ok":false,"error":"Unknown command: \"x\"\n"})");
  EXPECT_EQ(reply_frame(9, CommandReply(std::unexpected(std::string("bad \xff byte")))),
            "{\"id\":9,\"ok\":false,\"error\":\"bad \xEF\xBF\xBD byte\"}");
  EXPECT_EQ(channel_frame(3, R"({"event":"stage","data":{"stage":"copying"}})"),
            R"({"channel":3,"message":{"event":"stage","data":{"stage":"copying"}}})");
  EXPECT_EQ(notice_frame("close"), R"({"notice":"close"})");
}

// Catches a malformed channel argument being accepted, which would send a run's progress nowhere.
TEST(BridgeFrames, ChannelArgumentMustNameAPositiveChannel) {
  auto args_of = [](std::string_view text) { return std::get<PageRequest>(decode_page_frame(text)).args; };
  EXPECT_EQ(channel_argument(args_of(R"({"id":1,"cmd":"c","args":{"onEvent":{"channel":12}}})"), "onEvent"), 12u);
  for (std::string_view text : {R"({"id":1,"cmd":"c","args":{}})", R"({"id":1,"cmd":"c","args":{"onEvent":3}})",
                                R"({"id":1,"cmd":"c","args":{"onEvent":{}}})",
                                R"({"id":1,"cmd":"c","args":{"onEvent":{"channel":0}}})",
                                R"({"id":1,"cmd":"c","args":{"onEvent":{"channel":"1"}}})"}) {
    auto channel = channel_argument(args_of(text), "onEvent");
    EXPECT_FALSE(channel.has_value()) << text;
    if (!channel) {
      EXPECT_NE(channel.error().find("onEvent"), std::string::npos) << channel.error();
    }
  }
}

// Catches the run record keeping the wrong events (an older stage, a non-event) or reporting the
// run in a shape the page does not read.
TEST(RunRecord, KeepsTheLastStageAndFilesEventsAndTheReply) {
  RunRecord run("setup_install", R"({"desktop":true,"startMenu":false,"startup":false})");
  EXPECT_TRUE(run.kept_messages().empty());
  run.note_message(R"({"event":"files","data":{"done":1,"total":9,"file":"a"}})");
  run.note_message(R"({"event":"stage","data":{"stage":"preparing"}})");
  run.note_message(R"({"event":"stage","data":{"stage":"copying"}})");
  run.note_message(R"({"event":"files","data":{"done":5,"total":9,"file":"b"}})");
  run.note_message(R"({"event":"other"})");
  run.note_message("not json");
  EXPECT_EQ(run.kept_messages(), (std::vector<std::string>{R"({"event":"stage","data":{"stage":"copying"}})",
                                                           R"({"event":"files","data":{"done":5,"total":9,"file":"b"}})"}));
  EXPECT_EQ(window_info(WindowKind::AppWindow, &run),
            R"({"appWindow":true,"tab":false,"run":{"cmd":"setup_install","request":{"desktop":true,"startMenu":false,"startup":false},"finished":false}})");
  run.finish(std::unexpected(std::string("The disk is full.")));
  ASSERT_TRUE(run.finished());
  EXPECT_EQ(run.reply().error(), "The disk is full.");
  EXPECT_EQ(window_info(WindowKind::Tab, nullptr), R"({"appWindow":false,"tab":true,"run":null})");
  EXPECT_EQ(window_info(WindowKind::Page, nullptr), R"({"appWindow":false,"tab":false,"run":null})");
}

}  // namespace
}  // namespace qora
