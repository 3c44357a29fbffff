#include "ui/run_records.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace qora {
namespace {

Result<Shortcuts> shortcuts_from(std::string_view text) {
  auto json = parse_json(text);
  if (!json) return std::unexpected(json.error());
  return decode_shortcuts(*json);
}

Result<UninstallRequest> uninstall_from(std::string_view text) {
  auto json = parse_json(text);
  if (!json) return std::unexpected(json.error());
  return decode_uninstall_request(*json);
}

// Catches a wrong default for startMinimized, members read under the wrong name or into the wrong
// field, an extra member refused, and the array forms mapped in the wrong order.
TEST(Shortcuts, DecodesObjectsAndArrays) {
  struct Case {
    std::string_view json;
    Shortcuts expected;
  } cases[] = {
      {R"({"desktop":true,"startMenu":false,"startup":true})", {true, false, true, true}},
      {R"({"startup":false,"startMinimized":false,"desktop":false,"startMenu":true})", {false, true, false, false}},
      {R"({"desktop":true,"startMenu":true,"startup":true,"dir":"C:\\x"})", {true, true, true, true}},
      {"[false,true,false]", {false, true, false, true}},
      {"[true,false,false,false]", {true, false, false, false}},
  };
  for (const auto& c : cases) {
    auto decoded = shortcuts_from(c.json);
    ASSERT_TRUE(decoded) << c.json << ": " << decoded.error();
    EXPECT_EQ(*decoded, c.expected) << c.json;
  }
}

// Catches a malformed request slipping through with defaults instead of an argument error.
TEST(Shortcuts, RefusesMissingRepeatedAndMistypedMembers) {
  struct Case {
    std::string_view json;
    std::string_view complaint;
  } cases[] = {
      {R"({"desktop":true,"startMenu":true})", "missing member \"startup\""},
      {R"({"desktop":true,"desktop":false,"startMenu":true,"startup":true})", "duplicate member \"desktop\""},
      {R"({"desktop":1,"startMenu":true,"startup":true})", "\"desktop\""},
      {R"({"desktop":true,"startMenu":true,"startup":true,"startMinimized":"yes"})", "\"startMinimized\""},
      {R"({"desktop":true,"startMenu":true,"startup":true,"startMinimized":true,"startMinimized":true})",
       "duplicate member \"startMinimized\""},
      {"[true,true]", "expected 3 or 4 booleans"},
      {"[true,true,true,true,true]", "expected 3 or 4 booleans"},
      {"[true,0,true]", "element 1"},
      {"null", "an object"},
  };
  for (const auto& c : cases) {
    auto decoded = shortcuts_from(c.json);
    ASSERT_FALSE(decoded) << c.json;
    EXPECT_NE(decoded.error().find(c.complaint), std::string::npos) << c.json << ": " << decoded.error();
  }
}

// Catches the uninstall request ignoring removeData, accepting a missing or mistyped member, or
// refusing the one-element array.
TEST(UninstallRequest, DecodesAndRefuses) {
  EXPECT_EQ(uninstall_from(R"({"removeData":true,"other":1})").value(), UninstallRequest{true});
  EXPECT_EQ(uninstall_from(R"({"removeData":false})").value(), UninstallRequest{false});
  EXPECT_EQ(uninstall_from("[true]").value(), UninstallRequest{true});
  for (std::string_view bad : {R"({})", R"({"removeData":"true"})", R"({"removeData":true,"removeData":true})",
                               "[]", "[true,false]", "true"}) {
    EXPECT_FALSE(uninstall_from(bad)) << bad;
  }
}

// Catches a reordered, renamed or spaced encoding of the shortcut record.
TEST(Shortcuts, EncodesAllFourMembersInOrder) {
  EXPECT_EQ(encode_shortcuts({true, false, true, false}),
            R"({"desktop":true,"startMenu":false,"startup":true,"startMinimized":false})");
}

// Catches spaces, reordered members, a wrong stage name or number width in the page's events.
TEST(ProgressEvent, EncodesCompactJsonInMemberOrder) {
  EXPECT_EQ(encode_progress_event(StageEvent{SetupStage::Copying}), R"({"event":"stage","data":{"stage":"copying"}})");
  EXPECT_EQ(encode_progress_event(FilesEvent{18446744073709551615ull, 7, "extension/background.js"}),
            R"({"event":"files","data":{"done":18446744073709551615,"total":7,"file":"extension/background.js"}})");
  EXPECT_EQ(encode_progress_event(FilesEvent{0, 0, ""}), R"({"event":"files","data":{"done":0,"total":0,"file":""}})");
  EXPECT_EQ(encode_progress_event(FilesEvent{1, 2, "a\\\"b\xC3\xA9"}),
            "{\"event\":\"files\",\"data\":{\"done\":1,\"total\":2,\"file\":\"a\\\\\\\"b\xC3\xA9\"}}");
}

// Catches a stage name misspelt or out of its numeric order.
TEST(SetupStage, NamesInNumericOrder) {
  const std::string_view names[] = {"closingApp", "preparing", "copying", "registering",
                                    "shortcuts", "removingFiles", "removingData", "finishing"};
  for (std::uint8_t i = 0; i < 8; ++i) EXPECT_EQ(setup_stage_name(static_cast<SetupStage>(i)), names[i]);
}

// Catches an invalid UTF-8 file name making the encoder throw mid-run instead of replacing it.
TEST(ProgressEvent, InvalidUtf8FileNameIsReplaced) {
  EXPECT_EQ(encode_progress_event(FilesEvent{1, 1, "a\xFF"}),
            "{\"event\":\"files\",\"data\":{\"done\":1,\"total\":1,\"file\":\"a\xEF\xBF\xBD\"}}");
}

// Catches the plan bytes being reordered or the live-update flag dropped on construction.
TEST(InstallRequest, KeepsFolderFlagAndPlanBytes) {
  InstallRequest r = make_install_request(L"C:/Apps/QORA", true, {2, 0, 1});
  EXPECT_EQ(r.dir, WidePath(L"C:/Apps/QORA"));
  EXPECT_TRUE(r.live_update);
  EXPECT_EQ(r.shortcut_plan, (std::array<std::uint8_t, 3>{2, 0, 1}));
}

}  // namespace
}  // namespace qora
