#pragma once
// The payload blob that the setup build carries as an RCDATA resource named "QORA_PAYLOAD".
#include <cstdint>
#include <optional>
#include <span>

#include "common/error.hpp"
#include "common/wide_path.hpp"

namespace qora {

inline constexpr wchar_t embedded_payload_name[] = L"QORA_PAYLOAD";

// The blob in place inside the loaded executable image (read-only, never copied, valid for the
// life of the process), or none when this build carries no payload (the uninstaller).
std::optional<std::span<const std::uint8_t>> embedded_payload();

// The same for a named RCDATA resource of the current executable.
std::optional<std::span<const std::uint8_t>> embedded_resource(const wchar_t* name);

// A payload file mapped read-only into memory, for tools and benchmarks that read a blob the way
// the setup reads its own: in place, never copied. Unmapped when dropped.
class MappedBlob {
 public:
  static IoResult<MappedBlob> open(const WidePath& path);
  MappedBlob(MappedBlob&& other) noexcept;
  MappedBlob& operator=(MappedBlob&& other) noexcept;
  ~MappedBlob();

  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  MappedBlob(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  const std::uint8_t* data_ = nullptr;  // the mapped view; null for an empty file
  std::size_t size_ = 0;
};

}  // namespace qora
