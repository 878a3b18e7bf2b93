// The section sync plan and its application, settling one document's id in its front matter
// through the publication, the freshness check and post-write syncs other subsystems call in
// their own transaction, and the scanner action bodies built on them.
#include "scanner/sync.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

#include "base/cancel.h"
#include "base/ids.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"
#include "formats/format_write.h"
#include "scanner/scanner.h"

namespace data::scanner {
namespace {

constexpr size_t kInlineChangedLimit = 32;

json::Array warnings_of(const publication::Publication& pub) {
  json::Array out;
  for (const std::string& w : pub.warnings) out.push_back(json::Value(w));
  return out;
}


}  // namespace

// ---- Document times --------------------------------------------------------------------

TimesObservation times_observation_of(std::string_view id, const ScannedDocument& document) {
  uint64_t mtime = document.mtime > 0 ? static_cast<uint64_t>(std::floor(document.mtime)) : 0;
  return {std::string(id), document.body_hash, static_cast<uint64_t>(std::max<int64_t>(document.created_at, 0)),
          static_cast<uint64_t>(std::max<int64_t>(document.updated_at, 0)), mtime};
}

Result<std::string> serialize_document_times(const DocumentTimesMap& map) { return file_mutation::serialize_times(map); }

Result<void> observe_document_times(const std::string& root, std::string_view section,
                                    const std::vector<TimesObservation>& observations,
                                    publication::Publication& pub) {
  // The times file's one merge and guarded write; a document without entry takes the times
  // it was observed with.
  std::vector<file_mutation::TimesObservation> merged;
  merged.reserve(observations.size());
  for (const TimesObservation& o : observations)
    merged.push_back({o.id, o.body_hash, std::nullopt, o.created_at, o.updated_at, o.changed_at});
  TRY(file_mutation::observe_document(root, section, merged, std::nullopt, pub));
  return {};
}

// ---- Plan and apply --------------------------------------------------------------------

Result<SectionSyncPlan> plan_section_sync(sqlite::Connection& db, const std::string& root, std::string_view section,
                                          std::vector<SectionFile> files) {
  SectionSyncPlan plan;
  plan.files = std::move(files);
  std::vector<CacheRow> rows = TRY(load_section_cache(db, section));
  std::map<std::string, const CacheRow*> by_filename;
  for (const CacheRow& row : rows) by_filename[row.filename] = &row;
  for (const SectionFile& file : plan.files) {
    TRY(cancel::check_canceled());
    auto found = by_filename.find(file.relative_path);
    std::string absolute = TRY(resolve_project_relative_path(root, file.relative_path, true));
    struct stat st {};
    if (::lstat(absolute.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
        plan.changed.push_back(file.relative_path);
        continue;
      }
      return std::unexpected(DataError::from_io_error(error_codes::kIoFailed, errno));
    }
    double mtime = file_mtime_ms(st);
    if (found == by_filename.end() || !S_ISREG(st.st_mode) || mtime != found->second->file_mtime) {
      plan.changed.push_back(file.relative_path);
      continue;
    }
    const CacheRow& row = *found->second;
    by_filename.erase(found);
    if (row.sort_order != static_cast<double>(file.position) || row.volume_name != file.folder_path)
      plan.relabels.push_back({row.id, static_cast<double>(file.position), file.folder_path});
  }
  for (const auto& [filename, row] : by_filename)
    if (std::find(plan.changed.begin(), plan.changed.end(), filename) == plan.changed.end())
      plan.removed.push_back(filename);
  return plan;
}

Result<json::Array> apply_section_sync(sqlite::Connection& db, const std::string& root, std::string_view section,
                                       const SectionSyncPlan& plan, publication::Publication& pub) {
  DocumentTimesMap times = TRY(read_document_times(root, section));
  json::Array written;
  std::vector<TimesObservation> observations;
  for (const std::string& filename : plan.removed) {
    TRY(cancel::check_canceled());
    TRY(remove_cache_rows_for_path(db, section, filename));
  }
  for (const std::string& path : plan.changed) {
    TRY(cancel::check_canceled());
    auto document = TRY(sync_document_identity(db, root, section, path, std::nullopt, times, written, pub));
    TRY(store_synced_document(db, section, path, document, plan.files, observations));
  }
  std::string table(TRY(cache_table_for_section(section)));
  for (const SectionRelabel& relabel : plan.relabels) {
    TRY(cancel::check_canceled());
    TRY(exec_sql(db, "UPDATE " + table + " SET sort_order=?,volume_name=? WHERE id=?",
                 {relabel.sort_order, relabel.volume_name ? SqlValue(*relabel.volume_name) : SqlValue(SqlNull{}),
                  relabel.id}));
  }
  if (!observations.empty()) TRY(observe_document_times(root, section, observations, pub));
  return written;
}

Result<bool> id_held_by_other_file(sqlite::Connection& db, const std::string& root, std::string_view section,
                                   std::string_view id, std::string_view relative_path, const DocumentTimesMap& times) {
  std::string table(TRY(cache_table_for_section(section)));
  auto st = db.prepare("SELECT filename FROM " + table + " WHERE id=? AND filename<>?");
  if (!st) return std::unexpected(sqlite::to_data_error(st.error()));
  if (auto b = sqlite::bind_values(*st, {std::string(id), std::string(relative_path)}); !b)
    return std::unexpected(sqlite::to_data_error(b.error()));
  auto paths = sqlite::collect_string_rows(*st);
  if (!paths) return std::unexpected(sqlite::to_data_error(paths.error()));
  for (const std::string& other : *paths) {
    TRY(cancel::check_canceled());
    auto document = TRY(read_document_if_valid(root, other, section, times));
    if (document && document->id() == std::optional<std::string>(std::string(id))) return true;
  }
  return false;
}

Result<std::optional<ScannedDocument>> sync_document_identity(sqlite::Connection& db, const std::string& root,
                                                              std::string_view section, std::string_view relative_path,
                                                              const std::optional<std::string>& preferred_id,
                                                              const DocumentTimesMap& times,
                                                              json::Array& identity_written,
                                                              publication::Publication& pub,
                                                              const markdown::RenderedText* known,
                                                              const file_mutation::WrittenDocument* just_written) {
  auto document = TRY(read_document_if_valid(root, relative_path, section, times, known, nullptr, just_written));
  if (!document) return document;
  std::optional<std::string> id = document->id();
  if (id && !TRY(id_held_by_other_file(db, root, section, *id, relative_path, times))) return document;

  std::string chosen;
  if (id) {
    chosen = new_ulid();
  } else {
    TRY(cancel::check_canceled());
    if (preferred_id && !TRY(id_held_by_other_file(db, root, section, *preferred_id, relative_path, times))) {
      chosen = *preferred_id;
    } else {
      auto cached = TRY(find_cached_id(db, section, relative_path));
      TRY(cancel::check_canceled());
      if (cached && !cached->empty() && !TRY(id_held_by_other_file(db, root, section, *cached, relative_path, times)))
        chosen = *cached;
      else
        chosen = new_ulid();
    }
  }
  std::optional<std::string> text = format_write::render_front_matter(document->raw, chosen);
  if (!text) return std::optional<ScannedDocument>();
  TRY(observe_document_times(root, section, {times_observation_of(chosen, *document)}, pub));
  std::string absolute = TRY(resolve_project_relative_path(root, relative_path, true));
  TRY(pub.write_file_if_unchanged(absolute, *text, document->content_hash));
  json::Object written;
  written.insert("relativePath", json::Value(relative_path));
  written.insert("hash", json::Value(sha256_hex(*text)));
  identity_written.push_back(json::Value(std::move(written)));
  DocumentTimesMap reread_times = TRY(read_document_times(root, section));
  return read_project_document(root, relative_path, section, reread_times, known);
}

namespace {

// Each file's position in the section, as store_synced_document finds it in the file list (the
// last entry of a path counts), for many documents stored in a row.
using SectionPositions = std::unordered_map<std::string_view, uint64_t>;

SectionPositions positions_of(const std::vector<SectionFile>& files) {
  SectionPositions positions;
  positions.reserve(files.size());
  for (const SectionFile& f : files) positions[f.relative_path] = f.position;
  return positions;
}

Result<void> store_at(sqlite::Connection& db, std::string_view section, std::string_view relative_path,
                      const std::optional<ScannedDocument>& document, double position,
                      std::vector<TimesObservation>& observations);

}  // namespace

Result<void> store_synced_document(sqlite::Connection& db, std::string_view section, std::string_view relative_path,
                                   const std::optional<ScannedDocument>& document,
                                   const std::vector<SectionFile>& files, std::vector<TimesObservation>& observations) {
  double position = 0;
  for (const SectionFile& f : files)
    if (f.relative_path == relative_path) position = static_cast<double>(f.position);
  return store_at(db, section, relative_path, document, position, observations);
}

namespace {

Result<void> store_at(sqlite::Connection& db, std::string_view section, std::string_view relative_path,
                      const std::optional<ScannedDocument>& document, double position,
                      std::vector<TimesObservation>& observations) {
  std::optional<std::string> id = document ? document->id() : std::nullopt;
  if (!id) return remove_cache_rows_for_path(db, section, relative_path);
  std::string table(TRY(cache_table_for_section(section)));
  auto st = db.prepare("SELECT id FROM " + table + " WHERE filename=? OR id=?");
  if (!st) return std::unexpected(sqlite::to_data_error(st.error()));
  if (auto b = sqlite::bind_values(*st, {std::string(relative_path), *id}); !b)
    return std::unexpected(sqlite::to_data_error(b.error()));
  auto ids = sqlite::collect_string_rows(*st);
  if (!ids) return std::unexpected(sqlite::to_data_error(ids.error()));
  for (const std::string& other : *ids) {
    TRY(cancel::check_canceled());
    if (other != *id) TRY(delete_source_mentions(db, section, other));
  }
  TRY(delete_source_mentions(db, section, *id));
  TRY(exec_sql(db, "DELETE FROM " + table + " WHERE filename=? OR id=?", {std::string(relative_path), *id}));
  TRY(project_document(db, section, *document, *id, document->volume_path, position, false));
  observations.push_back(times_observation_of(*id, *document));
  return {};
}

}  // namespace

// ---- Freshness and post-write sync -------------------------------------------------------

Result<json::Value> ensure_section_fresh(sqlite::Connection& db, const std::string& root, std::string_view section,
                                         std::optional<std::string_view> locale, publication::Publication& pub) {
  std::vector<SectionFile> files = TRY(reconcile_section_files(root, section, false, locale.value_or(""), pub));
  SectionSyncPlan plan = TRY(plan_section_sync(db, root, section, std::move(files)));
  json::Array written;
  bool stale = plan.has_work();
  if (stale) written = TRY(apply_section_sync(db, root, section, plan, pub));
  json::Object result;
  result.insert("scanned", json::Value(stale));
  result.insert("reason", json::Value(stale ? "cache_stale" : "fresh"));
  result.insert("entryCount", json::Value(static_cast<uint64_t>(plan.files.size())));
  json::Object out;
  out.insert("result", json::Value(std::move(result)));
  out.insert("identityWritten", json::Value(std::move(written)));
  out.insert("warning", json::Value());
  out.insert("warnings", json::Value(warnings_of(pub)));
  return json::Value(std::move(out));
}

Result<json::Value> sync_document_after_write(sqlite::Connection& db, const std::string& root,
                                              std::string_view section, std::string_view relative_path,
                                              std::optional<std::string_view> locale,
                                              publication::Publication& pub, const markdown::RenderedText* known,
                                              const file_mutation::WrittenDocument* written_text) {
  std::vector<SectionFile> files = TRY(reconcile_section_files(root, section, false, locale.value_or(""), pub));
  DocumentTimesMap times = TRY(read_document_times(root, section));
  json::Array written;
  std::vector<TimesObservation> observations;
  auto document = TRY(sync_document_identity(db, root, section, relative_path, std::nullopt, times, written, pub,
                                             known, written_text));
  TRY(store_synced_document(db, section, relative_path, document, files, observations));
  TRY(observe_document_times(root, section, observations, pub));
  json::Object out;
  out.insert("identityWritten", json::Value(std::move(written)));
  out.insert("warning", json::Value());
  out.insert("warnings", json::Value(warnings_of(pub)));
  return json::Value(std::move(out));
}

Result<void> sync_documents_after_write(sqlite::Connection& db, const std::string& root, std::string_view section,
                                        const std::vector<std::string>& relative_paths,
                                        std::optional<std::string_view> locale, publication::Publication& pub,
                                        const file_mutation::DeferredSearchRows* deferred) {
  if (relative_paths.empty()) return {};
  std::vector<SectionFile> files = TRY(reconcile_section_files(root, section, false, locale.value_or(""), pub));
  DocumentTimesMap times = TRY(read_document_times(root, section));
  json::Array written;
  std::vector<TimesObservation> observations;
  const SectionPositions positions = positions_of(files);
  for (const std::string& path : relative_paths) {
    auto document = TRY(sync_document_identity(db, root, section, path, std::nullopt, times, written, pub, nullptr));
    if (deferred != nullptr)
      if (auto rows = deferred->find(path); rows != deferred->end()) TRY(drop_deferred_search_rows(db, rows->second));
    auto at = positions.find(path);
    TRY(store_at(db, section, path, document, at == positions.end() ? 0.0 : static_cast<double>(at->second),
                 observations));
  }
  TRY(observe_document_times(root, section, observations, pub));
  return {};
}

Result<void> drop_deferred_search_rows(sqlite::Connection& db,
                                       const std::vector<file_mutation::DeferredSearchRow>& rows) {
  for (const file_mutation::DeferredSearchRow& row : rows) {
    auto st = db.prepare("SELECT c0,c1,c2 FROM search_index_fts_content WHERE id=?");
    if (!st) return std::unexpected(sqlite::to_data_error(st.error()));
    if (auto b = sqlite::bind_values(*st, {SqlValue(row.rowid)}); !b)
      return std::unexpected(sqlite::to_data_error(b.error()));
    auto found = st->step();
    if (!found) return std::unexpected(sqlite::to_data_error(found.error()));
    if (!*found) continue;
    auto row_section = st->column_text(0);
    auto row_id = st->column_text(1);
    auto row_path = st->column_text(2);
    if (!row_section || !row_id || !row_path) continue;
    if (*row_section != row.section || *row_id != row.document_id || *row_path != row.relative_path) continue;
    TRY(fts::delete_rowid(db, row.rowid));
  }
  return {};
}

// ---- Scanner action bodies ---------------------------------------------------------------

Result<json::Value> reconcile_section(sqlite::Connection& db, const std::string& root, std::string_view section,
                                      bool throw_on_write_failed, std::string_view locale,
                                      publication::Publication& pub) {
  std::vector<SectionFile> files = TRY(reconcile_section_files(root, section, throw_on_write_failed, locale, pub));
  SectionSyncPlan plan = TRY(plan_section_sync(db, root, section, std::move(files)));
  bool work = plan.has_work();
  json::Array written;
  if (work) written = TRY(apply_section_sync(db, root, section, plan, pub));
  json::Object result;
  result.insert("scanned", json::Value(work));
  result.insert("reason", json::Value(work ? "cache_stale" : "fresh"));
  result.insert("entryCount", json::Value(static_cast<uint64_t>(plan.files.size())));
  json::Object out;
  out.insert("result", json::Value(std::move(result)));
  out.insert("identityWritten", json::Value(std::move(written)));
  out.insert("warning", json::Value());
  return json::Value(std::move(out));
}

Result<json::Value> sync_section_inline(sqlite::Connection& db, const std::string& root, std::string_view section,
                                        bool defer_coverage, bool throw_on_write_failed, std::string_view locale,
                                        publication::Publication& pub) {
  std::vector<SectionFile> files = TRY(reconcile_section_files(root, section, throw_on_write_failed, locale, pub));
  SectionSyncPlan plan = TRY(plan_section_sync(db, root, section, std::move(files)));
  uint64_t entry_count = plan.files.size();
  auto answer = [](json::Object plan_value, json::Array written) {
    json::Object out;
    out.insert("plan", json::Value(std::move(plan_value)));
    out.insert("identityWritten", json::Value(std::move(written)));
    out.insert("warning", json::Value());
    return json::Value(std::move(out));
  };
  auto rebuild_plan = [&](std::string_view reason) {
    json::Object p;
    p.insert("kind", json::Value("rebuild"));
    p.insert("entryCount", json::Value(entry_count));
    p.insert("reason", json::Value(reason));
    return p;
  };
  if (plan.changed.size() > kInlineChangedLimit) return answer(rebuild_plan("cache_stale"), {});
  bool work = plan.has_work();
  json::Array written;
  if (work) written = TRY(apply_section_sync(db, root, section, plan, pub));
  if (!defer_coverage) {
    json::Value coverage = TRY(search_index_coverage(db, {std::string(section)}));
    const json::Value* covered = coverage.get(section);
    if (covered == nullptr || *covered != json::Value(true))
      return answer(rebuild_plan("search_index_stale"), std::move(written));
  }
  json::Object p;
  p.insert("kind", json::Value(work ? "synced" : "fresh"));
  p.insert("entryCount", json::Value(entry_count));
  if (work) {
    p.insert("reason", json::Value("cache_stale"));
    p.insert("synced", json::Value(static_cast<uint64_t>(plan.changed.size())));
    p.insert("removed", json::Value(static_cast<uint64_t>(plan.removed.size())));
    p.insert("relabeled", json::Value(static_cast<uint64_t>(plan.relabels.size())));
  }
  return answer(std::move(p), std::move(written));
}

Result<json::Value> sync_identities(sqlite::Connection& db, const std::string& root, std::string_view section,
                                    const std::vector<IdentityIssue>& issues, std::string_view locale,
                                    publication::Publication& pub) {
  std::vector<SectionFile> files = TRY(reconcile_section_files(root, section, false, locale, pub));
  DocumentTimesMap times = TRY(read_document_times(root, section));
  std::string table(TRY(cache_table_for_section(section)));
  json::Array written;
  std::vector<TimesObservation> observations;
  for (const IdentityIssue& issue : issues) {
    TRY(cancel::check_canceled());
    auto document = TRY(sync_document_identity(db, root, section, issue.relative_path, issue.previous_id, times,
                                               written, pub));
    TRY(store_synced_document(db, section, issue.relative_path, document, files, observations));
    if (issue.previous_id) {
      auto still = TRY(cache_row_by_id(db, section, *issue.previous_id));
      if (!still)
        TRY(exec_sql(db, "DELETE FROM mentions WHERE target_section=? AND target_doc_id=?",
                     {std::string(section), *issue.previous_id}));
    }
  }
  TRY(observe_document_times(root, section, observations, pub));
  json::Object out;
  out.insert("identityWritten", json::Value(std::move(written)));
  out.insert("warning", json::Value());
  return json::Value(std::move(out));
}

Result<json::Value> sync_document(sqlite::Connection& db, const std::string& root, std::string_view section,
                                  std::string_view relative_path, publication::Publication& pub) {
  DocumentTimesMap times = TRY(read_document_times(root, section));
  json::Array written;
  auto document = TRY(sync_document_identity(db, root, section, relative_path, std::nullopt, times, written, pub));
  json::Object out;
  out.insert("file", document ? located_document_value(*document) : json::Value());
  out.insert("identityWritten", json::Value(std::move(written)));
  out.insert("warning", json::Value());
  return json::Value(std::move(out));
}

json::Value located_document_value(const ScannedDocument& d) {
  json::Object parsed;
  parsed.insert("frontmatter", d.front_matter);
  parsed.insert("title", json::Value(d.title));
  parsed.insert("markdown", json::Value(d.body));
  parsed.insert("html", json::Value(d.html));
  parsed.insert("plainText", json::Value(d.plain_text));
  parsed.insert("wordCount", json::Value(d.word_count));
  json::Object out;
  out.insert("raw", json::Value(d.raw));
  out.insert("relativePath", json::Value(d.relative_path));
  out.insert("filename", json::Value(d.file_name));
  out.insert("volumePath", d.volume_path ? json::Value(*d.volume_path) : json::Value());
  out.insert("parsed", json::Value(std::move(parsed)));
  out.insert("mtime", std::isfinite(d.mtime) ? json::Value(d.mtime) : json::Value());
  out.insert("createdAt", json::Value(static_cast<uint64_t>(std::max<int64_t>(d.created_at, 0))));
  out.insert("updatedAt", json::Value(static_cast<uint64_t>(std::max<int64_t>(d.updated_at, 0))));
  out.insert("hash", json::Value(d.content_hash));
  out.insert("bodyHash", json::Value(d.body_hash));
  return json::Value(std::move(out));
}

}  // namespace data::scanner
