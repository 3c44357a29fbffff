/*
 * Reads the version resource, the manifest and the icon group out of the running test executable
 * itself and compares them with the product version constant. The helpers turn raw resource data
 * into strings, and the version text is split into four numbers that both the fixed version block
 * and the manifest identity are checked against. A missing version resource stops the test at
 * once, while the later text, manifest and icon checks report their failures and let the rest run.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "common/product.hpp"

namespace {

std::wstring version_string(const std::vector<char>& info, const wchar_t* name) {
  wchar_t* value = nullptr;
  UINT length = 0;
  // The lookup is tied to this one language and code page block, so a text stored only under
  // another block comes back empty.
  const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
  if (!::VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &length) || length == 0) {
    return {};
  }
  // The reported length counts the terminating null, so "QORA Setup" gives 11 and 10 characters
  // are kept. The zero check above stops the subtraction from wrapping.
  return std::wstring(value, length - 1);
}

std::string resource_text(LPCWSTR type, LPCWSTR name) {
  HRSRC found = ::FindResourceW(nullptr, name, type);
  if (found == nullptr) return {};
  HGLOBAL loaded = ::LoadResource(nullptr, found);
  // Resource data carries no terminating null, so the length has to come from the resource size.
  return std::string(static_cast<const char*>(::LockResource(loaded)), ::SizeofResource(nullptr, found));
}

// The four binary version fields that a version text stands for: MAJOR.MINOR.PATCH, then the build
// number after "+" (0 without one); the pre-release stays in the texts only.
std::vector<unsigned> binary_fields(std::string_view text) {
  const std::size_t plus = text.find('+');
  // An absent marker is npos, the largest value, so the minimum picks whichever marker comes first
  // or else the whole text. "1.2.3-rc.1+45" leaves "1.2.3".
  const std::string_view core = text.substr(0, std::min(text.find('-'), plus));
  std::vector<unsigned> fields{0};
  for (char c : core) {
    if (c == '.') {
      fields.push_back(0);
    } else {
      fields.back() = fields.back() * 10 + static_cast<unsigned>(c - '0');
    }
  }
  // "1.2.3-rc.1+45" ends as {1, 2, 3, 45}. The caller reads indexes 0 to 3, so the core must have
  // three numeric parts, and stoul throws if no number follows the plus.
  fields.push_back(plus == std::string_view::npos ? 0 : static_cast<unsigned>(std::stoul(std::string(text.substr(plus + 1)))));
  return fields;
}

// Catches a program that would ask for elevation, lose the common controls 6 styles, be drawn
// blurry on a scaled display, be held to 260-character paths where the machine allows more, or
// miss its icon, company or the build's version (texts whole, binary fields and identity numeric).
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
  const std::string version(qora::product::version);
  const std::vector<unsigned> v = binary_fields(version);
  // Each 32-bit field packs two 16-bit numbers, so 1.2 becomes 0x00010002.
  EXPECT_EQ(fixed->dwFileVersionMS, (v[0] << 16) | v[1]);
  EXPECT_EQ(fixed->dwFileVersionLS, (v[2] << 16) | v[3]);
  EXPECT_EQ(fixed->dwProductVersionMS, (v[0] << 16) | v[1]);
  EXPECT_EQ(fixed->dwProductVersionLS, (v[2] << 16) | v[3]);
  EXPECT_EQ(version_string(info, L"ProductName"), L"QORA Setup");
  EXPECT_EQ(version_string(info, L"FileDescription"), L"QORA Setup");
  EXPECT_EQ(version_string(info, L"CompanyName"), L"Nordvale");
  const std::wstring wide_version(version.begin(), version.end());
  EXPECT_EQ(version_string(info, L"FileVersion"), wide_version);
  EXPECT_EQ(version_string(info, L"ProductVersion"), wide_version);

  const std::string manifest = resource_text(RT_MANIFEST, MAKEINTRESOURCEW(1));
  EXPECT_NE(manifest.find(R"(level="asInvoker" uiAccess="false")"), std::string::npos);
  EXPECT_NE(manifest.find(R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")"), std::string::npos);
  EXPECT_NE(manifest.find("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"), std::string::npos);
  const std::string identity = "name=\"com.nordvale.velmora.setup\" version=\"" + std::to_string(v[0]) + "." +
                               std::to_string(v[1]) + "." + std::to_string(v[2]) + "." + std::to_string(v[3]) + "\"";
  EXPECT_NE(manifest.find(identity), std::string::npos) << manifest;
  EXPECT_NE(manifest.find(R"(<dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">PerMonitorV2, PerMonitor</dpiAwareness>)"),
            std::string::npos);
  EXPECT_NE(manifest.find(R"(<dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">true/pm</dpiAware>)"),
            std::string::npos);
  EXPECT_NE(manifest.find(R"(<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>)"),
            std::string::npos);

  EXPECT_NE(::FindResourceW(nullptr, MAKEINTRESOURCEW(1), RT_GROUP_ICON), nullptr);
}

}  // namespace
