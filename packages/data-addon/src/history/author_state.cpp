// The state of a section as document history sees it: the ordered tree of its documents and
// the author configuration that names them, captured, projected, compared and hashed.
#include <algorithm>

#include "base/sha256.h"
#include "base/text_order.h"
#include "canvas/character_canvas.h"
#include "canvas/scene_canvas.h"
#include "documents/document_reader.h"
#include "documents/document_times.h"
#include "history/document_history.h"
#include "manifest/manifest_load.h"
#include "manifest/reconcile.h"
#include "publication/publication.h"
#include "worldview/map_files.h"

namespace data::document_history {
namespace {

// Turns a section's author configuration and document tree into comparable JSON. A state is
// captured from disk, projected down to the parts that count as author content, put into a
// canonical member order and then hashed or compared as dumped text. The hash also covers the
// folder and document structure, walked from the reconciled manifest entries. Fragments split the
// scene and character configurations by id, so that two captures can be diffed into the ids that
// changed. Failures travel up through `TRY`, so the first one ends the whole operation.
constexpr std::string_view kSectionMismatch = "history_section_mismatch";

// Checks the state's own section name before any caller branches on it. A missing, non-text or
// unknown name fails, which lets callers treat their last `else` as the one section left over.
Result<std::string> state_section(const json::Value& state) {
  const json::Value* section = state.get("section");
  const std::string* text = section ? section->as_string() : nullptr;
  if (text == nullptr) return fail(std::string(kSectionMismatch));
  if (*text != "chapters" && *text != "scene" && *text != "worldview" && *text != "characters")
    return fail(std::string(kSectionMismatch));
  return *text;
}

// A missing object, a missing member and an explicit null all come out as null, so projections and
// hashes do not tell them apart.
json::Value member_or_null(const json::Value* object, std::string_view key) {
  const json::Value* member = object ? object->get(key) : nullptr;
  return member ? *member : json::Value();
}

// The scene tree without titles, children projected the same way; what is not a node list is
// kept as it is.
json::Value project_scenes(const json::Value& nodes) {
  const json::Array* list = nodes.as_array();
  if (list == nullptr) return nodes;
  json::Array out;
  for (const json::Value& node : *list) {
    json::Value copy = node;
    if (json::Object* o = copy.as_object()) {
      // With the title gone, renaming a scene changes neither the projection nor the hash built
      // from it.
      o->shift_remove("title");
      if (json::Value* children = o->find("children")) *children = project_scenes(*children);
    }
    out.push_back(std::move(copy));
  }
  return json::Value(std::move(out));
}

// Sorts object members by key at every depth and leaves arrays in their order, since array order
// carries meaning. For example {"b":1,"a":[{"d":1,"c":2}]} becomes {"a":[{"c":2,"d":1}],"b":1}.
// The order comes from the collator, so texts are comparable only when made with the same locale.
void canonicalize(json::Value& value, const Collator& collator) {
  if (json::Array* list = value.as_array()) {
    for (json::Value& item : *list) canonicalize(item, collator);
    return;
  }
  json::Object* object = value.as_object();
  if (object == nullptr) return;
  std::vector<json::Object::Member> members;
  for (json::Object::Member& m : *object) members.push_back(std::move(m));
  // Keys the collator ranks as equal keep their incoming order.
  std::stable_sort(members.begin(), members.end(),
                   [&](const auto& a, const auto& b) { return collator.less(a.key, b.key); });
  json::Object sorted;
  for (json::Object::Member& m : members) {
    canonicalize(m.value, collator);
    sorted.append_repeated(std::move(m.key), std::move(m.value));
  }
  value = json::Value(std::move(sorted));
}

// What stays the same through the recursion of `structure_of`. The views and pointers are
// borrowed, so their targets must outlive the walk; `written` may be null.
struct StructureWalk {
  std::string_view root, section, folder;
  // The section's folders resolved once for the whole walk instead of once per document.
  document::FolderPaths* folders;
  WrittenDocuments* written;
};

// The id of the document the request wrote at `relative`, while its file still holds the text
// written there.
std::optional<std::string> written_id(const StructureWalk& walk, const std::string& relative) {
  // Each doubt here returns nothing rather than an error, and the caller then reads the id from
  // the document itself.
  if (walk.written == nullptr || walk.written->pub == nullptr) return std::nullopt;
  auto it = walk.written->by_path.find(relative);
  if (it == walk.written->by_path.end()) return std::nullopt;
  std::optional<std::string> hash = walk.written->pub->witnessed_hash(it->second.absolute);
  if (!hash || *hash != it->second.content_hash) return std::nullopt;
  return it->second.id;
}

// Lists folders as {"folder", "items"} and documents as {"id"}, in entry order, so moving or
// reordering a document changes the result. `parent` is the path below the section folder without
// a slash at either end, and empty at the top.
Result<json::Value> structure_of(const StructureWalk& walk, const manifest::Entries& entries,
                                 const std::string& parent) {
  json::Array out;
  for (const manifest::Node& node : entries) {
    if (!node.is_file()) {
      std::string inner = parent.empty() ? node.name : parent + "/" + node.name;
      json::Object folder;
      folder.insert("folder", json::Value(node.name));
      folder.insert("items", TRY(structure_of(walk, node.children, inner)));
      out.push_back(json::Value(std::move(folder)));
      continue;
    }
    // With folder "f", parent "a/b" and name "c.md" this gives "f/a/b/c.md"; with an empty parent
    // it gives "f/c.md".
    std::string relative = std::string(walk.folder) + "/" + (parent.empty() ? "" : parent + "/") + node.name;
    // The id alone: no hash, time or body of the document is part of the state.
    if (std::optional<std::string> id = written_id(walk, relative)) {
      json::Object entry;
      entry.insert("id", json::Value(std::move(*id)));
      out.push_back(json::Value(std::move(entry)));
      continue;
    }
    auto fields = TRY(document::read_front_matter(walk.root, relative, walk.section, walk.folders));
    // A document without a usable id fails the walk instead of being skipped; otherwise the hash
    // would describe a tree that lacks it.
    if (!fields) return fail(std::string(error_codes::kProjectFileDamaged));
    const json::Value* id = fields->get("id");
    if (id == nullptr || id->as_string() == nullptr || id->as_string()->empty())
      return fail(std::string(error_codes::kProjectFileDamaged));
    json::Object entry;
    entry.insert("id", *id);
    out.push_back(json::Value(std::move(entry)));
  }
  return json::Value(std::move(out));
}

// Every node of the scene tree, parents before children.
void scene_fragments(const json::Value& nodes, std::map<std::string, json::Value>& out) {
  const json::Array* list = nodes.as_array();
  if (list == nullptr) return;
  for (const json::Value& node : *list) {
    const json::Value* id = node.get("id");
    // A node without a text id is passed over together with everything below it.
    if (!node.is_object() || id == nullptr || id->as_string() == nullptr) continue;
    json::Value copy = node;
    json::Object& o = *copy.as_object();
    o.shift_remove("title");
    if (json::Value* children = o.find("children")) {
      // Children shrink to their ids, so an edit inside a child shows in the child's fragment
      // alone, while adding, removing or reordering children shows in the parent's. A node with
      // children B and C keeps ["B","C"].
      json::Array ids;
      if (const json::Array* kids = children->as_array())
        for (const json::Value& kid : *kids) ids.push_back(member_or_null(&kid, "id"));
      *children = json::Value(std::move(ids));
    }
    // When an id occurs twice, the node visited later replaces the earlier one.
    out[*id->as_string()] = std::move(copy);
    // Recurses from the original node, because the copy holds just ids and has been moved away.
    scene_fragments(member_or_null(&node, "children"), out);
  }
}

}  // namespace

// Reads the section's configuration from disk. Chapters have none, so their state is the section
// name alone.
Result<json::Value> capture_author_state(std::string_view root, std::string_view section) {
  json::Object state;
  state.insert("section", json::Value(std::string(section)));
  if (section == "chapters") return json::Value(std::move(state));
  if (section == "scene") {
    state.insert("config", TRY(scene::read_scene_canvas(root)));
  } else if (section == "worldview") {
    state.insert("config", TRY(worldview::read_map_index(root, worldview::ReadMode::Tolerant)));
  } else if (section == "characters") {
    state.insert("config", TRY(read_character_canvas(root)));
  } else {
    return fail(std::string(document::kInvalidProjectSection));
  }
  return json::Value(std::move(state));
}

// Picks the configuration members that count as author content; a change to any other member
// affects neither the hash nor equality. Chapters project to null.
Result<json::Value> author_projection(const json::Value& state) {
  std::string section = TRY(state_section(state));
  const json::Value* config = state.get("config");
  json::Object out;
  if (section == "chapters") return json::Value();
  if (section == "scene") {
    const json::Value* data = config ? config->get("data") : nullptr;
    return project_scenes(member_or_null(data, "scenes"));
  }
  if (section == "worldview") {
    out.insert("maps", member_or_null(config, "maps"));
    out.insert("hiddenAssets", member_or_null(config, "hiddenAssets"));
  } else {
    out.insert("nodes", member_or_null(config, "nodes"));
    out.insert("relationships", member_or_null(config, "relationships"));
  }
  return json::Value(std::move(out));
}

Result<json::Value> canonical_json(const json::Value& value, std::string_view locale) {
  Collator collator = TRY(locale_collator(locale));
  json::Value out = value;
  canonicalize(out, collator);
  return out;
}

// Hashes the canonical text of {"structure", "author"}. The tree follows the `section` argument
// and the author part follows the section named inside `state`, so both need to name the same one.
// The locale sets the member order and therefore influences the hash.
Result<std::string> section_state_hash(std::string_view root, std::string_view section, const json::Value& state,
                                       std::string_view locale, WrittenDocuments* written) {
  // Run for its failure alone; the entries to walk come from the reconciled read below.
  TRY(manifest::load_checked(root, section, locale));
  manifest::Entries entries = TRY(manifest::read_reconciled(root, section, locale, {}));
  // The walk takes no times from it, but a times file that cannot be read still fails the hash.
  TRY(document_times::read(root, section));
  std::string_view folder = TRY(document::section_folder(section));
  document::FolderPaths folders(root);
  StructureWalk walk{root, section, folder, &folders, written};
  json::Object whole;
  whole.insert("structure", TRY(structure_of(walk, entries, "")));
  whole.insert("author", TRY(author_projection(state)));
  json::Value canonical = TRY(canonical_json(json::Value(std::move(whole)), locale));
  return "sha256:" + sha256_hex(canonical.dump());
}

// Compares dumped canonical text, so member order does not count but array order does. Two
// chapters states are equal, as both project to null.
Result<bool> author_states_equal(const json::Value& a, const json::Value& b, std::string_view locale) {
  json::Value left = TRY(canonical_json(TRY(author_projection(a)), locale));
  json::Value right = TRY(canonical_json(TRY(author_projection(b)), locale));
  return left.dump() == right.dump();
}

// Works on a copy, so a failure halfway leaves the caller's state as it was.
Result<json::Value> author_state_without(const json::Value& state, const std::vector<std::string>& ids) {
  std::string section = TRY(state_section(state));
  json::Value out = state;
  if (section == "chapters" || ids.empty()) return out;
  // A reference into `out`, so assigning to it edits the returned state. `state_section` found a
  // member, which means the state is an object.
  json::Value& config = (*out.as_object())["config"];
  if (section == "scene") {
    config = TRY(canvas::remove_scenes_from_config(config, ids));
  } else if (section == "worldview") {
    json::Value* maps = config.as_object() ? config.as_object()->find("maps") : nullptr;
    if (maps == nullptr || !maps->is_array()) return fail(std::string("invalid_worldview_config"));
    for (json::Value& map : *maps->as_array()) {
      json::Value* pins = map.as_object() ? map.as_object()->find("pins") : nullptr;
      // Every map must carry a pin list; one malformed map fails the whole removal.
      if (pins == nullptr || !pins->is_array()) return fail(std::string("invalid_worldview_config"));
      json::Array kept;
      for (json::Value& pin : *pins->as_array()) {
        const json::Value* entry = pin.get("entryId");
        const std::string* text = entry ? entry->as_string() : nullptr;
        // Pins without a text entry id are kept. With ids ["x"], pins for x, y and x shrink to the
        // one for y.
        if (text && std::find(ids.begin(), ids.end(), *text) != ids.end()) continue;
        kept.push_back(std::move(pin));
      }
      *pins = json::Value(std::move(kept));
    }
  } else {
    // Each removal starts from the configuration the previous one produced.
    for (const std::string& id : ids) config = TRY(character::apply_canvas_update(config, character::RemoveCharacter{id}));
  }
  return out;
}

// Maps ids to canonical fragments for `changed_document_ids`. Chapters and worldview give an empty
// map.
Result<std::map<std::string, json::Value>> author_fragments(const json::Value& state, std::string_view locale) {
  std::string section = TRY(state_section(state));
  std::map<std::string, json::Value> out;
  const json::Value* config = state.get("config");
  if (section == "scene") {
    const json::Value* data = config ? config->get("data") : nullptr;
    scene_fragments(member_or_null(data, "scenes"), out);
  } else if (section == "characters") {
    const json::Value* nodes = config ? config->get("nodes") : nullptr;
    const json::Value* relationships = config ? config->get("relationships") : nullptr;
    // Runs over the keys of both objects, so an id present in just one still gets a fragment, with
    // null for a missing node and an empty array for missing relationships. An id in both is built
    // twice with the same content.
    auto add = [&](const json::Value* object) {
      const json::Object* members = object ? object->as_object() : nullptr;
      if (members == nullptr) return;
      for (const auto& m : *members) {
        json::Object fragment;
        fragment.insert("node", member_or_null(nodes, m.key));
        const json::Value* rel = relationships ? relationships->get(m.key) : nullptr;
        fragment.insert("relationships", rel ? *rel : json::Value::array());
        out[m.key] = json::Value(std::move(fragment));
      }
    };
    add(nodes);
    add(relationships);
  }
  // Returns before the collator is requested, so a locale failure cannot arise when there is
  // nothing to sort.
  if (out.empty()) return out;
  Collator collator = TRY(locale_collator(locale));
  for (auto& [id, fragment] : out) canonicalize(fragment, collator);
  return out;
}

// Collects ids that were removed, altered or added: before {a:1, b:2, c:3} and after {b:2, c:4,
// d:5} give {a, c, d}. Fragments are compared as dumped text, so both maps must be canonicalized
// with the same locale.
std::set<std::string> changed_document_ids(const std::map<std::string, json::Value>& before,
                                           const std::map<std::string, json::Value>& after) {
  std::set<std::string> out;
  for (const auto& [id, fragment] : before) {
    auto it = after.find(id);
    if (it == after.end() || it->second.dump() != fragment.dump()) out.insert(id);
  }
  for (const auto& [id, fragment] : after)
    if (!before.contains(id)) out.insert(id);
  return out;
}

}  // namespace data::document_history
