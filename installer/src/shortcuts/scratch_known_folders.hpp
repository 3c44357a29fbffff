#pragma once
// Test support: points the Desktop, Programs and Startup known folders into a scratch folder for
// a whole test program. Register it with ::testing::AddGlobalTestEnvironment, and give the test
// the CTest lock "known_folders" so that no other test program changes them meanwhile.
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/handles.hpp"
#include "common/system.hpp"
#include "common/win_text.hpp"

namespace qora {

inline constexpr const wchar_t* shell_folders_key =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

// Points the named "User Shell Folders" values at scratch folders while alive and puts the
// user's own values (or their absence) back afterwards.
class ScopedShellFolders {
 public:
  ScopedShellFolders() = default;
  ScopedShellFolders(const ScopedShellFolders&) = delete;
  ScopedShellFolders& operator=(const ScopedShellFolders&) = delete;
  ~ScopedShellFolders() { restore(); }

  // Remembers the value's current data (once) and points it at the folder, which is created when
  // it can be: Windows resolves a known folder only while it exists.
  void point(const wchar_t* name, const std::filesystem::path& folder) {
    std::error_code cannot_be_made;
    std::filesystem::create_directories(folder, cannot_be_made);
    RegKey key;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, shell_folders_key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                key.put(), nullptr),
              ERROR_SUCCESS);
    if (std::ranges::none_of(saved_, [&](const Saved& s) { return s.name == name; })) {
      Saved saved{name, REG_NONE, std::nullopt};
      DWORD size = 0;
      if (::RegQueryValueExW(key.get(), name, nullptr, &saved.type, nullptr, &size) == ERROR_SUCCESS) {
        saved.data.emplace(size);
        ::RegQueryValueExW(key.get(), name, nullptr, &saved.type, saved.data->data(), &size);
      }
      saved_.push_back(std::move(saved));
    }
    const std::wstring& text = folder.native();
    ASSERT_EQ(::RegSetValueExW(key.get(), name, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                               static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }

  void restore() {
    RegKey key;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, shell_folders_key, 0, KEY_ALL_ACCESS, key.put()) == ERROR_SUCCESS) {
      for (const Saved& saved : saved_) {
        if (saved.data) {
          ::RegSetValueExW(key.get(), saved.name.c_str(), 0, saved.type, saved.data->data(),
                           static_cast<DWORD>(saved.data->size()));
        } else {
          ::RegDeleteValueW(key.get(), saved.name.c_str());
        }
      }
    }
    saved_.clear();
  }

 private:
  struct Saved {
    std::wstring name;
    DWORD type = REG_NONE;
    std::optional<std::vector<BYTE>> data;
  };
  std::vector<Saved> saved_;
};

// Points the Desktop, Programs and Startup known folders into a scratch folder for the whole run
// and puts the user's own values back afterwards, so no test touches the real profile.
class ScratchKnownFolders : public ::testing::Environment {
 public:
  static inline std::filesystem::path root;

  void SetUp() override {
    wchar_t temp[MAX_PATH + 1] = {};
    ::GetTempPathW(MAX_PATH + 1, temp);
    root = std::filesystem::path(temp) / to_wide("qora-shortcuts-" + new_random_id());
    for (const wchar_t* name : {L"Desktop", L"Programs", L"Startup"}) folders_.point(name, root / name);
  }

  void TearDown() override {
    folders_.restore();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }

 private:
  ScopedShellFolders folders_;
};

}  // namespace qora
