#pragma once
// Test support: points the Desktop, Programs and Startup known folders into a scratch folder for
// a whole test program. Register it with ::testing::AddGlobalTestEnvironment, and give the test
// the CTest lock "known_folders" so that no other test program changes them meanwhile.
#include <windows.h>

#include <filesystem>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "common/handles.hpp"
#include "common/system.hpp"
#include "common/win_text.hpp"

namespace qora {

inline constexpr const wchar_t* shell_folders_key =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

// Points the Desktop, Programs and Startup known folders into a scratch folder for the whole run
// and puts the user's own values back afterwards, so no test touches the real profile.
class ScratchKnownFolders : public ::testing::Environment {
 public:
  static inline std::filesystem::path root;

  static void point(const wchar_t* value, const std::filesystem::path& folder) {
    RegKey key;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, shell_folders_key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                key.put(), nullptr),
              ERROR_SUCCESS);
    const std::wstring& text = folder.native();
    ASSERT_EQ(::RegSetValueExW(key.get(), value, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                               static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }

  void SetUp() override {
    wchar_t temp[MAX_PATH + 1] = {};
    ::GetTempPathW(MAX_PATH + 1, temp);
    root = std::filesystem::path(temp) / to_wide("qora-shortcuts-" + new_random_id());
    RegKey key;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, shell_folders_key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                key.put(), nullptr),
              ERROR_SUCCESS);
    for (Saved& saved : saved_) {
      DWORD size = 0;
      if (::RegQueryValueExW(key.get(), saved.name, nullptr, &saved.type, nullptr, &size) == ERROR_SUCCESS) {
        saved.data.emplace(size);
        ::RegQueryValueExW(key.get(), saved.name, nullptr, &saved.type, saved.data->data(), &size);
      }
    }
    // Windows resolves a known folder only while it exists.
    for (const wchar_t* name : {L"Desktop", L"Programs", L"Startup"}) std::filesystem::create_directories(root / name);
    point(L"Desktop", root / L"Desktop");
    point(L"Programs", root / L"Programs");
    point(L"Startup", root / L"Startup");
  }

  void TearDown() override {
    RegKey key;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, shell_folders_key, 0, KEY_ALL_ACCESS, key.put()) == ERROR_SUCCESS) {
      for (const Saved& saved : saved_) {
        if (saved.data) {
          ::RegSetValueExW(key.get(), saved.name, 0, saved.type, saved.data->data(),
                           static_cast<DWORD>(saved.data->size()));
        } else {
          ::RegDeleteValueW(key.get(), saved.name);
        }
      }
    }
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }

 private:
  struct Saved {
    const wchar_t* name;
    DWORD type = REG_NONE;
    std::optional<std::vector<BYTE>> data;
  };
  Saved saved_[3] = {{L"Desktop", REG_NONE, {}}, {L"Programs", REG_NONE, {}}, {L"Startup", REG_NONE, {}}};
};

}  // namespace qora
