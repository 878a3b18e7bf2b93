// Compact writer. Floats: the shortest digits come from std::to_chars (round-trip exact),
// then they are laid out as "digits.0", "int.frac", "0.000ddd" or "d.ddde<exp>" by the
// position of the decimal point, so 1e21 reads "1e21" and 100.0 reads "100.0".
#include "json/writer.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <algorithm>

#include "base/utf8.h"
#include "json/plain_bytes.h"

namespace fw::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Copies n bytes, the short ones (most keys and values) without a call.
inline void copy_bytes(char* d, const char* s, size_t n) noexcept {
  if (n > 16) {
    std::memcpy(d, s, n);
  } else if (n >= 8) {
    uint64_t head, tail;
    std::memcpy(&head, s, 8);
    std::memcpy(&tail, s + n - 8, 8);
    std::memcpy(d, &head, 8);
    std::memcpy(d + n - 8, &tail, 8);
  } else if (n >= 4) {
    uint32_t head, tail;
    std::memcpy(&head, s, 4);
    std::memcpy(&tail, s + n - 4, 4);
    std::memcpy(d, &head, 4);
    std::memcpy(d + n - 4, &tail, 4);
  } else if (n > 0) {
    d[0] = s[0];
    d[n / 2] = s[n / 2];
    d[n - 1] = s[n - 1];
  }
}

// The text being written, grown ahead of the bytes: each piece asks for room once and is
// copied in place, instead of a length check and a possible move per character. The room
// beyond what was written is cut off when the sink goes.
class Sink {
 public:
  explicit Sink(std::string& out) : out_(out), used_(out.size()) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() { out_.resize(used_); }

  // At least n writable bytes at the end of the text; `advance` then counts those written.
  char* room(size_t n) {
    if (out_.size() - used_ < n) grow(n);
    return out_.data() + used_;
  }
  void advance(size_t n) noexcept { used_ += n; }
  void put(char c) {
    *room(1) = c;
    ++used_;
  }
  void put(std::string_view bytes) {
    copy_bytes(room(bytes.size()), bytes.data(), bytes.size());
    used_ += bytes.size();
  }
  void spaces(size_t n) {
    static constexpr char kSpaces[] = "                                ";  // 32
    if (n < sizeof kSpaces)
      copy_bytes(room(n), kSpaces, n);
    else
      std::memset(room(n), ' ', n);
    used_ += n;
  }

 private:
  // The room is taken from the capacity the text already holds, a step at a time: a sink made
  // for one string on a text of megabytes asked for twice the text, which moved a text that
  // had room enough, or marked its end a page or more past the bytes written. Past the
  // capacity the text grows by doubling, so a long value is still moved a few times only.
  void grow(size_t n) {
    const size_t need = used_ + n;
    if (need > out_.capacity()) out_.reserve(std::max({need, out_.capacity() * 2, size_t{256}}));
    const size_t size = std::min(out_.capacity(), used_ + std::max(n, kStep));
    // Every byte of the new room is written before it is kept.
    out_.resize_and_overwrite(size, [](char*, size_t length) { return length; });
  }

  static constexpr size_t kStep = 4096;

  std::string& out_;
  size_t used_;
};

// A JSON string literal, copying each run of text that needs no escape in one piece.
void put_string(Sink& sink, std::string_view text) {
  const char* p = text.data();
  const size_t n = text.size();
  size_t run = detail::text_run(text, 0);
  char* d = sink.room(run + 2);
  d[0] = '"';
  copy_bytes(d + 1, p, run);
  sink.advance(run + 1);
  for (size_t i = run; i < n;) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c >= 0x80) {
      // Text must stay valid UTF-8 (readers refuse anything else): an invalid sequence is
      // written as U+FFFD, one per maximal invalid subpart.
      size_t bad = 0;
      (void)utf8::sequence_length(text, i, &bad);
      sink.put(utf8::kReplacement);
      i += bad;
    } else {
      char* e = sink.room(6);
      e[0] = '\\';
      size_t length = 2;
      switch (c) {
        case '"': e[1] = '"'; break;
        case '\\': e[1] = '\\'; break;
        case '\b': e[1] = 'b'; break;
        case '\f': e[1] = 'f'; break;
        case '\n': e[1] = 'n'; break;
        case '\r': e[1] = 'r'; break;
        case '\t': e[1] = 't'; break;
        default:
          e[1] = 'u';
          e[2] = '0';
          e[3] = '0';
          e[4] = kHex[c >> 4];
          e[5] = kHex[c & 15];
          length = 6;
      }
      sink.advance(length);
      ++i;
    }
    run = detail::text_run(text, i);
    sink.put(text.substr(i, run));
    i += run;
  }
  sink.put('"');
}

void put_u64(Sink& sink, uint64_t n) {
  char* d = sink.room(20);
  sink.advance(static_cast<size_t>(std::to_chars(d, d + 20, n).ptr - d));
}

void put_i64(Sink& sink, int64_t n) {
  char* d = sink.room(20);
  sink.advance(static_cast<size_t>(std::to_chars(d, d + 20, n).ptr - d));
}

void put_f64(Sink& sink, double d) {
  // Written through the plain form, into a text kept for the next float.
  thread_local std::string text;
  text.clear();
  write_f64(d, text);
  sink.put(text);
}

void put_any(Sink& sink, const Value& v);

void put_scalar(Sink& sink, const Value& v) {
  // Texts first: most values are.
  if (const std::string* text = v.as_string()) {
    put_string(sink, *text);
    return;
  }
  switch (v.type()) {
    case Type::Null: sink.put("null"); return;
    case Type::Bool: sink.put(*v.as_bool() ? std::string_view("true") : std::string_view("false")); return;
    case Type::Number:
      if (v.is_float())
        put_f64(sink, *v.as_f64());
      else if (auto u = v.as_u64())
        put_u64(sink, *u);
      else
        put_i64(sink, *v.as_i64());
      return;
    case Type::String: put_string(sink, *v.as_string()); return;
    case Type::Array:
    case Type::Object:
      if (const std::optional<std::string_view> written = v.written_text()) {
        sink.put(*written);
        return;
      }
      put_any(sink, v);
      return;
  }
}

void put_any(Sink& sink, const Value& v) {
  if (const Array* a = v.as_array()) {
    sink.put('[');
    bool first = true;
    for (const Value& e : *a) {
      if (!first) sink.put(',');
      first = false;
      put_any(sink, e);
    }
    sink.put(']');
  } else if (const Object* o = v.as_object()) {
    sink.put('{');
    bool first = true;
    for (const auto& m : *o) {
      if (!first) sink.put(',');
      first = false;
      put_string(sink, m.key);
      sink.put(':');
      put_any(sink, m.value);
    }
    sink.put('}');
  } else {
    put_scalar(sink, v);
  }
}

void put_pretty(Sink& sink, const Value& value, size_t depth) {
  if (const Array* array = value.as_array()) {
    if (array->empty()) {
      sink.put("[]");
      return;
    }
    sink.put("[\n");
    for (size_t i = 0; i < array->size(); ++i) {
      sink.spaces((depth + 1) * 2);
      put_pretty(sink, (*array)[i], depth + 1);
      sink.put(i + 1 < array->size() ? std::string_view(",\n") : std::string_view("\n"));
    }
    sink.spaces(depth * 2);
    sink.put(']');
  } else if (const Object* object = value.as_object()) {
    if (object->empty()) {
      sink.put("{}");
      return;
    }
    sink.put("{\n");
    size_t i = 0;
    const size_t count = object->size();
    for (const auto& member : *object) {
      sink.spaces((depth + 1) * 2);
      put_string(sink, member.key);
      sink.put(": ");
      put_pretty(sink, member.value, depth + 1);
      sink.put(++i < count ? std::string_view(",\n") : std::string_view("\n"));
    }
    sink.spaces(depth * 2);
    sink.put('}');
  } else {
    put_scalar(sink, value);
  }
}

}  // namespace

void write_value(const Value& value, std::string& out) {
  Sink sink(out);
  put_any(sink, value);
}

void write_pretty(const Value& value, std::string& out) {
  Sink sink(out);
  put_pretty(sink, value, 0);
}

std::string to_string(const Value& value) {
  std::string out;
  write_value(value, out);
  return out;
}

void write_string(std::string_view text, std::string& out) {
  Sink sink(out);
  put_string(sink, text);
}

void write_u64(uint64_t n, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void write_i64(int64_t n, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void write_f64(double d, std::string& out) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (std::signbit(d)) {
    out.push_back('-');
    d = -d;
  }
  if (d == 0) {
    out += "0.0";
    return;
  }
  // Shortest scientific form "d.ddde[+-]xx" gives the significant digits and the
  // exponent of the first one.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  size_t epos = sci.find('e');
  char digits[20];
  int length = 0;
  for (size_t i = 0; i < epos; ++i)
    if (sci[i] != '.') digits[length++] = sci[i];
  int exp10 = 0;
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+'), sci.data() + sci.size(), exp10);
  // value = 0.digits * 10^kk
  int kk = exp10 + 1;
  int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out.append(digits, length);
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, kk);
    out.push_back('.');
    out.append(digits + kk, length - kk);
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out.append(digits, length);
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits + 1, length - 1);
    }
    out.push_back('e');
    char eb[8];
    auto er = std::to_chars(eb, eb + sizeof eb, kk - 1);
    out.append(eb, er.ptr);
  }
}

std::string format_f64(double d) {
  std::string out;
  write_f64(d, out);
  return out;
}

}  // namespace fw::json
