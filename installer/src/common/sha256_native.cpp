// SHA-256 through libcrypto's EVP interface, for the native builds.
#include <openssl/evp.h>

#include <stdexcept>

#include "common/sha256.hpp"

namespace qora {

namespace {

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("libcrypto's SHA-256 failed in ") + what);
}

}  // namespace

// Owns the libcrypto context and keeps it ready for data: the constructor and Sha256::finish both
// call start, so an update can follow either.
struct Sha256::State {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  State() {
    if (!context) fail("EVP_MD_CTX_new");
    start();
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { EVP_MD_CTX_free(context); }
  void start() {
    if (EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) fail("EVP_DigestInit_ex");
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
// A move takes state_ away, so the source must be assigned a new value before update or finish is
// called on it again.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  // An empty span may hold a null pointer, so it is not passed on.
  if (!bytes.empty() && EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) != 1) fail("EVP_DigestUpdate");
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->context, digest.data(), &length) != 1 || length != digest.size()) {
    fail("EVP_DigestFinal_ex");
  }
  // A finalised context takes no more data until it is initialised again.
  state_->start();
  return digest;
}

}  // namespace qora
