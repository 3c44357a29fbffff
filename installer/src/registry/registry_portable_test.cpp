#include <gtest/gtest.h>

#include "registry/registry_names.hpp"
#include "registry/uninstall_values.hpp"
#include "registry/value_codec.hpp"

namespace qora {
namespace {

std::vector<std::uint8_t> utf16le(std::u16string_view text) {
  std::vector<std::uint8_t> bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return bytes;
}

// Catches a key path or value name that drifts from what the application and earlier installs use.
TEST(RegistryNames, KeyPathsAreBuiltFromTheProductNames) {
  EXPECT_EQ(registry_names::uninstall_key(), "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velmora");
  EXPECT_EQ(registry_names::product_key(), "Software\\Nordvale\\Velmora");
  EXPECT_EQ(registry_names::publisher_key(), "Software\\Nordvale");
  EXPECT_EQ(registry_names::legacy_run_value(), "Velmora");
  const auto hosts = registry_names::messaging_host_keys();
  EXPECT_EQ(hosts[0], "Software\\Google\\Chrome\\NativeMessagingHosts\\com.nordvale.qora");
  EXPECT_EQ(hosts[1], "Software\\Microsoft\\Edge\\NativeMessagingHosts\\com.nordvale.qora");
  EXPECT_EQ(hosts[2], "Software\\BraveSoftware\\Brave-Browser\\NativeMessagingHosts\\com.nordvale.qora");
  EXPECT_EQ(hosts[3], "Software\\Mozilla\\NativeMessagingHosts\\com.nordvale.qora");
}

// Catches a missing terminator, a terminator left out of the size, or big-endian units.
TEST(ValueCodec, StringDataIsUtf16LeWithOneTerminator) {
  EXPECT_EQ(encode_string_data(u"Qé"), (std::vector<std::uint8_t>{'Q', 0, 0xE9, 0, 0, 0}));
  EXPECT_EQ(encode_string_data(u""), (std::vector<std::uint8_t>{0, 0}));
  EXPECT_EQ(encode_dword_data(0x01020304), (std::vector<std::uint8_t>{4, 3, 2, 1}));
}

// Catches the big-endian type read little-endian, and numbers of the wrong type or length being
// accepted (a REG_SZ "1" or a QWORD must not count as a stored choice).
TEST(ValueCodec, DwordDecodingByTypeAndLength) {
  struct Case {
    RegType type;
    std::vector<std::uint8_t> bytes;
    std::optional<std::uint32_t> expected;
  };
  const Case cases[] = {
      {RegType::Dword, {2, 0, 0, 0}, 2u},
      {RegType::Dword, {0x78, 0x56, 0x34, 0x12}, 0x12345678u},
      {RegType::DwordBigEndian, {0x12, 0x34, 0x56, 0x78}, 0x12345678u},
      {RegType::DwordBigEndian, {0, 0, 0, 1}, 1u},
      {RegType::Dword, {1, 0, 0}, std::nullopt},
      {RegType::Dword, {1, 0, 0, 0, 0}, std::nullopt},
      {RegType::Qword, {1, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
      {RegType::Binary, {1, 0, 0, 0}, std::nullopt},
      {RegType::String, utf16le(u"1"), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_dword_data(c.type, c.bytes), c.expected) << static_cast<int>(c.type) << " " << c.bytes.size();
  }
}

// Catches trailing NULs kept, multi-strings cut at the first string, environment references
// expanded, lone surrogates passed through as invalid UTF-8, and non-text types accepted.
TEST(ValueCodec, StringDecodingByType) {
  struct Case {
    RegType type;
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> expected;
  };
  std::vector<std::uint8_t> odd = utf16le(u"ab");
  odd.push_back('c');
  const Case cases[] = {
      {RegType::String, utf16le(std::u16string(u"C:\\Apps\\Q\0\0", 12)), "C:\\Apps\\Q"},
      {RegType::String, utf16le(u"no terminator"), "no terminator"},
      {RegType::String, {}, ""},
      {RegType::ExpandString, utf16le(std::u16string(u"%LOCALAPPDATA%\\x\0", 17)), "%LOCALAPPDATA%\\x"},
      {RegType::MultiString, utf16le(std::u16string(u"one\0two\0\0", 9)), "one\ntwo"},
      {RegType::String, utf16le(std::u16string(u"a\xD800z\0", 4)), "a\xEF\xBF\xBDz"},
      {RegType::String, odd, "ab"},
      {RegType::Dword, {1, 0, 0, 0}, std::nullopt},
      {RegType::Binary, utf16le(u"x"), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_string_data(c.type, c.bytes), c.expected) << static_cast<int>(c.type);
  }
}

// Catches off-by-one days at month, leap-year and century boundaries and wrong era handling.
TEST(InstallDate, DaysToCivilAcrossBoundaries) {
  struct Case {
    std::int64_t days;
    CivilDate date;
  };
  const Case cases[] = {
      {0, {1970, 1, 1}},       {59, {1970, 3, 1}},       {365, {1971, 1, 1}},     {10956, {1999, 12, 31}},
      {10957, {2000, 1, 1}},   {11016, {2000, 2, 29}},   {11017, {2000, 3, 1}},   {47540, {2100, 2, 28}},
      {47541, {2100, 3, 1}},   {19782, {2024, 2, 29}},   {-1, {1969, 12, 31}},    {-719468, {0, 3, 1}},
      {2932896, {9999, 12, 31}}, {2932897, {10000, 1, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(civil_from_days(c.days), c.date) << c.days;
}

// Catches the epoch offset, rounding up inside a day, a clock before 1970 wrapping around, and
// missing zero padding.
TEST(InstallDate, TextFromFileTime) {
  constexpr std::uint64_t day = 864000000000ULL;
  struct Case {
    std::uint64_t ticks;
    const char* text;
  };
  const Case cases[] = {
      {unix_epoch_filetime, "19700101"},
      {unix_epoch_filetime - 1, "19700101"},
      {0, "19700101"},
      {unix_epoch_filetime + 19782 * day + day - 1, "20240229"},
      {unix_epoch_filetime + 19783 * day, "20240301"},
      {unix_epoch_filetime + 2932897 * day, "100000101"},
      {~0ULL, "600560528"},  // the FILETIME maximum: five-digit year, no overflow
  };
  for (const Case& c : cases) EXPECT_EQ(install_date_text(c.ticks), c.text) << c.ticks;
}

// Catches doubled separators, a separator added after a folder that already ends with one, and a
// folder text that is altered (spaces, non-ASCII) on its way into the entry.
TEST(UninstallValues, ThirteenValuesInOrderWithExactQuoting) {
  const std::u16string folder = u"C:\\Users\\Zoë\\My Apps\\QORA";
  const auto values = uninstall_entry_values(folder, "9.1.0-beta", 12345, "20240229");
  const std::vector<UninstallValue> expected = {
      {"DisplayName", u"QORA"},
      {"DisplayIcon", u"\"C:\\Users\\Zoë\\My Apps\\QORA\\QORA.exe\""},
      {"DisplayVersion", u"9.1.0-beta"},
      {"Publisher", u"Nordvale"},
      {"InstallLocation", folder},
      {"UninstallString", u"\"C:\\Users\\Zoë\\My Apps\\QORA\\uninstall.exe\""},
      {"QuietUninstallString", u"\"C:\\Users\\Zoë\\My Apps\\QORA\\uninstall.exe\" /S"},
      {"MainBinaryName", u"QORA.exe"},
      {"InstallDate", u"20240229"},
      {"Comments", u"QORA for Windows"},
      {"NoModify", std::uint32_t{1}},
      {"NoRepair", std::uint32_t{1}},
      {"EstimatedSize", std::uint32_t{12345}},
  };
  EXPECT_EQ(values, expected);

  EXPECT_EQ(join_install_path(u"D:\\", u"QORA.exe"), u"D:\\QORA.exe");
  EXPECT_EQ(join_install_path(u"D:/apps/", u"QORA.exe"), u"D:/apps/QORA.exe");
  const auto root = uninstall_entry_values(u"D:\\", "1", 0, "19700101");
  EXPECT_EQ(root[4].data, (std::variant<std::u16string, std::uint32_t>(u"D:\\")));
  EXPECT_EQ(root[6].data, (std::variant<std::u16string, std::uint32_t>(u"\"D:\\uninstall.exe\" /S")));
}

}  // namespace
}  // namespace qora
