// documentStructure's decoding and dispatch: the node tree as requests carry it, the actions'
// inputs decoded once, each action sent to its owner (folder actions, reorder, settings move),
// and the worldview map check, which reads the files alone and needs no store.
#include "documents/structure_actions.h"

#include <unordered_set>
#include <utility>

#include "base/data_error.h"
#include "decode/alternatives.h"
#include "documents/folder_actions.h"
#include "documents/move_document.h"
#include "documents/reorder.h"
#include "manifest/manifest_write.h"
#include "manifest/worldview.h"
#include "session/family_registry.h"
#include "session/project_context.h"

namespace data::document_structure {
namespace {
// Turns a request's JSON into node trees and typed inputs, then hands each input to the function
// that carries it out. An input travels in a std::any, and the type it holds selects the handler.
// Both run paths take the value the action already decoded and decode again only when it has none.
// The path without a store serves the map check alone, while the other needs a project root. A
// refusal on the project's state is a successful reply with "ok" false; malformed requests and
// most read failures are errors.
constexpr std::string_view kNodeKinds[] = {"volume", "chapter"};
constexpr std::string_view kVolumeFields[] = {"name", "items"};
constexpr std::string_view kChapterFields[] = {"chapterId"};
}  // namespace

// Goes over the members twice, because the allowed fields depend on "kind", which may stand after
// them, as in {"name": "A", "items": [], "kind": "volume"}. Nested items come back here through
// decode_nodes. On a refusal `out` may be partly filled and is not to be used.
decode::Status decode_node(const json::Value& value, Node& out) {
  const json::Object* o = value.as_object();
  if (o == nullptr) return decode::refuse(decode::invalid_type(value, "internally tagged enum Node"));
  const json::Value* kind = nullptr;
  for (const auto& m : *o) {
    if (m.key != "kind") continue;
    if (kind != nullptr) return decode::refuse(decode::duplicate_field("kind"));
    kind = &m.value;
  }
  if (kind == nullptr) return decode::refuse(decode::missing_field("kind"));
  auto index = decode::decode_variant_identifier(*kind, kNodeKinds);
  if (!index) return std::unexpected(std::move(index).error());
  out = Node{};
  // Index 0 is "volume" in kNodeKinds; changing the order there would swap the two kinds.
  out.is_volume = *index == 0;
  std::span<const std::string_view> fields =
      out.is_volume ? std::span<const std::string_view>(kVolumeFields) : std::span<const std::string_view>(kChapterFields);
  std::unordered_set<std::string> seen;
  for (const auto& m : *o) {
    if (m.key == "kind") continue;
    bool known = false;
    for (std::string_view f : fields) known = known || f == m.key;
    // Fields of the other kind are unknown too: a chapter carrying "name" is refused.
    if (!known) return decode::refuse(decode::unknown_field(m.key, fields));
    if (!seen.insert(m.key).second) return decode::refuse(decode::duplicate_field(m.key));
    if (m.key == "items") {
      if (auto st = decode_nodes(m.value, out.children); !st) return st;
      continue;
    }
    // "items" was handled above, so what is left is text: "name" for a volume, "chapterId" for a
    // chapter.
    const std::string* text = m.value.as_string();
    if (text == nullptr) return decode::refuse(decode::invalid_type(m.value, "a string"));
    (m.key == "name" ? out.name : out.id) = *text;
  }
  // No field has a default, so an empty volume must still send "items": [].
  for (std::string_view f : fields)
    if (!seen.contains(std::string(f))) return decode::refuse(decode::missing_field(f));
  return {};
}

namespace {

// Gathers the path of each volume at every depth: A holding B gives "A" and "A/B". Chapters add
// nothing, and two volumes with the same path become one entry.
void collect_volume_paths(const std::vector<Node>& nodes, const std::string& prefix,
                          std::unordered_set<std::string>& out) {
  for (const Node& node : nodes) {
    if (!node.is_volume) continue;
    std::string path = prefix.empty() ? node.name : prefix + "/" + node.name;
    out.insert(path);
    collect_volume_paths(node.children, path, out);
  }
}

Result<Reorder> reorder_of(const source::SourceAction& action) {
  const source::NestedAction* nested = action.nested();
  if (nested == nullptr || nested->index == source::NestedAction::kInternal)
    return fail(std::string(error_codes::kInvalidOperation));
  // A request decoded earlier is reused; the decoding below runs only when the action holds no
  // Reorder.
  if (const Reorder* r = std::any_cast<Reorder>(&nested->decoded)) return *r;
  auto decoded = decode_structure_input(nested->index, nested->has_input ? &nested->input : nullptr);
  if (!decoded) return fail(DataError::from_json_error(error_codes::kInvalidRequest, decoded.error()));
  if (const Reorder* r = std::any_cast<Reorder>(&*decoded)) return *r;
  return fail(unsupported_operation("source", "documentStructure." + std::string(nested->name)));
}

// A passed check replies with a default-constructed value, a refused one with the soft failure
// object.
Result<json::Value> validate_maps_reply(const std::string& root, const Reorder& reorder) {
  std::optional<json::Value> soft = TRY(validate_maps(root, reorder));
  return soft ? std::move(*soft) : json::Value();
}

Result<json::Value> run_with_store(ProjectContext& context, const source::SourceAction& action) {
  if (!context.root) return fail(std::string(error_codes::kProjectScopeRequired));
  const source::NestedAction* nested = action.nested();
  if (nested == nullptr || nested->index == source::NestedAction::kInternal)
    return fail(std::string(error_codes::kInvalidOperation));
  // Must come before the casts below: "validateMaps" and "reorder" both decode to a Reorder, so by
  // type alone a mere check would be carried out as a reorder.
  if (nested->name == "validateMaps") return validate_maps_reply(*context.root, TRY(reorder_of(action)));
  std::any decoded = nested->decoded;
  if (!decoded.has_value()) {
    auto again = decode_structure_input(nested->index, nested->has_input ? &nested->input : nullptr);
    if (!again) return fail(DataError::from_json_error(error_codes::kInvalidRequest, again.error()));
    decoded = std::move(*again);
  }
  // Resolved after decoding, so a malformed input is refused before the root is looked at.
  const std::string root = TRY(manifest::canonical_root(*context.root));
  // The std::any holds one exact type, so at most one of these casts succeeds and their order does
  // not matter.
  if (const auto* in = std::any_cast<FolderInput>(&decoded)) return create_folder(context, root, *in);
  if (const auto* in = std::any_cast<FolderRenameInput>(&decoded)) return rename_folder(context, root, *in);
  if (const auto* in = std::any_cast<EmptyFolderInput>(&decoded)) return delete_empty_folder(context, root, *in);
  if (const auto* in = std::any_cast<Reorder>(&decoded)) return reorder(context, root, *in);
  if (const auto* in = std::any_cast<Input>(&decoded)) return move_document(context, root, *in);
  return fail(std::string(error_codes::kInvalidOperation));
}

Result<json::Value> run_without_store(const std::string& root, const source::SourceAction& action) {
  return validate_maps_reply(root, TRY(reorder_of(action)));
}

// The caller gets this inside a successful Result and has to look at "ok" to see the refusal.
json::Value soft_failure(std::string_view code) {
  json::Object o;
  o.insert("ok", json::Value(false));
  o.insert("errorCode", json::Value(code));
  return json::Value(std::move(o));
}

}  // namespace

decode::Status decode_nodes(const json::Value& value, std::vector<Node>& out) {
  const json::Array* a = value.as_array();
  if (a == nullptr) return decode::refuse(decode::invalid_type(value, "a sequence"));
  // The list replaces what `out` held. The first bad element stops the decoding and leaves the
  // earlier ones in place, so the status decides whether `out` may be used.
  out.clear();
  out.reserve(a->size());
  for (const json::Value& e : *a) {
    Node node;
    if (auto st = decode_node(e, node); !st) return st;
    out.push_back(std::move(node));
  }
  return {};
}

std::string rewrite_moved_path(std::string_view path, std::string_view from, std::string_view to) {
  if (path == from) return std::string(to);
  // The "/" test keeps the match to whole segments: moving "a/b" to "c" turns "a/b/x" into "c/x"
  // but leaves "a/bc" alone. The size test comes first so that the character after the prefix
  // exists.
  if (path.size() > from.size() && path.starts_with(from) && path[from.size()] == '/')
    return std::string(to) + std::string(path.substr(from.size()));
  return std::string(path);
}

// Has three outcomes: an empty optional when the tree is acceptable, a soft failure when it is
// refused, and an error when the check itself failed. Each map in the worldview index must still
// point at a volume of the proposed tree. The reorder calls this before it opens its publication,
// so a refusal leaves nothing to undo.
Result<std::optional<json::Value>> validate_maps(std::string_view project_root, const Reorder& reorder) {
  using Out = std::optional<json::Value>;
  if (reorder.section != "worldview") return Out();
  auto load = manifest::read_worldview_index(project_root, manifest::Rewrite::Never);
  if (!load) {
    // An index that can't be read is answered softly, like a damaged one; other errors go up
    // unchanged.
    if (load.error().error_code == error_codes::kIoFailed) return Out(soft_failure("manifest_damaged"));
    return fail(std::move(load).error());
  }
  // Without an index there are no maps that the new tree could leave without a volume.
  if (load->state == manifest::WorldviewLoad::State::Missing) return Out();
  if (load->state == manifest::WorldviewLoad::State::Damaged) return Out(soft_failure("manifest_damaged"));
  const json::Value* maps = load->canonical.get("maps");
  if (maps == nullptr || !maps->is_array()) return Out();
  std::unordered_set<std::string> volumes;
  collect_volume_paths(reorder.tree, "", volumes);
  for (const json::Value& entry : *maps->as_array()) {
    const json::Value* p = entry.get("path");
    // An entry without a text path becomes the empty string, which matches no named volume, so the
    // reorder is refused.
    std::string path = p && p->as_string() ? *p->as_string() : std::string();
    // The index still has the paths from before the move, while the proposed tree already shows
    // the new ones. With "north" moved to "lands/north", a map at "north/ice" is looked up as
    // "lands/north/ice"; unrewritten, it would be refused.
    if (reorder.folder_move) path = rewrite_moved_path(path, reorder.folder_move->from_path, reorder.folder_move->to_path);
    if (!volumes.contains(path)) return Out(soft_failure("not_found"));
  }
  return Out();
}

// The index fixes which type the std::any holds, and the handlers cast to exactly that type. Two
// indexes share Reorder, so callers that must tell them apart use the action's name.
decode::DecodeResult<std::any> decode_structure_input(size_t index, const json::Value* input) {
  if (input == nullptr) return decode::refuse(decode::missing_input());
  switch (index) {
    case 2: return decode::as<std::any, FolderInput>(*input);
    case 3: return decode::as<std::any, FolderRenameInput>(*input);
    case 1: return decode::as<std::any, Input>(*input);
    case 4: return decode::as<std::any, EmptyFolderInput>(*input);
    default: break;
  }
  // "reorder" (0) and "validateMaps" (5) carry a Reorder.
  if (index != 0 && index != 5) return decode::refuse(decode::unknown_variant(std::to_string(index), {}));
  return decode::as<std::any, Reorder>(*input);
}

// Checking the maps reads the files alone; every other structure action needs the store.
const source::OperationRules kSourceRules{
    source::Operation::DocumentStructure, source::rule::never,
    [](const source::SourceAction& a) { return !source::rule::named(a, {"validateMaps"}); }, source::rule::never,
    source::rule::never, source::rule::never};

// The decoder named here is the one the run functions fall back on, so a value decoded early and
// one decoded late hold the same types.
const source::SourceOperation kSourceOperation{
    .rules = &kSourceRules,
    .decoder = &decode_structure_input,
    .without_store = &run_without_store,
    .with_store = &run_with_store,
};

}  // namespace data::document_structure
