#include "browser/browser_rules.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace qora {
namespace {

using Hive = AppPathsHive;

struct FakeSystem {
  std::map<std::pair<Hive, std::string>, std::string> registered;
  std::map<std::string, std::string> environment;
  std::set<std::string> files;
  std::vector<std::string> probed;

  BrowserLookup lookup() {
    BrowserLookup l;
    l.app_path = [this](Hive hive, std::string_view exe) -> std::optional<std::string> {
      const auto it = registered.find({hive, std::string(exe)});
      if (it == registered.end()) return std::nullopt;
      return it->second;
    };
    l.environment = [this](std::string_view name) -> std::optional<std::string> {
      const auto it = environment.find(std::string(name));
      if (it == environment.end()) return std::nullopt;
      return it->second;
    };
    l.is_file = [this](const std::string& path) {
      probed.push_back(path);
      return files.count(path) > 0;
    };
    return l;
  }
};

const std::map<std::string, std::string> roots = {
    {"ProgramFiles(x86)", "C:\\PF86"}, {"ProgramFiles", "C:\\PF"}, {"LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local"}};
const std::string edge_x86 = "C:\\PF86\\Microsoft\\Edge\\Application\\msedge.exe";
const std::string edge_64 = "C:\\PF\\Microsoft\\Edge\\Application\\msedge.exe";
const std::string edge_user = "C:\\Users\\u\\AppData\\Local\\Microsoft\\Edge\\Application\\msedge.exe";
const std::string chrome_64 = "C:\\PF\\Google\\Chrome\\Application\\chrome.exe";
const std::string brave_user = "C:\\Users\\u\\AppData\\Local\\BraveSoftware\\Brave-Browser\\Application\\brave.exe";

// Catches a search in the wrong order (a source before a better one, a later browser before an
// earlier one), a stale registration taken as found, or a wrong usual folder of a browser.
TEST(FindBrowser, FollowsTheSearchOrder) {
  const struct {
    const char* name;
    std::map<std::pair<Hive, std::string>, std::string> registered;
    std::set<std::string> files;
    std::optional<std::string> found;
  } cases[] = {
      {"per-user registration before the machine's and the folders",
       {{{Hive::CurrentUser, "msedge.exe"}, "D:\\user\\msedge.exe"},
        {{Hive::LocalMachine, "msedge.exe"}, "D:\\machine\\msedge.exe"}},
       {"D:\\user\\msedge.exe", "D:\\machine\\msedge.exe", edge_x86},
       "D:\\user\\msedge.exe"},
      {"machine registration before the folders",
       {{{Hive::LocalMachine, "msedge.exe"}, "D:\\machine\\msedge.exe"}},
       {"D:\\machine\\msedge.exe", edge_x86},
       "D:\\machine\\msedge.exe"},
      {"32-bit program files before 64-bit", {}, {edge_64, edge_x86, edge_user}, edge_x86},
      {"64-bit program files before the per-user folder", {}, {edge_user, edge_64}, edge_64},
      {"per-user folder", {}, {edge_user}, edge_user},
      {"Edge in a folder before Chrome registered per user",
       {{{Hive::CurrentUser, "chrome.exe"}, "D:\\chrome.exe"}},
       {"D:\\chrome.exe", edge_user},
       edge_user},
      {"Chrome before Brave", {}, {brave_user, chrome_64}, chrome_64},
      {"Brave alone", {}, {brave_user}, brave_user},
      {"a registration whose file is gone is passed over",
       {{{Hive::CurrentUser, "msedge.exe"}, "D:\\gone\\msedge.exe"},
        {{Hive::LocalMachine, "msedge.exe"}, "D:\\machine\\msedge.exe"}},
       {"D:\\machine\\msedge.exe"},
       "D:\\machine\\msedge.exe"},
      {"only stale registrations", {{{Hive::LocalMachine, "chrome.exe"}, "D:\\gone\\chrome.exe"}}, {}, std::nullopt},
      {"an empty registration", {{{Hive::CurrentUser, "msedge.exe"}, ""}}, {""}, std::nullopt},
      {"nothing anywhere", {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeSystem system{c.registered, roots, c.files, {}};
    EXPECT_EQ(find_browser(system.lookup()), c.found) << c.name;
  }
}

// Catches an unset or empty program-files variable turned into a root-relative path, or a root
// with a trailing separator doubling it.
TEST(FindBrowser, ReadsProgramFolderRootsAsGiven) {
  FakeSystem system{{}, {{"ProgramFiles", ""}, {"LOCALAPPDATA", "E:\\Local\\"}}, {}, {}};
  system.files = {"E:\\Local\\Google\\Chrome\\Application\\chrome.exe"};
  EXPECT_EQ(find_browser(system.lookup()), "E:\\Local\\Google\\Chrome\\Application\\chrome.exe");
  for (const auto& path : system.probed) EXPECT_EQ(path.rfind("E:\\Local\\", 0), 0u) << path;
}

// Catches a registered value used with its quotes or blanks (no such file), a REG_SZ value
// expanded, or an expansion that loses text around unknown names and stray percent signs.
TEST(AppPathProgram, UnquotesAndExpandsLikeTheShell) {
  const auto environment = [](std::string_view name) -> std::optional<std::string> {
    if (name == "LOCALAPPDATA") return "C:\\Users\\u\\AppData\\Local";
    if (name == "EMPTY") return "";
    return std::nullopt;
  };
  const struct {
    const char* value;
    bool expand;
    const char* program;
  } cases[] = {
      {"C:\\Edge\\msedge.exe", false, "C:\\Edge\\msedge.exe"},
      {"  \"C:\\Program Files\\Edge\\msedge.exe\"\t", false, "C:\\Program Files\\Edge\\msedge.exe"},
      {"\"", false, "\""},
      {"%LOCALAPPDATA%\\B\\brave.exe", false, "%LOCALAPPDATA%\\B\\brave.exe"},
      {"%LOCALAPPDATA%\\B\\brave.exe", true, "C:\\Users\\u\\AppData\\Local\\B\\brave.exe"},
      {"\"%LOCALAPPDATA%\\B\\brave.exe\"", true, "C:\\Users\\u\\AppData\\Local\\B\\brave.exe"},
      {"%UNSET%\\x%EMPTY%.exe", true, "%UNSET%\\x.exe"},
      {"C:\\100%\\%%\\a%b.exe", true, "C:\\100%\\%%\\a%b.exe"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app_path_program(c.value, c.expand, environment), c.program) << c.value;
  }
}

// Catches a window left at the pages' inner size (the frame eats into the content), centring in
// physical pixels when the browser expects logical ones, ignoring the work area's offset (a
// taskbar on the left or top), or a window pushed off the top-left of a small screen.
TEST(CentredWindowBounds, CentresTheOuterWindowInTheWorkArea) {
  const struct {
    const char* name;
    ScreenArea area;
    WindowBounds bounds;
  } cases[] = {
      {"full HD, taskbar below", {0, 0, 1920, 1040, 96}, {592, 260, 736, 519}},
      {"150 %, physical pixels", {0, 0, 2880, 1560, 144}, {592, 260, 736, 519}},
      {"125 %, rounded to whole logical pixels", {0, 0, 1707, 960, 120}, {315, 124, 736, 519}},
      {"taskbar on the left", {62, 0, 1920, 1080, 96}, {623, 280, 736, 519}},
      {"taskbar on top at 200 %", {0, 80, 3840, 2160, 192}, {592, 300, 736, 519}},
      {"175 % (a 4K laptop panel)", {0, 0, 3840, 2100, 168}, {729, 340, 736, 519}},
      {"225 %", {0, 0, 3840, 2400, 216}, {485, 274, 736, 519}},
      {"300 % work area below a 48 px taskbar", {0, 0, 3840, 2016, 288}, {272, 76, 736, 519}},
      {"small screen", {0, 0, 800, 600, 96}, {32, 40, 736, 519}},
      {"smaller than the window", {100, 50, 640, 480, 96}, {100, 50, 736, 519}},
  };
  for (const auto& c : cases) EXPECT_EQ(centred_window_bounds(c.area), c.bounds) << c.name;
}

}  // namespace
}  // namespace qora
