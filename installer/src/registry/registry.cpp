/*
 * Reads, writes and deletes registry keys and values below one process-wide root, which an
 * override can swap for another key. Functions that take a subkey resolve it against that root at
 * call time, while the value functions work on whatever open key they are handed. Writers encode
 * to bytes and share one set call; the typed readers fetch raw bytes through query_value and then
 * decode them by their stored type.
 */
#include "registry/registry.hpp"

#include <atomic>

#include "common/win_text.hpp"
#include "registry/registry_names.hpp"
#include "registry/value_codec.hpp"

namespace qora {

namespace {

// Shared by all threads, so an override made on one redirects key paths on the others too. Keys
// that are already open stay where they were.
std::atomic<HKEY> g_user_root{HKEY_CURRENT_USER};

std::expected<void, DWORD> check(LSTATUS status) {
  if (status != ERROR_SUCCESS) return std::unexpected(static_cast<DWORD>(status));
  return {};
}

RegResult<void> set_value(HKEY key, std::string_view name, DWORD type, const std::vector<std::uint8_t>& data) {
  const std::wstring wide_name = to_wide(name);
  return check(::RegSetValueExW(key, wide_name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size())));
}

}  // namespace

HKEY user_root() { return g_user_root.load(); }

// Nested overrides must end in reverse order: if the outer one ended first, it would put its saved
// root back while the inner one is still alive, and the inner one would later reinstate the
// outer's root.
ScopedUserRootOverride::ScopedUserRootOverride(HKEY root) : previous_(g_user_root.exchange(root)) {}

ScopedUserRootOverride::~ScopedUserRootOverride() { g_user_root.store(previous_); }

RegResult<RegKey> create_user_key(std::string_view subkey) {
  RegKey key;
  const std::wstring path = to_wide(subkey);
  // A non-volatile key survives a restart, but Windows refuses to create one below a volatile
  // parent (ERROR_CHILD_MUST_BE_VOLATILE).
  const LSTATUS status = ::RegCreateKeyExW(user_root(), path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                           KEY_ALL_ACCESS, nullptr, key.put(), nullptr);
  if (status != ERROR_SUCCESS) return std::unexpected(static_cast<DWORD>(status));
  return key;
}

RegResult<RegKey> open_user_key(std::string_view subkey, REGSAM access) {
  RegKey key;
  const std::wstring path = to_wide(subkey);
  const LSTATUS status = ::RegOpenKeyExW(user_root(), path.c_str(), 0, access, key.put());
  if (status != ERROR_SUCCESS) return std::unexpected(static_cast<DWORD>(status));
  return key;
}

RegResult<void> set_string_value(HKEY key, std::string_view name, std::wstring_view text) {
  // wchar_t is a 16-bit UTF-16 unit on Windows, so the text needs no conversion here.
  const std::u16string_view units(reinterpret_cast<const char16_t*>(text.data()), text.size());
  return set_value(key, name, REG_SZ, encode_string_data(units));
}

RegResult<void> set_dword_value(HKEY key, std::string_view name, std::uint32_t number) {
  return set_value(key, name, REG_DWORD, encode_dword_data(number));
}

RegResult<RegValue> query_value(HKEY key, std::string_view name) {
  const std::wstring wide_name = to_wide(name);
  RegValue value;
  DWORD size = 256;
  // A text of 5000 characters needs 10002 bytes with its terminator: the first pass fails with 256
  // and the second has room. Looping also covers a value that grows between two calls.
  for (;;) {
    value.bytes.resize(size);
    DWORD type = REG_NONE;
    const LSTATUS status = ::RegQueryValueExW(key, wide_name.c_str(), nullptr, &type, value.bytes.data(), &size);
    if (status == ERROR_MORE_DATA) continue;  // `size` now holds what the data needs
    if (status != ERROR_SUCCESS) return std::unexpected(static_cast<DWORD>(status));
    value.type = type;
    // Cuts the buffer to the bytes stored. Otherwise a four-byte number would keep 252 bytes of
    // padding and fail the length check when decoded.
    value.bytes.resize(size);
    return value;
  }
}

RegResult<std::uint32_t> read_dword_value(HKEY key, std::string_view name) {
  auto value = query_value(key, name);
  if (!value) return std::unexpected(value.error());
  const auto number = decode_dword_data(static_cast<RegType>(value->type), value->bytes);
  if (!number) return std::unexpected(static_cast<DWORD>(ERROR_INVALID_DATA));
  return *number;
}

RegResult<std::string> read_string_value(HKEY key, std::string_view name) {
  auto value = query_value(key, name);
  if (!value) return std::unexpected(value.error());
  auto text = decode_string_data(static_cast<RegType>(value->type), value->bytes);
  if (!text) return std::unexpected(static_cast<DWORD>(ERROR_INVALID_DATA));
  return std::move(*text);
}

RegResult<void> delete_user_tree(std::string_view subkey) {
  if (subkey.empty()) return std::unexpected(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  const std::wstring path = to_wide(subkey);
  const LSTATUS status = ::RegDeleteTreeW(user_root(), path.c_str());
  if (status == ERROR_FILE_NOT_FOUND) return {};
  return check(status);
}

bool delete_user_key_if_empty(std::string_view subkey) {
  {
    // The inner scope closes this handle before the delete below, since Windows keeps a deleted
    // key around until its last handle is closed.
    auto key = open_user_key(subkey, KEY_READ);
    if (!key) return false;
    wchar_t name[256];
    DWORD length = 256;
    // Any other result, errors included, counts as not empty, so doubt leaves the key in place.
    if (::RegEnumKeyExW(key->get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_NO_MORE_ITEMS) {
      return false;
    }
    // Only the answer matters, so a value whose name is longer than the buffer still counts as
    // present (ERROR_MORE_DATA).
    length = 256;
    // RegDeleteKeyExW refuses a key with subkeys but not one with values, so this check is what
    // keeps values from being lost.
    if (::RegEnumValueW(key->get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_NO_MORE_ITEMS) {
      return false;
    }
  }
  const std::wstring path = to_wide(subkey);
  return ::RegDeleteKeyExW(user_root(), path.c_str(), 0, 0) == ERROR_SUCCESS;
}

void remove_legacy_run_value() {
  // Opening instead of creating avoids leaving a new, empty Run key behind; deleting a value needs
  // the write access.
  auto key = open_user_key(registry_names::run_key, KEY_READ | KEY_WRITE);
  if (!key) return;
  const std::wstring name = to_wide(registry_names::legacy_run_value());
  ::RegDeleteValueW(key->get(), name.c_str());
}

}  // namespace qora
