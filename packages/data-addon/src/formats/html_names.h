// Small name rules that the parse, the serialiser and the selectors share.
#pragma once

#include <string>
#include <string_view>

namespace data::html::names {

// Elements written without an end tag.
inline bool is_void_element(std::string_view n) {
  static constexpr std::string_view kVoid[] = {"area", "base", "basefont", "bgsound", "br", "col", "embed",
                                               "frame", "hr", "img", "input", "keygen", "link", "meta",
                                               "param", "source", "track", "wbr"};
  for (std::string_view v : kVoid)
    if (v == n) return true;
  return false;
}

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

inline std::string lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = ascii_lower(c);
  return r;
}

}  // namespace data::html::names
