// SHA-256 over nettle and the lower-case hex text of a digest.
#include "base/sha256.h"

namespace fw {

Sha256::Sha256() noexcept { sha256_init(&ctx_); }

void Sha256::update(const void* data, size_t size) noexcept {
  sha256_update(&ctx_, size, static_cast<const uint8_t*>(data));
}

std::array<uint8_t, 32> Sha256::finish() noexcept {
  std::array<uint8_t, 32> out{};
  sha256_digest(&ctx_, out.size(), out.data());  // also resets the context
  return out;
}

std::string hex_lower(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Sized once and written in place: a fingerprint is taken for every block of a script.
  std::string out(bytes.size() * 2, '\0');
  char* at = out.data();
  for (uint8_t b : bytes) {
    *at++ = kHex[b >> 4];
    *at++ = kHex[b & 0x0F];
  }
  return out;
}

std::array<uint8_t, 32> sha256_digest(std::string_view bytes) noexcept {
  Sha256 sha;
  sha.update(bytes);
  return sha.finish();
}

std::string sha256_hex(std::string_view bytes) { return hex_lower(sha256_digest(bytes)); }

std::string sha256_tagged_hex(std::string_view bytes) { return "sha256:" + sha256_hex(bytes); }

}  // namespace fw
