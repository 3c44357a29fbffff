// Plays the system tools of the runtime bootstrap for tests, chosen by its own file name:
//  - "curl.exe": QORA_STANDIN_CURL = ok (writes the download) | fail | nofile | garbage;
//  - "powershell.exe": a download (QORA_STANDIN_PS_DOWNLOAD = ok | fail) or the signature check
//    (QORA_STANDIN_PS_SIGNATURE = valid | wrong-signer). Paths are read back out of the command
//    by PowerShell's own single-quote rules, so a badly quoted path lands somewhere else;
//  - any other name: the bootstrapper. QORA_STANDIN_BOOT_REGISTER=1 registers the runtime's
//    version in HKCU; QORA_STANDIN_BOOT_EXIT is its exit code; QORA_STANDIN_LOG_CWD=1 also logs
//    its working folder; QORA_STANDIN_BOOT_LINK names a folder that a link "link-out" beside
//    itself (in the setup's work folder) then leads to, as a hostile bootstrapper could leave
//    behind; logged as "linked" or "not-linked".
// Every run appends one line to QORA_STANDIN_LOG: its name and arguments separated by tabs, and
// for the signature check and the bootstrapper whether the downloaded file was held against
// writing ("held" / "not-held").
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/command_line.hpp"
#include "common/handles.hpp"
#include "common/win_text.hpp"
#include "install/scratch_folder.hpp"

using namespace qora;

namespace {

std::wstring env(const wchar_t* name) {
  wchar_t buffer[4096];
  const DWORD n = ::GetEnvironmentVariableW(name, buffer, 4096);
  return n > 0 && n < 4096 ? std::wstring(buffer, n) : std::wstring();
}

void log_line(const std::string& line) {
  const std::wstring path = env(L"QORA_STANDIN_LOG");
  if (path.empty()) return;
  FileHandle file(::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  const std::string text = line + "\n";
  ::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

bool is_quote(wchar_t c) { return c == L'\'' || (c >= 0x2018 && c <= 0x201B); }

// The content of the single-quoted string that follows `marker`, by PowerShell's rules: two quote
// characters in a row are one literal quote; a single one ends the string.
std::wstring quoted_after(const std::wstring& command, const std::wstring& marker) {
  const auto at = command.find(marker);
  if (at == std::wstring::npos) return {};
  std::wstring out;
  for (std::size_t i = at + marker.size(); i < command.size(); ++i) {
    if (is_quote(command[i])) {
      if (i + 1 < command.size() && is_quote(command[i + 1])) {
        out += command[i];
        ++i;
        continue;
      }
      break;
    }
    out += command[i];
  }
  return out;
}

bool write_download(const std::wstring& target) {
  return ::CopyFileW(env(L"QORA_STANDIN_PAYLOAD").c_str(), target.c_str(), FALSE) != 0;
}

// Whether another process could change the file now (it should not while the setup holds it).
std::string held_state(const std::wstring& path) {
  FileHandle probe(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return probe ? "not-held" : "held";
}

}  // namespace

int wmain() {
  const auto args = split_command_line(to_utf8(::GetCommandLineW()));
  wchar_t self_buffer[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self_buffer, MAX_PATH);
  const std::filesystem::path self(self_buffer);
  std::wstring name = self.filename().wstring();
  std::transform(name.begin(), name.end(), name.begin(), ::towlower);

  std::string line = to_utf8(name);
  for (std::size_t i = 1; i < args.size(); ++i) line += "\t" + args[i].text;

  if (name == L"curl.exe") {
    log_line(line);
    const std::wstring mode = env(L"QORA_STANDIN_CURL");
    std::wstring target;
    for (std::size_t i = 1; i + 1 < args.size(); ++i) {
      if (args[i].text == "-o") target = to_wide(args[i + 1].text);
    }
    if (mode == L"ok") return write_download(target) ? 0 : 23;
    if (mode == L"nofile") return 0;
    if (mode == L"garbage") {
      FileHandle file(::CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
      DWORD written = 0;
      ::WriteFile(file.get(), "not a program", 13, &written, nullptr);
      return 0;
    }
    return 22;
  }

  if (name == L"powershell.exe") {
    const std::wstring command = args.size() > 4 ? to_wide(args[4].text) : std::wstring();
    if (command.starts_with(L"Invoke-WebRequest")) {
      log_line(line);
      if (env(L"QORA_STANDIN_PS_DOWNLOAD") != L"ok") return 1;
      return write_download(quoted_after(command, L"-OutFile '")) ? 0 : 1;
    }
    if (command.find(L"Get-AuthenticodeSignature") != std::wstring::npos) {
      const std::wstring path = quoted_after(command, L"-LiteralPath '");
      const bool exists = ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
      log_line(line + "\t" + (exists ? held_state(path) : "missing"));
      if (!exists) return 1;
      return env(L"QORA_STANDIN_PS_SIGNATURE") == L"valid" ? 0 : 1;
    }
    log_line(line);
    return 1;
  }

  // The bootstrapper (or any program that a test starts and wants to see its working folder).
  if (env(L"QORA_STANDIN_LOG_CWD") == L"1") {
    wchar_t cwd[MAX_PATH] = {};
    ::GetCurrentDirectoryW(MAX_PATH, cwd);
    line += "\t" + to_utf8(cwd);
  }
  line += "\t" + held_state(self.wstring());
  if (const std::wstring target = env(L"QORA_STANDIN_BOOT_LINK"); !target.empty()) {
    const bool linked = qora::testing::make_directory_link(self.parent_path() / L"link-out", target);
    line += linked ? "\tlinked" : "\tnot-linked";
  }
  log_line(line);
  if (env(L"QORA_STANDIN_BOOT_REGISTER") == L"1") {
    RegKey key;
    ::RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",
                      0, nullptr, 0, KEY_WRITE, nullptr, key.put(), nullptr);
    const wchar_t version[] = L"120.0.2210.91";
    ::RegSetValueExW(key.get(), L"pv", 0, REG_SZ, reinterpret_cast<const BYTE*>(version), sizeof(version));
  }
  const std::wstring code = env(L"QORA_STANDIN_BOOT_EXIT");
  return code.empty() ? 0 : std::stoi(code);
}
