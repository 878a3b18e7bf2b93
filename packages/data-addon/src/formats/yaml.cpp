// Builds YamlValue trees from libyaml's event stream. All events are collected first, then
// one recursive pass builds the tree: every created node and every node copied by an alias
// is paid from one budget (100,000 plus the event count), and no node, aliased copies
// included, may lie deeper than kMaxDepth, so recursion here and in every consumer of the
// tree stays bounded.
#include "formats/yaml.h"

#include "base/civil_date.h"

#include <yaml.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <re2/re2.h>

#include "base/utf8.h"
#include "base/shared_names.h"

namespace data::yaml {

// Scans in order and returns null both when this is no mapping and when the key is missing. The
// pointer leads into this tree, so it must not outlive it.
const YamlValue* YamlValue::get(std::string_view key) const noexcept {
  const Mapping* m = as_mapping();
  if (m == nullptr) return nullptr;
  for (const MappingEntry& e : *m) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

bool YamlValue::operator==(const YamlValue& other) const { return v_ == other.v_; }

namespace {

// libyaml expands the "!!" shorthand to this prefix, so "!!int" arrives as the prefix followed by
// "int".
constexpr std::string_view kStdTagPrefix = "tag:yaml.org,2002:";

DataError invalid() { return DataError(std::string(kFrontMatterInvalid)); }
std::unexpected<DataError> fail_invalid() { return std::unexpected(invalid()); }

// ---------------------------------------------------------------------------------------
// Events

enum class EventKind { StreamStart, StreamEnd, DocumentStart, DocumentEnd, Alias, Scalar,
                       SequenceStart, SequenceEnd, MappingStart, MappingEnd };
enum class ScalarStyle { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

// Holds its own copies of tag and text, so it stays usable after the libyaml event it came from is
// deleted.
struct Event {
  EventKind kind;
  // Zero means no anchor, which is free for that use because ids start at 1.
  uint32_t anchor = 0;              // id of the anchored node, or of the alias target
  std::optional<std::string> tag;   // full text: handle expanded, then suffix
  std::string value;                // scalar text
  ScalarStyle style = ScalarStyle::Plain;
};

std::string mark_text(const yaml_mark_t& mark) {
  // libyaml counts lines and columns from zero; the message counts from one.
  return " at line " + std::to_string(mark.line + 1) + " column " + std::to_string(mark.column + 1);
}

std::string parser_error_text(const yaml_parser_t& p) {
  std::string msg;
  // A reader error concerns the raw bytes, before there is a line or column to point to, so it is
  // reported by byte offset.
  if (p.error == YAML_READER_ERROR) {
    msg = p.problem != nullptr ? p.problem : "invalid input";
    msg += " at byte " + std::to_string(p.problem_offset);
    return msg;
  }
  if (p.context != nullptr) {
    msg += p.context;
    msg += mark_text(p.context_mark);
    msg += ": ";
  }
  msg += p.problem != nullptr ? p.problem : "invalid YAML";
  msg += mark_text(p.problem_mark);
  return msg;
}

// Anchor names are replaced by ids: each anchored node gets a fresh id, and an alias the
// id most recently given to its name.
class EventCollector {
 public:
  // Errors are stored and the loop left, instead of returning at once, so that the parser is
  // deleted on one path for success and failure alike.
  Result<std::vector<Event>> run(std::string_view text) {
    yaml_parser_t parser;
    if (yaml_parser_initialize(&parser) == 0) return fail_invalid();
    // libyaml keeps a pointer to the input and does not copy it, so the text has to stay alive
    // until the loop is done.
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    std::vector<Event> events;
    std::optional<DataError> error;
    for (;;) {
      yaml_event_t ev;
      if (yaml_parser_parse(&parser, &ev) == 0) {
        error = DataError(std::string(kFrontMatterInvalid), parser_error_text(parser));
        break;
      }
      auto converted = convert(ev);
      // Must be read before yaml_event_delete, which clears the event, its type included.
      bool end = ev.type == YAML_STREAM_END_EVENT;
      yaml_event_delete(&ev);
      // libyaml's scanner slows down with the square of the nesting depth; a collection
      // opened deeper than any node may stand is refused here, before the rest is read.
      if (converted && (converted->kind == EventKind::SequenceStart ||
                        converted->kind == EventKind::MappingStart)) {
        // The root stands at depth 0, so collections at depths 0 to kMaxDepth make kMaxDepth + 1
        // open at once. The failure set here is picked up by the check below, like one from
        // convert.
        if (++open_collections_ > kMaxDepth + 1) converted = fail_invalid();
      } else if (converted && (converted->kind == EventKind::SequenceEnd ||
                               converted->kind == EventKind::MappingEnd)) {
        --open_collections_;
      }
      if (!converted) {
        error = std::move(converted).error();
        break;
      }
      // The stream end is stored too, because parse_front_matter_yaml looks for it behind the
      // document.
      events.push_back(std::move(*converted));
      if (end) break;
    }
    yaml_parser_delete(&parser);
    if (error) return std::unexpected(std::move(*error));
    return events;
  }

 private:
  uint32_t anchor_id(const yaml_char_t* name) {
    if (name == nullptr) return 0;
    uint32_t id = ++next_id_;
    // Reusing a name overwrites its id. In "[&a 1, *a, &a 2, *a]" the first alias has already
    // taken id 1 when the second anchor gets id 2, so the aliases yield 1 and 2.
    names_[reinterpret_cast<const char*>(name)] = id;
    return id;
  }
  static std::optional<std::string> tag_text(const yaml_char_t* tag) {
    if (tag == nullptr) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(tag));
  }

  Result<Event> convert(const yaml_event_t& ev) {
    Event out{EventKind::StreamStart};
    switch (ev.type) {
      case YAML_STREAM_START_EVENT: out.kind = EventKind::StreamStart; break;
      case YAML_STREAM_END_EVENT: out.kind = EventKind::StreamEnd; break;
      case YAML_DOCUMENT_START_EVENT: out.kind = EventKind::DocumentStart; break;
      case YAML_DOCUMENT_END_EVENT: out.kind = EventKind::DocumentEnd; break;
      case YAML_ALIAS_EVENT: {
        out.kind = EventKind::Alias;
        const char* name = reinterpret_cast<const char*>(ev.data.alias.anchor);
        auto it = names_.find(name);
        // Names are known from their anchor onwards, so an alias written before its anchor fails
        // here, with its position in the message.
        if (it == names_.end()) {
          return std::unexpected(DataError(std::string(kFrontMatterInvalid),
                                           "found undefined alias " + std::string(name) +
                                               mark_text(ev.start_mark)));
        }
        out.anchor = it->second;
        break;
      }
      case YAML_SCALAR_EVENT:
        out.kind = EventKind::Scalar;
        out.anchor = anchor_id(ev.data.scalar.anchor);
        out.tag = tag_text(ev.data.scalar.tag);
        // Copied by length, because a double-quoted scalar may contain a NUL character that would
        // cut a C string short.
        out.value.assign(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
        // The style matters later: resolve_scalar gives an untagged scalar a type from its text
        // just when it is plain, so 12 is a number and "12" is text.
        switch (ev.data.scalar.style) {
          case YAML_SINGLE_QUOTED_SCALAR_STYLE: out.style = ScalarStyle::SingleQuoted; break;
          case YAML_DOUBLE_QUOTED_SCALAR_STYLE: out.style = ScalarStyle::DoubleQuoted; break;
          case YAML_LITERAL_SCALAR_STYLE: out.style = ScalarStyle::Literal; break;
          case YAML_FOLDED_SCALAR_STYLE: out.style = ScalarStyle::Folded; break;
          default: out.style = ScalarStyle::Plain; break;
        }
        break;
      case YAML_SEQUENCE_START_EVENT:
        out.kind = EventKind::SequenceStart;
        out.anchor = anchor_id(ev.data.sequence_start.anchor);
        out.tag = tag_text(ev.data.sequence_start.tag);
        break;
      case YAML_SEQUENCE_END_EVENT: out.kind = EventKind::SequenceEnd; break;
      case YAML_MAPPING_START_EVENT:
        out.kind = EventKind::MappingStart;
        out.anchor = anchor_id(ev.data.mapping_start.anchor);
        out.tag = tag_text(ev.data.mapping_start.tag);
        break;
      case YAML_MAPPING_END_EVENT: out.kind = EventKind::MappingEnd; break;
      default: return fail_invalid();
    }
    return out;
  }

  std::unordered_map<std::string, uint32_t> names_;
  uint32_t next_id_ = 0;
  // Collections started and not yet ended, which is the nesting depth at the current event.
  unsigned open_collections_ = 0;
};

// ---------------------------------------------------------------------------------------
// Patterns

RE2::Options pattern_options() {
  RE2::Options o;
  // Limits each pattern to 8 MiB for its compiled form and matching caches.
  o.set_max_mem(8 << 20);
  o.set_log_errors(false);
  return o;
}

const RE2& float_pattern() {
  static const RE2 re(
      R"(^(?:[-+]?(?:0|[1-9][0-9_]*)(?:\.[0-9_]*)?(?:[eE][-+]?[0-9]+)?|\.[0-9_]+(?:[eE][-+]?[0-9]+)?|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\.[0-9_]*|[-+]?\.(?:inf|Inf|INF)|\.(?:nan|NaN|NAN))$)",
      pattern_options());
  return re;
}
// Takes fixed widths only: 2024-1-5 without a time does not match, whereas timestamp_pattern
// accepts one-digit months and days when a time follows.
const RE2& date_pattern() {
  static const RE2 re(R"(^([0-9]{4})-([0-9]{2})-([0-9]{2})$)", pattern_options());
  return re;
}
// Groups in order: year, month, day, hour, minute, second, fraction, whole zone, zone sign, zone
// hours, zone minutes. timestamp_rule reads them by position from zero, so adding a group shifts
// its indexes.
const RE2& timestamp_pattern() {
  static const RE2 re(
      R"(^([0-9]{4})-([0-9]{1,2})-([0-9]{1,2})(?:[Tt]|[ \t]+)([0-9]{1,2}):([0-9]{2}):([0-9]{2})(?:\.([0-9]*))?(?:[ \t]*(Z|([-+])([0-9]{1,2})(?::([0-9]{2}))?))?$)",
      pattern_options());
  return re;
}

// ---------------------------------------------------------------------------------------
// Scalar rules

bool is_null_text(std::string_view s) {
  // Empty text counts as null, so a key with nothing after its colon has a null value.
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// Three spellings for each value and no others: yes, no, on, off and tRuE stay text.
std::optional<bool> bool_rule(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// True for empty text, so the callers make sure separately that there is at least one digit.
bool all_of(std::string_view s, bool (*pred)(char)) {
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_bin(char c) { return c == '0' || c == '1'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Meant for characters that is_dec or is_hex has already accepted; any other would give a
// meaningless number.
int digit_value(char c) {
  if (is_dec(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Adds up in a double, so long digit runs lose precision instead of overflowing: 9007199254740993
// comes out as 9007199254740992.
double accumulate(std::string_view digits, int base) {
  double v = 0;
  for (char c : digits) v = v * base + digit_value(c);
  return v;
}

// The prefix picks the form: 0b101 is 5, 0x1F is 31, 017 is 15, 1:30 is 90 and 1_000 is 1000. A
// leading zero selects octal before the colon form is tried, so 08 and 01:30 are no integers and,
// when plain, end up as text.
std::optional<double> int_rule(std::string_view s) {
  bool negative = false;
  std::string_view rest = s;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  // The test for an empty rest comes first and also covers an empty s, on which back() must not be
  // called.
  if (rest.empty() || rest[0] == '_' || s.back() == '_') return std::nullopt;
  std::string digits;
  for (char c : rest) {
    if (c != '_') digits.push_back(c);
  }
  std::string_view d = digits;
  double v;
  if (d.starts_with("0b")) {
    // Fewer than three characters means that no digit follows the prefix.
    if (d.size() < 3 || !all_of(d.substr(2), is_bin)) return std::nullopt;
    v = accumulate(d.substr(2), 2);
  } else if (d.starts_with("0x")) {
    if (d.size() < 3 || !all_of(d.substr(2), is_hex)) return std::nullopt;
    v = accumulate(d.substr(2), 16);
  } else if (d.starts_with("0") && d.size() > 1) {
    if (!all_of(d.substr(1), is_oct)) return std::nullopt;
    v = accumulate(d.substr(1), 8);
  } else if (d.find(':') != std::string_view::npos) {
    size_t colon = d.find(':');
    std::string_view first = d.substr(0, colon);
    if (first.empty() || !all_of(first, is_dec)) return std::nullopt;
    v = accumulate(first, 10);
    std::string_view tail = d.substr(colon + 1);
    for (;;) {
      size_t next = tail.find(':');
      // When no colon is left, next is npos and substr takes the whole tail as the last group.
      std::string_view group = tail.substr(0, next);
      if (group.empty() || group.size() > 2 || !all_of(group, is_dec)) return std::nullopt;
      double g = accumulate(group, 10);
      if (g > 59) return std::nullopt;
      // Base 60, most significant group first: 1:30:15 goes from 1 to 90 to 5415. Groups after the
      // first have one or two digits and are at most 59.
      v = v * 60 + g;
      if (next == std::string_view::npos) break;
      tail = tail.substr(next + 1);
    }
  } else {
    if (!all_of(d, is_dec)) return std::nullopt;
    v = accumulate(d, 10);
  }
  return negative ? -v : v;
}

// The nearest double of a well-formed decimal that from_chars found out of range: infinity
// when its magnitude is too large, zero when too small (no locale is consulted).
double out_of_range_value(std::string_view s) {
  const size_t e = s.find_first_of("eE");
  std::string_view mantissa = s.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = s.substr(e + 1);
    const bool negative = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    // The cap keeps an exponent of arbitrary length from overflowing, and is still far beyond what
    // a double can hold.
    for (char c : digits) exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000);
    if (negative) exponent = -exponent;
  }
  // Decimal magnitude: position of the first non-zero digit relative to the point.
  const size_t point = mantissa.find('.');
  const std::string_view int_part = mantissa.substr(0, point);
  const std::string_view frac_part = point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
  long long magnitude;
  const size_t first_int = int_part.find_first_not_of('0');
  if (first_int != std::string_view::npos) {
    // Counts the integer digits from the first nonzero one: 123e400 has magnitude 3, and 3 + 400
    // is positive, so the result is infinity.
    magnitude = static_cast<long long>(int_part.size() - first_int);
  } else {
    const size_t first_frac = frac_part.find_first_not_of('0');
    if (first_frac == std::string_view::npos) return 0.0;
    // Counts the zeros behind the point: 0.001e-400 gives -2, and -2 - 400 is negative, so the
    // result is zero.
    magnitude = -static_cast<long long>(first_frac);
  }
  // The sign of the sum is enough, because a value outside the range of a double lies hundreds of
  // decimal places away from 1 in either direction.
  return magnitude + exponent > 0 ? INFINITY : 0.0;
}

std::optional<double> read_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // The whole text has to be consumed. from_chars also rejects a leading "+", which is why
  // float_rule removes the sign before calling this.
  if (ptr != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return out_of_range_value(s);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

std::optional<double> float_rule(std::string_view s) {
  if (s.empty() || s.back() == '_') return std::nullopt;
  if (!RE2::FullMatch(s, float_pattern())) return std::nullopt;
  std::string t;
  for (char c : s) {
    // Underscores go only after the match, since the pattern decides where they may stand. Lower
    // case then leaves a single spelling of .inf and .nan to compare with.
    if (c == '_') continue;
    t.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  }
  bool negative = false;
  std::string_view v = t;
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  double result;
  if (v == ".inf") {
    result = INFINITY;
  } else if (v == ".nan") {
    result = NAN;
  } else if (v.find(':') != std::string_view::npos) {
    // The same base 60 as in int_rule, but the last group may have a fraction: 1:30.5 goes from 1
    // to 60 + 30.5 = 90.5.
    result = 0;
    for (;;) {
      size_t next = v.find(':');
      auto g = read_decimal(v.substr(0, next));
      if (!g) return std::nullopt;
      result = result * 60 + *g;
      if (next == std::string_view::npos) break;
      v = v.substr(next + 1);
    }
  } else {
    auto d = read_decimal(v);
    if (!d) return std::nullopt;
    result = *d;
  }
  return negative ? -result : result;
}

// A missing or empty group counts as zero, so a date without a time means midnight UTC. The
// patterns allow at most four digits in the groups read here, and timestamp_rule cuts the fraction
// to three, so the sum cannot overflow.
int64_t group_number(const std::optional<std::string_view>& g) {
  if (!g || g->empty()) return 0;
  int64_t v = 0;
  for (char c : *g) v = v * 10 + (c - '0');
  return v;
}

// Gives milliseconds since 1970-01-01 UTC. Fields are not checked against the calendar but carry
// over: 2024-02-30 becomes 1 March 2024.
std::optional<int64_t> timestamp_rule(std::string_view s) {
  std::optional<std::string_view> g[11];
  re2::StringPiece c[11];
  if (RE2::FullMatch(s, date_pattern(), &c[0], &c[1], &c[2])) {
    for (int i = 0; i < 3; ++i) g[i] = std::string_view(c[i].data(), c[i].size());
  } else if (RE2::FullMatch(s, timestamp_pattern(), &c[0], &c[1], &c[2], &c[3], &c[4], &c[5],
                            &c[6], &c[7], &c[8], &c[9], &c[10])) {
    for (int i = 0; i < 11; ++i) {
      // RE2 leaves a null pointer for a group that took no part in the match. Keeping such a group
      // unset lets the code below tell a missing fraction or zone sign from one that is there.
      if (c[i].data() != nullptr) g[i] = std::string_view(c[i].data(), c[i].size());
    }
  } else {
    return std::nullopt;
  }
  int64_t year = group_number(g[0]);
  const int64_t month = group_number(g[1]);
  const int64_t day = group_number(g[2]);
  const int64_t hour = group_number(g[3]);
  const int64_t minute = group_number(g[4]);
  const int64_t second = group_number(g[5]);
  int64_t millis = 0;
  if (g[6]) {
    // Cuts or pads to three digits without rounding: .5 becomes 500 ms and .123456 becomes 123 ms.
    std::string frac(g[6]->substr(0, 3));
    frac.resize(3, '0');
    millis = group_number(std::string_view(frac));
  }
  int64_t offset = 0;
  // Tests the sign group, which is unset both for "Z" and for no zone at all; both mean an offset
  // of zero. +02:30 gives 150 minutes and -5 gives -300.
  if (g[8]) {
    offset = group_number(g[9]) * 60 + group_number(g[10]);
    if (*g[8] == "-") offset = -offset;
  }
  // Years 0 to 99 are taken as 1900 to 1999, so 0050 means 1950.
  if (year < 100) year += 1900;
  // Counting in months carries an odd month into the year: month 13 of 2023 gives 24288, which is
  // January 2024, and month 0 of 2024 gives December 2023. The year is at least 100 here, so the
  // total is positive and plain division is enough.
  const int64_t total = year * 12 + month - 1;
  const int64_t cal_year = total / 12;
  const int64_t cal_month = total % 12 + 1;
  const int64_t days = days_from_civil(cal_year, cal_month, 1) + (day - 1);
  // The offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00.
  return days * 86'400'000 + hour * 3'600'000 + (minute - offset) * 60'000 + second * 1000 + millis;
}

std::optional<std::vector<uint8_t>> binary_rule(std::string_view s) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  std::vector<uint8_t> sextets;
  size_t counted = 0;
  for (char c : s) {
    if (c == '\n' || c == '\r') continue;
    size_t at = kAlphabet.find(c);
    if (at == std::string_view::npos) return std::nullopt;
    // Padding counts towards the length but adds no sextet, and line breaks count for neither.
    ++counted;
    if (c != '=') sextets.push_back(static_cast<uint8_t>(at));
  }
  // Holds when the counted characters are a multiple of four, that is, whole groups of 24 bits.
  if ((counted * 6) % 8 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(sextets.size() * 3 / 4);
  size_t i = 0;
  for (; i + 4 <= sextets.size(); i += 4) {
    uint32_t n = (sextets[i] << 18) | (sextets[i + 1] << 12) | (sextets[i + 2] << 6) | sextets[i + 3];
    out.push_back(static_cast<uint8_t>(n >> 16));
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  }
  size_t left = sextets.size() - i;
  // Two sextets left over give one byte and three give two: "SGk=" leaves three and yields the
  // bytes 72 and 105. A single one has just 6 bits, too few for a byte, and adds nothing.
  if (left >= 2) {
    uint32_t n = (sextets[i] << 18) | (sextets[i + 1] << 12) | (left == 3 ? sextets[i + 2] << 6 : 0);
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (left == 3) out.push_back(static_cast<uint8_t>(n >> 8));
  }
  return out;
}

// The implicit resolution of a plain scalar, in rule order.
YamlValue resolve_plain(const std::string& s) {
  // The first rule that accepts the text decides. 2024 is taken by int_rule, while 2024-01-02
  // fails both number rules on its hyphens and becomes a timestamp; text that no rule accepts
  // stays text.
  if (is_null_text(s)) return YamlValue::null();
  if (auto b = bool_rule(s)) return YamlValue::boolean(*b);
  if (auto n = int_rule(s)) return YamlValue::number(*n);
  if (auto f = float_rule(s)) return YamlValue::number(*f);
  if (auto t = timestamp_rule(s)) return YamlValue::timestamp(*t);
  if (s == "<<") return YamlValue::merge();
  return YamlValue::text(s);
}

// Kept out of line: its temporaries would otherwise sit in every recursive frame.
[[gnu::noinline]] Result<YamlValue> resolve_scalar(const std::string& value, ScalarStyle style,
                                                   const std::optional<std::string>& tag) {
  // A lone "!" is handled as if there were no tag, so the style decides in both cases.
  if (!tag || *tag == "!") {
    if (style != ScalarStyle::Plain) return YamlValue::text(value);
    return resolve_plain(value);
  }
  if (!tag->starts_with(kStdTagPrefix)) return fail_invalid();
  std::string_view type = std::string_view(*tag).substr(kStdTagPrefix.size());
  // With an explicit type the style no longer matters: !!str 12 is text and !!int "12" is a
  // number.
  if (type == "str") return YamlValue::text(value);
  if (type == "null") {
    if (is_null_text(value)) return YamlValue::null();
  } else if (type == "bool") {
    if (auto b = bool_rule(value)) return YamlValue::boolean(*b);
  } else if (type == "int") {
    if (auto n = int_rule(value)) return YamlValue::number(*n);
  } else if (type == "float") {
    if (auto f = float_rule(value)) return YamlValue::number(*f);
  } else if (type == "timestamp") {
    if (auto t = timestamp_rule(value)) return YamlValue::timestamp(*t);
  } else if (type == "merge") {
    if (value == "<<") return YamlValue::merge();
  } else if (type == "binary") {
    if (auto b = binary_rule(value)) return YamlValue::binary(std::move(*b));
  }
  // Reached by an unknown type and by text that does not fit its type, such as !!int abc. An
  // explicit tag does not fall back to text.
  return fail_invalid();
}

// ---------------------------------------------------------------------------------------
// Building

struct Built {
  YamlValue value;
  unsigned height = 0;  // levels below the node: 0 for a scalar or an empty collection
  uint64_t bytes = 0;   // text, binary and key bytes held in the node
};

// A finished anchored node, kept with what it cost, so that an alias can be checked against the
// limits without walking the tree again.
struct Anchored {
  YamlValue value;
  // Node budget spent on building it, the node itself included: a list of three scalars costs 4.
  // An alias pays this amount again.
  uint64_t units = 0;
  unsigned height = 0;
  uint64_t bytes = 0;
};

// Entries of one mapping under construction, with hashed lookup by key.
class MappingBuilder {
 public:
  Result<void> add(std::string key, YamlValue value) {
    // Duplicates are looked up among the explicit keys and not in index_, because a key that came
    // from a merge may still be written out once. Keys are compared as text, so 1 and "1" in one
    // mapping are duplicates.
    if (!explicit_keys_.insert(key).second) return fail_invalid();
    auto it = index_.find(key);
    if (it != index_.end()) {
      // Supplied by a merge earlier: the explicit value wins and keeps the merged position.
      entries_[it->second].value = std::move(value);
      return {};
    }
    // Runs before the push, while size() is still the position of the new entry and key has not
    // been moved from.
    index_.emplace(key, entries_.size());
    entries_.push_back(MappingEntry{std::move(key), std::move(value)});
    return {};
  }

  Result<void> merge(const YamlValue& source) {
    if (const Mapping* m = source.as_mapping()) {
      merge_entries(*m);
      return {};
    }
    const Sequence* seq = source.as_sequence();
    if (seq == nullptr) return fail_invalid();
    // The whole list is checked before any of it is merged. A list inside the list is refused, as
    // its items must be mappings themselves.
    for (const YamlValue& item : *seq) {
      if (item.as_mapping() == nullptr) return fail_invalid();
    }
    // Where two mappings of the list share a key, the earlier one wins, because merge_entries
    // skips keys that are present.
    for (const YamlValue& item : *seq) merge_entries(*item.as_mapping());
    return {};
  }

  Mapping take() { return std::move(entries_); }

 private:
  void merge_entries(const Mapping& m) {
    for (const MappingEntry& e : m) {
      // A key already present keeps its value, wherever the merge stands. Merged keys stay out of
      // explicit_keys_, so "{<<: {a: 1, b: 2}, a: 3}" passes and gives a = 3, then b = 2.
      if (index_.contains(e.key)) continue;
      index_.emplace(e.key, entries_.size());
      entries_.push_back(e);
    }
  }

  Mapping entries_;
  std::unordered_map<std::string, size_t> index_;
  std::unordered_set<std::string> explicit_keys_;
};

// Recursive descent over the collected events. The cursor points at the next unread event, and a
// successful build_node leaves it just behind the node, its end event included. After a failure
// the builder is not to be used further.
class Builder {
 public:
  Builder(std::vector<Event> events, size_t text_size)
      : events_(std::move(events)),
        budget_(kBaseBudget + events_.size()),
        byte_budget_(kAliasBaseBytes + kAliasBytesPerInputByte * text_size) {}

  const Event& at(size_t i) const { return events_[i]; }
  size_t size() const { return events_.size(); }
  size_t cursor = 0;

  // The caller passes the depth at which the node will stand, 0 for the root. Checking it on entry
  // is what bounds the recursion through build_sequence and build_mapping.
  Result<Built> build_node(unsigned depth) {
    if (depth > kMaxDepth || cursor >= events_.size()) return fail_invalid();
    // The reference stays valid through the recursion because events_ is not changed after
    // construction.
    const Event& ev = events_[cursor++];
    if (ev.kind == EventKind::Alias) {
      auto it = anchors_.find(ev.anchor);
      if (it == anchors_.end()) return fail_invalid();  // its node is still being built
      const Anchored& a = it->second;
      // This and the byte check come before both subtractions, as the budgets are unsigned and
      // would wrap around to huge values.
      if (budget_ < a.units) return fail_invalid();
      // A copy must not lie deeper than a node written at this depth could.
      if (depth + a.height > kMaxDepth) return fail_invalid();
      // The node budget counts nodes, not their size: one long text repeated by aliases
      // would otherwise fill memory from a small input.
      if (a.bytes > byte_budget_) return fail_invalid();
      byte_budget_ -= a.bytes;
      budget_ -= a.units;
      return Built{a.value, a.height, a.bytes};
    }
    if (budget_ == 0) return fail_invalid();
    // Taken before the node pays for itself, so that the difference further down covers the node
    // and all it contains, aliases included.
    const uint64_t b0 = budget_;
    --budget_;
    Built built;
    switch (ev.kind) {
      case EventKind::Scalar:
        built.value = TRY(resolve_scalar(ev.value, ev.style, ev.tag));
        built.bytes = ev.value.size();
        break;
      case EventKind::SequenceStart:
        built = TRY(build_sequence(ev, depth));
        break;
      case EventKind::MappingStart:
        built = TRY(build_mapping(ev, depth));
        break;
      default:
        return fail_invalid();
    }
    // Registered once the node is complete. An alias inside its own anchor, as in "&a [*a]",
    // therefore finds nothing and fails, which keeps cycles out of the tree.
    if (ev.anchor != 0) {
      anchors_[ev.anchor] = Anchored{built.value, b0 - budget_, built.height, built.bytes};
    }
    return built;
  }

 private:
  bool at_end_event(EventKind kind) const {
    return cursor < events_.size() && events_[cursor].kind == kind;
  }

  [[gnu::noinline]] Result<Built> build_sequence(const Event& start, unsigned depth) {
    enum { kSeq, kOmap, kPairs } form = kSeq;
    if (start.tag) {
      if (*start.tag == std::string(kStdTagPrefix) + "seq") {
        form = kSeq;
      } else if (*start.tag == std::string(kStdTagPrefix) + "omap") {
        form = kOmap;
      } else if (*start.tag == std::string(kStdTagPrefix) + "pairs") {
        form = kPairs;
      } else {
        return fail_invalid();
      }
    }
    Sequence items;
    unsigned height = 0;
    uint64_t bytes = 0;
    // If the events run out, at_end_event is false and build_node fails on its bounds check, so
    // the loop ends either way.
    while (!at_end_event(EventKind::SequenceEnd)) {
      Built item = TRY(build_node(depth + 1));
      // The longest path below decides: in [[1]] the scalar has height 0, the inner list 1 and the
      // outer list 2.
      height = std::max(height, item.height + 1);
      bytes += item.bytes;
      items.push_back(std::move(item.value));
    }
    ++cursor;
    if (form == kOmap || form == kPairs) {
      std::unordered_set<std::string> seen;
      for (const YamlValue& item : items) {
        const Mapping* m = item.as_mapping();
        // Both forms are lists of mappings with one entry. An omap must not repeat a key and is
        // returned as such a list; pairs may repeat keys and are rebuilt below.
        if (m == nullptr || m->size() != 1) return fail_invalid();
        if (form == kOmap && !seen.insert(m->front().key).second) return fail_invalid();
      }
      if (form == kPairs) {
        Sequence pairs;
        pairs.reserve(items.size());
        for (YamlValue& item : items) {
          // Key and value are moved out of items, which is dropped afterwards. "[a: 1, a: 2]"
          // becomes [["a", 1], ["a", 2]], and the keys are text because a mapping stores them so.
          MappingEntry& e = item.as_mapping()->front();
          Sequence pair;
          pair.push_back(YamlValue::text(std::move(e.key)));
          pair.push_back(std::move(e.value));
          pairs.push_back(YamlValue::sequence(std::move(pair)));
        }
        // Each pair adds one level: [key, value] sits where the one-entry mapping stood.
        return Built{YamlValue::sequence(std::move(pairs)), height, bytes};
      }
    }
    return Built{YamlValue::sequence(std::move(items)), height, bytes};
  }

  [[gnu::noinline]] Result<Built> build_mapping(const Event& start, unsigned depth) {
    bool is_set = false;
    if (start.tag) {
      if (*start.tag == std::string(kStdTagPrefix) + "set") {
        is_set = true;
      } else if (*start.tag != std::string(kStdTagPrefix) + "map") {
        return fail_invalid();
      }
    }
    MappingBuilder builder;
    unsigned height = 0;
    uint64_t bytes = 0;
    while (!at_end_event(EventKind::MappingEnd)) {
      // Keys and values alternate in the events, so these two calls must stay in this order. A key
      // may be any node, an alias or a collection included.
      Built key = TRY(build_node(depth + 1));
      Built value = TRY(build_node(depth + 1));
      height = std::max({height, key.height + 1, value.height + 1});
      // A merge copies what its value holds, which the value's own count already covers.
      bytes += key.bytes + value.bytes;
      // A set is a mapping whose values are all null; its members are the keys.
      if (is_set && !value.value.is_null()) return fail_invalid();
      // Decided by kind and not by text, so a quoted "<<" is an ordinary key.
      if (key.value.kind() == Kind::Merge) {
        TRY(builder.merge(value.value));
      } else {
        TRY(builder.add(key_text(key.value), std::move(value.value)));
      }
    }
    ++cursor;
    return Built{YamlValue::mapping(builder.take()), height, bytes};
  }

  // Must stay declared before budget_: members are initialised in order of declaration, and
  // budget_ starts from the size of the events moved in here.
  std::vector<Event> events_;
  uint64_t budget_;
  uint64_t byte_budget_;  // bytes that alias expansion may still copy
  // Keyed by anchor id, not by name, so reusing a name does not disturb aliases to the earlier
  // node.
  std::unordered_map<uint32_t, Anchored> anchors_;
};

// Turns a key of any kind into the text it is stored and compared under. The recursion through
// lists is bounded because build_node limits the depth of the tree.
void append_key_text(std::string& out, const YamlValue& v) {
  switch (v.kind()) {
    case Kind::Null: out += "null"; break;
    case Kind::Boolean: out += *v.as_bool() ? "true" : "false"; break;
    case Kind::Number: out += format_float(*v.as_number()); break;
    case Kind::Text: out += *v.as_text(); break;
    case Kind::Timestamp: out += timestamp_text(v.as_timestamp()->ms); break;
    case Kind::Binary: {
      const auto& bytes = v.as_binary()->bytes;
      utf8::append_lossy(out, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      break;
    }
    case Kind::Sequence: {
      bool first = true;
      for (const YamlValue& item : *v.as_sequence()) {
        if (!first) out.push_back(',');
        first = false;
        // A null inside a list adds nothing between the commas, unlike a null key by itself: [a,
        // ~, b] becomes "a,,b".
        if (!item.is_null()) append_key_text(out, item);
      }
      break;
    }
    // The contents are left out, so two mappings used as keys in the same mapping get the same
    // text and are refused as duplicates.
    case Kind::Mapping: out += "[object Object]"; break;
    case Kind::Merge: out += "<<"; break;
  }
}

}  // namespace

Result<YamlValue> parse_front_matter_yaml(std::string_view text) {
  // Lines, columns and byte offsets in error messages thus count from behind the byte order mark.
  if (text.size() >= 3 && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<Event> events = TRY(EventCollector().run(text));
  Builder b(std::move(events), text.size());
  if (b.size() < 2) return fail_invalid();
  // Empty input, or input with nothing but comments, has no document between stream start and
  // stream end and reads as an empty mapping.
  if (b.at(1).kind == EventKind::StreamEnd) return YamlValue::mapping({});
  if (b.at(1).kind != EventKind::DocumentStart) return fail_invalid();
  // Skips the stream start and the document start, so that the root node is next.
  b.cursor = 2;
  Built built = TRY(b.build_node(0));
  // Requires exactly one document: a second one would put its start where the stream end is
  // expected.
  if (b.cursor + 1 >= b.size() || b.at(b.cursor).kind != EventKind::DocumentEnd ||
      b.at(b.cursor + 1).kind != EventKind::StreamEnd) {
    return fail_invalid();
  }
  // A null root, such as "~", reads as an empty mapping too. A root that is a list or another
  // scalar is returned as it is, so callers that need a mapping have to check.
  if (built.value.is_null()) return YamlValue::mapping({});
  return std::move(built.value);
}

// Not reversible: timestamps become text, and nulls, merge markers and non-finite numbers all
// become null. It recurses as deep as the tree, which is bounded for trees from
// parse_front_matter_yaml.
json::Value to_json_value(const YamlValue& v) {
  switch (v.kind()) {
    case Kind::Null:
    case Kind::Merge:
      return json::Value();
    case Kind::Boolean:
      return json::Value(*v.as_bool());
    case Kind::Number: {
      double x = *v.as_number();
      if (!std::isfinite(x)) return json::Value();
      // Whole numbers up to 2^53 - 1 in magnitude are stored as integers, so 3.0 becomes 3. The
      // bound also keeps the cast within the range of long long; larger values stay doubles.
      if (x == std::trunc(x) && std::fabs(x) <= 9007199254740991.0) {
        return json::Value(static_cast<long long>(x));
      }
      return json::Value(x);
    }
    case Kind::Text:
      return json::Value(*v.as_text());
    case Kind::Timestamp:
      return json::Value(timestamp_text(v.as_timestamp()->ms));
    case Kind::Binary: {
      // Bytes are stored as an object with a type and a list of numbers: 72 and 105 become
      // {"type": "Buffer", "data": [72, 105]}.
      json::Object o;
      o.insert("type", json::Value("Buffer"));
      o.insert("data", bytes_to_json_array(v.as_binary()->bytes));
      return json::Value(std::move(o));
    }
    case Kind::Sequence: {
      json::Array a;
      a.reserve(v.as_sequence()->size());
      for (const YamlValue& item : *v.as_sequence()) a.push_back(to_json_value(item));
      return json::Value(std::move(a));
    }
    case Kind::Mapping: {
      json::Object o;
      o.reserve(v.as_mapping()->size());
      for (const MappingEntry& e : *v.as_mapping()) o.insert(e.key, to_json_value(e.value));
      return json::Value(std::move(o));
    }
  }
  return json::Value();
}

// Writes numbers as JavaScript does. to_chars supplies the shortest digits that read back as the
// same double, and the code below places the point: 1234.5 comes as 1.2345e+03, that is, digits
// 12345 and exponent 3.
std::string format_float(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
  // Covers negative zero as well, which is written without its sign.
  if (x == 0) return "0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  // from_chars accepts a minus sign but not a plus sign.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  std::string out = negative ? "-" : "";
  const double ax = std::fabs(x);
  const int k = static_cast<int>(digits.size());
  // From 1e-6 up to but not including 1e21 the number is written in full, outside that range with
  // an exponent: 1e20 is a 1 with twenty zeros, 1e21 is "1e+21".
  if (ax >= 1e-6 && ax < 1e21) {
    const int n = exponent + 1;  // digits before the decimal point
    // No digit is left for a fraction, so zeros fill up to the point: 1500 has digits 15 and n = 4
    // and gets two zeros.
    if (n >= k) {
      out += digits;
      out.append(static_cast<size_t>(n - k), '0');
    } else if (n > 0) {
      out += digits.substr(0, static_cast<size_t>(n));
      out += '.';
      out += digits.substr(static_cast<size_t>(n));
    } else {
      out += "0.";
      // n is zero or negative here: 0.00015 has digits 15 and exponent -4, so n is -3 and three
      // zeros follow the point.
      out.append(static_cast<size_t>(-n), '0');
      out += digits;
    }
    return out;
  }
  out += digits[0];
  if (k > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  out += exponent >= 0 ? '+' : '-';
  out += std::to_string(exponent >= 0 ? exponent : -exponent);
  return out;
}

json::Value bytes_to_json_array(std::span<const uint8_t> bytes) {
  json::Array a;
  a.reserve(bytes.size());
  for (uint8_t b : bytes) a.push_back(json::Value(static_cast<int>(b)));
  return json::Value(std::move(a));
}

std::string key_text(const YamlValue& value) {
  std::string out;
  append_key_text(out, value);
  return out;
}

std::string timestamp_text(int64_t ms) {
  int64_t days = ms / 86'400'000;
  int64_t rem = ms % 86'400'000;
  // Division rounds towards zero, so times before 1970 are shifted to a positive remainder of the
  // day before: -1 ms becomes day -1 with 86,399,999 ms, written 1969-12-31T23:59:59.999Z.
  if (rem < 0) {
    rem += 86'400'000;
    --days;
  }
  const CivilDate date = civil_from_days(days);
  const int64_t y = date.year, m = date.month, d = date.day;
  char buf[64];
  const char* sign = y > 9999 ? "+" : (y < 0 ? "-" : "");
  std::snprintf(buf, sizeof buf, "%s%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ", sign,
                static_cast<long long>(y < 0 ? -y : y), static_cast<long long>(m),
                static_cast<long long>(d), static_cast<long long>(rem / 3'600'000),
                static_cast<long long>(rem / 60'000 % 60), static_cast<long long>(rem / 1000 % 60),
                static_cast<long long>(rem % 1000));
  return buf;
}

// Leaves the text bare if it reads back unchanged as a value in a mapping, and quotes it
// otherwise. "true" reads back as a boolean and "a # b" as "a", so both are quoted.
std::string string_scalar_text(std::string_view s) {
  auto read = parse_front_matter_yaml("id: " + std::string(s));
  if (read) {
    const YamlValue* id = read->get("id");
    if (id != nullptr && id->as_text() != nullptr && *id->as_text() == s) return std::string(s);
  }
  return single_quoted(s);
}

std::string single_quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Within single quotes a quote is written twice, and a backslash has no special meaning: it's
    // becomes 'it''s'.
    if (c == '\'') out += "''";
    else out.push_back(c);
  }
  out += "'";
  return out;
}

}  // namespace data::yaml
