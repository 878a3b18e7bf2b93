// The documentHistory operations: verifyDeleteSource, prepareDelete, finishDelete,
// compensateDelete and restore, their records and replies. Each writing step is one
// publication bound to one transaction; a step whose database committed leaves the rest of
// its publication to the recovery before the next request.
#include "history/document_history.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/clock.h"
#include "base/data_error.h"
#include "base/failpoint.h"
#include "base/text_order.h"
#include "canvas/character_canvas.h"
#include "canvas/deleted_entry_purge.h"
#include "canvas/scene_canvas.h"
#include "decode/alternatives.h"
#include "documents/cache_rows.h"
#include "documents/document_delete.h"
#include "documents/document_reader.h"
#include "documents/document_times.h"
#include "documents/documents_family.h"
#include "file_mutation/placement.h"
#include "file_mutation/renumber.h"
#include "file_mutation/write.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"
#include "formats/document_file.h"
#include "manifest/manifest_write.h"
#include "manifest/reconcile.h"
#include "project/document_facts.h"
#include "publication/publication.h"
#include "scanner/documents.h"
#include "scanner/projection_purge.h"
#include "scanner/sync.h"
#include "session/project_context.h"
#include "worldview/config.h"
#include "worldview/map_files.h"

namespace data::document_history {
namespace {

// Answered wherever the project no longer matches what the caller described: another state hash, a
// changed row or text, or facts that differ from the plan.
constexpr std::string_view kSaveConflict = "save_conflict";
// prepare_delete compares error codes with this one and with kNotFound to tell a document it can
// leave out of the deletion from a failure that ends the whole request, so the code answered by
// ensure_no_source_facts has to stay this constant.
constexpr std::string_view kFactsPresent = "history_source_facts_present";
constexpr std::string_view kCompensationConflict = "history_compensation_conflict";
constexpr std::string_view kNotFound = "not_found";

DataError coded(std::string_view code) { return DataError(std::string(code)); }

// ---- Records ------------------------------------------------------------------------------

struct SourceRecord {
  // The path is relative to the project root and starts with the section's folder; validate_source
  // refuses any other form before the path is used.
  std::string id, relative_path;
  // The position in the section's listing when prepare_delete found one, otherwise the cache row's
  // sort order. restore_sources puts documents back in ascending order of it.
  double sort_order = 0;
  // The whole text with its front matter. It is compared byte for byte with the file, and the id
  // in its front matter must equal `id`.
  std::string raw_markdown;
  static constexpr auto json_record() {
    using R = SourceRecord;
    return decode::record<R>("Source", decode::field("id", &R::id), decode::field("relativePath", &R::relative_path),
                             decode::field("sortOrder", &R::sort_order), decode::field("rawMarkdown", &R::raw_markdown));
  }
  Source source() const { return {id, relative_path, sort_order, raw_markdown}; }
};

// Refuses anything but an object. What is kept is the collapsed form of the value, not the value
// as it was sent.
decode::Status decode_object(const json::Value& value, json::Value& out) {
  if (!value.is_object()) return decode::refuse(decode::invalid_type(value, "a map"));
  out = decode::collapse_repeated(value);
  return {};
}
// Stops at the first item that is not an object and returns its refusal, with the items before it
// already in `out`. An empty list is accepted and leaves `out` empty.
decode::Status decode_objects(const json::Value& value, std::vector<json::Value>& out) {
  const json::Array* list = value.as_array();
  if (list == nullptr) return decode::refuse(decode::invalid_type(value, "a sequence"));
  out.clear();
  for (const json::Value& item : *list) {
    json::Value object;
    if (auto r = decode_object(item, object); !r) return r;
    out.push_back(std::move(object));
  }
  return {};
}

// A fact row that the deletion changes but does not remove, on both sides of the change.
// finish_delete checks only `before` against the database; the `after` it reports comes from the
// deletion it has just carried out.
struct ReleasedRecord {
  json::Value before, after;
  static constexpr auto json_record() {
    using R = ReleasedRecord;
    return decode::record<R>("ReleasedFact", decode::field("before", &R::before).with(&decode_object),
                             decode::field("after", &R::after).with(&decode_object));
  }
};
struct RemovalRecord {
  std::vector<json::Value> removed;
  std::vector<ReleasedRecord> released;
  static constexpr auto json_record() {
    using R = RemovalRecord;
    return decode::record<R>("SourceRemoval", decode::field("removed", &R::removed).with(&decode_objects),
                             decode::field("released", &R::released));
  }
  // Keeps the order of both lists, which counts because rows_equal compares rows position by
  // position.
  facts::SourceRemoval removal() const {
    facts::SourceRemoval out;
    out.removed = removed;
    for (const ReleasedRecord& r : released) out.released.push_back({r.before, r.after});
    return out;
  }
};

// The record a deletion can be undone from. It leaves with the reply and comes back as input, so
// restore and check_finish compare it with the project again before they write anything.
struct Receipt {
  std::string section;
  std::vector<SourceRecord> documents;
  // Until finish_delete has run, the after fields hold copies of the before fields; prepare_delete
  // fills both sides with the same state and hash.
  json::Value author_state_before, author_state_after;
  std::string before_state_hash, after_state_hash;
  RemovalRecord facts;
  static constexpr auto json_record() {
    using R = Receipt;
    return decode::record<R>("Receipt", decode::field("section", &R::section),
                             decode::field("documents", &R::documents),
                             decode::field("authorStateBefore", &R::author_state_before),
                             decode::field("authorStateAfter", &R::author_state_after),
                             decode::field("beforeStateHash", &R::before_state_hash),
                             decode::field("afterStateHash", &R::after_state_hash), decode::field("facts", &R::facts));
  }
  // In the order of `documents`. check_finish compares this list with the deletion plan's ids by
  // ==, so the same ids in another order are refused as a conflict.
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const SourceRecord& s : documents) out.push_back(s.id);
    return out;
  }
};

decode::Status decode_deletion(const json::Value& value, document_delete::Plan& out) {
  auto plan = document_delete::deletion_plan_decode(value);
  if (!plan) return std::unexpected(std::move(plan).error());
  out = std::move(*plan);
  return {};
}

// Goes out in the reply of prepareDelete and comes back unchanged in shape for finishDelete or
// compensateDelete, which keeps no state between these requests in this module.
struct Plan {
  document_delete::Plan deletion;
  Receipt receipt;
  // Read while the files still exist and handed through to the reply of finish_delete, which by
  // then could no longer read them from disk.
  std::vector<json::Value> documents;
  static constexpr auto json_record() {
    using R = Plan;
    return decode::record<R>("Plan", decode::field("deletion", &R::deletion).with(&decode_deletion),
                             decode::field("receipt", &R::receipt), decode::field("documents", &R::documents));
  }
};

decode::Status decode_row(const json::Value& value, documents::CacheRow& out) {
  return documents::decode_cache_row(value, out);
}

// The caller's picture of one document: its text and its cache row. Both have to agree with the
// project for the check to pass.
struct VerifyInput {
  std::string section;
  SourceRecord source;
  documents::CacheRow expected_row;
  static constexpr auto json_record() {
    using R = VerifyInput;
    return decode::struct_variant<R>("Action::VerifyDeleteSource", decode::field("section", &R::section),
                                     decode::field("source", &R::source),
                                     decode::field("expectedRow", &R::expected_row).with(&decode_row));
  }
};
struct PrepareInput {
  std::string section;
  std::vector<std::string> doc_ids;
  // When given, the request is strict: another hash fails it, and so does a single document that
  // cannot be deleted. When absent, such documents are left out and the others are still planned.
  std::optional<std::string> expected_state_hash;
  std::string locale;
  static constexpr auto json_record() {
    using R = PrepareInput;
    return decode::struct_variant<R>("Action::PrepareDelete", decode::field("section", &R::section),
                                     decode::field("docIds", &R::doc_ids),
                                     decode::field("expectedStateHash", &R::expected_state_hash),
                                     decode::field("locale", &R::locale));
  }
};
struct FinishInput {
  Plan plan;
  std::string locale;
  static constexpr auto json_record() {
    return decode::struct_variant<FinishInput>("Action::FinishDelete", decode::field("plan", &FinishInput::plan),
                                               decode::field("locale", &FinishInput::locale));
  }
};
// Has the same fields as FinishInput but must stay a type of its own, because run_source_action
// picks the handler by the type held in the std::any.
struct CompensateInput {
  Plan plan;
  std::string locale;
  static constexpr auto json_record() {
    return decode::struct_variant<CompensateInput>("Action::CompensateDelete",
                                                   decode::field("plan", &CompensateInput::plan),
                                                   decode::field("locale", &CompensateInput::locale));
  }
};
// The section is named here and again in the receipt; restore refuses the request when the two
// differ.
struct RestoreInput {
  std::string section;
  Receipt receipt;
  std::string locale;
  static constexpr auto json_record() {
    using R = RestoreInput;
    return decode::struct_variant<R>("Action::Restore", decode::field("section", &R::section),
                                     decode::field("receipt", &R::receipt), decode::field("locale", &R::locale));
  }
};

// ---- Writing records ----------------------------------------------------------------------

json::Value source_json(const SourceRecord& s) {
  // The keys have to match those in SourceRecord::json_record, since what is written here is read
  // back through that record in a later request. The same holds for the removal, receipt and plan
  // writers below.
  json::Object o;
  o.insert("id", json::Value(s.id));
  o.insert("relativePath", json::Value(s.relative_path));
  o.insert("sortOrder", json::Value(s.sort_order));
  o.insert("rawMarkdown", json::Value(s.raw_markdown));
  return json::Value(std::move(o));
}

json::Value removal_json(const RemovalRecord& r) {
  json::Object o;
  o.insert("removed", json::Value(json::Array(r.removed.begin(), r.removed.end())));
  json::Array released;
  for (const ReleasedRecord& fact : r.released) {
    json::Object f;
    f.insert("before", fact.before);
    f.insert("after", fact.after);
    released.push_back(json::Value(std::move(f)));
  }
  o.insert("released", json::Value(std::move(released)));
  return json::Value(std::move(o));
}

// The reverse of RemovalRecord::removal: turns what the facts module returned into the form the
// receipt carries, in the same order.
RemovalRecord removal_record(const facts::SourceRemoval& removal) {
  RemovalRecord out;
  out.removed = removal.removed;
  for (const facts::ReleasedFact& f : removal.released) out.released.push_back({f.before, f.after});
  return out;
}

json::Value receipt_json(const Receipt& r) {
  json::Object o;
  o.insert("section", json::Value(r.section));
  json::Array docs;
  for (const SourceRecord& s : r.documents) docs.push_back(source_json(s));
  o.insert("documents", json::Value(std::move(docs)));
  o.insert("authorStateBefore", r.author_state_before);
  o.insert("authorStateAfter", r.author_state_after);
  o.insert("beforeStateHash", json::Value(r.before_state_hash));
  o.insert("afterStateHash", json::Value(r.after_state_hash));
  o.insert("facts", removal_json(r.facts));
  return json::Value(std::move(o));
}

json::Value plan_json(const Plan& p) {
  json::Object o;
  o.insert("deletion", document_delete::deletion_plan_serialize(p.deletion));
  o.insert("receipt", receipt_json(p.receipt));
  o.insert("documents", json::Value(json::Array(p.documents.begin(), p.documents.end())));
  return json::Value(std::move(o));
}

// ---- Reading the project --------------------------------------------------------------------

// The cache row as the deletion plan and the documents replies carry it.
Result<std::optional<json::Value>> current_row_json(sqlite::Connection& db, std::string_view section,
                                                    std::string_view id) {
  // A missing row is an empty optional and not an error, so the callers decide what it means;
  // verify_delete_source and check_finish both answer it as a conflict.
  auto row = TRY(documents::cache_row_for_id(db, section, id));
  if (!row) return std::optional<json::Value>();
  return std::optional<json::Value>(documents::cache_row_to_value(*row));
}

// `times`, when given, holds the section's times once read for several documents in a row.
Result<json::Value> history_document_json(sqlite::Connection& db, std::string_view root, std::string_view section,
                                          std::string_view id,
                                          std::optional<document_times::TimesMap>* times = nullptr) {
  // The row gives the file name, and the file gives the content. If either is missing the answer
  // is not_found, so a row whose file is gone never yields a half-filled record.
  auto row = TRY(documents::cache_row_for_id(db, section, id));
  if (!row) return fail(coded(kNotFound));
  std::optional<document_times::TimesMap> own;
  // Without a map from the caller the pointer is set to the local one, so the lines below need no
  // second case. With a map that is still empty, the first call fills it: restoring three
  // documents reads the section's times once.
  if (times == nullptr) times = &own;
  if (!*times) *times = TRY(document_times::read(root, section));
  auto doc = TRY(document::read_project_document(root, row->filename, section, &**times));
  if (!doc) return fail(coded(kNotFound));
  json::Value record =
      TRY(documents::document_record_json(root, section, *doc, id, row->sort_order, row->volume_name));
  if (json::Object* o = record.as_object()) o->shift_remove("historicalMeta");
  return record;
}

// An empty optional means there was nothing to read, which is different from an existing file with
// no bytes; a failed read is returned as an error.
Result<std::optional<std::string>> read_bytes(const std::string& path) {
  auto read = TRY(file_write::read_file_limited(path, std::nullopt));
  if (!read) return std::optional<std::string>();
  return std::optional<std::string>(std::move(read->bytes));
}

// A front matter without an id, or with one that is not a string, gives an empty string. Only a
// text that cannot be parsed gives an error.
Result<std::string> front_matter_id(std::string_view raw) {
  auto parsed = TRY(markdown::parse_document_fields(raw));
  const json::Value* id = parsed.fields.get("id");
  return id && id->as_string() ? *id->as_string() : std::string();
}

std::set<std::string> id_set(const std::vector<std::string>& ids) { return {ids.begin(), ids.end()}; }

// The documents whose author data removing `ids` changes, with the documents themselves.
Result<std::set<std::string>> affected_by(const json::Value& before, const std::vector<std::string>& ids,
                                          std::string_view locale) {
  // Compares the author data per document with and without `ids`. If a is removed and the data of
  // b mentions a, b's fragment changes and the result is a and b.
  auto fragments_before = TRY(author_fragments(before, locale));
  json::Value without = TRY(author_state_without(before, ids));
  auto fragments_after = TRY(author_fragments(without, locale));
  std::set<std::string> out = changed_document_ids(fragments_before, fragments_after);
  // The removed documents are added by hand because one that has no author data of its own shows
  // no change in the fragments.
  out.insert(ids.begin(), ids.end());
  return out;
}

// ---- Finishing a publication ----------------------------------------------------------------

json::Value mutated_details(const DataError& primary, const DataError* recovery) {
  // Tells the caller that the project may not be as it was before the request. `recovery` is
  // present only when undoing the change failed as well; `primary` is the error that came first.
  json::Object d;
  d.insert("mutated", json::Value(true));
  d.insert("primary", primary.to_value());
  if (recovery) d.insert("recovery", recovery->to_value());
  return json::Value(std::move(d));
}

// The common end of finishDelete, compensateDelete and restore. A successful outcome means the
// transaction has already committed, so only the publication's row is left to release. A failed
// outcome means the file changes must be rolled back. In both cases the caller's transaction
// object is gone by now, as it lived inside the work lambda.
Result<json::Value> finish_publication(ProjectContext& context, Result<json::Value> outcome,
                                       publication::Publication&& moved) {
  // The publication is moved here and not at the call. Callers pass work() and std::move(pub) in
  // one argument list, and work uses pub; since the parameter is only a reference, pub is still
  // whole while work runs, whichever argument is evaluated first.
  publication::Publication pub = std::move(moved);
  if (outcome) {
    Result<std::vector<std::string>> warnings = [&]() -> Result<std::vector<std::string>> {
#ifdef FABLEWICK_FAILPOINTS
      if (failpoint::fires("history.publication.commit_fails"))
        return fail(DataError(std::string(error_codes::kIoFailed), std::string("publication commit failed")));
#endif
      return publication::Publication::release_database_row(std::move(pub), context.connection.get());
    }();
    if (!warnings) {
      // The database committed; the publication is finished by the recovery that runs before
      // the next request on this project.
      context.publication_recovery_due = true;
      // The caller gets an error although the database change stands. The separate code and the
      // `mutated` detail set this apart from a failure that left nothing changed.
      DataError failure("history_commit_failed");
      failure.details = mutated_details(warnings.error(), nullptr);
      return fail(std::move(failure));
    }
    json::Array texts;
    for (std::string& w : *warnings) texts.push_back(json::Value(std::move(w)));
    // Every outcome that arrives here is a reply object built by its operation, so the warnings
    // join its other keys.
    if (json::Object* o = outcome->as_object()) o->insert("warnings", json::Value(std::move(texts)));
    return std::move(*outcome);
  }
  DataError failure = std::move(outcome).error();
  // Undoes everything written since the publication was opened. The journal is discarded only
  // after a rollback that succeeded and only if one was started; after a failed rollback it stays.
  Result<void> recovered = pub.rollback_to(pub.opening_savepoint());
  if (recovered && pub.journal_started) recovered = pub.discard();
  // Once the rollback has worked, the first error goes back unwrapped, so a save_conflict found
  // inside the work still reaches the caller under that code.
  if (recovered) return fail(std::move(failure));
  DataError wrapped("history_compensation_failed");
  // Both errors are reported, because here the change failed and so did the way back.
  wrapped.details = mutated_details(failure, &recovered.error());
  return fail(std::move(wrapped));
}

// ---- Writing documents and author state back --------------------------------------------------

struct Writer {
  // Holds references only, so it must not outlive the operation that made it. It is created inside
  // the work lambdas, and `root`, `section` and `pub` belong to the function around them.
  ProjectContext& context;
  const std::string& root;
  const std::string& section;
  const std::string& locale;
  publication::Publication& pub;
};

// The chapters a renumbering of this request wrote, for the state hash taken after it.
void note_renumbered(WrittenDocuments& written, const file_mutation::RenumberResult& renumbered) {
  // Keyed by the path a chapter has after the renumbering. A path already noted gets the newer
  // entry.
  for (const file_mutation::RenumberedChapter& chapter : renumbered.changed)
    written.by_path.insert_or_assign(chapter.to_path,
                                     WrittenDocuments::Written{chapter.absolute, chapter.content_hash, chapter.id});
}

// `written`, when given, receives the chapters the renumbering after the restore wrote.
Result<void> restore_sources(const Writer& w, std::vector<SourceRecord> sources, bool accept_existing,
                             WrittenDocuments* written = nullptr) {
  // Lowest position first: documents at 5, 2 and 9 go back as 2, 5, 9. strong_order orders every
  // double, so the comparison stays valid for unusual numbers too, and the stable sort keeps the
  // receipt's order for equal positions.
  std::stable_sort(sources.begin(), sources.end(), [](const SourceRecord& a, const SourceRecord& b) {
    return std::strong_order(a.sort_order, b.sort_order) < 0;
  });
  std::string_view folder = TRY(document::section_folder(w.section));
  // The manifest is read and written once for all the documents placed back.
  std::optional<file_mutation::RestoredPlacement> placement;
  for (const SourceRecord& s : sources) {
    // Checked for every document before its file is read or written. It also guarantees that the
    // path starts with the folder and a slash, which the substr below relies on.
    std::string path = TRY(validate_source(w.root, w.section, s.source()));
    std::optional<std::string> bytes = TRY(read_bytes(path));
    // A file that already holds exactly this text counts as restored, also when accept_existing is
    // false.
    if (bytes && *bytes == s.raw_markdown) continue;
    if (bytes) {
      // A file with another text is accepted only when the caller allows it and the file carries
      // the same document id. It is then left as it is and not overwritten with the receipt's
      // text. Otherwise the path belongs to something else and the restore stops.
      bool same = false;
      if (accept_existing && is_valid_utf8(*bytes)) {
        // The result is tested and not passed on with TRY: a file whose front matter cannot be
        // parsed counts as a different document and gives the conflict code, not a parse error.
        auto id = front_matter_id(*bytes);
        same = id && *id == s.id;
      }
      if (!same) return fail(coded(kCompensationConflict));
      continue;
    }
    // The path below the section folder: its folders, then the file name.
    std::string_view below = std::string_view(s.relative_path).substr(folder.size() + 1);
    // With the section folder F, "F/a/b/c.md" leaves "a/b/c.md", which splits into the folder
    // "a/b" and the name "c.md". For "F/c.md" there is no slash left, and folder_path stays unset.
    size_t slash = below.rfind('/');
    file_mutation::PlacementRequest request;
    request.root = w.root;
    request.section = w.section;
    if (slash != std::string_view::npos) request.folder_path = std::string(below.substr(0, slash));
    std::string name(slash == std::string_view::npos ? below : below.substr(slash + 1));
    if (name.empty()) return fail(coded(error_codes::kProjectFileDamaged));
    json::Object fields;
    fields.insert("id", json::Value(s.id));
    request.front_matter = json::Value(std::move(fields));
    request.restore = file_mutation::RestoreSource{s.sort_order, name, s.raw_markdown};
    request.locale = w.locale;
    // Begun at the first document that really has to be written. If all files are already there,
    // no placement is begun and none is finished.
    if (!placement) placement = TRY(file_mutation::RestoredPlacement::begin(w.root, w.section, w.locale));
    TRY(placement->place(request, w.pub));
    FABLEWICK_FAILPOINT("history.restore.source_written");
  }
  // Closes the batch before the renumbering and the refresh below look at the section.
  if (placement) TRY(placement->finish(w.pub));
  // Only chapters are renumbered. The ones it wrote are noted so that the caller's state hash can
  // take them from there.
  if (w.section == "chapters") {
    file_mutation::RenumberResult renumbered =
        TRY(file_mutation::renumber_chapters(w.context, w.root, w.locale, w.pub, false));
    if (written != nullptr) note_renumbered(*written, renumbered);
  }
  // Brings the cache rows in line with the files just placed. The steps that follow look documents
  // up by their rows: refresh_scene_titles and history_document_json would not find a restored
  // document without this.
  TRY(scanner::ensure_section_fresh(w.context.connection, w.root, w.section, w.locale, w.pub));
  return {};
}

// Scene titles follow the documents as they are now.
Result<void> refresh_scene_titles(const Writer& w, json::Value& nodes, const document_times::TimesMap& times) {
  // Works on the tree in place and goes down through `children`. Anything that is not a list ends
  // the descent without an error, so a node without children needs no special case.
  json::Array* list = nodes.as_array();
  if (list == nullptr) return {};
  for (json::Value& node : *list) {
    json::Object* o = node.as_object();
    if (o == nullptr) continue;
    const json::Value* id = o->find("id");
    if (id && id->as_string()) {
      auto row = TRY(documents::cache_row_for_id(w.context.connection, "scene", *id->as_string()));
      // A node whose id has no row, or whose file cannot be found, keeps the title it came with.
      if (row) {
        auto doc = TRY(document::read_project_document(w.root, row->filename, "scene", &times));
        if (doc) (*o)["title"] = json::Value(doc->parsed.title);
      }
    }
    // Children are visited even when their parent has no id or no document.
    if (json::Value* children = o->find("children")) TRY(refresh_scene_titles(w, *children, times));
  }
  return {};
}

// Brings the section's author data to `target` and then proves it by reading it again. The section
// is taken from the target itself, which must name one.
Result<void> restore_author_state(const Writer& w, const json::Value& target) {
  const json::Value* named = target.get("section");
  if (named == nullptr || named->as_string() == nullptr) return fail(coded("history_section_mismatch"));
  const std::string& section = *named->as_string();
  json::Value current = TRY(capture_author_state(w.root, section));
  // Nothing is written when the state is already right, as after a deletion that was prepared but
  // never finished.
  if (TRY(author_states_equal(current, target, w.locale))) return {};
  const json::Value* wanted = target.get("config");
  json::Value config = wanted ? *wanted : json::Value();
  const json::Value* now = current.get("config");
  // Scenes, worldview and characters each have their own writer. For other sections nothing is
  // written, and the comparison at the end decides whether the target was reached.
  if (section == "scene") {
    // The titles in the recorded tree date from when the state was captured. They are replaced
    // with those of the present documents before the tree is written, so the restored files have
    // to be in place first.
    document_times::TimesMap times = TRY(document_times::read(w.root, "scene"));
    if (json::Object* o = config.as_object())
      if (json::Value* data = o->find("data"))
        if (json::Object* d = data->as_object())
          if (json::Value* scenes = d->find("scenes")) TRY(refresh_scene_titles(w, *scenes, times));
    TRY(scene::write_scene_canvas(w.root, config, std::nullopt, w.pub));
  } else if (section == "worldview") {
    // The map that is active now stays active: the value recorded in the target is replaced with
    // the current one, or with an empty value if there is none.
    if (json::Object* o = config.as_object()) {
      const json::Value* active = now ? now->get("activeMapId") : nullptr;
      (*o)["activeMapId"] = active ? *active : json::Value();
    }
    TRY(worldview::commit_config(w.root, now ? *now : json::Value(), std::move(config), w.pub));
  } else if (section == "characters") {
    TRY(character::write_character_canvas(w.root, now ? *now : json::Value(), config, w.pub));
  }
  FABLEWICK_FAILPOINT("history.restore.author_written");
  // Captured again after the write and compared with the target. A difference fails the operation,
  // and finish_publication then rolls the written files back.
  json::Value after = TRY(capture_author_state(w.root, section));
  if (!TRY(author_states_equal(after, target, w.locale))) return fail(coded("history_author_restore_failed"));
  return {};
}

// ---- Operations -----------------------------------------------------------------------------

Result<json::Value> verify_delete_source(ProjectContext& context, const VerifyInput& input) {
  const std::string& root = *context.root;
  // The row and the source have to speak of the same document, otherwise the checks below could
  // each pass for a different one.
  if (input.expected_row.id != input.source.id) return fail(coded(kSaveConflict));
  std::string path = TRY(validate_source(root, input.section, input.source.source()));
  std::optional<std::string> bytes = TRY(read_bytes(path));
  // A file that is gone is answered like one with another text.
  if (!bytes || *bytes != input.source.raw_markdown) return fail(coded(kSaveConflict));
  auto current = TRY(current_row_json(context.connection, input.section, input.source.id));
  // The rows are compared in their written form, so a difference in any column that form carries
  // is a conflict.
  if (!current || current->dump() != documents::cache_row_to_value(input.expected_row).dump())
    return fail(coded(kSaveConflict));
  return json::Value();
}

// What is collected for one requested document while it is still on disk: its part of the receipt
// and the record for the reply.
struct Prepared {
  SourceRecord source;
  json::Value document;
};

Result<json::Value> prepare_delete(ProjectContext& context, const PrepareInput& input) {
  const std::string& root = *context.root;
  const std::string& section = input.section;
  // Captured once and used for the hash, the fragments and the receipt, so that all three describe
  // the same state.
  json::Value before = TRY(capture_author_state(root, section));
  std::string before_hash = TRY(section_state_hash(root, section, before, input.locale));
  if (input.expected_state_hash && *input.expected_state_hash != before_hash) return fail(coded(kSaveConflict));
  auto fragments_before = TRY(author_fragments(before, input.locale));

  // Repeated ids are dropped and the order of first mention is kept: b, a, b becomes b, a. This
  // order carries through to the receipt and the deletion plan.
  std::vector<std::string> ids;
  for (const std::string& id : input.doc_ids)
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  std::set<std::string> requested = id_set(ids);

  // The listing is read once for all documents; it supplies the positions by relative path.
  manifest::Entries tree = TRY(manifest::read_reconciled(root, section, input.locale, {}));
  std::map<std::string, uint64_t> positions;
  for (const scanner::SectionFile& f : TRY(scanner::list_section_files(tree, section)))
    positions.emplace(f.relative_path, f.position);

  // For each id, the documents whose author data would change if that id alone were removed,
  // itself included. The sets are kept separately because a document may still drop out of the
  // deletion below.
  std::map<std::string, std::set<std::string>> affected;
  std::map<std::string, Prepared> prepared;
  std::map<std::string, std::string> blocked;  // id -> failure code
  for (const std::string& id : ids) {
    json::Value without = TRY(author_state_without(before, {id}));
    std::set<std::string> set = changed_document_ids(fragments_before, TRY(author_fragments(without, input.locale)));
    set.insert(id);
    affected[id] = set;
    // Run as a lambda so that a failure of one document comes back as a value. The loop can then
    // leave that document out instead of ending the request.
    auto one = [&]() -> Result<Prepared> {
      auto row = TRY(documents::cache_row_for_id(context.connection, section, id));
      if (!row) return fail(coded(kNotFound));
      auto doc = TRY(document::read_document(root, row->filename, section));
      if (!doc) return fail(coded(kNotFound));
      Prepared p;
      p.source.id = id;
      p.source.relative_path = row->filename;
      p.source.raw_markdown = doc->raw;
      auto at = positions.find(row->filename);
      // The position from the manifest listing wins; the cached sort order only steps in when the
      // path is not listed.
      p.source.sort_order = at != positions.end() ? static_cast<double>(at->second) : row->sort_order;
      TRY(validate_source(root, section, p.source.source()));
      // Facts of documents that are themselves requested do not stand in the way. If deleting a
      // changes b and b has facts, a is blocked, unless b is to be deleted as well.
      TRY(ensure_no_source_facts(context.connection, section, set, requested));
      p.document = TRY(history_document_json(context.connection, root, section, id));
      return p;
    }();
    if (one) {
      prepared.emplace(id, std::move(*one));
      continue;
    }
    const std::string& code = one.error().error_code;
    // In a strict request every failure ends it. Otherwise only documents with facts in the way
    // and documents not found are set aside; other errors still go back to the caller.
    if (input.expected_state_hash || (code != kFactsPresent && code != kNotFound)) return fail(std::move(one).error());
    blocked.emplace(id, code);
  }

  // Spreads the block to every document whose affected set overlaps that of a blocked one. Take c
  // blocked with {c}, b with {b, c} and a with {a, b}. The first pass finds no overlap for a, then
  // blocks b and widens the conflict to {b, c}; the second pass blocks a; the third changes
  // nothing and ends the loop. It must end, as each further pass needs a newly blocked document.
  std::set<std::string> conflict;
  for (const auto& [id, code] : blocked) conflict.insert(affected[id].begin(), affected[id].end());
  for (bool changed = !blocked.empty(); changed;) {
    changed = false;
    for (const auto& [id, p] : prepared) {
      if (blocked.contains(id)) continue;
      const std::set<std::string>& mine = affected[id];
      bool touches = std::any_of(mine.begin(), mine.end(), [&](const std::string& m) { return conflict.contains(m); });
      if (!touches) continue;
      // A document blocked through another one gets the facts code, even if that other one was
      // blocked because it was not found.
      blocked.emplace(id, std::string(kFactsPresent));
      conflict.insert(mine.begin(), mine.end());
      changed = true;
    }
  }
  std::vector<std::string> remaining;
  for (const std::string& id : ids)
    if (!blocked.contains(id)) remaining.push_back(id);
  // An error is answered only if nothing is left to delete. One facts code among the blocked
  // documents is enough to choose that code over not_found.
  if (remaining.empty()) {
    bool facts = std::any_of(blocked.begin(), blocked.end(), [](const auto& b) { return b.second == kFactsPresent; });
    return fail(coded(facts ? kFactsPresent : kNotFound));
  }
  std::set<std::string> kept = id_set(remaining);
  // The check in the loop above excused every requested document. This one excuses only those that
  // remain, so a document dropped on the way counts like any other.
  for (const std::string& id : remaining)
    for (const std::string& other : affected[id])
      if (!kept.contains(other) && TRY(source_has_facts(context.connection, section, other)))
        return fail(coded(kFactsPresent));

  // Covers the remaining documents only. finish_delete loads the same facts again and refuses to
  // go on if they have changed since.
  facts::SourceRemoval removal = TRY(facts::load_document_facts(context.connection, section, remaining));
  json::Value answer = TRY(document_delete::prepare_documents(context, section, remaining, input.locale));
  // Decoded right away, so the plan held here has the same form as the one that comes back with
  // the next request.
  auto deletion = document_delete::deletion_plan_decode(answer);
  if (!deletion) return fail(DataError::from_json_error(error_codes::kInvalidJson, deletion.error()));

  Plan plan;
  plan.deletion = std::move(*deletion);
  plan.receipt.section = section;
  for (const std::string& id : remaining) {
    plan.receipt.documents.push_back(prepared.at(id).source);
    plan.documents.push_back(prepared.at(id).document);
  }
  plan.receipt.author_state_before = before;
  // Nothing has been deleted yet, so the after side repeats the before side. finish_delete
  // replaces both the state and the hash.
  plan.receipt.author_state_after = before;
  plan.receipt.before_state_hash = before_hash;
  plan.receipt.after_state_hash = before_hash;
  plan.receipt.facts = removal_record(removal);
  return plan_json(plan);
}

// The checks of finishDelete that the plan still describes the project.
Result<json::Value> check_finish(ProjectContext& context, const Plan& plan, const std::string& locale) {
  // Returns the author state the project must have once the deletion is done. It runs before the
  // publication is opened, so a refusal here leaves nothing to roll back.
  const std::string& root = *context.root;
  const Receipt& receipt = plan.receipt;
  const document_delete::Plan& deletion = plan.deletion;
  std::vector<std::string> ids = receipt.ids();
  // The deletion plan and the receipt arrive as separate parts of the input. They must name the
  // same section and the same ids in the same order, with one row and one path for each.
  bool matches = deletion.scope.kind == document_delete::DeletionScope::Kind::Documents &&
                 deletion.scope.section == receipt.section && deletion.scope.document_ids == ids &&
                 deletion.snapshot.section == receipt.section && deletion.rows.size() == ids.size() &&
                 deletion.relative_paths.size() == ids.size();
  if (!matches) return fail(coded(kSaveConflict));
  for (const SourceRecord& s : receipt.documents) {
    auto row = std::find_if(deletion.rows.begin(), deletion.rows.end(),
                            [&](const documents::CacheRow& r) { return r.id == s.id; });
    if (row == deletion.rows.end() || row->filename != s.relative_path ||
        std::find(deletion.relative_paths.begin(), deletion.relative_paths.end(), s.relative_path) ==
            deletion.relative_paths.end())
      return fail(coded(kSaveConflict));
    // The cache row must still be there, and unchanged, although the file is already gone;
    // finish_delete takes the rows out only after this check.
    auto current = TRY(current_row_json(context.connection, receipt.section, s.id));
    if (!current || current->dump() != documents::cache_row_to_value(*row).dump()) return fail(coded(kSaveConflict));
  }
  json::Value now = TRY(capture_author_state(root, receipt.section));
  if (!TRY(author_states_equal(now, receipt.author_state_before, locale))) return fail(coded(kSaveConflict));
  for (const SourceRecord& s : receipt.documents) {
    std::string path = TRY(validate_source(root, receipt.section, s.source()));
    // finishDelete comes after the files have left their places. A file that still exists at a
    // planned path stops it.
    if (TRY(file_write::probe_path(path))) return fail(coded("document_delete_source_exists"));
  }
  json::Value expected = TRY(author_state_without(receipt.author_state_before, ids));
  std::set<std::string> affected = TRY(affected_by(receipt.author_state_before, ids, locale));
  // Repeated from the planning step, because facts may have been added between the two requests.
  // The documents being deleted are excused again.
  TRY(ensure_no_source_facts(context.connection, receipt.section, affected, id_set(ids)));
  return expected;
}

// Order counts: the same rows in another order are unequal. Two empty lists are equal.
bool rows_equal(const std::vector<json::Value>& a, const std::vector<json::Value>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].dump() != b[i].dump()) return false;
  return true;
}

Result<json::Value> finish_delete(ProjectContext& context, const FinishInput& input) {
  const Plan& plan = input.plan;
  const std::string section = plan.receipt.section;
  json::Value expected = TRY(check_finish(context, plan, input.locale));
  const std::string root = TRY(manifest::canonical_root(*context.root));
  // Opened outside the lambda because it has to survive the transaction: finish_publication still
  // needs it to roll back or to release.
  publication::Publication pub = TRY(publication::Publication::open(root));
  std::vector<std::string> ids = plan.receipt.ids();
  auto work = [&]() -> Result<json::Value> {
    // The section's files lie in a few folders: each is walked to once for the whole change.
    file_write::WalkedFolderScope walked;
    // The renumbered chapters' rows change together: their pages stay in memory until the
    // commit (declared first, the cache's limit is set back after the transaction ended).
    sqlite::WideCache wide(context.connection, file_mutation::kRenumberingCacheKib);
    sqlite::Transaction transaction = TRY(file_mutation::begin_transaction(context));
    int64_t now = TRY(now_millis());
    // Loaded inside the transaction, so the rows compared with the plan are the ones deleted a few
    // lines further down.
    facts::SourceRemoval loaded = TRY(facts::load_document_facts(context.connection, section, ids));
    std::vector<json::Value> released_before, planned_before;
    for (const auto& f : loaded.released) released_before.push_back(f.before);
    for (const auto& f : plan.receipt.facts.released) planned_before.push_back(f.before);
    // Of the released facts only the before side is compared. Their after side is settled by the
    // deletion itself, which is given the current time.
    if (!rows_equal(loaded.removed, plan.receipt.facts.removed) || !rows_equal(released_before, planned_before))
      return fail(coded(kSaveConflict));
    facts::SourceRemoval deleted = TRY(facts::delete_facts(context.connection, std::move(loaded), now));
    // Removes the documents' entries from the author data. The file changes go through `pub`, so a
    // later failure can undo them.
    TRY(canvas::purge_deleted_entries(root, section, ids, pub));
    FABLEWICK_FAILPOINT("history.finish.author_cleaned");
    // The rows of the deleted documents go first; the refresh then builds the projection from what
    // is left.
    for (const std::string& id : ids) TRY(scanner::purge_document_projections(context.connection, section, id));
    json::Value projection = TRY(scanner::ensure_section_fresh(context.connection, root, section, input.locale, pub));
    // The renumbered chapters' ids are known from the texts written; the state hash reads the
    // others, and any of these that no longer holds its text.
    WrittenDocuments written{&pub, {}};
    if (section == "chapters") {
      // The renumbering changes chapters after the first refresh, so the section is refreshed
      // again and the second projection replaces the first in the reply.
      note_renumbered(written, TRY(file_mutation::renumber_chapters(context, root, input.locale, pub, false)));
      projection = TRY(scanner::ensure_section_fresh(context.connection, root, section, input.locale, pub));
    }
    json::Value after = TRY(capture_author_state(root, section));
    // The author data on disk must now be exactly what check_finish worked out. Anything else
    // fails before the commit, and facts, rows and files all go back.
    if (!TRY(author_states_equal(after, expected, input.locale))) return fail(coded("history_author_cleanup_failed"));
    Receipt receipt = plan.receipt;
    // The hash has to be taken before the next line moves `after` into the receipt.
    receipt.after_state_hash = TRY(section_state_hash(root, section, after, input.locale, &written));
    receipt.author_state_after = std::move(after);
    receipt.facts = removal_record(deleted);
    // Must come before the commit, so that the publication's mark in the database and the changed
    // rows become permanent together. After the commit finish_publication releases that mark.
    TRY(pub.bind_database(context.connection.get()));
    TRY(transaction.commit());
    json::Object reply;
    reply.insert("receipt", receipt_json(receipt));
    reply.insert("documents", json::Value(json::Array(plan.documents.begin(), plan.documents.end())));
    reply.insert("projection", std::move(projection));
    return json::Value(std::move(reply));
  };
  return finish_publication(context, work(), std::move(pub));
}

Result<json::Value> compensate_delete(ProjectContext& context, const CompensateInput& input) {
  const Receipt& receipt = input.plan.receipt;
  const std::string section = receipt.section;
  const std::string root = TRY(manifest::canonical_root(*context.root));
  std::vector<std::string> ids = receipt.ids();
  json::Value now = TRY(capture_author_state(root, section));
  // Two starting points are accepted: the author state from before the deletion, or that state
  // without the deleted documents. These are the project before and after finishDelete; any other
  // state has been changed since and is refused.
  bool untouched = TRY(author_states_equal(now, receipt.author_state_before, input.locale));
  if (!untouched) {
    json::Value cleaned = TRY(author_state_without(receipt.author_state_before, ids));
    if (!TRY(author_states_equal(now, cleaned, input.locale))) return fail(coded(kCompensationConflict));
  }
  publication::Publication pub = TRY(publication::Publication::open(root));
  auto work = [&]() -> Result<json::Value> {
    sqlite::Transaction transaction = TRY(file_mutation::begin_transaction(context));
    Writer w{context, root, section, input.locale, pub};
    // Existing files are accepted here because a deletion may break off with some of its files
    // still in place.
    TRY(restore_sources(w, receipt.documents, true));
    TRY(restore_author_state(w, receipt.author_state_before));
    json::Value state = TRY(capture_author_state(root, section));
    // The section must hash to the value recorded before the deletion, so a compensation that
    // would end in some other state is rolled back.
    if (TRY(section_state_hash(root, section, state, input.locale)) != receipt.before_state_hash)
      return fail(coded(kCompensationConflict));
    json::Value projection = TRY(scanner::ensure_section_fresh(context.connection, root, section, input.locale, pub));
    facts::SourceRemoval removal = receipt.facts.removal();
    // The compensation may also run before any facts were taken out, so the check decides whether
    // there are rows to put back.
    if (TRY(facts::check_fact_compensation(context.connection, removal.removed)))
      TRY(facts::reinsert_fact_rows(context.connection, removal));
    TRY(pub.bind_database(context.connection.get()));
    TRY(transaction.commit());
    json::Object reply;
    json::Array restored;
    for (const std::string& id : ids) restored.push_back(json::Value(id));
    reply.insert("restoredDocIds", json::Value(std::move(restored)));
    reply.insert("projection", std::move(projection));
    return json::Value(std::move(reply));
  };
  return finish_publication(context, work(), std::move(pub));
}

Result<json::Value> restore(ProjectContext& context, const RestoreInput& input) {
  const Receipt& receipt = input.receipt;
  const std::string root = TRY(manifest::canonical_root(*context.root));
  const std::string& section = input.section;
  json::Value now = TRY(capture_author_state(root, section));
  // Of the checks that follow, the ones up to the opening of the publication only read, so a
  // refused restore leaves the project untouched.
  if (receipt.section != section) return fail(coded(kSaveConflict));
  // The section must be exactly as the deletion left it; any later change to it makes the receipt
  // unusable.
  if (TRY(section_state_hash(root, section, now, input.locale)) != receipt.after_state_hash)
    return fail(coded(kSaveConflict));
  std::vector<std::string> ids = receipt.ids();
  // The hash has matched by now, so a different state means that the receipt does not agree with
  // itself. That is answered as damage and not as a conflict.
  if (!TRY(author_states_equal(now, receipt.author_state_after, input.locale)))
    return fail(coded(error_codes::kProjectFileDamaged));
  json::Value cleaned = TRY(author_state_without(receipt.author_state_before, ids));
  // The two states in the receipt may differ only by the removal of its own documents.
  if (!TRY(author_states_equal(cleaned, receipt.author_state_after, input.locale)))
    return fail(coded(error_codes::kProjectFileDamaged));
  auto fragments_before = TRY(author_fragments(receipt.author_state_before, input.locale));
  auto fragments_after = TRY(author_fragments(receipt.author_state_after, input.locale));
  std::set<std::string> affected = changed_document_ids(fragments_before, fragments_after);
  affected.insert(ids.begin(), ids.end());
  // No document is excused here, unlike in the deletion: the restored ids must have no facts
  // either, since theirs went with the documents and are put back further down.
  TRY(ensure_no_source_facts(context.connection, section, affected, {}));
  facts::SourceRemoval removal = receipt.facts.removal();
  TRY(facts::verify_fact_snapshot(context.connection, section, id_set(ids), removal));
  for (const SourceRecord& s : receipt.documents) {
    std::string path = TRY(validate_source(root, section, s.source()));
    // Neither the path nor the id may be in use again. The restore does not take over a file that
    // appeared there in the meantime.
    if (TRY(file_write::probe_path(path))) return fail(coded(kSaveConflict));
    if (TRY(documents::cache_row_for_id(context.connection, section, s.id))) return fail(coded(kSaveConflict));
  }
  publication::Publication pub = TRY(publication::Publication::open(root));
  auto work = [&]() -> Result<json::Value> {
    // The section's files lie in a few folders: each is walked to once for the whole change.
    file_write::WalkedFolderScope walked;
    // The renumbered chapters' rows change together: their pages stay in memory until the
    // commit (declared first, the cache's limit is set back after the transaction ended).
    sqlite::WideCache wide(context.connection, file_mutation::kRenumberingCacheKib);
    sqlite::Transaction transaction = TRY(file_mutation::begin_transaction(context));
    Writer w{context, root, section, input.locale, pub};
    WrittenDocuments written{&pub, {}};
    TRY(restore_sources(w, receipt.documents, false, &written));
    json::Value state = TRY(capture_author_state(root, section));
    // Placing the files must not have altered the author data. It still has to be the state after
    // the deletion, and only then is the earlier state written over it.
    if (!TRY(author_states_equal(state, receipt.author_state_after, input.locale)))
      return fail(coded(kCompensationConflict));
    TRY(restore_author_state(w, receipt.author_state_before));
    json::Array documents;
    std::optional<document_times::TimesMap> times;
    // Read after the restore and the renumbering, so the reply shows the documents under the names
    // and positions they have now. The shared map spares reading the times for each one.
    for (const std::string& id : ids)
      documents.push_back(TRY(history_document_json(context.connection, root, section, id, &times)));
    json::Value projection = TRY(scanner::ensure_section_fresh(context.connection, root, section, input.locale, pub));
    json::Value restored = TRY(capture_author_state(root, section));
    // Reported to the caller and not compared with the receipt's earlier hash, as
    // compensate_delete does.
    std::string hash = TRY(section_state_hash(root, section, restored, input.locale, &written));
    // Needs no further question, because verify_fact_snapshot has already passed before the first
    // write.
    TRY(facts::reinsert_fact_rows(context.connection, removal));
    TRY(pub.bind_database(context.connection.get()));
    TRY(transaction.commit());
    json::Object reply;
    reply.insert("documents", json::Value(std::move(documents)));
    reply.insert("stateHash", json::Value(std::move(hash)));
    reply.insert("projection", std::move(projection));
    return json::Value(std::move(reply));
  };
  return finish_publication(context, work(), std::move(pub));
}

Result<json::Value> run_source_action(ProjectContext& context, const source::SourceAction& action) {
  // The handlers dereference context.root without a check of their own, so this one has to come
  // first.
  if (!context.root) return fail(std::string(error_codes::kProjectScopeRequired));
  const source::NestedAction* nested = action.nested();
  if (nested == nullptr || nested->index == source::NestedAction::kInternal)
    return fail(std::string(error_codes::kInvalidOperation));
  std::any decoded = nested->decoded;
  // The input may arrive already decoded. If not, it is decoded here with the same function, so
  // the casts below find the same types either way.
  if (!decoded.has_value()) {
    auto again = decode_history_input(nested->index, nested->has_input ? &nested->input : nullptr);
    if (!again) return fail(DataError::from_json_error(error_codes::kInvalidRequest, again.error()));
    decoded = std::move(*again);
  }
  // The pointer form of any_cast gives null for another type instead of throwing, so the handlers
  // can be tried in turn.
  if (const auto* in = std::any_cast<VerifyInput>(&decoded)) return verify_delete_source(context, *in);
  if (const auto* in = std::any_cast<PrepareInput>(&decoded)) return prepare_delete(context, *in);
  if (const auto* in = std::any_cast<FinishInput>(&decoded)) return finish_delete(context, *in);
  if (const auto* in = std::any_cast<CompensateInput>(&decoded)) return compensate_delete(context, *in);
  if (const auto* in = std::any_cast<RestoreInput>(&decoded)) return restore(context, *in);
  return fail(std::string(error_codes::kInvalidOperation));
}

}  // namespace

// Returns the absolute path of the source after checking its path, its text and the files its text
// refers to. Both the deletion and the restore pass through here, so they accept the same paths.
Result<std::string> validate_source(std::string_view root, std::string_view section, const Source& source) {
  std::string_view folder = TRY(document::section_folder(section));
  const std::string& path = source.relative_path;
  std::string prefix = std::string(folder) + "/";
  // At least one character must stand between the folder and the extension. With the prefix "x/"
  // of 2 characters, "x/.md" has 5, which is 2 + 3, and is refused, while "x/a.md" has 6 and
  // passes. Without backslashes the slash is the only separator restore_sources has to split on.
  if (!path.starts_with(prefix) || !path.ends_with(".md") || path.find('\\') != std::string::npos ||
      path.size() <= prefix.size() + 3)
    return fail(coded(error_codes::kProjectFileDamaged));
  auto parsed = TRY(markdown::parse_document_fields(source.raw_markdown));
  const json::Value* id = parsed.fields.get("id");
  // The text must carry the id it is filed under, as a string; otherwise a document could be
  // written back under the id of another.
  if (id == nullptr || id->as_string() == nullptr || *id->as_string() != source.id)
    return fail(coded(error_codes::kProjectFileDamaged));
  std::string absolute = TRY(resolve_project_relative_path(root, path, true));
  // The avatar path is resolved below the section folder only to see that it can be; the result is
  // dropped. A missing or empty avatar is fine.
  if (section == "scene" || section == "characters") {
    const json::Value* avatar = parsed.fields.get("avatar");
    if (avatar && avatar->as_string() && !avatar->as_string()->empty())
      TRY(resolve_project_relative_path(root, prefix + *avatar->as_string(), true));
  }
  return absolute;
}

// Asks only whether a row exists, so the number of facts does not matter. The values are bound in
// the order of the placeholders, section first.
Result<bool> source_has_facts(sqlite::Connection& db, std::string_view section, std::string_view id) {
  auto statement = TRY(db.prepare("SELECT EXISTS(SELECT 1 FROM story_facts WHERE source_section=? AND source_doc_id=?)"));
  TRY(sqlite::bind_values(statement, {SqlValue(std::string(section)), SqlValue(std::string(id))}));
  if (!TRY(statement.step())) return false;
  return TRY(statement.column_int64(0)) != 0;
}

Result<void> ensure_no_source_facts(sqlite::Connection& db, std::string_view section, const std::set<std::string>& ids,
                                    const std::set<std::string>& excluded) {
  // Excluded ids are skipped before the query runs. An empty set passes.
  for (const std::string& id : ids)
    if (!excluded.contains(id) && TRY(source_has_facts(db, section, id))) return fail(coded(kFactsPresent));
  return {};
}

decode::DecodeResult<std::any> decode_history_input(size_t index, const json::Value* input) {
  // Inputs are objects; only the records nested in them also take the array form.
  if (input == nullptr) return decode::refuse(decode::missing_input());
  // The index is the operation's place in the list of five, and the type put into the std::any
  // here is what run_source_action later chooses the handler by. A new operation needs a case here
  // and a cast there.
  switch (index) {
    case 0: return decode::as_struct_variant<std::any, VerifyInput>(*input, "Action::VerifyDeleteSource");
    case 1: return decode::as_struct_variant<std::any, PrepareInput>(*input, "Action::PrepareDelete");
    case 2: return decode::as_struct_variant<std::any, FinishInput>(*input, "Action::FinishDelete");
    case 3: return decode::as_struct_variant<std::any, CompensateInput>(*input, "Action::CompensateDelete");
    case 4: return decode::as_struct_variant<std::any, RestoreInput>(*input, "Action::Restore");
    default: return decode::refuse(decode::unknown_variant("", {}));
  }
}

// Every operation works on the opened store; finishing a deletion removes documents.
const source::OperationRules kSourceRules{
    source::Operation::DocumentHistory, source::rule::never, source::rule::always, source::rule::never,
    [](const source::SourceAction& a) { return source::rule::named(a, {"finishDelete"}); }, source::rule::never};

// The decoder named here is the one run_source_action falls back on when it gets an input that is
// not decoded yet.
const source::SourceOperation kSourceOperation{
    .rules = &kSourceRules,
    .decoder = &decode_history_input,
    .with_store = &run_source_action,
};

}  // namespace data::document_history
