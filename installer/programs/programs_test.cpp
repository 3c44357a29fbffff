// The two built programs, run end to end as child processes: silent installs, the registered
// quiet uninstall through the relaunched copy, data removal, and the message boxes they show.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/standin_log.hpp"
#include "common/command_line.hpp"
#include "common/handles.hpp"
#include "common/product.hpp"
#include "common/scoped_variable.hpp"
#include "common/sha256.hpp"
#include "common/system.hpp"
#include "common/win_text.hpp"
#include "processes/running_copies.hpp"
#include "shortcuts/scratch_known_folders.hpp"
#include "shortcuts/shortcuts.hpp"
#include "webview/page_client.hpp"

namespace qora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const wchar_t* const uninstall_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velmora";
const wchar_t* const publisher_key = L"Software\\Nordvale";
const wchar_t* const product_key = L"Software\\Nordvale\\Velmora";
const wchar_t* const runtime_client_key =
    L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
const wchar_t* const setup_mutex = L"Local\\Velmora.Setup";

fs::path windows_path(std::string text) {
  std::replace(text.begin(), text.end(), '/', '\\');
  return path_from_utf8(text);
}

fs::path setup_program() { return windows_path(QORA_TARGET_DIR "/setup.exe"); }
fs::path uninstall_program() { return windows_path(QORA_TARGET_DIR "/uninstall.exe"); }
fs::path standin_app() { return windows_path(QORA_STANDIN_APP); }
fs::path standin_browser() { return windows_path(QORA_TEST_PROGRAMS "/qora-browser-standin.exe"); }

// ---- registry ---------------------------------------------------------------------------------

bool key_exists(const wchar_t* key) {
  RegKey opened;
  return ::RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, KEY_READ, opened.put()) == ERROR_SUCCESS;
}

std::optional<std::wstring> read_text(const wchar_t* key, const wchar_t* name) {
  wchar_t buffer[4096] = {};
  DWORD size = sizeof(buffer) - sizeof(wchar_t);
  if (::RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(buffer);
}

void register_runtime() {
  RegKey key;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, runtime_client_key, 0, nullptr, 0, KEY_WRITE, nullptr, key.put(),
                              nullptr),
            ERROR_SUCCESS);
  const std::wstring version = L"120.0.2210.91";
  ASSERT_EQ(::RegSetValueExW(key.get(), L"pv", 0, REG_SZ, reinterpret_cast<const BYTE*>(version.c_str()),
                             static_cast<DWORD>((version.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
}

void remove_runtime() { ::RegDeleteTreeW(HKEY_CURRENT_USER, runtime_client_key); }

const wchar_t* const http_command_key = L"Software\\Classes\\http\\shell\\open\\command";

// The machine's handler of web addresses, which Wine's shell starts for "open" on an http address
// (it reads the machine's class, not the user's). Saved when made and put back at the end; a
// program that cannot start stands in meanwhile, so that no test reaches the host's real browser.
class ScopedHttpHandler {
 public:
  ScopedHttpHandler() {
    RegKey key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, http_command_key, 0, KEY_READ, key.put()) == ERROR_SUCCESS) {
      saved_ = read_default(key.get());
    }
    set_unstartable();
  }
  ScopedHttpHandler(const ScopedHttpHandler&) = delete;
  ScopedHttpHandler& operator=(const ScopedHttpHandler&) = delete;
  ~ScopedHttpHandler() {
    if (saved_) {
      set_command(*saved_);
    } else {
      ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Classes\\http\\shell\\open");
    }
  }

  // The program that the shell starts, with the address as its one argument.
  void set_program(const fs::path& program) { set_command(L"\"" + program.wstring() + L"\" \"%1\""); }
  // A handler whose program does not exist: the default browser cannot be started.
  void set_unstartable() { set_program(L"C:\\qora-tests-no-browser\\no-browser.exe"); }

 private:
  static std::optional<std::wstring> read_default(HKEY key) {
    wchar_t buffer[2048] = {};
    DWORD size = sizeof(buffer) - sizeof(wchar_t);
    DWORD type = 0;
    if (::RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    return std::wstring(buffer);
  }

  static void set_command(const std::wstring& command) {
    RegKey key;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, http_command_key, 0, nullptr, 0, KEY_WRITE, nullptr, key.put(),
                                nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(::RegSetValueExW(key.get(), nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                               static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }

  std::optional<std::wstring> saved_;
};

// ---- child processes --------------------------------------------------------------------------

struct Child {
  ProcessHandle process;
  DWORD id = 0;
};

// Starts `program` with the arguments quoted by the Windows rules (or with `raw_command_line` as
// the whole line when given); standard output goes to `output` when given.
Child start(const fs::path& program, const std::vector<std::string>& arguments, const fs::path* output = nullptr,
            const std::wstring* raw_command_line = nullptr) {
  std::wstring command = raw_command_line
                             ? *raw_command_line
                             : to_wide(quote_command_argument(path_to_utf8(program)) + " " +
                                       join_command_arguments(arguments));
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  FileHandle out, nothing;
  if (output) {
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    out.reset(::CreateFileW(output->c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr));
    nothing.reset(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, 0, nullptr));
    EXPECT_TRUE(out && nothing);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out.get();
    startup.hStdInput = nothing.get();
    startup.hStdError = nothing.get();
  }
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, output != nullptr, 0, nullptr,
                        program.parent_path().c_str(), &startup, &info)) {
    ADD_FAILURE() << "cannot start " << path_to_utf8(program) << ": " << ::GetLastError();
    return {};
  }
  ThreadHandle thread(info.hThread);
  return {ProcessHandle(info.hProcess), info.dwProcessId};
}

// The child's exit code, or -1 when it did not end within the limit (it is then ended).
int finish(const Child& child, std::chrono::milliseconds limit = 300s) {
  if (!child.process) return -1;
  if (::WaitForSingleObject(child.process.get(), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
    ::TerminateProcess(child.process.get(), 99);
    ::WaitForSingleObject(child.process.get(), 5000);
    return -1;
  }
  DWORD code = 0;
  ::GetExitCodeProcess(child.process.get(), &code);
  return static_cast<int>(code);
}

int run(const fs::path& program, const std::vector<std::string>& arguments) {
  return finish(start(program, arguments));
}

bool running(const Child& child) { return ::WaitForSingleObject(child.process.get(), 0) == WAIT_TIMEOUT; }


// Starts the stand-in application at `image` and waits until it listens: its quit event exists
// and its window shows (a quit request sent earlier would find neither).
Child start_app_at(const fs::path& image) {
  if (!fs::exists(image)) {
    fs::create_directories(image.parent_path());
    fs::copy_file(standin_app(), image);
  }
  Child app = start(image, {});
  for (int i = 0; i < 500 && app.process; ++i) {
    EventHandle event(::OpenEventW(SYNCHRONIZE, FALSE, L"Local\\Velmora-Quit"));
    if (event && has_visible_window(app.id)) break;
    ::Sleep(20);
  }
  return app;
}

std::vector<DWORD> ids_running_in(const fs::path& folder) {
  std::vector<DWORD> ids;
  for (const RunningCopy& copy : find_running_copies(folder)) ids.push_back(copy.process_id);
  return ids;
}

// Waits for every process that runs from `folder` (the relaunched uninstaller copies) to end.
void wait_for_processes_in(const fs::path& folder) {
  for (const RunningCopy& copy : find_running_copies(folder)) {
    ProcessHandle process(::OpenProcess(SYNCHRONIZE, FALSE, copy.process_id));
    if (process) {
      EXPECT_EQ(::WaitForSingleObject(process.get(), 120000), WAIT_OBJECT_0) << path_to_utf8(copy.image);
    }
  }
}

void end_processes_in(const fs::path& folder) {
  for (const RunningCopy& copy : find_running_copies(folder)) {
    ProcessHandle process(::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, copy.process_id));
    if (!process) continue;
    ::TerminateProcess(process.get(), 99);
    ::WaitForSingleObject(process.get(), 5000);
  }
}

// ---- message boxes ----------------------------------------------------------------------------

// The text of a message box: its static control 0xFFFF.
std::wstring box_text(HWND box) {
  wchar_t text[512] = {};
  ::GetDlgItemTextW(box, 0xFFFF, text, 512);
  return text;
}

// The first message box with the caption that shows within the limit, or null.
HWND wait_for_box(const wchar_t* caption, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (HWND box = ::FindWindowW(L"#32770", caption)) return box;
    std::this_thread::sleep_for(20ms);
  }
  return nullptr;
}

// Answers the first message box with the caption by pressing `button`, on its own thread; keeps
// the text the box showed and whether it offered the button.
class BoxAnswer {
 public:
  BoxAnswer(const wchar_t* caption, int button) {
    thread_ = std::thread([this, caption = std::wstring(caption), button] {
      while (!done_) {
        if (HWND box = ::FindWindowW(L"#32770", caption.c_str())) {
          text_ = box_text(box);
          had_button_ = ::GetDlgItem(box, button) != nullptr;
          ::PostMessageW(box, WM_COMMAND, button, 0);
          seen_ = true;
          return;
        }
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  ~BoxAnswer() { stop(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool seen() const { return seen_; }
  bool had_button() const { return had_button_; }
  const std::wstring& text() const { return text_; }

 private:
  std::atomic<bool> done_{false};
  std::atomic<bool> seen_{false};
  bool had_button_ = false;
  std::wstring text_;
  std::thread thread_;
};

// ---- scratch state for the whole program ------------------------------------------------------

// A scratch root for the whole run: the temporary folder of this process and its children (so the
// uninstaller's copies and the temporary data folders land there) and the roaming and local
// application-data folders. The user's own values and environment come back afterwards.
class ScratchProfile : public ::testing::Environment {
 public:
  static inline fs::path root;
  static fs::path temp() { return root / L"tmp"; }
  static fs::path roaming() { return root / L"Roaming"; }
  static fs::path local() { return root / L"Local"; }
  // The machine's web-address handler for the whole run: one that cannot start unless a test
  // makes the stand-in browser the default browser.
  static inline std::unique_ptr<ScopedHttpHandler> http_handler;

  void SetUp() override {
    wchar_t temp_path[MAX_PATH + 1] = {};
    ::GetTempPathW(MAX_PATH + 1, temp_path);
    root = fs::path(temp_path) / to_wide("qora-programs-" + new_random_id());
    for (const fs::path& folder : {temp(), roaming(), local()}) fs::create_directories(folder);
    for (const wchar_t* name : {L"TMP", L"TEMP"}) {
      temp_variables_.push_back(std::make_unique<testing::ScopedVariable>(name, temp().c_str()));
    }
    shell_folders_.point(L"AppData", roaming());
    shell_folders_.point(L"Local AppData", local());
    http_handler = std::make_unique<ScopedHttpHandler>();
  }

  void TearDown() override {
    http_handler.reset();
    shell_folders_.restore();
    temp_variables_.clear();
    end_processes_in(root);
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

 private:
  ScopedShellFolders shell_folders_;
  std::vector<std::unique_ptr<testing::ScopedVariable>> temp_variables_;
};

// Every test starts with nothing installed and the runtime registered, in a folder of its own,
// and leaves no key, process or file behind.
class Programs : public ::testing::Test {
 protected:
  void SetUp() override {
    remove_product_keys();
    register_runtime();
    base_ = ScratchProfile::root / to_wide("case-" + new_random_id());
    folder_ = base_ / L"QORA Demo" / L"My  App";
    fs::create_directories(base_);
  }

  void TearDown() override {
    end_processes_in(ScratchProfile::root);
    remove_product_keys();
    remove_runtime();
    std::error_code ignored;
    for (ShortcutKind kind : all_shortcut_kinds) {
      if (auto path = shortcut_path(kind)) fs::remove(*path, ignored);
    }
    fs::remove_all(base_, ignored);
    for (const auto& entry : fs::directory_iterator(ScratchProfile::temp(), ignored)) {
      fs::remove_all(entry.path(), ignored);
    }
  }

  static void remove_product_keys() {
    ::RegDeleteTreeW(HKEY_CURRENT_USER, uninstall_key);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, publisher_key);
  }

  std::string dir_switch() const { return "/D=" + path_to_utf8(folder_); }

  // A silent install into the test's folder that must succeed.
  void install(std::vector<std::string> switches = {"/S"}) {
    switches.push_back(dir_switch());
    ASSERT_EQ(run(setup_program(), switches), 0);
    ASSERT_TRUE(fs::is_regular_file(folder_ / L"QORA.exe"));
  }

  bool installed() const { return fs::exists(folder_ / L"QORA.exe") || key_exists(uninstall_key); }

  // The folders "QORA-uninstall-" + 32 hex digits that the uninstaller left in the temporary folder.
  static std::vector<fs::path> uninstaller_copies() {
    std::vector<fs::path> copies;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(ScratchProfile::temp(), ignored)) {
      if (std::regex_match(path_to_utf8(entry.path().filename()), std::regex("QORA-uninstall-[0-9a-f]{32}"))) {
        copies.push_back(entry.path());
      }
    }
    return copies;
  }

  // A "qora-webview2-" work folder of the bootstrap left in the temporary folder.
  static bool work_folder_left() {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(ScratchProfile::temp(), ignored)) {
      if (entry.path().filename().wstring().starts_with(L"qora-webview2-")) return true;
    }
    return false;
  }

  fs::path base_;
  fs::path folder_;
};

// The known folders' scratch root is made first, so that it lies outside the scratch temporary
// folder that each test empties.
const auto* const known_folders_environment = ::testing::AddGlobalTestEnvironment(new ScratchKnownFolders);
const auto* const profile_environment = ::testing::AddGlobalTestEnvironment(new ScratchProfile);

// The kind's shortcut file; a failure when its known folder cannot be resolved.
fs::path shortcut_file(ShortcutKind kind) {
  const auto path = shortcut_path(kind);
  if (!path) ADD_FAILURE() << "no shortcut folder for kind " << static_cast<int>(kind);
  return path.value_or(fs::path());
}

bool shortcut_to(ShortcutKind kind, const fs::path& exe) {
  const auto path = shortcut_path(kind);
  if (!path) return false;
  const auto info = read_shortcut(*path);
  return info && paths_equal(path_from_utf8(info->target), exe);
}

// Catches a silent install that splits or trims a folder with blanks, misses files or the record,
// registers wrong uninstall values, makes the wrong shortcuts, or does not start the app on "/R".
TEST_F(Programs, SilentInstallIntoAFolderWithBlanks) {
  install({"/S", "/R"});
  const fs::path exe = folder_ / L"QORA.exe";
  for (const wchar_t* file : {L"QORA.exe", L"uninstall.exe", L"install.json", L"ludusavi\\ludusavi.exe",
                              L"extension\\manifest.json"}) {
    EXPECT_TRUE(fs::is_regular_file(folder_ / file)) << path_to_utf8(fs::path(file));
  }

  const std::wstring folder = folder_.wstring();
  EXPECT_EQ(read_text(uninstall_key, L"DisplayName"), L"QORA");
  EXPECT_EQ(read_text(uninstall_key, L"DisplayVersion"), to_wide(product::version));
  EXPECT_EQ(read_text(uninstall_key, L"InstallLocation"), folder);
  EXPECT_EQ(read_text(uninstall_key, L"DisplayIcon"), L"\"" + folder + L"\\QORA.exe\"");
  EXPECT_EQ(read_text(uninstall_key, L"UninstallString"), L"\"" + folder + L"\\uninstall.exe\"");
  EXPECT_EQ(read_text(uninstall_key, L"QuietUninstallString"), L"\"" + folder + L"\\uninstall.exe\" /S");
  EXPECT_EQ(read_text(product_key, L""), folder);

  EXPECT_TRUE(shortcut_to(ShortcutKind::Desktop, exe));
  EXPECT_TRUE(shortcut_to(ShortcutKind::StartMenu, exe));
  EXPECT_FALSE(fs::exists(shortcut_file(ShortcutKind::Startup)));
  EXPECT_EQ(read_shortcut_choice_values(), (std::array<std::uint32_t, 3>{2, 2, 0}));

  EXPECT_EQ(ids_running_in(folder_).size(), 1u) << "the app started by /R";
}

// Catches an update that closes the running app, needs the runtime (missing here), applies the
// default shortcut plan instead of keeping the user's choices, or starts the app despite "/LIVE".
TEST_F(Programs, LiveUpdateLeavesTheAppRunningAndKeepsTheShortcuts) {
  install();
  // The user deleted the desktop shortcut since: an update must not force it back.
  ASSERT_TRUE(fs::remove(shortcut_file(ShortcutKind::Desktop)));
  // A file lost since: the update must put it back, so it really ran.
  ASSERT_TRUE(fs::remove(folder_ / L"extension" / L"manifest.json"));
  Child app = start_app_at(folder_ / L"QORA.exe");
  ASSERT_TRUE(running(app));
  remove_runtime();

  EXPECT_EQ(run(setup_program(), {"/S", "/UPDATE", "/LIVE", "/R", dir_switch()}), 0);
  EXPECT_TRUE(running(app)) << "the running app was closed";
  EXPECT_EQ(ids_running_in(folder_), std::vector<DWORD>{app.id}) << "an app was started despite /LIVE";
  EXPECT_TRUE(fs::is_regular_file(folder_ / L"QORA.exe"));
  EXPECT_TRUE(fs::is_regular_file(folder_ / L"extension" / L"manifest.json"));
  EXPECT_FALSE(fs::exists(shortcut_file(ShortcutKind::Desktop)));
  EXPECT_TRUE(shortcut_to(ShortcutKind::StartMenu, folder_ / L"QORA.exe"));
  EXPECT_EQ(read_shortcut_choice_values(), (std::array<std::uint32_t, 3>{0, 2, 0}));
}

// Catches a silent install that skips the missing runtime or goes on after a failed bootstrap,
// and a work folder left behind. Child processes under Wine get the system's own "SystemRoot",
// so no stand-in tools can be put in front of them: Wine has no "curl.exe" and its PowerShell
// writes no file, so the download fails here. The live update above relies on this: it could
// not end with 0 had it tried the bootstrap.
TEST_F(Programs, SilentInstallWithoutTheRuntimeTriesTheBootstrap) {
  remove_runtime();
  EXPECT_EQ(run(setup_program(), {"/S", dir_switch()}), 1);
  EXPECT_FALSE(installed());
  EXPECT_FALSE(work_folder_left());
}

// Catches a drive-root folder accepted, or checked only after running programs were asked to
// close (a stand-in anywhere on that drive lies inside it and listens for the quit request).
TEST_F(Programs, DriveRootFolderEndsWith1BeforeClosingAnything) {
  Child app = start_app_at(base_ / L"elsewhere" / L"QORA.exe");
  ASSERT_TRUE(running(app));
  EXPECT_EQ(run(setup_program(), {"/S", "/D=C:\\"}), 1);
  EXPECT_TRUE(running(app)) << "a program was asked to close";
  EXPECT_FALSE(key_exists(uninstall_key));
}

// Catches a forbidden folder accepted in a spelling that Windows opens as that folder (a "\\?\"
// prefix, a trailing dot or blank): the silent run then closed and terminated every program
// running below the system folder. Each must end with 1, close nothing and write nothing there.
TEST_F(Programs, SystemFolderInAnotherSpellingEndsWith1BeforeClosingAnything) {
  const fs::path system_root = windows_path(to_utf8(environment_variable(L"SystemRoot").value_or(L"C:\\windows")));
  const fs::path own = system_root / to_wide("qora-test-" + new_random_id());
  Child app = start_app_at(own / L"QORA.exe");
  ASSERT_TRUE(running(app));
  const std::string root = path_to_utf8(system_root);
  for (const std::string& spelling : {"\\\\?\\" + root, root + ".", root + " \\", "\\\\.\\" + root + "\\"}) {
    EXPECT_EQ(run(setup_program(), {"/S", "/D=" + spelling}), 1) << spelling;
    EXPECT_TRUE(running(app)) << "a program was asked to close by /D=" << spelling;
  }
  EXPECT_FALSE(fs::exists(system_root / L"install.json"));
  EXPECT_FALSE(key_exists(uninstall_key));
  ::TerminateProcess(app.process.get(), 0);
  ::WaitForSingleObject(app.process.get(), 5000);
  std::error_code ignored;
  fs::remove_all(own, ignored);
}

// Catches a silent run closing programs in a folder that holds no installation of ours: a tool
// running from "Work\tools" was terminated by "/D=...\Work" although nothing of ours was ever
// there. The run closes nothing, and the install run refuses to write while it runs there.
TEST_F(Programs, FolderWithoutAnInstallationClosesNothing) {
  const fs::path work = base_ / L"Work";
  Child tool = start_app_at(work / L"tools" / L"helper.exe");
  ASSERT_TRUE(running(tool));
  EXPECT_EQ(run(setup_program(), {"/S", "/D=" + path_to_utf8(work)}), 1);
  EXPECT_TRUE(running(tool)) << "a program outside any installation was closed";
  EXPECT_FALSE(fs::exists(work / L"QORA.exe"));
}

// Catches a second setup that runs while another holds the guard.
TEST_F(Programs, SecondSetupEndsWith3) {
  MutexHandle held(::CreateMutexW(nullptr, TRUE, setup_mutex));
  ASSERT_TRUE(held);
  EXPECT_EQ(run(setup_program(), {"/S", dir_switch()}), 3);
  EXPECT_FALSE(installed());
}

// Catches a registered command that does not split into the installed uninstaller and "/S", an
// uninstall that does not go through a relaunched copy (only the copy takes the guard, so a held
// guard gives 3 only through it), an exit code lost on its way back, and anything left behind.
TEST_F(Programs, QuietUninstallStringRemovesThroughTheRelaunchedCopy) {
  install();
  const auto quiet = read_text(uninstall_key, L"QuietUninstallString");
  ASSERT_TRUE(quiet);
  const std::vector<CommandArgument> parts = split_command_line(to_utf8(*quiet));
  ASSERT_EQ(parts.size(), 2u);
  const fs::path program = path_from_utf8(parts[0].text);
  EXPECT_TRUE(paths_equal(program, folder_ / L"uninstall.exe")) << parts[0].text;
  EXPECT_EQ(parts[1].text, "/S");

  {
    MutexHandle held(::CreateMutexW(nullptr, TRUE, setup_mutex));
    ASSERT_TRUE(held);
    EXPECT_EQ(finish(start(program, {}, nullptr, &*quiet)), 3);
    wait_for_processes_in(ScratchProfile::temp());
  }
  EXPECT_TRUE(fs::is_regular_file(folder_ / L"QORA.exe"));
  EXPECT_TRUE(key_exists(uninstall_key));
  const std::vector<fs::path> first_copies = uninstaller_copies();
  ASSERT_EQ(first_copies.size(), 1u);

  // The copy waits up to 60 s for the installed copy to end: an installed copy that waited for
  // the copy's end instead of reading its report would take that long.
  EXPECT_EQ(finish(start(program, {}, nullptr, &*quiet), 45s), 0);
  wait_for_processes_in(ScratchProfile::temp());
  EXPECT_FALSE(fs::exists(folder_)) << "install folder left";
  EXPECT_FALSE(key_exists(uninstall_key));
  EXPECT_FALSE(fs::exists(shortcut_file(ShortcutKind::Desktop)));
  EXPECT_FALSE(fs::exists(shortcut_file(ShortcutKind::StartMenu)));
  EXPECT_TRUE(key_exists(product_key)) << "the settings go only with /PURGE";
  // The earlier copy was removed before the new one was made; the new one stays until the next.
  const std::vector<fs::path> copies = uninstaller_copies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_NE(copies[0], first_copies[0]);
  EXPECT_TRUE(fs::is_regular_file(copies[0] / L"uninstall.exe"));
}

// Catches "/PURGE" lost when the installed copy relaunches itself, data removed without it, and
// a purge that reaches beyond the product's own data.
TEST_F(Programs, PurgeAlsoRemovesTheDataFolders) {
  const std::vector<fs::path> data = {
      ScratchProfile::roaming() / L"Nordvale" / L"Velmora" / L"settings.json",
      ScratchProfile::roaming() / L"QORA" / L"state.json",
      ScratchProfile::roaming() / L"com.nordvale.velmora" / L"EBWebView" / L"Local State",
      ScratchProfile::local() / L"Nordvale" / L"Velmora" / L"data" / L"saves.db",
      ScratchProfile::local() / L"Velmora" / L"cache.bin",
      ScratchProfile::temp() / L"QORA" / L"update.tmp",
  };
  const fs::path foreign = ScratchProfile::roaming() / L"Nordvale" / L"Other" / L"keep.txt";
  for (const bool purge : {false, true}) {
    SCOPED_TRACE(purge ? "/S /PURGE" : "/S");
    install();
    for (const fs::path& file : data) {
      fs::create_directories(file.parent_path());
      std::ofstream(file) << "user data";
    }
    fs::create_directories(foreign.parent_path());
    std::ofstream(foreign) << "another product";

    std::vector<std::string> switches = {"/S"};
    if (purge) switches.push_back("/PURGE");
    EXPECT_EQ(run(folder_ / L"uninstall.exe", switches), 0);
    wait_for_processes_in(ScratchProfile::temp());
    EXPECT_FALSE(fs::exists(folder_ / L"QORA.exe"));
    for (const fs::path& file : data) EXPECT_EQ(fs::exists(file.parent_path()), !purge) << path_to_utf8(file);
    EXPECT_EQ(key_exists(product_key), !purge);
    EXPECT_TRUE(fs::exists(foreign));
  }
}

// Catches a copy started by hand that wants a parent: one that prints a report nobody reads,
// waits for a parent that does not exist, or does not remove the folder it was given.
TEST_F(Programs, RelaunchedCopyStartedByHandWorksQuietly) {
  install();
  const fs::path copy = base_ / L"by hand" / L"uninstall.exe";
  fs::create_directories(copy.parent_path());
  fs::copy_file(uninstall_program(), copy);
  const fs::path output = base_ / L"output.txt";

  Child child = start(copy, {"/S", "_?=" + path_to_utf8(folder_)}, &output);
  // A copy that waited for a parent would take 60 s.
  EXPECT_EQ(finish(child, 45s), 0);
  EXPECT_TRUE(fs::exists(output));
  EXPECT_EQ(fs::file_size(output), 0u) << "it printed something";
  EXPECT_FALSE(fs::exists(folder_ / L"QORA.exe"));
  EXPECT_FALSE(key_exists(uninstall_key));
  EXPECT_TRUE(uninstaller_copies().empty()) << "the copy relaunched itself again";
}

// Catches the relaunched copy showing "already running" before it reports 3: the installed copy,
// and whatever waits for it, would wait until somebody closed the box.
TEST_F(Programs, AlreadyRunningIsReportedBeforeTheBoxIsClosed) {
  install();
  MutexHandle held(::CreateMutexW(nullptr, TRUE, setup_mutex));
  ASSERT_TRUE(held);
  const int code = finish(start(folder_ / L"uninstall.exe", {}), 30s);
  HWND box = wait_for_box(L"QORA", 30s);
  ASSERT_TRUE(box);
  const std::wstring text = box_text(box);
  ::PostMessageW(box, WM_COMMAND, IDOK, 0);
  wait_for_processes_in(ScratchProfile::temp());
  EXPECT_EQ(code, 3) << "the box was still open";
  EXPECT_EQ(text, L"Setup is already running.");
  EXPECT_TRUE(fs::is_regular_file(folder_ / L"QORA.exe"));
}

// Catches a process named by "--parent=" that is not the folder's own "uninstall.exe" being
// trusted as the waiting installed copy: spared from closing when it runs from the folder, or
// waited for (up to 60 s) when it runs elsewhere (here: this test program).
TEST_F(Programs, UnverifiedParentIsNeitherSparedNorWaitedFor) {
  const fs::path copy = base_ / L"by hand" / L"uninstall.exe";
  fs::create_directories(copy.parent_path());
  fs::copy_file(uninstall_program(), copy);
  for (const bool inside : {true, false}) {
    SCOPED_TRACE(inside ? "parent in the folder" : "parent elsewhere");
    install();
    Child app = inside ? start_app_at(folder_ / L"QORA.exe") : Child{};
    const DWORD parent = inside ? app.id : ::GetCurrentProcessId();
    if (inside) {
      ASSERT_TRUE(running(app));
    }
    const fs::path output = base_ / L"output.txt";
    Child child = start(copy, {"/S", "--parent=" + std::to_string(parent), "_?=" + path_to_utf8(folder_)}, &output);
    EXPECT_EQ(finish(child, 45s), 0);
    if (inside) {
      EXPECT_FALSE(running(app)) << "the parent in the folder was spared";
    }
    EXPECT_FALSE(fs::exists(folder_ / L"QORA.exe"));
  }
}

// Catches the registered installation being removed by an uninstaller that lies in another
// installation: the folder the uninstaller runs from is searched first.
TEST_F(Programs, UninstallerRemovesTheInstallationItLiesIn) {
  install();
  const fs::path registered = base_ / L"Later  Install";
  ASSERT_EQ(run(setup_program(), {"/S", "/D=" + path_to_utf8(registered)}), 0);
  ASSERT_EQ(read_text(product_key, L""), registered.wstring());
  EXPECT_EQ(run(folder_ / L"uninstall.exe", {"/S"}), 0);
  wait_for_processes_in(ScratchProfile::temp());
  EXPECT_FALSE(fs::exists(folder_ / L"QORA.exe"));
  EXPECT_TRUE(fs::is_regular_file(registered / L"QORA.exe"));
  EXPECT_TRUE(fs::is_regular_file(registered / L"uninstall.exe"));
}

// Whether `value`, a handle number in `process`, names the same file as `file` does here.
bool names_same_file(HANDLE process, HANDLE value, HANDLE file) {
  const auto final_path = [](HANDLE h) {
    std::wstring path(32768, L'\0');
    path.resize(::GetFinalPathNameByHandleW(h, path.data(), static_cast<DWORD>(path.size()), 0));
    return path;
  };
  ProcessHandle copy;
  if (!::DuplicateHandle(process, value, ::GetCurrentProcess(), copy.put(), 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return false;
  }
  const std::wstring path = final_path(copy.get());
  return !path.empty() && path == final_path(file);
}

// Catches the relaunched copy inheriting every inheritable handle of the installed copy (a pipe
// of whoever started the uninstaller would stay open in it and in what it starts). The marker's
// handle is inheritable and the installed copy got it by plain inheritance; the relaunched copy,
// kept alive by its question box, must not have it.
TEST_F(Programs, RelaunchedCopyInheritsOnlyItsOwnHandles) {
  install();
  remove_runtime();
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  FileHandle marker(::CreateFileW((base_ / L"marker.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                  CREATE_ALWAYS, 0, nullptr));
  ASSERT_TRUE(marker);
  const fs::path output = base_ / L"output.txt";
  Child installed = start(folder_ / L"uninstall.exe", {}, &output);
  HWND box = wait_for_box(L"Uninstall QORA", 60s);
  ASSERT_TRUE(box);
  const std::vector<RunningCopy> copies = find_running_copies(ScratchProfile::temp());
  ASSERT_EQ(copies.size(), 1u);
  ProcessHandle relaunched(::OpenProcess(PROCESS_DUP_HANDLE, FALSE, copies[0].process_id));
  ASSERT_TRUE(relaunched);
  const bool installed_has = names_same_file(installed.process.get(), marker.get(), marker.get());
  const bool relaunched_has = names_same_file(relaunched.get(), marker.get(), marker.get());
  ::PostMessageW(box, WM_COMMAND, IDNO, 0);
  EXPECT_EQ(finish(installed, 60s), 2);
  wait_for_processes_in(ScratchProfile::temp());
  EXPECT_TRUE(installed_has) << "control: the installed copy was meant to inherit the marker";
  EXPECT_FALSE(relaunched_has);
}

// Catches the not-installed warning missing or worded wrongly, a wrong exit code, and a temporary
// copy made although there is nothing to remove.
TEST_F(Programs, UninstallerWithoutAnInstallationSaysSo) {
  const fs::path lone = base_ / L"lone" / L"uninstall.exe";
  fs::create_directories(lone.parent_path());
  fs::copy_file(uninstall_program(), lone);
  BoxAnswer answer(L"QORA", IDOK);
  const int code = finish(start(lone, {}), 60s);
  answer.stop();
  EXPECT_EQ(code, 1);
  ASSERT_TRUE(answer.seen());
  EXPECT_TRUE(answer.had_button());
  EXPECT_EQ(answer.text(), L"QORA is not installed.");
  EXPECT_TRUE(uninstaller_copies().empty());
}

// Catches the question missing when the runtime is, No removing anything or ending with another
// code than 2, and Yes not removing the installation.
TEST_F(Programs, UninstallQuestionWithoutTheRuntime) {
  for (const int button : {IDNO, IDYES}) {
    SCOPED_TRACE(button == IDYES ? "Yes" : "No");
    if (!fs::exists(folder_ / L"QORA.exe")) install();
    remove_runtime();
    BoxAnswer answer(L"Uninstall QORA", button);
    const int code = finish(start(folder_ / L"uninstall.exe", {}), 120s);
    answer.stop();
    wait_for_processes_in(ScratchProfile::temp());
    ASSERT_TRUE(answer.seen());
    EXPECT_TRUE(answer.had_button());
    EXPECT_EQ(answer.text(), L"Remove QORA from this PC?");
    if (button == IDNO) {
      EXPECT_EQ(code, 2);
      EXPECT_TRUE(fs::is_regular_file(folder_ / L"QORA.exe"));
      EXPECT_TRUE(key_exists(uninstall_key));
      EXPECT_TRUE(shortcut_to(ShortcutKind::Desktop, folder_ / L"QORA.exe"));
    } else {
      EXPECT_EQ(code, 0);
      EXPECT_FALSE(fs::exists(folder_));
      EXPECT_FALSE(key_exists(uninstall_key));
    }
  }
}

// Catches a window run that goes on without the runtime, or installs anything after the answer No.
TEST_F(Programs, SetupRuntimeQuestionAnsweredNoEndsWith2) {
  remove_runtime();
  BoxAnswer answer(L"QORA Setup", IDNO);
  const int code = finish(start(setup_program(), {dir_switch()}), 60s);
  answer.stop();
  ASSERT_TRUE(answer.seen());
  EXPECT_TRUE(answer.had_button());
  EXPECT_EQ(answer.text(), L"QORA needs the Microsoft Edge WebView2 Runtime, which is not on this PC yet.\n\n"
                           L"Download and install it from Microsoft now?");
  EXPECT_EQ(code, 2);
  EXPECT_FALSE(installed());
  EXPECT_FALSE(fs::exists(folder_));
}

// ---- the run log ------------------------------------------------------------------------------

// The log's records in file order; a failure for a line that is not one JSON object with the
// time, the process id and the event.
std::vector<nlohmann::json> read_log(const fs::path& file) {
  std::vector<nlohmann::json> records;
  std::ifstream in(file, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    static const std::regex utc_time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    const bool whole = record.is_object() && record.contains("time") && record.contains("pid") &&
                       record.contains("event") && record.at("time").is_string() &&
                       std::regex_match(record.at("time").get<std::string>(), utc_time);
    EXPECT_TRUE(whole) << line;
    if (whole) records.push_back(std::move(record));
  }
  return records;
}

// The records of one program ("setup", "uninstall"), grouped by process in the order each started.
std::vector<std::vector<nlohmann::json>> processes_of(const std::vector<nlohmann::json>& records,
                                                      const std::string& program) {
  std::vector<std::uint64_t> pids;
  for (const auto& r : records) {
    if (r.at("event") == "start" && r.at("program") == program) pids.push_back(r.at("pid").get<std::uint64_t>());
  }
  std::vector<std::vector<nlohmann::json>> grouped(pids.size());
  for (const auto& r : records) {
    const auto at = std::find(pids.begin(), pids.end(), r.at("pid").get<std::uint64_t>());
    if (at != pids.end()) grouped[static_cast<std::size_t>(at - pids.begin())].push_back(r);
  }
  return grouped;
}

std::vector<nlohmann::json> events_named(const std::vector<nlohmann::json>& records, const std::string& event) {
  std::vector<nlohmann::json> found;
  for (const auto& r : records) {
    if (r.at("event") == event) found.push_back(r);
  }
  return found;
}

// Each stage entered and left, in the order entered; a failure for one entered but never left.
std::vector<std::string> stages_of(const std::vector<nlohmann::json>& records) {
  std::vector<std::string> entered, left;
  for (const auto& r : records) {
    if (r.at("event") == "stage") entered.push_back(r.at("stage").get<std::string>());
    if (r.at("event") == "stageEnd") {
      left.push_back(r.at("stage").get<std::string>());
      EXPECT_TRUE(r.at("durationMs").is_number_unsigned()) << r.dump();
    }
  }
  EXPECT_EQ(entered, left);
  return entered;
}

std::optional<int> exit_code_of(const std::vector<nlohmann::json>& records) {
  const auto exits = events_named(records, "exit");
  if (exits.size() != 1 || exits.back() != records.back()) return std::nullopt;
  return exits.back().at("code").get<int>();
}

// Catches a run log that misses a stage or its end, counts the files wrongly, loses the exit code
// or the application it closed, truncates what the setup wrote when the uninstaller opens it, or
// lacks the relaunched copy's lines (the log switch not forwarded, or the copy unable to share
// the file with the installed copy that still holds it); the log lies in a folder with blanks.
TEST_F(Programs, RunLogFollowsASilentInstallAndUninstall) {
  const fs::path log = base_ / L"my logs" / L"run.log";
  fs::create_directories(log.parent_path());
  install({"/S", "/LOG=" + path_to_utf8(log)});
  std::ifstream record_file(folder_ / L"install.json");
  const std::size_t installed_files = nlohmann::json::parse(record_file).at("files").size();
  record_file.close();
  ASSERT_GT(installed_files, 2u);
  // What the uninstall can remove while it runs: every file but the installed uninstaller, which
  // waits for its copy and goes after the run.
  std::uint64_t removable_bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder_)) {
    if (entry.is_regular_file() && entry.path().filename() != L"uninstall.exe") removable_bytes += entry.file_size();
  }
  Child app = start_app_at(folder_ / L"QORA.exe");
  ASSERT_TRUE(running(app));
  EXPECT_EQ(run(folder_ / L"uninstall.exe", {"/S", "/LOG=" + path_to_utf8(log)}), 0);
  wait_for_processes_in(ScratchProfile::temp());
  ASSERT_FALSE(fs::exists(folder_));

  const std::vector<nlohmann::json> records = read_log(log);
  const auto setups = processes_of(records, "setup");
  ASSERT_EQ(setups.size(), 1u);
  const auto& setup = setups[0];
  EXPECT_EQ(setup.front().at("version"), product::version);
  EXPECT_EQ(setup.front().at("options").at("silent"), true);
  EXPECT_EQ(setup.front().at("options").at("log"), path_to_utf8(log));
  const auto folder = events_named(setup, "folder");
  ASSERT_EQ(folder.size(), 1u);
  EXPECT_EQ(folder[0].at("path"), path_to_utf8(folder_));
  EXPECT_EQ(folder[0].at("why"), "switch");
  EXPECT_EQ(stages_of(setup),
            (std::vector<std::string>{"preparing", "copying", "registering", "shortcuts", "finishing"}));
  const auto files = events_named(setup, "files");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].at("placed"), installed_files);
  EXPECT_GT(files[0].at("bytes").get<std::uint64_t>(), 0u);
  const auto registered = events_named(setup, "registered");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].at("key"), "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velmora");
  EXPECT_EQ(registered[0].at("version"), product::version);
  EXPECT_TRUE(events_named(setup, "failure").empty());
  EXPECT_EQ(exit_code_of(setup), 0);

  const auto uninstalls = processes_of(records, "uninstall");
  ASSERT_EQ(uninstalls.size(), 2u) << "the installed copy and the relaunched one";
  const auto& installed_copy = uninstalls[0];
  const auto& relaunched = uninstalls[1];
  EXPECT_EQ(events_named(installed_copy, "folder").at(0).at("why"), "uninstaller");
  EXPECT_EQ(events_named(installed_copy, "relaunched").size(), 1u);
  EXPECT_EQ(exit_code_of(installed_copy), 0);
  EXPECT_EQ(relaunched.front().at("options").at("log"), path_to_utf8(log));
  const auto installed_dir = relaunched.front().at("options").at("installedDir").get<std::string>();
  EXPECT_TRUE(paths_equal(path_from_utf8(installed_dir), folder_));
  EXPECT_EQ(events_named(relaunched, "folder").at(0).at("why"), "switch");
  // The application closed when asked; the installed uninstaller, spared, is not among them.
  const auto closed = events_named(relaunched, "appsClosed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].at("names"), nlohmann::json::array({"QORA.exe"}));
  EXPECT_EQ(closed[0].at("terminated"), false);
  EXPECT_EQ(closed[0].at("closed"), true);
  EXPECT_EQ(stages_of(relaunched),
            (std::vector<std::string>{"closingApp", "preparing", "shortcuts", "removingFiles", "registering",
                                      "finishing"}));
  const auto removed = events_named(relaunched, "files");
  ASSERT_EQ(removed.size(), 1u);
  // The record's files and the record itself.
  EXPECT_EQ(removed[0].at("removed").get<std::size_t>() + removed[0].at("leftForCleanup").get<std::size_t>(),
            installed_files + 1);
  EXPECT_EQ(removed[0].at("leftForCleanup"), 1);
  EXPECT_EQ(removed[0].at("bytes"), removable_bytes);
  EXPECT_EQ(exit_code_of(relaunched), 0);
}

// Catches a refused folder that leaves no reason in the log: the text the user would be shown and
// the exit code, after the folder and the reason it was chosen.
TEST_F(Programs, RunLogHoldsTheRefusal) {
  const fs::path log = base_ / L"run.log";
  EXPECT_EQ(run(setup_program(), {"/S", "/LOG=" + path_to_utf8(log), "/D=C:\\"}), 1);
  const auto records = read_log(log);
  const std::vector<std::string> expected_events = {"start", "folder", "failure", "exit"};
  std::vector<std::string> events;
  for (const auto& r : records) events.push_back(r.at("event").get<std::string>());
  EXPECT_EQ(events, expected_events);
  ASSERT_EQ(records.size(), expected_events.size());
  EXPECT_EQ(records[1].at("path"), "C:\\");
  EXPECT_EQ(records[2].at("text"), "Choose a full folder path, not a drive root.");
  EXPECT_EQ(records[3].at("code"), 1);
}

// Catches folder names that Windows trims or refuses reaching the disk: a switch typed after
// "/D=" ("/D=...\QORA /LOG=...\qora.log", typed as it is, not quoted) becomes part of the folder
// and once made "...\QORA" before failing; a blank at the end of a middle name failed with "Path
// not found" and left the empty parent. Each ends with 1, its reason in the log, nothing created.
TEST_F(Programs, FolderNamesThatWindowsTrimsEndWith1AndCreateNothing) {
  const fs::path place = base_ / L"place";
  fs::create_directories(place);
  const fs::path log = base_ / L"run.log";
  const std::string switch_typed_after = path_to_utf8(place / L"QORA") + " /LOG=" + path_to_utf8(base_ / L"qora.log");
  const std::string blank_in_middle = path_to_utf8(place / L"Apps ") + "\\QORA";
  for (const std::string& folder : {switch_typed_after, blank_in_middle}) {
    const std::wstring line = L"\"" + setup_program().wstring() + L"\" /S \"/LOG=" + log.wstring() + L"\" /D=" +
                              to_wide(folder);
    EXPECT_EQ(finish(start(setup_program(), {}, nullptr, &line)), 1) << folder;
  }
  EXPECT_TRUE(fs::is_empty(place)) << "a folder was made";
  EXPECT_FALSE(fs::exists(base_ / L"qora.log"));
  const auto failures = events_named(read_log(log), "failure");
  ASSERT_EQ(failures.size(), 2u);
  for (const auto& failure : failures) {
    EXPECT_EQ(failure.at("text"), "Folder names cannot end with a dot or a space, or contain < > : \" | ? or *.");
  }
  EXPECT_FALSE(key_exists(uninstall_key));
}

std::string file_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Catches a damaged payload that leaves no reason in the log, ends with another code than 1, or
// leaves files in the folder (the folders the run made may stay): a copy of the setup carries its
// payload with one byte changed in the middle, which the decoder meets only after many files have
// been written.
TEST_F(Programs, RunLogHoldsADamagedPayloadsFailure) {
  std::string image = file_bytes(setup_program());
  const std::string blob = file_bytes(windows_path(QORA_PAYLOAD_FILE));
  ASSERT_GT(blob.size(), 1000u);
  const std::size_t at = image.find(blob);
  ASSERT_NE(at, std::string::npos) << "the setup carries the payload as it was packed";
  image[at + blob.size() / 2] = static_cast<char>(image[at + blob.size() / 2] ^ 0x55);
  const fs::path damaged = base_ / L"damaged setup.exe";
  { std::ofstream(damaged, std::ios::binary) << image; }

  const fs::path log = base_ / L"run.log";
  EXPECT_EQ(run(damaged, {"/S", "/LOG=" + path_to_utf8(log), dir_switch()}), 1);
  const auto records = read_log(log);
  const auto failures = events_named(records, "failure");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(failures[0].at("text").get<std::string>().starts_with("The setup file is damaged: ")) << failures[0];
  EXPECT_EQ(stages_of(records).back(), "copying");
  EXPECT_EQ(exit_code_of(records), 1);
  EXPECT_FALSE(installed());
  std::vector<std::string> left;
  if (fs::exists(folder_)) {
    for (const auto& entry : fs::recursive_directory_iterator(folder_)) {
      if (!entry.is_directory()) left.push_back(path_to_utf8(entry.path()));
    }
  }
  EXPECT_EQ(left, std::vector<std::string>{});
}

// Catches a log that cannot be opened changing the run: a failed install or uninstall, another
// exit code, or a log written into a file that another process holds without sharing.
TEST_F(Programs, RunLogThatCannotBeOpenedChangesNothing) {
  const fs::path held_file = base_ / L"held.log";
  { std::ofstream(held_file, std::ios::binary) << "held\n"; }
  FileHandle held(
      ::CreateFileW(held_file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(held);
  for (const fs::path& log : {base_ / L"missing folder" / L"run.log", held_file}) {
    const std::string log_switch = "/LOG=" + path_to_utf8(log);
    install({"/S", log_switch});
    EXPECT_EQ(run(folder_ / L"uninstall.exe", {"/S", log_switch}), 0) << path_to_utf8(log);
    wait_for_processes_in(ScratchProfile::temp());
    EXPECT_FALSE(installed()) << path_to_utf8(log);
  }
  EXPECT_FALSE(fs::exists(base_ / L"missing folder"));
  held.reset();
  std::ifstream in(held_file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "held\n");
}

// ---- /VERIFY ----------------------------------------------------------------------------------

// True when the folder's record holds a hash and a size for every file, as the setup writes them.
bool record_has_hashes(const fs::path& folder) {
  std::ifstream in(folder / L"install.json", std::ios::binary);
  const nlohmann::ordered_json record = nlohmann::ordered_json::parse(in, nullptr, false);
  if (!record.is_object() || !record.contains("files") || !record.contains("sha256") || !record.contains("sizes")) {
    return false;
  }
  const std::size_t files = record.at("files").size();
  return files > 0 && record.at("sha256").size() == files && record.at("sizes").size() == files;
}

// Every entry below the folder with its size, times and attributes.
using Snapshot = std::map<std::wstring, std::tuple<std::uintmax_t, std::uint64_t, std::uint64_t, DWORD>>;
Snapshot snapshot(const fs::path& root) {
  Snapshot out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    EXPECT_TRUE(::GetFileAttributesExW(entry.path().c_str(), GetFileExInfoStandard, &data));
    const auto time = [](FILETIME t) { return (std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; };
    out[entry.path().wstring()] = {entry.is_regular_file() ? entry.file_size() : 0, time(data.ftCreationTime),
                                   time(data.ftLastWriteTime), data.dwFileAttributes};
  }
  return out;
}

// The registry values that an install writes, as text.
std::vector<std::optional<std::wstring>> product_values() {
  std::vector<std::optional<std::wstring>> out;
  for (const wchar_t* name : {L"DisplayName", L"DisplayVersion", L"InstallLocation", L"UninstallString"}) {
    out.push_back(read_text(uninstall_key, name));
  }
  out.push_back(read_text(product_key, L""));
  return out;
}

std::vector<std::pair<std::string, std::string>> damaged_files_of(const std::vector<nlohmann::json>& records) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : events_named(records, "verifyFile")) {
    out.emplace_back(r.at("path").get<std::string>(), r.at("problem").get<std::string>());
  }
  return out;
}

// Catches "/VERIFY" reporting an intact installation as damaged or missing damage (a flipped byte
// deep in a large file, a missing file, a folder in a file's place), logging other counts or
// problems, ending with other codes, finding another folder than "/D=" or the registered one, and
// any change it makes: a file, a time stamp, a registry value, or a window's data folder. The
// setup must have recorded the hashes itself, and running it again must put back what was named.
TEST_F(Programs, SetupVerifyReportsDamageAndChangesNothing) {
  install();
  ASSERT_TRUE(record_has_hashes(folder_));
  const std::size_t recorded = [&] {
    std::ifstream in(folder_ / L"install.json");
    return nlohmann::json::parse(in).at("files").size();
  }();
  const fs::path log = base_ / L"verify.log";

  Snapshot before = snapshot(folder_);
  const Snapshot temp_before = snapshot(ScratchProfile::temp());
  const auto values = product_values();
  EXPECT_EQ(run(setup_program(), {"/VERIFY", "/LOG=" + path_to_utf8(log), dir_switch()}), 0);
  EXPECT_EQ(snapshot(folder_), before);
  auto records = read_log(log);
  EXPECT_EQ(events_named(records, "folder").at(0).at("why"), "switch");
  EXPECT_EQ(damaged_files_of(records), (std::vector<std::pair<std::string, std::string>>{}));
  ASSERT_EQ(events_named(records, "verified").size(), 1u);
  EXPECT_EQ(events_named(records, "verified")[0].at("files"), recorded);
  EXPECT_EQ(events_named(records, "verified")[0].at("damaged"), 0);
  EXPECT_EQ(exit_code_of(records), 0);

  std::string exe = file_bytes(folder_ / L"ludusavi" / L"ludusavi.exe");
  ASSERT_GT(exe.size(), 1000000u);
  exe[exe.size() - 100000] ^= 0x20;
  std::ofstream(folder_ / L"ludusavi" / L"ludusavi.exe", std::ios::binary | std::ios::trunc) << exe;
  ASSERT_TRUE(fs::remove(folder_ / L"extension" / L"manifest.json"));
  ASSERT_TRUE(fs::remove(folder_ / L"spicetify" / L"MIT-NOTICE.txt"));
  fs::create_directories(folder_ / L"spicetify" / L"MIT-NOTICE.txt");
  fs::remove(log);
  before = snapshot(folder_);
  // Without "/D=": the registered folder.
  EXPECT_EQ(run(setup_program(), {"/VERIFY", "/LOG=" + path_to_utf8(log)}), 6);
  EXPECT_EQ(snapshot(folder_), before);
  EXPECT_EQ(product_values(), values);
  records = read_log(log);
  EXPECT_EQ(events_named(records, "folder").at(0).at("why"), "registered");
  EXPECT_EQ(damaged_files_of(records), (std::vector<std::pair<std::string, std::string>>{
                                           {"extension/manifest.json", "missing"},
                                           {"ludusavi/ludusavi.exe", "other content"},
                                           {"spicetify/MIT-NOTICE.txt", "a folder or link in its place"}}));
  EXPECT_EQ(events_named(records, "verified").at(0).at("files"), recorded);
  EXPECT_EQ(events_named(records, "verified").at(0).at("damaged"), 3);
  EXPECT_EQ(exit_code_of(records), 6);
  EXPECT_EQ(snapshot(ScratchProfile::temp()), temp_before) << "a window's data folder or another file was made";

  // Running the setup again puts back what the check named; the check then ends with 0.
  install();
  fs::remove(log);
  EXPECT_EQ(run(setup_program(), {"/VERIFY", "/LOG=" + path_to_utf8(log)}), 0);
  EXPECT_EQ(damaged_files_of(read_log(log)), (std::vector<std::pair<std::string, std::string>>{}));
}

// Catches a check that cannot be made ending with 0 or 6, or without its reason in the log: no
// installation in the folder, a record without hashes (an earlier setup's), a setup running (its
// files may be half replaced; the guard is not taken, only looked at). No box is shown.
TEST_F(Programs, SetupVerifyThatCannotCheckEndsWithItsReason) {
  install();
  const fs::path log = base_ / L"verify.log";
  const fs::path empty = base_ / L"empty";
  fs::create_directories(empty);
  MutexHandle held;
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::vector<std::string> switches;
    int code;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"nothing installed", [] {}, {"/D=" + path_to_utf8(empty)}, 1,
       "QORA is not installed in " + path_to_utf8(empty) + "."},
      {"record without hashes",
       [&] {
         std::ofstream(folder_ / L"install.json", std::ios::binary | std::ios::trunc)
             << R"({"version": "9.1.0", "files": ["QORA.exe"]})";
       },
       {dir_switch()}, 1,
       "The install record " + path_to_utf8(folder_ / L"install.json") +
           " holds no file hashes, so the installation cannot be verified. Run the setup again to record them."},
      {"a setup running", [&] { held.reset(::CreateMutexW(nullptr, TRUE, setup_mutex)); }, {dir_switch()}, 3,
       "Setup is already running."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    fs::remove(log);
    std::vector<std::string> switches = {"/VERIFY", "/LOG=" + path_to_utf8(log)};
    switches.insert(switches.end(), c.switches.begin(), c.switches.end());
    BoxAnswer no_box(L"QORA", IDOK);
    EXPECT_EQ(run(setup_program(), switches), c.code);
    no_box.stop();
    EXPECT_FALSE(no_box.seen());
    const auto records = read_log(log);
    const auto failures = events_named(records, "failure");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].at("text"), c.failure);
    EXPECT_TRUE(events_named(records, "verified").empty());
  }
}

// Catches the installed uninstaller's "/VERIFY" relaunching itself from a temporary copy (it then
// could not report for an installation that lost its "QORA.exe"), missing its own folder, or
// removing anything.
TEST_F(Programs, UninstallerVerifiesInPlace) {
  install();
  ASSERT_TRUE(record_has_hashes(folder_));
  fs::resize_file(folder_ / L"extension" / L"popup.js", 3);
  ASSERT_TRUE(fs::remove(folder_ / L"QORA.exe"));
  const fs::path log = base_ / L"verify.log";
  EXPECT_EQ(run(folder_ / L"uninstall.exe", {"/VERIFY", "/LOG=" + path_to_utf8(log)}), 6);
  EXPECT_TRUE(uninstaller_copies().empty());
  EXPECT_TRUE(key_exists(uninstall_key));
  EXPECT_TRUE(fs::is_regular_file(folder_ / L"uninstall.exe"));
  const auto records = read_log(log);
  const auto processes = processes_of(records, "uninstall");
  ASSERT_EQ(processes.size(), 1u) << "a relaunched copy ran";
  EXPECT_TRUE(events_named(records, "relaunched").empty());
  EXPECT_EQ(events_named(records, "folder").at(0).at("why"), "uninstaller");
  EXPECT_EQ(damaged_files_of(records), (std::vector<std::pair<std::string, std::string>>{
                                           {"QORA.exe", "missing"}, {"extension/popup.js", "other size"}}));
  EXPECT_EQ(exit_code_of(records), 6);
}

// ---- the setup window -------------------------------------------------------------------------

const wchar_t* const app_paths_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths";

std::wstring app_path_entry(const wchar_t* executable) { return std::wstring(app_paths_key) + L"\\" + executable; }

// The user's "App Paths" entries of the browsers that the setup looks for, moved aside for a test
// and put back afterwards: the test alone decides which browser the programs find, and the
// prefix's registry is left as it was found.
class ScopedBrowserAppPaths {
 public:
  ScopedBrowserAppPaths()
      : backup_(L"Software\\QORA-tests\\app-paths-" + to_wide(new_random_id())), had_app_paths_(key_exists(app_paths_key)) {
    for (const wchar_t* executable : executables) {
      if (key_exists(app_path_entry(executable).c_str())) move_key(app_path_entry(executable), backup_ + L"\\" + executable);
    }
  }
  ScopedBrowserAppPaths(const ScopedBrowserAppPaths&) = delete;
  ScopedBrowserAppPaths& operator=(const ScopedBrowserAppPaths&) = delete;
  ~ScopedBrowserAppPaths() {
    for (const wchar_t* executable : executables) {
      ::RegDeleteTreeW(HKEY_CURRENT_USER, app_path_entry(executable).c_str());
      const std::wstring saved = backup_ + L"\\" + executable;
      if (key_exists(saved.c_str())) move_key(saved, app_path_entry(executable));
    }
    ::RegDeleteTreeW(HKEY_CURRENT_USER, backup_.c_str());
    // Only empty keys go: whatever else is there stays.
    ::RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\QORA-tests");
    if (!had_app_paths_) ::RegDeleteKeyW(HKEY_CURRENT_USER, app_paths_key);
  }

  // Registers `program` as the user's `executable`, the way a browser's installer does.
  void add(const wchar_t* executable, const fs::path& program) {
    RegKey key;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, app_path_entry(executable).c_str(), 0, nullptr, 0, KEY_WRITE,
                                nullptr, key.put(), nullptr),
              ERROR_SUCCESS);
    const std::wstring value = program.wstring();
    ASSERT_EQ(::RegSetValueExW(key.get(), nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                               static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }

 private:
  static constexpr std::array<const wchar_t*, 3> executables = {L"msedge.exe", L"chrome.exe", L"brave.exe"};

  static void move_key(const std::wstring& from, const std::wstring& to) {
    RegKey source, target;
    ASSERT_EQ(::RegOpenKeyExW(HKEY_CURRENT_USER, from.c_str(), 0, KEY_READ, source.put()), ERROR_SUCCESS);
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, to.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, target.put(),
                                nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(::RegCopyTreeW(source.get(), nullptr, target.get()), ERROR_SUCCESS);
    source.reset();
    ASSERT_EQ(::RegDeleteTreeW(HKEY_CURRENT_USER, from.c_str()), ERROR_SUCCESS);
  }

  std::wstring backup_;
  bool had_app_paths_;
};

// What the browser's start names: the page's address and the profile folder.
struct WindowStart {
  std::string address;
  std::uint16_t port = 0;
  std::string token;
  fs::path data_folder;
};

// Checks every argument of the browser's start, whole and in order; the page's address and the
// data folder they name.
WindowStart read_window_start(const std::vector<std::string>& arguments) {
  const std::vector<std::string> patterns = {
      R"(--app=(http://127\.0\.0\.1:(\d{1,5})/([0-9a-f]{32})/installer\.html\?code=[0-9a-f]{32}))",
      "--user-data-dir=(.+)",
      R"(--window-size=(\d+),(\d+))",
      R"(--window-position=(\d+),(\d+))",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-sync",
      "--disable-features=Translate"};
  WindowStart start;
  EXPECT_EQ(arguments.size(), patterns.size());
  std::array<int, 4> box{};
  for (std::size_t i = 0; i < std::min(arguments.size(), patterns.size()); ++i) {
    std::smatch match;
    if (!std::regex_match(arguments[i], match, std::regex(patterns[i]))) {
      ADD_FAILURE() << "argument " << i << ": " << arguments[i];
      continue;
    }
    if (i == 0) {
      start.address = match[1].str();
      start.port = static_cast<std::uint16_t>(std::stoi(match[2].str()));
      start.token = match[3].str();
    } else if (i == 1) {
      start.data_folder = path_from_utf8(match[1].str());
    } else if (i == 2 || i == 3) {
      box[(i - 2) * 2] = std::stoi(match[1].str());
      box[(i - 2) * 2 + 1] = std::stoi(match[2].str());
    }
  }
  const auto [width, height, x, y] = box;
  EXPECT_GE(width, 720) << "the page's width does not fit";
  EXPECT_GE(height, 480) << "the page's height does not fit";
  EXPECT_LE(x + width, ::GetSystemMetrics(SM_CXSCREEN)) << "the window leaves the screen";
  EXPECT_LE(y + height, ::GetSystemMetrics(SM_CYSCREEN)) << "the window leaves the screen";
  EXPECT_TRUE(paths_equal(start.data_folder.parent_path(), ScratchProfile::temp())) << path_to_utf8(start.data_folder);
  EXPECT_TRUE(std::regex_match(path_to_utf8(start.data_folder.filename()), std::regex("QORA-setup-[0-9a-f]{32}")))
      << path_to_utf8(start.data_folder);
  return start;
}

// setup.exe's window road with the stand-in browser. The user's App Paths entries and the
// window's variables are the test's own; the stand-in, once placed, is the user's registered Edge,
// logs its start, and ends by itself when the close event is set.
class SetupWindow : public Programs {
 protected:
  void SetUp() override {
    Programs::SetUp();
    browser_ = base_ / L"Edge Browser" / L"msedge.exe";
    log_ = base_ / L"browser log.txt";
    const std::wstring close_name = L"Local\\qora-browser-close-" + to_wide(new_random_id());
    close_event_.reset(::CreateEventW(nullptr, TRUE, FALSE, close_name.c_str()));
    ASSERT_TRUE(close_event_);
    set_variable(L"QORA_SETUP_BROWSER", nullptr);
    set_variable(L"QORA_SETUP_URL_FILE", nullptr);
    set_variable(L"QORA_STANDIN_BROWSER_LOG", log_.c_str());
    set_variable(L"QORA_STANDIN_BROWSER_CLOSE", close_name.c_str());
  }

  void set_variable(const wchar_t* name, const wchar_t* value) {
    variables_.push_back(std::make_unique<testing::ScopedVariable>(name, value));
  }

  void place_browser() {
    fs::create_directories(browser_.parent_path());
    fs::copy_file(standin_browser(), browser_);
    app_paths_.add(L"msedge.exe", browser_);
  }

  // The browser's one start once it is logged (the page's address there), and the running process.
  std::pair<WindowStart, ProcessHandle> browser_started() {
    const auto starts = testing::wait_for_standin_starts(log_, 1, 60000);
    if (starts.size() != 1) {
      ADD_FAILURE() << "browser starts: " << starts.size();
      return {};
    }
    EXPECT_TRUE(paths_equal(path_from_utf8(starts[0].program), browser_)) << starts[0].program;
    const std::vector<RunningCopy> running = find_running_copies(browser_.parent_path());
    EXPECT_EQ(running.size(), 1u);
    ProcessHandle process;
    if (!running.empty()) {
      process.reset(
          ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, running.front().process_id));
    }
    return {read_window_start(starts[0].arguments), std::move(process)};
  }

  // The browser's exit code once it has ended; STILL_ACTIVE while it runs.
  static DWORD exit_code_of(const ProcessHandle& process) {
    DWORD code = STILL_ACTIVE;
    if (::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) ::GetExitCodeProcess(process.get(), &code);
    return code;
  }

  ScopedBrowserAppPaths app_paths_;
  std::vector<std::unique_ptr<testing::ScopedVariable>> variables_;
  fs::path browser_;
  fs::path log_;
  EventHandle close_event_;
};

// Catches a browser started with wrong or missing window flags, a data folder outside the user's
// temporary folder, a run that waits unseen for ever when no page comes, an error box with another
// text or exit code, and a browser or its profile folder left behind by the failed run. The
// stand-in would end by itself only after two minutes, with 0: the code 1 means the setup ended it.
TEST_F(SetupWindow, NoPageWithinTheDeadlineEndsWith1AndLeavesNothing) {
  place_browser();
  BoxAnswer answer(L"QORA", IDOK);
  Child setup = start(setup_program(), {});
  auto [window, browser] = browser_started();
  ASSERT_TRUE(browser);
  EXPECT_TRUE(fs::exists(window.data_folder / L"Local State")) << "control: the stand-in made its profile";

  const int code = finish(setup, 150s);
  answer.stop();
  ASSERT_TRUE(answer.seen());
  EXPECT_EQ(answer.text(),
            L"Setup could not open its window: the browser did not show the setup page within 60 seconds.");
  EXPECT_EQ(code, 1);
  EXPECT_EQ(exit_code_of(browser), 1u) << "the browser was not ended by the setup";
  EXPECT_FALSE(fs::exists(window.data_folder));
}

// Catches a page address that does not serve the setup page or whose bridge refuses the page,
// "setup_state" describing another mode, "setup_exit" without its reply or the close notice, a run
// that does not end with 0 once the window is gone, a browser that is killed although it ends by
// itself within the grace, and the profile folder left behind.
TEST_F(SetupWindow, PageThatClosesTheWindowEndsTheRunWith0) {
  place_browser();
  Child setup = start(setup_program(), {});
  auto [window, browser] = browser_started();
  ASSERT_TRUE(browser);
  ASSERT_NE(window.port, 0);
  const std::string host = "127.0.0.1:" + std::to_string(window.port);
  const std::string base = "/" + window.token + "/";

  const testing::OpenedPage opened = testing::open_page(window.address);
  const testing::HttpAnswer& page = opened.answer;
  EXPECT_EQ(page.status, 200u);
  EXPECT_TRUE(page.header("Content-Type").starts_with("text/html")) << page.header("Content-Type");

  testing::PageClient bridge;
  const std::error_code connected = bridge.connect(window.port, base + "bridge", "http://" + host, {}, opened.cookie);
  ASSERT_FALSE(connected) << connected.message() << " (status " << bridge.refusal_status() << ")";
  bridge.request(1, "setup_state");
  const nlohmann::json state = bridge.next_frame();
  EXPECT_EQ(state["id"], 1);
  EXPECT_EQ(state["ok"], true) << state.dump();
  ASSERT_TRUE(state["value"].is_object()) << state.dump();
  EXPECT_EQ(state["value"]["mode"], "install");
  bridge.request(2, "setup_exit");
  EXPECT_EQ(bridge.next_frame(), nlohmann::json::parse(R"({"id":2,"ok":true,"value":null})"));
  EXPECT_EQ(bridge.next_frame(), nlohmann::json::parse(R"({"notice":"close"})"));
  EXPECT_TRUE(bridge.closes());
  // The page's window.close() ends an app window's browser, which takes a moment to go.
  std::this_thread::sleep_for(1s);
  ::SetEvent(close_event_.get());

  EXPECT_EQ(finish(setup, 60s), 0);
  EXPECT_EQ(exit_code_of(browser), 0u) << "the browser was ended instead of closing by itself";
  EXPECT_FALSE(fs::exists(window.data_folder));
}

// Catches an exception on a window's worker thread ending the program with the C runtime's code 3
// (which callers read as "another setup is running"), without the message box, or without the
// "failure" and "exit" records in the log. The test program's "test_throw" command throws on the
// command's worker thread where nothing can catch it.
TEST_F(SetupWindow, ExceptionOnAWorkerThreadEndsWith1WithBoxAndLog) {
  place_browser();
  const fs::path log = base_ / L"run.log";
  BoxAnswer answer(L"QORA", IDOK);
  Child setup = start(windows_path(QORA_TEST_PROGRAMS "/qora-fault-setup.exe"), {"/LOG=" + path_to_utf8(log)});
  auto [window, browser] = browser_started();
  ASSERT_NE(window.port, 0);
  const std::string host = "127.0.0.1:" + std::to_string(window.port);
  const testing::OpenedPage opened = testing::open_page(window.address);
  testing::PageClient bridge;
  const std::error_code connected =
      bridge.connect(window.port, "/" + window.token + "/bridge", "http://" + host, {}, opened.cookie);
  ASSERT_FALSE(connected) << connected.message();
  bridge.request(1, "test_throw");

  const int code = finish(setup, 60s);
  answer.stop();
  ::SetEvent(close_event_.get());
  EXPECT_EQ(code, 1);
  ASSERT_TRUE(answer.seen());
  EXPECT_EQ(answer.text(), L"Setup stopped on an unexpected error: a test fault on a worker thread.");
  const auto records = read_log(log);
  const auto failures = events_named(records, "failure");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].at("text"), "Setup stopped on an unexpected error: a test fault on a worker thread.");
  EXPECT_EQ(qora::exit_code_of(records), 1);
}

// Catches a run without any browser (no Chromium-family browser, and a default browser that
// cannot start) that waits for a window that cannot come, fails without saying what is missing,
// how to name another browser and what happened to the default browser, or ends with another code.
TEST_F(SetupWindow, NoBrowserAndNoVariablesSaysSo) {
  BoxAnswer answer(L"QORA", IDOK);
  const int code = finish(start(setup_program(), {}), 60s);
  answer.stop();
  ASSERT_TRUE(answer.seen());
  const std::wstring expected =
      L"Setup could not open its window: no Microsoft Edge, Google Chrome or Brave browser was found; the "
      L"environment variable QORA_SETUP_BROWSER can name another Chromium-family browser. The default browser could "
      L"not be opened either: ";
  EXPECT_TRUE(answer.text().starts_with(expected)) << to_utf8(answer.text());
  EXPECT_GT(answer.text().size(), expected.size()) << "no reason for the default browser";
  EXPECT_EQ(code, 1);
  EXPECT_FALSE(fs::exists(log_)) << "a browser was started";
}

// ---- the window on every machine: the default browser's tab, no browser, early ends, exit codes --

// The page as a browser shows it from the address the browser was given: its first load (which
// sets the cookie) and its bridge socket, which carries the cookie.
class OpenedWindow {
 public:
  explicit OpenedWindow(const std::string& address) {
    const testing::PageAddress parts = testing::parse_page_address(address);
    port_ = parts.port;
    EXPECT_NE(port_, 0) << address;
    const testing::OpenedPage page = testing::open_page(address);
    status_ = page.answer.status;
    const std::string path = parts.target.substr(0, parts.target.find_first_of("?#"));
    const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
    connected_ = !bridge_.connect(port_, path.substr(0, path.rfind('/') + 1) + "bridge", origin, {}, page.cookie);
  }

  unsigned status() const { return status_; }
  bool connected() const { return connected_; }

  // The command's reply frame.
  nlohmann::json call(std::uint64_t id, const std::string& cmd, nlohmann::json args = nlohmann::json::object()) {
    bridge_.request(id, cmd, std::move(args));
    for (int frames = 0; frames < 200; ++frames) {
      auto frame = bridge_.next(30s);
      if (!frame) break;
      if (frame->contains("id") && (*frame)["id"] == id) return *frame;
    }
    ADD_FAILURE() << "no reply to " << cmd;
    return nullptr;
  }
  // Starts a command whose reply is not awaited (a run).
  void send(std::uint64_t id, const std::string& cmd, nlohmann::json args) { bridge_.request(id, cmd, std::move(args)); }
  // The tab or window is closed: its socket goes.
  void close() { bridge_.close(); }

 private:
  std::uint16_t port_ = 0;
  unsigned status_ = 0;
  bool connected_ = false;
  testing::PageClient bridge_;
};

// The page's address in a browser start: the app window's "--app=" or the bare address that the
// shell hands to the default browser.
std::string page_address(const testing::StandinStart& start) {
  for (const std::string& argument : start.arguments) {
    if (argument.starts_with("--app=")) return argument.substr(6);
    if (argument.starts_with("http://")) return argument;
  }
  return {};
}

// The window's roads beyond the app window. No Chromium-family browser is registered unless a
// test places one; the machine's web-address handler is the run's own (ScratchProfile): one that
// cannot start, or the stand-in browser, which then plays the user's default browser (its
// launcher ends at once, as a real one does once it has handed the address over).
class WindowRoads : public SetupWindow {
 protected:
  void SetUp() override {
    SetupWindow::SetUp();
    launcher_ = base_ / L"Default Browser" / L"launcher.exe";
  }
  void TearDown() override {
    ScratchProfile::http_handler->set_unstartable();
    SetupWindow::TearDown();
  }

  void use_default_browser() {
    fs::create_directories(launcher_.parent_path());
    fs::copy_file(standin_browser(), launcher_);
    ScratchProfile::http_handler->set_program(launcher_);
    set_variable(L"QORA_STANDIN_BROWSER_EXIT", L"1");
  }

  // The address of the n-th browser start (1 for the first), once it is logged.
  std::string address_of_start(std::size_t n) {
    const auto starts = testing::wait_for_standin_starts(log_, n, 60000);
    if (starts.size() < n) {
      ADD_FAILURE() << "browser starts: " << starts.size() << ", expected " << n;
      return {};
    }
    return page_address(starts[n - 1]);
  }

  fs::path launcher_;
};

// Catches a setup without a Chromium-family browser that fails instead of opening the default
// browser, reports the tab as an app window (whose page hides its title bar), or never opens the
// page again when the tab is closed during a run: the run goes on, the new tab follows it, and
// closing it after the run's end ends the program with 0.
TEST_F(WindowRoads, DefaultBrowserTabFollowsTheRunAfterItIsClosed) {
  install();
  use_default_browser();
  // An application that ignores the quit request: an update waits for it, so the run stays busy
  // until the test ends it.
  fs::copy_file(standin_app(), folder_ / L"QORA.exe", fs::copy_options::overwrite_existing);
  Child app = start(folder_ / L"QORA.exe", {"--ignore-quit", "--ignore-close"});
  ASSERT_TRUE(app.process);
  for (int i = 0; i < 500 && !has_visible_window(app.id); ++i) ::Sleep(20);
  const fs::path log = base_ / L"run.log";
  Child setup = start(setup_program(), {"/UPDATE", "/LOG=" + path_to_utf8(log), dir_switch()});

  const std::string first_address = address_of_start(1);
  ASSERT_FALSE(first_address.empty());
  OpenedWindow first(first_address);
  EXPECT_EQ(first.status(), 200u);
  ASSERT_TRUE(first.connected());
  EXPECT_EQ(first.call(1, "window_info")["value"], nlohmann::json::parse(R"({"appWindow":false,"tab":true,"run":null})"));
  first.send(2, "setup_install",
             {{"request", {{"desktop", true}, {"startMenu", true}, {"startup", false}, {"startMinimized", true}}},
              {"onEvent", {{"channel", 1}}}});
  std::this_thread::sleep_for(1s);
  first.close();

  // The tab is opened again on the run, with an address of its own.
  const std::string second_address = address_of_start(2);
  ASSERT_FALSE(second_address.empty()) << "the run log:\n" << file_bytes(log);
  EXPECT_NE(second_address, first_address) << "each browser start gets its own code";
  EXPECT_EQ(testing::open_page(first_address).answer.status, 403u) << "the first tab's address opened again";
  OpenedWindow second(second_address);
  ASSERT_TRUE(second.connected());
  const nlohmann::json info = second.call(1, "window_info")["value"];
  EXPECT_EQ(info["tab"], true);
  ASSERT_TRUE(info["run"].is_object()) << info.dump();
  EXPECT_EQ(info["run"]["cmd"], "setup_install");
  EXPECT_TRUE(running(setup));

  // The run ends; the user closes the new tab without anything else: the program ends with 0.
  ::TerminateProcess(app.process.get(), 0);
  for (int i = 0; i < 600 && second.call(2, "window_info")["value"]["run"]["finished"] != true; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(second.call(3, "setup_exit")["ok"], true);
  EXPECT_EQ(finish(setup, 60s), 0);
  EXPECT_TRUE(fs::is_regular_file(folder_ / L"QORA.exe"));
  EXPECT_EQ(testing::read_standin_starts(log_).size(), 2u) << "a tab opened once more";
}

// Catches an uninstaller that, with the runtime present but no browser at all, fails with the
// window's error instead of asking its question; No removing anything or ending with another code
// than 2; Yes not removing the installation.
TEST_F(WindowRoads, UninstallWithoutAnyBrowserAsksItsQuestion) {
  for (const int button : {IDNO, IDYES}) {
    SCOPED_TRACE(button == IDYES ? "Yes" : "No");
    if (!fs::exists(folder_ / L"QORA.exe")) install();
    BoxAnswer error_box(L"QORA", IDOK);
    BoxAnswer answer(L"Uninstall QORA", button);
    const int code = finish(start(folder_ / L"uninstall.exe", {}), 120s);
    answer.stop();
    error_box.stop();
    wait_for_processes_in(ScratchProfile::temp());
    ASSERT_TRUE(answer.seen());
    EXPECT_EQ(answer.text(), L"Remove QORA from this PC?");
    EXPECT_FALSE(error_box.seen()) << "an error box: " << to_utf8(error_box.text());
    if (button == IDNO) {
      EXPECT_EQ(code, 2);
      EXPECT_TRUE(fs::is_regular_file(folder_ / L"QORA.exe"));
      EXPECT_TRUE(key_exists(uninstall_key));
    } else {
      EXPECT_EQ(code, 0);
      EXPECT_FALSE(fs::exists(folder_));
      EXPECT_FALSE(key_exists(uninstall_key));
    }
  }
  EXPECT_FALSE(fs::exists(log_)) << "a browser was started";
}

// Catches a browser that ends before its page came leaving the user with nothing until the 60 s
// deadline, an error box with another text, or another exit code. The bound is a check that the
// end is noticed, not a speed goal.
TEST_F(WindowRoads, BrowserThatEndsAtOnceFailsWithinSeconds) {
  place_browser();
  set_variable(L"QORA_STANDIN_BROWSER_EXIT", L"1");
  BoxAnswer answer(L"QORA", IDOK);
  const auto started = std::chrono::steady_clock::now();
  Child setup = start(setup_program(), {});
  ASSERT_EQ(testing::wait_for_standin_starts(log_, 1, 30000).size(), 1u);
  ASSERT_TRUE(wait_for_box(L"QORA", 30s));
  const auto boxed = std::chrono::steady_clock::now() - started;
  const int code = finish(setup, 60s);
  answer.stop();
  ASSERT_TRUE(answer.seen());
  EXPECT_EQ(answer.text(), L"Setup could not open its window: the browser ended before it showed the setup page.");
  EXPECT_EQ(code, 1);
  EXPECT_LT(boxed, 15s) << "the failure came only at the deadline";
}

// Catches window runs that report success without one: a passive run whose page closes on the
// folder error, and a window closed on the error screen of a failed install. Each ends with 1 and
// the run log says why.
TEST_F(WindowRoads, WindowClosedWithoutASuccessfulRunEndsWith1) {
  place_browser();
  const struct {
    const char* name;
    std::vector<std::string> switches;
    bool runs;
    std::string why;
  } cases[] = {
      {"passive run closed on the folder error", {"/P", "/D=C:\\"}, false,
       "The window of the passive run was closed before the install succeeded."},
      {"window closed on the failed install's error screen", {"/D=C:\\"}, true,
       "The window was closed after the install failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::DeleteFileW(log_.c_str());
    const fs::path log = base_ / L"run.log";
    ::DeleteFileW(log.c_str());
    // "/D=" takes the rest of the line: the log switch goes first.
    std::vector<std::string> switches = {"/LOG=" + path_to_utf8(log)};
    switches.insert(switches.end(), c.switches.begin(), c.switches.end());
    Child setup = start(setup_program(), switches);
    const auto starts = testing::wait_for_standin_starts(log_, 1, 60000);
    ASSERT_EQ(starts.size(), 1u);
    OpenedWindow page(page_address(starts[0]));
    ASSERT_TRUE(page.connected());
    EXPECT_EQ(page.call(1, "setup_check_folder", {{"dir", "C:\\"}})["ok"], false);
    if (c.runs) {
      const nlohmann::json reply =
          page.call(2, "setup_install",
                    {{"request", {{"desktop", true}, {"startMenu", true}, {"startup", false}, {"startMinimized", true}}},
                     {"onEvent", {{"channel", 1}}}});
      EXPECT_EQ(reply["ok"], false) << reply.dump();
    }
    EXPECT_EQ(page.call(3, "setup_exit")["ok"], true);
    ::SetEvent(close_event_.get());
    EXPECT_EQ(finish(setup, 60s), 1);
    ::ResetEvent(close_event_.get());
    const auto failures = events_named(read_log(log), "failure");
    ASSERT_FALSE(failures.empty());
    EXPECT_EQ(failures.back().at("text"), c.why);
    EXPECT_FALSE(key_exists(uninstall_key));
  }
}

// Catches the running check listing a program that is not ours: with "/D=" naming a folder that
// holds no installation, no run closes anything there, so the dialog must list nothing.
TEST_F(WindowRoads, RunningCheckListsNothingWhereNoInstallationIs) {
  place_browser();
  const fs::path work = base_ / L"Work";
  Child tool = start_app_at(work / L"tools" / L"helper.exe");
  ASSERT_TRUE(running(tool));
  Child setup = start(setup_program(), {"/D=" + path_to_utf8(work)});
  const auto starts = testing::wait_for_standin_starts(log_, 1, 60000);
  ASSERT_EQ(starts.size(), 1u);
  OpenedWindow page(page_address(starts[0]));
  ASSERT_TRUE(page.connected());
  EXPECT_EQ(page.call(1, "setup_running", {{"dir", path_to_utf8(work)}})["value"], nlohmann::json::array());
  EXPECT_EQ(page.call(2, "setup_exit")["ok"], true);
  ::SetEvent(close_event_.get());
  EXPECT_EQ(finish(setup, 60s), 0);
  EXPECT_TRUE(running(tool));
}

}  // namespace
}  // namespace qora
