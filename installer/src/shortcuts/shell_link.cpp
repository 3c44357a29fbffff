/*
 * Reads and writes link files through the shell's own link object, handing text back as UTF-8.
 * Both directions enter a COM apartment, create the object and reach the file through its
 * IPersistFile side: reading loads before it asks for properties, writing sets the properties
 * before it saves. Reading turns every failure into an empty result, while writing returns the
 * text of the HRESULT that stopped it.
 */
#include <windows.h>
// After windows.h, which they need.
#include <objbase.h>
#include <objidl.h>
#include <shlguid.h>
#include <shlobj.h>

#include <vector>

#include "common/handles.hpp"
#include "common/os_error.hpp"
#include "common/win_text.hpp"
#include "shortcuts/shell_link.hpp"
#include "shortcuts/shortcuts.hpp"

namespace qora {

namespace {

constexpr int path_units = 32768;
constexpr int description_units = 1024;

// The buffer's text up to its first NUL (or the whole buffer).
std::string buffer_text(const std::vector<wchar_t>& buffer) {
  std::size_t length = 0;
  while (length < buffer.size() && buffer[length] != L'\0') ++length;
  return to_utf8(std::wstring_view(buffer.data(), length));
}

// A failed attribute query counts as nothing there, whatever the reason, denied access included; a
// folder at the path counts as something.
bool nothing_exists(const WidePath& path) {
  return ::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES;
}

// The calling thread must already be in an apartment. Callers check both `hr` and the pointer.
ComPtr<IShellLinkW> new_shell_link(HRESULT& hr) {
  ComPtr<IShellLinkW> link;
  hr = ::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.put_void());
  return link;
}

}  // namespace

std::string com_error_text(HRESULT hr) {
  // A wrapped Windows error keeps its number in the low 16 bits: 0x80070005 becomes error 5.
  if (HRESULT_FACILITY(hr) == FACILITY_WIN32) return os_error_text(HRESULT_CODE(hr));
  // Other facilities have no "os error" number; their message and the HRESULT itself serve.
  wchar_t* buffer = nullptr;
  // Windows allocates this buffer, so it must go back through LocalFree. With no arguments
  // supplied, IGNORE_INSERTS leaves placeholders such as %1 as plain text.
  const DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring message = length > 0 && buffer != nullptr ? std::wstring(buffer, length) : std::wstring();
  if (buffer != nullptr) ::LocalFree(buffer);
  // System messages usually end in a line break, which would split the text from the HRESULT
  // appended below.
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' ')) {
    message.pop_back();
  }
  if (message.empty()) message = L"Unknown error";
  wchar_t code[16];
  swprintf(code, 16, L"0x%08lX", static_cast<unsigned long>(hr));
  return to_utf8(message) + " (HRESULT " + to_utf8(code) + ")";
}

std::optional<ShortcutInfo> read_shortcut(const WidePath& path) {
  if (nothing_exists(path)) return std::nullopt;
  const ComApartment apartment(shell_link_apartment);  // declared first: released last, after every interface
  HRESULT hr = S_OK;
  ComPtr<IShellLinkW> link = new_shell_link(hr);
  if (FAILED(hr) || !link) return std::nullopt;
  ComPtr<IPersistFile> file = link.query<IPersistFile>();
  if (!file || FAILED(file->Load(path.c_str(), 0))) return std::nullopt;

  ShortcutInfo info;
  std::vector<wchar_t> buffer(path_units, L'\0');
  // The raw path keeps environment variables unexpanded. A link without a file path answers
  // S_FALSE, which is not a failure, so its target comes out empty.
  if (FAILED(link->GetPath(buffer.data(), path_units, nullptr, SLGP_RAWPATH))) return std::nullopt;
  info.target = buffer_text(buffer);

  // Cleared so that a call that writes nothing cannot pass off the previous property's text as its
  // own.
  std::fill(buffer.begin(), buffer.end(), L'\0');
  if (FAILED(link->GetWorkingDirectory(buffer.data(), path_units))) return std::nullopt;
  info.working_folder = buffer_text(buffer);

  std::vector<wchar_t> description(description_units, L'\0');
  if (FAILED(link->GetDescription(description.data(), description_units))) return std::nullopt;
  info.description = buffer_text(description);

  std::fill(buffer.begin(), buffer.end(), L'\0');
  int index = 0;
  if (FAILED(link->GetIconLocation(buffer.data(), path_units, &index))) return std::nullopt;
  info.icon_path = icon_path_of(buffer_text(buffer));
  info.icon_index = index;

  std::fill(buffer.begin(), buffer.end(), L'\0');
  if (FAILED(link->GetArguments(buffer.data(), path_units))) return std::nullopt;
  info.arguments = buffer_text(buffer);
  return info;
}

std::expected<void, std::string> save_shell_link(const WidePath& path, const ShellLinkProperties& p) {
  // Declared before the interfaces, so it is destroyed after they are released.
  const ComApartment apartment(shell_link_apartment);
  HRESULT hr = S_OK;
  ComPtr<IShellLinkW> link = new_shell_link(hr);
  // Success with a null pointer has no error code of its own, so E_NOINTERFACE is reported
  // instead.
  if (FAILED(hr) || !link) return std::unexpected(com_error_text(FAILED(hr) ? hr : E_NOINTERFACE));
  // The chain stops at the first failing setter, leaving that call's code in `hr`.
  if (FAILED(hr = link->SetPath(p.target.c_str())) || FAILED(hr = link->SetWorkingDirectory(p.working_folder.c_str())) ||
      FAILED(hr = link->SetArguments(p.arguments.c_str())) ||
      FAILED(hr = link->SetIconLocation(p.icon_path.c_str(), p.icon_index)) ||
      FAILED(hr = link->SetDescription(p.description.c_str()))) {
    return std::unexpected(com_error_text(hr));
  }
  ComPtr<IPersistFile> file;
  hr = link->QueryInterface(IID_IPersistFile, file.put_void());
  if (FAILED(hr)) return std::unexpected(com_error_text(hr));
  hr = file->Save(path.c_str(), TRUE);
  if (FAILED(hr)) return std::unexpected(com_error_text(hr));
  return {};
}

}  // namespace qora
