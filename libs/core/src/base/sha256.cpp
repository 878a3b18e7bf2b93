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
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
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
