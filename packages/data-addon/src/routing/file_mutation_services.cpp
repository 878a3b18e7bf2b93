// The scanner services the document writes call, handed to the file mutations (which sit
// beside the scanner and cannot include it).
#include "routing/file_mutation_services.h"

#include "audiobook/asset_records.h"
#include "audiobook/script_store.h"
#include "base/data_error.h"
#include "file_mutation/write_services.h"
#include "file_mutation/times_operations.h"
#include "documents/document_reader.h"
#include "documents/documents_family.h"
#include "manifest/manifest_load.h"
#include "outline/chapter_catalog.h"
#include "outline/setting_structure.h"
#include "manifest/reconcile.h"
#include "manifest/worldview.h"
#include "manifest/manifest_write.h"
#include "project/document_facts.h"
#include "scanner/projection_purge.h"
#include "scanner/scanner.h"
#include "scanner/sync.h"

namespace data::source {
namespace {

// Renames every file item `from` in the folders reached by `segments` (all folders of a
// matching name at each level); true when anything changed.
bool rename_in_tree(manifest::Entries& level, const std::vector<std::string>& segments, size_t depth,
                    const std::string& from, const std::string& to) {
  bool changed = false;
  // All folder names are used up, so this level is the target. With no segments that is the top
  // level, which is how a file outside any folder is found.
  if (depth == segments.size()) {
    // The loop doesn't stop at the first match: each file item of that name on this level is
    // renamed. Folders with the same name are left alone.
    for (auto& node : level)
      if (node.is_file() && node.name == from) {
        node.name = to;
        changed = true;
      }
    return changed;
  }
  // The recursive call stands to the left of the "or" on purpose. With the operands swapped, the
  // first success would cut off the calls for later folders of the same name, and their items
  // would keep the old name.
  for (auto& node : level)
    if (!node.is_file() && node.name == segments[depth])
      changed = rename_in_tree(node.children, segments, depth + 1, from, to) || changed;
  return changed;
}

// The worldview's tree is read back from its manifests and the disk, where the file already
// has its new name: the rename is handed to the reconciler so the entry keeps its place.
Result<void> rename_worldview_item(const std::string& root, const std::optional<std::string>& folder,
                                   const std::string& from, const std::string& to, const std::string& locale,
                                   publication::Publication& pub) {
  // The hints are keyed by path and not by bare name: folder "a" with item "b" gives "a/b", and
  // without a folder the key is just "b".
  std::string prefix = folder && !folder->empty() ? *folder + "/" : std::string();
  manifest::RenameHints hints;
  hints.renames.emplace(prefix + from, prefix + to);
  manifest::SectionReconciliation tree = TRY(manifest::reconcile_section(root, "worldview", locale, hints));
  // Without a previous tree, or with one equal to the reconciled tree, there is nothing to record,
  // and the call succeeds without writing.
  if (!tree.previous || tree.reconciled == *tree.previous) return {};
  return manifest::write_section_manifest(root, "worldview", tree.reconciled, {}, locale, pub);
}

// A title rename moves the file; its manifest item is renamed in place so the document keeps
// its position. A missing or damaged manifest is not written here (the reconciler and the
// section guard own those).
Result<void> rename_manifest_item(const std::string& root, const std::string& section,
                                  const std::optional<std::string>& folder, const std::string& from,
                                  const std::string& to, const std::string& locale, publication::Publication& pub) {
  // An unchanged name ends here, before any manifest is read.
  if (from == to) return {};
  // Must come before the stored state is read: the worldview takes its own path through the
  // reconciler, not the in-place rename below.
  if (section == "worldview") return rename_worldview_item(root, folder, from, to, locale, pub);
  auto state = TRY(manifest::read_section_state(root, section));
  // A state other than Loaded counts as success, so the file's rename isn't failed over its
  // manifest.
  if (state.state != manifest::SectionManifestLoad::State::Loaded) return {};
  std::vector<std::string> segments;
  if (folder) {
    size_t start = 0;
    // Splits the folder at slashes and drops empty parts: "a//b/" gives "a" and "b". The last part
    // ends at the string's size, which puts start one past it and ends the loop. An empty folder
    // gives no segments and so means the top level.
    while (start <= folder->size()) {
      size_t end = folder->find('/', start);
      if (end == std::string::npos) end = folder->size();
      if (end > start) segments.push_back(folder->substr(start, end - start));
      start = end + 1;
    }
  }
  // When no item matched, the manifest isn't rewritten.
  if (!rename_in_tree(state.entries, segments, 0, from, to)) return {};
  return manifest::write_section_manifest(root, section, state.entries, {}, locale, pub);
}

// Carries over only the kind, the name, the nesting and the order, which is all a
// file_mutation::Tree item gets here. The folder flag is the reverse of is_file.
file_mutation::Tree tree_of(const manifest::Entries& entries) {
  file_mutation::Tree out;
  for (const auto& node : entries) out.push_back({!node.is_file(), node.name, tree_of(node.children)});
  return out;
}

// The way back from tree_of. Nodes are made anew from kind and name, so a node field beyond those
// doesn't survive the round trip. Children are read for folders only.
manifest::Entries entries_of(const file_mutation::Tree& tree) {
  manifest::Entries out;
  for (const auto& item : tree)
    out.push_back(item.folder ? manifest::Node::volume(item.name, entries_of(item.children))
                              : manifest::Node::file(item.name));
  return out;
}

}  // namespace

// Fills the function slots through which file mutations reach the scanner, so it has to run before
// the first document write that uses them. The lambdas capture nothing: the connection, root and
// publication come in with each call, and none is kept between calls.
void install_file_mutation_services() {
  auto& services = file_mutation::write_services();
  // Builds a sync action for one section and runs it through the scanner's general entry point,
  // with `begin` passed on as it came. The write-failure flag is set here for every caller of the
  // service.
  services.sync_section = [](sqlite::Connection& db, const std::string& root, const std::string& section,
                             const std::string& locale, const std::string& begin) -> Result<json::Value> {
    scanner::SyncInlineAction action;
    action.section = section;
    action.throw_on_write_failed = true;
    return scanner::execute_scanner_action(db, root, scanner::Action(std::move(action)), locale, begin);
  };
  services.ensure_section_fresh = [](sqlite::Connection& db, const std::string& root, const std::string& section,
                                     const std::string& locale, publication::Publication& pub) {
    return scanner::ensure_section_fresh(db, root, section, std::string_view(locale), pub);
  };
  // The `false` is fixed here, so callers of the service can't choose it. The time changes from
  // unsigned to signed on the way, as the facts functions take it signed.
  services.mark_chapter_derivatives_stale = [](sqlite::Connection& db, const std::string& id,
                                               uint64_t now) -> Result<void> {
    return facts::mark_chapter_derivatives_stale(db, id, false, static_cast<int64_t>(now));
  };
  services.mark_document_facts_stale = [](sqlite::Connection& db, const std::string& section, const std::string& id,
                                          uint64_t now) -> Result<void> {
    // TRY passes a failure on, and the value of a success is dropped, since the service only
    // reports whether it worked.
    TRY(facts::mark_document_facts_stale(db, section, id, static_cast<int64_t>(now)));
    return {};
  };
  services.purge_document_facts = [](sqlite::Connection& db, const std::string& section, const std::string& id) {
    return facts::purge_document_facts(db, section, id);
  };
  // Assigned directly, as its parameters already match the slot. Document writes call it after a
  // title rename, when the file has its new name.
  services.rename_manifest_item = &rename_manifest_item;
  // The three empty contents come from the same encoders that write filled ones, given nothing to
  // encode, so a change of format reaches the empty files too.
  services.empty_audio_manifest = [] { return audio::encode_audio_manifest({}); };
  services.empty_audio_registry = [] { return audio_blocks::write_pretty_json({}); };
  services.empty_asset_records = [] { return audio_asset::encode_asset_records({}); };
  services.check_manifest = [](const std::string& root, const std::string& section, const std::string& locale) {
    return manifest::load_checked(root, section, locale);
  };
  // The worldview's tree spans the index and every map manifest; with any of them damaged it
  // is empty, so no placement writes over what could not be read.
  services.reconciled_manifest = [](const std::string& root, const std::string& section,
                                    const std::string& locale) -> Result<file_mutation::Tree> {
    // The damage listing is read for the worldview only. If the listing itself fails, the error is
    // returned, whereas damage that was found gives a successful result with an empty tree.
    if (section == "worldview" && !TRY(manifest::list_worldview_damage(root, locale)).empty())
      return file_mutation::Tree{};
    return tree_of(TRY(manifest::read_reconciled(root, section, locale, {})));
  };
  // Reads the manifest as stored, without reconciling it. No value means it wasn't loaded, while a
  // loaded manifest without entries gives a tree that is present but empty, so callers must test
  // the optional and not the tree's size.
  services.stored_manifest = [](const std::string& root,
                                const std::string& section) -> Result<std::optional<file_mutation::Tree>> {
    auto state = TRY(manifest::read_section_state(root, section));
    if (state.state != manifest::SectionManifestLoad::State::Loaded) return std::optional<file_mutation::Tree>();
    return std::optional<file_mutation::Tree>(tree_of(state.entries));
  };
  // Takes the whole section, not a change to it: the tree handed in becomes the full list of
  // entries, so a caller has to start from a tree it has read and edit that.
  services.write_manifest = [](const std::string& root, const std::string& section, const file_mutation::Tree& tree,
                               const std::string& locale, publication::Publication& pub) -> Result<void> {
    return manifest::write_section_manifest(root, section, entries_of(tree), {}, locale, pub);
  };
  // Chapters have their own catalog hash; every other section is hashed by the setting
  // organization listing, read on the request's connection.
  services.structure_hash = [](sqlite::Connection& store, const std::string& root, const std::string& section,
                               const std::string& locale) -> Result<std::string> {
    // Returns before the listing below, so the connection isn't used for chapters.
    if (section == "chapters") return TRY(chapter_organization::read_chapters(root, locale))->structure_hash;
    json::Value listing = TRY(organization::execute(&organization::document_export_entry, store, root, 0,
                                                    std::any(organization::ReadInput{section, locale})));
    const json::Value* hash = listing.get("structureHash");
    // A listing without the hash, or with one that isn't a string, is an error, so a caller never
    // gets an empty hash in its place.
    if (hash == nullptr || !hash->as_string()) return fail(std::string(error_codes::kInvalidResponse));
    // The string is copied out, because the listing that holds it ends with this call.
    return *hash->as_string();
  };
  services.document_record = [](const std::string& root, const std::string& section, const std::string& rel,
                                const std::string& id, double sort_order,
                                const std::optional<std::string>& volume) -> Result<json::Value> {
    auto document = TRY(document::read_document(root, rel, section));
    // A document that isn't there gives a null value and not an error. Only a failed read is an
    // error, passed on by TRY above.
    if (!document) return json::Value();
    return documents::document_record_json(root, section, *document, id, sort_order, volume);
  };
  // syncTimes drops the entries of ids without a cache row only when the cache holds a row
  // for every file the reconciled manifest lists, the same listing the scanner fills it from.
  file_mutation::set_listed_file_count([](const std::string& root, const std::string& section,
                                          const std::string& locale) -> Result<size_t> {
    // The tree is reconciled anew on each call, so the count reflects the manifest and the disk at
    // that moment and isn't a stored number.
    manifest::Entries tree = TRY(manifest::read_reconciled(root, section, locale, {}));
    return TRY(scanner::list_section_files(tree, section)).size();
  });
  // Syncs a single document. The two pointers at the end are handed through as they come, so what
  // they point to must outlive the call.
  file_mutation::set_document_sync([](sqlite::Connection& db, const std::string& root, const std::string& section,
                                      const std::string& relative_path, const std::string& locale,
                                      publication::Publication& pub, const markdown::RenderedText* known,
                                      const file_mutation::WrittenDocument* written) {
    return scanner::sync_document_after_write(db, root, section, relative_path, std::string_view(locale), pub,
                                              known, written);
  });
  // Shares the scanner function with the moved-documents sync further down. Here the deferred
  // search rows are null and the written documents are given.
  file_mutation::set_documents_sync([](sqlite::Connection& db, const std::string& root, const std::string& section,
                                       const std::vector<std::string>& paths, const std::string& locale,
                                       publication::Publication& pub,
                                       std::span<const file_mutation::WrittenDocument> written) {
    return scanner::sync_documents_after_write(db, root, section, paths, std::string_view(locale), pub, nullptr,
                                               written);
  });
  // Documents with a new label and those that only changed their path come in as two lists, and
  // both go to the scanner in one call.
  file_mutation::set_relabeled_documents_sync(
      [](sqlite::Connection& db, const std::string& root, const std::string& section,
         const std::vector<file_mutation::RelabeledDocument>& relabeled,
         const std::vector<file_mutation::PathMove>& others, const std::string& locale,
         publication::Publication& pub) {
        return scanner::sync_relabeled_documents(db, root, section, relabeled, others, std::string_view(locale), pub);
      });
  // The counterpart of the documents sync above: it passes the deferred search rows by address and
  // gives no written documents, so that parameter keeps its default.
  file_mutation::set_moved_documents_sync(
      [](sqlite::Connection& db, const std::string& root, const std::string& section,
         const std::vector<std::string>& paths, const std::string& locale, publication::Publication& pub,
         const file_mutation::DeferredSearchRows& deferred) {
        return scanner::sync_documents_after_write(db, root, section, paths, std::string_view(locale), pub,
                                                   &deferred);
      });
}

}  // namespace data::source
