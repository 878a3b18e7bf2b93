// Parsers of the structured files kept beside the manuscript: the plotline file
// "plotlines/.plotline.json" and the canvas files "characters/.canvas.json" and
// "scenes/.canvas.json". They never fail: whatever a file holds becomes one complete,
// normalised JSON value (values of the wrong type, out of range, duplicated or dangling are
// dropped or given their defaults), which callers compare with the file, write back or use.
// They never touch the disk; deciding that a file is damaged, and keeping its original
// before any repair, is the callers' business.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "json/value.h"
#include "base/shared_names.h"

namespace data::sidecar {

inline constexpr std::string_view kDefaultLaneColor = "#3b82f6";
inline constexpr uint64_t kMaxSafeInteger = 9007199254740991ULL;  // 2^53 - 1
inline constexpr size_t kMaxRelationshipsPerSource = 200;

// {"config": {"lanes", "beats", "revision", "updatedAt"}} from the raw text of a plotline
// file; text that is not one JSON value (surrounded by JSON white space only) gives the
// empty plotline.
json::Value parse_plotline_sidecar(std::string_view text);
// The same from the text already parsed (null for text that did not parse).
json::Value parse_plotline_sidecar_value(const json::Value& parsed);

// The config parse_plotline_sidecar_value would give for `config` when that equals `config`
// as the plotline file is compared (the same members whatever their order, integers apart
// from floats): a copy in the clean's member order. Nothing when the clean would change it.
// It asks what the clean asks without building the cleaned value, so a config about to be
// stored is known to read back as itself.
std::optional<json::Value> plotline_config_if_clean(const json::Value& config);

// plotline_config_if_clean for a config made from one it accepted by a change that kept every
// lane as it was, and every beat's id, lane, position and members, setting only the members of
// the beats at `changed_beats` and the root's revision and times: only those are asked again.
std::optional<json::Value> plotline_config_if_clean_after(const json::Value& config,
                                                          const std::vector<size_t>& changed_beats);

// {"schemaVersion": 1, "revision", "nodes", "relationships"} from the raw text of a canvas
// file, parsed as JSON first (text that does not parse counts as null).
json::Value read_canvas_sidecar(std::string_view text);
// The same from an already parsed value.
json::Value parse_canvas_sidecar(const json::Value& value);

// A name not in `taken`: the candidate itself when free, else the first free
// "<stem> (<n>)<extension>" for n = 1, 2, ... (the extension starts at the last ".", and is
// empty without one).
std::string free_plotline_path(std::string_view candidate, const std::unordered_set<std::string>& taken);

// The text under `key` when it is a JSON string that is not blank and at most `limit`
// UTF-16 units long (measured untrimmed); returned untrimmed.
std::optional<std::string> text_field(const json::Object& object, std::string_view key, size_t limit);

// A JSON number that is finite, integral and within 0..2^53-1; nothing otherwise (also for
// a missing value).
std::optional<uint64_t> safe_integer(const json::Value* value);

}  // namespace data::sidecar
