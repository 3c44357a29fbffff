#pragma once
// Every registry key path and value name of the system, all relative to HKEY_CURRENT_USER and
// built from the product constants.
#include <array>
#include <string>
#include <string_view>

namespace qora::registry_names {

// "Software\Microsoft\Windows\CurrentVersion\Uninstall\Velmora": the uninstall entry.
std::string uninstall_key();
// "Software\Nordvale\Velmora": install folder, shortcut choices and "StartMinimized".
std::string product_key();
// "Software\Nordvale": parent of the per-product key, shared with the publisher's other products.
std::string publisher_key();
// The Windows start-up list, where "Velmora" is a legacy start-up entry.
inline constexpr std::string_view run_key = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// The value of the Run key that an earlier naming of the product used; never written here.
std::string_view legacy_run_value();
// The browsers' messaging-host keys, in the fixed order Chrome, Edge, Brave, Mozilla.
std::array<std::string, 4> messaging_host_keys();

inline constexpr std::string_view desktop_shortcut = "DesktopShortcut";
inline constexpr std::string_view start_menu_shortcut = "StartMenuShortcut";
inline constexpr std::string_view startup_shortcut = "StartupShortcut";
inline constexpr std::string_view start_minimized = "StartMinimized";
// The empty name: a key's default value.
inline constexpr std::string_view default_value = "";

}  // namespace qora::registry_names
