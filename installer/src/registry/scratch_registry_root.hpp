#pragma once
// Test helper: a fresh key under HKEY_CURRENT_USER that stands in for the whole user root while
// the object lives, so tests never touch the real product keys. Removed with everything below it
// at the end.
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "common/handles.hpp"
#include "common/system.hpp"
#include "registry/registry.hpp"

namespace qora {

class ScratchRegistryRoot {
 public:
  ScratchRegistryRoot() : path_(L"Software\\QORA-tests\\" + std::wstring(L"root-") + to_wide_id()) {
    ::RegCreateKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                      nullptr, key_.put(), nullptr);
    override_.emplace(key_.get());
  }
  ScratchRegistryRoot(const ScratchRegistryRoot&) = delete;
  ScratchRegistryRoot& operator=(const ScratchRegistryRoot&) = delete;
  ~ScratchRegistryRoot() {
    override_.reset();
    key_.reset();
    ::RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
    // The shared parent goes once the last scratch root is gone (RegDeleteKeyW refuses a key
    // that still has subkeys).
    ::RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\QORA-tests");
  }

  HKEY key() const { return key_.get(); }
  bool ok() const { return static_cast<bool>(key_); }

 private:
  static std::wstring to_wide_id() {
    const std::string id = new_random_id();
    return std::wstring(id.begin(), id.end());
  }

  std::wstring path_;
  RegKey key_;
  std::optional<ScopedUserRootOverride> override_;
};

// Test setup: a text or number value under the (scratch) user root; the test stops when it fails.
inline void set_text(std::string_view key, std::string_view name, std::wstring_view text) {
  auto k = create_user_key(key);
  ASSERT_TRUE(k.has_value());
  ASSERT_TRUE(set_string_value(k->get(), name, text).has_value());
}

inline void set_number(std::string_view key, std::string_view name, std::uint32_t number) {
  auto k = create_user_key(key);
  ASSERT_TRUE(k.has_value());
  ASSERT_TRUE(set_dword_value(k->get(), name, number).has_value());
}

}  // namespace qora
