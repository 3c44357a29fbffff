#include "ui/setup_state.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <nlohmann/json.hpp>

#include "common/win_text.hpp"
#include "install/install_run.hpp"
#include "install/scratch_folder.hpp"
#include "install/test_payloads.hpp"
#include "processes/running_copies.hpp"
#include "processes/standin_process.hpp"
#include "registry/registry.hpp"
#include "registry/registry_names.hpp"
#include "registry/scratch_registry_root.hpp"
#include "shortcuts/scratch_known_folders.hpp"

namespace qora {

// Readable failure messages for the records compared below.
void PrintTo(const Shortcuts& shortcuts, std::ostream* out) { *out << encode_shortcuts(shortcuts); }
void PrintTo(const InstalledInfo& info, std::ostream* out) {
  *out << "{version " << info.version.value_or("(none)") << ", dir " << info.dir << "}";
}

namespace {

namespace fs = std::filesystem;
using namespace qora::testing;

const auto* const known_folders = ::testing::AddGlobalTestEnvironment(new ScratchKnownFolders);

// Points the local application-data folder, where the default install folder lies, into a
// scratch folder for the whole run.
class ScratchLocalAppData : public ::testing::Environment {
 public:
  static inline fs::path root;

  void SetUp() override {
    root = fs::temp_directory_path() / to_wide("qora-local-" + new_random_id());
    folders_.point(L"Local AppData", root);
  }
  void TearDown() override {
    folders_.restore();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

 private:
  ScopedShellFolders folders_;
};
const auto* const local_app_data = ::testing::AddGlobalTestEnvironment(new ScratchLocalAppData);

const Files app_files = {{"QORA.exe", content("exe", 3000)}, {"a/b.txt", content("b", 120)}, {"empty", ""}};
constexpr std::uint64_t app_bytes = 3120;

std::uint64_t bytes_below(const fs::path& folder) {
  std::uint64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

class SetupStateTest : public ::testing::Test {
 protected:
  static SetupState state_of(SetupTarget target, RunOptions options = {}) {
    const Context context(std::move(target), std::move(options));
    return setup_state(context);
  }
  static std::string default_dir() { return path_to_utf8(ScratchLocalAppData::root / L"Nordvale" / L"Velmora"); }
  fs::path install_dir() const { return scratch_.path() / L"Apps" / L"QORA Zoë"; }

  // Installs the app as the install command would: the run, then the start-minimized choice.
  void install(std::array<std::uint8_t, 3> shortcut_plan, std::uint32_t start_minimized) {
    const auto blob = pack(app_files, "9.1.0");
    auto installed = run_install(blob, make_install_request(install_dir(), false, shortcut_plan), discard_progress());
    ASSERT_TRUE(installed.has_value()) << installed.error();
    set_number(registry_names::product_key(), registry_names::start_minimized, start_minimized);
  }

  ScratchFolder scratch_;
  ScratchRegistryRoot registry_;
};

// Catches a report on a machine without the application that is not exactly the one the pages
// expect: default folder below the local application data, the payload's version and size, the
// first-install shortcut choices, the store address, compact member order.
TEST_F(SetupStateTest, FreshMachine) {
  const auto blob = pack(app_files, "9.2.0");
  const Context context(InstallTarget{blob}, RunOptions{});
  const std::string expected = R"({"mode":"install","product":"QORA","version":"9.2.0","installed":null,"dir":)" +
                               nlohmann::json(default_dir()).dump() + R"(,"size":3120,)" +
                               R"("shortcuts":{"desktop":true,"startMenu":true,"startup":false,"startMinimized":true},)" +
                               R"("passive":false,"ready":true,"extensionUrl":")" +
                               std::string(extension_store_url()) + R"(","updateFrom":null,"fullSetupUrl":null})";
  EXPECT_EQ(setup_state_json(context), expected);
  EXPECT_EQ(proposed_install_dir(context), path_from_utf8(default_dir()));
}

// Catches an installation that is not found where the install run registered it (a quoted
// registry text included), the installed and offered versions mixed up (the pages tell update,
// reinstall and downgrade apart by them), stored choices that lose to a guess from the shortcuts
// or are not read back for the installed executable, and the stored start-minimized choice lost.
TEST_F(SetupStateTest, AfterAnInstallOffersUpdateSameOrOlder) {
  install({0, 1, 1}, 0);
  // The start-up shortcut stays, so a guess from the shortcuts would preselect it.
  set_number(registry_names::product_key(), registry_names::startup_shortcut, 0);
  set_text(registry_names::product_key(), registry_names::default_value, L"\"" + install_dir().wstring() + L"\" ");
  for (const char* offered : {"9.2.0", "9.1.0", "9.0.0"}) {
    SCOPED_TRACE(offered);
    const auto blob = pack(app_files, offered);
    const SetupState state = state_of(InstallTarget{blob});
    EXPECT_EQ(state.version, offered);
    EXPECT_EQ(state.installed, (InstalledInfo{"9.1.0", path_to_utf8(install_dir())}));
    EXPECT_EQ(state.dir, path_to_utf8(install_dir()));
    EXPECT_EQ(state.shortcuts, (Shortcuts{false, true, false, false}));
    EXPECT_EQ(state.size, app_bytes);
    EXPECT_TRUE(state.ready);
  }
}

// Catches the guess from existing shortcuts not finding the installed application's shortcuts
// (or the first-install choices used instead): without complete stored choices, the start-up
// shortcut that the install made must be seen, and the desktop one that it did not make must not.
TEST_F(SetupStateTest, AfterAnInstallWithoutStoredChoicesLooksAtTheShortcuts) {
  install({0, 1, 1}, 1);
  auto key = create_user_key(registry_names::product_key());
  ASSERT_TRUE(key.has_value());
  ASSERT_EQ(::RegDeleteValueW(key->get(), L"DesktopShortcut"), ERROR_SUCCESS);
  const auto blob = pack(app_files);
  EXPECT_EQ(state_of(InstallTarget{blob}).shortcuts, (Shortcuts{false, true, true, true}));
}

// Catches a command-line folder that is not shown unchanged, and the fall-backs for a payload that
// cannot be opened: built-in version, size 0, not ready, the store address still there.
TEST_F(SetupStateTest, CommandLineFolderAndDamagedPayload) {
  const std::vector<std::uint8_t> damaged = {0xFD, '7', 'z', 'X', 'Z', 0, 1, 2, 3};
  RunOptions options;
  options.dir_override = "C:\\Chosen  place ";
  options.passive = true;
  const Context context(InstallTarget{damaged}, options);
  const SetupState state = setup_state(context);
  EXPECT_EQ(state.dir, "C:\\Chosen  place ");
  EXPECT_EQ(proposed_install_dir(context), fs::path(L"C:\\Chosen  place "));
  EXPECT_EQ(state.version, "9.1.0");
  EXPECT_EQ(state.size, 0u);
  EXPECT_FALSE(state.ready);
  EXPECT_TRUE(state.passive);
  EXPECT_EQ(state.extension_url, std::string(extension_store_url()));
  EXPECT_EQ(state.shortcuts, (Shortcuts{true, true, false, true}));
}

// Catches uninstall mode reporting install-mode values (store address, preselected shortcuts, the
// payload's readiness), a size that misses nested files, and a blank registered version shown as
// a version instead of the built-in one.
TEST_F(SetupStateTest, UninstallMode) {
  install({1, 1, 1}, 0);
  const Context context(UninstallTarget{install_dir()}, RunOptions{});
  EXPECT_EQ(setup_state_json(context),
            R"({"mode":"uninstall","product":"QORA","version":"9.1.0","installed":{"version":"9.1.0","dir":)" +
                nlohmann::json(path_to_utf8(install_dir())).dump() + R"(},"dir":)" +
                nlohmann::json(path_to_utf8(install_dir())).dump() + ",\"size\":" +
                std::to_string(bytes_below(install_dir())) +
                R"(,"shortcuts":{"desktop":false,"startMenu":false,"startup":false,"startMinimized":false},)"
                R"("passive":false,"ready":true,"extensionUrl":null,"updateFrom":null,"fullSetupUrl":null})");

  set_text(registry_names::uninstall_key(), "DisplayVersion", L"   ");
  const SetupState blank = state_of(UninstallTarget{install_dir()});
  EXPECT_EQ(blank.version, "9.1.0");
  EXPECT_EQ(blank.installed, (InstalledInfo{std::nullopt, path_to_utf8(install_dir())}));
}

// Catches a report that breaks or loses the installation while the application runs from it, and
// a reported folder that does not lead the running check to the running copy (the pages warn that
// the app is open from that check).
TEST_F(SetupStateTest, ApplicationRunning) {
  const fs::path folder = scratch_.path() / L"Running";
  StandIn app(folder / L"QORA.exe", L"--no-window");
  ASSERT_TRUE(app.running());
  set_text(registry_names::product_key(), registry_names::default_value, folder.wstring());
  set_text(registry_names::uninstall_key(), "DisplayVersion", L"9.0.5");

  const auto blob = pack(app_files);
  for (const SetupState& state : {state_of(InstallTarget{blob}), state_of(UninstallTarget{folder})}) {
    EXPECT_EQ(state.installed, (InstalledInfo{"9.0.5", path_to_utf8(folder)}));
    EXPECT_EQ(state.dir, path_to_utf8(folder));
    const auto running = find_running_copies(path_from_utf8(state.dir));
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].process_id, app.id());
  }
}

}  // namespace
}  // namespace qora
