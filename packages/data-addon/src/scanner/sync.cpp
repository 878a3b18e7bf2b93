// The section sync plan and its application, settling one document's id in its front matter
// through the publication, the freshness check and post-write syncs other subsystems call in
// their own transaction, and the scanner action bodies built on them.
#include "scanner/sync.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>

#include "base/cancel.h"
#include "base/ids.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"
#include "file_write/hash.h"
#include "formats/format_write.h"
#include "formats/text.h"
#include "project/chapter_chunks.h"
#include "scanner/scanner.h"

namespace data::scanner {
namespace {

// The limit is inclusive: 32 changed files are still synced inline, 33 make sync_section_inline
// answer with a rebuild plan. Removed and relabeled entries do not count towards it, since neither
// needs a document to be read.
constexpr size_t kInlineChangedLimit = 32;

// Copies every warning the publication holds at this moment, so the list also has those that were
// added before the current call when the caller shares one publication between steps.
json::Array warnings_of(const publication::Publication& pub) {
  json::Array out;
  for (const std::string& w : pub.warnings) out.push_back(json::Value(w));
  return out;
}


}  // namespace

// ---- Document times --------------------------------------------------------------------

TimesObservation times_observation_of(std::string_view id, const ScannedDocument& document) {
  // Whole milliseconds, rounded down: 1700.9 becomes 1700. Zero, a negative value and NaN all fail
  // the comparison and give 0, because converting such a double to an unsigned integer would be
  // undefined or meaningless.
  uint64_t mtime = document.mtime > 0 ? static_cast<uint64_t>(std::floor(document.mtime)) : 0;
  // Negative times are raised to 0 before the cast; without that, -1 would turn into the largest
  // unsigned value and look like a date in the far future.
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
  // Planning only compares the cache with the file list and each file's lstat data; no document is
  // read and nothing is written. The list moves into the plan, because the apply step needs it for
  // positions and the callers for their entry counts.
  SectionSyncPlan plan;
  plan.files = std::move(files);
  std::vector<CacheRow> rows = TRY(load_section_cache(db, section));
  // The map points into `rows`, so that vector must stay unchanged until the plan is complete.
  // Entries are erased as files prove unchanged, and what is left over at the end has either
  // changed or lost its file.
  std::map<std::string, const CacheRow*> by_filename;
  for (const CacheRow& row : rows) by_filename[row.filename] = &row;
  for (const SectionFile& file : plan.files) {
    TRY(cancel::check_canceled());
    auto found = by_filename.find(file.relative_path);
    std::string absolute = TRY(resolve_project_relative_path(root, file.relative_path, true));
    struct stat st {};
    // lstat does not follow links, so a symbolic link shows up as something other than a regular
    // file and lands in `changed` below, even if its target has the cached time.
    if (::lstat(absolute.c_str(), &st) != 0) {
      // A listed file may vanish before this check. It then counts as changed rather than failing
      // the plan, and the apply step looks at the path again. Other errors, such as a denied
      // permission, end the plan, as they say nothing about whether the file is still there.
      if (errno == ENOENT || errno == ENOTDIR) {
        plan.changed.push_back(file.relative_path);
        continue;
      }
      return std::unexpected(DataError::from_io_error(error_codes::kIoFailed, errno));
    }
    double mtime = file_mtime_ms(st);
    // The time is compared for exact equality, not for being newer, so a file put back with an
    // older time is noticed too. The test for a missing row must stand first, because the last one
    // dereferences `found`.
    if (found == by_filename.end() || !S_ISREG(st.st_mode) || mtime != found->second->file_mtime) {
      plan.changed.push_back(file.relative_path);
      continue;
    }
    const CacheRow& row = *found->second;
    // Erasing drops only the map entry. `row` refers to the element in `rows` and stays valid,
    // while `found` must not be used after this line.
    by_filename.erase(found);
    // The text is unchanged here, so a new position or folder needs only an update of two columns.
    // A file that moved from position 3 to 4 becomes a relabel and is not read again.
    if (row.sort_order != static_cast<double>(file.position) || row.volume_name != file.folder_path)
      plan.relabels.push_back({row.id, static_cast<double>(file.position), file.folder_path});
  }
  // Rows of changed files were never erased from the map, so they have to be told apart from rows
  // without a file. With a, b and c cached, and a unchanged, b modified and d new on disk, the map
  // still holds b and c: b is in `changed`, so only c is removed.
  for (const auto& [filename, row] : by_filename)
    if (std::find(plan.changed.begin(), plan.changed.end(), filename) == plan.changed.end())
      plan.removed.push_back(filename);
  return plan;
}

// Brings the cache in line with a plan made in the same run, and returns the path and hash of each
// file that had an id written into it. Cancellation is checked before every entry; a stop halfway
// leaves earlier database changes for the caller to roll back.
Result<json::Array> apply_section_sync(sqlite::Connection& db, const std::string& root, std::string_view section,
                                       const SectionSyncPlan& plan, publication::Publication& pub) {
  DocumentTimesMap times = TRY(read_document_times(root, section));
  json::Array written;
  std::vector<TimesObservation> observations;
  // Removed paths go first. If a document was moved, its row under the old path is then gone
  // before the changed files are settled, and id_held_by_other_file has no old path to look into.
  for (const std::string& filename : plan.removed) {
    TRY(cancel::check_canceled());
    TRY(remove_cache_rows_for_path(db, section, filename));
  }
  // Each document is stored before the next one is settled, and this order matters. If new files a
  // and b both carry id X, a is stored under X; b then finds a's row, reads a, sees X there and
  // gets a new id. Settling all ids first would let both keep X.
  for (const std::string& path : plan.changed) {
    TRY(cancel::check_canceled());
    auto document = TRY(sync_document_identity(db, root, section, path, std::nullopt, times, written, pub));
    TRY(store_synced_document(db, section, path, document, plan.files, observations));
  }
  std::string table(TRY(cache_table_for_section(section)));
  // Only the order and the volume change. Index rows and mentions hold neither of them, so they
  // stay as they are.
  for (const SectionRelabel& relabel : plan.relabels) {
    TRY(cancel::check_canceled());
    TRY(exec_sql(db, "UPDATE " + table + " SET sort_order=?,volume_name=? WHERE id=?",
                 {relabel.sort_order, relabel.volume_name ? SqlValue(*relabel.volume_name) : SqlValue(SqlNull{}),
                  relabel.id}));
  }
  // The observations of all changed documents go into the times file in one step after the loop.
  // Without any, the file is left alone.
  if (!observations.empty()) TRY(observe_document_times(root, section, observations, pub));
  return written;
}

// The cache only names candidates; the files decide. A row with this id under another path counts
// only if the file there can still be read as a document and still carries the id. After a rename
// the old path has no such file, so the document keeps its id.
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

// Gives a document an id that no other cached file of the section holds. It returns none if the
// path has no valid document or its front matter cannot be rendered, the document as read if its
// id is already its own, and otherwise the document read again after the new id was written to its
// file. Storing the result is left to the caller.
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
  // The usual way out: the id is present and not shared, so the file is not touched and nothing is
  // added to `identity_written`.
  if (id && !TRY(id_held_by_other_file(db, root, section, *id, relative_path, times))) return document;

  std::string chosen;
  // An id that reaches this point belongs to another file as well, as with a copied document. The
  // copy gets a new one at once; the preferred and cached ids are tried only for a file without
  // any id.
  if (id) {
    chosen = new_ulid();
  } else {
    TRY(cancel::check_canceled());
    if (preferred_id && !TRY(id_held_by_other_file(db, root, section, *preferred_id, relative_path, times))) {
      chosen = *preferred_id;
    } else {
      // A file that lost its id gets back the one its cache row still has, so that mentions
      // pointing to that id keep their target. The cached id goes through the same check, because
      // another file may have taken it since.
      auto cached = TRY(find_cached_id(db, section, relative_path));
      TRY(cancel::check_canceled());
      if (cached && !cached->empty() && !TRY(id_held_by_other_file(db, root, section, *cached, relative_path, times)))
        chosen = *cached;
      else
        chosen = new_ulid();
    }
  }
  std::optional<std::string> text = format_write::render_front_matter(document->raw, chosen);
  // Without front matter to write the id into, the document is reported as none. Callers that
  // store the result then drop the path's cache rows instead of storing a document without an id.
  if (!text) return std::optional<ScannedDocument>();
  // The times are recorded under the chosen id before the file is rewritten, because the rewrite
  // gives the file a new modification time. `document` still has the times from before it.
  TRY(observe_document_times(root, section, {times_observation_of(chosen, *document)}, pub));
  std::string absolute = TRY(resolve_project_relative_path(root, relative_path, true));
  // The hash of the text read above goes along as the condition for the write, so that the new
  // front matter is not laid over a text that someone has edited in the meantime.
  TRY(pub.write_file_if_unchanged(absolute, *text, document->content_hash));
  json::Object written;
  written.insert("relativePath", json::Value(relative_path));
  written.insert("hash", json::Value(sha256_hex(*text)));
  identity_written.push_back(json::Value(std::move(written)));
  // `times` was read before the observation above and has no entry for the chosen id, so the map
  // must be read afresh for the reread to find it.
  DocumentTimesMap reread_times = TRY(read_document_times(root, section));
  // `known` is still passed on, since only the front matter was rewritten, but `just_written` is
  // not: it describes the text before the id was put in.
  return read_project_document(root, relative_path, section, reread_times, known);
}

namespace {

// Each file's position in the section, as store_synced_document finds it in the file list (the
// last entry of a path counts), for many documents stored in a row.
using SectionPositions = std::unordered_map<std::string_view, uint64_t>;

// The keys are views of the path strings inside `files`, so the vector must outlive the map and
// must not be changed while the map is in use.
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
  // A path missing from the list is stored at position 0. The scan covers the whole list for each
  // document, which is why the batch calls build a position map once and go to store_at directly.
  double position = 0;
  for (const SectionFile& f : files)
    if (f.relative_path == relative_path) position = static_cast<double>(f.position);
  return store_at(db, section, relative_path, document, position, observations);
}

namespace {

// Replaces whatever the cache has for this path or this id with the given document. The new times
// are only queued in `observations`; the caller must write them once its documents are stored.
Result<void> store_at(sqlite::Connection& db, std::string_view section, std::string_view relative_path,
                      const std::optional<ScannedDocument>& document, double position,
                      std::vector<TimesObservation>& observations) {
  std::optional<std::string> id = document ? document->id() : std::nullopt;
  // This covers both a missing document and one whose front matter has no string id. Either way
  // the path may not keep old rows, so they are removed and no time is queued.
  if (!id) return remove_cache_rows_for_path(db, section, relative_path);
  std::string table(TRY(cache_table_for_section(section)));
  // The path and the id can match two different rows. If x.md was cached under A and now carries
  // B, while B is still cached at y.md, both A and B come back, and both rows have to make way for
  // the new one.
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
  // The document's own outgoing mentions are cleared outside the loop, because it may have none of
  // its rows in the cache yet and then would not be among the ids found.
  TRY(delete_source_mentions(db, section, *id));
  TRY(exec_sql(db, "DELETE FROM " + table + " WHERE filename=? OR id=?", {std::string(relative_path), *id}));
  // The last argument says that the section's index was not emptied beforehand, so
  // project_document cannot count on old index rows of this document being gone.
  TRY(project_document(db, section, *document, *id, document->volume_path, position, false));
  observations.push_back(times_observation_of(*id, *document));
  return {};
}

}  // namespace

// ---- Freshness and post-write sync -------------------------------------------------------

Result<json::Value> ensure_section_fresh(sqlite::Connection& db, const std::string& root, std::string_view section,
                                         std::optional<std::string_view> locale, publication::Publication& pub) {
  // The file list is reconciled first, as the plan takes positions and folders from it. A failed
  // write during that step is not raised here, and a missing locale is passed as an empty string.
  std::vector<SectionFile> files = TRY(reconcile_section_files(root, section, false, locale.value_or(""), pub));
  SectionSyncPlan plan = TRY(plan_section_sync(db, root, section, std::move(files)));
  json::Array written;
  bool stale = plan.has_work();
  if (stale) written = TRY(apply_section_sync(db, root, section, plan, pub));
  json::Object result;
  result.insert("scanned", json::Value(stale));
  result.insert("reason", json::Value(stale ? "cache_stale" : "fresh"));
  // The count comes from the plan because `files` was moved into it and can no longer be asked for
  // its size.
  result.insert("entryCount", json::Value(static_cast<uint64_t>(plan.files.size())));
  json::Object out;
  out.insert("result", json::Value(std::move(result)));
  out.insert("identityWritten", json::Value(std::move(written)));
  out.insert("warning", json::Value());
  out.insert("warnings", json::Value(warnings_of(pub)));
  return json::Value(std::move(out));
}

// Syncs one path without a plan: the document is settled and stored again whatever its cached time
// says. The list is still reconciled, because a write can add a file, and the stored row needs its
// position. Other files of the section are not compared with the cache.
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
                                        const file_mutation::DeferredSearchRows* deferred,
                                        std::span<const file_mutation::WrittenDocument> written_texts) {
  if (relative_paths.empty()) return {};
  // Texts are matched to paths by index, so a list of another length could hand a document the
  // text of its neighbour. The whole list is then ignored, and every document is handled as if no
  // text had been passed.
  if (written_texts.size() != relative_paths.size()) written_texts = {};  // none, or one a path
  std::vector<SectionFile> files = TRY(reconcile_section_files(root, section, false, locale.value_or(""), pub));
  DocumentTimesMap times = TRY(read_document_times(root, section));
  json::Array written;
  std::vector<TimesObservation> observations;
  const SectionPositions positions = positions_of(files);
  for (size_t i = 0; i < relative_paths.size(); ++i) {
    const std::string& path = relative_paths[i];
    const file_mutation::WrittenDocument* handed = written_texts.empty() ? nullptr : &written_texts[i];
    auto document =
        TRY(sync_document_identity(db, root, section, path, std::nullopt, times, written, pub,
                                   handed != nullptr ? handed->rendered : nullptr, handed));
    // Index rows put aside for this path go before the document is stored, so the old rows are
    // gone by the time the new index row is written.
    if (deferred != nullptr)
      if (auto rows = deferred->find(path); rows != deferred->end()) TRY(drop_deferred_search_rows(db, rows->second));
    auto at = positions.find(path);
    TRY(store_at(db, section, path, document, at == positions.end() ? 0.0 : static_cast<double>(at->second),
                 observations));
  }
  TRY(observe_document_times(root, section, observations, pub));
  return {};
}

namespace {

// A relabeled document whose rows are those of the text it was read from.
struct KeptRows {
  // Points into the caller's list of relabeled documents, so a KeptRows may not outlive that list.
  const file_mutation::RelabeledDocument* document = nullptr;
  int64_t search_rowid = 0;
  int64_t word_count = 0;
};

// The document's cache row and full-text row when both are exactly what a sync of the text it
// was read from stored: the row at its old path with that content hash and title, and one
// full-text row at that path with that hash, title and body. None otherwise.
Result<std::optional<KeptRows>> kept_rows(sqlite::Connection& db, const std::string& table,
                                          std::string_view index_section,
                                          const file_mutation::RelabeledDocument& document) {
  std::optional<KeptRows> none;
  auto row = db.prepare("SELECT filename,content_hash,title,word_count FROM " + table + " WHERE id=?");
  if (!row) return std::unexpected(sqlite::to_data_error(row.error()));
  TRY(sqlite::bind_values(*row, {SqlValue(document.move.document_id)}));
  if (!TRY(row->step())) return none;
  // The row has to match in path, hash and title. A single difference means that the cache was not
  // in step with the text that was renumbered, and moving the row would carry the old state along.
  // The word count is taken over, since the body is the same.
  if (TRY(row->column_text_view(0)) != document.from_path || TRY(row->column_text_view(1)) != document.from_hash ||
      TRY(row->column_text_view(2)) != document.title)
    return none;
  KeptRows kept{&document, 0, TRY(row->column_int64(3))};
  // This reads the content table behind the full-text index, where the columns are numbered: as
  // compared below, c0 is the section, c1 the id, c2 the path, c3 the source hash, c4 the title
  // and c5 the body.
  auto search = db.prepare("SELECT id,c2,c3,c4,c5 FROM search_index_fts_content WHERE c0=? AND c1=?");
  if (!search) return std::unexpected(sqlite::to_data_error(search.error()));
  TRY(sqlite::bind_values(*search, {SqlValue(std::string(index_section)), SqlValue(document.move.document_id)}));
  size_t found = 0;
  while (TRY(search->step())) {
    // A second row rules the document out, because a move sets one row id and would leave the
    // other behind at the old path. No row at all fails the check after the loop. Both cases end
    // in a full sync.
    if (++found > 1) return none;
    if (TRY(search->column_text_view(1)) != document.from_path ||
        TRY(search->column_text_view(2)) != document.from_hash || TRY(search->column_text_view(3)) != document.title ||
        TRY(search->column_text_view(4)) != document.body)
      return none;
    kept.search_rowid = TRY(search->column_int64(0));
  }
  if (found != 1) return none;
  return std::optional<KeptRows>(kept);
}

// The volume is everything between the first and the last slash. "chapters/Vol 1/003.md" gives
// "Vol 1" and "chapters/a/b/003.md" gives "a/b"; "chapters/003.md" has one slash only and gives
// none, as does a path without any.
std::optional<std::string> volume_of_path(std::string_view relative_path) {
  size_t first = relative_path.find('/'), last = relative_path.rfind('/');
  if (first == std::string_view::npos || last == first) return std::nullopt;
  return std::string(relative_path.substr(first + 1, last - first - 1));
}

}  // namespace

// Takes one of two ways for each renumbered document. If kept_rows finds its stored rows intact,
// they are moved to the new path, so the text is neither parsed nor tokenized again. The rest, and
// all of `others`, go through the full sync at the end. A wrong verdict in kept_rows would leave
// stale text in the index, so it gives up at the first mismatch.
Result<void> sync_relabeled_documents(sqlite::Connection& db, const std::string& root, std::string_view section,
                                      const std::vector<file_mutation::RelabeledDocument>& relabeled,
                                      const std::vector<file_mutation::PathMove>& others,
                                      std::optional<std::string_view> locale, publication::Publication& pub) {
  if (relabeled.empty() && others.empty()) return {};
  const std::string table(TRY(cache_table_for_section(section)));
  const IndexSection index_section = TRY(parse_index_section(section));
  const std::string index_name(index_section_name(index_section));
  std::vector<KeptRows> kept;
  std::vector<file_mutation::PathMove> full;
  for (const file_mutation::RelabeledDocument& document : relabeled) {
    TRY(cancel::check_canceled());
    if (auto rows = TRY(kept_rows(db, table, index_name, document))) kept.push_back(*rows);
    else full.push_back(document.move);
  }
  for (const file_mutation::PathMove& move : others) full.push_back(move);

  if (!kept.empty()) {
    std::vector<SectionFile> files = TRY(reconcile_section_files(root, section, false, locale.value_or(""), pub));
    const SectionPositions positions = positions_of(files);
    DocumentTimesMap times = TRY(read_document_times(root, section));
    // These are views of the ids in `relabeled`. The clean-up in the loop uses them to tell rows
    // that are about to move from rows left over from other documents.
    std::set<std::string_view> kept_ids;
    for (const KeptRows& k : kept) kept_ids.insert(k.document->move.document_id);
    // Every kept row leaves its old path first: a document may take the path another one of
    // them still holds (file names are unique in the cache).
    for (const KeptRows& k : kept)
      TRY(exec_sql(db, "UPDATE " + table + " SET filename=? WHERE id=?",
                   {"\x01relabel:" + k.document->move.document_id, k.document->move.document_id}));
    std::vector<TimesObservation> observations;
    // The full-text rows move together after the loop (fts::move_rows): nothing in it reads
    // their new columns, and a kept document's row at the path another one takes is passed
    // over by that one's clean-up whether it has moved yet or not.
    std::vector<fts::RowMove> row_moves;
    for (const KeptRows& k : kept) {
      TRY(cancel::check_canceled());
      const file_mutation::RelabeledDocument& document = *k.document;
      const std::string& id = document.move.document_id;
      const std::string& path = document.move.relative_path;
      std::string absolute = TRY(resolve_project_relative_path(root, path, true));
      struct stat st {};
      if (::lstat(absolute.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        // Not the file the renumbering wrote: read it as any other.
        full.push_back(document.move);
        continue;
      }
      const FileTimes file = file_times_of(absolute, st);
      // The title and body are those of the text read, and of the text the renumbering before
      // it (or its undo) met under this id: remembered under the id.
      const std::string_view trimmed = text::trim_white_space(document.body);
      // Title, a newline, then the trimmed body: title "Rain" and body "\nIt fell.\n" give
      // "Rain\nIt fell.". The hash of it stands in for the body hash of a scanned document, both
      // in the times lookup and in the observation below, so the two forms have to agree.
      std::string title_body;
      title_body.reserve(document.title.size() + 1 + trimmed.size());
      title_body.append(document.title).append(1, '\n').append(trimmed);
      const std::string body_hash =
          file_write::named_content_sha256_hex(std::string(section) + " body " + id, title_body);
      const ResolvedTimes resolved = lookup_times(&times, id, body_hash, file);
      // The times are unsigned, the columns signed. A value above INT64_MAX is cut to it, as it
      // would otherwise come out negative.
      const int64_t created_at = static_cast<int64_t>(std::min<uint64_t>(resolved.created_at, INT64_MAX));
      const int64_t updated_at = static_cast<int64_t>(std::min<uint64_t>(resolved.updated_at, INT64_MAX));
      // A stale row of another document at the new path goes, with its mentions.
      auto at_path = db.prepare("SELECT id FROM " + table + " WHERE filename=? AND id<>?");
      if (!at_path) return std::unexpected(sqlite::to_data_error(at_path.error()));
      TRY(sqlite::bind_values(*at_path, {SqlValue(path), SqlValue(id)}));
      // As long as the new paths differ, no kept document turns up here: those still waiting have
      // their placeholder names, and those already done sit at their own new paths.
      auto stale_ids = sqlite::collect_string_rows(*at_path);
      if (!stale_ids) return std::unexpected(sqlite::to_data_error(stale_ids.error()));
      for (const std::string& other : *stale_ids) {
        TRY(delete_source_mentions(db, section, other));
        TRY(exec_sql(db, "DELETE FROM " + table + " WHERE id=?", {other}));
      }
      auto at = positions.find(path);
      const double position = at == positions.end() ? 0.0 : static_cast<double>(at->second);
      std::optional<std::string> volume = volume_of_path(path);
      // The time stored is the one from the lstat above, because plan_section_sync compares it
      // exactly; with the old one, the next check would read every renumbered file again. Title
      // and word count are not set, since kept_rows has shown them to be right.
      TRY(exec_sql(db,
                   "UPDATE " + table +
                       " SET filename=?,sort_order=?,volume_name=?,file_mtime=?,content_hash=?,created_at=?,"
                       "updated_at=? WHERE id=?",
                   {path, position, volume ? SqlValue(*volume) : SqlValue(SqlNull{}), file.mtime, document.to_hash,
                    created_at, updated_at, id}));
      // Full-text rows at the new path that belong to no kept document are stale; the kept
      // ones there move with the others after the loop.
      auto search_at = db.prepare("SELECT id,c0,c1 FROM search_index_fts_content WHERE c2=?");
      if (!search_at) return std::unexpected(sqlite::to_data_error(search_at.error()));
      TRY(sqlite::bind_values(*search_at, {SqlValue(path)}));
      // The row ids are gathered first and deleted after the loop, so that the table does not
      // change under the running SELECT.
      std::vector<int64_t> stale_rows;
      while (TRY(search_at->step())) {
        // Both the section and the id must match, because the index table holds rows of several
        // sections and an equal id in another one does not make a row a kept one.
        if (TRY(search_at->column_text_view(1)) == index_name && kept_ids.contains(TRY(search_at->column_text_view(2))))
          continue;
        stale_rows.push_back(TRY(search_at->column_int64(0)));
      }
      for (int64_t rowid : stale_rows) TRY(fts::delete_rowid(db, rowid));
      // Only the columns no search reads terms from change; the title and body keep theirs.
      const json::Value metadata = index_row_metadata(document.to_hash, file.mtime, static_cast<uint64_t>(k.word_count),
                                                      static_cast<uint64_t>(std::max<int64_t>(updated_at, 0)));
      row_moves.push_back({k.search_rowid, path, document.to_hash, metadata});
      // The chapter's hash changes with its file although title and body do not, so what is filed
      // under the old hash has to follow to the new one. Only the chapters section has this step.
      if (section == "chapters") TRY(chapter_chunks::move_chapter_version(db, id, document.from_hash, document.to_hash));
      const uint64_t mtime = file.mtime > 0 ? static_cast<uint64_t>(std::floor(file.mtime)) : 0;
      observations.push_back({id, body_hash, static_cast<uint64_t>(std::max<int64_t>(created_at, 0)),
                              static_cast<uint64_t>(std::max<int64_t>(updated_at, 0)), mtime});
    }
    // The moves are carried out before the full sync below, so that the remaining documents meet
    // the kept rows at their new paths and not at the old ones.
    TRY(fts::move_rows(db, row_moves));
    if (!observations.empty()) TRY(observe_document_times(root, section, observations, pub));
  }
  if (full.empty()) return {};
  // This must run before the sync, which needs the rows collected in `deferred` to drop them path
  // by path. No written texts are passed on, so these documents are read from their files.
  file_mutation::DeferredSearchRows deferred;
  TRY(file_mutation::update_search_paths_before_sync(db, section, full, deferred));
  std::vector<std::string> paths;
  for (const file_mutation::PathMove& move : full) paths.push_back(move.relative_path);
  return sync_documents_after_write(db, root, section, paths, locale, pub, &deferred);
}

// Deletes rows noted earlier, but only those that are still what they were. A row id alone is not
// enough, since SQLite can give a freed id to a new row; section, document and path must all match
// too. A row that is gone or no longer matches is passed over without an error.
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
  // The steps are those of ensure_section_fresh, but the caller chooses whether a failed write in
  // the reconciliation is raised, and the answer has no list of warnings.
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

// Answers with what was done or what is still to do: "fresh", "synced", or "rebuild", which is
// only a request, as no rebuild is run here. The reason tells the two rebuild cases apart: too
// many changed files, or an index that does not cover the section.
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
  // Decided before anything is applied, so in this case the cache stays as it was and no ids are
  // reported. With 33 changed files, even the removals and relabels of the plan are left to the
  // rebuild.
  if (plan.changed.size() > kInlineChangedLimit) return answer(rebuild_plan("cache_stale"), {});
  bool work = plan.has_work();
  json::Array written;
  if (work) written = TRY(apply_section_sync(db, root, section, plan, pub));
  // Coverage is checked after the sync, so that the rows just written count. A caller that defers
  // the check gets "fresh" or "synced" without any statement about the index.
  if (!defer_coverage) {
    json::Value coverage = TRY(search_index_coverage(db, {std::string(section)}));
    // Anything but a plain true, including a section missing from the report, asks for a rebuild.
    // The sync has already run by then, so the ids it wrote into files are still handed back.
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

// Settles the ids of the listed files, offering each its previous id. That id is used only if the
// file has none of its own and no other file holds it. Documents are stored one by one, so a later
// issue sees the ids given to earlier ones.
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
      // Asked only after the document was stored. If the file took back its previous id X, a row
      // for X exists and mentions of X stay. If it carries Y instead and no other row has X, the
      // mentions that point to X have lost their target and are deleted.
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

// Settles the id and returns the document, but does not store it: cache rows, index rows and
// mentions stay as they were. The database serves only to look up other holders of an id and the
// id cached for this path. A path without a valid document gives a null "file".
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
  // JSON has no NaN or infinity, so a time that is not finite is given as null. The two dates
  // after it are integers and only need negative values raised to 0.
  out.insert("mtime", std::isfinite(d.mtime) ? json::Value(d.mtime) : json::Value());
  out.insert("createdAt", json::Value(static_cast<uint64_t>(std::max<int64_t>(d.created_at, 0))));
  out.insert("updatedAt", json::Value(static_cast<uint64_t>(std::max<int64_t>(d.updated_at, 0))));
  out.insert("hash", json::Value(d.content_hash));
  out.insert("bodyHash", json::Value(d.body_hash));
  return json::Value(std::move(out));
}

}  // namespace data::scanner
