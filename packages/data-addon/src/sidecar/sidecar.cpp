// Normalisation of the plotline and canvas files. Every duplicate and reference test goes
// through a hash set of what was accepted before, so a file of n entries costs O(n) however
// it is damaged.
#include "sidecar/sidecar.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "file_write/relative_path.h"
#include "json/reader.h"
#include "formats/text.h"
#include "base/utf8.h"
#include "base/shared_names.h"

namespace data::sidecar {

namespace {

// A source outside this list is left off its relationship, which is otherwise kept. The match is
// exact, with no trimming and no change of letter case, so "Backlink" is not taken for "backlink".
constexpr std::array<std::string_view, 6> kRelationshipSources = {
    "mapPin", "backlink", "bodyMention", "aiCandidate", "manualRelation", "fieldReference"};

// These limits count UTF-16 units, not bytes, so a character outside the basic plane counts as
// two. Going over the label or period limit shortens the text. Going over one of the others
// rejects the text, and the caller then drops the entry, falls back to a default or leaves the
// member null or out.
constexpr size_t kIdLimit = 64;
constexpr size_t kFileNameLimit = 256;
constexpr size_t kLaneNameLimit = 80;
constexpr size_t kBeatTitleLimit = 200;
constexpr size_t kLabelLimit = 40;
constexpr size_t kPeriodLimit = 120;

bool is_blank(std::string_view s) noexcept { return text::trim(s).empty(); }

bool is_hex(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// "#" followed only by hexadecimal digits, with a total length in [min, max] bytes.
bool is_hex_colour(std::string_view s, size_t min, size_t max) noexcept {
  // The size test comes first because front() needs a non-empty text, so min must be at least 1.
  // The length includes the "#": with 4 and 9, "#fff" (4 bytes) passes and "#ff" (3 bytes) does
  // not.
  if (s.size() < min || s.size() > max || s.front() != '#') return false;
  for (size_t i = 1; i < s.size(); ++i)
    if (!is_hex(s[i])) return false;
  return true;
}

// The whole text as one JSON value; null when it does not parse.
json::Value parse_text(std::string_view text) {
  auto parsed = json::parse(text);
  // A null value is not an object, so object_or_empty turns it into an empty root and the parsers
  // go on to produce their defaults. Unparsable text therefore needs no path of its own.
  if (!parsed) return json::Value();
  return std::move(*parsed);
}

// The result refers either into `value` or to a static empty object, so it must not be used after
// `value` is gone.
const json::Object& object_or_empty(const json::Value& value) {
  static const json::Object kEmpty;
  const json::Object* o = value.as_object();
  return o ? *o : kEmpty;
}

const json::Value* member(const json::Object& object, std::string_view key) { return object.find(key); }

// Gives 0 for a missing member, a wrong type, a fraction or a number out of range, so a stored 0
// and a damaged value look the same afterwards.
uint64_t safe_or_zero(const json::Object& object, std::string_view key) {
  return safe_integer(member(object, key)).value_or(0);
}

// An absent reference is written as a null member rather than left out. That gives a cleaned lane
// the same nine members whatever the file held, which members_of relies on when it compares an
// object with kLaneKeys.
json::Value text_or_null(std::optional<std::string> text) {
  return text ? json::Value(std::move(*text)) : json::Value();
}

// "a.md.md" gives "a", ".md" the empty text.
std::string strip_md_suffixes(std::string_view name) {
  while (name.size() >= 3 && name.substr(name.size() - 3) == ".md") name.remove_suffix(3);
  return std::string(name);
}

struct PairHash {
  size_t operator()(const std::pair<std::string, std::string>& p) const noexcept {
    const size_t a = std::hash<std::string>{}(p.first);
    const size_t b = std::hash<std::string>{}(p.second);
    // Shifting and adding makes the hash depend on the order of the two halves. A bare a ^ b would
    // give 0 whenever both texts are equal, and the same value for a pair and its reverse.
    // Collisions cost only time, since the set still compares the pairs themselves.
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

// ---- Plotline ---------------------------------------------------------------------------

json::Array parse_lanes(const json::Object& root, std::unordered_set<std::string>& lane_ids) {
  // Builds the kept lanes in file order and fills `lane_ids` with their ids, which parse_beats and
  // fix_lane_references use afterwards. The first lane with a given id or folder name wins, and a
  // later one is dropped whole.
  json::Array lanes;
  const json::Value* v = member(root, "lanes");
  const json::Array* items = v ? v->as_array() : nullptr;
  if (!items) return lanes;
  lanes.reserve(items->size());
  std::unordered_set<std::string> folder_names;
  folder_names.reserve(items->size());
  lane_ids.reserve(items->size());
  for (const json::Value& item : *items) {
    const json::Object* lane = item.as_object();
    if (!lane) continue;
    auto id = text_field(*lane, "id", kIdLimit);
    if (!id || !is_valid_path_segment(*id)) continue;
    auto folder = text_field(*lane, "folderName", kFileNameLimit);
    if (!folder || !is_valid_path_segment(*folder)) continue;
    // Both sets are tested before either is changed. If the id went in first, a lane rejected for
    // its folder name would leave its id behind, and beats naming that id would be kept without a
    // lane.
    if (lane_ids.contains(*id) || folder_names.contains(*folder)) continue;
    lane_ids.insert(*id);
    folder_names.insert(*folder);

    json::Object out;
    out.reserve(9);
    out.append_new("id", *id);
    auto name = text_field(*lane, "name", kLaneNameLimit);
    // The folder name is copied here and moved on the next line, so these two must keep their
    // order. The order of the append_new calls is also the member order that kLaneKeys repeats.
    out.append_new("name", name ? std::move(*name) : *folder);
    out.append_new("folderName", std::move(*folder));
    const json::Value* colour = member(*lane, "color");
    const std::string* colour_text = colour ? colour->as_string() : nullptr;
    out.append_new("color", colour_text && is_hex_colour(*colour_text, 4, 9) ? *colour_text
                                                                              : std::string(kDefaultLaneColor));
    out.append_new("createdAt", safe_or_zero(*lane, "createdAt"));
    out.append_new("updatedAt", safe_or_zero(*lane, "updatedAt"));
    out.append_new("parentLaneId", text_or_null(text_field(*lane, "parentLaneId", kIdLimit)));
    out.append_new("forkAtBeatId", text_or_null(text_field(*lane, "forkAtBeatId", kIdLimit)));
    out.append_new("mergeAtBeatId", text_or_null(text_field(*lane, "mergeAtBeatId", kIdLimit)));
    lanes.push_back(json::Value(std::move(out)));
  }
  return lanes;
}

// Keeps a beat only when its lane survived parse_lanes, its id is new and no kept beat of the same
// lane has its file name. Two lanes may both hold "01.md", because uniqueness is judged on the
// pair of lane and file.
json::Array parse_beats(const json::Object& root, const std::unordered_set<std::string>& lane_ids,
                        std::unordered_set<std::string>& beat_ids) {
  json::Array beats;
  const json::Value* v = member(root, "beats");
  const json::Array* items = v ? v->as_array() : nullptr;
  if (!items) return beats;
  beats.reserve(items->size());
  std::unordered_set<std::pair<std::string, std::string>, PairHash> lane_files;
  lane_files.reserve(items->size());
  beat_ids.reserve(items->size());
  for (const json::Value& item : *items) {
    const json::Object* beat = item.as_object();
    if (!beat) continue;
    auto id = text_field(*beat, "id", kIdLimit);
    if (!id || !is_valid_path_segment(*id)) continue;
    auto lane_id = text_field(*beat, "laneId", kIdLimit);
    // No path check is needed for the lane id: only ids that passed one are in `lane_ids`.
    if (!lane_id || !lane_ids.contains(*lane_id)) continue;
    auto file_name = text_field(*beat, "fileName", kFileNameLimit);
    if (!file_name || !is_valid_path_segment(*file_name)) continue;
    // The id is tested before the pair is added and recorded only after the pair is accepted, so a
    // rejected beat reserves neither its id nor its file name against later beats.
    if (beat_ids.contains(*id)) continue;
    if (!lane_files.emplace(*lane_id, *file_name).second) continue;
    beat_ids.insert(*id);

    json::Object out;
    out.reserve(6);
    out.append_new("id", std::move(*id));
    out.append_new("laneId", std::move(*lane_id));
    auto title = text_field(*beat, "title", kBeatTitleLimit);
    // Must run before file_name is moved below. Without a usable title, "Chapter 1.md" gives the
    // title "Chapter 1".
    out.append_new("title", title ? std::move(*title) : strip_md_suffixes(*file_name));
    out.append_new("fileName", std::move(*file_name));
    out.append_new("createdAt", safe_or_zero(*beat, "createdAt"));
    out.append_new("updatedAt", safe_or_zero(*beat, "updatedAt"));
    beats.push_back(json::Value(std::move(out)));
  }
  return beats;
}

// References may point forward in the file, so they are settled once every lane and beat is
// known.
void fix_lane_references(json::Array& lanes, const std::unordered_set<std::string>& lane_ids,
                         const std::unordered_set<std::string>& beat_ids) {
  for (json::Value& lane_value : lanes) {
    // The dereferences here and below rely on parse_lanes, which gives each lane it returns all of
    // these members, with an id that is a text.
    json::Object& lane = *lane_value.as_object();
    const std::string own_id = *lane.find("id")->as_string();
    json::Value& parent = *lane.find("parentLaneId");
    if (const std::string* p = parent.as_string(); p && (*p == own_id || !lane_ids.contains(*p)))
      parent = json::Value();
    for (const char* key : {"forkAtBeatId", "mergeAtBeatId"}) {
      json::Value& ref = *lane.find(key);
      if (const std::string* b = ref.as_string(); b && !beat_ids.contains(*b)) ref = json::Value();
    }
  }
}

// ---- Canvas -----------------------------------------------------------------------------

bool finite_number(const json::Value* v) {
  if (!v || !v->is_number()) return false;
  if (v->is_integer()) return true;
  return std::isfinite(*v->as_f64());
}

// Both x and y must be finite numbers, or the whole position is rejected. A bad z costs only the
// z. Members other than these three are not copied.
std::optional<json::Value> node_position(const json::Object& node) {
  const json::Value* pos = member(node, "position");
  const json::Object* p = pos ? pos->as_object() : nullptr;
  if (!p) return std::nullopt;
  const json::Value* x = member(*p, "x");
  const json::Value* y = member(*p, "y");
  if (!finite_number(x) || !finite_number(y)) return std::nullopt;
  json::Object out;
  out.insert("x", *x);
  out.insert("y", *y);
  if (const json::Value* z = member(*p, "z"); finite_number(z)) out.insert("z", *z);
  return json::Value(std::move(out));
}

// There are two kinds of nothing here: an empty optional means the node gets no colour member,
// while an optional holding a null value means it gets "color": null. A node with just a stored
// null colour is therefore kept by parse_nodes, whose test for an empty object sees one member.
std::optional<json::Value> node_colour(const json::Object& node) {
  const json::Value* colour = member(node, "color");
  // Only a stored null is kept as null: a node without a colour member has none, so a node
  // whose position is invalid and that names no colour is dropped.
  if (!colour) return std::nullopt;
  if (colour->is_null()) return json::Value();
  const std::string* text = colour->as_string();
  if (!text) return std::nullopt;
  const std::string_view trimmed = text::trim(*text);
  if (trimmed.size() == 7 && is_hex_colour(trimmed, 7, 7)) return json::Value(std::string(trimmed));
  return std::nullopt;
}

json::Object parse_nodes(const json::Object& root) {
  json::Object nodes;
  const json::Value* v = member(root, "nodes");
  const json::Object* entries = v ? v->as_object() : nullptr;
  if (!entries) return nodes;
  for (const auto& entry : *entries) {
    // The limit applies to the trimmed key, and the trimmed key is the one stored. The view points
    // into the entry, so it is copied into a string only for a node that is kept.
    const std::string_view key = text::trim(entry.key);
    if (key.empty() || utf8::utf16_length(key) > kIdLimit) continue;
    const json::Object* node = entry.value.as_object();
    if (!node) continue;
    json::Object out;
    if (auto position = node_position(*node)) out.insert("position", std::move(*position));
    if (auto colour = node_colour(*node)) out.insert("color", std::move(*colour));
    if (out.empty()) continue;
    nodes.insert(std::string(key), json::Value(std::move(out)));
  }
  return nodes;
}

std::optional<std::string> trimmed_text(const json::Object& object, std::string_view key) {
  const json::Value* v = member(object, key);
  const std::string* s = v ? v->as_string() : nullptr;
  if (!s) return std::nullopt;
  return std::string(text::trim(*s));
}

// Trimmed, non-empty and at most `limit` units.
std::optional<std::string> bounded_text(const json::Object& object, std::string_view key, size_t limit) {
  // The canvas texts are measured after trimming, unlike those read by text_field. With a limit of
  // 64, 63 letters followed by two spaces are accepted here as 63 units, but text_field counts 65
  // and rejects them.
  auto t = trimmed_text(object, key);
  if (!t || t->empty() || utf8::utf16_length(*t) > limit) return std::nullopt;
  return t;
}

// Trimmed, then cut to `limit` units without splitting a character; kept when non-empty.
std::optional<std::string> cut_text(const json::Object& object, std::string_view key, size_t limit) {
  auto t = trimmed_text(object, key);
  if (!t) return std::nullopt;
  std::string cut = text::truncate_utf16(*t, limit);
  if (cut.empty()) return std::nullopt;
  return cut;
}

// Duplicate key of a relationship: its seven texts (absent ones empty), each preceded by its
// byte length. A plain separator would let a text that holds the separator pass for two
// fields, and two different relationships would then count as one.
// Each part is lower-cased (full Unicode lower-casing) first: relationships that differ only in
// letter case are the same relationship.
void append_key_part(std::string& key, const std::optional<std::string>& part) {
  // The root locale makes the lower-casing independent of the machine's language settings, so the
  // same file loses the same duplicates everywhere.
  std::string lower;
  if (part)
    icu::UnicodeString::fromUTF8(icu::StringPiece(part->data(), static_cast<int32_t>(part->size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(lower);
  // The length is that of the lower-cased text, since lower-casing can change the byte count. With
  // a bare "|" between fields, "x|y" then "z" and "x" then "y|z" would both read "x|y|z"; here
  // they give "3:x|y1:z" and "1:x3:y|z". An absent part gives "0:".
  key += std::to_string(lower.size());
  key += ':';
  key += lower;
}

// Target and label are required, and without either the relationship is dropped. The other members
// are left out when unusable. `dup_key` is written only when a value is returned; after an empty
// result it still holds the text of an earlier call.
std::optional<json::Value> parse_relationship(const json::Object& rel, std::string& dup_key) {
  auto target = bounded_text(rel, "target", kIdLimit);
  if (!target) return std::nullopt;
  auto label = cut_text(rel, "label", kLabelLimit);
  if (!label) return std::nullopt;
  std::optional<std::string> note = trimmed_text(rel, "note");
  // A blank note becomes an absent one, as the other optional texts do, so a relationship with a
  // blank note and one without a note get the same duplicate key.
  if (note && note->empty()) note.reset();
  auto period_start = cut_text(rel, "periodStart", kPeriodLimit);
  auto period_end = cut_text(rel, "periodEnd", kPeriodLimit);
  auto start_beat = bounded_text(rel, "startBeatId", kIdLimit);
  auto end_beat = bounded_text(rel, "endBeatId", kIdLimit);
  std::optional<std::string> source;
  if (const json::Value* s = member(rel, "source"); s && s->as_string()) {
    for (std::string_view allowed : kRelationshipSources)
      if (*s->as_string() == allowed) source = std::string(allowed);
  }

  dup_key.clear();
  // The key must be built before the texts are moved into `out`. The source is not part of it: two
  // relationships that differ only in source count as one, and the first in the file is kept with
  // its own source.
  for (const auto* part : {&target, &label, &note, &period_start, &period_end, &start_beat, &end_beat})
    append_key_part(dup_key, *part);

  json::Object out;
  out.insert("target", std::move(*target));
  out.insert("label", std::move(*label));
  if (note) out.insert("note", std::move(*note));
  if (period_start) out.insert("periodStart", std::move(*period_start));
  if (period_end) out.insert("periodEnd", std::move(*period_end));
  if (start_beat) out.insert("startBeatId", std::move(*start_beat));
  if (end_beat) out.insert("endBeatId", std::move(*end_beat));
  if (source) out.insert("source", std::move(*source));
  return json::Value(std::move(out));
}

json::Object parse_relationships(const json::Object& root) {
  json::Object relationships;
  const json::Value* v = member(root, "relationships");
  const json::Object* entries = v ? v->as_object() : nullptr;
  if (!entries) return relationships;
  std::string dup_key;
  for (const auto& entry : *entries) {
    const std::string_view key = text::trim(entry.key);
    if (key.empty() || utf8::utf16_length(key) > kIdLimit) continue;
    const json::Array* items = entry.value.as_array();
    if (!items) continue;
    json::Array kept;
    // A fresh set for each key of the file, so the same relationship may stand under two different
    // sources and is a duplicate only within one list.
    std::unordered_set<std::string> seen;
    for (const json::Value& item : *items) {
      // The cap counts kept relationships, not those read. In a list of 250 where 60 are invalid
      // or repeated, all 190 others are kept, as 190 is below 200.
      if (kept.size() >= kMaxRelationshipsPerSource) break;
      const json::Object* rel = item.as_object();
      if (!rel) continue;
      // The result must be tested before dup_key is used, because a rejected relationship leaves
      // the key of a previous one in it.
      auto out = parse_relationship(*rel, dup_key);
      if (!out) continue;
      if (!seen.insert(dup_key).second) continue;
      kept.push_back(std::move(*out));
    }
    if (!kept.empty()) relationships.insert(std::string(key), json::Value(std::move(kept)));
  }
  return relationships;
}

}  // namespace

std::optional<std::string> text_field(const json::Object& object, std::string_view key, size_t limit) {
  const json::Value* v = object.find(key);
  const std::string* s = v ? v->as_string() : nullptr;
  // The limit is measured on the text as stored, outer white space included, because that is the
  // text returned. Callers that compare or store it get it unchanged.
  if (!s || is_blank(*s) || utf8::utf16_length(*s) > limit) return std::nullopt;
  return *s;
}

std::optional<uint64_t> safe_integer(const json::Value* value) {
  if (!value) return std::nullopt;
  if (value->is_integer()) {
    auto u = value->as_u64();
    if (u && *u <= kMaxSafeInteger) return *u;
    return std::nullopt;
  }
  if (value->is_float()) {
    const double d = *value->as_f64();
    // The range is tested before the cast, since converting a double outside the target's range is
    // undefined. 2^53 - 1 is exactly representable as a double, so the bound is not rounded. For
    // example 3.0 gives 3, while 3.5 and -1.0 give nothing.
    if (!std::isfinite(d) || std::trunc(d) != d || d < 0 || d > static_cast<double>(kMaxSafeInteger))
      return std::nullopt;
    return static_cast<uint64_t>(d);
  }
  return std::nullopt;
}

json::Value parse_plotline_sidecar(std::string_view text) { return parse_plotline_sidecar_value(parse_text(text)); }

json::Value parse_plotline_sidecar_value(const json::Value& parsed) {
  const json::Object& root = object_or_empty(parsed);
  std::unordered_set<std::string> lane_ids;
  std::unordered_set<std::string> beat_ids;
  // The order of these three calls matters: the beats need the surviving lane ids, and the
  // references need both sets complete. Losses carry through: a lane dropped for a repeated folder
  // name takes along the beats that name its id, unless a kept lane has that id, and references to
  // those beats then become null.
  json::Array lanes = parse_lanes(root, lane_ids);
  json::Array beats = parse_beats(root, lane_ids, beat_ids);
  fix_lane_references(lanes, lane_ids, beat_ids);
  json::Object config;
  config.insert("lanes", json::Value(std::move(lanes)));
  config.insert("beats", json::Value(std::move(beats)));
  config.insert("revision", safe_or_zero(root, "revision"));
  config.insert("updatedAt", safe_or_zero(root, "updatedAt"));
  json::Object out;
  out.insert("config", json::Value(std::move(config)));
  return json::Value(std::move(out));
}

namespace {

// Must list the members in the order parse_lanes appends them, and in the order
// plotline_config_if_clean unpacks them. A member added or moved in one place has to change in all
// three, or values would be checked by the wrong rule.
constexpr std::array<std::string_view, 9> kLaneKeys = {"id",        "name",      "folderName",
                                                       "color",     "createdAt", "updatedAt",
                                                       "parentLaneId", "forkAtBeatId", "mergeAtBeatId"};
// The same bond holds between this list, the appends in parse_beats and the unpacking in
// kept_beat.
constexpr std::array<std::string_view, 6> kBeatKeys = {"id", "laneId", "title", "fileName", "createdAt", "updatedAt"};

// What text_field accepts, without copying it.
const std::string* kept_text(const json::Value* v, size_t limit) {
  const std::string* s = v ? v->as_string() : nullptr;
  if (!s || is_blank(*s) || utf8::utf16_length(*s) > limit) return nullptr;
  return s;
}

// An integer that safe_or_zero returns unchanged (a float never compares equal to it).
bool kept_integer(const json::Value* value) {
  if (value == nullptr || !value->is_integer()) return false;
  std::optional<uint64_t> u = value->as_u64();
  return u && *u <= kMaxSafeInteger;
}

// A reference member that the clean keeps as it is before the lane references are settled:
// null, or a text within the limit.
bool kept_reference(const json::Value* v) { return v != nullptr && (v->is_null() || kept_text(v, kIdLimit)); }

// The values of an object that has exactly the members `keys` (in any order), in the order of
// `keys`; `in_order` tells whether the object holds them in that order already.
template <size_t N>
bool members_of(const json::Object& object, const std::array<std::string_view, N>& keys,
                std::array<const json::Value*, N>& values, bool& in_order) {
  // With N members, none repeated, finding all N keys proves that there is no other member. The
  // size test also keeps `i` within `keys` in the loop below.
  if (object.size() != N || object.has_repeated_keys()) return false;
  in_order = true;
  size_t i = 0;
  for (const auto& member : object) {
    if (member.key != keys[i]) {
      in_order = false;
      break;
    }
    values[i++] = &member.value;
  }
  if (in_order) return true;
  // The loop above may have filled only the first few values before it met a key out of place, so
  // all N are looked up again by name. When the result is false, neither `values` nor `in_order`
  // may be used.
  for (size_t k = 0; k < N; ++k)
    if ((values[k] = object.find(keys[k])) == nullptr) return false;
  return true;
}

// Moves the values out of the object it rebuilds, so it may only be given a private copy, never
// the caller's config. Each key must be present, as members_of has established before this is
// called.
template <size_t N>
void put_in_order(json::Value& item, const std::array<std::string_view, N>& keys) {
  json::Object& from = *item.as_object();
  json::Object ordered;
  ordered.reserve(N);
  for (std::string_view key : keys) ordered.append_new(std::string(key), std::move(*from.find(key)));
  // Replaces the object that `from` refers to, so `from` must not be used after this line.
  item = json::Value(std::move(ordered));
}

struct ViewPairHash {
  size_t operator()(const std::pair<std::string_view, std::string_view>& p) const noexcept {
    const size_t a = std::hash<std::string_view>{}(p.first);
    const size_t b = std::hash<std::string_view>{}(p.second);
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

// A beat's members (in the order of kBeatKeys) as the clean keeps them, each on its own: the
// id, lane id and file name it would keep, a title it would not replace, times it would not
// change. Whether the lane exists and the ids and file names are unique is the caller's.
struct KeptBeat {
  // The pointers lead into the config being examined and are valid only while it lives unchanged.
  const std::string* id;
  const std::string* lane_id;
  const std::string* file;
};
std::optional<KeptBeat> kept_beat(const std::array<const json::Value*, 6>& beat) {
  const auto [id_value, lane_value, title, file_value, created, updated] = beat;
  const std::string* id = kept_text(id_value, kIdLimit);
  if (id == nullptr || !is_valid_path_segment(*id)) return std::nullopt;
  const std::string* lane_id = kept_text(lane_value, kIdLimit);
  if (lane_id == nullptr) return std::nullopt;
  const std::string* file = kept_text(file_value, kFileNameLimit);
  if (file == nullptr || !is_valid_path_segment(*file)) return std::nullopt;
  // A title the clean would reject still counts as kept when it equals the fallback. A file name
  // of 253 units ending in one ".md" gives a title of 250 units: over the limit of 200, so
  // parse_beats replaces it with the stripped file name, which is the same text.
  if (!title->as_string() ||
      (kept_text(title, kBeatTitleLimit) == nullptr && *title->as_string() != strip_md_suffixes(*file)))
    return std::nullopt;
  if (!kept_integer(created) || !kept_integer(updated)) return std::nullopt;
  return KeptBeat{id, lane_id, file};
}

// The top level of a config the clean keeps as it is: exactly its four members, lanes and
// beats arrays, a revision and a time the clean would not change.
struct PlotlineRoot {
  const json::Object* root;
  const json::Value* lanes_value;
  const json::Value* beats_value;
  const json::Array* lanes;
  const json::Array* beats;
};
std::optional<PlotlineRoot> kept_plotline_root(const json::Value& config) {
  const json::Object* root = config.as_object();
  // Four members without repeats, together with the four successful lookups below, leave no room
  // for an unknown member, which the clean would drop.
  if (root == nullptr || root->size() != 4 || root->has_repeated_keys()) return std::nullopt;
  const json::Value* lanes_value = root->find("lanes");
  const json::Value* beats_value = root->find("beats");
  const json::Array* lanes = lanes_value ? lanes_value->as_array() : nullptr;
  const json::Array* beats = beats_value ? beats_value->as_array() : nullptr;
  if (lanes == nullptr || beats == nullptr || !kept_integer(root->find("revision")) ||
      !kept_integer(root->find("updatedAt")))
    return std::nullopt;
  return PlotlineRoot{root, lanes_value, beats_value, lanes, beats};
}

}  // namespace

// Mirrors parse_lanes, parse_beats and fix_lane_references: every lane and beat must be kept,
// with each member the value the clean would give it.
std::optional<json::Value> plotline_config_if_clean(const json::Value& config) {
  const auto parts = kept_plotline_root(config);
  if (!parts) return std::nullopt;
  const auto [root, lanes_value, beats_value, lanes, beats] = *parts;
  // The sets hold views into `config` instead of copies of its texts. That works because the
  // config is not modified while they are in use.
  std::unordered_set<std::string_view> lane_ids, folder_names, beat_ids;
  lane_ids.reserve(lanes->size());
  folder_names.reserve(lanes->size());
  std::vector<bool> lane_in_order(lanes->size()), beat_in_order(beats->size());
  std::array<const json::Value*, 9> lane;
  for (size_t i = 0; i < lanes->size(); ++i) {
    const json::Object* object = (*lanes)[i].as_object();
    // A separate bool is needed because members_of takes a bool&, and an element of
    // std::vector<bool> cannot be bound to one.
    bool in_order = false;
    if (object == nullptr || !members_of(*object, kLaneKeys, lane, in_order)) return std::nullopt;
    lane_in_order[i] = in_order;
    const auto [id_value, name, folder_value, colour, created, updated, parent, fork, merge] = lane;
    const std::string* id = kept_text(id_value, kIdLimit);
    if (id == nullptr || !is_valid_path_segment(*id)) return std::nullopt;
    const std::string* folder = kept_text(folder_value, kFileNameLimit);
    if (folder == nullptr || !is_valid_path_segment(*folder)) return std::nullopt;
    // Unlike in parse_lanes, both sets may be changed at once: the first duplicate ends the whole
    // check, so nothing reads a half-recorded lane.
    if (!lane_ids.insert(*id).second || !folder_names.insert(*folder).second) return std::nullopt;
    // A folder name of 100 units used as the lane name is over the name limit of 80, yet it is
    // stable: the clean rejects the name, falls back to the folder name and gets the same text.
    if (!name->as_string() || (kept_text(name, kLaneNameLimit) == nullptr && *name->as_string() != *folder))
      return std::nullopt;
    const std::string* colour_text = colour->as_string();
    if (colour_text == nullptr || (!is_hex_colour(*colour_text, 4, 9) && *colour_text != kDefaultLaneColor))
      return std::nullopt;
    if (!kept_integer(created) || !kept_integer(updated) || !kept_reference(parent) || !kept_reference(fork) ||
        !kept_reference(merge))
      return std::nullopt;
  }
  beat_ids.reserve(beats->size());
  std::unordered_set<std::pair<std::string_view, std::string_view>, ViewPairHash> lane_files;
  lane_files.reserve(beats->size());
  std::array<const json::Value*, 6> beat;
  for (size_t i = 0; i < beats->size(); ++i) {
    const json::Object* object = (*beats)[i].as_object();
    bool in_order = false;
    if (object == nullptr || !members_of(*object, kBeatKeys, beat, in_order)) return std::nullopt;
    beat_in_order[i] = in_order;
    const auto kept = kept_beat(beat);
    if (!kept || !lane_ids.contains(*kept->lane_id)) return std::nullopt;
    if (!beat_ids.insert(*kept->id).second || !lane_files.emplace(*kept->lane_id, *kept->file).second)
      return std::nullopt;
  }
  // The references wait until all lanes and beats are known, since a lane may name a later lane or
  // a beat. A reference the clean would turn into null makes the whole config unclean here.
  for (const json::Value& item : *lanes) {
    const json::Object& object = *item.as_object();
    if (const std::string* parent = object.find("parentLaneId")->as_string();
        parent && (*parent == *object.find("id")->as_string() || !lane_ids.contains(*parent)))
      return std::nullopt;
    for (std::string_view key : {"forkAtBeatId", "mergeAtBeatId"})
      if (const std::string* id = object.find(key)->as_string(); id && !beat_ids.contains(*id))
        return std::nullopt;
  }
  // A copy in the clean's member order: only objects holding their members otherwise are rebuilt.
  json::Array lanes_out = *lanes, beats_out = *beats;
  for (size_t i = 0; i < lanes_out.size(); ++i)
    if (!lane_in_order[i]) put_in_order(lanes_out[i], kLaneKeys);
  for (size_t i = 0; i < beats_out.size(); ++i)
    if (!beat_in_order[i]) put_in_order(beats_out[i], kBeatKeys);
  // The root is rebuilt in the order parse_plotline_sidecar_value writes it, whatever order
  // `config` had.
  json::Object out;
  out.insert("lanes", json::Value(std::move(lanes_out)));
  out.insert("beats", json::Value(std::move(beats_out)));
  out.insert("revision", *root->find("revision"));
  out.insert("updatedAt", *root->find("updatedAt"));
  return json::Value(std::move(out));
}

std::optional<json::Value> plotline_config_if_clean_after(const json::Value& config,
                                                          const std::vector<size_t>& changed_beats) {
  const auto parts = kept_plotline_root(config);
  if (!parts) return std::nullopt;
  const auto [root, lanes_value, beats_value, lanes, beats] = *parts;
  // The beats asked again, as the whole shortcut asks them; the lanes, ids and references are
  // as they were.
  std::array<const json::Value*, 6> beat;
  // Each changed beat is compared by plain scans over lanes and beats, without building sets,
  // which suits a short list. An empty list leaves only the root to be checked.
  for (size_t i : changed_beats) {
    if (i >= beats->size()) return std::nullopt;
    const json::Object* object = (*beats)[i].as_object();
    bool in_order = false;
    // A beat whose members are in another order is refused here, not rebuilt, because the beats
    // array is copied into the result as it stands.
    if (object == nullptr || !members_of(*object, kBeatKeys, beat, in_order) || !in_order) return std::nullopt;
    const auto kept = kept_beat(beat);
    if (!kept) return std::nullopt;
    const std::string* lane_id = kept->lane_id;
    const std::string* file = kept->file;
    if (std::none_of(lanes->begin(), lanes->end(), [&](const json::Value& lane) {
          const json::Value* own = lane.get("id");
          return own != nullptr && own->as_string() && *own->as_string() == *lane_id;
        }))
      return std::nullopt;
    // The comparison uses the new values of all beats, so two beats of one lane may swap file
    // names: if "1.md" and "2.md" trade places, each finds the other's new name different from its
    // own.
    for (size_t j = 0; j < beats->size(); ++j) {
      if (j == i) continue;
      const json::Value& other = (*beats)[j];
      const json::Value* other_lane = other.get("laneId");
      if (other_lane == nullptr || !other_lane->as_string() || *other_lane->as_string() != *lane_id) continue;
      const json::Value* other_file = other.get("fileName");
      if (other_file != nullptr && other_file->as_string() && *other_file->as_string() == *file) return std::nullopt;
    }
  }
  json::Object out;
  out.insert("lanes", *lanes_value);
  out.insert("beats", *beats_value);
  out.insert("revision", *root->find("revision"));
  out.insert("updatedAt", *root->find("updatedAt"));
  return json::Value(std::move(out));
}

json::Value read_canvas_sidecar(std::string_view text) { return parse_canvas_sidecar(parse_text(text)); }

json::Value parse_canvas_sidecar(const json::Value& value) {
  const json::Object& root = object_or_empty(value);
  json::Object out;
  // The version is written as 1 whatever the file says; the stored one is not read.
  out.insert("schemaVersion", uint64_t{1});
  out.insert("revision", safe_or_zero(root, "revision"));
  out.insert("nodes", json::Value(parse_nodes(root)));
  out.insert("relationships", json::Value(parse_relationships(root)));
  return json::Value(std::move(out));
}

// The comparison is exact, including letter case. With "a.md" and "a (1).md" taken, "a.md" gives
// "a (2).md". The name returned is not added to `taken`, so a caller placing several files must
// add it before asking again, or the next call can return the same name.
std::string free_plotline_path(std::string_view candidate, const std::unordered_set<std::string>& taken) {
  if (!taken.contains(std::string(candidate))) return std::string(candidate);
  const size_t dot = candidate.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? candidate : candidate.substr(0, dot);
  const std::string_view extension = dot == std::string_view::npos ? std::string_view() : candidate.substr(dot);
  // Among taken.size() + 1 numbered names at least one is free, so the loop ends.
  for (uint64_t n = 1;; ++n) {
    std::string name(stem);
    name += " (";
    name += std::to_string(n);
    name += ')';
    name += extension;
    if (!taken.contains(name)) return name;
  }
}

}  // namespace data::sidecar
