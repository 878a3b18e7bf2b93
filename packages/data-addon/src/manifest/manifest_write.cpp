// The manifest writers: a section's manifest text staged into the caller's publication, and
// the write-after-scan and reconcile-and-write transactions that own a publication of their
// own and commit it or undo it (an undo failure reported beside the first error).
#include "manifest/manifest_write.h"

#include <cerrno>
#include <cstdlib>

#include "file_write/relative_path.h"
#include "manifest/manifest_load.h"
#include "manifest/worldview.h"
#include "manifest/worldview_write.h"

namespace data::manifest {

namespace {

// Maps a section name to the Chinese word for it in the manifest header.
struct SectionLabel {
  std::string_view section;
  std::string_view label;
};
// "worldview" is absent on purpose: section_labels answers it with a header constant of its own
// after this table has found no match.
constexpr SectionLabel kLabels[] = {
    {"chapters", "章节"}, {"characters", "人物"}, {"scene", "场景"}};

json::Value recovery_details(const DataError& operation, const DataError& recovery) {
  json::Object details;
  details.insert("operation", operation.to_value());
  details.insert("recovery", recovery.to_value());
  return json::Value(std::move(details));
}

// Undoes an own publication after the failure `error`: the error itself when the undo
// worked, else the recovery code with both.
DataError undo_own(publication::Publication& pub, DataError error, std::string_view recovery_code) {
  // The discard runs only after a successful rollback and only when a journal was started, so
  // `rolled` ends up holding the first undo step that failed.
  auto rolled = pub.rollback_to(pub.opening_savepoint());
  if (rolled && pub.journal_started) rolled = pub.discard();
  if (!rolled) return DataError(std::string(recovery_code), std::nullopt, recovery_details(error, rolled.error()));
  return error;
}

// Whether the reconciled tree must be written. With a readable worldview index only the map
// folders' entries count: a change among the index's own items alone is no reason to write.
Result<bool> manifest_changed(std::string_view project_root, std::string_view section, const Entries& previous,
                              const Entries& reconciled) {
  if (section != "worldview") return previous != reconciled;
  // An index that is missing, damaged or fails to load is not an error here; the decision falls
  // back to comparing the whole trees.
  auto index = read_worldview_index(project_root);
  if (!index || index->state != WorldviewLoad::State::Present) return previous != reconciled;
  std::vector<std::string> known;
  // "maps" is dereferenced unchecked because a Present index has passed through
  // normalize_worldview_index, which inserts that array even when it is empty.
  for (const json::Value& record : *index->canonical.get("maps")->as_array())
    if (const json::Value* path = record.get("path"); path && path->as_string()) known.push_back(*path->as_string());
  // One folder list splits both trees, so a difference between the two splits comes from the trees
  // and not from the way they were cut.
  std::vector<std::string> folders = TRY(discover_map_folders(project_root, reconciled, known));
  return split_map_items(previous, folders) != split_map_items(reconciled, folders);
}

}  // namespace

Result<std::string> canonical_root(std::string_view project_root) {
  return canonical_project_root(project_root);
}

Result<std::string> section_labels(std::string_view section) {
  for (const SectionLabel& label : kLabels) {
    if (label.section != section) continue;
    std::string_view folder = TRY(section_kind(section));
    // Each header line starts with "#", which makes it a YAML comment; the items that follow must
    // start on a fresh line, hence the closing newline.
    std::string out = "# FableWick ";
    out += label.label;
    out += "清单（";
    out += folder;
    out += "/.";
    out += section;
    out += ".yaml）\n# 由 app 自动维护。可以手动编辑，但请保持文件名和磁盘上的实际文件一致。\n"
           "# items 顶层每一项要么是文档（file: xxx.md），要么是文件夹（volume: 名字 + 内嵌 items）。\n";
    return out;
  }
  if (section == "worldview") return std::string(kWorldviewHeader);
  return fail(std::string(kInvalidProjectSection));
}

Result<std::string> section_manifest_text(std::string_view section, const Entries& entries) {
  // An unknown section fails here, before any body is composed.
  std::string text = TRY(section_labels(section));
  json::Object body;
  body.insert("items", section_items_json(entries));
  text += manifest_json_bytes(json::Value(std::move(body)));
  return text;
}

Result<void> write_section_manifest(std::string_view project_root, std::string_view section, const Entries& entries,
                                    const WriteOptions& options, std::string_view locale,
                                    publication::Publication& publication) {
  // The loaded manifest is thrown away and only a failure matters: it ends the call before
  // anything is staged. With replace_damaged set, the stored text is not looked at here.
  if (!options.replace_damaged) TRY(load_checked(project_root, section, locale));
  // Only this branch receives the options, so worldview_folder_rename has no effect on the other
  // sections.
  if (section == "worldview") return write_worldview_set(project_root, entries, options, publication);
  std::string path = TRY(section_manifest_path(project_root, section));
  std::string text = TRY(section_manifest_text(section, entries));
  TRY(publication.write_file(path, text, false));
  return {};
}

Result<void> write_manifest(std::string_view project_root, std::string_view section, const Entries& entries,
                            const WriteOptions& options, std::string_view locale) {
  std::string root = TRY(canonical_root(project_root));
  auto pub = TRY(publication::Publication::open(root));
  auto written = write_section_manifest(root, section, entries, options, locale, pub);
  if (!written) return fail(undo_own(pub, std::move(written).error(), "manifest_write_recovery_failed"));
  // The publication is moved into the commit, so undo_own can no longer be used from here on; a
  // commit error goes to the caller as it is.
  std::vector<std::string> warnings = TRY(publication::Publication::commit(std::move(pub)));
  // Warnings turn a successful commit into a failure, and no rollback follows. A caller that gets
  // "manifest_cleanup_failed" must not take it to mean that the write was undone.
  if (warnings.empty()) return {};
  json::Array texts;
  for (std::string& w : warnings) texts.push_back(json::Value(std::move(w)));
  json::Object details;
  details.insert("warnings", json::Value(std::move(texts)));
  return fail(DataError("manifest_cleanup_failed", std::nullopt, json::Value(std::move(details))));
}

Result<Entries> write_after_scan(std::string_view project_root, std::string_view section, const RenameHints& hints,
                                 bool throw_on_write_failed, std::string_view locale,
                                 publication::Publication& publication) {
  SectionReconciliation reconciliation = TRY(reconcile_section(project_root, section, locale, hints));
  // No previous tree means a damaged manifest: the tree is returned for display and the file is
  // left alone.
  if (!reconciliation.previous) return std::move(reconciliation.reconciled);
  // A missing manifest has an empty previous tree, so for a plain section an empty folder writes
  // nothing, while a folder holding one file differs and gets its first manifest.
  if (!TRY(manifest_changed(project_root, section, *reconciliation.previous, reconciliation.reconciled)))
    return std::move(reconciliation.reconciled);
  // Taken just before staging, so that a rollback drops this manifest alone and keeps what the
  // caller staged earlier.
  auto checkpoint = publication.savepoint();
  auto written = write_section_manifest(project_root, section, reconciliation.reconciled, WriteOptions{}, locale,
                                        publication);
  if (written) return std::move(reconciliation.reconciled);
  DataError error = std::move(written).error();
  // Errors returned here leave the publication as it stands; undoing it is up to its owner, as
  // reconcile_and_write does. Damage found by the second check is not an I/O failure, so it is
  // returned even when throw_on_write_failed is false.
  if (throw_on_write_failed || error.error_code != error_codes::kIoFailed) return fail(std::move(error));
  if (auto rolled = publication.rollback_to(checkpoint); !rolled)
    return fail(DataError("manifest_reconcile_recovery_failed", std::nullopt, recovery_details(error, rolled.error())));
  publication.warnings.push_back("manifest_reconcile_write_failed:" + std::string(section) + ":" + error_text(error));
  // The caller gets the merged tree although the stored manifest still holds the old one.
  return std::move(reconciliation.reconciled);
}

Result<ReconcileOutcome> reconcile_and_write(std::string_view project_root, std::string_view section,
                                             const RenameHints& hints, bool throw_on_write_failed,
                                             std::string_view locale) {
  std::string root = TRY(canonical_root(project_root));
  auto pub = TRY(publication::Publication::open(root));
  auto entries = write_after_scan(root, section, hints, throw_on_write_failed, locale, pub);
  // A write failure that write_after_scan turned into a warning does not arrive here as an error,
  // so the commit below still runs for it.
  if (!entries) return fail(undo_own(pub, std::move(entries).error(), "manifest_reconcile_recovery_failed"));
  ReconcileOutcome out;
  out.entries = std::move(*entries);
  out.warnings = TRY(publication::Publication::commit(std::move(pub)));
  return out;
}

}  // namespace data::manifest
