// Identifiers: ULIDs (time-ordered across milliseconds, random within one) and version-4
// UUIDs, both drawn from the operating system's entropy source. Nothing here keeps state or
// checks for collisions; 74 or 122 random bits make them negligible.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace data {

// Fills the buffer from the kernel's entropy source. Never fails: if the kernel cannot
// deliver random bytes the process cannot make safe identifiers and is aborted.
void fill_random(std::span<std::byte> out) noexcept;

// 16 bytes of a random RFC 4122 version-4 UUID: byte 6 has its high nibble 0100, byte 8 its
// high two bits 10.
std::array<uint8_t, 16> new_uuid_v4_bytes() noexcept;

// The canonical text of a UUID: 36 characters, lower-case hex, hyphens after 8, 12, 16, 20.
std::string uuid_text(const std::array<uint8_t, 16>& bytes);

// A fresh random version-4 UUID as canonical text.
std::string new_uuid_v4();

// True when the text is a UUID written in its canonical lower-case hyphenated form (any
// version), false for every other spelling (upper case, braces, no hyphens...).
bool is_canonical_uuid(std::string_view text) noexcept;

// Reads a UUID written in any of its four textual forms: 32 bare hex digits, the hyphenated
// form (8-4-4-4-12), the braced hyphenated form and the "urn:uuid:" form; digits in either
// case. None for every other text. The value's canonical text is `uuid_text` of the result.
std::optional<std::array<uint8_t, 16>> parse_uuid(std::string_view text) noexcept;

// A new 26-character ULID: Crockford base-32 of (Unix ms mod 2^48) << 80 | the low 80 bits of
// a fresh version-4 UUID. Two ULIDs made in different milliseconds sort as texts in creation
// order; within one millisecond their order is undefined.
std::string new_ulid();

// The ULID text of a given time and 16 UUID bytes (only bytes 6..15 are used).
std::string ulid_from_parts(uint64_t unix_ms, const std::array<uint8_t, 16>& uuid_bytes);

}  // namespace data
