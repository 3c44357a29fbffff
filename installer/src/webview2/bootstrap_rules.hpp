#pragma once
// The platform-free rules of the web runtime bootstrap: where the runtime registers itself, how
// its presence is decided, and the exact command texts handed to the system tools.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qora {

enum class RegistryHive { LocalMachine, CurrentUser };

struct RegistryLocation {
  RegistryHive hive;
  std::string key;  // full key path below the hive
};

// The runtime's client key under the three places it may register, in search order.
std::array<RegistryLocation, 3> webview2_client_locations();

// Reads the "pv" value of one location as text; nullopt when the key or value cannot be read.
using VersionReader = std::function<std::optional<std::string>(const RegistryLocation&)>;

// True at the first location whose "pv" is neither empty nor exactly "0.0.0.0".
bool webview2_found(const VersionReader& read_version);

// The bootstrapper's permanent download address.
inline constexpr std::string_view webview2_download_url = "https://go.microsoft.com/fwlink/p/?LinkId=2124703";

// Text made safe inside a PowerShell single-quoted string: every character that PowerShell takes
// as a single quote (the ASCII one and U+2018, U+2019, U+201A, U+201B) is doubled, so none of
// them can end the string.
std::string powershell_single_quoted_content(std::string_view text);

// The arguments of each tool run (after the program itself).
std::vector<std::string> curl_download_arguments(std::string_view target_path);
std::vector<std::string> powershell_download_arguments(std::string_view target_path);
std::vector<std::string> powershell_signature_arguments(std::string_view target_path);
std::vector<std::string> bootstrapper_arguments(bool silent);

// The texts of the question box.
inline constexpr std::string_view webview2_question_caption = "QORA Setup";
std::string webview2_question_text();

}  // namespace qora
