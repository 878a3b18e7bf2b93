// Strict JSON text layer of the publication journal; see journal_json.h.
#include "journal/journal_json.h"

#include <charconv>

#include "base/utf8.h"
#include "base/shared_names.h"

namespace data::journal {
namespace {

// Recursive descent over a borrowed text, which must outlive the parser. Each reader starts at i
// and leaves it just past what it consumed; after a false return the position is no longer
// meaningful and parsing must stop.
struct Parser {
  std::string_view s;
  size_t i = 0;
  std::string error;
  int depth = 0;

  void ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  // Keeps the first error, the one nearest the cause, and returns false so that callers can return
  // it directly.
  bool fail(const char* what) {
    if (error.empty()) error = std::string(what) + " at offset " + std::to_string(i);
    return false;
  }
  // Matches only the word itself: "nullx" passes here, and the x is refused by whatever reads
  // next.
  bool literal(std::string_view word) {
    if (s.substr(i, word.size()) != word) return fail("invalid literal");
    i += word.size();
    return true;
  }
  // Reads exactly four digits, either case; "00e9" gives 0xE9. v may be half built when this
  // returns false.
  static bool hex4(std::string_view t, uint32_t& v) {
    if (t.size() < 4) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = t[k];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return false;
    }
    return true;
  }
  // Validates one UTF-8 sequence starting at s[i] and copies it.
  bool utf8(std::string& out) {
    if (static_cast<unsigned char>(s[i]) < 0x80) { out += s[i]; ++i; return true; }
    const size_t n = data::utf8::sequence_length(s, i);
    if (n == 0) return fail("invalid UTF-8");
    out.append(s.substr(i, n));
    i += n;
    return true;
  }
  // Expects i on the opening quote and appends the decoded text to out, so out should start empty.
  bool string(std::string& out) {
    ++i;  // opening quote
    while (true) {
      if (i >= s.size()) return fail("unterminated string");
      // Plain ASCII runs are copied at once; only escapes and multi-byte characters need care.
      size_t run = i;
      while (run < s.size()) {
        unsigned char r = s[run];
        if (r < 0x20 || r >= 0x80 || r == '"' || r == '\\') break;
        ++run;
      }
      if (run > i) {
        out.append(s.substr(i, run - i));
        i = run;
        // Goes back to the bounds check, so s[i] below is always in range.
        continue;
      }
      unsigned char c = s[i];
      if (c == '"') { ++i; return true; }
      if (c < 0x20) return fail("control character in string");
      if (c != '\\') { if (!utf8(out)) return false; continue; }
      if (++i >= s.size()) return fail("unterminated escape");
      char e = s[i++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!hex4(s.substr(i), cp)) return fail("invalid unicode escape");
          i += 4;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t lo;
            if (s.substr(i, 2) != "\\u" || !hex4(s.substr(i + 2), lo) || lo < 0xDC00 || lo > 0xDFFF)
              return fail("unpaired surrogate");
            i += 6;
            // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail("unpaired surrogate");
          }
          data::utf8::append(out, cp);
          break;
        }
        default: return fail("invalid escape");
      }
    }
  }
  // Checks the full JSON number grammar but yields a value only for plain unsigned integers. Forms
  // such as -1, 1.0 and 1e3 parse without error as OtherNumber.
  bool number(JNode& out) {
    size_t start = i;
    bool neg = false;
    if (s[i] == '-') { neg = true; ++i; }
    if (i >= s.size() || !(s[i] >= '0' && s[i] <= '9')) return fail("invalid number");
    // A leading zero ends the integer part, so "012" stops after the 0 and the rest is refused by
    // the caller.
    if (s[i] == '0') ++i;
    else while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    bool integral = true;
    if (i < s.size() && s[i] == '.') {
      integral = false; ++i;
      if (i >= s.size() || !(s[i] >= '0' && s[i] <= '9')) return fail("invalid number");
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      integral = false; ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      if (i >= s.size() || !(s[i] >= '0' && s[i] <= '9')) return fail("invalid number");
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    }
    out.kind = JNode::Kind::OtherNumber;
    if (integral && !neg) {
      uint64_t v;
      auto r = std::from_chars(s.data() + start, s.data() + i, v);
      // 18446744073709551616 is one past the range: from_chars reports an error, the kind stays
      // OtherNumber, and v is not used.
      if (r.ec == std::errc() && r.ptr == s.data() + i) { out.kind = JNode::Kind::UInt; out.uint = v; }
    }
    return true;
  }
  // Fills a fresh node, since text, items and members are appended to.
  bool value(JNode& out) {
    // Bounds the recursion, so deeply nested text gives an error instead of exhausting the stack.
    // The 65th level fails.
    if (++depth > 64) return fail("nesting too deep");
    ws();
    if (i >= s.size()) return fail("unexpected end");
    char c = s[i];
    bool ok = true;
    if (c == 'n') { ok = literal("null"); out.kind = JNode::Kind::Null; }
    else if (c == 't') { ok = literal("true"); out.kind = JNode::Kind::Bool; out.boolean = true; }
    else if (c == 'f') { ok = literal("false"); out.kind = JNode::Kind::Bool; out.boolean = false; }
    else if (c == '"') { out.kind = JNode::Kind::String; ok = string(out.text); }
    else if (c == '-' || (c >= '0' && c <= '9')) ok = number(out);
    else if (c == '[') {
      out.kind = JNode::Kind::Array; ++i; ws();
      // An empty array is accepted only here. After a comma the loop demands another value, so
      // "[1,]" fails on the bracket.
      if (i < s.size() && s[i] == ']') ++i;
      else while (ok) {
        out.items.emplace_back();
        if (!(ok = value(out.items.back()))) break;
        ws();
        if (i < s.size() && s[i] == ',') { ++i; continue; }
        if (i < s.size() && s[i] == ']') { ++i; break; }
        ok = fail("expected ',' or ']'");
      }
    } else if (c == '{') {
      out.kind = JNode::Kind::Object; ++i; ws();
      if (i < s.size() && s[i] == '}') ++i;
      else while (ok) {
        ws();
        // Also reached after a comma, which is why a trailing comma before the closing brace is
        // refused.
        if (i >= s.size() || s[i] != '"') { ok = fail("expected member name"); break; }
        std::string key;
        if (!(ok = string(key))) break;
        ws();
        if (i >= s.size() || s[i] != ':') { ok = fail("expected ':'"); break; }
        ++i;
        // Repeated names are kept as they come; collect_members is where they are refused.
        out.members.emplace_back(std::move(key), JNode{});
        if (!(ok = value(out.members.back().second))) break;
        ws();
        if (i < s.size() && s[i] == ',') { ++i; continue; }
        if (i < s.size() && s[i] == '}') { ++i; break; }
        ok = fail("expected ',' or '}'");
      }
    } else {
      ok = fail("unexpected character");
    }
    --depth;
    return ok;
  }
};

}  // namespace

// On failure out may hold a partly built tree, so use it only when this returns true.
bool parse_json(std::string_view text, JNode& out, std::string& error) {
  Parser p;
  p.s = text;
  out = JNode{};
  if (!p.value(out)) { error = p.error; return false; }
  p.ws();
  if (p.i != text.size()) { error = "trailing characters"; return false; }
  return true;
}

void append_json_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  // Unsigned matters: where char is signed, bytes from 0x80 up would be negative and would be
  // escaped as control characters.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += char(c);
        }
    }
  }
  out += '"';
}

void append_u64(std::string& out, uint64_t v) {
  // The largest value has 20 digits, so the conversion cannot run out of room. No terminator is
  // written; r.ptr marks the end.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// out holds views and pointers into object, which must outlive it unchanged. A missing member is
// no error here: get returns null for it, and the caller has to decide.
bool collect_members(const JNode& object, std::initializer_list<std::string_view> declared,
                     MemberSet& out, std::string& error) {
  out.found.clear();
  if (!object.is(JNode::Kind::Object)) { error = "expected an object"; return false; }
  for (auto& [key, value] : object.members) {
    bool known = false;
    for (auto d : declared) known = known || d == key;
    if (!known) {
      error = "unknown member \"" + key + "\", expected one of:";
      for (auto d : declared) error += " " + std::string(d);
      return false;
    }
    if (out.get(key)) { error = "duplicate member \"" + key + "\""; return false; }
    out.found.emplace_back(key, &value);
  }
  return true;
}

}  // namespace data::journal
