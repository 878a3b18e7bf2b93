// The scene, character and canvas actions: decoders, the agent's reads with the section's
// documents, character updates and scene actions checked against the documents and the
// caller's content hash, and each save guarded by the canvas read at its start.
#include "canvas/canvas_actions.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/content_hash.h"
#include "base/data_error.h"
#include "base/ids.h"
#include "base/json_equal.h"
#include "canvas/canvas_files.h"
#include "canvas/scene_canvas.h"
#include "decode/alternatives.h"
#include "session/family_registry.h"
#include "session/project_context.h"

namespace data::decode {

template <>
struct RecordOf<canvas::SceneWrite> {
  static constexpr auto shape() {
    using R = canvas::SceneWrite;
    return struct_variant<R>("Action::Write", field("config", &R::config),
                             field("expectedHash", &R::expected_hash));
  }
};
// Unlike the scene write above, this one carries no expected hash, so run_character has no
// caller's view to compare.
template <>
struct RecordOf<canvas::CharacterWrite> {
  static constexpr auto shape() {
    using R = canvas::CharacterWrite;
    return struct_variant<R>("Action::Write", field("config", &R::config));
  }
};
// The optional members drive the conflict check in UpdateChecks: without expectedConfig nothing is
// compared, and preserveCurrentNodes leaves the nodes out of the comparison.
template <>
struct RecordOf<character::ReplaceAll> {
  static constexpr auto shape() {
    using R = character::ReplaceAll;
    return struct_variant<R>("Update::ReplaceAll", field("config", &R::config),
                             field("expectedConfig", &R::expected_config),
                             field("preserveCurrentNodes", &R::preserve_current_nodes));
  }
};
template <>
struct RecordOf<character::Merge> {
  static constexpr auto shape() {
    using R = character::Merge;
    return struct_variant<R>("Update::Merge", field("nodes", &R::nodes), field("relationships", &R::relationships));
  }
};
template <>
struct RecordOf<character::SetNode> {
  static constexpr auto shape() {
    using R = character::SetNode;
    return struct_variant<R>("Update::SetNode", field("docId", &R::doc_id), field("patch", &R::patch),
                             field("expectedPatch", &R::expected_patch));
  }
};
template <>
struct RecordOf<character::ReplaceSourceTarget> {
  static constexpr auto shape() {
    using R = character::ReplaceSourceTarget;
    return struct_variant<R>("Update::ReplaceSourceTarget", field("sourceId", &R::source_id),
                             field("targetId", &R::target_id), field("entries", &R::entries));
  }
};
template <>
struct RecordOf<character::ReplaceEntryAtIndex> {
  static constexpr auto shape() {
    using R = character::ReplaceEntryAtIndex;
    return struct_variant<R>("Update::ReplaceEntryAtIndex", field("sourceId", &R::source_id),
                             field("entryIndex", &R::entry_index), field("entries", &R::entries));
  }
};
template <>
struct RecordOf<character::RemoveEntryAtIndex> {
  static constexpr auto shape() {
    using R = character::RemoveEntryAtIndex;
    return struct_variant<R>("Update::RemoveEntryAtIndex", field("sourceId", &R::source_id),
                             field("entryIndex", &R::entry_index));
  }
};
template <>
struct RecordOf<character::RemoveCharacter> {
  static constexpr auto shape() {
    using R = character::RemoveCharacter;
    return struct_variant<R>("Update::RemoveCharacter", field("docId", &R::doc_id));
  }
};

// The JSON tags, in the order of the records above. Tags are snake_case while the fields are
// camelCase, as in {"type": "set_node", "docId": "a", "patch": {}}. A new kind of update needs a
// tag here, a record above and an overload in UpdateChecks, without which std::visit does not
// compile.
constexpr std::string_view kUpdateTypes[] = {"replace_all",           "merge",
                                             "set_node",              "replace_source_target",
                                             "replace_entry_at_index", "remove_entry_at_index",
                                             "remove_character"};

// The Update union is read through its "type" member, or as [type, fields...].
template <>
struct Decoder<canvas::UpdateRecord> {
  static Status decode(const json::Value& v, canvas::UpdateRecord& out, std::string_view) {
    return decode_internal_union(v, out, internally_tagged<canvas::UpdateRecord>("Update", "type", kUpdateTypes));
  }
};

// The `update` member is decoded through the Decoder specialization above, which has to be
// declared before anything instantiates it.
template <>
struct RecordOf<canvas::UpdateCharacterInput> {
  static constexpr auto shape() {
    using R = canvas::UpdateCharacterInput;
    return struct_variant<R>("Action::UpdateCharacter", field("update", &R::update), field("locale", &R::locale),
                             field("expectedContentHash", &R::expected_content_hash));
  }
};
template <>
struct RecordOf<canvas::ReadInput> {
  static constexpr auto shape() {
    using R = canvas::ReadInput;
    return struct_variant<R>("Action::Read", field("section", &R::section), field("locale", &R::locale));
  }
};
// The hash member is called expectedContentHash here but expectedHash in the plain scene write;
// the two JSON names are not interchangeable.
template <>
struct RecordOf<canvas::SaveSceneInput> {
  static constexpr auto shape() {
    using R = canvas::SaveSceneInput;
    return struct_variant<R>("Action::SaveScene", field("config", &R::config),
                             field("expectedContentHash", &R::expected_content_hash));
  }
};
// `action` stays plain JSON at this stage. update_scene checks its type and members itself and
// answers a malformed one with kInvalidRequest instead of a decode error.
template <>
struct RecordOf<canvas::UpdateSceneInput> {
  static constexpr auto shape() {
    using R = canvas::UpdateSceneInput;
    return struct_variant<R>("Action::UpdateScene", field("action", &R::action), field("locale", &R::locale),
                             field("expectedContentHash", &R::expected_content_hash));
  }
};

}  // namespace data::decode


namespace data::canvas {
namespace {

using source::NestedAction;
using source::SourceAction;

constexpr std::string_view kInvalidProjectSection = "invalid_project_section";

DataError agent_error(std::string_view code) { return DataError(std::string(code)); }

// Guards the installed services. Readers take a copy under the lock and call the services after
// releasing it, so a slow export does not block others, and an operation keeps the set it copied
// even if a new one is installed meanwhile.
std::mutex services_mutex;
Services installed_services;

Services services() {
  std::lock_guard lock(services_mutex);
  return installed_services;
}

}  // namespace

// Tells which services are still unset. The operations below test a service at the point of use
// and fail with an unsupported-operation error, so a gap would otherwise show up only when a
// request needs it.
std::vector<std::string_view> empty_services() {
  std::vector<std::string_view> out;
  for (const ServiceSlot& slot : services().slots())
    if (!slot.filled) out.push_back(slot.name);
  return out;
}

namespace {

// A member of a value, null when absent or when the value is not an object.
const json::Value& member(const json::Value& value, std::string_view key) {
  // One shared null that outlives the call lets lookups chain: member(member(canvas, "data"),
  // "scenes") gives null when either level is missing. A found member is a reference into `value`,
  // so do not pass a temporary and keep the result.
  static const json::Value kNull;
  const json::Value* found = value.get(key);
  return found ? *found : kNull;
}

// Sets `key` of `object` in place, or adds it at the end.
void put(json::Object& object, std::string_view key, json::Value value) {
  if (json::Value* existing = object.find(key))
    *existing = std::move(value);
  else
    object.insert(std::string(key), std::move(value));
}

// The canvas with "contentHash", the content hash of the canvas itself, added at the end.
json::Value with_known_content_hash(json::Value canvas, std::string hash) {
  // The canvas must be an object. The hash is computed by the caller before this member is added,
  // so it does not cover "contentHash" itself.
  canvas.as_object()->insert("contentHash", json::Value(std::move(hash)));
  return canvas;
}

// The hash is taken before the canvas is moved into the reply; swapping the two inserts would hash
// a moved-from value. `key` names the member that holds the canvas.
Result<json::Value> hashed_reply(std::string_view key, json::Value canvas) {
  json::Object reply;
  reply.insert("contentHash", json::Value(TRY(content_hash_of_json(canvas))));
  reply.insert(std::string(key), std::move(canvas));
  return json::Value(std::move(reply));
}

// The section's document records in export order; with `excerpts` as the listing shows them,
// else only the ids, titles and parents the updates look at.
Result<std::vector<json::Value>> section_documents(ProjectContext& context, const std::string& root,
                                                   std::string_view section, std::string_view locale, bool excerpts) {
  // The outline has no fallback: without export_outline the updates fail even if a fuller export
  // is installed. For listings, ready-made records are preferred, and the document tree is the
  // second choice because it must be flattened first.
  Services s = services();
  if (!excerpts) {
    if (!s.export_outline) return fail(unsupported_operation("source", "canvas (documents export)"));
    return s.export_outline(context.connection, root, section, locale);
  }
  if (s.export_records) return s.export_records(context.connection, root, section, locale);
  if (!s.export_documents) return fail(unsupported_operation("source", "canvas (documents export)"));
  json::Value tree = TRY(s.export_documents(context.connection, root, section, locale));
  return collect_export_documents(std::move(tree));
}

// Moves the records out of `tree`, which is left for nothing but its destruction.
Result<void> collect_into(json::Value& tree, std::vector<json::Value>& out) {
  // Walks depth first, so the order of the tree is kept: a chapter A, a group holding B and C,
  // then a chapter D give A, B, C, D. On an error `out` may already hold some records, and the
  // caller drops it.
  json::Array* items = tree.as_array();
  if (!items) return fail(std::string(error_codes::kInvalidResponse));
  for (json::Value& item : *items) {
    const json::Value* kind = item.get("kind");
    json::Object* fields = item.as_object();
    // A kind that was found implies that the item is an object, so `fields` is not null inside
    // this branch.
    if (kind && kind->is_string() && *kind->as_string() == "chapter") {
      json::Value* record = fields->find("chapter");
      // A chapter item without its record still adds a null, which later lookups by id simply pass
      // over.
      out.push_back(record ? std::move(*record) : json::Value());
      continue;
    }
    // Anything that is not a chapter is treated as a group. A group without "items", or an item
    // that is no object, recurses into the null `none` and fails as an invalid response; an empty
    // array is fine and adds nothing.
    json::Value* children = fields ? fields->find("items") : nullptr;
    json::Value none;
    TRY(collect_into(children ? *children : none, out));
  }
  return {};
}

// ---- updateCharacter checks ----------------------------------------------------------------

using IdSet = std::unordered_set<std::string>;

// The stored entries drawn from `source`, or a null pointer when there are none or they are not an
// array. The pointer reaches into `canvas`.
const json::Array* source_relationships(const json::Value& canvas, std::string_view source) {
  return member(member(canvas, "relationships"), source).as_array();
}

bool targets(const json::Value& entry, std::string_view id) {
  const json::Value& target = member(entry, "target");
  return target.is_string() && *target.as_string() == id;
}

// An entry passes when both ends are known documents, or when the canvas already draws a
// relationship from this source to the same target. So with "a" known and "c" deleted, an entry
// from "a" to "c" is accepted if the stored list of "a" has one to "c", and reported as unknown
// otherwise. Without this exception a canvas holding an old relationship could not be saved again.
bool entries_reference_unknown_character(const json::Value& canvas, const IdSet& known, const std::string& source,
                                         const std::vector<json::Value>& entries) {
  for (const json::Value& entry : entries) {
    const json::Value& target = member(entry, "target");
    // A target that is missing or not a string is looked up as empty text; the comparison with
    // stored entries below still uses the raw value.
    const std::string target_text = target.is_string() ? *target.as_string() : std::string();
    if (known.contains(source) && known.contains(target_text)) continue;
    const json::Array* list = source_relationships(canvas, source);
    if (!list) return true;
    const bool drawn = std::any_of(list->begin(), list->end(),
                                   [&](const json::Value& e) { return json_equal(member(e, "target"), target); });
    if (!drawn) return true;
  }
  return false;
}

// Collects the beats that stored entries between this pair already mention, at either end.
// ReplaceSourceTarget lets them stay even when the beat itself no longer exists.
IdSet existing_beat_references(const json::Value& canvas, std::string_view source, std::string_view target) {
  IdSet out;
  if (const json::Array* list = source_relationships(canvas, source))
    for (const json::Value& entry : *list) {
      if (!targets(entry, target)) continue;
      for (std::string_view key : {"startBeatId", "endBeatId"})
        if (const std::string* id = member(entry, key).as_string()) out.insert(*id);
    }
  return out;
}

// Keeps the failure of find_document and drops the pointer, for checks that need only the
// document's existence.
Result<void> require_document(const std::vector<json::Value>& documents, std::string_view id) {
  TRY(find_document(documents, id));
  return {};
}

// The index counts from zero: with two stored entries, 0 and 1 pass and 2 is refused, as is any
// index when the source has no list.
Result<void> require_entry(const json::Value& canvas, std::string_view source, uint64_t index) {
  const json::Array* list = source_relationships(canvas, source);
  if (!list || list->size() <= index) return fail(agent_error(kRelationshipNotFound));
  return {};
}

// Visitor with one overload for each kind of update, run by update_character before the update is
// applied, so a refusal leaves the stored canvas as it was. It holds references only and must not
// outlive the call that builds it.
struct UpdateChecks {
  const std::string& root;
  const json::Value& canvas;
  const std::vector<json::Value>& documents;
  const IdSet& known;

  Result<void> operator()(const character::ReplaceAll& u) const {
    if (u.expected_config) {
      // The caller sends the configuration it started from, and a difference from the stored one
      // means someone else changed it in between. Relationships are compared whenever an expected
      // configuration is given.
      if (!json_equal(member(canvas, "relationships"), member(*u.expected_config, "relationships")))
        return fail(agent_error(kContentConflict));
      // An absent preserveCurrentNodes counts as false, so the nodes are compared too. When it is
      // true, a node moved by someone else meanwhile is no conflict.
      if (!u.preserve_current_nodes.value_or(false) &&
          !json_equal(member(canvas, "nodes"), member(*u.expected_config, "nodes")))
        return fail(agent_error(kContentConflict));
    }
    // Each member's key is a source id, and its list goes through the same rule as a single
    // replaced entry.
    if (const json::Object* relationships = member(u.config, "relationships").as_object())
      for (const auto& m : *relationships) {
        std::vector<json::Value> entries;
        if (const json::Array* list = m.value.as_array()) entries.assign(list->begin(), list->end());
        if (entries_reference_unknown_character(canvas, known, m.key, entries))
          return fail(agent_error(kDocumentNotFound));
      }
    return {};
  }
  Result<void> operator()(const character::Merge&) const { return {}; }
  Result<void> operator()(const character::SetNode& u) const {
    TRY(require_document(documents, u.doc_id));
    if (u.expected_patch && u.expected_patch->is_object()) {
      const json::Value& node = member(member(canvas, "nodes"), u.doc_id);
      // Compares just the members that the expected patch names: {"color": "red"} conflicts with a
      // stored blue node but ignores its position. An expected null matches a member the node
      // lacks, since both read as null.
      for (std::string_view key : {"color", "position"})
        if (const json::Value* expected = u.expected_patch->get(key))
          if (!json_equal(member(node, key), *expected)) return fail(agent_error(kContentConflict));
    }
    return {};
  }
  Result<void> operator()(const character::ReplaceSourceTarget& u) const {
    // The order of these checks decides which code is reported: an unknown document comes before a
    // self reference, and both are settled before the beats are fetched.
    TRY(require_document(documents, u.source_id));
    TRY(require_document(documents, u.target_id));
    if (u.source_id == u.target_id) return fail(agent_error(kSelfReference));
    Services s = services();
    if (!s.plotline_beats) return fail(unsupported_operation("source", "canvas (plotline beats)"));
    const json::Value beats = TRY(s.plotline_beats(root));
    IdSet beat_ids;
    if (const json::Array* list = beats.as_array())
      for (const json::Value& beat : *list)
        if (const std::string* id = member(beat, "id").as_string()) beat_ids.insert(*id);
    // Beats already used between these two characters remain acceptable, so editing an entry does
    // not force the caller to repair a reference to a deleted beat.
    const IdSet tolerated = existing_beat_references(canvas, u.source_id, u.target_id);
    for (const json::Value& entry : u.entries) {
      // This update replaces the entries for one target, so an entry naming another would be added
      // to a pair it was not sent for.
      if (!targets(entry, u.target_id)) return fail(agent_error(kTargetMismatch));
      for (std::string_view key : {"startBeatId", "endBeatId"}) {
        // A beat that is absent, not a string or empty means no beat and passes; any other must
        // exist or be among the tolerated ones.
        const std::string* beat = member(entry, key).as_string();
        if (beat && !beat->empty() && !beat_ids.contains(*beat) && !tolerated.contains(*beat))
          return fail(agent_error(kBeatNotFound));
      }
    }
    // The limit covers all entries of the source as they will be after the update: those for other
    // targets stay, those for this target are replaced. With 198 kept, 2 new entries make 200 and
    // pass, while 3 make 201 and are refused, however many this pair had before.
    size_t kept = 0;
    if (const json::Array* list = source_relationships(canvas, u.source_id))
      kept = static_cast<size_t>(
          std::count_if(list->begin(), list->end(), [&](const json::Value& e) { return !targets(e, u.target_id); }));
    if (kept + u.entries.size() > 200) return fail(agent_error(kLimitExceeded));
    return {};
  }
  Result<void> operator()(const character::ReplaceEntryAtIndex& u) const {
    TRY(require_document(documents, u.source_id));
    // The index is checked against the canvas as read by this operation, so it refers to the same
    // list the update is then applied to.
    TRY(require_entry(canvas, u.source_id, u.entry_index));
    if (entries_reference_unknown_character(canvas, known, u.source_id, u.entries))
      return fail(agent_error(kDocumentNotFound));
    return {};
  }
  Result<void> operator()(const character::RemoveEntryAtIndex& u) const {
    TRY(require_document(documents, u.source_id));
    return require_entry(canvas, u.source_id, u.entry_index);
  }
  Result<void> operator()(const character::RemoveCharacter&) const { return {}; }
};

// ---- updateScene ---------------------------------------------------------------------------

const json::Value* find_by_id(const json::Array& list, std::string_view id) {
  // The first match wins. The pointer is valid until the list is next changed.
  for (const json::Value& element : list)
    if (const std::string* text = member(element, "id").as_string(); text && *text == id) return &element;
  return nullptr;
}

std::optional<size_t> position_by_id(const json::Array& list, std::string_view id) {
  for (size_t i = 0; i < list.size(); ++i)
    if (const std::string* text = member(list[i], "id").as_string(); text && *text == id) return i;
  return std::nullopt;
}

void remove_by_id(json::Array& list, std::string_view id) {
  // Removes each element with this id, so stored duplicates go together. Elements without a string
  // id are kept.
  std::erase_if(list, [&](const json::Value& element) {
    const std::string* text = member(element, "id").as_string();
    return text && *text == id;
  });
}

std::string new_link_id() { return "link_" + new_uuid_v4(); }

// The links array of a tree entry (always present in a built tree).
json::Array& links_of(json::Value& entry) {
  // Replaces a missing or malformed "links" by an empty array, so callers can append at once. The
  // entry must be an object, and the returned reference lasts only until the entry's members
  // change.
  json::Value* links = entry.as_object()->find("links");
  if (!links || !links->is_array()) links = &entry.as_object()->insert("links", json::Value::array());
  return *links->as_array();
}

// Borrows locals of update_scene for the length of one action. `entry` points into the tree being
// edited, so changes made through it are what gets saved.
struct SceneActionContext {
  const std::vector<json::Value>& documents;
  const SceneDocuments& scenes;
  const std::string& scene_id;
  json::Value& entry;
};

// Adds a link, or changes the one named by linkId, and returns its id. A linkId that is not a
// string means a new link; a string that matches nothing is refused and does not create one.
Result<std::string> apply_scene_route(const json::Value& action, SceneActionContext& c) {
  const json::Value& link_id = member(action, "linkId");
  json::Array& links = links_of(c.entry);
  json::Value working = json::Value::object();
  if (const std::string* id = link_id.as_string()) {
    const json::Value* existing = find_by_id(links, *id);
    if (!existing) return fail(agent_error(kRouteNotFound));
    // Works on a copy, so the link in the tree changes only after the checks below have passed.
    working = *existing;
    if (!working.is_object()) working = json::Value::object();
  }
  const json::Object* route = member(action, "route").as_object();
  if (!route) return fail(std::string(error_codes::kInvalidRequest));
  // The route is a patch: null removes a member, other values overwrite it, and members not named
  // stay. A stored link {"id": "l1", "targetSceneId": "b", "label": "x"} with the route {"label":
  // null} becomes {"id": "l1", "targetSceneId": "b"}.
  for (const auto& m : *route) {
    if (m.value.is_null())
      working.as_object()->shift_remove(m.key);
    else
      put(*working.as_object(), m.key, m.value);
  }
  // Read after merging, so a patch that leaves the target out keeps the stored one, while a new
  // link must bring its own. The pointer reaches into `working` and must not be used once "id" is
  // written below, as that may move the members.
  const std::string* target = member(working, "targetSceneId").as_string();
  if (!target) return fail(std::string(error_codes::kInvalidRequest));
  const json::Value* target_document = TRY(find_document(c.documents, *target));
  const json::Value* scene_document = TRY(find_document(c.documents, c.scene_id));
  // A route joins two different scenes that share the same valid parent. Both locations are worked
  // out from the documents, not from the tree.
  if (*target == c.scene_id || valid_parent_location(*target_document, c.scenes.ids) !=
                                   valid_parent_location(*scene_document, c.scenes.ids))
    return fail(agent_error(kDistinctSiblings));
  const std::string id = link_id.is_string() ? *link_id.as_string() : new_link_id();
  // Written after the merge, so an "id" inside the route cannot rename the link or take the place
  // of another.
  put(*working.as_object(), "id", json::Value(id));
  // An existing link is replaced at its position, which keeps the order of the list; a new one
  // goes to the end.
  if (auto at = position_by_id(links, id))
    links[*at] = std::move(working);
  else
    links.push_back(std::move(working));
  return id;
}

// ---- handlers -----------------------------------------------------------------------------

template <class T>
Result<T> typed_input(const NestedAction& nested) {
  return source::input_of<T>(nested);
}

// Needs no store. Both the index and the name must match for the read; any other nested action is
// taken as a write, and typed_input expects a SceneWrite in it.
Result<json::Value> run_scene(const std::string& root, const SourceAction& action) {
  const NestedAction& nested = *action.nested();
  if (nested.index == NestedAction::kInternal && nested.name == source::kSceneRead)
    return scene::read_scene_canvas(root);
  const SceneWrite write = TRY(typed_input<SceneWrite>(nested));
  return json::Value(*TRY(scene::save_scene_canvas(root, write.config, write.expected_hash)).canvas);
}

Result<json::Value> run_character(const std::string& root, const SourceAction& action) {
  const NestedAction& nested = *action.nested();
  if (nested.name == "read") return read_character_canvas(root);
  const CharacterWrite write = TRY(typed_input<CharacterWrite>(nested));
  // The canvas is read first because the write takes the current state along with the new
  // configuration.
  const json::Value current = TRY(read_character_canvas(root));
  return write_character_canvas(root, current, write.config);
}

// Builds the listing for one section: the canvas with its content hash, then the documents. An
// unknown section is refused before the documents are requested.
Result<json::Value> read_canvas(ProjectContext& context, const std::string& root, const ReadInput& input) {
  json::Value reply;
  bool damaged = false;
  if (input.section == "scene") {
    // The scene hash is computed from the whole read result by the same function that save_scene
    // and update_scene use, so the value returned here can be sent back as their expected hash.
    scene::ReadCanvas read = TRY(scene::read_scene_canvas_with_bytes(root));
    damaged = read.damaged;
    std::string hash = TRY(scene::scene_canvas_content_hash(read));
    json::Object fields;
    fields.insert("contentHash", json::Value(std::move(hash)));
    fields.insert("config", *read.canvas);
    reply = json::Value(std::move(fields));
  } else if (input.section == "characters") {
    // The reader reports an unreadable file through `damaged` and still returns a canvas, so this
    // case is no error.
    reply = TRY(hashed_reply("config", TRY(read_character_canvas(root, &damaged))));
  } else {
    return fail(std::string(kInvalidProjectSection));
  }
  // The empty canvas shown stands for a stored file that could not be read: the caller learns
  // that what it sees is not what the file holds (a save over it keeps its bytes aside first).
  if (damaged) reply.as_object()->insert("damaged", json::Value(true));
  // Asks for records with excerpts, unlike the updates, which need just the outline. A failure
  // here fails the whole read, though the canvas was already loaded.
  std::vector<json::Value> documents = TRY(section_documents(context, root, input.section, input.locale, true));
  reply.as_object()->insert("docs", json::Value(json::Array(std::make_move_iterator(documents.begin()),
                                                            std::make_move_iterator(documents.end()))));
  return reply;
}

Result<json::Value> run_canvas(ProjectContext& context, const SourceAction& action) {
  // Each of the four actions works on the canvas files of a project, so the root is required
  // before the action is looked at.
  if (!context.root) return fail(std::string(error_codes::kProjectScopeRequired));
  const std::string& root = *context.root;
  const NestedAction& nested = *action.nested();
  if (nested.name == "read") return read_canvas(context, root, TRY(typed_input<ReadInput>(nested)));
  if (nested.name == "updateCharacter")
    return update_character(context, root, TRY(typed_input<UpdateCharacterInput>(nested)));
  if (nested.name == "saveScene") {
    const SaveSceneInput input = TRY(typed_input<SaveSceneInput>(nested));
    return save_scene(root, input.config, input.expected_content_hash);
  }
  // What is left after the three names above is updateScene. A new action must be tested before
  // this line, and its type must agree with the one decode_canvas_input stores for its index.
  return update_scene(context, root, TRY(typed_input<UpdateSceneInput>(nested)));
}

}  // namespace

// ---- decoders -----------------------------------------------------------------------------

decode::DecodeResult<std::any> decode_scene_input(size_t, const json::Value* input) {
  // An absent input is decoded as null, so both cases take the same path through the decoder.
  return decode::as<std::any, SceneWrite>(input ? *input : json::Value());
}

decode::DecodeResult<std::any> decode_character_input(size_t index, const json::Value* input) {
  if (index == 0) {
    // The read takes no input: absent or null only.
    if (input && !input->is_null()) return decode::refuse(decode::invalid_type(*input, "unit variant Action::Read"));
    return std::any();
  }
  return decode::as<std::any, CharacterWrite>(input ? *input : json::Value());
}

decode::DecodeResult<UpdateCharacterInput> decode_update_character_input(const json::Value& input) {
  return decode::from_value<UpdateCharacterInput>(input);
}

decode::DecodeResult<std::any> decode_canvas_input(size_t index, const json::Value* input) {
  const json::Value value = input ? *input : json::Value();
  // The index stands for the action: 0 is read, 1 updateCharacter, 2 saveScene and 3 updateScene.
  // The type put into the std::any has to be the one run_canvas asks for under that name, and the
  // compiler cannot check this match.
  switch (index) {
    case 0: return decode::as_any(decode::from_value<ReadInput>(value));
    case 1: return decode::as_any(decode_update_character_input(value));
    case 2: return decode::as_any(decode::from_value<SaveSceneInput>(value));
    case 3: return decode::as_any(decode::from_value<UpdateSceneInput>(value));
    default: return decode::refuse(decode::custom("unknown canvas operation"));
  }
}

// ---- shared pieces ------------------------------------------------------------------------

Result<std::vector<json::Value>> collect_export_documents(json::Value tree) {
  std::vector<json::Value> out;
  TRY(collect_into(tree, out));
  return out;
}

// Without an expected hash the caller asks for no check, and the canvas is not even hashed.
Result<void> check_expected_content_hash(const json::Value& canvas, const std::optional<std::string>& expected) {
  if (!expected) return {};
  if (TRY(content_hash_of_json(canvas)) != *expected) return fail(agent_error(kContentConflict));
  return {};
}

// The first record with this id wins. The result points into `documents`, which must outlive it
// and stay unchanged; records without a string id are passed over.
Result<const json::Value*> find_document(const std::vector<json::Value>& documents, std::string_view id) {
  for (const json::Value& record : documents)
    if (const std::string* text = member(record, "id").as_string(); text && *text == id) return &record;
  return fail(agent_error(kDocumentNotFound));
}

// ---- operations ---------------------------------------------------------------------------

Result<json::Value> save_scene(std::string_view root, const json::Value& config,
                               const std::optional<std::string>& expected_hash) {
  scene::ReadCanvas read = TRY(scene::read_scene_canvas_with_bytes(root));
  const json::Value& current = *read.canvas;
  const std::string current_hash = TRY(scene::scene_canvas_content_hash(read));
  // Kept with the read result, which is handed to the save together with the same hash.
  read.content_hash = current_hash;
  if (expected_hash && *expected_hash != current_hash) {
    // A caller whose view is stale only in revision or time asks for what is already stored.
    if (!json_equal(member(member(current, "data"), "scenes"), member(member(config, "data"), "scenes")))
      return fail(agent_error(kContentConflict));
    return with_known_content_hash(current, current_hash);
  }
  // The save receives the hash just read even when the caller gave none, so it is tied to the
  // state seen at the start of this call.
  scene::SavedCanvas saved = TRY(scene::save_scene_canvas(root, config, current_hash, &read));
  return with_known_content_hash(*saved.canvas, saved.content_hash);
}

// Goes from cheap to costly: compare the hash, list the documents, check the update against both,
// apply it, write. Everything before the write works on values in memory, so a failure on the way
// changes nothing on disk.
Result<json::Value> update_character(ProjectContext& context, const std::string& root,
                                     const UpdateCharacterInput& input) {
  const json::Value current = TRY(read_character_canvas(root));
  TRY(check_expected_content_hash(current, input.expected_content_hash));
  const std::vector<json::Value> documents = TRY(section_documents(context, root, "characters", input.locale, false));
  // Ids of the section's documents, for the membership tests in UpdateChecks. Records without a
  // string id are left out.
  IdSet known;
  for (const json::Value& record : documents)
    if (const std::string* id = member(record, "id").as_string()) known.insert(*id);
  TRY(std::visit(UpdateChecks{root, current, documents, known}, input.update.value));
  json::Value next = TRY(character::apply_canvas_update(current, input.update.value));
  // An update that changes nothing is answered with the current canvas and its hash, without a
  // write.
  if (json_equal(next, current)) return hashed_reply("config", current);
  return hashed_reply("config", TRY(write_character_canvas(root, current, next)));
}

Result<json::Value> update_scene(ProjectContext& context, const std::string& root, const UpdateSceneInput& input) {
  scene::ReadCanvas read = TRY(scene::read_scene_canvas_with_bytes(root));
  const json::Value& current = *read.canvas;
  read.content_hash = TRY(scene::scene_canvas_content_hash(read));
  // Stricter than save_scene: a different hash is a conflict even if the scenes are equal, because
  // the action is a change to the state the caller saw.
  if (input.expected_content_hash && *read.content_hash != *input.expected_content_hash)
    return fail(agent_error(kContentConflict));
  const std::vector<json::Value> documents = TRY(section_documents(context, root, "scene", input.locale, false));
  // The tree to edit is built from the documents together with the stored entries, not taken from
  // the stored canvas as it is. If there is no stored scenes array, the index stays empty and the
  // build starts from the documents alone.
  SceneIndex stored;
  if (const json::Array* scenes = member(member(current, "data"), "scenes").as_array())
    index_scene_entries(*scenes, stored);
  const SceneDocuments scenes = index_scene_documents(documents);
  json::Array tree = TRY(build_scene_roots(scenes, stored));

  const json::Value& action = input.action;
  const std::string* type = member(action, "type").as_string();
  if (!type) return fail(std::string(error_codes::kInvalidRequest));
  // sourceId takes precedence over documentId. If sourceId is present but not a string, the action
  // is refused and documentId is not tried.
  const json::Value* scene_member = action.get("sourceId");
  if (!scene_member) scene_member = action.get("documentId");
  if (!scene_member || !scene_member->is_string()) return fail(std::string(error_codes::kInvalidRequest));
  const std::string scene_id = *scene_member->as_string();
  TRY(find_document(documents, scene_id));
  // The document exists, as the line above made sure, so a missing entry means the tree could not
  // place it, which is reported as a parent cycle. The pointer reaches into `tree` and must not be
  // used after the tree is moved below.
  json::Value* entry = find_scene_entry(tree, scene_id);
  if (!entry) return fail(agent_error(kParentCycle));

  // Stays empty for a position change, so that reply has no linkId; both route actions set it.
  std::optional<std::string> link_id;
  if (*type == "scenePosition") {
    // An action without a position stores null here, replacing any earlier one.
    put(*entry->as_object(), "position", member(action, "position"));
  } else if (*type == "removeSceneRoute") {
    const std::string* id = member(action, "linkId").as_string();
    if (!id) return fail(std::string(error_codes::kInvalidRequest));
    json::Array& links = links_of(*entry);
    // Removing a route that is not there is an error, so a repeated request fails the second time.
    if (!find_by_id(links, *id)) return fail(agent_error(kRouteNotFound));
    remove_by_id(links, *id);
    link_id = *id;
  } else if (*type == "sceneRoute") {
    SceneActionContext c{documents, scenes, scene_id, *entry};
    link_id = TRY(apply_scene_route(action, c));
  } else {
    return fail(std::string(error_codes::kInvalidRequest));
  }

  // The canvas handed to the save holds nothing but data.scenes, with the edited tree moved into
  // it.
  json::Object data;
  data.insert("scenes", json::Value(std::move(tree)));
  json::Object canvas;
  canvas.insert("data", json::Value(std::move(data)));
  // Passing the hash and the canvas read at the start ties the save to the state this action was
  // applied to. A failure up to this point has written nothing.
  scene::SavedCanvas saved =
      TRY(scene::save_scene_canvas(root, json::Value(std::move(canvas)), *read.content_hash, &read));
  json::Object reply;
  // The hash is that of the saved canvas, so the caller can use it as the expected hash of its
  // next action. The canvas itself is not sent back.
  reply.insert("contentHash", json::Value(std::move(saved.content_hash)));
  reply.insert("document", json::Value(scene_id));
  if (link_id) reply.insert("linkId", json::Value(*link_id));
  return json::Value(std::move(reply));
}

// ---- registration -------------------------------------------------------------------------

// The two canvas files are read and saved on the project root alone; the canvas action lists
// the section's documents from the store.
const source::OperationRules kSceneRules{source::Operation::Scene, source::rule::never, source::rule::never,
                                         source::rule::never, source::rule::never, source::rule::never};
const source::OperationRules kCharacterRules{source::Operation::Character, source::rule::never, source::rule::never,
                                             source::rule::never, source::rule::never, source::rule::never};
// The one table of the three with an `always` rule, which goes with the with_store handler below;
// the two others are run without a store.
const source::OperationRules kCanvasRules{source::Operation::Canvas, source::rule::never, source::rule::always,
                                          source::rule::never, source::rule::never, source::rule::never};

const source::SourceOperation kSceneOperation{
    .rules = &kSceneRules,
    .decoder = &decode_scene_input,
    .decoder_step = source::SourceOperation::DecoderStep::WithHandlers,
    .without_store = &run_scene,
};
// The index that the decoder tells apart, 0 for the read, has to agree with the name "read" that
// run_character tests.
const source::SourceOperation kCharacterOperation{
    .rules = &kCharacterRules,
    .decoder = &decode_character_input,
    .decoder_step = source::SourceOperation::DecoderStep::WithHandlers,
    .without_store = &run_character,
};
// Uses with_store because listing documents needs the connection in the ProjectContext, which the
// without_store handlers do not receive.
const source::SourceOperation kCanvasOperation{
    .rules = &kCanvasRules,
    .decoder = &decode_canvas_input,
    .decoder_step = source::SourceOperation::DecoderStep::WithHandlers,
    .with_store = &run_canvas,
};

// Replaces the whole set and does not merge: a service missing from `s` is unset afterwards, even
// if it was installed before.
void install_services(Services s) {
  std::lock_guard lock(services_mutex);
  installed_services = std::move(s);
}

}  // namespace data::canvas
