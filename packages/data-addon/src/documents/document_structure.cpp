// The pieces the document-structure operations share: a setting section's tree with one
// document moved, a chapter tree read from JSON, and the documents whose paths a move
// changes.
#include "documents/document_structure.h"

#include <algorithm>

#include "base/data_error.h"

namespace data::document_structure {

namespace {

// Reported when "folders" or "documents" is not an array, or when an entry placed in the tree
// lacks its string path, string id or integer order.
constexpr std::string_view kStructureInvalid = "fablewick_agent.setting_structure_invalid";
// Reported for a well-formed structure in which the document or folder to insert before is not
// among the nodes of the target level.
constexpr std::string_view kTargetInvalid = "fablewick_agent.setting_target_document_invalid";

// None covers both a missing "order" and one that is not an integer. The tree builder refuses the
// structure then, so no entry gets a default position.
std::optional<uint64_t> order_of(const json::Value& object) {
  const json::Value* order = object.get("order");
  if (order == nullptr || !order->is_integer()) return std::nullopt;
  return order->as_u64();
}

// Tells whether an entry sits directly in `parent`. Without a parent, a missing, null or other
// non-string value counts as the top level. With one, the text must be equal, so an entry in "a/b"
// is not under "a" and is picked up one recursion deeper.
bool under(const json::Value& object, std::string_view key, const std::optional<std::string>& parent) {
  const json::Value* value = object.get(key);
  const std::string* text = value ? value->as_string() : nullptr;
  if (!parent) return text == nullptr;
  return text != nullptr && *text == *parent;
}

std::string_view last_segment(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Builds one level and calls itself for each folder found there, with that folder's path as the
// new parent. Every level scans both whole arrays again, so the input may list entries in any
// sequence. An entry whose parent is not reached is neither placed nor checked.
Result<std::vector<SettingsTreeNode>> settings_tree_with_move(const json::Value& structure, const MoveRequest& move,
                                                              const std::optional<std::string>& parent) {
  const json::Value* folders = structure.get("folders");
  const json::Value* documents = structure.get("documents");
  if (!folders || !folders->is_array() || !documents || !documents->is_array())
    return fail(std::string(kStructureInvalid));
  // The order number is needed for sorting alone and is dropped when the nodes are copied out.
  struct Ordered {
    uint64_t order;
    int kind;  // 0 folder, 1 document: folders first on equal order
    SettingsTreeNode node;
  };
  std::vector<Ordered> nodes;
  for (const json::Value& folder : *folders->as_array()) {
    if (!under(folder, "parentPath", parent)) continue;
    const json::Value* path = folder.get("path");
    auto order = order_of(folder);
    if (!path || !path->as_string() || !order) return fail(std::string(kStructureInvalid));
    SettingsTreeNode node;
    node.is_folder = true;
    node.name = std::string(last_segment(*path->as_string()));
    node.children = TRY(settings_tree_with_move(structure, move, *path->as_string()));
    nodes.push_back({*order, 0, std::move(node)});
  }
  for (const json::Value& document : *documents->as_array()) {
    if (!under(document, "folderPath", parent)) continue;
    const json::Value* id = document.get("documentId");
    // The moved document is skipped before its order is checked, so its old order plays no part.
    // It also cannot be found later as its own "before" document.
    if (id && id->as_string() && *id->as_string() == move.document_id) continue;
    auto order = order_of(document);
    if (!order || !id || !id->as_string()) return fail(std::string(kStructureInvalid));
    SettingsTreeNode node;
    node.document_id = *id->as_string();
    nodes.push_back({*order, 1, std::move(node)});
  }
  // Example: a document with order 1, a folder with order 1 and a document with order 0 come out
  // as document 0, folder 1, document 1. Entries equal in both order and kind keep their input
  // sequence.
  std::stable_sort(nodes.begin(), nodes.end(), [](const Ordered& a, const Ordered& b) {
    return a.order != b.order ? a.order < b.order : a.kind < b.kind;
  });
  std::vector<SettingsTreeNode> out;
  for (Ordered& o : nodes) out.push_back(std::move(o.node));
  // Two empty optionals compare equal, so a move without a target folder lands at the top level.
  // Insertion comes after sorting because the moved document has no order number of its own here.
  if (move.target_folder_path == parent) {
    // Without a "before" node the document goes last. When both are given, the document takes
    // precedence over the folder.
    size_t index = out.size();
    if (move.before_document_id) {
      auto it = std::find_if(out.begin(), out.end(), [&](const SettingsTreeNode& n) {
        return !n.is_folder && n.document_id == *move.before_document_id;
      });
      if (it == out.end()) return fail(std::string(kTargetInvalid));
      index = static_cast<size_t>(it - out.begin());
    } else if (move.before_folder_path) {
      // Nodes hold just the last segment of a folder's path, so "a/b" is looked for as "b" among
      // this level's folders.
      std::string_view name = last_segment(*move.before_folder_path);
      auto it = std::find_if(out.begin(), out.end(),
                             [&](const SettingsTreeNode& n) { return n.is_folder && n.name == name; });
      if (it == out.end()) return fail(std::string(kTargetInvalid));
      index = static_cast<size_t>(it - out.begin());
    }
    SettingsTreeNode moved;
    moved.document_id = move.document_id;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(index), std::move(moved));
  }
  return out;
}

// One bad element at any depth fails the whole tree. A volume's "items" is checked for being an
// array by the recursive call.
Result<std::vector<ChapterTreeNode>> chapter_tree_from_json(const json::Value& value) {
  const json::Array* array = value.as_array();
  if (array == nullptr) return fail(std::string(error_codes::kInvalidResponse));
  std::vector<ChapterTreeNode> out;
  for (const json::Value& element : *array) {
    const json::Value* kind = element.get("kind");
    const std::string* kind_text = kind ? kind->as_string() : nullptr;
    ChapterTreeNode node;
    if (kind_text && *kind_text == "volume") {
      const json::Value* name = element.get("name");
      const json::Value* items = element.get("items");
      if (!name || !name->as_string() || !items) return fail(std::string(error_codes::kInvalidResponse));
      node.is_volume = true;
      node.name = *name->as_string();
      node.children = TRY(chapter_tree_from_json(*items));
    } else if (kind_text && *kind_text == "chapter") {
      // The id is read from a nested "chapter" object, while serialize_structure_node writes a
      // flat "chapterId". The writer's output for a chapter is therefore refused here.
      const json::Value* chapter = element.get("chapter");
      const json::Value* id = chapter && chapter->is_object() ? chapter->get("id") : nullptr;
      if (!id || !id->as_string()) return fail(std::string(error_codes::kInvalidResponse));
      node.id = *id->as_string();
    } else {
      return fail(std::string(error_codes::kInvalidResponse));
    }
    out.push_back(std::move(node));
  }
  return out;
}

// An empty volume still gets "items" as an empty array, which keeps it apart from a chapter and
// readable as a volume.
json::Value serialize_structure_node(const std::vector<ChapterTreeNode>& nodes) {
  json::Array out;
  out.reserve(nodes.size());
  for (const ChapterTreeNode& node : nodes) {
    json::Object o;
    if (node.is_volume) {
      o.insert("kind", json::Value("volume"));
      o.insert("name", json::Value(node.name));
      o.insert("items", serialize_structure_node(node.children));
    } else {
      o.insert("kind", json::Value("chapter"));
      o.insert("chapterId", json::Value(node.id));
    }
    out.push_back(json::Value(std::move(o)));
  }
  return json::Value(std::move(out));
}

std::string rebase_path(std::string_view path, const std::optional<FolderRelocation>& relocation) {
  if (relocation) {
    const std::string& from = relocation->from;
    if (path == from) return relocation->to;
    // The slash test keeps siblings with a longer name out. Moving "s/a" to "s/b" turns "s/a/x.md"
    // into "s/b/x.md", but leaves "s/ab/x.md" alone, since the character after the prefix is "b".
    if (path.size() > from.size() && path.starts_with(from) && path[from.size()] == '/')
      return relocation->to + std::string(path.substr(from.size()));
  }
  return std::string(path);
}

std::optional<RelocatedDocument> next_relocated_document(const std::vector<LocatedKey>& documents, size_t& next,
                                                         const std::optional<MovedDocument>& moved,
                                                         const std::optional<FolderRelocation>& relocation) {
  while (next < documents.size()) {
    // The position moves on before the document is examined, so a caller that passes the same
    // `next` again continues after the one returned.
    const LocatedKey& document = documents[next++];
    std::string path;
    if (moved && document.key == moved->key) {
      // For the moved document the relocation supplies the destination folder, and its old path is
      // not consulted. Every other document is rebased by prefix.
      path = (relocation ? relocation->to : std::string()) + "/" + moved->file_name;
    } else {
      path = rebase_path(document.path, relocation);
    }
    if (path == document.path) continue;
    RelocatedDocument out{document.key, path, std::nullopt};
    // A path without a slash leaves the parent empty.
    if (size_t slash = path.rfind('/'); slash != std::string::npos) out.parent = path.substr(0, slash);
    return out;
  }
  return std::nullopt;
}

}  // namespace data::document_structure
