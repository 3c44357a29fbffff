#pragma once
// SHA-256 through the system's own implementation: CNG in the programs, libcrypto in native builds
// (the packer, native tests, fuzz targets). The text form is 64 lowercase hex digits, as the
// manifest and the install record hold it.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qora {

using Sha256Digest = std::array<std::uint8_t, 32>;

// An incremental hash. The system's hash failing (it only does when it cannot get memory) throws
// std::runtime_error: the runs treat that as any unexpected failure.
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything given since construction or the last finish; starts over.
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Sha256Digest sha256_of(std::span<const std::uint8_t> bytes);

// 64 lowercase hex digits.
std::string sha256_hex(const Sha256Digest& digest);
// The digest that exactly 64 lowercase hex digits spell; none for any other text.
std::optional<Sha256Digest> parse_sha256_hex(std::string_view text);

}  // namespace qora
