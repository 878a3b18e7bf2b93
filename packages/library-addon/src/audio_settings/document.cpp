// The audio settings document: its strict decoder (fields, kinds, cleanup words), its pretty
// stored text and its value form.
#include "audio_settings/document.h"

#include <initializer_list>
#include <string_view>

#include "errors/error_code.h"
#include "json/writer.h"

namespace library::audio_settings {

namespace {

// The member values of a record in table order (nullptr when missing), from its object
// form (every key must be declared) or its array form (at least min_array values).
std::optional<std::vector<const Value*>> fields(const Value& v, std::initializer_list<std::string_view> names,
                                                size_t min_array) {
  // Starting from all nullptr lets one result serve both forms: whatever the input leaves out
  // stays nullptr for the caller to judge. The pointers lead into `v`, so that value must outlive
  // the returned vector.
  std::vector<const Value*> out(names.size(), nullptr);
  if (const auto* arr = v.as_array()) {
    // Values are matched by position, so only a tail can be left out of the array form. With
    // twelve names and a minimum of 11, eleven values leave slot 11 nullptr, while ten or thirteen
    // values refuse the record.
    if (arr->size() < min_array || arr->size() > names.size()) return std::nullopt;
    for (size_t i = 0; i < arr->size(); ++i) out[i] = &(*arr)[i];
    return out;
  }
  const auto* obj = v.as_object();
  if (!obj) return std::nullopt;
  // The object form does not look at `min_array`: an absent key just leaves its slot nullptr, and
  // the calling decoder has to check it. `i` ends as the slot of the matching name, or as
  // `names.size()` for an undeclared key. If a key is met twice, the later value takes the slot.
  for (const auto& m : *obj) {
    size_t i = 0;
    for (const auto name : names) {
      if (name == m.key) break;
      ++i;
    }
    if (i == names.size()) return std::nullopt;
    out[i] = &m.value;
  }
  return out;
}

// The three scalar helpers take a pointer so that a slot from `fields` can be passed straight in.
// A missing member and a value of the wrong kind both come out as none.
std::optional<double> number(const Value* v) { return v ? v->as_f64() : std::nullopt; }
std::optional<bool> flag(const Value* v) { return v ? v->as_bool() : std::nullopt; }
std::optional<std::string> string(const Value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return *v->as_string();
}

// All or nothing: one entry that `decode` refuses refuses the whole map, and so does a missing
// member or JSON null. An empty object is a valid empty map.
template <class T, class F>
std::optional<std::map<std::string, T>> map_of(const Value* v, F&& decode) {
  if (!v || !v->is_object()) return std::nullopt;
  std::map<std::string, T> out;
  for (const auto& m : *v->as_object()) {
    auto item = decode(&m.value);
    if (!item) return std::nullopt;
    out.insert_or_assign(m.key, std::move(*item));
  }
  return out;
}

// An empty array gives an empty list, while a single item that is not a string refuses the whole
// list.
std::optional<std::vector<std::string>> string_list(const Value* v) {
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *v->as_array()) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(*item.as_string());
  }
  return out;
}

std::optional<CleanupMode> mode_word(std::string_view w) {
  if (w == "off") return CleanupMode::off;
  if (w == "plain") return CleanupMode::plain;
  if (w == "compressed") return CleanupMode::compressed;
  return std::nullopt;
}

// The word may come bare or as the only key of an object with a null value: "plain" and {"plain":
// null} both give `CleanupMode::plain`, and {"plain": 1} is refused. The size is tested first, so
// `begin()` is read only when there is a member.
std::optional<CleanupMode> cleanup_mode(const Value* v) {
  if (!v) return std::nullopt;
  if (const auto* s = v->as_string()) return mode_word(*s);
  if (const auto* o = v->as_object()) {
    if (o->size() != 1 || !o->begin()->value.is_null()) return std::nullopt;
    return mode_word(o->begin()->key);
  }
  return std::nullopt;
}

// Optional member: missing or null give none; otherwise decode must succeed.
template <class T, class F>
bool optional_member(const Value* v, std::optional<T>& out, F&& decode) {
  // `out` is not written on this path, so the caller's empty optional stays empty and null cannot
  // be told from missing afterwards.
  if (!v || v->is_null()) return true;
  auto item = decode(v);
  if (!item) return false;
  out = std::move(*item);
  return true;
}

// {} and [null] both decode to a voice without an id, but [] is refused because the array form
// needs its one value.
std::optional<LocalVoice> local_voice(const Value* v) {
  if (!v) return std::nullopt;
  auto f = fields(*v, {"referenceAssetId"}, 1);
  if (!f) return std::nullopt;
  LocalVoice out;
  if (!optional_member((*f)[0], out.referenceAssetId, string)) return std::nullopt;
  return out;
}

std::optional<CloudVoices> cloud_voices(const Value* v) {
  if (!v) return std::nullopt;
  auto f = fields(*v, {"roleVoiceCatalogIds", "characterVoiceCatalogIds"}, 2);
  // The object form can leave out either member, so this test has to come before slot 0 is
  // dereferenced below.
  if (!f || !(*f)[0] || !(*f)[1]) return std::nullopt;
  // NARRATOR is the only declared role, so any other key in this object refuses the whole
  // document.
  auto roles = fields(*(*f)[0], {"NARRATOR"}, 1);
  if (!roles) return std::nullopt;
  auto narrator = string((*roles)[0]);
  auto characters = map_of<std::string>((*f)[1], string);
  if (!narrator || !characters) return std::nullopt;
  return CloudVoices{RoleVoices{std::move(*narrator)}, std::move(*characters)};
}

// The minimum equals the number of names, so the array form must spell out all ten settings, with
// null for the unset ones. The object form may name only those it sets. Just the kinds are checked
// here; ranges are left to `is_valid_settings`.
std::optional<MixBlock> mix_block(const Value* v) {
  if (!v) return std::nullopt;
  auto f = fields(*v,
                  {"gapBeforeSec", "gain", "fadeInSec", "fadeOutSec", "pan", "loop", "endBlockId", "duckGain",
                   "duckAttackSec", "duckReleaseSec"},
                  10);
  if (!f) return std::nullopt;
  MixBlock b;
  const auto& x = *f;
  // Slot numbers follow the name list above, so x[5] is "loop". A name inserted in the middle
  // shifts each later slot here and each later position of the array form.
  if (!optional_member(x[0], b.gapBeforeSec, number) || !optional_member(x[1], b.gain, number) ||
      !optional_member(x[2], b.fadeInSec, number) || !optional_member(x[3], b.fadeOutSec, number) ||
      !optional_member(x[4], b.pan, number) || !optional_member(x[5], b.loop, flag) ||
      !optional_member(x[6], b.endBlockId, string) || !optional_member(x[7], b.duckGain, number) ||
      !optional_member(x[8], b.duckAttackSec, number) || !optional_member(x[9], b.duckReleaseSec, number)) {
    return std::nullopt;
  }
  return b;
}

std::optional<MixCleanup> mix_cleanup(const Value* v) {
  if (!v) return std::nullopt;
  auto f = fields(*v, {"standard", "extra"}, 1);
  if (!f) return std::nullopt;
  // `cleanup_mode` gives none for nullptr, which makes "standard" required in the object form too.
  auto mode = cleanup_mode((*f)[0]);
  if (!mode) return std::nullopt;
  MixCleanup out{*mode, {}};
  // Only a missing "extra" is skipped. JSON null reaches `string_list` and is refused, unlike
  // members that go through `optional_member`.
  if ((*f)[1]) {
    auto extra = string_list((*f)[1]);
    if (!extra) return std::nullopt;
    out.extra = std::move(*extra);
  }
  return out;
}

std::optional<Mix> mix(const Value* v) {
  if (!v) return std::nullopt;
  auto f = fields(*v,
                  {"charVolume", "charPan", "bgmVolume", "ducking", "muted", "solo", "masterVolume", "gapSec",
                   "blockSettings", "loudnessTarget", "format", "cleanup"},
                  11);
  if (!f) return std::nullopt;
  const auto& x = *f;
  // The first eleven members are required. Each helper returns none for nullptr, so the single
  // test below covers missing, null and wrongly typed members alike.
  auto char_volume = map_of<double>(x[0], number);
  auto char_pan = map_of<double>(x[1], number);
  auto bgm = number(x[2]);
  auto ducking = flag(x[3]);
  auto muted = map_of<bool>(x[4], flag);
  auto solo = map_of<bool>(x[5], flag);
  auto master = number(x[6]);
  auto gap = number(x[7]);
  auto blocks = map_of<MixBlock>(x[8], mix_block);
  auto loudness = string(x[9]);
  auto format = string(x[10]);
  if (!char_volume || !char_pan || !bgm || !ducking || !muted || !solo || !master || !gap || !blocks || !loudness ||
      !format) {
    return std::nullopt;
  }
  // Initialisation is positional and must follow the member order of `Mix`. Neighbours such as
  // charVolume and charPan, or muted and solo, share a type, so a swap would still compile and
  // exchange their values.
  Mix out{std::move(*char_volume), std::move(*char_pan), *bgm,     *ducking, std::move(*muted),
          std::move(*solo),        *master,                *gap,     std::move(*blocks),
          std::move(*loudness),    std::move(*format),     std::nullopt};
  if (!optional_member(x[11], out.cleanup, mix_cleanup)) return std::nullopt;
  return out;
}

std::optional<Cast> cast(const Value* v) {
  if (!v) return std::nullopt;
  auto f = fields(*v,
                  {"speechBySpeaker", "localVoice", "localVoiceByCharacter", "cloudVoicesByLocale",
                   "publicVoiceBySpeaker", "speakerOrder", "deliveryNotesOff"},
                  4);
  if (!f) return std::nullopt;
  const auto& x = *f;
  // The lambda bridges the pointer that `map_of` passes to the reference that
  // `decode_speaker_speech` takes.
  auto speech = map_of<SpeakerSpeech>(x[0], [](const Value* s) {
    return s ? decode_speaker_speech(*s) : std::nullopt;
  });
  auto voice = local_voice(x[1]);
  auto by_character = map_of<LocalVoice>(x[2], local_voice);
  auto cloud = map_of<CloudVoices>(x[3], cloud_voices);
  // These four are required. A null "localVoice" fails as well, since null is neither an array nor
  // an object; a voice without an id is written {}.
  if (!speech || !voice || !by_character || !cloud) return std::nullopt;
  Cast out{std::move(*speech), std::move(*voice), std::move(*by_character), std::move(*cloud), {}, {}, {}};
  // The last three members may be missing, which leaves an empty container, but null is refused.
  // `cast_value` omits them when empty, so its output decodes back to an equal cast.
  if (x[4]) {
    auto pub = map_of<std::string>(x[4], string);
    if (!pub) return std::nullopt;
    out.publicVoiceBySpeaker = std::move(*pub);
  }
  if (x[5]) {
    auto order = string_list(x[5]);
    if (!order) return std::nullopt;
    out.speakerOrder = std::move(*order);
  }
  if (x[6]) {
    auto off = string_list(x[6]);
    if (!off) return std::nullopt;
    out.deliveryNotesOff = std::move(*off);
  }
  return out;
}

// The words must stay in step with `mode_word`, which reads them from replace input, and with
// `normalize_cleanup`, which reads them from the stored file.
const char* mode_text(CleanupMode m) {
  switch (m) {
    case CleanupMode::off: return "off";
    case CleanupMode::plain: return "plain";
    case CleanupMode::compressed: return "compressed";
  }
  // Reached only by a value outside the three enumerators; without it the function would end
  // without a return for such a value.
  return "off";
}

Value strings_value(const std::vector<std::string>& list) {
  fw::json::Array out;
  for (const auto& s : list) out.emplace_back(s);
  return Value(std::move(out));
}

template <class T, class F>
Value map_value(const std::map<std::string, T>& m, F&& to_value) {
  fw::json::Object out;
  for (const auto& [k, v] : m) out.insert(k, to_value(v));
  return Value(std::move(out));
}

Value local_voice_value(const LocalVoice& v) {
  fw::json::Object o;
  if (v.referenceAssetId) o.insert("referenceAssetId", *v.referenceAssetId);
  return Value(std::move(o));
}

Value block_value(const MixBlock& b) {
  fw::json::Object o;
  // `put` tests whether a member is set, not its value, so a gain of 0 or a loop of false is still
  // written. A block with only gain set to 0.5 becomes {"gain": 0.5}.
  auto put = [&](const char* key, const auto& member) {
    if (member) o.insert(key, Value(*member));
  };
  put("gapBeforeSec", b.gapBeforeSec);
  put("gain", b.gain);
  put("fadeInSec", b.fadeInSec);
  put("fadeOutSec", b.fadeOutSec);
  put("pan", b.pan);
  put("loop", b.loop);
  put("endBlockId", b.endBlockId);
  put("duckGain", b.duckGain);
  put("duckAttackSec", b.duckAttackSec);
  put("duckReleaseSec", b.duckReleaseSec);
  return Value(std::move(o));
}

// The keys must be ones that `mix` declares. Otherwise a document taken from a reply would be
// refused when the caller sends it back as "expected".
Value mix_value(const Mix& m) {
  auto num = [](double d) { return Value(d); };
  auto boolean = [](bool b) { return Value(b); };
  fw::json::Object o;
  o.insert("charVolume", map_value(m.charVolume, num));
  o.insert("charPan", map_value(m.charPan, num));
  o.insert("bgmVolume", m.bgmVolume);
  o.insert("ducking", m.ducking);
  o.insert("muted", map_value(m.muted, boolean));
  o.insert("solo", map_value(m.solo, boolean));
  o.insert("masterVolume", m.masterVolume);
  o.insert("gapSec", m.gapSec);
  o.insert("blockSettings", map_value(m.blockSettings, block_value));
  o.insert("loudnessTarget", m.loudnessTarget);
  o.insert("format", m.format);
  if (m.cleanup) {
    fw::json::Object c;
    c.insert("standard", mode_text(m.cleanup->standard));
    if (!m.cleanup->extra.empty()) c.insert("extra", strings_value(m.cleanup->extra));
    o.insert("cleanup", Value(std::move(c)));
  }
  return Value(std::move(o));
}

Value cast_value(const Cast& c) {
  fw::json::Object o;
  o.insert("speechBySpeaker", map_value(c.speechBySpeaker, [](const SpeakerSpeech& s) {
             fw::json::Object so;
             so.insert("execution", s.execution);
             so.insert("speed", s.speed);
             return Value(std::move(so));
           }));
  o.insert("localVoice", local_voice_value(c.localVoice));
  o.insert("localVoiceByCharacter", map_value(c.localVoiceByCharacter, local_voice_value));
  o.insert("cloudVoicesByLocale", map_value(c.cloudVoicesByLocale, [](const CloudVoices& cv) {
             fw::json::Object co;
             fw::json::Object roles;
             roles.insert("NARRATOR", cv.roleVoiceCatalogIds.narrator);
             co.insert("roleVoiceCatalogIds", Value(std::move(roles)));
             co.insert("characterVoiceCatalogIds",
                       map_value(cv.characterVoiceCatalogIds, [](const std::string& s) { return Value(s); }));
             return Value(std::move(co));
           }));
  // Empty containers are left out. `load_settings` compares this form with the stored one, so a
  // stored "speakerOrder": [] counts as a difference and causes a rewrite.
  if (!c.publicVoiceBySpeaker.empty()) {
    o.insert("publicVoiceBySpeaker", map_value(c.publicVoiceBySpeaker, [](const std::string& s) { return Value(s); }));
  }
  if (!c.speakerOrder.empty()) o.insert("speakerOrder", strings_value(c.speakerOrder));
  if (!c.deliveryNotesOff.empty()) o.insert("deliveryNotesOff", strings_value(c.deliveryNotesOff));
  return Value(std::move(o));
}

}  // namespace

// Both members are required in either form, so {"execution": "local"} is refused. Normalisation
// calls this too, which means a stored entry with an undeclared member is dropped there.
std::optional<SpeakerSpeech> decode_speaker_speech(const Value& value) {
  auto f = fields(value, {"execution", "speed"}, 2);
  if (!f) return std::nullopt;
  auto execution = string((*f)[0]);
  auto speed = number((*f)[1]);
  if (!execution || !speed) return std::nullopt;
  return SpeakerSpeech{std::move(*execution), *speed};
}

std::optional<Settings> decode_settings(const Value& value) {
  auto f = fields(value, {"cast", "mixByDocumentId", "filters"}, 2);
  // "cast" must be present but may be null, meaning no cast. A missing "mixByDocumentId" needs no
  // test here because `map_of` refuses nullptr.
  if (!f || !(*f)[0]) return std::nullopt;
  Settings out;
  if (!(*f)[0]->is_null()) {
    auto c = cast((*f)[0]);
    if (!c) return std::nullopt;
    out.cast = std::move(*c);
  }
  auto mixes = map_of<Mix>((*f)[1], mix);
  if (!mixes) return std::nullopt;
  out.mixByDocumentId = std::move(*mixes);
  // Filters may be missing but not null. Their values are copied without a look at their kind;
  // `is_valid_settings` later insists that each is an object.
  if (const Value* filters = (*f)[2]) {
    if (!filters->is_object()) return std::nullopt;
    for (const auto& m : *filters->as_object()) out.filters.insert_or_assign(m.key, m.value);
  }
  return out;
}

bool operator==(const Settings& a, const Settings& b) {
  if (a.cast != b.cast || a.mixByDocumentId != b.mixByDocumentId || a.filters.size() != b.filters.size()) return false;
  // The sizes were found equal above, so `ib` cannot run past its end. Both maps are sorted by
  // key, so equal maps meet the same key at each step.
  for (auto ia = a.filters.begin(), ib = b.filters.begin(); ia != a.filters.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !same_json(ia->second, ib->second)) return false;
  }
  return true;
}

Value settings_to_value(const Settings& s) {
  fw::json::Object o;
  // The key is written even without a cast, because `decode_settings` refuses a document that
  // lacks it.
  o.insert("cast", s.cast ? cast_value(*s.cast) : Value(nullptr));
  o.insert("mixByDocumentId", map_value(s.mixByDocumentId, mix_value));
  if (!s.filters.empty()) o.insert("filters", map_value(s.filters, [](const Value& v) { return sorted_keys(v); }));
  return Value(std::move(o));
}

std::string write_settings_json(const Settings& settings) {
  std::string out;
  fw::json::write_pretty(settings_to_value(settings), out);
  return out;
}

}  // namespace library::audio_settings
