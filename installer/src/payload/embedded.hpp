#pragma once
// The payload blob that the setup build carries as an RCDATA resource named "QORA_PAYLOAD".
#include <cstdint>
#include <optional>
#include <span>

namespace qora {

inline constexpr wchar_t embedded_payload_name[] = L"QORA_PAYLOAD";

// The blob in place inside the loaded executable image (read-only, never copied, valid for the
// life of the process), or none when this build carries no payload (the uninstaller).
std::optional<std::span<const std::uint8_t>> embedded_payload();

// The same for a named RCDATA resource of the current executable.
std::optional<std::span<const std::uint8_t>> embedded_resource(const wchar_t* name);

}  // namespace qora
