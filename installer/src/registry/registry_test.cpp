#include "registry/registry.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/os_error.hpp"
#include "registry/registry_names.hpp"
#include "registry/scratch_registry_root.hpp"
#include "registry/uninstall_entry.hpp"
#include "registry/uninstall_values.hpp"

namespace qora {
namespace {

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(root_.ok()); }

  // Writes raw bytes of any type, as another program (or an older version) might have.
  static void put_raw(HKEY key, const wchar_t* name, DWORD type, const void* data, DWORD size) {
    ASSERT_EQ(::RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
  }

  static bool key_exists(std::string_view subkey) { return static_cast<bool>(open_user_key(subkey, KEY_READ)); }

  ScratchRegistryRoot root_;
};

constexpr std::uint64_t day_ticks = 864000000000ULL;

// Catches values written in a shape the readers refuse, the default value not reached by the
// empty name, and a short buffer not grown for long data.
TEST_F(RegistryTest, WrittenValuesReadBack) {
  auto key = create_user_key("Software\\Nordvale\\Velmora");
  ASSERT_TRUE(key);
  ASSERT_TRUE(set_string_value(key->get(), "", L"C:\\Apps\\Zoë Q"));
  ASSERT_TRUE(set_dword_value(key->get(), "StartMinimized", 0xFFFFFFFEu));
  const std::wstring long_text(5000, L'x');
  ASSERT_TRUE(set_string_value(key->get(), "Long", long_text));

  EXPECT_EQ(read_string_value(key->get(), ""), "C:\\Apps\\Zoë Q");
  EXPECT_EQ(read_dword_value(key->get(), "StartMinimized"), 0xFFFFFFFEu);
  EXPECT_EQ(read_string_value(key->get(), "Long"), std::string(5000, 'x'));

  auto raw = query_value(key->get(), "");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(raw->bytes.size(), (std::wstring(L"C:\\Apps\\Zoë Q").size() + 1) * 2);  // terminator counted
  EXPECT_EQ(query_value(key->get(), "Missing").error(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// Catches the text types or the big-endian number not being read from the real registry, and a
// number stored as text (or text as a number) being accepted.
TEST_F(RegistryTest, ReadersAcceptExactlyTheirTypes) {
  auto key = create_user_key("Types");
  ASSERT_TRUE(key);
  const wchar_t expand[] = L"%TEMP%\\q";
  const wchar_t multi[] = L"a\0b\0";
  const BYTE big[] = {0, 0, 0, 2};
  const BYTE eight[8] = {1};
  put_raw(key->get(), L"Expand", REG_EXPAND_SZ, expand, sizeof expand);
  put_raw(key->get(), L"Multi", REG_MULTI_SZ, multi, sizeof multi);
  put_raw(key->get(), L"Big", REG_DWORD_BIG_ENDIAN, big, sizeof big);
  put_raw(key->get(), L"Qword", REG_QWORD, eight, sizeof eight);
  put_raw(key->get(), L"Text", REG_SZ, L"1", 4);

  EXPECT_EQ(read_string_value(key->get(), "Expand"), "%TEMP%\\q");
  EXPECT_EQ(read_string_value(key->get(), "Multi"), "a\nb");
  EXPECT_EQ(read_dword_value(key->get(), "Big"), 2u);
  EXPECT_EQ(read_dword_value(key->get(), "Qword").error(), static_cast<DWORD>(ERROR_INVALID_DATA));
  EXPECT_EQ(read_dword_value(key->get(), "Text").error(), static_cast<DWORD>(ERROR_INVALID_DATA));
  EXPECT_EQ(read_string_value(key->get(), "Big").error(), static_cast<DWORD>(ERROR_INVALID_DATA));
  EXPECT_EQ(read_dword_value(key->get(), "Missing").error(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// Catches a publisher key deleted while another product still keeps a subkey or a value in it,
// and an empty one left behind.
TEST_F(RegistryTest, PublisherKeyIsDeletedOnlyWhenEmpty) {
  const std::string publisher = registry_names::publisher_key();
  ASSERT_TRUE(create_user_key(registry_names::product_key()));
  ASSERT_TRUE(create_user_key(publisher + "\\OtherProduct"));
  ASSERT_TRUE(delete_user_tree(registry_names::product_key()));
  EXPECT_FALSE(delete_user_key_if_empty(publisher));
  EXPECT_TRUE(key_exists(publisher + "\\OtherProduct"));

  ASSERT_TRUE(delete_user_tree(publisher + "\\OtherProduct"));
  {
    auto key = open_user_key(publisher, KEY_WRITE);
    ASSERT_TRUE(key);
    ASSERT_TRUE(set_dword_value(key->get(), "Shared", 1));
  }
  EXPECT_FALSE(delete_user_key_if_empty(publisher));
  EXPECT_TRUE(key_exists(publisher));

  {
    auto key = open_user_key(publisher, KEY_WRITE);
    ASSERT_TRUE(key);
    ASSERT_EQ(::RegDeleteValueW(key->get(), L"Shared"), ERROR_SUCCESS);
  }
  EXPECT_TRUE(delete_user_key_if_empty(publisher));
  EXPECT_FALSE(key_exists(publisher));
  EXPECT_FALSE(delete_user_key_if_empty(publisher));  // already gone: nothing to do
}

// Catches a tree delete that leaves subkeys, an empty path reaching the whole root, and a
// missing key reported as a failure.
TEST_F(RegistryTest, DeleteTreeRemovesEverythingBelow) {
  const std::string host = registry_names::messaging_host_keys()[0];
  ASSERT_TRUE(create_user_key(host + "\\deep\\deeper"));
  ASSERT_TRUE(create_user_key("Keep"));
  EXPECT_TRUE(delete_user_tree(host));
  EXPECT_FALSE(key_exists(host));
  EXPECT_TRUE(delete_user_tree(host));
  EXPECT_EQ(delete_user_tree("").error(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(key_exists("Keep"));
}

// Catches the wrong Run value (or every value) being removed, and a missing Run key failing.
TEST_F(RegistryTest, LegacyRunValueAloneIsRemoved) {
  remove_legacy_run_value();  // no Run key yet: nothing happens
  auto run = create_user_key(registry_names::run_key);
  ASSERT_TRUE(run);
  ASSERT_TRUE(set_string_value(run->get(), "Velmora", L"\"C:\\old\\Velmora.exe\""));
  ASSERT_TRUE(set_string_value(run->get(), "Other", L"other.exe"));
  remove_legacy_run_value();
  EXPECT_EQ(read_string_value(run->get(), "Velmora").error(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(read_string_value(run->get(), "Other"), "other.exe");
}

// Catches values missing or altered in the real registry, the per-product default value not
// written, and a second install leaving the older version or date (or dropping foreign values).
TEST_F(RegistryTest, UninstallEntryIsWrittenAndRefreshed) {
  const std::filesystem::path folder = L"C:\\Users\\Zoë\\Apps\\My QORA";
  const std::uint64_t first_day = unix_epoch_filetime + 19782 * day_ticks + 5;
  ASSERT_TRUE(register_uninstall_entry(folder, "9.0.0", 100, [&] { return first_day; }));
  {
    auto entry = open_user_key(registry_names::uninstall_key(), KEY_WRITE);
    ASSERT_TRUE(entry);
    ASSERT_TRUE(set_string_value(entry->get(), "HelpLink", L"kept"));
  }
  ASSERT_TRUE(register_uninstall_entry(folder, "9.1.0", 4294967295u, [&] { return first_day + 3 * day_ticks; }));

  auto entry = open_user_key(registry_names::uninstall_key(), KEY_READ);
  ASSERT_TRUE(entry);
  const std::pair<const char*, const char*> texts[] = {
      {"DisplayName", "QORA"},
      {"DisplayIcon", "\"C:\\Users\\Zoë\\Apps\\My QORA\\QORA.exe\""},
      {"DisplayVersion", "9.1.0"},
      {"Publisher", "Nordvale"},
      {"InstallLocation", "C:\\Users\\Zoë\\Apps\\My QORA"},
      {"UninstallString", "\"C:\\Users\\Zoë\\Apps\\My QORA\\uninstall.exe\""},
      {"QuietUninstallString", "\"C:\\Users\\Zoë\\Apps\\My QORA\\uninstall.exe\" /S"},
      {"MainBinaryName", "QORA.exe"},
      {"InstallDate", "20240303"},
      {"Comments", "QORA for Windows"},
      {"HelpLink", "kept"},
  };
  for (const auto& [name, text] : texts) EXPECT_EQ(read_string_value(entry->get(), name), text) << name;
  EXPECT_EQ(query_value(entry->get(), "DisplayIcon")->type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(read_dword_value(entry->get(), "NoModify"), 1u);
  EXPECT_EQ(read_dword_value(entry->get(), "NoRepair"), 1u);
  EXPECT_EQ(read_dword_value(entry->get(), "EstimatedSize"), 4294967295u);
  EXPECT_EQ(query_value(entry->get(), "EstimatedSize")->type, static_cast<DWORD>(REG_DWORD));

  auto product = open_user_key(registry_names::product_key(), KEY_READ);
  ASSERT_TRUE(product);
  EXPECT_EQ(read_string_value(product->get(), ""), "C:\\Users\\Zoë\\Apps\\My QORA");
}

// Catches a clock before 1970 wrapping into a far-future date in the real entry.
TEST_F(RegistryTest, ClockBefore1970GivesTheEpochDate) {
  ASSERT_TRUE(register_uninstall_entry(L"D:\\Q", "1", 0, [] { return std::uint64_t{1000}; }));
  auto entry = open_user_key(registry_names::uninstall_key(), KEY_READ);
  ASSERT_TRUE(entry);
  EXPECT_EQ(read_string_value(entry->get(), "InstallDate"), "19700101");
}

// Catches a refused key reported as success or without the fixed lead text, and values written
// after the failure. Windows refuses a lasting key below a volatile one, which makes the refusal
// real without touching permissions.
TEST_F(RegistryTest, RefusedKeysGiveTheirMessages) {
  auto make_volatile = [&](const wchar_t* path) {
    RegKey key;
    ASSERT_EQ(::RegCreateKeyExW(root_.key(), path, 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr,
                                key.put(), nullptr),
              ERROR_SUCCESS);
  };
  ASSERT_TRUE(create_user_key("Software\\Microsoft\\Windows\\CurrentVersion"));
  make_volatile(L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall");
  auto result = register_uninstall_entry(L"D:\\Q", "1", 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Windows did not accept the uninstall entry: " + os_error_text(ERROR_CHILD_MUST_BE_VOLATILE));
  EXPECT_FALSE(key_exists(registry_names::uninstall_key()));
  EXPECT_FALSE(key_exists(registry_names::product_key()));

  // The entry's key can be written, the per-product key cannot: the message is the error text
  // alone and the entry stays complete.
  ASSERT_TRUE(delete_user_tree("Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"));
  make_volatile(L"Software\\Nordvale");
  result = register_uninstall_entry(L"D:\\Q", "1", 7);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), os_error_text(ERROR_CHILD_MUST_BE_VOLATILE));
  auto entry = open_user_key(registry_names::uninstall_key(), KEY_READ);
  ASSERT_TRUE(entry);
  EXPECT_EQ(read_dword_value(entry->get(), "EstimatedSize"), 7u);
  EXPECT_FALSE(key_exists(registry_names::product_key()));
}

}  // namespace
}  // namespace qora
