// The documentStructure reorder: every check of the proposed tree first (a refusal is the
// soft answer), then the file moves, the renumbered chapters, the manifest and the database
// in one publication bound to one transaction.
#include "documents/reorder.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/failpoint.h"
#include "documents/cache_rows.h"
#include "documents/document_reader.h"
#include "documents/document_times.h"
#include "documents/folder_actions.h"
#include "file_mutation/field_references.h"
#include "file_mutation/section_paths.h"
#include "file_mutation/renumber.h"
#include "file_mutation/write.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"
#include "manifest/manifest_load.h"
#include "manifest/manifest_write.h"
#include "manifest/reconcile.h"
#include "publication/publication.h"
#include "scanner/sync.h"
#include "session/family_registry.h"
#include "session/project_context.h"

namespace data::document_structure {
namespace {

using manifest::Entries;

json::Value soft(std::string_view code) {
  json::Object o;
  o.insert("ok", json::Value(false));
  o.insert("errorCode", json::Value(code));
  return json::Value(std::move(o));
}

// The first volume reached by following the names of a "/"-separated path level by level.
const Node* find_volume_node(const std::vector<Node>& nodes, std::string_view path) {
  const std::vector<Node>* level = &nodes;
  const Node* found = nullptr;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view name = path.substr(start, slash - start);
    start = slash + 1;
    found = nullptr;
    for (const Node& node : *level)
      if (node.is_volume && node.name == name) {
        found = &node;
        break;
      }
    if (found == nullptr) return nullptr;
    level = &found->children;
  }
  return found;
}

bool tree_passes(const std::vector<Node>& nodes, const std::map<std::string, documents::CacheRow>& index,
                 std::set<std::string>& seen) {
  for (const Node& node : nodes) {
    if (node.is_volume) {
      if (!is_valid_path_segment(node.name) || !tree_passes(node.children, index, seen)) return false;
    } else if (!index.contains(node.id) || !seen.insert(node.id).second) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> volume_of(std::string_view filename) {
  size_t first = filename.find('/'), last = filename.rfind('/');
  if (first == std::string_view::npos || first == last) return std::nullopt;
  return std::string(filename.substr(first + 1, last - first - 1));
}

// Two volumes of one name are one folder, which the manifest lists once: a volume whose name
// the level holds already joins that one, its items after the earlier ones (and so on down),
// rather than becoming a second entry that the manifest would drop with its documents.
void append_node(Entries& level, manifest::Node node) {
  if (!node.is_file()) {
    auto same = std::find_if(level.begin(), level.end(),
                             [&](const manifest::Node& kept) { return !kept.is_file() && kept.name == node.name; });
    if (same != level.end()) {
      for (manifest::Node& child : node.children) append_node(same->children, std::move(child));
      return;
    }
  }
  level.push_back(std::move(node));
}

struct Apply {
  ProjectContext& context;
  const std::string& root;
  const Reorder& input;
  std::string section_folder;
  publication::Publication& pub;
  std::map<std::string, documents::CacheRow> index;
  const std::vector<documents::CacheRow>& rows;
  const std::set<std::string>& seen;
  const Entries& reconciled;
  bool moved = false;
  std::vector<file_mutation::PathMove> updates;
  document_times::TimesMap times;
  // The folders of the section's files, opened once for the whole tree; made after a folder
  // move so that none is held under its old name.
  std::unique_ptr<document::FolderPaths> folders;

  Result<void> move_folder() {
    const FolderMove& move = *input.folder_move;
    if (move.to_path.size() > move.from_path.size() && move.to_path.starts_with(move.from_path) &&
        move.to_path[move.from_path.size()] == '/')
      return fail(std::string("not_found"));
    if (!manifest::normalize_path_text(move.from_path) || !manifest::normalize_path_text(move.to_path))
      return fail(std::string("not_found"));
    static const std::vector<Node> kEmpty;
    const Node* from = find_volume_node(input.before_tree ? *input.before_tree : kEmpty, move.from_path);
    const Node* to = find_volume_node(input.tree, move.to_path);
    if (from == nullptr || to == nullptr || from->children != to->children) return fail(std::string("not_found"));
    std::string from_rel = section_folder + "/" + move.from_path, to_rel = section_folder + "/" + move.to_path;
    std::string source = TRY(resolve_project_relative_path(root, from_rel, true));
    std::string destination = TRY(resolve_project_relative_path(root, to_rel, true));
    if (TRY(file_write::probe_path(destination))) return fail(std::string("not_found"));
    TRY(pub.rename_path(source, destination, true, std::nullopt));
    moved = true;
    for (auto& [id, row] : index) {
      std::string path = rewrite_moved_path(row.filename, from_rel, to_rel);
      if (path == row.filename) continue;
      row.filename = path;
      row.volume_name = volume_of(path);
      updates.push_back({row.id, path, row.volume_name});
    }
    return {};
  }

  Result<Entries> apply_nodes(const std::vector<Node>& nodes, const std::optional<std::string>& parent) {
    Entries out;
    for (const Node& node : nodes) {
      if (node.is_volume) {
        std::string path = parent ? *parent + "/" + node.name : node.name;
        append_node(out, manifest::Node::volume(node.name, TRY(apply_nodes(node.children, path))));
        continue;
      }
      auto it = index.find(node.id);
      if (it == index.end()) return fail(std::string("chapter_not_found"));
      documents::CacheRow& row = it->second;
      // The file must still be a readable document; its body is not rendered, and the facts
      // kept from the listing that preceded the reorder serve while the file's status holds.
      // Its place comes from its path.
      auto facts = TRY(document::read_listing_facts(root, row.filename, input.section, &times, folders.get()));
      if (!facts) return fail(std::string("project_file_missing"));
      const size_t slash = row.filename.rfind('/');
      const std::string filename = slash == std::string::npos ? row.filename : row.filename.substr(slash + 1);
      if (volume_of(row.filename) == parent) {
        out.push_back(manifest::Node::file(filename));
        continue;
      }
      std::string folder = TRY(file_mutation::section_path(
          root, input.section, parent ? std::optional<std::string_view>(*parent) : std::nullopt));
      std::string name = TRY(file_mutation::free_path_segment(folder, filename, std::nullopt));
      std::string target = TRY(file_mutation::check_path_segment(
          section_folder, parent ? std::optional<std::string_view>(*parent) : std::nullopt, name));
      std::string old_abs = TRY(resolve_project_relative_path(root, row.filename, true));
      std::string new_abs = TRY(resolve_project_relative_path(root, target, true));
      TRY(pub.rename_path(old_abs, new_abs, false, std::nullopt));
      row.filename = target;
      row.volume_name = parent;
      updates.push_back({row.id, target, parent});
      out.push_back(manifest::Node::file(name));
    }
    return out;
  }

  // A cached document the tree leaves out stays in its folder, listed after that folder's
  // own entries.
  void append_left_out(Entries& tree) {
    for (const documents::CacheRow& cached : rows) {
      if (seen.contains(cached.id)) continue;
      const documents::CacheRow& row = index.at(cached.id);
      size_t slash = row.filename.rfind('/');
      std::string name = slash == std::string::npos ? row.filename : row.filename.substr(slash + 1);
      Entries* level = &tree;
      std::string_view volume = row.volume_name ? std::string_view(*row.volume_name) : std::string_view();
      size_t start = 0;
      while (start < volume.size()) {
        size_t end = volume.find('/', start);
        if (end == std::string_view::npos) end = volume.size();
        std::string segment(volume.substr(start, end - start));
        start = end + 1;
        if (segment.empty()) continue;
        manifest::Node* next = nullptr;
        for (manifest::Node& node : *level)
          if (!node.is_file() && node.name == segment) {
            next = &node;
            break;
          }
        if (next == nullptr) {
          level->push_back(manifest::Node::volume(segment, {}));
          next = &level->back();
        }
        level = &next->children;
      }
      level->push_back(manifest::Node::file(name));
    }
  }

  Result<json::Value> run() {
    // The section's files lie in a few folders: each is walked to once for the whole reorder
    // (a folder moved by it forgets them all).
    file_write::WalkedFolderScope walked;
    if (input.folder_move && input.folder_move->from_path != input.folder_move->to_path) TRY(move_folder());
    times = TRY(document_times::read(root, input.section));
    folders = std::make_unique<document::FolderPaths>(root);
    Entries tree = TRY(apply_nodes(input.tree, std::nullopt));
    append_left_out(tree);
    if (tree != reconciled) {
      manifest::WriteOptions options;
      if (moved && input.section == "worldview")
        options.worldview_folder_rename = manifest::FolderRename{input.folder_move->from_path, input.folder_move->to_path};
      TRY(manifest::write_section_manifest(root, input.section, tree, options, input.locale, pub));
    }
    // The renumbered chapters' rows change together: their pages stay in memory until the
    // commit (declared first, the cache's limit is set back after the transaction ended).
    sqlite::WideCache wide(context.connection, file_mutation::kRenumberingCacheKib);
    sqlite::Transaction transaction = TRY(file_mutation::begin_transaction(context));
    if (!updates.empty()) TRY(file_mutation::update_search_paths(context.connection, input.section, updates));
    // The new order gives chapters new numbers: their files, headings and manifest entries
    // change in the same publication and transaction as the reorder itself.
    if (input.section == "chapters") TRY(file_mutation::renumber_chapters(context, root, input.locale, pub, false));
    json::Value projection = TRY(scanner::ensure_section_fresh(context.connection, root, input.section, input.locale, pub));
    std::vector<Node> after = TRY(read_tree(context.connection, root, input.section, input.locale));
    json::Value organization;
    if (input.section != "chapters")
      organization = TRY(organization_reader()(context.connection, root, input.section, input.locale));
    FABLEWICK_FAILPOINT("documents.reorder.before_bind");
    TRY(pub.bind_database(context.connection.get()));
    TRY(transaction.commit());
    json::Object reply;
    reply.insert("ok", json::Value(true));
    reply.insert("projection", std::move(projection));
    reply.insert("afterTree", serialize_structure_node(after));
    reply.insert("organization", std::move(organization));
    return json::Value(std::move(reply));
  }
};

}  // namespace

OrganizationReader& organization_reader() {
  static OrganizationReader reader;
  return reader;
}

Result<json::Value> reorder(ProjectContext& context, const std::string& root, const Reorder& input) {
  // The listing of sections other than chapters comes from the outline module; without it
  // such a reorder is refused by name before anything is read.
  if (input.section != "chapters" && !organization_reader())
    return fail(unsupported_operation("source", "documentStructure.reorder (organization)"));

  std::vector<Node> current = TRY(read_tree(context.connection, root, input.section, input.locale));
  if (input.before_tree && *input.before_tree != current) return soft("save_conflict");
  if (auto refused = TRY(validate_maps(root, input))) return std::move(*refused);
  if (auto checked = manifest::load_checked(root, input.section, input.locale); !checked) {
    if (checked.error().error_code == manifest::kManifestDamaged) return soft("manifest_damaged");
    return fail(std::move(checked).error());
  }
  Entries reconciled = TRY(manifest::read_reconciled(root, input.section, input.locale, {}));
  std::vector<documents::CacheRow> rows = TRY(documents::load_section_cache(context.connection, input.section));
  std::map<std::string, documents::CacheRow> index;
  for (const documents::CacheRow& row : rows) index[row.id] = row;
  std::set<std::string> seen;
  if (!tree_passes(input.tree, index, seen)) return soft("not_found");

  std::string_view section_folder = TRY(document::section_folder(input.section));
  publication::Publication pub = TRY(publication::Publication::open(root));
  Apply apply{context, root, input, std::string(section_folder), pub, std::move(index), rows, seen, reconciled,
              false, {}, {}, {}};
  Result<json::Value> applied = apply.run();
  if (!applied) {
    DataError original = std::move(applied).error();
    if (auto aborted = publication::Publication::abort(std::move(pub)); !aborted) {
      json::Object details;
      details.insert("original", original.to_value());
      details.insert("rollback", aborted.error().to_value());
      return fail(DataError("reorder_rollback_failed", std::nullopt, json::Value(std::move(details))));
    }
    if (original.error_code == "not_found") return soft("not_found");
    return fail(std::move(original));
  }
  auto warnings = publication::Publication::release_database_row(std::move(pub), context.connection.get());
  if (!warnings) return fail(file_mutation::mutation_may_have_occurred(std::move(warnings).error()));
  json::Array texts;
  for (std::string& w : *warnings) texts.push_back(json::Value(std::move(w)));
  applied->as_object()->insert("warnings", json::Value(std::move(texts)));
  return std::move(*applied);
}

}  // namespace data::document_structure
