/*
 * Creates the uninstall entry's key, writes the list from uninstall_entry_values into it, then
 * stores the install folder as the default value of a second key. The clock's ticks reach the list
 * as a date text made by install_date_text. The first registry error ends the work and becomes the
 * returned message.
 */
#include "registry/uninstall_entry.hpp"

#include <windows.h>

#include "common/os_error.hpp"
#include "registry/registry.hpp"
#include "registry/registry_names.hpp"
#include "registry/uninstall_values.hpp"

namespace qora {

std::uint64_t precise_system_filetime() {
  FILETIME now{};
  ::GetSystemTimePreciseAsFileTime(&now);
  // The widening cast comes before the shift: shifting the 32-bit high half by 32 would be
  // undefined.
  return (std::uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

Result<void> register_uninstall_entry(const WidePath& install_folder, std::string_view version,
                                      std::uint32_t estimated_size_kib, const FileTimeClock& clock) {
  auto entry = create_user_key(registry_names::uninstall_key());
  if (!entry) return std::unexpected("Windows did not accept the uninstall entry: " + os_error_text(entry.error()));

  const std::wstring& folder = install_folder.native();
  // Windows' wchar_t is 16 bits wide, like char16_t, so the cast keeps the code units as they are.
  // The view borrows from install_folder.
  const std::u16string_view folder_units(reinterpret_cast<const char16_t*>(folder.data()), folder.size());
  for (const UninstallValue& value :
       uninstall_entry_values(folder_units, version, estimated_size_kib, install_date_text(clock()))) {
    RegResult<void> written;
    if (const auto* text = std::get_if<std::u16string>(&value.data)) {
      written = set_string_value(entry->get(), value.name,
                                 std::wstring_view(reinterpret_cast<const wchar_t*>(text->data()), text->size()));
    } else {
      written = set_dword_value(entry->get(), value.name, std::get<std::uint32_t>(value.data));
    }
    if (!written) return std::unexpected(os_error_text(written.error()));
  }

  auto product_key = create_user_key(registry_names::product_key());
  if (!product_key) return std::unexpected(os_error_text(product_key.error()));
  auto written = set_string_value(product_key->get(), registry_names::default_value, folder);
  if (!written) return std::unexpected(os_error_text(written.error()));
  return {};
}

}  // namespace qora
