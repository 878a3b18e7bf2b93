// The worldview config's normal form (map records, pins at four decimals, the revision) and
// commit_config, the one way a config change reaches the map files: normalised, the revision
// raised once, nothing written when nothing changed.
#include "worldview/config.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <set>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/json_equal.h"
#include "formats/text.h"
#include "manifest/manifest_files.h"
#include "manifest/manifest_load.h"
#include "manifest/worldview.h"
#include "worldview/map_files.h"

namespace data::worldview {

namespace {

// Brings loosely shaped map records into one fixed form, so that two configs can be compared and
// written only when they differ. placement_of supplies the range check and rounding for the pins,
// normal_pins leaves one pin per entry, and normalize_maps_of drops, defaults, sorts and renumbers
// the records. commit_config runs these over the next config, settles the active map and the
// revision, and compares the result with the current config. Only on a difference does it call
// read_revision and then write_config, in that order, so the staged files carry the raised
// revision.
std::optional<double> number_of(const json::Value* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->as_f64();
}

// Adds one half and floors: 0.12346 becomes 1235.1, then 1235, then 0.1235. Input within 0 to 1
// stays within it, as 1.0 gives 10000.5 and so 1.0 again.
double round4(double v) { return std::floor(v * 10000.0 + 0.5) / 10000.0; }

// A coordinate of the normal form: a fraction within 0 to 1 at four decimals.
bool normal_coordinate(const json::Value& v) {
  // An integer 0 or 1 is in range but not in normal form. It takes the slower path, where
  // placement_of builds the coordinate anew as a double.
  if (!v.is_number() || v.is_integer()) return false;
  // A failed conversion becomes -1, which the range test below refuses.
  double d = v.as_f64().value_or(-1);
  return std::isfinite(d) && d >= 0.0 && d <= 1.0 && round4(d) == d;
}

}  // namespace

bool placement_is_normal(const json::Value& value) {
  const json::Object* o = value.as_object();
  // The size is tested first so that both iterator steps below stay inside the object.
  if (o == nullptr || o->size() != 2) return false;
  auto it = o->begin();
  const auto& x = *it++;
  const auto& y = *it;
  return x.key == "x" && y.key == "y" && normal_coordinate(x.value) && normal_coordinate(y.value);
}

namespace {

// Whether a pin is {"x", "y", "entryId"} already, read member by member without lookups.
bool pin_is_normal(const json::Value& pin) {
  const json::Object* o = pin.as_object();
  if (o == nullptr || o->size() != 3) return false;
  auto it = o->begin();
  const auto& x = *it++;
  const auto& y = *it++;
  const auto& entry = *it;
  // Key order counts: a pin stored as entryId, x, y is rebuilt in the usual order instead of being
  // moved.
  return x.key == "x" && y.key == "y" && entry.key == "entryId" && normal_coordinate(x.value) &&
         normal_coordinate(y.value) && entry.value.is_string() && !entry.value.as_string()->empty();
}

// Appends `pin` to `out`, or puts it in the place of the pin of the same entry. The keys of
// `position` view the entry ids inside `out`, whose storage is reserved up front.
void place_pin(json::Array& out, std::unordered_map<std::string_view, size_t>& position, json::Value pin) {
  // Requires a pin with a string "entryId", since the lookup is dereferenced without a test. Both
  // paths in normal_pins check this first.
  auto found = position.find(*pin.get("entryId")->as_string());
  size_t at = out.size();
  if (found != position.end()) {
    at = found->second;
    // The map's key views the string inside out[at], which the next line replaces, so the entry
    // has to go before its text does.
    position.erase(found);
    out[at] = std::move(pin);
  } else {
    out.push_back(std::move(pin));
  }
  // Added only once the pin is in its final place, so the key views the stored string and not the
  // moved-from argument.
  position.emplace(*out[at].get("entryId")->as_string(), at);
}

// The last pin of an entry wins but keeps the place of the first: pins for A, B and A again give
// the second A, then B. Mutable input lets normal pins be moved, const input is copied.
template <class Pins>
json::Value normal_pins(Pins* pins) {
  json::Array out;
  auto* array = pins ? pins->as_array() : nullptr;
  if (array == nullptr) return json::Value(std::move(out));
  // The result is never longer than the input, so this one reservation rules out a reallocation
  // that could leave the views in `position` dangling.
  out.reserve(array->size());
  std::unordered_map<std::string_view, size_t> position;  // entry id -> its pin in `out`
  for (auto& element : *array) {
    if constexpr (!std::is_const_v<Pins>) {
      if (pin_is_normal(element)) {
        place_pin(out, position, std::move(element));
        // The element has been moved from and must not be read by the code below.
        continue;
      }
    }
    const json::Value* entry = element.get("entryId");
    if (entry == nullptr || !entry->is_string() || entry->as_string()->empty()) continue;
    auto at = placement_of(element);
    if (!at) continue;
    // Three fixed keys: appended without the search an insert makes.
    json::Object pin;
    pin.append_repeated("x", json::Value(at->first));
    pin.append_repeated("y", json::Value(at->second));
    pin.append_repeated("entryId", *entry);
    place_pin(out, position, json::Value(std::move(pin)));
  }
  return json::Value(std::move(out));
}

const json::Value* pins_of(const json::Value& element) { return element.get("pins"); }
// The mutable overload lets normal_pins move pins out. It tests for an object first because a
// non-object has no member to point at.
json::Value* pins_of(json::Value& element) { return element.as_object() ? element.as_object()->find("pins") : nullptr; }

// Looser than pin_is_normal: unrounded coordinates and two pins of one entry pass, since only
// types and ranges are tested.
bool pins_are_canonical(const json::Value* pins) {
  if (pins == nullptr || !pins->is_array()) return false;
  for (const json::Value& pin : *pins->as_array()) {
    const json::Value* entry = pin.get("entryId");
    if (entry == nullptr || !entry->is_string() || entry->as_string()->empty()) return false;
    if (!normalize_placement(pin)) return false;
  }
  return true;
}

}  // namespace

json::Value default_config() {
  json::Object out;
  out.insert("schemaVersion", json::Value(2));
  out.insert("revision", json::Value(0));
  out.insert("activeMapId", json::Value(""));
  out.insert("hiddenAssets", json::Value::array());
  out.insert("maps", json::Value::array());
  out.insert("updatedAt", json::Value(0));
  return json::Value(std::move(out));
}

std::optional<std::pair<double, double>> placement_of(const json::Value& value) {
  auto x = number_of(value.get("x"));
  auto y = number_of(value.get("y"));
  if (!x || !y) return std::nullopt;
  // The range applies before rounding, so 1.00001 is refused and not rounded down to 1.
  auto in_range = [](double v) { return std::isfinite(v) && v >= 0.0 && v <= 1.0; };
  if (!in_range(*x) || !in_range(*y)) return std::nullopt;
  return std::pair(round4(*x), round4(*y));
}

std::optional<json::Value> normalize_placement(const json::Value& value) {
  auto at = placement_of(value);
  if (!at) return std::nullopt;
  json::Object out;
  out.append_repeated("x", json::Value(at->first));
  out.append_repeated("y", json::Value(at->second));
  return json::Value(std::move(out));
}

// Works in two passes: the first filters the records and fills in defaults, the second sorts them
// and then settles folder names and order numbers. The template serves both const and mutable
// arrays.
template <class Maps>
static json::Value normalize_maps_of(Maps& maps, bool pins_normal) {
  struct Record {
    double order;
    json::Object fields;
  };
  std::vector<Record> records;
  std::set<std::string, std::less<>> ids;
  for (size_t i = 0; i < maps.size(); ++i) {
    auto& element = maps[i];
    const json::Value* raw_id = element.get("id");
    if (raw_id == nullptr || !raw_id->is_string()) continue;
    std::string id(text::trim(*raw_id->as_string()));
    // Ids are compared after trimming, and the first record with an id keeps it.
    if (!manifest::is_map_id(id) || ids.contains(id)) continue;
    ids.insert(id);
    const json::Value* raw_title = element.get("title");
    std::string title =
        raw_title && raw_title->is_string() ? text::truncate_utf16(text::trim(*raw_title->as_string()), 80) : "";
    auto folder = manifest::json_path_segments(element.get("folderPath") ? *element.get("folderPath") : json::Value());
    if (!folder) folder = manifest::json_path_segments(json::Value(title));
    // The last resort after the stored path and the title. The number is the place in the incoming
    // array, so a third element becomes "Map 3" even when the two before it were dropped.
    if (!folder) folder = "Map " + std::to_string(i + 1);
    const json::Value* image = element.get("image");
    auto order = number_of(element.get("order"));
    // Without a finite order the record sorts by its place in the incoming array. No NaN can reach
    // the sort.
    Record record{order && std::isfinite(*order) ? *order : static_cast<double>(i), {}};
    record.fields.insert("id", json::Value(std::move(id)));
    record.fields.insert("title", json::Value(std::move(title)));
    record.fields.insert("folderPath", json::Value(std::move(*folder)));
    record.fields.insert("image", image && image->is_string() ? *image : json::Value());
    // A placeholder that keeps the key's place before "pins"; the second pass sets the real
    // number.
    record.fields.insert("order", json::Value(0));
    json::Value* pins = nullptr;
    if constexpr (!std::is_const_v<std::remove_reference_t<decltype(element)>>) pins = pins_normal ? pins_of(element) : nullptr;
    if (pins && pins->is_array()) record.fields.insert("pins", std::move(*pins));
    else record.fields.insert("pins", normal_pins(pins_of(element)));
    records.push_back(std::move(record));
  }
  // Records with equal orders keep their incoming sequence, so normalising again does not shuffle
  // them.
  std::stable_sort(records.begin(), records.end(),
                   [](const Record& a, const Record& b) { return std::strong_order(a.order, b.order) < 0; });
  std::set<std::string, std::less<>> taken;
  json::Array out;
  for (size_t i = 0; i < records.size(); ++i) {
    json::Object& fields = records[i].fields;
    std::string base = *fields["folderPath"].as_string();
    std::string chosen = base;
    // The suffix is added to the original base each time: three maps in "Coast" get "Coast",
    // "Coast 2" and "Coast 3".
    for (uint64_t n = 2; taken.contains(chosen); ++n) chosen = base + " " + std::to_string(n);
    taken.insert(chosen);
    fields["folderPath"] = json::Value(std::move(chosen));
    fields["order"] = json::Value(static_cast<uint64_t>(i));
    out.push_back(json::Value(std::move(fields)));
  }
  return json::Value(std::move(out));
}

json::Value normalize_maps(const json::Array& maps) { return normalize_maps_of(maps, false); }
json::Value normalize_maps(json::Array&& maps, bool pins_normal) { return normalize_maps_of(maps, pins_normal); }

// A check of types only: duplicate ids, repeated folders and gaps in the order are not looked for,
// so true does not mean that normalize_maps would change nothing.
bool maps_are_canonical(const json::Value& config) {
  const json::Value* maps = config.get("maps");
  if (maps == nullptr || !maps->is_array()) return false;
  for (const json::Value& map : *maps->as_array()) {
    const json::Value* id = map.get("id");
    const json::Value* title = map.get("title");
    const json::Value* folder = map.get("folderPath");
    const json::Value* image = map.get("image");
    const json::Value* order = map.get("order");
    if (id == nullptr || !id->is_string() || !manifest::is_map_id(*id->as_string())) return false;
    if (title == nullptr || !title->is_string()) return false;
    if (folder == nullptr || !manifest::json_path_segments(*folder)) return false;
    if (image == nullptr || !(image->is_null() || image->is_string())) return false;
    if (order == nullptr || !order->is_number()) return false;
    if (!pins_are_canonical(map.get("pins"))) return false;
  }
  return true;
}

// Also writes: on success the raised revision and the time are stored in `config`; on failure it
// is left unchanged. A missing revision counts as 0, so the next one is 1.
Result<void> read_revision(json::Object& config) {
  uint64_t current = 0;
  if (const json::Value* revision = config.find("revision")) {
    auto value = number_of(revision);
    // The range is tested on the double before the cast below, because converting an out-of-range
    // double to an integer is undefined.
    if (!value || !std::isfinite(*value) || *value < 0 || std::floor(*value) != *value ||
        *value > static_cast<double>(kMaxRevision))
      return fail(std::string("invalid_worldview_revision"));
    current = revision->is_integer() ? revision->as_u64().value_or(0) : static_cast<uint64_t>(*value);
    if (current > kMaxRevision) return fail(std::string("invalid_worldview_revision"));
  }
  if (current == kMaxRevision) return fail(std::string("worldview_revision_exhausted"));
  config["revision"] = json::Value(current + 1);
  config["updatedAt"] = json::Value(now_unix_ms());
  return {};
}

Result<json::Value> commit_config(std::string_view project_root, const json::Value& current, json::Value next,
                                  publication::Publication& publication) {
  json::Object* fields = next.as_object();
  const json::Value* maps = fields ? fields->find("maps") : nullptr;
  if (maps == nullptr || !maps->is_array()) return fail(std::string("invalid_worldview_config"));
  json::Value normal = normalize_maps(*maps->as_array());
  (*fields)["maps"] = normal;
  const json::Value* active = fields->find("activeMapId");
  bool keep = false;
  if (active && active->is_string())
    for (const json::Value& map : *normal.as_array())
      if (*map.get("id")->as_string() == *active->as_string()) keep = true;
  // An active id that matches no remaining map falls back to the first map in sorted order, or to
  // "" when there are none.
  if (!keep) {
    const json::Array& list = *normal.as_array();
    (*fields)["activeMapId"] = list.empty() ? json::Value("") : *list.front().get("id");
  }
  // The revision comes from `current`, not from the caller, so a stale or invented number in
  // `next` cannot count as a change.
  if (const json::Value* revision = current.get("revision")) (*fields)["revision"] = *revision;
  else fields->shift_remove("revision");
  // With nothing changed, revision 7 stays 7 and nothing is staged; otherwise the next lines make
  // it 8.
  if (json_equal(next, current)) return next;
  TRY(read_revision(*fields));
  TRY(write_config(project_root, next, publication));
  return next;
}

}  // namespace data::worldview
