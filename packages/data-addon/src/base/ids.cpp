// ULID and UUID generation over the kernel entropy source.
#include "base/ids.h"

#include <sys/random.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "base/clock.h"

namespace data {

namespace {

// Crockford's 32 digits leave out I, L, O and U, and stand in ascending ASCII order, which is what
// lets ULID texts sort as their numbers do.
constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr char kHex[] = "0123456789abcdef";

[[noreturn]] void entropy_unavailable() noexcept {
  std::fputs("data-addon: the operating system's entropy source is unavailable\n", stderr);
  std::abort();
}

// The fallback of fill_random for a kernel without getrandom. A read may deliver fewer bytes than
// asked, so it loops until n is spent; end of file counts as failure, and the descriptor is closed
// on both ways out.
bool read_urandom(std::byte* p, size_t n) noexcept {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  while (n > 0) {
    ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ::close(fd);
      return false;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  ::close(fd);
  return true;
}

}  // namespace

void fill_random(std::span<std::byte> out) noexcept {
  std::byte* p = out.data();
  size_t n = out.size();
  while (n > 0) {
    // Flags 0 reads the urandom pool and blocks only until the kernel has seeded it.
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // ENOSYS means the system call does not exist. The device then fills only what is still
      // missing, since p and n have moved past the bytes already delivered.
      if (errno == ENOSYS && read_urandom(p, n)) return;
      entropy_unavailable();
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
}

std::array<uint8_t, 16> new_uuid_v4_bytes() noexcept {
  std::array<uint8_t, 16> b{};
  fill_random(std::as_writable_bytes(std::span(b)));
  // Keeps the random low nibble and sets the version: 0xAB becomes 0x4B. The next line does the
  // same for the variant, so 0xFF becomes 0xBF.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return b;
}

std::string uuid_text(const std::array<uint8_t, 16>& bytes) {
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    // Counted in bytes, two digits each, so the hyphens land at text positions 8, 13, 18 and 23,
    // where is_canonical_uuid expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

std::string new_uuid_v4() { return uuid_text(new_uuid_v4_bytes()); }

bool is_canonical_uuid(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::optional<std::array<uint8_t, 16>> parse_uuid(std::string_view text) noexcept {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // The prefix must be given in lower case, as only the text's side is folded.
  auto starts_with_nocase = [](std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
  };
  // The length alone picks the form: 32 bare, 38 braced, 45 with the nine-character URN prefix, 36
  // hyphenated. What remains in body is either 32 or 36 characters.
  std::string_view body = text;
  bool hyphens = true;
  if (body.size() == 32) {
    hyphens = false;
  } else if (body.size() == 38 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, 36);
  } else if (body.size() == 45 && starts_with_nocase(body, "urn:uuid:")) {
    body = body.substr(9);
  } else if (body.size() != 36) {
    return std::nullopt;
  }
  std::array<uint8_t, 16> out{};
  size_t digit = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    if (hyphens && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (body[i] != '-') return std::nullopt;
      continue;
    }
    int v = hex(body[i]);
    if (v < 0) return std::nullopt;
    // Even digits fill the high nibble and odd ones the low: "4b" gives 0x40, then 0x4B.
    out[digit / 2] = static_cast<uint8_t>(out[digit / 2] | (digit % 2 == 0 ? v << 4 : v));
    ++digit;
  }
  if (digit != 32) return std::nullopt;
  return out;
}

std::string ulid_from_parts(uint64_t unix_ms, const std::array<uint8_t, 16>& uuid_bytes) {
  using u128 = unsigned __int128;
  // The mask keeps the time to 48 bits, so that the shift by 80 fits in 128 bits and leaves the
  // low 80 for bytes 6 to 15.
  u128 value = static_cast<u128>(unix_ms & ((uint64_t{1} << 48) - 1)) << 80;
  u128 random = 0;
  for (size_t i = 6; i < 16; ++i) random = (random << 8) | uuid_bytes[i];
  value |= random;
  // 26 digits of 5 bits cover 130 bits; the first digit carries only bits 127..125.
  std::string out(26, '0');
  // Filled from the last digit backwards, five bits at a time. The random part takes the last 16
  // digits and the time the first 10: a time of 1 ms puts '1' in the tenth.
  for (int i = 25; i >= 0; --i) {
    out[static_cast<size_t>(i)] = kCrockford[static_cast<unsigned>(value & 0x1F)];
    value >>= 5;
  }
  return out;
}

std::string new_ulid() { return ulid_from_parts(now_unix_ms(), new_uuid_v4_bytes()); }

}  // namespace data
