// The URL Standard's state machine, walked over UTF-8 bytes: every delimiter it looks for is
// ASCII, and every non-ASCII byte is percent-encoded in each component where it may occur,
// so a byte walk gives the same result as a code-point walk. Hosts are decoded as UTF-8
// before IDNA.
//
// The parser is the `Parser` struct: one step per state, each named after it (`host_state`
// for Host), reading one byte `c` (-1 past the end). The states, and where each goes:
//   SchemeStart                  a letter starts a scheme (Scheme); else NoScheme
//   Scheme                       letters, digits, "+-."; at ":" File, SpecialRelativeOrAuthority
//                                (special, same scheme as the base), SpecialAuthoritySlashes
//                                (special), PathOrAuthority ("/" next) or OpaquePath; anything
//                                else starts over in NoScheme
//   NoScheme                     relative to the base: Fragment (opaque base, "#"), Relative or
//                                File; no usable base: no URL
//   SpecialRelativeOrAuthority   "//" gives SpecialAuthorityIgnoreSlashes, else Relative
//   PathOrAuthority              "/" gives Authority, else Path
//   Relative                     copies the base; "/" (or "\\" when special) RelativeSlash, then
//                                Query, Fragment or Path
//   RelativeSlash                SpecialAuthorityIgnoreSlashes, Authority, or Path with the
//                                base's authority
//   SpecialAuthoritySlashes      skips "//", then SpecialAuthorityIgnoreSlashes
//   SpecialAuthorityIgnoreSlashes  skips any "/" and "\\", then Authority
//   Authority                    collects userinfo up to the last "@", then rewinds into Host
//   Host                         the host up to ":" (Port) or the end of the authority (PathStart)
//   Port                         digits up to the end of the authority, then PathStart
//   File                         "file:"; a slash gives FileSlash, else Query, Fragment or Path
//                                over the base's path
//   FileSlash                    a second slash gives FileHost, else Path
//   FileHost                     a drive letter (Path) or a host, then PathStart
//   PathStart                    the first segment's slash, then Path (or Query, Fragment)
//   Path                         segments, with "." and ".." resolved, up to Query or Fragment
//   OpaquePath                   a path that is no list of segments, up to Query or Fragment
//   Query                        up to Fragment
//   Fragment                     to the end
#include "formats/url.h"

#include <unicode/uidna.h>

#include <array>
#include <cstdlib>

namespace data::web_url {
namespace {

// Turns raw text and an optional base into a Url, writes a Url back as text, and reads and writes
// form-encoded pairs. parse creates a Parser whose run hands one byte at a time to the step of the
// current state; the steps share p, buffer and url, and a false from one of them ends the parse
// without a result. Host text goes through parse_host, which chooses between IPv6, opaque hosts,
// and domains that may turn out to be IPv4. The parser stores components already encoded, so href
// just joins them. origin_of parses again for the address inside a blob URL.
bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must have checked is_hex: any other byte falls through to the last line and gives a
// meaningless number.
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
// Changes A to Z alone and depends on no locale; bytes of non-ASCII characters pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
std::string lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = lower(c);
  return r;
}

// Names the component being written, which decides what in_set escapes. Query is contained in
// SpecialQuery and in Path, and Path in Userinfo. Fragment stands aside: it escapes the backtick,
// which Query does not, and leaves "#" alone.
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, EncodeSet set) {
  // Controls, DEL and the bytes of non-ASCII characters are escaped in every set. "%" is in none
  // of them, so an escape already present in the input is kept: "%20" does not become "%2520".
  if (c < 0x20 || c > 0x7E) return true;
  if (set == EncodeSet::C0) return false;
  if (set == EncodeSet::Fragment) return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  if (set == EncodeSet::Query) return query;
  if (set == EncodeSet::SpecialQuery) return query || c == '\'';
  // "^" stays as written in paths, as in the host's engine.
  bool path = query || c == '?' || c == '`' || c == '{' || c == '}';
  if (set == EncodeSet::Path) return path;
  // The range from "[" to "^" covers "[", "\", "]" and "^", so "^" is escaped in userinfo although
  // paths keep it.
  return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
}

// Writes the high half of the byte and then the low half: a space, 0x20, becomes "%20". The
// parameter is unsigned because a negative char would fail the range test in in_set and index
// outside kHex.
void encode_into(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_set(c, set)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  } else {
    out += static_cast<char>(c);
  }
}

std::string encode(std::string_view s, EncodeSet set) {
  std::string out;
  for (char c : s) encode_into(out, static_cast<unsigned char>(c), set);
  return out;
}

// Decodes once, from left to right, and moves past the digits it used: "%2541" gives "%41" and not
// "A". A "%" without two hex digits after it is copied as it stands, so "100%" is unchanged. The
// result may hold any byte, including NUL or malformed UTF-8.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Accepts "C|" as well as "C:". path_state rewrites the bar to a colon, which is why the check on
// stored paths below accepts the colon alone.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && s[1] == ':'; }
// The letter has to be a whole segment: "C:" and "C:/x" match, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// A dot may be written as "%2e" in either letter case, and path_state leaves such escapes in the
// buffer, so the escaped spellings have to be recognised as dots too.
bool is_single_dot(std::string_view s) { return s == "." || lower(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
  std::string l = lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

// ---- Hosts ------------------------------------------------------------------------------

bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|': return true;
    default: return false;
  }
}
// Stricter than forbidden_host by the remaining controls, "%" and DEL. Domains are checked after
// decoding, so a "%" found here came from the text itself, as in "a%25b", and the host is refused.
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// Fills eight 16-bit pieces from the text between the brackets. piece is the next one to write and
// compress the index just after the "::", or -1 while none was seen. at gives -1 past the end, so
// the lookahead needs no bounds checks.
std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> a{};
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // Counting a piece here makes "::" stand for at least one zero piece; compress then marks
    // where the pieces after the gap begin.
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would leave the lengths of both gaps open, so it is refused.
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && at(p) != -1 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hexadecimal belong to a dotted IPv4 tail, so the position goes
      // back to read them again as decimal.
      p -= length;
      // The tail fills two pieces, so it has to start at piece 6 or earlier.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return std::nullopt;
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          int n = at(p) - '0';
          // -1 means no digit so far. A part that is already 0 accepts no further digit, so "01"
          // is refused, while a single "0" is fine.
          if (ipv4_piece == -1) ipv4_piece = n;
          else if (ipv4_piece == 0) return std::nullopt;
          else ipv4_piece = ipv4_piece * 10 + n;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Each piece takes two decimal parts: 192 and then 168 give 192 * 256 + 168 = 49320, which
        // is c0a8 in hexadecimal. piece moves on after the second and the fourth part.
        a[piece] = static_cast<uint16_t>(a[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the very end, as in "1:", has no piece after it and is refused.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    a[piece++] = static_cast<uint16_t>(value);
  }
  if (compress != -1) {
    // Moves the pieces after the gap to the end of the array. For "1::2" the values sit at 0 and
    // 2, piece is 3 and compress is 2, so one swap exchanges a[7] with a[2], and the zeros between
    // them are the gap.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return a;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& a) {
  // Starting best_len at 1 means a single zero piece is not shortened, and the strict comparison
  // below keeps the first of two equally long runs.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // The piece before the gap has already written its colon, so one more completes the "::". At
      // the start there is no such piece and both are written. ignore0 then skips the rest of the
      // run.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string h;
    uint16_t v = a[i];
    do {
      h.insert(h.begin(), kHex[v & 15]);
      v >>= 4;
    } while (v != 0);
    out += h;
    if (i != 7) out += ':';
  }
  return out;
}

// One IPv4 part: decimal, "0x" hexadecimal or leading-zero octal. None when not a number.
std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  // A bare "0x" has nothing left after its prefix and counts as zero.
  if (s.empty()) return 0;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) d = hex_value(c);
    else if (radix == 10 && is_digit(c)) d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    else return std::nullopt;
    // Saturate: anything this large is refused as out of range anyway.
    v = v > (uint64_t{1} << 40) ? v : v * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
  }
  return v;
}

// Returns at least one part, even for empty text, so callers may use back() without a check. "a."
// gives "a" and an empty part. The parts are views into s and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

// nullopt: failure.
std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last number fills all the bytes the earlier ones leave open. With two parts its limit is 1
  // << 24, with four it is 256. There are one to four numbers at this point, so the shift is
  // between 8 and 32.
  uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  uint64_t ipv4 = numbers.back();
  // For "127.1" the sum is 1 + (127 << 24), which the loop below writes as 127.0.0.1.
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((ipv4 >> (8 * i)) & 255);
    if (i != 0) out += '.';
  }
  return out;
}

// UTS #46 ToASCII with the options the URL Standard passes: CheckHyphens, UseSTD3ASCIIRules
// and VerifyDnsLength off, CheckBidi and CheckJoiners on, nontransitional. ICU always checks
// hyphens and DNS lengths, so those findings are dropped; every other finding is a failure.
std::optional<std::string> uts46_to_ascii(std::string_view domain) {
  // Opened once, on first use, and kept for the life of the process. If ICU cannot open it the
  // pointer stays null, and every later call returns nothing.
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  // ICU takes lengths as int32_t; the limit also leaves room for the buffer of twice the length
  // plus 16.
  if (idna == nullptr || domain.size() > static_cast<size_t>(INT32_MAX / 4)) return std::nullopt;
  constexpr uint32_t kIgnored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4 |
                                UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  std::string out(domain.size() * 2 + 16, '\0');
  for (;;) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &status);
    // On overflow ICU reports the length it needs, so the second round has a buffer of exactly
    // that size.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(n), '\0');
      continue;
    }
    // Findings about the name itself come in info.errors while status still reports success, so
    // both have to be looked at.
    if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return std::nullopt;
    out.resize(static_cast<size_t>(n));
    break;
  }
  // With CheckHyphens off, a label still may not begin with "xn--" once decoded; ICU folds
  // that case into the hyphen findings dropped above, so it is checked here.
  for (std::string_view label : split_dots(out)) {
    if (label.size() < 4 || lower(label.substr(0, 4)) != "xn--") continue;
    std::string decoded(label.size() * 4 + 16, '\0');
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_labelToUnicodeUTF8(idna, label.data(), static_cast<int32_t>(label.size()), decoded.data(),
                                         static_cast<int32_t>(decoded.size()), &info, &status);
    if (U_FAILURE(status)) return std::nullopt;
    decoded.resize(static_cast<size_t>(n));
    if (decoded.size() >= 4 && lower(std::string_view(decoded).substr(0, 4)) == "xn--") return std::nullopt;
  }
  return out;
}

std::optional<std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input[0] == '[') {
    // A lone "[" fails here, since its last byte is not "]", so the text has at least two bytes
    // when the brackets are cut off.
    if (input.back() != ']') return std::nullopt;
    auto a = parse_ipv6(input.substr(1, input.size() - 2));
    if (!a) return std::nullopt;
    return "[" + serialize_ipv6(*a) + "]";
  }
  if (is_opaque) {
    // An opaque host is neither decoded nor lower-cased, and it may be empty.
    for (char c : input)
      if (forbidden_host(static_cast<unsigned char>(c))) return std::nullopt;
    return encode(input, EncodeSet::C0);
  }
  std::string domain = percent_decode(input);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace

// Plain ASCII names need lower-casing alone. A label that starts with "xn--" is ASCII too but goes
// through ICU, which checks that its encoded form is valid.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  bool punycode = false;
  for (std::string_view label : split_dots(domain))
    punycode = punycode || (label.size() >= 4 && lower(label.substr(0, 4)) == "xn--");
  std::string result;
  if (ascii && !punycode) {
    result = lower(domain);
  } else {
    auto converted = uts46_to_ascii(domain);
    if (!converted) return std::nullopt;
    result = lower(*converted);
  }
  // The mapping drops some characters, so a name that was not empty, such as a lone soft hyphen,
  // can come out empty.
  if (result.empty()) return std::nullopt;
  for (char c : result)
    if (forbidden_domain(static_cast<unsigned char>(c))) return std::nullopt;
  return result;
}

bool Url::is_special() const { return special_scheme(scheme); }

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  }
  if (opaque_path) {
    out += opaque;
  } else {
    // Without a host, a path whose first segment is empty would be written with "//" in front and
    // read back as an authority. The "/." prevents that: scheme foo with the segments "" and "x"
    // is written "foo:/.//x", and parsing drops the dot again.
    if (!host && path.size() > 1 && path[0].empty()) out += "/.";
    for (const std::string& seg : path) out += "/" + seg;
  }
  // A query that is present but empty still writes its "?", so "a?" and "a" remain different URLs;
  // the fragment works the same way.
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

namespace {

enum class State {
  SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
  SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash, FileHost,
  PathStart, Path, OpaquePath, Query, Fragment
};

// Spaces and controls are cut at the two ends, but tabs and line breaks go everywhere, even from
// the middle of a scheme or host. Positions in the parser therefore count bytes of this result and
// not of the raw text.
std::string preprocess(std::string_view raw) {
  size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string in;
  for (size_t i = b; i < e; ++i)
    if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') in += raw[i];
  return in;
}

// The parser's whole state: the input after preprocessing, the position in it, the URL built
// so far, the buffer of the component being read and the flags of the authority and host
// states. Each state of the machine is one step below; a step returns false where the input
// is no URL, and moves `p` back where the next state reads the same byte again.
struct Parser {
  // n is initialised from in, which works because in is declared first. The base is kept as a
  // pointer and must stay alive until run returns.
  Parser(std::string_view raw, const Url* base_url)
      : in(preprocess(raw)), n(static_cast<std::ptrdiff_t>(in.size())), base(base_url) {}

  const std::string in;
  // Signed, like p, because steps move p back and it can reach -1 before the loop adds one.
  const std::ptrdiff_t n;
  const Url* base;
  Url url;
  State state = State::SchemeStart;
  // Shared by the states that collect text. A state leaves it empty for the next one, except
  // file_host_state, which hands a drive letter on to path_state in it.
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  std::ptrdiff_t p = 0;  // the position of `c`
  int c = -1;            // the byte at `p`, or -1 past the end
  bool special = false;  // whether the scheme was special before this byte

  bool remaining_starts(std::ptrdiff_t at, char ch) const {
    return at + 1 < n && in[static_cast<size_t>(at + 1)] == ch;
  }
  // Begins at the byte at itself, unlike remaining_starts, which looks one further. At the end of
  // the input it is an empty view.
  std::string_view rest(std::ptrdiff_t at) const {
    return std::string_view(in).substr(static_cast<size_t>(std::max<std::ptrdiff_t>(at, 0)));
  }

  // Every byte, then once more past the end (c == -1), goes through the step of the state.
  std::optional<Url> run() {
    for (p = 0;; ++p) {
      c = p < n ? static_cast<unsigned char>(in[static_cast<size_t>(p)]) : -1;
      special = url.is_special();
      if (!step()) return std::nullopt;
      // A step that moved p back below n keeps the loop going, so the next state still gets its
      // turn at the end. With empty input SchemeStart sets p to -1, and NoScheme then sees the end
      // at 0.
      if (p >= n) break;
    }
    return std::move(url);
  }

  bool step() {
    switch (state) {
      case State::SchemeStart: return scheme_start_state();
      case State::Scheme: return scheme_state();
      case State::NoScheme: return no_scheme_state();
      case State::SpecialRelativeOrAuthority: return special_relative_or_authority_state();
      case State::PathOrAuthority: return path_or_authority_state();
      case State::Relative: return relative_state();
      case State::RelativeSlash: return relative_slash_state();
      case State::SpecialAuthoritySlashes: return special_authority_slashes_state();
      case State::SpecialAuthorityIgnoreSlashes: return special_authority_ignore_slashes_state();
      case State::Authority: return authority_state();
      case State::Host: return host_state();
      case State::Port: return port_state();
      case State::File: return file_state();
      case State::FileSlash: return file_slash_state();
      case State::FileHost: return file_host_state();
      case State::PathStart: return path_start_state();
      case State::Path: return path_state();
      case State::OpaquePath: return opaque_path_state();
      case State::Query: return query_state();
      case State::Fragment: return fragment_state();
    }
    return true;
  }

  bool scheme_start_state() {
    if (is_alpha(c)) {
      buffer += lower(static_cast<char>(c));
      state = State::Scheme;
    } else {
      state = State::NoScheme;
      --p;
    }
    return true;
  }

  bool scheme_state() {
    if (c != -1 && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
      buffer += lower(static_cast<char>(c));
    } else if (c == ':') {
      url.scheme = buffer;
      buffer.clear();
      if (url.scheme == "file") {
        state = State::File;
      } else if (url.is_special() && base && base->scheme == url.scheme) {
        state = State::SpecialRelativeOrAuthority;
      } else if (url.is_special()) {
        state = State::SpecialAuthoritySlashes;
      } else if (remaining_starts(p, '/')) {
        state = State::PathOrAuthority;
        // The slash has been looked at already, so it is skipped and the next state judges the
        // byte after it.
        ++p;
      } else {
        url.opaque_path = true;
        state = State::OpaquePath;
      }
    } else {
      buffer.clear();
      state = State::NoScheme;
      // The loop adds one, so reading starts again at the first byte. "foo/bar" comes here at its
      // slash, and "foo" at the end of the input, since no colon made it a scheme.
      p = -1;
    }
    return true;
  }

  bool no_scheme_state() {
    // A base with an opaque path has no segments to resolve against, so it can take a new fragment
    // and nothing else: with "mailto:a" as the base, "#x" works and "x" is no URL.
    if (!base || (base->opaque_path && c != '#')) return false;
    if (base->opaque_path && c == '#') {
      url.scheme = base->scheme;
      url.opaque_path = true;
      url.opaque = base->opaque;
      url.query = base->query;
      url.fragment = "";
      state = State::Fragment;
    } else if (base->scheme != "file") {
      state = State::Relative;
      --p;
    } else {
      state = State::File;
      --p;
    }
    return true;
  }

  bool special_relative_or_authority_state() {
    if (c == '/' && remaining_starts(p, '/')) {
      state = State::SpecialAuthorityIgnoreSlashes;
      ++p;
    } else {
      state = State::Relative;
      --p;
    }
    return true;
  }

  bool path_or_authority_state() {
    if (c == '/') {
      state = State::Authority;
    } else {
      state = State::Path;
      --p;
    }
    return true;
  }

  bool relative_state() {
    url.scheme = base->scheme;
    // special was read before the scheme was copied from the base, when it could still be empty,
    // so url is asked directly.
    if (c == '/' || (url.is_special() && c == '\\')) {
      state = State::RelativeSlash;
    } else {
      url.username = base->username;
      url.password = base->password;
      url.host = base->host;
      url.port = base->port;
      url.path = base->path;
      // The query is kept when the input ends here or goes on with "#": an empty reference gives
      // the base without its fragment.
      url.query = base->query;
      if (c == '?') {
        url.query = "";
        state = State::Query;
      } else if (c == '#') {
        url.fragment = "";
        state = State::Fragment;
      } else if (c != -1) {
        url.query.reset();
        // The base's last segment gives way to the new one: "b" against "/a/c" drops "c" and ends
        // as "/a/b". p goes back so that path_state reads the first byte itself.
        shorten_path(url);
        state = State::Path;
        --p;
      }
    }
    return true;
  }

  bool relative_slash_state() {
    if (special && (c == '/' || c == '\\')) {
      state = State::SpecialAuthorityIgnoreSlashes;
    } else if (c == '/') {
      state = State::Authority;
    } else {
      // The base's path and query are left out on purpose, because a reference such as "/x"
      // replaces both and keeps the authority alone.
      url.username = base->username;
      url.password = base->password;
      url.host = base->host;
      url.port = base->port;
      state = State::Path;
      --p;
    }
    return true;
  }

  bool special_authority_slashes_state() {
    state = State::SpecialAuthorityIgnoreSlashes;
    // Missing slashes are tolerated: "http:example.com" goes on with the "e" and still gets
    // example.com as its host, provided the base does not share the scheme.
    if (c == '/' && remaining_starts(p, '/')) ++p;
    else --p;
    return true;
  }

  bool special_authority_ignore_slashes_state() {
    if (c != '/' && c != '\\') {
      state = State::Authority;
      --p;
    }
    return true;
  }

  // The buffer gathers everything up to the end of the authority, since it is not known before
  // then whether the text is userinfo or a host. Each "@" turns what was gathered into userinfo,
  // and what follows the last one is read again by host_state.
  bool authority_state() {
    if (c == '@') {
      // An earlier "@" turned out to be part of the userinfo, so it is put back in escaped form.
      // For "a@b@c" the user name is "a" after the first "@" and "a%40b" after the second, with c
      // as the host.
      if (at_sign_seen) buffer = "%40" + buffer;
      at_sign_seen = true;
      for (char b : buffer) {
        // The first colon separates name and password and is dropped. Later ones belong to the
        // password and are escaped: "u:p:q@" gives the password "p%3Aq".
        if (b == ':' && !password_token_seen) {
          password_token_seen = true;
          continue;
        }
        encode_into(password_token_seen ? url.password : url.username, static_cast<unsigned char>(b),
                    EncodeSet::Userinfo);
      }
      buffer.clear();
    } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
      if (at_sign_seen && buffer.empty()) return false;
      p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
      buffer.clear();
      state = State::Host;
    } else {
      buffer += static_cast<char>(c);
    }
    return true;
  }

  bool host_state() {
    // Colons between brackets belong to an IPv6 address and do not start a port.
    if (c == ':' && !inside_brackets) {
      if (buffer.empty()) return false;
      auto host = parse_host(buffer, !special);
      if (!host) return false;
      url.host = std::move(*host);
      buffer.clear();
      state = State::Port;
    } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
      --p;
      if (special && buffer.empty()) return false;
      auto host = parse_host(buffer, !special);
      if (!host) return false;
      url.host = std::move(*host);
      buffer.clear();
      state = State::PathStart;
    } else {
      if (c == '[') inside_brackets = true;
      if (c == ']') inside_brackets = false;
      buffer += static_cast<char>(c);
    }
    return true;
  }

  bool port_state() {
    if (is_digit(c)) {
      buffer += static_cast<char>(c);
    } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
      if (!buffer.empty()) {
        uint64_t port = 0;
        for (char d : buffer) {
          port = port * 10 + static_cast<uint64_t>(d - '0');
          // Checked after each digit, so the number cannot overflow however many digits there are.
          // Leading zeros do no harm: "00080" is 80.
          if (port > 65535) return false;
        }
        if (default_port(url.scheme) == port) url.port.reset();
        else url.port = static_cast<uint16_t>(port);
        buffer.clear();
      }
      state = State::PathStart;
      --p;
    } else {
      return false;
    }
    return true;
  }

  bool file_state() {
    url.scheme = "file";
    // An empty host rather than none makes href write the "//" of a file URL.
    url.host = "";
    if (c == '/' || c == '\\') {
      state = State::FileSlash;
    } else if (base && base->scheme == "file") {
      url.host = base->host;
      url.path = base->path;
      url.query = base->query;
      if (c == '?') {
        url.query = "";
        state = State::Query;
      } else if (c == '#') {
        url.fragment = "";
        state = State::Fragment;
      } else if (c != -1) {
        url.query.reset();
        if (!starts_with_windows_drive_letter(rest(p))) shorten_path(url);
        else url.path.clear();
        state = State::Path;
        --p;
      }
    } else {
      state = State::Path;
      --p;
    }
    return true;
  }

  bool file_slash_state() {
    if (c == '/' || c == '\\') {
      state = State::FileHost;
    } else {
      if (base && base->scheme == "file") {
        url.host = base->host;
        if (!starts_with_windows_drive_letter(rest(p)) && !base->path.empty() &&
            is_normalized_windows_drive_letter(base->path[0]))
          url.path.push_back(base->path[0]);
      }
      state = State::Path;
      --p;
    }
    return true;
  }

  bool file_host_state() {
    if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
      --p;
      if (is_windows_drive_letter(buffer)) {
        state = State::Path;
      } else if (buffer.empty()) {
        url.host = "";
        state = State::PathStart;
      } else {
        auto host = parse_host(buffer, false);
        if (!host) return false;
        if (*host == "localhost") host = "";
        url.host = std::move(*host);
        buffer.clear();
        state = State::PathStart;
      }
    } else {
      buffer += static_cast<char>(c);
    }
    return true;
  }

  bool path_start_state() {
    if (special) {
      state = State::Path;
      if (c != '/' && c != '\\') --p;
    } else if (c == '?') {
      url.query = "";
      state = State::Query;
    } else if (c == '#') {
      url.fragment = "";
      state = State::Fragment;
    } else if (c != -1) {
      state = State::Path;
      if (c != '/') --p;
    }
    return true;
  }

  bool path_state() {
    // A segment is complete at a slash, "?", "#" or the end. Its bytes were escaped when they were
    // added, so the finished buffer can be stored as it is.
    if (c == -1 || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
      bool slash = c == '/' || (special && c == '\\');
      if (is_double_dot(buffer)) {
        shorten_path(url);
        // At the end of the path the dots leave an empty segment, which keeps the closing slash:
        // "/a/b/.." becomes "/a/". Before another slash nothing is added, because the next segment
        // follows anyway.
        if (!slash) url.path.emplace_back();
      } else if (is_single_dot(buffer) && !slash) {
        url.path.emplace_back();
      } else if (!is_single_dot(buffer)) {
        // Only the first segment of a file path can be a drive, and "C|" is stored as "C:" so that
        // shorten_path recognises it later.
        if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
        url.path.push_back(buffer);
      }
      buffer.clear();
      if (c == '?') {
        url.query = "";
        state = State::Query;
      } else if (c == '#') {
        url.fragment = "";
        state = State::Fragment;
      }
    } else {
      encode_into(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
    }
    return true;
  }

  bool opaque_path_state() {
    if (c == '?') {
      url.query = "";
      state = State::Query;
    } else if (c == '#') {
      url.fragment = "";
      state = State::Fragment;
    } else if (c != -1) {
      // No splitting at slashes and no dot segments here; spaces and quotes stay as written, as
      // the C0 set does not include them.
      encode_into(url.opaque, static_cast<unsigned char>(c), EncodeSet::C0);
    }
    return true;
  }

  // Gathers the raw bytes and escapes them in one go at the end. Each state that moves to Query
  // first sets url.query to an empty string, which the unchecked access below relies on. The
  // apostrophe is escaped for special schemes alone.
  bool query_state() {
    if (c == '#' || c == -1) {
      *url.query += encode(buffer, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
      buffer.clear();
      if (c == '#') {
        url.fragment = "";
        state = State::Fragment;
      }
    } else {
      buffer += static_cast<char>(c);
    }
    return true;
  }

  bool fragment_state() {
    // As with the query, each state that moves here has set url.fragment before. A further "#" is
    // kept as an ordinary character.
    if (c != -1) encode_into(*url.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
    return true;
  }
};

}  // namespace

std::optional<Url> parse(std::string_view raw, const Url* base) { return Parser(raw, base).run(); }

std::string origin_of(const Url& url) {
  if (url.scheme == "blob") {
    std::string_view inner = url.opaque_path ? std::string_view(url.opaque) : std::string_view();
    if (!url.opaque_path && !url.path.empty()) inner = url.path.front();
    // The inner address must be http or https itself, so the call below cannot meet another blob
    // and goes one level deep.
    if (auto parsed = parse(inner); parsed && (parsed->scheme == "http" || parsed->scheme == "https"))
      return origin_of(*parsed);
    return "null";
  }
  if (!(url.scheme == "http" || url.scheme == "https" || url.scheme == "ws" || url.scheme == "wss" ||
        url.scheme == "ftp") ||
      !url.host)
    return "null";
  std::string out = url.scheme + "://" + *url.host;
  // The parser has removed default ports, so a port that is present belongs to the origin, and two
  // origins can be compared as strings.
  if (url.port) out += ":" + std::to_string(*url.port);
  return out;
}

// Plus signs become spaces before the escapes are decoded, so that an escaped plus survives:
// "a+b=1%2B2" gives the name "a b" and the value "1+2".
FormPairs parse_form_urlencoded(std::string_view input) {
  FormPairs pairs;
  auto decode_piece = [](std::string_view piece) {
    std::string spaced(piece);
    for (char& c : spaced)
      if (c == '+') c = ' ';
    return percent_decode(spaced);
  };
  size_t start = 0;
  // Empty pieces, as between two "&" or after a final one, add no pair. A piece without "=" gives
  // a name with an empty value, and later "=" signs stay in the value: "a=b=c" gives "a" and
  // "b=c".
  while (start <= input.size()) {
    size_t amp = input.find('&', start);
    std::string_view piece = input.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      std::string_view name = piece.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      pairs.emplace_back(decode_piece(name), decode_piece(value));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return pairs;
}

// A real plus is escaped as "%2B" because a bare one stands for a space, so parse_form_urlencoded
// reads names and values back unchanged. The "=" is written for empty values too.
std::string serialize_form_urlencoded(const FormPairs& pairs) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto encode_piece = [](std::string_view piece, std::string& out) {
    for (char ch : piece) {
      unsigned char c = static_cast<unsigned char>(ch);
      if (is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
        out += ch;
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  };
  std::string out;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out += '&';
    encode_piece(pairs[i].first, out);
    out += '=';
    encode_piece(pairs[i].second, out);
  }
  return out;
}

}  // namespace data::web_url
