// Cutting a segment into character or token units, joining runs of units into keys, and a
// key's surface form and length as a reader sees them.
#include "text/units.h"

#include "base/utf8.h"

namespace lexical {

// The result borrows `text`, which must outlive it. Spans are 32-bit byte offsets, so the text has
// to stay below 4 GiB.
TextUnits TextUnits::split(std::string_view text, bool by_characters) {
  TextUnits out{text, {}};
  if (by_characters) {
    for (size_t i = 0; i < text.size();) {
      const size_t len = fw::utf8::decode(text, i).len;
      out.units.emplace_back(static_cast<uint32_t>(i), static_cast<uint32_t>(i + len));
      i += len;
    }
  } else {
    // Empty runs are dropped: "a", two separators, "b" gives the spans [0,1) and [3,4).
    size_t run = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\0') {
        if (i > run) out.units.emplace_back(static_cast<uint32_t>(run), static_cast<uint32_t>(i));
        run = i + 1;
      }
    }
    if (text.size() > run) out.units.emplace_back(static_cast<uint32_t>(run), static_cast<uint32_t>(text.size()));
  }
  return out;
}

// The range must lie within `units`; only a zero count is checked, and gives an empty string
// whatever `start` is.
std::string TextUnits::join_units(size_t start, size_t count, std::string_view separator) const {
  std::string out;
  if (count == 0) return out;
  out.reserve(units[start + count - 1].second - units[start].first + separator.size() * count);
  out.append(unit(start));
  for (size_t k = 1; k < count; ++k) {
    out.append(separator);
    out.append(unit(start + k));
  }
  return out;
}

// Gives the size TextUnits::split would, without building the spans: "ab", separator, "c" is 2 by
// tokens and 4 by characters.
size_t count_key_units(std::string_view key, bool by_characters) noexcept {
  size_t n = 0;
  if (by_characters) {
    for (size_t i = 0; i < key.size(); i += fw::utf8::decode(key, i).len) ++n;
    return n;
  }
  bool in_run = false;
  for (char c : key) {
    if (c == '\0') {
      in_run = false;
    } else if (!in_run) {
      in_run = true;
      ++n;
    }
  }
  return n;
}

// Copies each unit, so the strings may outlive `key`.
std::vector<std::string> key_unit_strings(std::string_view key, bool by_characters) {
  const auto units = TextUnits::split(key, by_characters);
  std::vector<std::string> out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) out.emplace_back(units.unit(i));
  return out;
}

// The key "new", U+0000, "york" reads "new york" in spaced mode and "newyork" in compact mode.
std::string surface_form(std::string_view key, CandidateMode mode) {
  std::string out;
  out.reserve(key.size());
  switch (mode) {
    case CandidateMode::Characters:
      out.assign(key);
      break;
    case CandidateMode::CompactTokens:
      for (char c : key) if (c != '\0') out += c;
      break;
    default:
      for (char c : key) out += c == '\0' ? ' ' : c;
      break;
  }
  return out;
}

// Spaced keys are measured in tokens, the other modes in characters after separators are gone:
// "ab", separator, "c" is 2 when spaced and 3 when compact.
uint64_t surface_length(std::string_view key, CandidateMode mode) {
  if (mode != CandidateMode::Characters && mode != CandidateMode::CompactTokens) return count_key_units(key, false);
  return count_key_units(surface_form(key, mode), true);
}

}  // namespace lexical
