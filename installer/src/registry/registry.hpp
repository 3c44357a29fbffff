#pragma once
// The thin registry layer through which the whole system reaches HKEY_CURRENT_USER (default
// view). Errors are the operating system's error codes; every key is an owning RegKey, so it is
// closed on every path. Subkeys and value names are UTF-8.
#include <windows.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/handles.hpp"

namespace qora {

template <class T>
using RegResult = std::expected<T, DWORD>;

// The key under which every "user" key path is taken: HKEY_CURRENT_USER, unless a test has
// redirected it with ScopedUserRootOverride.
HKEY user_root();

// Test seam: while alive, every operation of this layer works below `root` instead of
// HKEY_CURRENT_USER. The caller keeps `root` open for the override's lifetime.
class ScopedUserRootOverride {
 public:
  explicit ScopedUserRootOverride(HKEY root);
  ScopedUserRootOverride(const ScopedUserRootOverride&) = delete;
  ScopedUserRootOverride& operator=(const ScopedUserRootOverride&) = delete;
  ~ScopedUserRootOverride();

 private:
  HKEY previous_;
};

// Creates the key with all missing parents, or opens it when it exists, with full access.
RegResult<RegKey> create_user_key(std::string_view subkey);
// Opens an existing key with the given access (KEY_READ for reads).
RegResult<RegKey> open_user_key(std::string_view subkey, REGSAM access);

// Writes REG_SZ: the UTF-16 text and one terminating NUL, counted in the size. An empty name
// writes the key's default value.
RegResult<void> set_string_value(HKEY key, std::string_view name, std::wstring_view text);
// Writes REG_DWORD, four bytes little-endian.
RegResult<void> set_dword_value(HKEY key, std::string_view name, std::uint32_t number);

struct RegValue {
  DWORD type = REG_NONE;
  std::vector<std::uint8_t> bytes;
};
// A value's type and bytes, whatever their size. A missing value is ERROR_FILE_NOT_FOUND.
RegResult<RegValue> query_value(HKEY key, std::string_view name);
// A REG_DWORD or REG_DWORD_BIG_ENDIAN number of four bytes; any other type or length is
// ERROR_INVALID_DATA.
RegResult<std::uint32_t> read_dword_value(HKEY key, std::string_view name);
// A REG_SZ, REG_EXPAND_SZ (unexpanded) or REG_MULTI_SZ (joined by line feeds) text without its
// trailing NULs; other types are ERROR_INVALID_DATA.
RegResult<std::string> read_string_value(HKEY key, std::string_view name);

// Deletes the key and everything below it. An empty subkey is refused with
// ERROR_INVALID_PARAMETER (it would name the whole root); a key that is already gone succeeds.
RegResult<void> delete_user_tree(std::string_view subkey);
// Deletes the key only when it holds no subkey and no value; anything else (including a key that
// cannot be opened) is left alone. True when the key was deleted.
bool delete_user_key_if_empty(std::string_view subkey);
// Deletes the legacy "Velmora" start-up value from the Run key; every failure is ignored.
void remove_legacy_run_value();

}  // namespace qora
