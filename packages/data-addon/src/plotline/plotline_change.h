// Changes to the plotline config: the resolution and inspection of selections (what a
// deletion covers, hashed so that the deletion removes exactly what the writer confirmed),
// the ten change kinds applied to a copy, and the normalisation after every change that
// derives lane folders and body file names from names and titles and checks them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/data_error.h"
#include "json/value.h"
#include "plotline/plotline.h"
#include "plotline/plotline_input.h"

namespace data::plotline {

struct ResolvedSelection {
  std::set<std::string> lanes;
  std::set<std::string> beats;
};
Result<ResolvedSelection> resolve_selection(const json::Value& config, const Selection& selection);

inline constexpr std::string_view kMissingBodyHash = "";
struct Inspection {
  json::Value reply;                                // {"scopeHash", "targets"}
  // beat id -> sha256_hex of the body bytes, or kMissingBodyHash for a body another program
  // removed (it is inspected, and removed, as the empty text).
  std::map<std::string, std::string> body_hashes;
  size_t target_count = 0;
  const std::string& scope_hash() const { return *reply.get("scopeHash")->as_string(); }
};
Result<Inspection> inspect_selection(std::string_view project_root, const ReadResult& read,
                                     const Selection& selection);

struct Changed {
  json::Value config;
  std::map<std::string, std::string> bodies;  // beat id -> Markdown of added or restored beats
  // Set when the change kept every lane as it was (ids, order, members, folder names) and every
  // beat's id, lane and position: the positions (ascending) of the beats whose title, file name
  // or times it set. Every other beat is as it was, so only these need looking at again.
  std::optional<std::vector<size_t>> touched;
};
// Applies one change to a copy of the config and normalises the result.
Result<Changed> mutate_config(const json::Value& config, const Mutation& mutation, uint64_t now);
// The same, changing the config itself (which is lost when the change fails). With `normal`,
// the config's names are those normalize_config gives (as every change writes them): a beat's
// title change in place then names again only the beats of its lane.
Result<Changed> mutate_config(json::Value&& config, const Mutation& mutation, uint64_t now, bool normal = false);

// Folder and file names derived from names and titles, made unique, then checked; `lanes` and
// `beats` move to the end of the config. A name already in place is left as it is.
Result<void> normalize_config(json::Value& config);
// The same, noting which names it changed.
struct Renamed {
  size_t lanes = 0;           // lanes whose folder name changed
  std::vector<size_t> beats;  // positions (ascending) of the beats whose file name changed
};
Result<void> normalize_config(json::Value& config, Renamed* renamed);
// normalize_config of a normal config (one whose lane folder and beat file names are those
// normalize_config gives, whatever its member order) in which only the title and members other
// than the id, lane and file name of the beat at `position` were changed since: only the beats
// of that beat's lane are named and checked again, giving what normalize_config gives, with the
// same error.
Result<void> normalize_lane_of_beat(json::Value& config, size_t position, Renamed& renamed);

// The text of a body file: without one final line feed.
std::string body_text(std::string_view bytes);

}  // namespace data::plotline
