// Compact writer. Floats: the shortest digits come from std::to_chars (round-trip exact),
// then they are laid out as "digits.0", "int.frac", "0.000ddd" or "d.ddde<exp>" by the
// position of the decimal point, so 1e21 reads "1e21" and 100.0 reads "100.0".
#include "json/writer.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <cmath>

#include "base/utf8.h"
#include "json/plain_bytes.h"

namespace fw::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void write_array(const Array& a, std::string& out);
void write_object(const Object& o, std::string& out);

void write_any(const Value& v, std::string& out) {
  switch (v.type()) {
    case Type::Null: out += "null"; return;
    case Type::Bool: out += *v.as_bool() ? "true" : "false"; return;
    case Type::Number:
      if (v.is_float())
        write_f64(*v.as_f64(), out);
      else if (auto u = v.as_u64())
        write_u64(*u, out);
      else
        write_i64(*v.as_i64(), out);
      return;
    case Type::String: write_string(*v.as_string(), out); return;
    case Type::Array: write_array(*v.as_array(), out); return;
    case Type::Object: write_object(*v.as_object(), out); return;
  }
}

void write_array(const Array& a, std::string& out) {
  out.push_back('[');
  bool first = true;
  for (const Value& e : a) {
    if (!first) out.push_back(',');
    first = false;
    write_any(e, out);
  }
  out.push_back(']');
}

void write_object(const Object& o, std::string& out) {
  out.push_back('{');
  bool first = true;
  for (const auto& m : o) {
    if (!first) out.push_back(',');
    first = false;
    write_string(m.key, out);
    out.push_back(':');
    write_any(m.value, out);
  }
  out.push_back('}');
}

}  // namespace

void write_value(const Value& value, std::string& out) { write_any(value, out); }

namespace {

void write_pretty_at(const Value& value, std::string& out, size_t depth) {
  auto pad = [&](size_t n) { out.append(n * 2, ' '); };
  if (const Array* array = value.as_array()) {
    if (array->empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (size_t i = 0; i < array->size(); ++i) {
      pad(depth + 1);
      write_pretty_at((*array)[i], out, depth + 1);
      out += i + 1 < array->size() ? ",\n" : "\n";
    }
    pad(depth);
    out += ']';
  } else if (const Object* object = value.as_object()) {
    if (object->empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    size_t i = 0;
    for (const auto& member : *object) {
      pad(depth + 1);
      write_string(member.key, out);
      out += ": ";
      write_pretty_at(member.value, out, depth + 1);
      out += ++i < object->size() ? ",\n" : "\n";
    }
    pad(depth);
    out += '}';
  } else {
    write_any(value, out);
  }
}

}  // namespace

void write_pretty(const Value& value, std::string& out) { write_pretty_at(value, out, 0); }

std::string to_string(const Value& value) {
  std::string out;
  write_any(value, out);
  return out;
}

void write_string(std::string_view text, std::string& out) {
  out.push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Runs of plain text are passed over many bytes at a time.
    i += detail::plain_run(text.data() + i, text.size() - i);
    if (i == text.size()) break;
    unsigned char c = static_cast<unsigned char>(text[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      default:
        if (c >= 0x80) {
          // Text must stay valid UTF-8 (readers refuse anything else): an invalid sequence
          // is written as U+FFFD, one per maximal invalid subpart.
          size_t bad = 0;
          size_t n = utf8::sequence_length(text, i, &bad);
          if (n) {
            i += n - 1;
            continue;
          }
          out.append(text.data() + start, i - start);
          out += utf8::kReplacement;
          i += bad - 1;
          start = i + 1;
          continue;
        }
        if (c >= 0x20) continue;
    }
    out.append(text.data() + start, i - start);
    if (esc) {
      out += esc;
    } else {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
    start = i + 1;
  }
  out.append(text.data() + start, text.size() - start);
  out.push_back('"');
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
