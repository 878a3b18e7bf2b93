// The plotline config changes applied to a copy (the ten mutation kinds), selection
// resolution and inspection for deletions, and the normalisation after every change that
// names lane folders and body files uniquely (kept names stay) and checks them.
#include "plotline/plotline_change.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/content_hash.h"
#include "base/data_error.h"
#include "base/json_equal.h"
#include "base/utf8.h"
#include "base/utf8_error.h"
#include "file_write/relative_path.h"
#include "formats/html_markdown.h"
#include "formats/text.h"
#include "plotline/plotline.h"
#include "publication/publication.h"
#include "sidecar/sidecar.h"

namespace data::plotline {
namespace {

constexpr size_t kMaxSelectedBeats = 500;
constexpr std::string_view kAgentBeatNotFound = "fablewick_agent.plotline_beat_not_found";
constexpr std::string_view kAgentLaneNotFound = "fablewick_agent.plotline_lane_not_found";
constexpr std::string_view kMainLaneProtected = "fablewick_agent.plotline_main_lane_protected";
constexpr std::string_view kPositionInvalid = "plotline_beat_position_invalid";
constexpr std::string_view kForkMergeOrder = "plotline_fork_merge_order_invalid";

json::Array& array_of(json::Value& config, std::string_view key) {
  json::Value& slot = (*config.as_object())[key];
  if (!slot.is_array()) slot = json::Value(json::Array{});
  return *slot.as_array();
}

bool has_id(const json::Value& element, std::string_view id) {
  const std::string* own = string_member(element, "id");
  return own != nullptr && *own == id;
}

std::optional<size_t> position_of_id(const json::Array& list, std::string_view id) {
  for (size_t i = 0; i < list.size(); ++i)
    if (has_id(list[i], id)) return i;
  return std::nullopt;
}

// The index of the first beat whose id is JSON-equal to `id`, or -1.
long beat_position(const json::Array& beats, const json::Value& id) {
  for (size_t i = 0; i < beats.size(); ++i)
    if (const json::Value* own = beats[i].get("id"); own && json_equal(*own, id))
      return static_cast<long>(i);
  return -1;
}

bool is_set(const json::Value* value) { return value != nullptr && !value->is_null(); }

json::Value string_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// Removes the beats in `ids` and clears fork and merge references to them.
void remove_beats_and_clear_refs(json::Value& config, const std::set<std::string>& ids, uint64_t now) {
  json::Array& beats = array_of(config, "beats");
  std::erase_if(beats, [&](const json::Value& beat) {
    const std::string* id = string_member(beat, "id");
    return id != nullptr && ids.contains(*id);
  });
  if (ids.empty()) return;
  for (json::Value& lane : array_of(config, "lanes")) {
    for (std::string_view key : {"forkAtBeatId", "mergeAtBeatId"}) {
      const std::string* ref = string_member(lane, key);
      if (ref == nullptr || !ids.contains(*ref)) continue;
      (*lane.as_object())[key] = json::Value(nullptr);
      (*lane.as_object())["updatedAt"] = json::Value(now);
    }
  }
}

void remove_lanes(json::Value& config, const std::set<std::string>& lanes) {
  std::erase_if(array_of(config, "lanes"), [&](const json::Value& lane) {
    const std::string* id = string_member(lane, "id");
    return id != nullptr && lanes.contains(*id);
  });
}

// Sets `slot` to the text `name` unless it holds that text already (the value and its text stay
// as they are then); whether it changed.
bool set_name(json::Value& slot, std::string name) {
  if (const std::string* held = slot.as_string(); held != nullptr && *held == name) return false;
  slot = json::Value(std::move(name));
  return true;
}

// The key by which a beat's file names are made unique: its lane id, or "" when that is not a
// text.
std::string_view lane_key(const json::Value& beat) {
  const std::string* lane = string_member(beat, "laneId");
  return lane ? std::string_view(*lane) : std::string_view();
}

// The file or folder name of a lane name or beat title: sanitised, and a leading "." replaced
// as the other unsafe characters are, so that no lane folder is the plotline file itself
// (".plotline.json") and no lane folder or body is hidden from listings (".DS_Store").
std::string plotline_name(std::string_view name) {
  std::string out = text::sanitize_file_name(name, 80, "_");
  if (out.starts_with('.')) out[0] = '_';
  return out;
}

// The lane folder and beat file names, unique within their pass (and lane), then checked. Each
// name already in place is kept as it is; with `renamed`, the count of lanes and the positions
// of the beats whose name changed are noted there.
// With `only_lane`, the lanes and every beat's id are known to be as a whole pass left them and
// only the beats of that lane key may need other names: the lanes and the other beats are
// neither named again nor checked, which gives what the whole pass gives (each lane's names
// depend on its own beats alone).
Result<void> assign_and_check(json::Array& lanes, json::Array& beats, Renamed* renamed,
                              std::optional<std::string_view> only_lane = std::nullopt) {
  std::unordered_set<std::string> folders;
  for (json::Value& lane : lanes) {
    if (only_lane) break;
    const std::string* name = string_member(lane, "name");
    std::string candidate = plotline_name(name ? *name : std::string());
    if (candidate == "untitled") {
      const std::string* id = string_member(lane, "id");
      candidate = "lane-" + text::truncate_utf16(id ? *id : std::string(), 8);
    }
    std::string folder = sidecar::free_plotline_path(candidate, folders);
    folders.insert(folder);
    if (set_name((*lane.as_object())["folderName"], std::move(folder)) && renamed) ++renamed->lanes;
  }
  // The file names given so far in each lane, as views of the beats' own names (no beat changes
  // again below), and as owned texts only once a name clashes and a free one must be found.
  struct LaneFiles {
    std::unordered_set<std::string_view> names;
    std::optional<std::unordered_set<std::string>> owned;
  };
  std::unordered_map<std::string, LaneFiles> files;
  for (size_t position = 0; position < beats.size(); ++position) {
    json::Value& beat = beats[position];
    if (only_lane && lane_key(beat) != *only_lane) continue;
    const std::string* title = string_member(beat, "title");
    const std::string* lane = string_member(beat, "laneId");
    std::string candidate = plotline_name(title ? *title : std::string()) + ".md";
    LaneFiles& taken = files[lane ? *lane : std::string()];
    if (taken.names.contains(candidate)) {
      if (!taken.owned) {
        taken.owned.emplace();
        for (std::string_view name : taken.names) taken.owned->emplace(name);
      }
      candidate = sidecar::free_plotline_path(candidate, *taken.owned);
    }
    json::Value& slot = (*beat.as_object())["fileName"];
    if (set_name(slot, std::move(candidate)) && renamed) renamed->beats.push_back(position);
    const std::string& file = *slot.as_string();
    taken.names.insert(file);
    if (taken.owned) taken.owned->insert(file);
  }
  // The checks below only read the config, so they hold views of its texts.
  std::unordered_set<std::string_view> lane_ids, folder_names;
  for (const json::Value& lane : lanes) {
    if (only_lane) break;
    const std::string* id = string_member(lane, "id");
    if (id != nullptr && !lane_ids.insert(*id).second) return fail(std::string("duplicate_plotline_lane_id"));
    const std::string& folder = *string_member(lane, "folderName");
    if (!is_valid_path_segment(folder)) return fail(std::string("invalid_plotline_lane_path"));
    if (!folder_names.insert(folder).second) return fail(std::string("duplicate_plotline_lane_path"));
  }
  std::unordered_set<std::string_view> beat_ids;
  if (!only_lane) beat_ids.reserve(beats.size());
  std::unordered_map<std::string_view, std::unordered_set<std::string_view>> beat_paths;  // lane id -> file names
  for (const json::Value& beat : beats) {
    if (only_lane) {
      if (lane_key(beat) != *only_lane) continue;
    } else {
      const std::string* id = string_member(beat, "id");
      std::string_view own = id ? std::string_view(*id) : std::string_view();
      if (!beat_ids.insert(own).second) return fail(std::string("duplicate_plotline_beat_id"));
      if (!is_valid_path_segment(own)) return fail(std::string("invalid_plotline_beat_id"));
    }
    const std::string& file = *string_member(beat, "fileName");
    if (!is_valid_path_segment(file)) return fail(std::string("invalid_plotline_beat_path"));
    const std::string* lane = string_member(beat, "laneId");
    if (!beat_paths[lane ? std::string_view(*lane) : std::string_view()].insert(file).second)
      return fail(std::string("duplicate_plotline_beat_path"));
  }
  return {};
}

Result<void> update_beat(json::Value& config, const Mutation& m, uint64_t now) {
  json::Array& beats = array_of(config, "beats");
  std::optional<size_t> at = position_of_id(beats, m.id);
  if (!at) return fail(std::string(kBeatNotFound));
  json::Object& beat = *beats[*at].as_object();
  if (m.expected_title) {
    const json::Value* title = beat.find("title");
    if (title == nullptr || !title->as_string() || *title->as_string() != *m.expected_title)
      return fail(std::string(kSaveConflict));
  }
  const json::Value old_lane = beat.find("laneId") ? *beat.find("laneId") : json::Value(nullptr);
  if (m.title) beat["title"] = json::Value(*m.title);
  if (m.lane_id) beat["laneId"] = json::Value(*m.lane_id);
  beat["updatedAt"] = json::Value(now);
  if (m.before_id && m.after_id) return fail(std::string(kPositionInvalid));
  bool lane_changed = m.lane_id && !(old_lane.as_string() && *old_lane.as_string() == *m.lane_id);
  if (m.before_id || m.after_id || lane_changed) {
    const std::string lane_id = *beat.find("laneId")->as_string();
    if (!position_of_id(array_member(config, "lanes"), lane_id)) return fail(std::string(kLaneNotFound));
    const std::optional<std::string>& anchor = m.before_id ? m.before_id : m.after_id;
    if (anchor) {
      bool valid = *anchor != m.id && std::any_of(beats.begin(), beats.end(), [&](const json::Value& other) {
        const std::string* lane = string_member(other, "laneId");
        return has_id(other, *anchor) && lane != nullptr && *lane == lane_id;
      });
      if (!valid) return fail(std::string(kPositionInvalid));
    }
    json::Value moved = std::move(beats[*at]);
    beats.erase(beats.begin() + static_cast<std::ptrdiff_t>(*at));
    size_t to = beats.size();
    if (anchor) {
      size_t anchor_at = *position_of_id(beats, *anchor);
      to = m.before_id ? anchor_at : anchor_at + 1;
    }
    beats.insert(beats.begin() + static_cast<std::ptrdiff_t>(to), std::move(moved));
  }
  // The first position of each text id, made once for all the lanes that fork and merge; an
  // id of another type can only equal a beat id of that type, found by walking the beats.
  std::optional<std::unordered_map<std::string_view, long>> first_at;
  auto position = [&](const json::Value& id) -> long {
    const std::string* text = id.as_string();
    if (text == nullptr) return beat_position(beats, id);
    if (!first_at) {
      first_at.emplace();
      first_at->reserve(beats.size());
      for (size_t i = 0; i < beats.size(); ++i)
        if (const std::string* own = string_member(beats[i], "id")) first_at->emplace(*own, static_cast<long>(i));
    }
    auto at = first_at->find(*text);
    return at == first_at->end() ? -1 : at->second;
  };
  for (const json::Value& lane : array_member(config, "lanes")) {
    const json::Value* fork = lane.get("forkAtBeatId");
    const json::Value* merge = lane.get("mergeAtBeatId");
    if (!is_set(fork) || !is_set(merge)) continue;
    if (position(*merge) < position(*fork)) return fail(std::string(kForkMergeOrder));
  }
  return {};
}

Result<void> apply(json::Value& config, const Mutation& m, uint64_t now, std::map<std::string, std::string>& bodies) {
  using Kind = Mutation::Kind;
  switch (m.kind) {
    case Kind::DeleteSelection: {
      ResolvedSelection resolved = TRY(resolve_selection(config, m.target));
      remove_lanes(config, resolved.lanes);
      remove_beats_and_clear_refs(config, resolved.beats, now);
      return {};
    }
    case Kind::Init: {
      json::Object fresh;
      fresh.insert("lanes", json::Value(json::Array{}));
      fresh.insert("beats", json::Value(json::Array{}));
      fresh.insert("revision", json::Value(uint64_t{0}));
      fresh.insert("updatedAt", json::Value(now));
      config = json::Value(std::move(fresh));
      return {};
    }
    case Kind::AddLane: {
      json::Array& lanes = array_of(config, "lanes");
      if (position_of_id(lanes, m.id)) return {};
      json::Object lane;
      lane.insert("id", json::Value(m.id));
      lane.insert("name", string_or_null(m.name));
      lane.insert("color", string_or_null(m.color));
      lane.insert("parentLaneId", string_or_null(m.parent_lane_id));
      lane.insert("forkAtBeatId", string_or_null(m.fork_at_beat_id));
      lane.insert("mergeAtBeatId", string_or_null(m.merge_at_beat_id));
      lane.insert("folderName", json::Value(std::string()));
      lane.insert("createdAt", json::Value(now));
      lane.insert("updatedAt", json::Value(now));
      lanes.push_back(json::Value(std::move(lane)));
      return {};
    }
    case Kind::UpdateLane: {
      json::Array& lanes = array_of(config, "lanes");
      std::optional<size_t> at = position_of_id(lanes, m.id);
      if (!at) return fail(std::string(kLaneNotFound));
      json::Object& lane = *lanes[*at].as_object();
      if (m.name) lane["name"] = json::Value(*m.name);
      if (m.color) lane["color"] = json::Value(*m.color);
      if (m.parent.given) lane["parentLaneId"] = m.parent.value;
      if (m.fork.given) lane["forkAtBeatId"] = m.fork.value;
      if (m.merge.given) lane["mergeAtBeatId"] = m.merge.value;
      lane["updatedAt"] = json::Value(now);
      return {};
    }
    case Kind::DeleteLane: {
      if (!position_of_id(array_member(config, "lanes"), m.id)) return {};
      std::set<std::string> removed = collect_descendant_lane_ids(*config.get("lanes"), m.id);
      remove_lanes(config, removed);
      std::erase_if(array_of(config, "beats"), [&](const json::Value& beat) {
        const std::string* lane = string_member(beat, "laneId");
        return lane != nullptr && removed.contains(*lane);
      });
      return {};
    }
    case Kind::AddBeat: {
      std::string markdown = TRY(html_markdown::content_to_markdown(m.description, m.description_html));
      json::Array& beats = array_of(config, "beats");
      if (position_of_id(beats, m.id) || !position_of_id(array_member(config, "lanes"), *m.lane_id)) return {};
      json::Object beat;
      beat.insert("id", json::Value(m.id));
      beat.insert("laneId", json::Value(*m.lane_id));
      beat.insert("title", json::Value(*m.title));
      beat.insert("fileName", json::Value(std::string()));
      beat.insert("createdAt", json::Value(now));
      beat.insert("updatedAt", json::Value(now));
      size_t to = beats.size();
      const std::optional<std::string>& anchor = m.before_id ? m.before_id : m.after_id;
      if (anchor) {
        for (size_t i = 0; i < beats.size(); ++i) {
          const std::string* lane = string_member(beats[i], "laneId");
          if (has_id(beats[i], *anchor) && lane != nullptr && *lane == *m.lane_id) {
            to = m.before_id ? i : i + 1;
            break;
          }
        }
      }
      beats.insert(beats.begin() + static_cast<std::ptrdiff_t>(to), json::Value(std::move(beat)));
      bodies[m.id] = std::move(markdown);
      return {};
    }
    case Kind::UpdateBeat: return update_beat(config, m, now);
    case Kind::DeleteBeat: {
      if (!position_of_id(array_member(config, "beats"), m.id)) return {};
      remove_beats_and_clear_refs(config, {m.id}, now);
      return {};
    }
    case Kind::Reorder: {
      json::Array& lanes = array_of(config, "lanes");
      json::Array ordered;
      std::vector<bool> taken(lanes.size(), false);
      std::set<std::string> seen;
      for (const std::string& id : m.ordered_ids) {
        if (!seen.insert(id).second) continue;
        if (std::optional<size_t> at = position_of_id(lanes, id); at && !taken[*at]) {
          taken[*at] = true;
          ordered.push_back(lanes[*at]);
        }
      }
      for (size_t i = 0; i < lanes.size(); ++i)
        if (!taken[i]) ordered.push_back(std::move(lanes[i]));
      lanes = std::move(ordered);
      return {};
    }
    case Kind::Replace: {
      json::Value parsed = sidecar::parse_plotline_sidecar(m.snapshot.dump());
      json::Value next = std::move(*parsed.as_object()->find("config"));
      if (!json_equal(next, m.snapshot)) return fail(std::string(error_codes::kSourceShapeInvalid));
      std::set<std::string> restored;
      for (const json::Value& beat : array_member(next, "beats")) {
        const std::string* id = string_member(beat, "id");
        if (id != nullptr && !position_of_id(array_member(config, "beats"), *id)) restored.insert(*id);
      }
      if (!restored.empty() && !m.options) return fail(std::string(kSaveConflict));
      if (m.options) {
        const auto& given = m.options->restored_beat_bodies;
        if (given.size() != restored.size()) return fail(std::string(kSaveConflict));
        for (const auto& [id, text] : given)
          if (!restored.contains(id)) return fail(std::string(kSaveConflict));
        for (const auto& [id, text] : given) bodies[id] = text;
      }
      config = std::move(next);
      return {};
    }
  }
  return {};
}

// normalize_config; with `only_lane_of`, the position of a beat whose lane alone may need other
// names (see normalize_lane_of_beat).
Result<void> normalize(json::Value& config, Renamed* renamed, std::optional<size_t> only_lane_of) {
  json::Object& object = *config.as_object();
  json::Value lanes = object.swap_remove("lanes").value_or(json::Value(json::Array{}));
  json::Value beats = object.swap_remove("beats").value_or(json::Value(json::Array{}));
  if (!lanes.is_array()) lanes = json::Value(json::Array{});
  if (!beats.is_array()) beats = json::Value(json::Array{});
  std::optional<std::string> only_lane;
  if (only_lane_of) only_lane.emplace(lane_key(beats.as_array()->at(*only_lane_of)));
  TRY(assign_and_check(*lanes.as_array(), *beats.as_array(), renamed, only_lane));
  object.insert("lanes", std::move(lanes));
  object.insert("beats", std::move(beats));
  return {};
}

}  // namespace

std::string body_text(std::string_view bytes) {
  if (bytes.ends_with('\n')) bytes.remove_suffix(1);
  return std::string(bytes);
}

Result<ResolvedSelection> resolve_selection(const json::Value& config, const Selection& selection) {
  const json::Array& lanes = array_member(config, "lanes");
  const json::Array& beats = array_member(config, "beats");
  ResolvedSelection out;
  auto beats_of = [&](const std::set<std::string>& lane_ids) {
    for (const json::Value& beat : beats) {
      const std::string* lane = string_member(beat, "laneId");
      const std::string* id = string_member(beat, "id");
      if (lane != nullptr && id != nullptr && lane_ids.contains(*lane)) out.beats.insert(*id);
    }
  };
  switch (selection.kind) {
    case Selection::Kind::Beats: {
      for (const std::string& id : selection.beat_ids)
        if (!position_of_id(beats, id)) return fail(std::string(kAgentBeatNotFound));
      std::set<std::string> ids(selection.beat_ids.begin(), selection.beat_ids.end());
      if (selection.beat_ids.empty() || selection.beat_ids.size() > kMaxSelectedBeats ||
          ids.size() != selection.beat_ids.size())
        return fail(std::string(error_codes::kInvalidRequest));
      out.beats = std::move(ids);
      return out;
    }
    case Selection::Kind::Lane: {
      std::optional<size_t> at = position_of_id(lanes, selection.lane_id);
      if (!at) return fail(std::string(kAgentLaneNotFound));
      if (!is_set(lanes[*at].get("parentLaneId"))) return fail(std::string(kMainLaneProtected));
      out.lanes = collect_descendant_lane_ids(*config.get("lanes"), selection.lane_id);
      beats_of(out.lanes);
      return out;
    }
    case Selection::Kind::LaneBeats: {
      if (!position_of_id(lanes, selection.lane_id)) return fail(std::string(kAgentLaneNotFound));
      beats_of({selection.lane_id});
      return out;
    }
    case Selection::Kind::All: {
      for (const json::Value& lane : lanes)
        if (const std::string* id = string_member(lane, "id"); id && is_set(lane.get("parentLaneId")))
          out.lanes.insert(*id);
      for (const json::Value& beat : beats)
        if (const std::string* id = string_member(beat, "id")) out.beats.insert(*id);
      return out;
    }
  }
  return out;
}

Result<Inspection> inspect_selection(std::string_view project_root, const ReadResult& read,
                                     const Selection& selection) {
  const json::Value& config = read.config();
  ResolvedSelection resolved = TRY(resolve_selection(config, selection));
  const BodyPaths& paths = read.checked.beats;
  Inspection out;
  json::Array targets;
  for (const json::Value& beat : array_member(config, "beats")) {
    const std::string* id = string_member(beat, "id");
    if (id == nullptr || !resolved.beats.contains(*id)) continue;
    auto path = paths.find(*id);
    if (path == paths.end())
      return fail(project_file_damaged_with_message(kPlotlineFile, "plotline_body_path_missing"));
    std::optional<std::string> bytes = TRY(read_plotline_json(project_root, path->second));
    if (bytes && !utf8::is_valid(*bytes))
      return fail(project_file_damaged_from_display(kPlotlineFile, utf8_error_text(*bytes)));
    // A body another program removed is the empty text, so that its beat can still be removed.
    out.body_hashes[*id] = bytes ? sha256_hex(*bytes) : std::string(kMissingBodyHash);
    json::Object hashed;
    hashed.insert("beat", beat);
    hashed.insert("body", json::Value(bytes ? body_text(*bytes) : std::string()));
    json::Object target;
    target.insert("documentId", json::Value(*id));
    const json::Value* title = beat.get("title");
    target.insert("title", title ? *title : json::Value(nullptr));
    target.insert("contentHash", json::Value(TRY(content_hash_of_json(json::Value(std::move(hashed))))));
    targets.push_back(json::Value(std::move(target)));
  }
  out.target_count = targets.size();
  json::Object scope;
  scope.insert("target", selection_to_json(selection));
  scope.insert("config", config);
  scope.insert("targets", json::Value(targets));
  json::Object reply;
  reply.insert("scopeHash", json::Value(TRY(content_hash_of_json(json::Value(std::move(scope))))));
  reply.insert("targets", json::Value(std::move(targets)));
  out.reply = json::Value(std::move(reply));
  return out;
}

Result<void> normalize_config(json::Value& config) { return normalize_config(config, nullptr); }

Result<void> normalize_config(json::Value& config, Renamed* renamed) {
  return normalize(config, renamed, std::nullopt);
}

Result<void> normalize_lane_of_beat(json::Value& config, size_t position, Renamed& renamed) {
  return normalize(config, &renamed, position);
}

Result<Changed> mutate_config(const json::Value& config, const Mutation& mutation, uint64_t now) {
  return mutate_config(json::Value(config), mutation, now);
}

Result<Changed> mutate_config(json::Value&& config, const Mutation& mutation, uint64_t now, bool normal) {
  Changed out{std::move(config), {}, std::nullopt};
  // A beat's title and times, changed where it stands: every lane, and every beat's id, lane and
  // position, stay as they were (update_beat touches nothing else without a lane or an anchor).
  std::optional<size_t> in_place;
  if (mutation.kind == Mutation::Kind::UpdateBeat && !mutation.lane_id && !mutation.before_id && !mutation.after_id)
    in_place = position_of_id(array_member(out.config, "beats"), mutation.id);
  // A config whose names the normalisation leaves as they are keeps that after such a change
  // everywhere but in the changed beat's lane: only that lane's file names are made again.
  const bool one_lane = normal && in_place;
  TRY(apply(out.config, mutation, now, out.bodies));
  if (!in_place) {
    TRY(normalize_config(out.config));
    return out;
  }
  Renamed renamed;
  if (one_lane)
    TRY(normalize_lane_of_beat(out.config, *in_place, renamed));
  else
    TRY(normalize_config(out.config, &renamed));
  if (renamed.lanes == 0) {
    std::vector<size_t>& beats = renamed.beats;
    if (!std::binary_search(beats.begin(), beats.end(), *in_place))
      beats.insert(std::lower_bound(beats.begin(), beats.end(), *in_place), *in_place);
    out.touched = std::move(beats);
  }
  return out;
}

}  // namespace data::plotline
