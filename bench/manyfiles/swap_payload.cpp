// swap_payload <setup.exe> <blob.xz> <out.exe>: writes a copy of the setup whose payload resource
// (RCDATA "QORA_PAYLOAD", in the language the setup has it) holds the given blob instead, so that
// the benchmarks can run the same setup program on any payload. The copy is made under a
// temporary name beside <out.exe>, read back and compared with the blob, and only then renamed
// to <out.exe>: a failed run leaves no half-made setup under that name.
// Exit code 0 on success, 1 on any failure (with a message), 2 on misuse.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/handles.hpp"

namespace {

constexpr wchar_t resource_name[] = L"QORA_PAYLOAD";

struct ModuleTraits {
  using type = HMODULE;
  static HMODULE invalid() { return nullptr; }
  static void close(HMODULE module) { ::FreeLibrary(module); }
};
using Module = qora::UniqueHandle<ModuleTraits>;

// An update that is thrown away unless committed.
struct ResourceUpdateTraits {
  using type = HANDLE;
  static HANDLE invalid() { return nullptr; }
  static void close(HANDLE update) { ::EndUpdateResourceW(update, TRUE); }
};
using ResourceUpdate = qora::UniqueHandle<ResourceUpdateTraits>;

std::wstring system_message(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = length != 0 ? std::wstring(text, length) : L"unknown error";
  if (text != nullptr) ::LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L'.')) {
    message.pop_back();
  }
  return message + L" (os error " + std::to_wstring(error) + L")";
}

// Prints "swap_payload: <what>: <the last error's text>" and gives the failure exit code.
int fail(const std::wstring& what, DWORD error = ::GetLastError()) {
  std::fwprintf(stderr, L"swap_payload: %ls: %ls\n", what.c_str(), system_message(error).c_str());
  return 1;
}

int fail_plain(const std::wstring& what) {
  std::fwprintf(stderr, L"swap_payload: %ls\n", what.c_str());
  return 1;
}

bool read_whole_file(const std::wstring& path, std::vector<char>& bytes) {
  qora::FileHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size)) return false;
  if (size.QuadPart >= 0x7fff0000) {
    ::SetLastError(ERROR_FILE_TOO_LARGE);
    return false;
  }
  bytes.resize(static_cast<std::size_t>(size.QuadPart));
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD read = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 24));
    if (!::ReadFile(file.get(), bytes.data() + done, want, &read, nullptr)) return false;
    if (read == 0) {
      ::SetLastError(ERROR_HANDLE_EOF);
      return false;
    }
    done += read;
  }
  return true;
}

BOOL CALLBACK collect_language(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR out) {
  reinterpret_cast<std::vector<WORD>*>(out)->push_back(language);
  return TRUE;
}

// The languages in which the program holds its payload resource; empty when it holds none.
bool payload_languages(const std::wstring& program, std::vector<WORD>& languages) {
  Module module(::LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
  if (!module) return false;
  if (!::EnumResourceLanguagesW(module.get(), RT_RCDATA, resource_name, collect_language,
                                reinterpret_cast<LONG_PTR>(&languages)) &&
      ::GetLastError() != ERROR_RESOURCE_TYPE_NOT_FOUND && ::GetLastError() != ERROR_RESOURCE_NAME_NOT_FOUND) {
    return false;
  }
  return true;
}

// True when the program's payload resource in that language is exactly the given bytes.
bool holds_payload(const std::wstring& program, WORD language, const std::vector<char>& blob) {
  Module module(::LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
  if (!module) return false;
  HRSRC found = ::FindResourceExW(module.get(), RT_RCDATA, resource_name, language);
  if (found == nullptr) return false;
  HGLOBAL loaded = ::LoadResource(module.get(), found);
  const void* data = loaded != nullptr ? ::LockResource(loaded) : nullptr;
  return data != nullptr && ::SizeofResource(module.get(), found) == blob.size() &&
         std::memcmp(data, blob.data(), blob.size()) == 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) {
    std::fputs("usage: swap_payload <setup.exe> <blob.xz> <out.exe>\n", stderr);
    return 2;
  }
  const std::wstring setup = argv[1], blob_path = argv[2], out = argv[3];
  const std::wstring partial = out + L".partial";

  std::vector<char> blob;
  if (!read_whole_file(blob_path, blob)) return fail(L"cannot read the payload " + blob_path);
  if (blob.empty()) return fail_plain(L"the payload " + blob_path + L" is empty");

  std::vector<WORD> languages;
  if (!payload_languages(setup, languages)) return fail(L"cannot read the resources of " + setup);
  if (languages.empty()) return fail_plain(setup + L" holds no RCDATA resource \"QORA_PAYLOAD\": not a setup");
  if (languages.size() > 1) {
    return fail_plain(setup + L" holds its payload resource in " + std::to_wstring(languages.size()) +
                      L" languages; a setup holds exactly one");
  }
  const WORD language = languages.front();

  if (!::CopyFileW(setup.c_str(), partial.c_str(), FALSE)) return fail(L"cannot copy " + setup + L" to " + partial);
  const auto discard = [&](int code) {
    ::DeleteFileW(partial.c_str());
    return code;
  };
  {
    ResourceUpdate update(::BeginUpdateResourceW(partial.c_str(), FALSE));
    if (!update) return discard(fail(L"cannot open " + partial + L" for a resource update"));
    if (!::UpdateResourceW(update.get(), RT_RCDATA, resource_name, language, blob.data(),
                           static_cast<DWORD>(blob.size()))) {
      return discard(fail(L"cannot replace the payload resource of " + partial));
    }
    if (!::EndUpdateResourceW(update.release(), FALSE)) {
      return discard(fail(L"cannot write the updated resources into " + partial));
    }
  }
  if (!holds_payload(partial, language, blob)) {
    return discard(fail_plain(L"the updated copy " + partial + L" does not hold the new payload when read back"));
  }
  if (!::MoveFileExW(partial.c_str(), out.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return discard(fail(L"cannot rename " + partial + L" to " + out));
  }
  std::wprintf(L"%ls: the setup with a payload of %zu bytes (language 0x%04x)\n", out.c_str(), blob.size(),
               static_cast<unsigned>(language));
  return 0;
}
