#pragma once
// Product constants, fixed at build time. Key paths, file names and messages are built from them.
#include <string_view>

namespace qora::product {

inline constexpr std::string_view short_name = "QORA";
inline constexpr std::string_view long_name = "Velmora";
inline constexpr std::string_view publisher = "Nordvale";
// The product version, whole ("9.2.0-beta.1"), as the build was given it (generated source).
extern const std::string_view version;
inline constexpr std::string_view app_id = "com.nordvale.velmora";
inline constexpr std::string_view setup_id = "com.nordvale.velmora.setup";
inline constexpr std::string_view messaging_host = "com.nordvale.qora";
inline constexpr std::string_view main_executable = "QORA.exe";
inline constexpr std::string_view legacy_executable = "Velmora.exe";
inline constexpr std::string_view uninstaller = "uninstall.exe";
// Caption of every message box.
inline constexpr std::string_view message_caption = short_name;

}  // namespace qora::product
