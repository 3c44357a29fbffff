#pragma once
// Platform-free content of the uninstall entry: the value list in write order and the
// "InstallDate" text.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qora {

// One value of the uninstall entry: a REG_SZ text (UTF-16, so that any folder name survives
// unchanged) or a REG_DWORD number.
struct UninstallValue {
  std::string name;
  std::variant<std::u16string, std::uint32_t> data;

  friend bool operator==(const UninstallValue&, const UninstallValue&) = default;
};

// FILETIME ticks (100 ns since 1601-01-01 UTC) of 1970-01-01.
inline constexpr std::uint64_t unix_epoch_filetime = 116444736000000000ULL;

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31

  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

// The proleptic Gregorian date `days` days after 1970-01-01 (negative counts go backwards).
CivilDate civil_from_days(std::int64_t days);

// "YYYYMMDD" (year with at least four digits) of the UTC day of a FILETIME; a time before 1970
// gives "19700101".
std::string install_date_text(std::uint64_t filetime_ticks);

// The folder joined with a file name: one backslash between them unless the folder text already
// ends with "\" or "/"; nothing else of the folder text is changed.
std::u16string join_install_path(std::u16string_view folder, std::u16string_view file);

// The thirteen values of the uninstall entry, in the order in which they are written.
std::vector<UninstallValue> uninstall_entry_values(std::u16string_view install_folder, std::string_view version,
                                                   std::uint32_t estimated_size_kib, std::string_view install_date);

}  // namespace qora
