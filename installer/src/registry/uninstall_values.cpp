/*
 * Builds the uninstall entry's content as plain data, with no registry access. FILETIME ticks
 * become whole days since 1970, civil_from_days turns those into a calendar date, and the caller
 * passes the resulting text back in as one of the listed values.
 */
#include "registry/uninstall_values.hpp"

#include <cstdio>

#include "common/product.hpp"
#include "common/utf.hpp"

namespace qora {

CivilDate civil_from_days(std::int64_t days) {
  // Counted from 0000-03-01 so that the leap day ends each 400-year era of 146097 days.
  const std::int64_t z = days + 719468;
  // Integer division truncates towards zero, so negative counts are shifted first to round down: z
  // = -1 gives era -1 and day_of_era 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t day_of_era = z - era * 146097;
  // The corrections take out leap days before dividing by 365. The era's last day, 146096, gives
  // 146096 - 100 + 4 - 1 = 145999, hence year 399 and not 400.
  const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // From March on, five months span 153 days. For days = 0, day_of_year is 306, so shifted_month
  // is 10 and the result is 1 January; years start in March here, so January and February add one
  // below.
  const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;  // 0 = March
  const unsigned day = static_cast<unsigned>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  const unsigned month = static_cast<unsigned>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

std::string install_date_text(std::uint64_t filetime_ticks) {
  constexpr std::uint64_t ticks_per_day = 864000000000ULL;
  // The comparison must come before the subtraction, which is unsigned and would wrap to a huge
  // day count.
  const std::uint64_t days = filetime_ticks < unix_epoch_filetime ? 0 : (filetime_ticks - unix_epoch_filetime) / ticks_per_day;
  const CivilDate date = civil_from_days(static_cast<std::int64_t>(days));
  char text[32];
  std::snprintf(text, sizeof text, "%04lld%02u%02u", static_cast<long long>(date.year), date.month, date.day);
  return text;
}

std::u16string join_install_path(std::u16string_view folder, std::u16string_view file) {
  std::u16string path(folder);
  // An empty folder gets no separator, so the result is the file name alone.
  if (!path.empty() && path.back() != u'\\' && path.back() != u'/') path += u'\\';
  path += file;
  return path;
}

std::vector<UninstallValue> uninstall_entry_values(std::u16string_view install_folder, std::string_view version,
                                                   std::uint32_t estimated_size_kib, std::string_view install_date) {
  auto text = [](std::string_view utf8) { return utf8_to_utf16(utf8); };
  const std::u16string quoted_exe = u"\"" + join_install_path(install_folder, text(product::main_executable)) + u"\"";
  // The quotes keep a path with spaces together as one argument; the quiet variant adds its switch
  // after the closing quote.
  const std::u16string quoted_uninstaller = u"\"" + join_install_path(install_folder, text(product::uninstaller)) + u"\"";
  return {
      {"DisplayName", text(product::short_name)},
      {"DisplayIcon", quoted_exe},
      {"DisplayVersion", text(version)},
      {"Publisher", text(product::publisher)},
      {"InstallLocation", std::u16string(install_folder)},
      {"UninstallString", quoted_uninstaller},
      {"QuietUninstallString", quoted_uninstaller + u" /S"},
      {"MainBinaryName", text(product::main_executable)},
      {"InstallDate", text(install_date)},
      {"Comments", text(product::short_name) + u" for Windows"},
      {"NoModify", std::uint32_t{1}},
      {"NoRepair", std::uint32_t{1}},
      {"EstimatedSize", estimated_size_kib},
  };
}

}  // namespace qora
