// Cutting a chat template into text and tags, and a tag into tokens. Malformed tags fail
// with a TemplateError.
#include "text/chat_template_lexer.h"

#include <cstring>

#include "text/chat_template_values.h"

namespace fw::runtime::chat_template {

// Turns template source into pieces and the inside of a tag into tokens. split_template walks the
// source tag by tag, trims the text on either side as the tag's markers and kind demand, and emits
// text, expression and statement pieces in source order. Two flags carry the effect of one tag's
// end over to the text that follows it. tokenize works on the body of a single piece, with the
// delimiters and markers already gone, and closes its list with an End token.
std::vector<Piece> split_template(std::string_view src) {
  std::vector<Piece> out;
  size_t i = 0;
  bool strip_next = false;  // previous tag ended with '-'
  bool trim_newline = false;  // previous block tag: drop one newline (trim_blocks)
  while (i < src.size()) {
    size_t open = src.find('{', i);
    while (open != std::string_view::npos && open + 1 < src.size() && src[open + 1] != '{' && src[open + 1] != '%' && src[open + 1] != '#')
      open = src.find('{', open + 1);
    // A '{' as the last character opens nothing. When find returned npos, open + 1 wraps to 0, the
    // test is false and open stays npos.
    if (open + 1 >= src.size()) open = std::string_view::npos;
    std::string text(src.substr(i, open == std::string_view::npos ? std::string_view::npos : open - i));
    if (strip_next) {
      size_t k = 0;
      while (k < text.size() && std::isspace(static_cast<unsigned char>(text[k]))) ++k;
      text.erase(0, k);
    } else if (trim_newline && !text.empty() && text[0] == '\n') {
      text.erase(0, 1);
    } else if (trim_newline && text.size() >= 2 && text[0] == '\r' && text[1] == '\n') {
      text.erase(0, 2);
    }
    // Both flags cover only the text right after the tag, even when that text is empty, so they
    // are cleared before the next tag sets them.
    strip_next = trim_newline = false;
    if (open == std::string_view::npos) {
      if (!text.empty()) out.push_back({Tag::Text, text});
      break;
    }
    char kind = src[open + 1];
    bool strip_before = open + 2 < src.size() && src[open + 2] == '-';
    bool keep_before = open + 2 < src.size() && src[open + 2] == '+';
    if (strip_before) {
      while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    } else if (kind != '{' && !keep_before) {
      // lstrip_blocks: spaces and tabs between a line start and a block tag go.
      size_t k = text.size();
      while (k > 0 && (text[k - 1] == ' ' || text[k - 1] == '\t')) --k;
      // The line start is looked up in the source, because text may already have lost its newline.
      // In "{% a %}\n  {% b %}" the second text is down to two spaces, k is 0, at is 10 - 2 = 8,
      // and src[7] is the newline, so the indent goes.
      size_t at = open - (text.size() - k);  // where the blank run starts in the source
      if (at == 0 || src[at - 1] == '\n') text.erase(k);
    }
    if (!text.empty()) out.push_back({Tag::Text, text});
    const char* close = kind == '{' ? "}}" : kind == '%' ? "%}" : "#}";
    size_t body_start = open + 2 + ((strip_before || keep_before) ? 1 : 0);
    size_t end = src.find(close, body_start);
    if (end == std::string_view::npos) error("unclosed tag");
    std::string body(src.substr(body_start, end - body_start));
    bool strip_after = !body.empty() && body.back() == '-';
    if (strip_after || (!body.empty() && body.back() == '+')) body.pop_back();
    // A comment tag emits no piece, yet it still sets the flags below, so it trims the text around
    // it as a statement tag does.
    if (kind == '{') out.push_back({Tag::Expr, body});
    else if (kind == '%') out.push_back({Tag::Stmt, body});
    i = end + 2;
    strip_next = strip_after;
    trim_newline = !strip_after && kind != '{';
  }
  return out;
}

// Scans left to right, choosing the token kind by the first character. Whitespace only separates
// tokens. An empty or blank body gives just the End token.
std::vector<Tok> tokenize(const std::string& s) {
  std::vector<Tok> out;
  size_t i = 0;
  // Tried in order, so two-character operators must stay ahead of their one-character prefixes;
  // otherwise "//" would come out as two "/" tokens.
  static const char* ops[] = {"//", "**", "==", "!=", "<=", ">=", "(", ")", "[", "]", "{", "}", ".", ",", ":", "|",
                              "~", "+", "-", "*", "/", "%", "<", ">", "="};
  while (i < s.size()) {
    char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t b = i;
      while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
      out.push_back({T::Name, s.substr(b, i - b)});
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      size_t b = i;
      bool flt = false;
      while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
      // The dot joins the number only if a digit follows: "1.5" is one Float, while "1.x" is Int,
      // ".", Name.
      if (i + 1 < s.size() && s[i] == '.' && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
        flt = true;
        ++i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
      }
      std::string num = s.substr(b, i - b);
      // Digit separators are dropped so that the number conversion sees plain digits: "1_000"
      // becomes "1000".
      num.erase(std::remove(num.begin(), num.end(), '_'), num.end());
      out.push_back({flt ? T::Float : T::Int, num});
    } else if (c == '\'' || c == '"') {
      std::string v;
      ++i;
      while (i < s.size() && s[i] != c) {
        if (s[i] == '\\' && i + 1 < s.size()) {
          char e = s[++i];
          switch (e) {
            case 'n': v.push_back('\n'); break;
            case 't': v.push_back('\t'); break;
            case 'r': v.push_back('\r'); break;
            case '\\': v.push_back('\\'); break;
            case '\'': v.push_back('\''); break;
            case '"': v.push_back('"'); break;
            // An unknown escape keeps its backslash, so '\d' yields two characters.
            default: v.push_back('\\'); v.push_back(e);
          }
          ++i;
        } else {
          v.push_back(s[i++]);
        }
      }
      if (i >= s.size()) error("unterminated string");
      ++i;
      out.push_back({T::String, v});
    } else {
      bool found = false;
      for (const char* op : ops) {
        size_t n = std::strlen(op);
        if (s.compare(i, n, op) == 0) {
          out.push_back({T::Op, op});
          i += n;
          found = true;
          break;
        }
      }
      if (!found) error(std::string("unexpected character '") + c + "'");
    }
  }
  out.push_back({T::End, ""});
  return out;
}

}  // namespace fw::runtime::chat_template
