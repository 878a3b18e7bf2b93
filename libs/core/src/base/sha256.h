// SHA-256 through nettle, and the lower-case hex form every content hash in the system uses.
// Kept here so that no deliverable links OpenSSL (Node exports its own OpenSSL symbols).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nettle/sha2.h>

namespace fw {

// Incremental SHA-256 (FIPS 180-4).
class Sha256 {
 public:
  Sha256() noexcept;
  void update(const void* data, size_t size) noexcept;
  void update(std::string_view bytes) noexcept { update(bytes.data(), bytes.size()); }
  // The digest; the object starts over afterwards.
  std::array<uint8_t, 32> finish() noexcept;

 private:
  sha256_ctx ctx_;
};

// Lower-case hex, two digits per byte, most significant nibble first.
std::string hex_lower(std::span<const uint8_t> bytes);

std::array<uint8_t, 32> sha256_digest(std::string_view bytes) noexcept;
// SHA-256 as 64 lower-case hex digits; "abc" gives "ba7816bf...15ad".
std::string sha256_hex(std::string_view bytes);
// "sha256:" followed by sha256_hex (71 characters).
std::string sha256_tagged_hex(std::string_view bytes);

}  // namespace fw
