// The character classes here are the trim set (page whitespace) and the three private-use
// ranges; normalize_text uses Unicode White_Space for "white space", as the extracted text
// of a page may hold any of it.
#include "formats/web_text.h"

#include "base/utf8.h"
#include "formats/text.h"

namespace data::web_source {

std::vector<html::Node*> select_all(html::Document& page, html::Node* scope, const html::Selector& selector) {
  return html::select_all(scope != nullptr ? scope : page.root(), selector);
}

// The parsed selector goes to the overload above. A call site that runs often is better off
// parsing once and using that overload directly.
std::vector<html::Node*> select_all(html::Document& page, html::Node* scope, std::string_view selector) {
  auto parsed = html::Selector::parse(selector);
  if (!parsed) return {};
  return select_all(page, scope, *parsed);
}

bool has_descendant(html::Node* element, const html::Selector& selector) {
  return html::select_first(element, selector) != nullptr;
}

std::string element_text(const html::Node& element) { return html::text_content(element); }

// Each of the two upper ranges stops at FFFD because the last two code points of a Unicode plane
// are noncharacters, not private use.
bool is_private_use(char32_t c) noexcept {
  return (c >= 0xE000 && c <= 0xF8FF) || (c >= 0xF0000 && c <= 0xFFFFD) || (c >= 0x100000 && c <= 0x10FFFD);
}

// Counts code points, not bytes or UTF-16 units: U+F0000 adds one although it takes four bytes in
// UTF-8.
size_t private_use_count(std::string_view text) noexcept {
  size_t n = 0;
  for (size_t i = 0; i < text.size();) {
    auto d = fw::utf8::decode(text, i);
    if (is_private_use(d.cp)) ++n;
    i += d.len;
  }
  return n;
}

size_t visible_length(std::string_view text) noexcept {
  size_t n = 0;
  for (size_t i = 0; i < text.size();) {
    auto d = fw::utf8::decode(text, i);
    // A character outside the basic plane adds two, so "a", a space and one such emoji measure 3.
    if (!text::is_trim_char(d.cp)) n += fw::utf8::utf16_units(d.cp);
    i += d.len;
  }
  return n;
}

std::string strip_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto d = fw::utf8::decode(text, i);
    if (!text::is_trim_char(d.cp)) out.append(text.substr(i, d.len));
    i += d.len;
  }
  return out;
}

Result<void> check_text_size(std::string_view text) {
  // Both limits are inclusive. Valid UTF-8 takes at most three bytes per UTF-16 unit, so the byte
  // test mainly refuses far larger input before its units are counted.
  if (text.size() > kMaxCaptureBytes || fw::utf8::utf16_length(text) > kMaxCaptureUtf16)
    return fail("document_text_too_large");
  return {};
}

// Works in two passes: "a", space, tab, three CRLF pairs, space, "b" first becomes "a", space,
// three line ends, space, "b", and then "a", two line ends, "b".
std::string normalize_text(std::string_view text) {
  // Line ends first, then every run of white space other than "\n" becomes one space.
  std::string spaced;
  spaced.reserve(text.size());
  bool in_space = false;
  for (size_t i = 0; i < text.size();) {
    auto d = fw::utf8::decode(text, i);
    char32_t c = d.cp;
    if (c == '\r') {
      c = '\n';
      // This steps over the "\r" and the increment at the loop's end over the "\n", so the pair
      // yields one line end.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
    // "\n" is white space too, so it must be excluded here or line ends would turn into spaces.
    if (c != '\n' && text::is_white_space(c)) {
      if (!in_space) spaced += ' ';
      in_space = true;
    } else {
      in_space = false;
      if (c == '\n') spaced += '\n';
      else spaced.append(text.substr(i, d.len));
    }
    i += d.len;
  }
  // No spaces around line ends, and at most two line ends in a row.
  std::string out;
  out.reserve(spaced.size());
  size_t newlines = 0;
  for (size_t i = 0; i < spaced.size(); ++i) {
    char c = spaced[i];
    if (c == ' ') {
      size_t j = i;
      while (j < spaced.size() && spaced[j] == ' ') ++j;
      // A nonzero newlines means that the last character handled, dropped spaces aside, was a line
      // end. Setting i to j - 1 lets the loop's own increment land on j.
      if (newlines > 0 || (j < spaced.size() && spaced[j] == '\n')) {
        i = j - 1;
        continue;
      }
      out.append(spaced, i, j - i);
      i = j - 1;
      continue;
    }
    if (c == '\n') {
      // The count goes on past two, and dropped spaces do not reset it, so lines holding nothing
      // but spaces still collapse into one blank line.
      if (++newlines <= 2) out += '\n';
      continue;
    }
    newlines = 0;
    out += c;
  }
  return std::string(text::trim(out));
}

void unwrap_element(html::Node* element) {
  while (html::Node* child = element->first_child) html::Document::insert_before(element, child);
  // Detaching comes last because the element marks the place where its children go. The loop above
  // ends because each insertion takes the first child out of the element.
  html::Document::detach(element);
}

std::string percent_encode_unsafe(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < text.size();) {
    auto d = fw::utf8::decode(text, i);
    // "%" is not in the set, so escapes already in an address stay as they are: "a b%20c" becomes
    // "a%20b%20c".
    if (text::is_trim_char(d.cp) || d.cp == '<' || d.cp == '>' || d.cp == '\\') {
      for (size_t k = 0; k < d.len; ++k) {
        auto b = static_cast<unsigned char>(text[i + k]);
        out += '%';
        out += kHex[b >> 4];
        out += kHex[b & 15];
      }
    } else {
      out.append(text.substr(i, d.len));
    }
    i += d.len;
  }
  return out;
}

std::string escape_markdown_text(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (size_t i = 0; i < text.size();) {
    auto d = fw::utf8::decode(text, i);
    if (text::is_trim_char(d.cp)) {
      // A space is written just before the next visible character, which drops trailing white
      // space; the test for empty output drops leading white space.
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      switch (d.cp) {
        case '\\': case '`': case '*': case '_': case '{': case '}': case '[': case ']': case '(': case ')':
        case '<': case '>': case '#': case '!': case '|': out += '\\'; break;
        default: break;
      }
      out.append(text.substr(i, d.len));
    }
    i += d.len;
  }
  return out;
}

std::optional<web_url::Url> parse_web_url(std::string_view text) {
  auto url = web_url::parse(text);
  if (!url || (url->scheme != "http" && url->scheme != "https") || !url->username.empty() || !url->password.empty())
    return std::nullopt;
  return url;
}

std::string css_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    auto d = fw::utf8::decode(text, i);
    char32_t c = d.cp;
    if (c == 0) {
      out += "\xEF\xBF\xBD";
    } else if (c < 0x20 || c == 0x7F) {
      out += '\\';
      if (c >= 0x10) out += kHex[c >> 4];
      out += kHex[c & 15];
      // The space ends the escape. Without it, a line end followed by "b" would be written \ab and
      // read back as the single character U+00AB.
      out += ' ';
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out.append(text.substr(i, d.len));
    }
    i += d.len;
  }
  out += '"';
  return out;
}

}  // namespace data::web_source
