/*
 * Supplies the decisions and texts of the bootstrap without touching the system: the registry is
 * reached through a reader that the caller passes in, and tool runs are described as argument
 * lists. A PowerShell command is one string, so the target path goes through the quoting function
 * before it is placed between single quotes; curl takes the path as an argument of its own.
 */
#include "webview2/bootstrap_rules.hpp"

#include "common/product.hpp"

namespace qora {

namespace {
constexpr std::string_view client_key = "Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
}  // namespace

std::array<RegistryLocation, 3> webview2_client_locations() {
  return {{
      {RegistryHive::LocalMachine, "SOFTWARE\\WOW6432Node\\" + std::string(client_key)},
      {RegistryHive::LocalMachine, "SOFTWARE\\" + std::string(client_key)},
      {RegistryHive::CurrentUser, "Software\\" + std::string(client_key)},
  }};
}

bool webview2_found(const VersionReader& read_version) {
  for (const auto& location : webview2_client_locations()) {
    const std::optional<std::string> version = read_version(location);
    if (version && !version->empty() && *version != "0.0.0.0") return true;
  }
  return false;
}

std::string powershell_single_quoted_content(std::string_view text) {
  // UTF-8 forms of U+2018, U+2019, U+201A, U+201B: E2 80 98..9B.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') {
      out += "''";
    } else if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 && static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
               static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      // The whole three-byte character is doubled, E2 80 99 becoming E2 80 99 E2 80 99; doubling
      // single bytes would break the UTF-8.
      const std::string_view quote = text.substr(i, 3);
      out.append(quote);
      out.append(quote);
      // Together with the loop's own step this passes all three bytes.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::string> curl_download_arguments(std::string_view target_path) {
  // With -f curl fails on an HTTP error instead of saving the error page as the download.
  return {"-fsSL", "--retry", "2", "-o", std::string(target_path), std::string(webview2_download_url)};
}

std::vector<std::string> powershell_download_arguments(std::string_view target_path) {
  return {"-NoProfile", "-NonInteractive", "-Command",
          "Invoke-WebRequest -UseBasicParsing -Uri '" + std::string(webview2_download_url) + "' -OutFile '" +
              powershell_single_quoted_content(target_path) + "'"};
}

std::vector<std::string> powershell_signature_arguments(std::string_view target_path) {
  // The exit code carries the answer. The organisation must fill its whole field, so a subject
  // with "O=Microsoft Corporation Ltd" does not match.
  return {"-NoProfile", "-NonInteractive", "-Command",
          "Import-Module (Join-Path $PSHOME 'Modules\\Microsoft.PowerShell.Security\\Microsoft.PowerShell.Security.psd1') "
          "-ErrorAction Stop; $s = Get-AuthenticodeSignature -LiteralPath '" +
              powershell_single_quoted_content(target_path) +
              "'; if ($s.Status -eq 'Valid' -and $s.SignerCertificate.Subject -match '(^|, )O=Microsoft Corporation(,|$)') "
              "{ exit 0 }; exit 1"};
}

std::vector<std::string> bootstrapper_arguments(bool silent) {
  if (silent) return {"/silent", "/install"};
  return {"/install"};
}

std::string webview2_question_text() {
  return std::string(product::short_name) +
         " needs the Microsoft Edge WebView2 Runtime, which is not on this PC yet.\n\n"
         "Download and install it from Microsoft now?";
}

}  // namespace qora
