#include "ui/state_report.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

namespace qora {
namespace {

// Catches a member renamed, moved, left out or given the wrong JSON type, spaces in the text, a
// path whose backslashes or non-ASCII letters are mangled, and invalid text failing the report
// instead of arriving with U+FFFD.
TEST(StateReport, EncodesExactlyTheMembersInOrder) {
  SetupState install;
  install.mode = SetupMode::Install;
  install.product = "QORA";
  install.version = "9.2.0";
  install.installed = InstalledInfo{"9.1.0", "C:\\Users\\Zoë\\Apps\\QORA"};
  install.dir = "C:\\Users\\Zoë\\Apps\\QORA";
  install.size = 18446744073709551615u;
  install.shortcuts = Shortcuts{true, false, true, false};
  install.passive = true;
  install.ready = true;
  install.extension_url = "https://store.test/x";

  SetupState uninstall;
  uninstall.mode = SetupMode::Uninstall;
  uninstall.product = "QORA";
  uninstall.version = "9.1.0";
  uninstall.installed = InstalledInfo{std::nullopt, "D:\\Q \"x\""};
  uninstall.dir = "D:\\bad\xff\xfe";
  uninstall.size = 0;
  uninstall.shortcuts = Shortcuts{false, false, false, true};

  SetupState nothing = uninstall;
  nothing.installed = std::nullopt;
  nothing.dir = "E:\\Q";

  SetupState update;
  update.mode = SetupMode::Install;
  update.product = "QORA";
  update.version = "9.2.0";
  update.dir = "C:\\Q";
  update.size = 7;
  update.shortcuts = Shortcuts{true, true, false, true};
  update.ready = true;
  update.update_from = "9.1.0";
  update.full_setup_url = "https://dl.test/QORA-Setup-9.2.0.exe";

  const struct {
    const SetupState& state;
    std::string json;
  } cases[] = {
      {install,
       R"({"mode":"install","product":"QORA","version":"9.2.0","installed":{"version":"9.1.0","dir":"C:\\Users\\Zoë\\Apps\\QORA"},)"
       R"("dir":"C:\\Users\\Zoë\\Apps\\QORA","size":18446744073709551615,)"
       R"("shortcuts":{"desktop":true,"startMenu":false,"startup":true,"startMinimized":false},)"
       R"("passive":true,"ready":true,"extensionUrl":"https://store.test/x","updateFrom":null,"fullSetupUrl":null})"},
      {update,
       R"({"mode":"install","product":"QORA","version":"9.2.0","installed":null,"dir":"C:\\Q","size":7,)"
       R"("shortcuts":{"desktop":true,"startMenu":true,"startup":false,"startMinimized":true},)"
       R"("passive":false,"ready":true,"extensionUrl":null,"updateFrom":"9.1.0","fullSetupUrl":"https://dl.test/QORA-Setup-9.2.0.exe"})"},
      {uninstall,
       R"({"mode":"uninstall","product":"QORA","version":"9.1.0","installed":{"version":null,"dir":"D:\\Q \"x\""},)"
       R"("dir":"D:\\bad)" "\xEF\xBF\xBD\xEF\xBF\xBD" R"(","size":0,)"
       R"("shortcuts":{"desktop":false,"startMenu":false,"startup":false,"startMinimized":true},)"
       R"("passive":false,"ready":false,"extensionUrl":null,"updateFrom":null,"fullSetupUrl":null})"},
      {nothing,
       R"({"mode":"uninstall","product":"QORA","version":"9.1.0","installed":null,"dir":"E:\\Q","size":0,)"
       R"("shortcuts":{"desktop":false,"startMenu":false,"startup":false,"startMinimized":true},)"
       R"("passive":false,"ready":false,"extensionUrl":null,"updateFrom":null,"fullSetupUrl":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_setup_state(c.state), c.json);
}

// Catches a build whose store address is not a whole store page of the expected length.
TEST(StateReport, ExtensionAddressIsAStorePage) {
  EXPECT_EQ(extension_store_url().size(), 73u);
  EXPECT_TRUE(extension_store_url().starts_with("https://chromewebstore.google.com/detail/"));
}

// Catches a doubled or missing separator in the reference executable's path, which would make the
// stored choices of an installation look like someone else's.
TEST(StateReport, JoinsFolderAndNameWithOneBackslash) {
  EXPECT_EQ(join_path_text("C:\\A", "QORA.exe"), "C:\\A\\QORA.exe");
  EXPECT_EQ(join_path_text("C:\\A\\", "QORA.exe"), "C:\\A\\QORA.exe");
  EXPECT_EQ(join_path_text("C:/A/", "QORA.exe"), "C:/A/QORA.exe");
  EXPECT_EQ(join_path_text("", "QORA.exe"), "QORA.exe");
}

// A machine as the report's rules see it. Records every executable whose shortcuts were asked
// about, so that a test can tell which installation the preselection looked at.
struct FakeMachine {
  std::optional<std::string> registered{};
  std::vector<std::string> folders_with_app{};
  std::optional<std::string> version{};
  std::string default_dir = "C:\\Users\\ada\\AppData\\Local\\Nordvale\\Velmora";
  bool start_minimized = true;
  std::map<std::string, ShortcutChoices> stored{};  // by executable
  ShortcutChoices existing{};                      // what a look at the shortcuts finds

  std::vector<std::string> stored_asked{};
  std::vector<std::string> detect_asked{};

  StateReads reads() {
    StateReads r;
    r.registered_install_dir = [this] { return registered; };
    r.holds_app_executable = [this](const std::string& folder) {
      return std::ranges::find(folders_with_app, folder) != folders_with_app.end();
    };
    r.installed_version = [this] { return version; };
    r.default_install_dir = [this] { return default_dir; };
    r.start_minimized_setting = [this] { return start_minimized; };
    r.stored_shortcut_choices = [this](const std::string& exe) -> std::optional<ShortcutChoices> {
      stored_asked.push_back(exe);
      auto found = stored.find(exe);
      if (found == stored.end()) return std::nullopt;
      return found->second;
    };
    r.detect_shortcut_choices = [this](const std::string& exe) {
      detect_asked.push_back(exe);
      return existing;
    };
    return r;
  }
};

using Asked = std::vector<std::string>;

RunOptions run_options(std::optional<std::string> dir_override, bool passive) {
  RunOptions options;
  options.dir_override = std::move(dir_override);
  options.passive = passive;
  return options;
}
const std::string def = "C:\\Users\\ada\\AppData\\Local\\Nordvale\\Velmora";
const std::string def_exe = def + "\\QORA.exe";

// Catches the install-mode rules going wrong: the proposed folder (command line, then an
// installation that holds the application, then the default), the preselection's reference
// executable (never the command line's folder), stored choices losing to a guess, a guess made
// for an application that is not installed, the fall-back choices, and the fall-backs for a
// payload that cannot be opened.
TEST(StateReport, InstallModeRules) {
  const Header manifest{"9.2.0", {{"QORA.exe", 300}, {"a/b.txt", 12}, {"empty", 0}}};
  const struct {
    const char* name;
    FakeMachine machine;
    RunOptions options;
    const Header* manifest;
    std::optional<InstalledInfo> installed;
    std::string dir;
    Shortcuts shortcuts;
    Asked stored_asked;
    Asked detect_asked;
  } cases[] = {
      {"fresh machine", {}, {}, &manifest, std::nullopt, def, {true, true, false, true}, {def_exe}, {}},
      {"registered folder without the application",
       {.registered = "D:\\Old", .version = "8.0.0", .existing = {true, true, true}},
       {}, &manifest, std::nullopt, def, {true, true, false, true}, {def_exe}, {}},
      {"installed, choices stored",
       {.registered = "D:\\Q", .folders_with_app = {"D:\\Q"}, .version = "9.1.0",
        .stored = {{"D:\\Q\\QORA.exe", {false, true, true}}}, .existing = {true, true, false}},
       {}, &manifest, InstalledInfo{"9.1.0", "D:\\Q"}, "D:\\Q", {false, true, true, true}, {"D:\\Q\\QORA.exe"}, {}},
      {"installed, nothing stored: a guess from its shortcuts",
       {.registered = "D:\\Q", .folders_with_app = {"D:\\Q"}, .start_minimized = false, .existing = {false, true, true}},
       {}, &manifest, InstalledInfo{std::nullopt, "D:\\Q"}, "D:\\Q", {false, true, true, false},
       {"D:\\Q\\QORA.exe"}, {"D:\\Q\\QORA.exe"}},
      {"command-line folder, nothing installed",
       {.stored = {{def_exe, {false, false, true}}}},
       run_options("E:\\Chosen ", false), &manifest, std::nullopt, "E:\\Chosen ", {false, false, true, true}, {def_exe}, {}},
      {"command-line folder over an installation",
       {.registered = "D:\\Q", .folders_with_app = {"D:\\Q"}, .version = "9.1.0", .existing = {false, true, false}},
       run_options("E:\\Chosen", true), &manifest, InstalledInfo{"9.1.0", "D:\\Q"}, "E:\\Chosen",
       {false, true, false, true}, {"D:\\Q\\QORA.exe"}, {"D:\\Q\\QORA.exe"}},
      {"damaged payload", {}, {}, nullptr, std::nullopt, def, {true, true, false, true}, {def_exe}, {}},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    const SetupState state = install_state(c.options, c.manifest, c.machine.reads());
    SetupState expected;
    expected.mode = SetupMode::Install;
    expected.product = "QORA";
    expected.version = c.manifest ? "9.2.0" : "9.1.0";
    expected.installed = c.installed;
    expected.dir = c.dir;
    expected.size = c.manifest ? 312 : 0;
    expected.shortcuts = c.shortcuts;
    expected.passive = c.options.passive;
    expected.ready = c.manifest != nullptr;
    expected.extension_url = std::string(extension_store_url());
    EXPECT_EQ(state, expected) << encode_setup_state(state);
    EXPECT_EQ(c.machine.stored_asked, c.stored_asked);
    EXPECT_EQ(c.machine.detect_asked, c.detect_asked);
  }
}

// Catches an update setup whose report does not say which version it updates or where its full
// setup is, or a full setup (or a payload that cannot be opened) that claims to be an update.
TEST(StateReport, UpdatePayloadNamesItsBaseVersionAndFullSetup) {
  const Header full{"9.2.0", {{"QORA.exe", 300}}};
  Header update = full;
  update.base_version = "9.1.0";
  update.full_setup_url = "https://dl.test/QORA-Setup-9.2.0.exe";
  Header no_address = update;
  no_address.full_setup_url = std::nullopt;
  const struct {
    const char* name;
    const Header* manifest;
    std::optional<std::string> update_from;
    std::optional<std::string> full_setup_url;
  } cases[] = {
      {"full payload", &full, std::nullopt, std::nullopt},
      {"update payload", &update, "9.1.0", "https://dl.test/QORA-Setup-9.2.0.exe"},
      {"update payload without an address", &no_address, "9.1.0", std::nullopt},
      {"damaged payload", nullptr, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine machine{.registered = "D:\\Q", .folders_with_app = {"D:\\Q"}, .version = "9.0.0"};
    const SetupState state = install_state({}, c.manifest, machine.reads());
    EXPECT_EQ(state.update_from, c.update_from);
    EXPECT_EQ(state.full_setup_url, c.full_setup_url);
    EXPECT_EQ(state.version, c.manifest ? "9.2.0" : "9.1.0");
    EXPECT_EQ(state.installed, (InstalledInfo{"9.0.0", "D:\\Q"}));
  }
  // Uninstall mode is never an update.
  FakeMachine machine{.registered = "D:\\Q", .folders_with_app = {"D:\\Q"}, .version = "9.1.0"};
  const SetupState uninstall = uninstall_state({}, "D:\\Q", 1, machine.reads());
  EXPECT_EQ(uninstall.update_from, std::nullopt);
  EXPECT_EQ(uninstall.full_setup_url, std::nullopt);
}

// Catches uninstall mode taking install-mode values: an extension address, a payload-based
// readiness, preselected shortcuts, the built-in version although a version is registered, or a
// detection that differs from install mode's.
TEST(StateReport, UninstallModeRules) {
  const struct {
    const char* name;
    FakeMachine machine;
    std::optional<InstalledInfo> installed;
    std::string version;
  } cases[] = {
      {"installed", {.registered = "D:\\Q", .folders_with_app = {"D:\\Q"}, .version = "9.0.1"},
       InstalledInfo{"9.0.1", "D:\\Q"}, "9.0.1"},
      {"entry without a version", {.registered = "D:\\Q", .folders_with_app = {"D:\\Q"}, .start_minimized = false},
       InstalledInfo{std::nullopt, "D:\\Q"}, "9.1.0"},
      {"version but the folder lost its application", {.registered = "D:\\Q", .version = "7.0"}, std::nullopt, "7.0"},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    const SetupState state = uninstall_state(run_options(std::nullopt, true), "D:\\Q", 4096, c.machine.reads());
    SetupState expected;
    expected.mode = SetupMode::Uninstall;
    expected.product = "QORA";
    expected.version = c.version;
    expected.installed = c.installed;
    expected.dir = "D:\\Q";
    expected.size = 4096;
    expected.shortcuts = Shortcuts{false, false, false, c.machine.start_minimized};
    expected.passive = true;
    expected.ready = true;
    EXPECT_EQ(state, expected) << encode_setup_state(state);
    EXPECT_TRUE(c.machine.stored_asked.empty());
    EXPECT_TRUE(c.machine.detect_asked.empty());
  }
}

}  // namespace
}  // namespace qora
