#include "browser/browser_window.hpp"

#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>

#include "browser/standin_log.hpp"
#include "cleanup/delete_path.hpp"
#include "common/inheritance_probe.hpp"
#include "common/os_error.hpp"
#include "common/system.hpp"
#include "common/win_text.hpp"
#include "install/scratch_folder.hpp"
#include "registry/scratch_registry_root.hpp"

namespace qora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScratchFolder;

const std::string page_url = "http://127.0.0.1:49152/0123456789abcdef0123456789abcdef/installer.html";
const wchar_t* const app_paths = L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";

// The arguments every start must carry, for the fixed screen of the tests (1920 x 1040 at 100 %).
std::vector<std::string> expected_arguments(const fs::path& data_folder) {
  return {"--app=" + page_url,
          "--user-data-dir=" + path_to_utf8(data_folder),
          "--window-size=736,519",
          "--window-position=592,260",
          "--no-first-run",
          "--no-default-browser-check",
          "--disable-sync",
          "--disable-features=Translate"};
}

void set_registered_path(HKEY root, const std::wstring& executable, const std::wstring& value, DWORD type = REG_SZ) {
  RegKey key;
  ASSERT_EQ(::RegCreateKeyExW(root, (app_paths + executable).c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, key.put(),
                              nullptr),
            ERROR_SUCCESS);
  ::RegSetValueExW(key.get(), nullptr, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

// True when a running process's image is the file at `image`.
bool process_running_from(const fs::path& image) {
  SnapshotHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (bool more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    ProcessHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
    if (!process) continue;
    std::wstring name(32768, L'\0');
    DWORD size = static_cast<DWORD>(name.size());
    if (!::QueryFullProcessImageNameW(process.get(), 0, name.data(), &size)) continue;
    name.resize(size);
    if (paths_equal(name, image)) return true;
  }
  return false;
}

// Every test gets a scratch user root (the per-user "App Paths" key), a scratch key that stands
// for the machine's, program-files roots in a scratch folder, a fixed screen, and the stand-in's
// log. The environment that the setup reads is the fixture's map; the stand-in's own settings
// go through the real environment, which the started browser inherits.
class BrowserWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(user_root_.ok());
    machine_path_ = L"Software\\QORA-tests\\machine-" + to_wide(new_random_id());
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, machine_path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                machine_.put(), nullptr),
              ERROR_SUCCESS);
    system_.machine_root = machine_.get();
    system_.environment = [this](const wchar_t* name) -> std::optional<std::wstring> {
      const auto it = environment_.find(name);
      if (it == environment_.end()) return std::nullopt;
      return it->second;
    };
    system_.screen = [] { return ScreenArea{0, 0, 1920, 1040, 96}; };
    // No test may reach the real default browser: the fixture records what it would open.
    system_.open_default = [this](const std::string& url) -> Result<void> {
      default_opened_.push_back(url);
      return default_answer_;
    };
    environment_ = {{L"ProgramFiles(x86)", (root() / L"Program Files (x86)").wstring()},
                    {L"ProgramFiles", (root() / L"Program Files").wstring()},
                    {L"LOCALAPPDATA", (root() / L"Local").wstring()}};
    log_ = root() / L"browser log.txt";
    ::SetEnvironmentVariableW(L"QORA_STANDIN_BROWSER_LOG", log_.c_str());
  }
  void TearDown() override {
    for (const wchar_t* name : {L"QORA_STANDIN_BROWSER_LOG", L"QORA_STANDIN_BROWSER_CLOSE", L"QORA_STANDIN_INHERIT_PROBE",
                                L"QORA_STANDIN_BROWSER_CHILD"}) {
      ::SetEnvironmentVariableW(name, nullptr);
    }
    machine_.reset();
    ::RegDeleteTreeW(HKEY_CURRENT_USER, machine_path_.c_str());
  }

  const fs::path& root() const { return scratch_.path(); }

  // A copy of the stand-in browser at `image`.
  fs::path place_browser(const fs::path& image) {
    fs::create_directories(image.parent_path());
    fs::copy_file(fs::path(QORA_TEST_PROGRAMS) / L"qora-browser-standin.exe", image, fs::copy_options::overwrite_existing);
    return image;
  }

  // The stand-in's recorded starts, once there are `count` of them (waits up to 10 s).
  std::vector<testing::StandinStart> starts(std::size_t count) {
    return testing::wait_for_standin_starts(log_, count, 10000);
  }

  fs::path data_folder() const { return root() / L"Temp \u00dcber" / to_wide("QORA-setup-" + new_random_id()); }

  ScratchFolder scratch_;
  ScratchRegistryRoot user_root_;
  std::wstring machine_path_;
  RegKey machine_;
  std::map<std::wstring, std::wstring> environment_;
  BrowserSystem system_;
  fs::path log_;
  std::vector<std::string> default_opened_;
  Result<void> default_answer_;
};

// Catches a lookup that reads the wrong key or value, ignores quotes or REG_EXPAND_SZ, expands
// with another environment than the setup's, prefers the machine or a folder over the user's
// registration, or takes a registration whose file is gone.
TEST_F(BrowserWindowTest, FindsBrowsersThroughAppPathsAndUsualFolders) {
  const auto local = root() / L"Local";
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::optional<fs::path> found;
  } cases[] = {
      {"per-user registration, quoted, over the machine's and a folder",
       [&] {
         testing::write_file(root() / L"User Edge" / L"msedge.exe");
         testing::write_file(root() / L"Machine Edge" / L"msedge.exe");
         testing::write_file(local / L"Microsoft\\Edge\\Application\\msedge.exe");
         set_registered_path(user_root_.key(), L"msedge.exe", L"\"" + (root() / L"User Edge\\msedge.exe").wstring() + L"\"");
         set_registered_path(machine_.get(), L"msedge.exe", (root() / L"Machine Edge\\msedge.exe").wstring());
       },
       root() / L"User Edge\\msedge.exe"},
      {"machine registration with a variable",
       [&] {
         testing::write_file(local / L"Reg\\chrome.exe");
         set_registered_path(machine_.get(), L"chrome.exe", L"%LOCALAPPDATA%\\Reg\\chrome.exe", REG_EXPAND_SZ);
       },
       local / L"Reg\\chrome.exe"},
      {"stale per-user Edge, Brave in its per-user folder",
       [&] {
         set_registered_path(user_root_.key(), L"msedge.exe", (root() / L"gone\\msedge.exe").wstring());
         testing::write_file(local / L"BraveSoftware\\Brave-Browser\\Application\\brave.exe");
       },
       local / L"BraveSoftware\\Brave-Browser\\Application\\brave.exe"},
      {"Chrome in program files", [&] { testing::write_file(root() / L"Program Files\\Google\\Chrome\\Application\\chrome.exe"); },
       root() / L"Program Files\\Google\\Chrome\\Application\\chrome.exe"},
      {"nothing", [] {}, std::nullopt},
  };
  for (const auto& c : cases) {
    ::RegDeleteTreeW(user_root_.key(), app_paths);
    ::RegDeleteTreeW(machine_.get(), app_paths);
    for (const auto* folder : {L"Local", L"Program Files", L"User Edge", L"Machine Edge"}) fs::remove_all(root() / folder);
    c.arrange();
    const auto found = find_installed_browser(system_);
    ASSERT_EQ(found.has_value(), c.found.has_value()) << c.name;
    if (found) {
      EXPECT_TRUE(paths_equal(*found, *c.found)) << c.name << ": " << path_to_utf8(*found);
    }
  }
}

// Catches wrong or missing window flags, a browser path or data folder mangled by quoting (blanks,
// non-ASCII), a browser that keeps this program's working folder, and a close that kills a browser
// which ends by itself within the grace time.
TEST_F(BrowserWindowTest, StartsTheRegisteredBrowserAsAnAppWindow) {
  const auto browser = place_browser(root() / L"Edge Browser" / L"msedge.exe");
  set_registered_path(user_root_.key(), L"msedge.exe", browser.wstring());
  const std::wstring close_name = L"Local\\qora-browser-close-" + to_wide(new_random_id());
  EventHandle close_event(::CreateEventW(nullptr, TRUE, FALSE, close_name.c_str()));
  ::SetEnvironmentVariableW(L"QORA_STANDIN_BROWSER_CLOSE", close_name.c_str());
  const auto folder = data_folder();

  auto window = open_browser_window(page_url, folder, system_);
  ASSERT_TRUE(window.has_value()) << window.error().reason;
  EXPECT_TRUE(window->has_process());
  const auto seen = starts(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(paths_equal(path_from_utf8(seen[0].program), browser)) << seen[0].program;
  EXPECT_TRUE(paths_equal(path_from_utf8(seen[0].working_folder), browser.parent_path())) << seen[0].working_folder;
  EXPECT_EQ(seen[0].arguments, expected_arguments(folder));
  EXPECT_TRUE(fs::exists(folder / L"Local State"));
  EXPECT_TRUE(window->running());

  // The page closes its window: the browser ends by itself and is not ended by force.
  ProcessHandle watch(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, window->process_id()));
  ASSERT_TRUE(watch);
  ::SetEvent(close_event.get());
  window->close(10s);
  EXPECT_FALSE(window->running());
  DWORD code = STILL_ACTIVE;
  ASSERT_TRUE(::GetExitCodeProcess(watch.get(), &code));
  EXPECT_EQ(code, 0u);
}

// Catches a browser left running at the end of a run (its files keep the data folder from being
// deleted), an end that returns before the process is gone, and a second window that cannot
// open or reuses the first one's data folder.
TEST_F(BrowserWindowTest, EndsARunningBrowserAndOpensAgain) {
  const auto browser = place_browser(root() / L"Local\\Microsoft\\Edge\\Application\\msedge.exe");
  const auto first_folder = data_folder();
  auto first = open_browser_window(page_url, first_folder, system_);
  ASSERT_TRUE(first.has_value()) << first.error().reason;
  ASSERT_EQ(starts(1).size(), 1u);
  ASSERT_TRUE(first->running());
  // While the browser runs it holds its profile: the folder cannot go yet.
  EXPECT_FALSE(FileHandle(::CreateFileW((first_folder / L"lockfile").c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr)));

  first->close(100ms);
  EXPECT_FALSE(first->running());
  EXPECT_TRUE(delete_tree(first_folder));
  EXPECT_FALSE(fs::exists(first_folder));

  const auto second_folder = data_folder();
  DWORD second_id = 0;
  ProcessHandle watch;
  {
    auto second = open_browser_window(page_url, second_folder, system_);
    ASSERT_TRUE(second.has_value()) << second.error().reason;
    const auto seen = starts(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].arguments, expected_arguments(second_folder));
    EXPECT_TRUE(paths_equal(path_from_utf8(seen[1].program), browser));
    second_id = second->process_id();
    EXPECT_NE(second_id, first->process_id());
    watch.reset(::OpenProcess(SYNCHRONIZE, FALSE, second_id));
    ASSERT_TRUE(watch);
  }
  // Dropping the window object ends its browser as well.
  EXPECT_EQ(::WaitForSingleObject(watch.get(), 0), WAIT_OBJECT_0);
  EXPECT_TRUE(delete_tree(second_folder));
}

// Catches the override ignored in favour of the browser found, or started with other flags.
TEST_F(BrowserWindowTest, NamedBrowserOverridesTheOneFound) {
  const auto registered = place_browser(root() / L"Edge" / L"msedge.exe");
  set_registered_path(user_root_.key(), L"msedge.exe", registered.wstring());
  const auto named = place_browser(root() / L"Portable Browser" / L"chromium.exe");
  environment_[L"QORA_SETUP_BROWSER"] = named.wstring();
  const auto folder = data_folder();

  auto window = open_browser_window(page_url, folder, system_);
  ASSERT_TRUE(window.has_value()) << window.error().reason;
  const auto seen = starts(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(paths_equal(path_from_utf8(seen[0].program), named)) << seen[0].program;
  EXPECT_EQ(seen[0].arguments, expected_arguments(folder));
  window->end();
  EXPECT_FALSE(window->running());
}

// Catches a URL file mode that still starts a browser, writes anything but the address as one
// line, leaves its temporary file behind, or cannot replace an older URL file.
TEST_F(BrowserWindowTest, UrlFileModeWritesTheAddressAndStartsNothing) {
  const auto browser = place_browser(root() / L"Edge" / L"msedge.exe");
  set_registered_path(user_root_.key(), L"msedge.exe", browser.wstring());
  const auto handoff = root() / L"hand off";
  const auto url_file = handoff / L"url.txt";
  testing::write_file(url_file, "http://127.0.0.1:1/old/installer.html\n");
  environment_[L"QORA_SETUP_URL_FILE"] = url_file.wstring();
  environment_[L"QORA_SETUP_BROWSER"] = browser.wstring();

  auto window = open_browser_window(page_url, data_folder(), system_);
  ASSERT_TRUE(window.has_value()) << window.error().reason;
  EXPECT_FALSE(window->has_process());
  EXPECT_FALSE(window->running());
  EXPECT_TRUE(window->wait_for_exit(0ms));
  EXPECT_FALSE(process_running_from(browser));
  EXPECT_EQ(testing::read_file(url_file), page_url + "\n");
  std::vector<fs::path> names;
  for (const auto& entry : fs::directory_iterator(handoff)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<fs::path>{L"url.txt"});
  EXPECT_FALSE(fs::exists(log_));
}

// The current user's SID as text ("S-1-5-..."), empty when it cannot be read.
std::wstring current_user_sid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  const ProcessHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<std::uint8_t> buffer(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) return {};
  std::wstring sid(text);
  ::LocalFree(text);
  return sid;
}

// The access list of a security descriptor as "protected" (inheritance blocked) and its entries,
// each as "allow SID" or "other"; "none" when it has no list at all.
std::vector<std::wstring> access_list(PSECURITY_DESCRIPTOR descriptor, bool& is_protected) {
  PACL dacl = nullptr;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  is_protected = false;
  if (!::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) return {L"unreadable"};
  if (!present) dacl = nullptr;
  std::vector<std::wstring> entries;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (::GetSecurityDescriptorControl(descriptor, &control, &revision)) is_protected = (control & SE_DACL_PROTECTED) != 0;
  if (dacl == nullptr) entries.push_back(L"none");
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      entries.push_back(L"other");
      continue;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<PSID>(&allowed->SidStart), &text)) continue;
    entries.push_back(L"allow " + std::wstring(text));
    ::LocalFree(text);
  }
  return entries;
}

// The same of the file as a new open of it by name sees it.
std::vector<std::wstring> access_list(const fs::path& file, bool& is_protected) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                              nullptr, &descriptor) != ERROR_SUCCESS) {
    return {L"unreadable"};
  }
  auto entries = access_list(descriptor, is_protected);
  ::LocalFree(descriptor);
  return entries;
}

// Catches an address file that other accounts may read (it holds a live one-time code: whoever
// exchanges it first holds the bridge), one that takes its folder's inherited entries, an
// existing file taken over, and an address file that outlives the window run. Wine keeps no
// access list of its own for a file (it reads one back from the Unix permissions, and does not
// enforce it between users anyway), so the list is read where the file is created with it; what
// Wine does keep, that everyone else may not read the file, is read back from the file.
TEST_F(BrowserWindowTest, UrlFileIsForTheUserAloneAndGoesWithTheWindow) {
  const std::wstring user = current_user_sid();
  ASSERT_FALSE(user.empty());
  const auto made = root() / L"made.txt";
  {
    std::vector<std::wstring> created_with;
    bool is_protected = false;
    auto handle = create_user_only_file(made, [&](SECURITY_ATTRIBUTES& attributes) {
      EXPECT_FALSE(attributes.bInheritHandle);
      created_with = access_list(attributes.lpSecurityDescriptor, is_protected);
    });
    ASSERT_TRUE(handle.has_value()) << os_error_text(handle.error());
    EXPECT_EQ(created_with, std::vector<std::wstring>{L"allow " + user});
    EXPECT_TRUE(is_protected) << "the file takes its folder's entries";
  }
  bool ignored = false;
  const auto read_back = access_list(made, ignored);
  EXPECT_NE(std::ranges::find(read_back, L"allow " + user), read_back.end());
  EXPECT_EQ(std::ranges::find(read_back, L"allow S-1-1-0"), read_back.end()) << "everyone may read the file";
  const auto again = create_user_only_file(made);
  ASSERT_FALSE(again.has_value()) << "an existing file was taken over";
  EXPECT_EQ(again.error(), static_cast<DWORD>(ERROR_FILE_EXISTS));

  const auto url_file = root() / L"url.txt";
  environment_[L"QORA_SETUP_URL_FILE"] = url_file.wstring();
  {
    auto window = open_browser_window(page_url, data_folder(), system_);
    ASSERT_TRUE(window.has_value()) << window.error().reason;
    ASSERT_EQ(testing::read_file(url_file), page_url + "\n");
  }
  EXPECT_FALSE(fs::exists(url_file)) << "the address file outlived the window run";

  // The page opens: the file goes at once. A later address written over the file is not the
  // earlier window's to delete.
  auto first = open_browser_window(page_url, data_folder(), system_);
  ASSERT_TRUE(first.has_value()) << first.error().reason;
  first->page_opened();
  EXPECT_FALSE(fs::exists(url_file)) << "the address file outlived the page's opening";
  auto second = open_browser_window(page_url + "?code=1", data_folder(), system_);
  ASSERT_TRUE(second.has_value()) << second.error().reason;
  auto third = open_browser_window(page_url + "?code=2", data_folder(), system_);
  ASSERT_TRUE(third.has_value()) << third.error().reason;
  *second = std::move(*third);
  EXPECT_EQ(testing::read_file(url_file), page_url + "?code=2\n") << "the replaced window deleted the newer address";
  second->end();
  EXPECT_TRUE(fs::exists(url_file)) << "ending the window's browser deleted the address";
  second->page_opened();
  EXPECT_FALSE(fs::exists(url_file));
}

// Catches a failure without the sentence that says what is missing or what happened to the
// default browser, a missing operating-system reason, an empty QORA_SETUP_BROWSER taken as a path
// to start, and a URL file that cannot be written counted as a machine without any browser.
TEST_F(BrowserWindowTest, FailuresNameWhatIsMissing) {
  const auto not_a_program = root() / L"Broken Edge" / L"msedge.exe";
  testing::write_file(not_a_program, "not a program");
  const auto missing = root() / L"No Browser" / L"chrome.exe";
  fs::create_directories(missing.parent_path());
  const auto unwritable = root() / L"no such folder" / L"url.txt";
  const std::string none_found =
      "no Microsoft Edge, Google Chrome or Brave browser was found; the environment variable QORA_SETUP_BROWSER "
      "can name another Chromium-family browser.";
  const std::string default_failed =
      " The default browser could not be opened either: No application is associated. (os error 1155)";
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::string starts_with;
    std::string ends_with;
    bool no_browser;
  } cases[] = {
      {"nothing found", [] {}, none_found + default_failed, "", true},
      {"empty override counts as unset", [&] { environment_[L"QORA_SETUP_BROWSER"] = L""; }, none_found + default_failed,
       "", true},
      {"named browser missing", [&] { environment_[L"QORA_SETUP_BROWSER"] = missing.wstring(); },
       "the browser named by QORA_SETUP_BROWSER (" + path_to_utf8(missing) + ") could not be started: ",
       "(os error 2)." + default_failed, true},
      {"registered file is no program",
       [&] { set_registered_path(user_root_.key(), L"msedge.exe", not_a_program.wstring()); },
       "the browser " + path_to_utf8(not_a_program) + " could not be started: ", "(os error 193)." + default_failed,
       true},
      {"URL file in a missing folder", [&] { environment_[L"QORA_SETUP_URL_FILE"] = unwritable.wstring(); },
       "the page's address could not be written to " + path_to_utf8(unwritable) + ": ", "(os error 3)", false},
  };
  default_answer_ = std::unexpected(std::string("No application is associated. (os error 1155)"));
  for (const auto& c : cases) {
    environment_.erase(L"QORA_SETUP_BROWSER");
    environment_.erase(L"QORA_SETUP_URL_FILE");
    ::RegDeleteTreeW(user_root_.key(), app_paths);
    c.arrange();
    const auto window = open_browser_window(page_url, data_folder(), system_);
    ASSERT_FALSE(window.has_value()) << c.name;
    const std::string& error = window.error().reason;
    EXPECT_EQ(error.rfind(c.starts_with, 0), 0u) << c.name << ": " << error;
    EXPECT_TRUE(error.size() > c.starts_with.size() || c.ends_with.empty()) << c.name << ": " << error;
    EXPECT_TRUE(error.ends_with(c.ends_with)) << c.name << ": " << error;
    EXPECT_EQ(window.error().no_browser, c.no_browser) << c.name;
  }
  EXPECT_FALSE(fs::exists(log_));
}

// Catches the default browser tried although an app-window browser started (or in URL-file mode),
// not tried when none is found or the one found or named cannot start, handed another address,
// or a tab reported as something this program started and may end.
TEST_F(BrowserWindowTest, DefaultBrowserShowsTheTabWhenNoAppWindowCanStart) {
  const auto edge = root() / L"Edge" / L"msedge.exe";
  const auto not_a_program = root() / L"Broken Edge" / L"msedge.exe";
  testing::write_file(not_a_program, "not a program");
  const struct {
    const char* name;
    std::function<void()> arrange;
    BrowserRoad road;
  } cases[] = {
      {"registered browser", [&] { set_registered_path(user_root_.key(), L"msedge.exe", place_browser(edge).wstring()); },
       BrowserRoad::AppWindow},
      {"named browser", [&] { environment_[L"QORA_SETUP_BROWSER"] = place_browser(edge).wstring(); },
       BrowserRoad::AppWindow},
      {"URL file", [&] { environment_[L"QORA_SETUP_URL_FILE"] = (root() / L"url.txt").wstring(); },
       BrowserRoad::UrlFile},
      {"nothing found", [] {}, BrowserRoad::DefaultBrowser},
      {"registered file is no program",
       [&] { set_registered_path(user_root_.key(), L"msedge.exe", not_a_program.wstring()); },
       BrowserRoad::DefaultBrowser},
      {"named browser missing",
       [&] { environment_[L"QORA_SETUP_BROWSER"] = (root() / L"gone" / L"chrome.exe").wstring(); },
       BrowserRoad::DefaultBrowser},
  };
  for (const auto& c : cases) {
    environment_.erase(L"QORA_SETUP_BROWSER");
    environment_.erase(L"QORA_SETUP_URL_FILE");
    ::RegDeleteTreeW(user_root_.key(), app_paths);
    default_opened_.clear();
    c.arrange();
    auto window = open_browser_window(page_url, data_folder(), system_);
    ASSERT_TRUE(window.has_value()) << c.name << ": " << window.error().reason;
    EXPECT_EQ(window->road(), c.road) << c.name;
    const bool tab = c.road == BrowserRoad::DefaultBrowser;
    EXPECT_EQ(default_opened_, tab ? std::vector<std::string>{page_url} : std::vector<std::string>{}) << c.name;
    EXPECT_EQ(window->has_process(), c.road == BrowserRoad::AppWindow) << c.name;
    window->end();
  }
}

// Catches an end that leaves the browser's own child processes running (they would keep the
// profile folder in use): the stand-in starts a copy of itself, which must go with it.
TEST_F(BrowserWindowTest, EndingTheBrowserEndsWhatItStarted) {
  const auto browser = place_browser(root() / L"Edge" / L"msedge.exe");
  const auto child = place_browser(root() / L"Edge" / L"child" / L"msedge-helper.exe");
  set_registered_path(user_root_.key(), L"msedge.exe", browser.wstring());
  ::SetEnvironmentVariableW(L"QORA_STANDIN_BROWSER_CHILD", child.c_str());
  auto window = open_browser_window(page_url, data_folder(), system_);
  ::SetEnvironmentVariableW(L"QORA_STANDIN_BROWSER_CHILD", nullptr);
  ASSERT_TRUE(window.has_value()) << window.error().reason;
  ASSERT_EQ(starts(2).size(), 2u) << "the browser and the child it started";
  EXPECT_TRUE(process_running_from(child));
  window->end();
  EXPECT_FALSE(window->running());
  EXPECT_FALSE(process_running_from(child)) << "the browser's child outlived it";
}

// Catches a watch that blocks the caller, never reports a process's end, or reports a timeout as
// an end; and a cancelled watch that still calls back.
TEST_F(BrowserWindowTest, ExitWatchReportsTheEndWithoutBlocking) {
  const auto browser = place_browser(root() / L"Edge" / L"msedge.exe");
  set_registered_path(user_root_.key(), L"msedge.exe", browser.wstring());
  auto window = open_browser_window(page_url, data_folder(), system_);
  ASSERT_TRUE(window.has_value()) << window.error().reason;

  EventHandle fired(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::atomic<int> outcome{-1};
  auto timed = ExitWatch::start(window->process(), 100ms, [&](bool ended) {
    outcome = ended ? 1 : 0;
    ::SetEvent(fired.get());
  });
  ASSERT_TRUE(timed.has_value()) << timed.error();
  ASSERT_EQ(::WaitForSingleObject(fired.get(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(outcome, 0) << "a timeout reported as the end";

  ::ResetEvent(fired.get());
  std::atomic<int> cancelled_calls{0};
  {
    auto cancelled = ExitWatch::start(window->process(), 60s, [&](bool) { ++cancelled_calls; });
    ASSERT_TRUE(cancelled.has_value());
  }
  auto ends = ExitWatch::start(window->process(), 60s, [&](bool ended) {
    outcome = ended ? 1 : 0;
    ::SetEvent(fired.get());
  });
  ASSERT_TRUE(ends.has_value());
  EXPECT_EQ(::WaitForSingleObject(fired.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  window->terminate();
  ASSERT_EQ(::WaitForSingleObject(fired.get(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(outcome, 1);
  EXPECT_EQ(cancelled_calls, 0);
}

// Catches a screen query that fails or reports no scale: the window would be placed from nothing.
TEST(PrimaryWorkArea, ReportsAnAreaAndItsScale) {
  const ScreenArea area = primary_work_area();
  EXPECT_GT(area.right, area.left);
  EXPECT_GT(area.bottom, area.top);
  EXPECT_GE(area.dpi, 96u);
}

// Catches a browser started with handle inheritance: it would keep this program's open files (an
// install folder's, a log's) in use for as long as the window lives. The control start proves that
// the stand-in sees an inherited handle when there is one.
TEST_F(BrowserWindowTest, HandsNoHandleToTheBrowser) {
  const auto browser = place_browser(root() / L"Edge" / L"msedge.exe");
  set_registered_path(user_root_.key(), L"msedge.exe", browser.wstring());
  testing::InheritanceProbe probe(root() / L"held by setup.txt");
  ASSERT_TRUE(probe.ok());
  auto started = testing::start_inheriting(browser, L"--control");
  ASSERT_TRUE(started.process);
  BrowserWindow control(std::move(started.process), started.id);
  auto window = open_browser_window(page_url, data_folder(), system_);
  ASSERT_TRUE(window.has_value()) << window.error().reason;

  const auto seen = starts(2);
  ASSERT_EQ(seen.size(), 2u);
  const auto& control_start = seen[0].arguments == std::vector<std::string>{"--control"} ? seen[0] : seen[1];
  const auto& setup_start = &control_start == &seen[0] ? seen[1] : seen[0];
  EXPECT_EQ(control_start.inherited_probe, probe.final_path());
  EXPECT_NE(setup_start.inherited_probe, probe.final_path());
}

}  // namespace
}  // namespace qora
