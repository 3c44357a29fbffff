#include "webview2/runtime.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "common/system.hpp"
#include "common/win_text.hpp"
#include "install/scratch_folder.hpp"

namespace qora {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::vector<std::string>>;

const wchar_t* const client_key = L"Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

std::wstring env(const wchar_t* name) {
  wchar_t buffer[4096];
  const DWORD n = ::GetEnvironmentVariableW(name, buffer, 4096);
  return n > 0 && n < 4096 ? std::wstring(buffer, n) : std::wstring();
}

void remove_client_keys() {
  ::RegDeleteTreeW(HKEY_CURRENT_USER, (std::wstring(L"Software\\") + client_key).c_str());
  ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, (std::wstring(L"SOFTWARE\\") + client_key).c_str());
  ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, (std::wstring(L"SOFTWARE\\WOW6432Node\\") + client_key).c_str());
}

void write_value(HKEY hive, const std::wstring& key_path, DWORD type, const void* data, DWORD size) {
  HKEY key = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(hive, key_path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr), ERROR_SUCCESS);
  ::RegSetValueExW(key, L"pv", 0, type, static_cast<const BYTE*>(data), size);
  ::RegCloseKey(key);
}

void write_pv(HKEY hive, const std::wstring& prefix, const std::wstring& text) {
  write_value(hive, prefix + client_key, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

// Each test gets a scratch system folder with the stand-in tools, a scratch temporary folder and
// a clean runtime registration; the process's environment is restored afterwards.
class Bootstrap : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = {{L"SystemRoot", env(L"SystemRoot")}, {L"TMP", env(L"TMP")}, {L"TEMP", env(L"TEMP")}};
    scratch_ = fs::temp_directory_path() / to_wide("qora-bootstrap-" + new_random_id());
    const fs::path system32 = scratch_ / L"root" / L"System32";
    fs::create_directories(system32 / L"WindowsPowerShell" / L"v1.0");
    const fs::path standin = fs::path(QORA_TEST_PROGRAMS) / L"qora-bootstrap-standin.exe";
    fs::copy_file(standin, system32 / L"curl.exe");
    fs::copy_file(standin, system32 / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe");
    fs::copy_file(standin, scratch_ / L"download.bin");
    use_temp(L"tmp");
    set(L"SystemRoot", (scratch_ / L"root").wstring());
    set(L"QORA_STANDIN_LOG", (scratch_ / L"log.txt").wstring());
    set(L"QORA_STANDIN_PAYLOAD", (scratch_ / L"download.bin").wstring());
    remove_client_keys();
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) ::SetEnvironmentVariableW(name.c_str(), value.empty() ? nullptr : value.c_str());
    for (const wchar_t* name : {L"QORA_STANDIN_LOG", L"QORA_STANDIN_PAYLOAD", L"QORA_STANDIN_CURL",
                                L"QORA_STANDIN_PS_DOWNLOAD", L"QORA_STANDIN_PS_SIGNATURE", L"QORA_STANDIN_BOOT_REGISTER",
                                L"QORA_STANDIN_BOOT_EXIT"}) {
      ::SetEnvironmentVariableW(name, nullptr);
    }
    remove_client_keys();
    std::error_code ignored;
    fs::remove_all(scratch_, ignored);
  }

  static void set(const wchar_t* name, const std::wstring& value) { ::SetEnvironmentVariableW(name, value.c_str()); }

  // Points the temporary folder at scratch/<name> (created when `create`).
  void use_temp(const std::wstring& name, bool create = true) {
    temp_ = scratch_ / name;
    if (create) fs::create_directories(temp_);
    set(L"TMP", temp_.wstring() + L"\\");
    set(L"TEMP", temp_.wstring() + L"\\");
  }

  void play(const wchar_t* curl, const wchar_t* ps_download, const wchar_t* signature, bool registers, int exit_code) {
    if (std::wstring(curl) == L"absent") {
      fs::remove(scratch_ / L"root" / L"System32" / L"curl.exe");
    } else {
      set(L"QORA_STANDIN_CURL", curl);
    }
    set(L"QORA_STANDIN_PS_DOWNLOAD", ps_download);
    set(L"QORA_STANDIN_PS_SIGNATURE", signature);
    set(L"QORA_STANDIN_BOOT_REGISTER", registers ? L"1" : L"0");
    set(L"QORA_STANDIN_BOOT_EXIT", std::to_wstring(exit_code));
  }

  Lines log() const {
    Lines lines;
    std::ifstream in(scratch_ / L"log.txt");
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> fields;
      std::size_t start = 0;
      for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
        fields.push_back(line.substr(start, tab - start));
      }
      fields.push_back(line.substr(start));
      lines.push_back(fields);
    }
    return lines;
  }

  bool work_folder_left() const {
    if (!fs::exists(temp_)) return false;
    for (const auto& entry : fs::directory_iterator(temp_)) {
      if (entry.path().filename().wstring().starts_with(L"qora-webview2-")) return true;
    }
    return false;
  }

  std::vector<std::pair<std::wstring, std::wstring>> saved_;
  fs::path scratch_;
  fs::path temp_;
};

std::vector<std::string> tool_names(const Lines& lines) {
  std::vector<std::string> names;
  for (const auto& l : lines) names.push_back(l.front());
  return names;
}

// Catches any drift in what the tools receive: curl's six arguments, the signature script with
// the organisation as a whole field, the bootstrapper's switches, the work folder's name; and a
// bootstrapper that could be changed while it is checked and run.
TEST_F(Bootstrap, ToolsReceiveExactlyTheirArguments) {
  play(L"ok", L"fail", L"valid", true, 0);
  ASSERT_TRUE(install_webview2_runtime(true).has_value());
  const Lines lines = log();
  ASSERT_EQ(tool_names(lines), (std::vector<std::string>{"curl.exe", "powershell.exe", "microsoftedgewebview2setup.exe"}));

  const std::string file = lines[0][5];
  const std::string temp = path_to_utf8(temp_);
  ASSERT_TRUE(std::regex_match(file, std::regex(std::regex_replace(temp, std::regex(R"([\\.^$|()\[\]{}*+?])"), R"(\$&)") +
                                                 R"(\\qora-webview2-[0-9a-f]{32}\\MicrosoftEdgeWebview2Setup\.exe)")))
      << file;
  EXPECT_EQ(lines[0], (std::vector<std::string>{"curl.exe", "-fsSL", "--retry", "2", "-o", file,
                                                "https://go.microsoft.com/fwlink/p/?LinkId=2124703"}));
  EXPECT_EQ(lines[1], (std::vector<std::string>{
                          "powershell.exe", "-NoProfile", "-NonInteractive", "-Command",
                          "Import-Module (Join-Path $PSHOME 'Modules\\Microsoft.PowerShell.Security\\Microsoft.PowerShell."
                          "Security.psd1') -ErrorAction Stop; $s = Get-AuthenticodeSignature -LiteralPath '" +
                              file +
                              "'; if ($s.Status -eq 'Valid' -and $s.SignerCertificate.Subject -match '(^|, )O=Microsoft "
                              "Corporation(,|$)') { exit 0 }; exit 1",
                          "held"}));
  EXPECT_EQ(lines[2], (std::vector<std::string>{"microsoftedgewebview2setup.exe", "/silent", "/install", "held"}));
  EXPECT_FALSE(work_folder_left());
  EXPECT_TRUE(webview2_runtime_installed());
}

// Catches the work folder's removal following a link that something placed inside it: what the
// link leads to must survive. (Wine cannot remove a Linux link to a folder that holds anything, so
// there the link, and the folder around it, may stay; never what it points to.)
TEST_F(Bootstrap, WorkFolderRemovalNeverFollowsALink) {
  const fs::path outside = scratch_ / L"outside";
  fs::create_directories(outside);
  std::ofstream(outside / L"keep.txt") << "mine";
  set(L"QORA_STANDIN_BOOT_LINK", outside.wstring());
  play(L"ok", L"fail", L"valid", true, 0);
  const auto result = install_webview2_runtime(true);
  ::SetEnvironmentVariableW(L"QORA_STANDIN_BOOT_LINK", nullptr);
  ASSERT_TRUE(result.has_value()) << result.error();
  if (log().back().back() != "linked") GTEST_SKIP() << "no folder link can be made here";
  std::ifstream in(outside / L"keep.txt");
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "mine");
  for (const auto& entry : fs::directory_iterator(temp_)) {
    if (entry.path().filename().wstring().starts_with(L"qora-webview2-")) {
      testing::remove_directory_link(entry.path() / L"link-out");
    }
  }
}

// Catches quotes that end PowerShell's string early: with the temporary folder under a name
// holding an ASCII and a typographic apostrophe, both PowerShell commands must still name the
// real file (the stand-in reads the path back by PowerShell's rules and uses it).
TEST_F(Bootstrap, PathsWithApostrophesReachPowerShellIntact) {
  use_temp(L"O'Neil\u2019s temp");
  play(L"absent", L"ok", L"valid", true, 0);
  const auto result = install_webview2_runtime(false);
  ASSERT_TRUE(result.has_value()) << result.error();
  const Lines lines = log();
  ASSERT_EQ(tool_names(lines), (std::vector<std::string>{"powershell.exe", "powershell.exe", "microsoftedgewebview2setup.exe"}));
  EXPECT_NE(lines[0][4].find("O''Neil\xE2\x80\x99\xE2\x80\x99s temp"), std::string::npos) << lines[0][4];
  EXPECT_EQ(lines[1].back(), "held");
  EXPECT_EQ(lines[2], (std::vector<std::string>{"microsoftedgewebview2setup.exe", "/install", "held"}));
  EXPECT_FALSE(work_folder_left());
}

// Catches a failure reported as success, the wrong message for a failure, the bootstrapper
// running after a failed check, and the work folder left behind on any path.
TEST_F(Bootstrap, FailuresGiveTheirMessagesAndLeaveNothing) {
  const struct {
    const char* name;
    const wchar_t* curl;
    const wchar_t* ps_download;
    const wchar_t* signature;
    bool registers;
    int exit_code;
    const char* error;  // nullptr: success
    std::vector<std::string> tools;
  } cases[] = {
      {"both downloads fail", L"fail", L"fail", L"valid", true, 0,
       "The Microsoft Edge WebView2 Runtime could not be downloaded.", {"curl.exe", "powershell.exe"}},
      {"curl reports success but writes nothing", L"nofile", L"ok", L"valid", true, 0,
       "The Microsoft Edge WebView2 Runtime could not be downloaded.", {"curl.exe"}},
      {"curl fails, PowerShell downloads", L"fail", L"ok", L"valid", true, 0, nullptr,
       {"curl.exe", "powershell.exe", "powershell.exe", "microsoftedgewebview2setup.exe"}},
      {"wrong signer", L"ok", L"fail", L"wrong-signer", true, 0,
       "The downloaded WebView2 setup is not signed by Microsoft, so it was not run.", {"curl.exe", "powershell.exe"}},
      {"bootstrapper fails but registers", L"ok", L"fail", L"valid", true, 1, nullptr,
       {"curl.exe", "powershell.exe", "microsoftedgewebview2setup.exe"}},
      {"bootstrapper installs nothing", L"ok", L"fail", L"valid", false, 0,
       "The Microsoft Edge WebView2 Runtime was not installed.",
       {"curl.exe", "powershell.exe", "microsoftedgewebview2setup.exe"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(scratch_ / L"log.txt");
    remove_client_keys();
    play(c.curl, c.ps_download, c.signature, c.registers, c.exit_code);
    const auto result = install_webview2_runtime(false);
    if (c.error == nullptr) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_EQ(tool_names(log()), c.tools);
    EXPECT_FALSE(work_folder_left());
  }
}

// Catches the unprefixed system text of an unstartable bootstrapper, and the prefixed one of a
// work folder that cannot be made, being mixed up.
TEST_F(Bootstrap, SystemErrorsCarryTheirText) {
  play(L"garbage", L"fail", L"valid", true, 0);
  auto unstartable = install_webview2_runtime(false);
  ASSERT_FALSE(unstartable.has_value());
  EXPECT_TRUE(std::regex_search(unstartable.error(), std::regex(R"(^[^:]+ \(os error \d+\)$)"))) << unstartable.error();
  EXPECT_FALSE(work_folder_left());

  use_temp(L"missing\\below", false);
  auto no_folder = install_webview2_runtime(false);
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_TRUE(no_folder.error().starts_with("The Microsoft Edge WebView2 Runtime could not be downloaded: ")) << no_folder.error();
  EXPECT_TRUE(no_folder.error().ends_with("(os error 3)")) << no_folder.error();
}

// Catches a search that stops at "0.0.0.0", accepts an empty or non-text version, or misses one
// of the three places the runtime registers in.
TEST_F(Bootstrap, DetectsTheRuntimeInAnyOfItsPlaces) {
  EXPECT_FALSE(webview2_runtime_installed());
  write_pv(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\", L"0.0.0.0");
  write_pv(HKEY_CURRENT_USER, L"Software\\", L"");
  EXPECT_FALSE(webview2_runtime_installed());
  write_pv(HKEY_CURRENT_USER, L"Software\\", L"1.0");
  EXPECT_TRUE(webview2_runtime_installed());
  remove_client_keys();
  const DWORD number = 120;
  write_value(HKEY_LOCAL_MACHINE, std::wstring(L"SOFTWARE\\") + client_key, REG_DWORD, &number, sizeof(number));
  EXPECT_FALSE(webview2_runtime_installed());
  write_pv(HKEY_LOCAL_MACHINE, L"SOFTWARE\\", L"119.0.1");
  EXPECT_TRUE(webview2_runtime_installed());
}

// Answers the question box found by its caption; returns the text it showed.
std::wstring answer_question(int button, std::atomic<bool>& done) {
  while (!done) {
    if (HWND box = ::FindWindowW(L"#32770", L"QORA Setup")) {
      wchar_t text[512] = {};
      ::GetDlgItemTextW(box, 0xFFFF, text, 512);
      ::PostMessageW(box, WM_COMMAND, button, 0);
      return text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

// Catches a question with the wrong text or caption, and No (or closing) counting as Yes.
TEST(WebView2Question, OnlyYesAgrees) {
  for (int button : {IDYES, IDNO}) {
    std::atomic<bool> done{false};
    std::wstring shown;
    std::thread answer([&] { shown = answer_question(button, done); });
    const bool agreed = ask_to_install_webview2();
    done = true;
    answer.join();
    EXPECT_EQ(agreed, button == IDYES);
    EXPECT_EQ(shown, L"QORA needs the Microsoft Edge WebView2 Runtime, which is not on this PC yet.\n\n"
                     L"Download and install it from Microsoft now?");
  }
}

}  // namespace
}  // namespace qora
