// The worldview config: one JSON value describing every map (id, title, folder, image, order,
// pins), its revision and the active map. It is never stored as one file: the index and the
// map sidecars hold it (map_files.h). Every change passes commit_config, which normalises the
// map records, raises the revision once and writes only when something changed.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "base/data_error.h"
#include "publication/publication.h"

namespace data::worldview {

inline constexpr uint64_t kMaxRevision = 9'007'199'254'740'991ULL;

// {"schemaVersion": 2, "revision": 0, "activeMapId": "", "hiddenAssets": [], "maps": [],
// "updatedAt": 0}, in that order.
json::Value default_config();

// The two coordinates of a placement rounded to four decimals, when both are finite numbers
// within 0 to 1.
std::optional<std::pair<double, double>> placement_of(const json::Value& value);
// Whether a placement is exactly {"x", "y"} in normal form (fractions at four decimals).
bool placement_is_normal(const json::Value& value);
// {"x", "y"} rounded to four decimals when both are finite numbers within 0 to 1; else none.
std::optional<json::Value> normalize_placement(const json::Value& value);

// Map records in normal form ({"id", "title", "folderPath", "image", "order", "pins"}), sorted
// by their order and renumbered, with unique ids and folder paths. Never fails: malformed
// records and pins are dropped or defaulted.
json::Value normalize_maps(const json::Array& maps);
// The same, taking the records over: pins already in normal form are moved, not rebuilt; with
// `pins_normal` the caller vouches that every record's pins are in normal form with one pin
// per entry (as the config reader builds them from a sidecar's placements), and they are
// taken as they are.
json::Value normalize_maps(json::Array&& maps, bool pins_normal = false);

// Whether every map record already has the member types of the normal form.
bool maps_are_canonical(const json::Value& config);

// Raises the revision by one and sets updatedAt to now. "invalid_worldview_revision" for a
// revision that is not a whole number from 0 to 2^53-1, "worldview_revision_exhausted" at 2^53-1.
Result<void> read_revision(json::Object& config);

// Normalises `next` and, when it differs from `current`, raises the revision and stages the
// config into the caller's publication. Answers the config as committed.
Result<json::Value> commit_config(std::string_view project_root, const json::Value& current, json::Value next,
                                  publication::Publication& publication);

}  // namespace data::worldview
