/*
 * Wraps the Windows calls for environment, folders, child processes, random bytes and path
 * identity. Functions that fetch text of unknown length call the system in a loop, enlarging the
 * buffer until the result fits. Folder creation works on the extended form of a path, while path
 * comparison works on normalized text and turns to the file system only when the texts differ. A
 * hidden run keeps its process handle from construction until the first wait.
 */
#include "common/system.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <vector>

#include "common/child_process.hpp"
#include "common/command_line.hpp"
#include "common/handles.hpp"
#include "common/long_path.hpp"
#include "common/os_error.hpp"
#include "common/path_text.hpp"
#include "common/product.hpp"
#include "common/random_id.hpp"
#include "common/win_text.hpp"

namespace qora {

namespace {

FileHandle open_null_device() {
  // TRUE makes the handle inheritable, which a child needs to use it as a standard stream.
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  return FileHandle(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherit, OPEN_EXISTING, 0, nullptr));
}

}  // namespace

std::optional<std::wstring> environment_variable(const wchar_t* name) {
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    // Zero is returned for an empty and for a missing variable; the last error, cleared before the
    // call, tells them apart.
    if (length == 0) {
      // Set but empty, or not set at all.
      if (::GetLastError() == ERROR_SUCCESS) return std::wstring();
      return std::nullopt;
    }
    // A fitting result is counted without its terminator, a needed size with it. A 300-character
    // value first returns 301, then 300 from the enlarged buffer. The loop also covers a value
    // that grows between calls.
    if (length < value.size()) {
      value.resize(length);
      return value;
    }
    value.resize(length);
  }
}

std::optional<WidePath> known_folder_path(REFKNOWNFOLDERID id) {
  CoTaskMemString path;
  if (FAILED(::SHGetKnownFolderPath(id, 0, nullptr, path.put())) || path.get() == nullptr) return std::nullopt;
  return WidePath(path.get());
}

bool is_file(const WidePath& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool is_folder(const WidePath& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit too, so without the first test a
  // missing path would count as a folder.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

Result<void> create_folder_tree(const WidePath& folder) {
  // From the root down, in extended form: each name is made exactly as written, at any length.
  const WidePath full = extended_path(folder);
  const std::wstring& text = full.native();
  // Starts behind the root, which cannot be created. For "\\?\C:\a\b" the root length is 7, and
  // the steps are "\\?\C:\a" and "\\?\C:\a\b".
  std::size_t end = path_root_length(text);
  while (end < text.size()) {
    std::size_t next = text.find(L'\\', end);
    if (next == std::wstring::npos) next = text.size();
    // An empty name, from a doubled separator, is skipped.
    if (next > end) {
      const WidePath step(text.substr(0, next));
      if (!is_folder(step) && !::CreateDirectoryW(step.c_str(), nullptr)) {
        // Saved at once, because the is_folder call below may overwrite the last error.
        const DWORD error = ::GetLastError();
        // Another process may have made the folder since the check, which is fine; a file of that
        // name gives the same error and is a failure.
        if (!(error == ERROR_ALREADY_EXISTS && is_folder(step))) return std::unexpected(os_error_text(error));
      }
    }
    end = next + 1;
  }
  return {};
}

WidePath temporary_folder() {
  std::wstring buffer(MAX_PATH + 1, L'\0');
  buffer.resize(::GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data()));
  return WidePath(buffer);
}

WidePath system_tool_path(std::wstring_view name) {
  std::wstring root = environment_variable(L"SystemRoot").value_or(L"");
  if (root.empty()) root = L"C:\\Windows";
  return WidePath(root) / L"System32" / WidePath(name);
}

HiddenRun::HiddenRun(const WidePath& program, std::span<const std::string> arguments) {
  // The command line begins with the program itself, as the child expects its own name before its
  // arguments.
  std::string line = quote_command_argument(path_to_utf8(program));
  if (!arguments.empty()) line += " " + join_command_arguments(arguments);

  FileHandle null_device = open_null_device();
  ChildLaunch launch{program, to_wide(line), {}, CREATE_NO_WINDOW, std::nullopt};
  if (null_device) launch.standard = StandardHandles{null_device.get(), null_device.get(), null_device.get()};
  // The handle passes to this object. If the start fails, process_ stays null and wait returns
  // false.
  if (auto child = start_child(launch)) process_ = child->process.release();
}

bool HiddenRun::wait() {
  if (!process_) return succeeded_;
  // The local handle takes ownership and process_ is cleared, so a second wait, such as the
  // destructor's, returns the stored result instead of using a closed handle.
  const ProcessHandle process(process_);
  process_ = nullptr;
  ::WaitForSingleObject(process.get(), INFINITE);
  DWORD exit_code = 1;
  succeeded_ = ::GetExitCodeProcess(process.get(), &exit_code) && exit_code == 0;
  return succeeded_;
}

bool run_hidden(const WidePath& program, std::span<const std::string> arguments) {
  return HiddenRun(program, arguments).wait();
}

void random_bytes(std::span<std::uint8_t> bytes) {
  // The null algorithm handle is valid only together with the preferred-RNG flag.
  if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()),
                                         BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    // The system random source does not fail on supported systems; never hand out fixed bytes.
    ::RaiseFailFastException(nullptr, nullptr, 0);
  }
}

std::string new_random_id() {
  std::array<std::uint8_t, 16> bytes{};
  random_bytes(bytes);
  return format_random_id(bytes);
}

void show_message(const std::string& text, bool is_error) {
  ::MessageBoxW(nullptr, to_wide(text).c_str(), to_wide(product::message_caption).c_str(),
                MB_OK | (is_error ? MB_ICONERROR : MB_ICONWARNING));
}

WidePath absolute_path(const WidePath& path) {
  if (path.empty()) return {};
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    if (length == 0) return {};
    // Same length rule as in environment_variable: a result not below the buffer size is the size
    // needed.
    if (length < buffer.size()) {
      buffer.resize(length);
      return WidePath(std::move(buffer));
    }
    buffer.resize(length);
  }
}

WidePath canonical_path(const WidePath& path) {
  // Backup semantics: required to open a folder; no access rights are needed to ask its name.
  FileHandle file(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return path;
  std::wstring buffer(512, L'\0');
  for (;;) {
    const DWORD length = ::GetFinalPathNameByHandleW(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                                     FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return path;
    if (length < buffer.size()) {
      buffer.resize(length);
      break;
    }
    buffer.resize(length + 1);
  }
  // Tested before the shorter prefix, which also matches UNC paths: "\\?\UNC\server\share" must
  // become "\\server\share", not "UNC\server\share".
  if (buffer.starts_with(L"\\\\?\\UNC\\")) return WidePath(L"\\\\" + buffer.substr(8));
  if (buffer.starts_with(L"\\\\?\\")) return WidePath(buffer.substr(4));
  return WidePath(buffer);
}

std::string normalized_path_text(const WidePath& path) {
  // The explicit view selects the text overload; the temporary string lives until that call
  // returns.
  return normalized_path_text(std::string_view(path_to_utf8(path)));
}

bool paths_equal(const WidePath& a, const WidePath& b) {
  // Equal texts settle it without opening anything. Otherwise the canonical paths can still match,
  // for example when one path leads through a link.
  if (normalized_path_text(a) == normalized_path_text(b)) return true;
  return normalized_path_text(canonical_path(a)) == normalized_path_text(canonical_path(b));
}

}  // namespace qora
