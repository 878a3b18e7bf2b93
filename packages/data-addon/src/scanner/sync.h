// Bringing one section's cache back in step with its files without a full scan: the sync
// plan (what changed, what went, what moved), applying it, settling the id of one document
// (writing a usable id into its front matter through the publication), and the section
// freshness check and post-write sync that other subsystems call inside their own
// transaction and publication.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "file_mutation/field_references.h"
#include "file_mutation/times_operations.h"
#include "json/value.h"
#include "publication/publication.h"
#include "scanner/documents.h"
#include "scanner/store.h"
#include "sqlite/sqlite.h"

namespace data::scanner {

struct TimesObservation {
  std::string id;
  std::string body_hash;
  uint64_t created_at = 0;
  uint64_t updated_at = 0;
  uint64_t changed_at = 0;
};
// The observation of a document under an id; the modification time floored, never negative.
TimesObservation times_observation_of(std::string_view id, const ScannedDocument& document);
// Records the observations in the section's ".documents.json" through the publication;
// nothing is written when nothing changes.
Result<void> observe_document_times(const std::string& root, std::string_view section,
                                    const std::vector<TimesObservation>& observations,
                                    publication::Publication& pub);
// The exact text of a times file.
Result<std::string> serialize_document_times(const DocumentTimesMap& map);

struct SectionRelabel {
  std::string id;
  double sort_order = 0;
  std::optional<std::string> volume_name;
};
struct SectionSyncPlan {
  std::vector<SectionFile> files;
  std::vector<std::string> changed;
  std::vector<std::string> removed;
  std::vector<SectionRelabel> relabels;
  bool has_work() const { return !changed.empty() || !removed.empty() || !relabels.empty(); }
};

Result<SectionSyncPlan> plan_section_sync(sqlite::Connection& db, const std::string& root, std::string_view section,
                                          std::vector<SectionFile> files);
Result<json::Array> apply_section_sync(sqlite::Connection& db, const std::string& root, std::string_view section,
                                       const SectionSyncPlan& plan, publication::Publication& pub);
Result<bool> id_held_by_other_file(sqlite::Connection& db, const std::string& root, std::string_view section,
                                   std::string_view id, std::string_view relative_path, const DocumentTimesMap& times);
Result<std::optional<ScannedDocument>> sync_document_identity(sqlite::Connection& db, const std::string& root,
                                                              std::string_view section, std::string_view relative_path,
                                                              const std::optional<std::string>& preferred_id,
                                                              const DocumentTimesMap& times,
                                                              json::Array& identity_written,
                                                              publication::Publication& pub,
                                                              const markdown::RenderedText* known = nullptr,
                                                              const file_mutation::WrittenDocument* written = nullptr);
Result<void> store_synced_document(sqlite::Connection& db, std::string_view section, std::string_view relative_path,
                                   const std::optional<ScannedDocument>& document,
                                   const std::vector<SectionFile>& files, std::vector<TimesObservation>& observations);

// {"result": {"scanned", "reason", "entryCount"}, "identityWritten", "warning": null, "warnings"}.
Result<json::Value> ensure_section_fresh(sqlite::Connection& db, const std::string& root, std::string_view section,
                                         std::optional<std::string_view> locale, publication::Publication& pub);
// {"identityWritten", "warning": null, "warnings"}. `known`: the writer's rendering of the
// body it wrote, when it has one; `written`: the text it wrote (see read_project_document).
Result<json::Value> sync_document_after_write(sqlite::Connection& db, const std::string& root,
                                              std::string_view section, std::string_view relative_path,
                                              std::optional<std::string_view> locale, publication::Publication& pub,
                                              const markdown::RenderedText* known = nullptr,
                                              const file_mutation::WrittenDocument* written = nullptr);

// The same for several documents written together (a renumbering, a replace): the section is
// listed and its times read once, each document synchronised in the order given, the times
// observed once. `deferred` (may be null): the full-text rows that
// file_mutation::update_search_paths_before_sync left at their old paths, each deleted just
// before the document at its new path is stored. `written`: empty, or the text the writer
// published at each path, in the paths' order, taken as sync_document_after_write takes it
// (with its rendering, when it has one, as the known rendering).
Result<void> sync_documents_after_write(sqlite::Connection& db, const std::string& root, std::string_view section,
                                        const std::vector<std::string>& relative_paths,
                                        std::optional<std::string_view> locale, publication::Publication& pub,
                                        const file_mutation::DeferredSearchRows* deferred = nullptr,
                                        std::span<const file_mutation::WrittenDocument> written = {});

// The same for documents a renumbering rewrote (file_mutation::RelabeledDocument): each whose
// cache row and one full-text row are still those of the text it was read from (its path,
// content hash, title and body) has them moved to its new path and version, keeping its words,
// excerpt, mentions and full-text terms, and its chunk rows follow its version; its file is
// not read again. Every other one, and each of `others`, is synchronised in full at its new
// path as sync_documents_after_write does after update_search_paths_before_sync.
Result<void> sync_relabeled_documents(sqlite::Connection& db, const std::string& root, std::string_view section,
                                      const std::vector<file_mutation::RelabeledDocument>& relabeled,
                                      const std::vector<file_mutation::PathMove>& others,
                                      std::optional<std::string_view> locale, publication::Publication& pub);

// Deletes those of `rows` that are still as they were left (same row id, section, document and
// path), where the document sync at their new path would have found them by that path.
Result<void> drop_deferred_search_rows(sqlite::Connection& db, const std::vector<file_mutation::DeferredSearchRow>& rows);

// The bodies of the scanner's reconcile, inline sync, identity sync and document sync.
// Each lists the section from its manifest reconciled (and written when it changed) in the
// operation's publication first.
Result<json::Value> reconcile_section(sqlite::Connection& db, const std::string& root, std::string_view section,
                                      bool throw_on_write_failed, std::string_view locale,
                                      publication::Publication& pub);
Result<json::Value> sync_section_inline(sqlite::Connection& db, const std::string& root, std::string_view section,
                                        bool defer_coverage, bool throw_on_write_failed, std::string_view locale,
                                        publication::Publication& pub);
Result<json::Value> sync_identities(sqlite::Connection& db, const std::string& root, std::string_view section,
                                    const std::vector<IdentityIssue>& issues, std::string_view locale,
                                    publication::Publication& pub);
Result<json::Value> sync_document(sqlite::Connection& db, const std::string& root, std::string_view section,
                                  std::string_view relative_path, publication::Publication& pub);

// The document in its located JSON form: "raw", "relativePath", "filename", "volumePath",
// "parsed", "mtime", "createdAt", "updatedAt", "hash", "bodyHash".
json::Value located_document_value(const ScannedDocument& document);

}  // namespace data::scanner
