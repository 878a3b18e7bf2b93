// The audio settings' value rules: normalisation that repairs any stored value into a
// well-formed document, and the strict check replace input must pass.
#include "audio_settings/rules.h"

#include <set>

#include "base/utf8.h"
#include "unicode_text/unicode_text.h"

namespace library::audio_settings {

namespace {

// Both ends are included. NaN fails both comparisons and so lies in no range.
bool in_range(double x, double lo, double hi) { return x >= lo && x <= hi; }

// Nothing is clamped: a missing member, a wrong kind and an out-of-range number all give none, and
// the caller picks the fallback. A bgmVolume of 200 thus becomes the default 60, not 100.
std::optional<double> number_in(const Value* v, double lo, double hi) {
  if (!v) return std::nullopt;
  auto d = v->as_f64();
  if (!d || !in_range(*d, lo, hi)) return std::nullopt;
  return d;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The lenient counterpart of `is_valid_name_list`: a bad item is skipped where the strict check
// fails. What this returns must always pass that check.
std::vector<std::string> name_list(const Value* v, bool accept_narrator) {
  std::vector<std::string> out;
  if (!v || !v->is_array()) return out;
  std::set<std::string> taken;
  for (const auto& item : *v->as_array()) {
    // Counts accepted names, so skipped items do not use up the limit.
    if (out.size() == 1000) break;
    // Also proves that the item is a string, which the dereference on the next line relies on.
    if (!is_valid_text_value(item, false, 160)) continue;
    const std::string& s = *item.as_string();
    if (!accept_narrator && s == "NARRATOR") continue;
    // The first occurrence keeps its place: ["A", "B", "A"] gives ["A", "B"].
    if (!taken.insert(s).second) continue;
    out.push_back(s);
  }
  return out;
}

// Values may be empty but keys may not. An entry that fails either check is dropped and the rest
// are kept.
std::map<std::string, std::string> text_map(const Value* v) {
  std::map<std::string, std::string> out;
  if (!v || !v->is_object()) return out;
  for (const auto& m : *v->as_object()) {
    if (is_valid_text(m.key, false, 160) && is_valid_text_value(m.value, true, 128)) out[m.key] = *m.value.as_string();
  }
  return out;
}

// An unusable id only clears the id. The voice itself remains, so a character keeps its entry with
// no asset.
LocalVoice local_voice(const Value* v) {
  LocalVoice out;
  if (const Value* id = v ? v->get("referenceAssetId") : nullptr; id && is_valid_text_value(*id, false, 128)) {
    out.referenceAssetId = *id->as_string();
  }
  return out;
}

// Each entry is judged alone, so one bad speaker does not cost the others. The limits must match
// those in `valid_cast`: a caller sends a read document back as "expected", and replace refuses it
// if the strict check disagrees with what is produced here.
Cast normalize_cast(const Value& c) {
  Cast out;
  if (const Value* speech = c.get("speechBySpeaker"); speech && speech->is_object()) {
    for (const auto& m : *speech->as_object()) {
      if (!is_valid_text(m.key, false, 160)) continue;
      auto s = decode_speaker_speech(m.value);
      // The strict decoder and the speed rule both apply: {"execution": "local", "speed": 1.2} is
      // dropped, since "local" needs a speed of exactly 1.
      if (s && is_valid_speech(s->execution, s->speed)) out.speechBySpeaker[m.key] = std::move(*s);
    }
  }
  const Value* voice = c.get("localVoice");
  out.localVoice = local_voice(voice && voice->is_object() ? voice : nullptr);
  if (const Value* by = c.get("localVoiceByCharacter"); by && by->is_object()) {
    for (const auto& m : *by->as_object()) {
      if (is_valid_text(m.key, false, 160) && m.value.is_object()) out.localVoiceByCharacter[m.key] = local_voice(&m.value);
    }
  }
  if (const Value* cloud = c.get("cloudVoicesByLocale"); cloud && cloud->is_object()) {
    for (const auto& m : *cloud->as_object()) {
      if (!is_locale_key(m.key) || !m.value.is_object()) continue;
      CloudVoices cv;
      const Value* roles = m.value.get("roleVoiceCatalogIds");
      const Value* narrator = roles ? roles->get("NARRATOR") : nullptr;
      // Without a usable narrator the string stays empty, which the strict check accepts for this
      // member, so the locale and its characters are kept.
      if (narrator && is_valid_text_value(*narrator, true, 128)) cv.roleVoiceCatalogIds.narrator = *narrator->as_string();
      cv.characterVoiceCatalogIds = text_map(m.value.get("characterVoiceCatalogIds"));
      out.cloudVoicesByLocale[m.key] = std::move(cv);
    }
  }
  out.publicVoiceBySpeaker = text_map(c.get("publicVoiceBySpeaker"));
  // `text_map` lets empty values through for the catalog ids, but `valid_cast` wants a public
  // voice to be non-empty, so they are removed here.
  std::erase_if(out.publicVoiceBySpeaker, [](const auto& kv) { return kv.second.empty(); });
  out.speakerOrder = name_list(c.get("speakerOrder"), false);
  out.deliveryNotesOff = name_list(c.get("deliveryNotesOff"), true);
  return out;
}

// Unlike the other repairs this one is all or nothing: a single bad "extra" entry or an unknown
// word drops the whole cleanup instead of just that part.
std::optional<MixCleanup> normalize_cleanup(const Value* v) {
  if (!v || !v->is_object()) return std::nullopt;
  MixCleanup out;
  const Value* extra = v->get("extra");
  // A null "extra" counts as missing, but an array must hold 1 to 8 entries, so [] drops the
  // cleanup. Each entry may have up to 64 code points, a different unit from the UTF-16 lengths
  // used by `is_valid_text`.
  if (extra && !extra->is_null()) {
    if (!extra->is_array() || extra->as_array()->empty() || extra->as_array()->size() > 8) return std::nullopt;
    for (const auto& e : *extra->as_array()) {
      if (!e.is_string() || e.as_string()->empty() || text::code_points(*e.as_string()) > 64) return std::nullopt;
      out.extra.push_back(*e.as_string());
    }
  }
  // Read after "extra" because the word "plain" is accepted only when extras were collected.
  // {"standard": "plain"} alone gives no cleanup, while "off" and "compressed" stand without any.
  const Value* standard = v->get("standard");
  if (!standard || !standard->is_string()) return std::nullopt;
  const std::string& word = *standard->as_string();
  if (word == "off") {
    out.standard = CleanupMode::off;
  } else if (word == "compressed") {
    out.standard = CleanupMode::compressed;
  } else if (word == "plain" && !out.extra.empty()) {
    out.standard = CleanupMode::plain;
  } else {
    return std::nullopt;
  }
  return out;
}

// A setting that is out of range or of the wrong kind becomes unset while the block survives:
// {"gain": 2, "pan": 10} keeps only pan.
MixBlock normalize_block(const Value& b) {
  MixBlock out;
  out.gapBeforeSec = number_in(b.get("gapBeforeSec"), -30, 30);
  out.gain = number_in(b.get("gain"), 0, 1.5);
  out.fadeInSec = number_in(b.get("fadeInSec"), 0, 30);
  out.fadeOutSec = number_in(b.get("fadeOutSec"), 0, 30);
  out.pan = number_in(b.get("pan"), -100, 100);
  // `as_bool` already gives none for another kind, so no separate check is needed.
  if (const Value* loop = b.get("loop")) out.loop = loop->as_bool();
  if (const Value* end = b.get("endBlockId"); end && is_valid_text_value(*end, false, 128)) out.endBlockId = *end->as_string();
  out.duckGain = number_in(b.get("duckGain"), 0, 1);
  out.duckAttackSec = number_in(b.get("duckAttackSec"), 0, 10);
  out.duckReleaseSec = number_in(b.get("duckReleaseSec"), 0, 10);
  return out;
}

Mix normalize_mix(const Value& m) {
  Mix out;
  // Entries outside the range are dropped, not clamped. Empty keys are allowed here and in
  // `flag_map`, as in `valid_mix`, whereas block keys must be non-empty.
  auto number_map = [&](const char* key, double lo, double hi) {
    std::map<std::string, double> r;
    if (const Value* v = m.get(key); v && v->is_object()) {
      for (const auto& e : *v->as_object()) {
        if (auto d = number_in(&e.value, lo, hi); d && is_valid_text(e.key, true, 160)) r[e.key] = *d;
      }
    }
    return r;
  };
  auto flag_map = [&](const char* key) {
    std::map<std::string, bool> r;
    if (const Value* v = m.get(key); v && v->is_object()) {
      for (const auto& e : *v->as_object()) {
        if (e.value.is_bool() && is_valid_text(e.key, true, 160)) r[e.key] = *e.value.as_bool();
      }
    }
    return r;
  };
  out.charVolume = number_map("charVolume", 0, 150);
  out.charPan = number_map("charPan", -100, 100);
  // The fallbacks here repeat the member initialisers of `Mix`; change both together.
  out.bgmVolume = number_in(m.get("bgmVolume"), 0, 100).value_or(60);
  const Value* ducking = m.get("ducking");
  out.ducking = ducking && ducking->is_bool() ? *ducking->as_bool() : true;
  out.muted = flag_map("muted");
  out.solo = flag_map("solo");
  out.masterVolume = number_in(m.get("masterVolume"), 0, 150).value_or(100);
  out.gapSec = number_in(m.get("gapSec"), 0, 10).value_or(0.3);
  if (const Value* blocks = m.get("blockSettings"); blocks && blocks->is_object()) {
    for (const auto& e : *blocks->as_object()) {
      if (is_valid_text(e.key, false, 160) && e.value.is_object()) out.blockSettings[e.key] = normalize_block(e.value);
    }
  }
  const Value* loudness = m.get("loudnessTarget");
  const std::string* lw = loudness ? loudness->as_string() : nullptr;
  if (lw && (*lw == "none" || *lw == "drama" || *lw == "podcast")) {
    out.loudnessTarget = *lw;
  } else {
    // Consulted only when "loudnessTarget" is missing or unknown: a "normalize" of exactly false
    // selects "none", and true, another kind or no member at all selects "podcast". `mix_value`
    // never writes this key, so a stored mix that has it is rewritten on load.
    const Value* normalize = m.get("normalize");
    out.loudnessTarget = normalize && normalize->as_bool() == std::optional<bool>(false) ? "none" : "podcast";
  }
  const Value* format = m.get("format");
  const std::string* fw_ = format ? format->as_string() : nullptr;
  // The match is exact and case-sensitive, so "MP3" falls back to "m4a".
  out.format = fw_ && (*fw_ == "flac" || *fw_ == "m4a" || *fw_ == "mp3" || *fw_ == "wav") ? *fw_ : "m4a";
  out.cleanup = normalize_cleanup(m.get("cleanup"));
  return out;
}

// Unset members pass. `loop` has no test because either boolean is acceptable. The ranges repeat
// those of `normalize_block` and must change with them.
bool valid_block(const MixBlock& b) {
  auto in = [](const std::optional<double>& v, double lo, double hi) { return !v || in_range(*v, lo, hi); };
  return in(b.gapBeforeSec, -30, 30) && in(b.gain, 0, 1.5) && in(b.fadeInSec, 0, 30) && in(b.fadeOutSec, 0, 30) &&
         in(b.pan, -100, 100) && in(b.duckGain, 0, 1) && in(b.duckAttackSec, 0, 10) && in(b.duckReleaseSec, 0, 10) &&
         (!b.endBlockId || is_valid_text(*b.endBlockId, false, 128));
}

bool valid_mix(const Mix& m) {
  for (const auto& [k, v] : m.charVolume) {
    if (!is_valid_text(k, true, 160) || !in_range(v, 0, 150)) return false;
  }
  for (const auto& [k, v] : m.charPan) {
    if (!is_valid_text(k, true, 160) || !in_range(v, -100, 100)) return false;
  }
  if (!in_range(m.bgmVolume, 0, 100) || !in_range(m.masterVolume, 0, 150) || !in_range(m.gapSec, 0, 10)) return false;
  // Only the keys need checking, as the values are already booleans.
  for (const auto* flags : {&m.muted, &m.solo}) {
    for (const auto& [k, v] : *flags) {
      if (!is_valid_text(k, true, 160)) return false;
    }
  }
  for (const auto& [k, b] : m.blockSettings) {
    if (!is_valid_text(k, false, 160) || !valid_block(b)) return false;
  }
  const auto& l = m.loudnessTarget;
  const auto& f = m.format;
  // Both word lists also appear in `normalize_mix`. A word added only here would pass replace and
  // then be turned into the fallback when the file is loaded again.
  return (l == "none" || l == "drama" || l == "podcast") && (f == "flac" || f == "m4a" || f == "mp3" || f == "wav");
}

bool valid_cast(const Cast& c) {
  for (const auto& [k, s] : c.speechBySpeaker) {
    if (!is_valid_text(k, false, 160) || !is_valid_speech(s.execution, s.speed)) return false;
  }
  if (c.localVoice.referenceAssetId && !is_valid_text(*c.localVoice.referenceAssetId, false, 128)) return false;
  for (const auto& [k, v] : c.localVoiceByCharacter) {
    if (!is_valid_text(k, false, 160) || (v.referenceAssetId && !is_valid_text(*v.referenceAssetId, false, 128))) {
      return false;
    }
  }
  for (const auto& [k, v] : c.cloudVoicesByLocale) {
    // The narrator and the character ids may be empty, meaning the entry exists without a voice
    // chosen; a public voice below may not.
    if (!is_locale_key(k) || !is_valid_text(v.roleVoiceCatalogIds.narrator, true, 128)) return false;
    for (const auto& [ck, cv] : v.characterVoiceCatalogIds) {
      if (!is_valid_text(ck, false, 160) || !is_valid_text(cv, true, 128)) return false;
    }
  }
  for (const auto& [k, v] : c.publicVoiceBySpeaker) {
    if (!is_valid_text(k, false, 160) || !is_valid_text(v, false, 128)) return false;
  }
  return is_valid_name_list(c.speakerOrder, false) && is_valid_name_list(c.deliveryNotesOff, true);
}

}  // namespace

bool is_valid_text(std::string_view s, bool allow_empty, size_t max_units) {
  // Validity comes first because the length count and the decoding loop below work on well-formed
  // UTF-8.
  if (!fw::utf8::is_valid(s)) return false;
  if (s.empty()) return allow_empty;
  // The limit counts UTF-16 units, so a character beyond U+FFFF counts as two: a 24-unit filter
  // key holds at most twelve of them.
  if (fw::utf8::utf16_length(s) > max_units) return false;
  for (size_t i = 0; i < s.size();) {
    const auto d = fw::utf8::decode(s, i);
    // Refuses the C0 controls, DEL and the C1 controls, so a tab or line break makes the text
    // invalid.
    if (d.cp <= 0x1F || (d.cp >= 0x7F && d.cp <= 0x9F)) return false;
    i += d.len;
  }
  return true;
}

bool is_valid_text_value(const Value& value, bool allow_empty, size_t max_units) {
  const auto* s = value.as_string();
  return s && is_valid_text(*s, allow_empty, max_units);
}

bool is_locale_key(std::string_view text) {
  const size_t dash = text.find('-');
  // Without a dash `find` returns npos and `substr` takes the whole text. "en", "en-US" and
  // "es-419" pass; "en-" fails on its empty second part, and "zh-Hant-TW" because everything after
  // the first dash must be 2 to 4 letters or digits.
  const std::string_view first = text.substr(0, dash);
  if (first.size() < 2 || first.size() > 3) return false;
  for (const char c : first) {
    if (!is_ascii_letter(c)) return false;
  }
  if (dash == std::string_view::npos) return true;
  const std::string_view second = text.substr(dash + 1);
  if (second.size() < 2 || second.size() > 4) return false;
  for (const char c : second) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c)) return false;
  }
  return true;
}

bool is_engine_id(std::string_view t) {
  if (t.empty() || t.size() > 80) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || is_ascii_digit(c); };
  // The first character must be a lowercase letter or digit; dashes and dots are allowed only
  // after it. `t[0]` is valid because empty text was refused above.
  if (!lower_or_digit(t[0])) return false;
  for (const char c : t.substr(1)) {
    if (!lower_or_digit(c) && c != '-' && c != '.') return false;
  }
  // Only the exact word is reserved: "cloud" is refused, "cloud-2" is not.
  for (const char* reserved : {"auto", "fast", "local", "cloud", "claude", "chatgpt", "standard", "advanced"}) {
    if (t == reserved) return false;
  }
  return true;
}

bool is_valid_speech(std::string_view execution, double speed) {
  if (!in_range(speed, 0.5, 2)) return false;
  // Has to be tested before `is_engine_id`, which refuses "local" as a reserved word.
  if (execution == "local") return speed == 1;
  if (!is_engine_id(execution)) return false;
  if (execution == "eleven-v4") return speed == 1;
  return true;
}

Settings normalize_settings(const Value& value) {
  // Static so that the reference `doc` stays valid, and `value` is used in place without a copy.
  // Anything but an object is treated as an empty document, so this function has no failure path.
  static const Value empty = Value::object();
  const Value& doc = value.is_object() ? value : empty;
  Settings out;
  if (const Value* c = doc.get("cast"); c && c->is_object()) out.cast = normalize_cast(*c);
  if (const Value* mixes = doc.get("mixByDocumentId"); mixes && mixes->is_object()) {
    for (const auto& m : *mixes->as_object()) {
      if (is_valid_text(m.key, false, 128) && m.value.is_object()) out.mixByDocumentId[m.key] = normalize_mix(m.value);
    }
  }
  if (const Value* filters = doc.get("filters"); filters && filters->is_object()) {
    for (const auto& m : *filters->as_object()) {
      // A filter is kept whole or dropped: its key may have up to 24 units and its value must be
      // an object, whose content is not examined.
      if (is_valid_text(m.key, false, 24) && m.value.is_object()) out.filters.insert_or_assign(m.key, m.value);
    }
  }
  return out;
}

bool is_valid_name_list(const std::vector<std::string>& list, bool accept_narrator) {
  // Exactly 1000 names pass and 1001 fail, the same bound at which `name_list` stops collecting.
  if (list.size() > 1000) return false;
  std::set<std::string> seen;
  for (const auto& s : list) {
    if (!is_valid_text(s, false, 160) || (!accept_narrator && s == "NARRATOR")) return false;
    if (!seen.insert(s).second) return false;
  }
  return true;
}

// Expects a document that `decode_settings` has already accepted, so kinds are settled and only
// ranges, keys and words remain. No cast is valid, as are empty maps.
bool is_valid_settings(const Settings& s) {
  if (s.cast && !valid_cast(*s.cast)) return false;
  for (const auto& [k, m] : s.mixByDocumentId) {
    if (!is_valid_text(k, false, 128) || !valid_mix(m)) return false;
  }
  for (const auto& [k, v] : s.filters) {
    if (!is_valid_text(k, false, 24) || !v.is_object()) return false;
  }
  return true;
}

}  // namespace library::audio_settings
