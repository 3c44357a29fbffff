#include "payload/embedded.hpp"

#include <windows.h>

namespace qora {

std::optional<std::span<const std::uint8_t>> embedded_resource(const wchar_t* name) {
  HMODULE module = GetModuleHandleW(nullptr);
  HRSRC info = FindResourceW(module, name, MAKEINTRESOURCEW(10) /* RT_RCDATA */);
  if (info == nullptr) return std::nullopt;
  // A loaded resource of the process image needs no release: it lives as long as the image.
  HGLOBAL loaded = LoadResource(module, info);
  if (loaded == nullptr) return std::nullopt;
  const void* data = LockResource(loaded);
  const DWORD size = SizeofResource(module, info);
  if (data == nullptr) return std::nullopt;
  return std::span(static_cast<const std::uint8_t*>(data), size);
}

std::optional<std::span<const std::uint8_t>> embedded_payload() {
  return embedded_resource(embedded_payload_name);
}

}  // namespace qora
