// Strict reader. Each failure is located where the reader stood when it saw the problem
// (after the bad byte for errors found while consuming, at the next byte for errors found
// by looking ahead), so a refusal points at the offending character.
#include "json/reader.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#include "base/utf8.h"
#include "json/plain_bytes.h"
#include "json/writer.h"

namespace fw::json {

namespace {

bool is_ws(char c) noexcept { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

int hex_val(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Error::to_string() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string quote_for_message(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          auto r = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(c), 16);
          out += "\\u{";
          out.append(buf, r.ptr);
          out += "}";
        } else {
          out.push_back(ch);
        }
    }
  }
  out += "\"";
  return out;
}

std::string describe_unexpected(const Value& value) {
  switch (value.type()) {
    case Type::Null: return "null";
    case Type::Bool: return *value.as_bool() ? "boolean `true`" : "boolean `false`";
    case Type::Number: {
      std::string out = value.is_float() ? "floating point `" : "integer `";
      write_value(value, out);
      return out + "`";
    }
    case Type::String: return "string " + quote_for_message(*value.as_string());
    case Type::Array: return "sequence";
    case Type::Object: return "map";
  }
  return "";
}

ReadResult<Value> parse(std::string_view text, const ReadOptions& options) {
  Reader reader(text, options);
  auto value = reader.parse_value();
  if (!value) return value;
  if (auto end = reader.end(); !end) return std::unexpected(std::move(end).error());
  return value;
}

Reader::Reader(std::string_view text, ReadOptions options) : text_(text), options_(options) {}

std::optional<char> Reader::peek() const noexcept {
  if (index_ < text_.size()) return text_[index_];
  return std::nullopt;
}

std::optional<char> Reader::peek_non_ws() noexcept {
  while (index_ < text_.size() && is_ws(text_[index_])) ++index_;
  return peek();
}

static Error located(std::string_view text, size_t i, std::string_view message) {
  size_t start_of_line = 0;
  size_t line = 1;
  for (size_t k = 0; k < i; ++k) {
    if (text[k] == '\n') {
      ++line;
      start_of_line = k + 1;
    }
  }
  return Error{std::string(message), line, i - start_of_line};
}

Error Reader::error(std::string_view message) const { return located(text_, std::min(index_, text_.size()), message); }

Error Reader::peek_error(std::string_view message) const {
  return located(text_, std::min(index_ + 1, text_.size()), message);
}

Error Reader::fix_position(Error e) const {
  if (e.has_position()) return e;
  return error(e.message);
}

ReadResult<void> Reader::enter() {
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return std::unexpected(peek_error(msg::kRecursionLimit));
  }
  eat();
  return {};
}

ReadResult<void> Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (at_end()) return std::unexpected(error(msg::kEofWhileParsingValue));
    char c = text_[index_++];
    if (c != expected) return std::unexpected(error(msg::kExpectedIdent));
  }
  return {};
}

ReadResult<Value> Reader::parse_value() {
  // The key is the one of this value alone, not of the values inside it.
  const std::string_view key = std::exchange(member_key_, {});
  auto peeked = peek_non_ws();
  if (!peeked) return std::unexpected(peek_error(msg::kEofWhileParsingValue));
  switch (*peeked) {
    case 'n':
      eat();
      if (auto r = parse_ident("ull"); !r) return std::unexpected(r.error());
      return Value();
    case 't':
      eat();
      if (auto r = parse_ident("rue"); !r) return std::unexpected(r.error());
      return Value(true);
    case 'f':
      eat();
      if (auto r = parse_ident("alse"); !r) return std::unexpected(r.error());
      return Value(false);
    case '-':
      eat();
      return parse_number(false);
    case '"': {
      eat();
      if (options_.follower != nullptr) return parse_followed_string(key);
      std::string s;
      if (auto r = parse_string_body(s); !r) return std::unexpected(r.error());
      return string_value(std::move(s));
    }
    case '[': return parse_array();
    case '{': return parse_object();
    default:
      if (*peeked >= '0' && *peeked <= '9') return parse_number(true);
      return std::unexpected(peek_error(msg::kExpectedValue));
  }
}

// Members and elements are gathered in a buffer of the reader's kept per nesting level, so that
// the object or array is allocated once at its final size instead of growing step by step (a
// request of thousands of records made hundreds of thousands of allocations that way).
template <class T>
std::vector<T>& Reader::gathered(std::vector<std::vector<T>>& levels) {
  // Sized once for every level: a buffer of an outer level stays where it is while inner
  // levels are read.
  if (levels.empty()) levels.resize(kMaxDepth + 1);
  const size_t level = static_cast<size_t>(kMaxDepth - remaining_depth_);
  levels[level].clear();
  return levels[level];
}

ReadResult<Value> Reader::parse_array() {
  if (auto r = enter(); !r) return std::unexpected(r.error());
  std::vector<Value>& items = gathered(array_levels_);
  bool first = true;
  for (;;) {
    auto more = next_element(first);
    if (!more) {
      leave();
      return std::unexpected(more.error());
    }
    if (!*more) break;
    auto v = parse_value();
    if (!v) {
      leave();
      return v;
    }
    items.push_back(std::move(*v));
  }
  Array out;
  out.reserve(items.size());
  for (Value& item : items) out.push_back(std::move(item));
  items.clear();
  leave();
  if (auto r = end_array(); !r) return std::unexpected(r.error());
  return Value(std::move(out));
}

ReadResult<Value> Reader::parse_object() {
  if (auto r = enter(); !r) return std::unexpected(r.error());
  Object obj;
  // Kept members go to the object only at its end (their order and repetitions as read), where
  // no member is looked up on the way.
  const bool keep_all = options_.duplicate_keys == DuplicateKeys::KeepAll;
  std::vector<Object::Member>* members = keep_all ? &gathered(object_levels_) : nullptr;
  bool first = true;
  std::string key;
  for (;;) {
    auto more = next_key(first, key);
    if (!more) {
      leave();
      return std::unexpected(more.error());
    }
    if (!*more) break;
    bool seen = false;
    if (options_.duplicate_keys != DuplicateKeys::KeepLast && options_.duplicate_keys != DuplicateKeys::KeepAll) {
      seen = obj.contains(key);
      if (seen && options_.duplicate_keys == DuplicateKeys::Refuse) {
        leave();
        return std::unexpected(error("duplicate field `" + key + "`"));
      }
    }
    if (auto r = parse_colon(); !r) {
      leave();
      return std::unexpected(r.error());
    }
    if (options_.follower != nullptr) member_key_ = key;
    auto v = parse_value();
    if (!v) {
      leave();
      return v;
    }
    if (seen) continue;  // KeepFirst
    if (members)
      members->push_back(Object::Member{std::move(key), std::move(*v)});
    else
      obj.insert(std::move(key), std::move(*v));
  }
  if (members) {
    obj.reserve(members->size());
    for (Object::Member& m : *members) obj.append_repeated(std::move(m.key), std::move(m.value));
    members->clear();
  }
  leave();
  if (auto r = end_object(); !r) return std::unexpected(r.error());
  return Value(std::move(obj));
}

ReadResult<bool> Reader::next_key(bool& first, std::string& key) {
  auto p = peek_non_ws();
  if (!p) return std::unexpected(peek_error(msg::kEofWhileParsingObject));
  if (*p == '}') return false;
  if (!first) {
    if (*p != ',') return std::unexpected(peek_error(msg::kExpectedObjectCommaOrEnd));
    eat();
    p = peek_non_ws();
  }
  first = false;
  if (!p) return std::unexpected(peek_error(msg::kEofWhileParsingValue));
  if (*p == '}') return std::unexpected(peek_error(msg::kTrailingComma));
  if (*p != '"') return std::unexpected(peek_error(msg::kKeyMustBeString));
  eat();
  key.clear();
  if (auto r = parse_string_body(key); !r) return std::unexpected(r.error());
  return true;
}

ReadResult<void> Reader::parse_colon() {
  auto p = peek_non_ws();
  if (!p) return std::unexpected(peek_error(msg::kEofWhileParsingObject));
  if (*p != ':') return std::unexpected(peek_error(msg::kExpectedColon));
  eat();
  return {};
}

ReadResult<bool> Reader::next_element(bool& first) {
  auto p = peek_non_ws();
  if (!p) return std::unexpected(peek_error(msg::kEofWhileParsingList));
  if (*p == ']') return false;
  if (!first) {
    if (*p != ',') return std::unexpected(peek_error(msg::kExpectedListCommaOrEnd));
    eat();
    p = peek_non_ws();
  }
  first = false;
  if (!p) return std::unexpected(peek_error(msg::kEofWhileParsingValue));
  if (*p == ']') return std::unexpected(peek_error(msg::kTrailingComma));
  return true;
}

ReadResult<void> Reader::end_object() {
  auto p = peek_non_ws();
  if (!p) return std::unexpected(peek_error(msg::kEofWhileParsingObject));
  if (*p == '}') {
    eat();
    return {};
  }
  if (*p == ',') return std::unexpected(peek_error(msg::kTrailingComma));
  return std::unexpected(peek_error(msg::kTrailingCharacters));
}

ReadResult<void> Reader::end_array() {
  auto p = peek_non_ws();
  if (!p) return std::unexpected(peek_error(msg::kEofWhileParsingList));
  if (*p == ']') {
    eat();
    return {};
  }
  if (*p == ',') {
    eat();
    auto q = peek_non_ws();
    if (q && *q == ']') return std::unexpected(peek_error(msg::kTrailingComma));
    return std::unexpected(peek_error(msg::kTrailingCharacters));
  }
  return std::unexpected(peek_error(msg::kTrailingCharacters));
}

ReadResult<void> Reader::skip_value() {
  auto v = parse_value();
  if (!v) return std::unexpected(std::move(v).error());
  return {};
}

ReadResult<void> Reader::end() {
  if (peek_non_ws()) return std::unexpected(peek_error(msg::kTrailingCharacters));
  return {};
}

Error Reader::peek_invalid_type(std::string_view expected) {
  auto p = peek_non_ws();
  std::string found;
  char c = p.value_or('\0');
  if (c == '[') {
    found = "sequence";
  } else if (c == '{') {
    found = "map";
  } else if (c == 'n' || c == 't' || c == 'f' || c == '"' || c == '-' || (c >= '0' && c <= '9')) {
    auto v = parse_value();
    if (!v) return v.error();
    found = describe_unexpected(*v);
  } else {
    return peek_error(msg::kExpectedValue);
  }
  return error("invalid type: " + found + ", expected " + std::string(expected));
}

ReadResult<uint16_t> Reader::decode_hex_escape() {
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return std::unexpected(error(msg::kEofWhileParsingString));
  }
  uint16_t n = 0;
  for (int k = 0; k < 4; ++k) {
    int h = hex_val(text_[index_++]);
    if (h < 0) return std::unexpected(error(msg::kInvalidEscape));
    n = static_cast<uint16_t>(n * 16 + h);
  }
  return n;
}

// Bytes from `from` up to the quote that closes the string, or npos when it is not closed.
// A quote after an odd run of backslashes is escaped. Decoding never makes a string longer
// than its text, so this bounds the decoded length.
static size_t raw_string_extent(std::string_view text, size_t from) noexcept {
  for (size_t at = from;;) {
    size_t quote = text.find('"', at);
    if (quote == std::string_view::npos) return quote;
    size_t slashes = 0;
    while (quote - slashes > from && text[quote - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return quote - from;
    at = quote + 1;
  }
}

// A followed string's side of the follower. A text from the follower's least size on is offered
// once its room is reserved (or once read, when it was read in one run, with no room reserved
// ahead); a followed text is decoded into a holder of its own, its growth told a step at a time.
// A text still open when this goes was refused.
struct Reader::Following {
  static constexpr size_t kStep = 64 * 1024;
  StringFollower* follower;
  std::string_view key;
  std::shared_ptr<std::string> holder;  // the followed text's, from its start
  size_t told = 0;
  bool wanted(size_t raw_bytes) const {
    return raw_bytes >= follower->min_bytes() && follower->follows(key, raw_bytes);
  }
  // The holder with room for `raw_bytes`, given to the follower.
  void start(size_t raw_bytes) {
    holder = std::make_shared<std::string>();
    holder->reserve(raw_bytes);
    follower->started(holder);
  }
  void grew(size_t size) {
    if (holder && size - told >= kStep) {
      follower->grew(size);
      told = size;
    }
  }
  ~Following() {
    if (holder) follower->ended(nullptr);
  }
};

ReadResult<Value> Reader::parse_followed_string(std::string_view key) {
  Following following{options_.follower, key, nullptr};
  std::string plain;
  if (auto r = parse_string_body(plain, &following); !r) return std::unexpected(r.error());
  if (!following.holder) {
    if (!following.wanted(plain.size())) return string_value(std::move(plain));
    following.holder = std::make_shared<std::string>(std::move(plain));
    following.follower->started(following.holder);
  }
  following.follower->grew(following.holder->size());
  Value value = Value::from_shared_text(following.holder);
  following.holder.reset();
  following.follower->ended(value.shared_text() ? &value : nullptr);
  return value;
}

Value Reader::string_value(std::string text) const {
  if (options_.shared_text_bytes != 0 && text.size() >= options_.shared_text_bytes)
    return Value::shared_text_of(std::move(text));
  return Value(std::move(text));
}

ReadResult<void> Reader::parse_string_body(std::string& out) { return parse_string_body(out, nullptr); }

// With `following`, a followed text goes into the follower's holder instead of `out` (which
// stays empty).
ReadResult<void> Reader::parse_string_body(std::string& out_text, Following* following) {
  std::string* out = &out_text;
  bool reserved = false;
  for (;;) {
    if (following != nullptr) following->grew(out->size());
    size_t start = index_;
    // Copy the run of plain text (well-formed sequences from 0x80 up included) in one go.
    index_ += detail::text_run(text_, index_);
    if (!reserved && index_ < text_.size() && text_[index_] != '"') {
      // The string goes on past its first run: room for the rest once, instead of regrowing
      // (and copying) a long text at every doubling.
      reserved = true;
      if (size_t rest = raw_string_extent(text_, index_); rest != std::string_view::npos) {
        // The room holds the whole text (decoding never makes it longer), so a followed text's
        // bytes stay where they are while the follower reads them.
        const size_t raw = (index_ - start) + rest;
        if (following != nullptr && out->empty() && following->wanted(raw)) {
          following->start(raw);
          out = following->holder.get();
        } else {
          out->reserve(out->size() + raw);
        }
      }
    }
    out->append(text_.data() + start, index_ - start);
    if (index_ >= text_.size()) return std::unexpected(error(msg::kEofWhileParsingString));
    unsigned char c = static_cast<unsigned char>(text_[index_]);
    if (c == '"') {
      ++index_;
      return {};
    }
    if (c < 0x20) {
      ++index_;
      return std::unexpected(error(msg::kControlCharacter));
    }
    if (c >= 0x80) {
      size_t n = utf8::sequence_length(text_, index_);
      if (n == 0) {
        ++index_;
        return std::unexpected(error(msg::kInvalidCodePoint));
      }
      out->append(text_.data() + index_, n);
      index_ += n;
      continue;
    }
    // Escape.
    ++index_;
    if (index_ >= text_.size()) return std::unexpected(error(msg::kEofWhileParsingString));
    char e = text_[index_++];
    switch (e) {
      case '"': out->push_back('"'); break;
      case '\\': out->push_back('\\'); break;
      case '/': out->push_back('/'); break;
      case 'b': out->push_back('\b'); break;
      case 'f': out->push_back('\f'); break;
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      case 't': out->push_back('\t'); break;
      case 'u': {
        auto n1 = decode_hex_escape();
        if (!n1) return std::unexpected(n1.error());
        uint32_t cp = *n1;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error(msg::kLoneLeadingSurrogate));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (index_ >= text_.size()) return std::unexpected(error(msg::kEofWhileParsingString));
          if (text_[index_] != '\\') {
            ++index_;
            return std::unexpected(error(msg::kUnexpectedEndOfHexEscape));
          }
          ++index_;
          if (index_ >= text_.size()) return std::unexpected(error(msg::kEofWhileParsingString));
          if (text_[index_] != 'u') {
            ++index_;
            return std::unexpected(error(msg::kUnexpectedEndOfHexEscape));
          }
          ++index_;
          auto n2 = decode_hex_escape();
          if (!n2) return std::unexpected(n2.error());
          if (*n2 < 0xDC00 || *n2 > 0xDFFF) return std::unexpected(error(msg::kLoneLeadingSurrogate));
          cp = (((cp - 0xD800) << 10) | (*n2 - 0xDC00u)) + 0x10000;
        }
        utf8::append(*out, cp);
        break;
      }
      default: return std::unexpected(error(msg::kInvalidEscape));
    }
  }
}

// Grammar first (so the error points at the bad byte), then conversion: integers are
// accumulated exactly, anything with a fraction or exponent, or an integer beyond 64 bits,
// goes through from_chars (correctly rounded).
ReadResult<Value> Reader::parse_number(bool positive) {
  size_t start = positive ? index_ : index_ - 1;
  if (at_end()) return std::unexpected(error(msg::kEofWhileParsingValue));
  char c = text_[index_++];
  if (c < '0' || c > '9') return std::unexpected(error(msg::kInvalidNumber));
  bool is_float = false;
  bool overflow = false;
  uint64_t significand = static_cast<uint64_t>(c - '0');
  if (c == '0') {
    if (auto p = peek(); p && *p >= '0' && *p <= '9') return std::unexpected(peek_error(msg::kInvalidNumber));
  } else {
    while (auto p = peek()) {
      if (*p < '0' || *p > '9') break;
      unsigned d = static_cast<unsigned>(*p - '0');
      if (!overflow && (significand > (UINT64_MAX - d) / 10)) overflow = true;
      if (!overflow) significand = significand * 10 + d;
      eat();
    }
  }
  if (peek() == '.') {
    is_float = true;
    eat();
    bool digit = false;
    while (auto p = peek()) {
      if (*p < '0' || *p > '9') break;
      digit = true;
      eat();
    }
    if (!digit) {
      if (at_end()) return std::unexpected(peek_error(msg::kEofWhileParsingValue));
      return std::unexpected(peek_error(msg::kInvalidNumber));
    }
  }
  if (auto p = peek(); p == 'e' || p == 'E') {
    is_float = true;
    eat();
    if (auto s = peek(); s == '+' || s == '-') eat();
    if (at_end()) return std::unexpected(error(msg::kEofWhileParsingValue));
    char d = text_[index_++];
    if (d < '0' || d > '9') return std::unexpected(error(msg::kInvalidNumber));
    while (auto q = peek()) {
      if (*q < '0' || *q > '9') break;
      eat();
    }
  }
  if (!is_float && !overflow) {
    if (positive) return Value(significand);
    if (significand <= static_cast<uint64_t>(INT64_MAX) + 1) {
      if (significand == 0) return Value(uint64_t{0});
      return Value(static_cast<long long>(-static_cast<int64_t>(significand - 1) - 1));
    }
  }
  std::string_view num = text_.substr(start, index_ - start);
  double d = 0;
  auto r = std::from_chars(num.data(), num.data() + num.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the decimal exponent of the first significant digit.
    std::string_view body = num.substr(positive ? 0 : 1);
    size_t epos = body.find_first_of("eE");
    std::string_view mant = body.substr(0, epos);
    long long exp = 0;
    if (epos != std::string_view::npos) {
      std::string_view es = body.substr(epos + 1);
      bool neg = !es.empty() && es[0] == '-';
      if (!es.empty() && (es[0] == '-' || es[0] == '+')) es.remove_prefix(1);
      for (char ch : es) {
        exp = exp * 10 + (ch - '0');
        if (exp > 1000000) break;
      }
      if (neg) exp = -exp;
    }
    size_t dot = mant.find('.');
    size_t int_len = dot == std::string_view::npos ? mant.size() : dot;
    long long first = 0;  // exponent of the first nonzero digit
    bool found = false;
    for (size_t i = 0; i < mant.size(); ++i) {
      if (mant[i] == '.' || mant[i] == '0') continue;
      first = i < int_len ? static_cast<long long>(int_len - i - 1) : -static_cast<long long>(i - int_len);
      found = true;
      break;
    }
    if (found && first + exp > 0) return std::unexpected(error(msg::kNumberOutOfRange));
    d = positive ? 0.0 : -0.0;
  } else if (r.ec != std::errc() || !std::isfinite(d)) {
    return std::unexpected(error(msg::kNumberOutOfRange));
  }
  return Value(d);
}

}  // namespace fw::json
