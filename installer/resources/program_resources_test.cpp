#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

std::wstring version_string(const std::vector<char>& info, const wchar_t* name) {
  wchar_t* value = nullptr;
  UINT length = 0;
  const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
  if (!::VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &length) || length == 0) {
    return {};
  }
  return std::wstring(value, length - 1);
}

std::string resource_text(LPCWSTR type, LPCWSTR name) {
  HRSRC found = ::FindResourceW(nullptr, name, type);
  if (found == nullptr) return {};
  HGLOBAL loaded = ::LoadResource(nullptr, found);
  return std::string(static_cast<const char*>(::LockResource(loaded)), ::SizeofResource(nullptr, found));
}

// Catches a program that would ask for elevation, lose the common controls 6 styles, or miss
// its version, company or icon.
TEST(ProgramResources, ManifestVersionAndIcon) {
  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  const DWORD size = ::GetFileVersionInfoSizeW(self, nullptr);
  ASSERT_GT(size, 0u);
  std::vector<char> info(size);
  ASSERT_TRUE(::GetFileVersionInfoW(self, 0, size, info.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixed_length = 0;
  ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_length));
  EXPECT_EQ(fixed->dwFileVersionMS, (9u << 16) | 1u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0u);
  EXPECT_EQ(fixed->dwProductVersionMS, (9u << 16) | 1u);
  EXPECT_EQ(version_string(info, L"ProductName"), L"QORA Setup");
  EXPECT_EQ(version_string(info, L"FileDescription"), L"QORA Setup");
  EXPECT_EQ(version_string(info, L"CompanyName"), L"Nordvale");
  EXPECT_EQ(version_string(info, L"FileVersion"), L"9.1.0");

  const std::string manifest = resource_text(RT_MANIFEST, MAKEINTRESOURCEW(1));
  EXPECT_NE(manifest.find(R"(level="asInvoker" uiAccess="false")"), std::string::npos);
  EXPECT_NE(manifest.find(R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")"), std::string::npos);
  EXPECT_NE(manifest.find("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"), std::string::npos);

  EXPECT_NE(::FindResourceW(nullptr, MAKEINTRESOURCEW(1), RT_GROUP_ICON), nullptr);
}

}  // namespace
