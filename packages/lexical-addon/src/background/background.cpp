// Background tables: choosing the language, reading the gzip assets within their bound,
// parsing frequencies and the Chinese map, the locale collator and double-double log10.
#include "background/background.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "base/utf8.h"
#include "locales/locale.h"
#include "text/unicode.h"

namespace lexical {

namespace {

struct LanguageEntry {
  BackgroundLanguage language;
  std::string_view code;
};
// Read in both directions: locale prefix to enum, and enum to the code that starts the asset's
// file name. None has no row, so language_code answers an empty view for it.
constexpr LanguageEntry kLanguages[] = {
    {BackgroundLanguage::De, "de"}, {BackgroundLanguage::En, "en"}, {BackgroundLanguage::Es, "es"},
    {BackgroundLanguage::Fr, "fr"}, {BackgroundLanguage::It, "it"}, {BackgroundLanguage::Ja, "ja"},
    {BackgroundLanguage::Ko, "ko"}, {BackgroundLanguage::Nl, "nl"}, {BackgroundLanguage::Pt, "pt"},
    {BackgroundLanguage::Ru, "ru"}, {BackgroundLanguage::Zh, "zh"},
};

std::string_view language_code(BackgroundLanguage language) {
  for (const auto& e : kLanguages)
    if (e.language == language) return e.code;
  return {};
}

std::string join_path(const std::string& dir, std::string_view name) {
  std::string out = dir;
  // The empty test must come first, because back() on an empty string is undefined.
  if (out.empty() || out.back() != '/') out += '/';
  out.append(name);
  return out;
}

// Non-empty lines cut at line feeds; a carriage return stays part of its line.
template <class F>
bool for_each_line(std::string_view text, F&& on_line) {
  // The callback returns false to stop the walk, and that false is passed on. "a\n\nb" delivers a
  // and b: the blank line is skipped and the last line needs no line feed.
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start && !on_line(text.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

BackgroundLanguage select_background_language(std::string_view locale) {
  const std::string lowered = unicode::to_lower(locale);
  // "de-AT" is lowered to "de-at" and cut to "de"; without a hyphen, find gives npos and the whole
  // text is compared. head points into lowered, which must outlive it.
  const std::string_view head = std::string_view(lowered).substr(0, lowered.find('-'));
  for (const auto& e : kLanguages)
    if (head == e.code) return e.language;
  return BackgroundLanguage::None;
}

Result<std::string> read_background_asset(const std::string& path) {
  // c_str() ends at the first NUL, so open() would otherwise see a shorter path than the one
  // given.
  if (path.find('\0') != std::string::npos)
    return fail(ErrorKind::BackgroundAssetUnreadable, "file name contained an unexpected NUL byte");
  // Opened without blocking, so that a FIFO or device planted under an asset's name cannot
  // hang the run in open(); anything but a regular file is then refused before a read.
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(ErrorKind::BackgroundAssetUnreadable, std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close() may overwrite errno, so the cause is saved first.
    const int e = errno;
    ::close(fd);
    return fail(ErrorKind::BackgroundAssetUnreadable, std::strerror(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(ErrorKind::BackgroundAssetUnreadable, "not a regular file");
  }
  // Once fdopen succeeds the FILE owns the descriptor and fclose closes both. When it fails, the
  // descriptor is still ours, hence the explicit close below.
  std::unique_ptr<FILE, FileCloser> file(::fdopen(fd, "rb"));
  if (!file) {
    const int e = errno;
    ::close(fd);
    return fail(ErrorKind::BackgroundAssetUnreadable, std::strerror(e));
  }
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // format.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return fail(ErrorKind::BackgroundAssetUnreadable, "inflate init failed");
  // Releases the inflate state on every return below. It is declared only after inflateInit2
  // succeeded, so it never ends a stream that was not set up.
  struct Ender {
    z_stream* z;
    ~Ender() { inflateEnd(z); }
  } ender{&zs};
  constexpr size_t kChunk = 32 * 1024;
  std::vector<unsigned char> in(kChunk), out(kChunk);
  std::string bytes;
  bool member_open = false;  // inside a gzip member that has not ended yet
  bool eof = false;
  while (true) {
    if (zs.avail_in == 0 && !eof) {
      const size_t n = std::fread(in.data(), 1, kChunk, file.get());
      // fread gives a short count both at the end of the file and on an error; ferror tells them
      // apart.
      if (n < kChunk) {
        if (std::ferror(file.get())) return fail(ErrorKind::BackgroundAssetUnreadable, std::strerror(errno));
        eof = true;
      }
      zs.next_in = in.data();
      zs.avail_in = static_cast<uInt>(n);
    }
    // Running out of input is a normal end only between gzip members; inside one, the file is
    // truncated. An empty file passes here and gives an empty text, which the parsers then refuse.
    if (zs.avail_in == 0 && eof) {
      if (member_open) return fail(ErrorKind::BackgroundAssetUnreadable, "unexpected end of file");
      break;
    }
    if (!member_open) member_open = true;
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const size_t produced = out.size() - zs.avail_out;
    // At most one byte beyond the limit is kept, enough to tell an asset of exactly the limit from
    // a larger one. bytes never exceeds the limit at this point, so room is at least 1.
    const size_t room = kBackgroundAssetLimit + 1 - bytes.size();
    bytes.append(reinterpret_cast<const char*>(out.data()), std::min(produced, room));
    if (bytes.size() > kBackgroundAssetLimit) return fail(ErrorKind::BackgroundAssetTooLarge);
    if (rc == Z_STREAM_END) {
      member_open = false;
      // The reset leaves the unread input in place, so a further gzip member in the same file is
      // decoded by the next rounds and appended.
      if (inflateReset(&zs) != Z_OK) return fail(ErrorKind::BackgroundAssetUnreadable, "inflate reset failed");
      continue;
    }
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) continue;  // needs more input
    if (rc != Z_OK) return fail(ErrorKind::BackgroundAssetUnreadable, zs.msg ? zs.msg : "corrupt deflate stream");
  }
  std::string text;
  text.reserve(bytes.size());
  fw::utf8::append_lossy(text, bytes);
  return text;
}

// Each line is a term, a tab and a whole number of hundredths: "haus\t345" stores 3.45. The form
// !(flag = true) records the reason and returns false, which stops for_each_line at the first bad
// line, so a failure yields no partial table.
Result<StringMap<double>> parse_background_frequencies(std::string_view text) {
  StringMap<double> table;
  bool invalid = false, duplicate = false;
  for_each_line(text, [&](std::string_view line) {
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos || tab == 0 || tab + 1 == line.size()) return !(invalid = true);
    const std::string_view term = line.substr(0, tab);
    if (unicode::utf16_length(term) > 500) return !(invalid = true);
    const std::string_view value = unicode::trim_white_space(line.substr(tab + 1));
    if (value.empty()) return !(invalid = true);
    uint64_t v = 0;
    for (char ch : value) {
      if (ch < '0' || ch > '9') return !(invalid = true);
      // The clamp stops a long run of digits from overflowing, yet stays above 800 so that such a
      // value is still refused. Once v reaches 1000 it stays there, while "000345" is still 345.
      v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(ch - '0'), 1000);  // leading zeros allowed
    }
    if (v > 800) return !(invalid = true);
    // A repeated term fails the whole table instead of replacing the earlier value.
    if (table.contains(term)) return !(duplicate = true);
    table.emplace(std::string(term), static_cast<double>(v) / 100.0);
    return true;
  });
  if (invalid) return fail(ErrorKind::BackgroundFrequencyInvalid);
  if (duplicate) return fail(ErrorKind::BackgroundFrequencyDuplicate);
  if (table.empty()) return fail(ErrorKind::BackgroundFrequencyEmpty);
  return table;
}

Result<ChineseCharacterMap> parse_chinese_mapping(std::string_view text) {
  ChineseCharacterMap map;
  size_t mapping_lines = 0;
  bool invalid = false;
  for_each_line(text, [&](std::string_view line) {
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos || tab == 0 || tab + 1 == line.size()) return !(invalid = true);
    const std::string_view key = line.substr(0, tab);
    const std::string_view replacement = line.substr(tab + 1);
    // Two UTF-16 units admit one character outside the basic plane (a surrogate pair) or two
    // characters inside it.
    if (unicode::utf16_length(key) > 2 || unicode::utf16_length(replacement) > 2) return !(invalid = true);
    ++mapping_lines;
    // A longer key is valid and counts as a mapping line but is not stored, since the map is keyed
    // by one code point. A file with only such lines therefore gives an empty map, not an error.
    if (unicode::count_chars(key) != 1) return true;
    // Unlike in the frequency table, a later line for the same character replaces the earlier one.
    map[fw::utf8::decode(key, 0).cp] = std::string(replacement);
    return true;
  });
  if (invalid) return fail(ErrorKind::ChineseMappingInvalid);
  if (mapping_lines == 0) return fail(ErrorKind::ChineseMappingEmpty);
  return map;
}

namespace {
// The mapping file sits in the folder that held "zh.tsv.gz" and nowhere else.
[[gnu::noinline]] Result<ChineseCharacterMap> load_chinese_map(const std::string& dir) {
  TRY(auto text, read_background_asset(join_path(dir, "zh-map.tsv.gz")));
  return parse_chinese_mapping(text);
}
}  // namespace

// An unsupported language, or no directory holding its asset, gives empty tables and no error.
// Once an asset is found, a failure to read or parse it fails the load.
Result<BackgroundTables> load_background_tables(std::string_view locale, const std::vector<std::string>& directories) {
  BackgroundTables tables;
  const BackgroundLanguage language = select_background_language(locale);
  if (language == BackgroundLanguage::None) return tables;
  const std::string file_name = std::string(language_code(language)) + ".tsv.gz";
  const std::string* asset_dir = nullptr;
  for (const auto& dir : directories) {
    const std::string path = join_path(dir, file_name);
    if (path.find('\0') != std::string::npos) continue;
    struct stat st{};
    // The first directory where the name exists wins, and later ones are not tried even if its
    // file turns out unreadable. read_background_asset does the check for a regular file.
    if (::stat(path.c_str(), &st) == 0) {
      asset_dir = &dir;
      break;
    }
  }
  if (asset_dir == nullptr) return tables;
  TRY(auto text, read_background_asset(join_path(*asset_dir, file_name)));
  TRY(tables.frequencies, parse_background_frequencies(text));
  if (language == BackgroundLanguage::Zh) {
    auto map = load_chinese_map(*asset_dir);
    if (!map) return std::unexpected(std::move(map.error()));
    tables.chinese_map = std::move(*map);
  }
  // Set only after everything has loaded, so the early returns above leave the language at None.
  tables.language = language;
  return tables;
}

// ---------- collator ----------

struct LocaleCollator::Impl {
  std::unique_ptr<icu::Collator> collator;
};

// Defined here, where Impl is complete: the unique_ptr cannot delete an incomplete type from the
// header.
LocaleCollator::~LocaleCollator() = default;

Result<std::unique_ptr<LocaleCollator>> LocaleCollator::create(std::string_view locale) {
  // Checked before ICU sees the tag, so a malformed locale is reported as LocaleInvalid and later
  // ICU failures as CollatorInit.
  if (auto parsed = parse_locale_identifier(locale); !parsed) return fail(ErrorKind::LocaleInvalid, parsed.error());
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale icu_locale = icu::Locale::forLanguageTag(icu::StringPiece(locale.data(), static_cast<int32_t>(locale.size())), status);
  if (U_FAILURE(status)) return fail(ErrorKind::CollatorInit, u_errorName(status));
  std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icu_locale, status));
  // U_FAILURE is false for ICU's warnings, so a collator that falls back to default rules is
  // accepted.
  if (U_FAILURE(status) || !collator) return fail(ErrorKind::CollatorInit, u_errorName(status));
  // The constructor is private, which rules out make_unique here.
  auto out = std::unique_ptr<LocaleCollator>(new LocaleCollator());
  out->impl_ = std::make_unique<Impl>(Impl{std::move(collator)});
  return out;
}

int LocaleCollator::compare(std::string_view a, std::string_view b) const {
  UErrorCode status = U_ZERO_ERROR;
  const auto r = impl_->collator->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                                               icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
  // A failed comparison counts as equal, so the caller's sort goes by its next key or keeps the
  // incoming order.
  if (U_FAILURE(status)) return 0;
  return r == UCOL_LESS ? -1 : (r == UCOL_GREATER ? 1 : 0);
}

// ---------- precise_log10 ----------

namespace {

// A value held as the unevaluated sum hi + lo, where lo carries what rounding removed from hi.
struct DD {
  double hi;
  double lo;
};

// s + err equals a + b exactly, whichever is larger: 1e16 + 1 gives s = 1e16 and err = 1. This
// relies on IEEE rounding as written; a compiler allowed to reassociate floating-point math would
// reduce err to zero.
DD two_sum(double a, double b) {
  const double s = a + b;
  const double bb = s - a;
  const double err = (a - (s - bb)) + (b - bb);
  return {s, err};
}
// A shorter two_sum that is exact only when a is zero or at least as large as b in magnitude.
DD quick_two_sum(double a, double b) {
  const double s = a + b;
  return {s, b - (s - a)};
}
// Cuts a into two halves short enough that products of halves are exact, which two_prod needs to
// recover its rounding error.
void split(double a, double& hi, double& lo) {
  const double t = 134217729.0 * a;  // 2^27 + 1
  hi = t - (t - a);
  lo = a - hi;
}
DD two_prod(double a, double b) {
  const double p = a * b;
  double ah, al, bh, bl;
  split(a, ah, al);
  split(b, bh, bl);
  const double err = ((ah * bh - p) + ah * bl + al * bh) + al * bl;
  return {p, err};
}
DD dd_add(DD a, DD b) {
  DD s = two_sum(a.hi, b.hi);
  const DD t = two_sum(a.lo, b.lo);
  s.lo += t.hi;
  s = quick_two_sum(s.hi, s.lo);
  s.lo += t.lo;
  return quick_two_sum(s.hi, s.lo);
}
DD dd_neg(DD a) { return {-a.hi, -a.lo}; }
// The product of the two lo parts is left out because it lies below the precision kept.
DD dd_mul(DD a, DD b) {
  DD p = two_prod(a.hi, b.hi);
  p.lo += a.hi * b.lo + a.lo * b.hi;
  return quick_two_sum(p.hi, p.lo);
}
DD dd_mul_d(DD a, double b) {
  DD p = two_prod(a.hi, b);
  p.lo += a.lo * b;
  return quick_two_sum(p.hi, p.lo);
}
// Long division in three steps: each quotient digit comes from the leading parts, and the
// remainder, computed in double-double, supplies the next. b.hi must not be zero.
DD dd_divide(DD a, DD b) {
  const double q1 = a.hi / b.hi;
  DD r = dd_add(a, dd_neg(dd_mul_d(b, q1)));
  const double q2 = r.hi / b.hi;
  r = dd_add(r, dd_neg(dd_mul_d(b, q2)));
  const double q3 = r.hi / b.hi;
  const DD q = quick_two_sum(q1, q2);
  return dd_add(q, DD{q3, 0.0});
}

}  // namespace

// Writes c as m * 2^k, takes ln c = k ln 2 + ln m and divides by ln 10. c must be at least 1;
// rerank_by_background calls it only from 2 upwards.
double precise_log10(uint32_t c) {
  int k = 31;
  while (k > 0 && !(c & (1u << k))) --k;
  double m = std::ldexp(static_cast<double>(c), -k);
  // Halving above the square root of 2 keeps m near 1, so |z| stays below 0.172 and the series is
  // short. For c = 1000, k = 9 and m = 1.953125 become k = 10 and m = 0.9765625.
  if (m > 1.4142135623730951) {
    m /= 2.0;
    ++k;
  }
  // ln m = 2 atanh(z) with z = (m - 1) / (m + 1). m has at most 32 significant bits, so both the
  // difference and the sum are exact.
  const DD z = dd_divide(DD{m - 1.0, 0.0}, DD{m + 1.0, 0.0});
  const DD z2 = dd_mul(z, z);
  DD s = dd_divide(DD{1.0, 0.0}, DD{49.0, 0.0});
  // Horner's scheme for 1 + z^2/3 + z^4/5 + ... + z^48/49, starting from the smallest term. The
  // first term dropped is below 1e-39, beyond what a double-double can hold.
  for (int d = 47; d >= 1; d -= 2) s = dd_add(dd_mul(s, z2), dd_divide(DD{1.0, 0.0}, DD{static_cast<double>(d), 0.0}));
  const DD ln_m = dd_mul(dd_mul_d(z, 2.0), s);
  const DD ln2{0.6931471805599453, 2.3190468138462996e-17};
  const DD ln_c = dd_add(dd_mul_d(ln2, static_cast<double>(k)), ln_m);
  const DD ln10{2.302585092994046, -2.1707562233822494e-16};
  const DD q = dd_divide(ln_c, ln10);
  return q.hi + q.lo;
}

// ---------- re-ranking ----------

std::string background_lookup_key(std::string_view surface, BackgroundLanguage language,
                                  const ChineseCharacterMap& chinese_map) {
  const bool cjk = language == BackgroundLanguage::Ja || language == BackgroundLanguage::Ko ||
                   language == BackgroundLanguage::Zh;
  // Table terms are stored as written, so they match only if the asset already spells them in this
  // normalized, lower-case form.
  std::string key = unicode::to_lower(cjk ? unicode::nfkc(surface) : unicode::nfc(surface));
  if (language == BackgroundLanguage::De) {
    std::string out;
    for (size_t i = 0; i < key.size();) {
      const auto d = fw::utf8::decode(key, i);
      // "Straße" is looked up as "strasse".
      if (d.cp == U'ß') out += "ss";
      else out.append(key, i, d.len);
      i += d.len;
    }
    key = std::move(out);
  } else if (language == BackgroundLanguage::Zh && !chinese_map.empty()) {
    std::string out;
    for (size_t i = 0; i < key.size();) {
      const auto d = fw::utf8::decode(key, i);
      auto it = chinese_map.find(d.cp);
      // One pass only: a replacement is not itself looked up again.
      if (it != chinese_map.end()) out += it->second;
      else out.append(key, i, d.len);
      i += d.len;
    }
    key = std::move(out);
  }
  return key;
}

CandidateList rerank_by_background(CandidateList candidates, uint32_t limit, const BackgroundTables& tables) {
  if (limit == 0 || candidates.empty()) return {};
  // Only the first 2 * limit candidates compete, and the rest are dropped whatever their counts:
  // with limit 10 and 50 candidates, 20 are scored and 10 returned. Widening before doubling
  // avoids 32-bit overflow.
  const size_t n = std::min<size_t>(2 * static_cast<size_t>(limit), candidates.size());
  const double fallback = tables.language == BackgroundLanguage::Ko ? 3.0 : 2.5;
  std::vector<std::pair<size_t, double>> scored;
  scored.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t c = candidates[i].occurrence_count;
    const double l = c >= 2 ? precise_log10(c) : 0.0;
    const std::string key = background_lookup_key(candidates[i].surface, tables.language, tables.chinese_map);
    auto it = tables.frequencies.find(key);
    // Without tables every lookup misses and the fallback is the same for all, so the occurrence
    // count alone decides.
    const double b = it == tables.frequencies.end() ? fallback : it->second;
    // A count of 1000 against a background of 3.45 scores 3 - 3.45 = -0.45; a count of 10 for an
    // unlisted term scores 1 - 2.5 = -1.5.
    scored.emplace_back(i, l - b);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    if (a.second > b.second) return true;
    if (b.second > a.second) return false;
    return a.first < b.first;
  });
  // The scores decide who stays, not the order: survivors leave in their incoming sequence. If
  // positions 3 and 0 score best with limit 2, the result is 0, then 3.
  std::vector<uint8_t> selected(n, 0);
  for (size_t i = 0; i < std::min<size_t>(limit, n); ++i) selected[scored[i].first] = 1;
  CandidateList out;
  for (size_t i = 0; i < n; ++i)
    if (selected[i]) out.push_back(std::move(candidates[i]));
  return out;
}

}  // namespace lexical
