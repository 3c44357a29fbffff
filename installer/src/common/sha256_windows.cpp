// SHA-256 through CNG. One algorithm provider serves the whole process (CNG's handles may be used
// from several threads); each hash object is one thread's at a time.
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "common/sha256.hpp"

namespace qora {

namespace {

[[noreturn]] void fail(const char* what, NTSTATUS status) {
  char code[16];
  std::snprintf(code, sizeof code, "%08lx", static_cast<unsigned long>(status));
  throw std::runtime_error(std::string("the system's SHA-256 failed in ") + what + " (status 0x" + code + ")");
}

BCRYPT_ALG_HANDLE provider() {
  static const BCRYPT_ALG_HANDLE handle = [] {
    BCRYPT_ALG_HANDLE opened = nullptr;
    if (const NTSTATUS status = ::BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
        status < 0) {
      fail("BCryptOpenAlgorithmProvider", status);
    }
    return opened;  // kept for the process's lifetime
  }();
  return handle;
}

}  // namespace

struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  State() {
    if (const NTSTATUS status = ::BCryptCreateHash(provider(), &hash, nullptr, 0, nullptr, 0, 0); status < 0) {
      fail("BCryptCreateHash", status);
    }
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { ::BCryptDestroyHash(hash); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ULONG length = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (const NTSTATUS status = ::BCryptHashData(state_->hash, const_cast<PUCHAR>(bytes.data()), length, 0);
        status < 0) {
      fail("BCryptHashData", status);
    }
    bytes = bytes.subspan(length);
  }
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  if (const NTSTATUS status = ::BCryptFinishHash(state_->hash, digest.data(), digest.size(), 0); status < 0) {
    fail("BCryptFinishHash", status);
  }
  // A finished CNG hash object cannot take more data: the next file starts on a fresh one.
  state_ = std::make_unique<State>();
  return digest;
}

}  // namespace qora
