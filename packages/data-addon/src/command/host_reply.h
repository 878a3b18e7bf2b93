// The host receives every reply as one JavaScript string, and the engine's strings have a
// longest length: 2^29 - 24 UTF-16 code units on 64-bit V8. A reply past it cannot be handed
// over at all (the string cannot be made), so the call would fail without any reply and a
// lane's promise would never settle. Such a reply is answered instead with the failure the
// reply writer gives when a value cannot be written ("local_data_invalid_json"), naming the
// reply's size.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace data::host_reply {

inline constexpr size_t kMaxStringUnits = (size_t{1} << 29) - 24;

// The UTF-16 length of a UTF-8 text (a four-byte sequence counts two).
size_t utf16_length(std::string_view utf8) noexcept;

// Whether every byte is below 0x80: such a text reads the same as Latin-1, which the engine
// takes as it stands, while UTF-8 is decoded first (a long reply's decoding costs more than
// this scan).
bool is_ascii(std::string_view text) noexcept;

// Whether the text can become one host string of at most `limit` UTF-16 code units.
bool fits(std::string_view utf8, size_t limit = kMaxStringUnits) noexcept;

// The failure reply that stands for a reply of `bytes` bytes the host cannot take.
std::string too_long_reply(size_t bytes);

// The reply unchanged when it fits; otherwise too_long_reply.
std::string fit(std::string reply, size_t limit = kMaxStringUnits);

}  // namespace data::host_reply
