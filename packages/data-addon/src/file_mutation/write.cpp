// writeDocument in its numbered steps (id, current document, new text, file name, the file
// through a publication whose binding is announced, the projection with its repair, the
// finish) and patchChapterMeta, which checks the anchor beat and hands over to it.
#include "file_mutation/write.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/clock.h"
#include "base/data_error.h"
#include "file_mutation/document_by_id.h"
#include "file_mutation/document_read.h"
#include "file_mutation/field_references.h"
#include "file_mutation/file_mutation.h"
#include "file_mutation/front_matter.h"
#include "file_mutation/section_paths.h"
#include "file_mutation/chapter_labels.h"
#include "file_mutation/observe.h"
#include "file_mutation/section_cache.h"
#include "file_mutation/write_services.h"
#include "file_mutation/times_operations.h"
#include "file_write/hash.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"
#include "formats/document_file.h"
#include "formats/format_write.h"
#include "formats/text.h"
#include "json/writer.h"
#include "plotline/plotline.h"
#include "session/family_registry.h"

namespace data::file_mutation {

using publication::Publication;

namespace {

// The hook lives in a function-local static and is returned by reference, so the setter at the end
// of the file and the projection share one object. An empty function tests false and is skipped.
std::function<Result<void>(const std::string&)>& projection_failpoint() {
  static std::function<Result<void>(const std::string&)> hook;
  return hook;
}


// Turns a service that nobody installed into an ordinary error, so the projection steps that
// depend on it stop instead of going on without it.
DataError missing_service(std::string_view name) { return unsupported_operation("source", name); }

// The volume_name of a document's cache row (none when NULL or when there is no row).
Result<std::optional<std::optional<std::string>>> cached_volume(sqlite::Connection& connection,
                                                                std::string_view section, std::string_view id) {
  // A table name cannot be a bound parameter, so it is spliced into the SQL from the section
  // lookup, which fails first for a section it does not accept. The id is bound.
  std::string_view table = TRY(cache_table_for_section(section));
  auto st = TRY(connection.prepare("SELECT volume_name FROM " + std::string(table) + " WHERE id=?"));
  TRY(sqlite::bind_values(st, {SqlValue(std::string(id))}));
  auto rows = TRY(sqlite::collect_rows(
      st, [](const sqlite::Statement& s) { return s.column_optional_text(0); }));
  // The two kinds of none stay apart here: an empty outer optional means no row, a filled outer
  // one with an empty inner one means a row whose volume is NULL.
  if (rows.empty()) return std::optional<std::optional<std::string>>();
  return std::optional<std::optional<std::string>>(std::move(rows.front()));
}

// What both projection attempts need. The two pointers are borrowed: write_document keeps the
// rendering (through its input) and the written text alive until the second attempt is over.
struct ProjectionRequest {
  std::string section, id, relative_path;
  std::optional<std::string> volume_path;
  std::string locale;
  bool body_changed = false;
  const markdown::RenderedText* rendered = nullptr;
  const WrittenDocument* written = nullptr;
};

// Brings the database in line with the one document just published, in a single transaction. Any
// step that fails returns before the commit, and write_document then rolls the publication back to
// its savepoint and tries the section refresh.
Result<json::Value> project_written_document(ProjectContext& context, const std::string& root,
                                             const ProjectionRequest& request, Publication& pub) {
  sqlite::Connection& connection = context.connection;
  auto transaction = TRY(begin_transaction(context));
  auto row = TRY(cache_row(connection, request.section, request.id));
  if (row) {
    auto volume = TRY(cached_volume(connection, request.section, request.id));
    // A missing row and a NULL volume both become none, which is the form request.volume_path has
    // for a document outside any volume.
    std::optional<std::string> cached = volume ? *volume : std::nullopt;
    // The search paths move before the sync runs, and just when the row disagrees with the file: a
    // row still holding the old name after a rename qualifies, an edit in place does not.
    if (row->filename != request.relative_path || cached != request.volume_path) {
      TRY(update_search_paths(connection, request.section,
                              {PathMove{request.id, request.relative_path, request.volume_path}}));
    }
  }
  const SyncDocumentAfterWrite& sync = installed_document_sync();
  if (!sync) return fail(missing_service("scanner.syncAfterWrite"));
  json::Value reply =
      TRY(sync(connection, root, request.section, request.relative_path, request.locale, pub, request.rendered,
               request.written));
  TRY(mark_document_derivatives_stale(connection, request.section, request.id, request.body_changed));
  // Placed after all the row changes and before the binding, so an error injected by a test leaves
  // the largest amount of work to be undone.
  if (projection_failpoint()) TRY(projection_failpoint()(request.section));
  // The binding goes into the same transaction as the rows, so the commit below makes both durable
  // together or neither. Binding after the commit would break that link.
  TRY(pub.bind_database(connection.get()));
  TRY(transaction.commit());
  return reply;
}

// The repair used when the single-document projection failed: it refreshes the whole section
// instead, in a transaction of its own, and marks the derivatives again because the first
// attempt's marks were never committed.
Result<json::Value> project_section_refresh(ProjectContext& context, const std::string& root,
                                            const ProjectionRequest& request, Publication& pub) {
  sqlite::Connection& connection = context.connection;
  if (!write_services().ensure_section_fresh) return fail(missing_service("scanner.ensureSectionFresh"));
  auto transaction = TRY(begin_transaction(context));
  json::Value reply =
      TRY(write_services().ensure_section_fresh(connection, root, request.section, request.locale, pub));
  TRY(mark_document_derivatives_stale(connection, request.section, request.id, request.body_changed));
  // The reply must be an object, since its "result" member is dropped before it is passed on as
  // the projection. Another shape fails here, ahead of the commit.
  json::Object* object = reply.as_object();
  if (object == nullptr) return fail(std::string(error_codes::kInvalidResponse));
  object->shift_remove("result");
  TRY(pub.bind_database(connection.get()));
  TRY(transaction.commit());
  return reply;
}

// Nests up to three errors under one code: what failed first, the repair if it was tried, and the
// rollback that failed after them. Without "repair" in the details, the rollback after the first
// attempt is the one that failed.
DataError projection_recovery_failed(DataError operation, std::optional<DataError> repair, DataError recovery) {
  json::Object details;
  details.insert("operation", std::move(operation).into_value());
  if (repair) details.insert("repair", std::move(*repair).into_value());
  details.insert("recovery", std::move(recovery).into_value());
  return DataError(std::string(kProjectionRecoveryFailed), std::nullopt, json::Value(std::move(details)));
}

// The current document: at the old path while the file there holds its id, or where the
// section cache, brought in line with the files when needed, says the id now lies. The one the
// caller handed over is taken as it is, not copied.
Result<std::shared_ptr<const LocatedDocument>> find_current(ProjectContext& context, const std::string& root,
                                                            const WriteDocumentInput& input, const std::string& id) {
  // The handed-over document counts when both its path and its id match the request. Its hash is
  // not looked at here; write_document compares that with the expected one, whichever way the
  // document was found.
  if (const LocatedDocument* known = input.current.get();
      known != nullptr && known->relative_path == input.old_relative_path && known->id && *known->id == id)
    return input.current;
  auto located = TRY(locate_at_or_by_id(context, root, input.section, input.old_relative_path, id, input.locale));
  if (!located) return std::shared_ptr<const LocatedDocument>();
  return std::make_shared<const LocatedDocument>(std::move(*located));
}

}  // namespace

// The rename of the document file inside its folder, keeping the section manifest.
Result<void> rename_section_file(const std::string& root, const std::string& section,
                                 const std::optional<std::string>& volume, const std::string& from,
                                 const std::string& to, const std::string& locale, Publication& pub) {
  // An unchanged name ends here, before the manifest check, so a save that keeps its file name
  // passes through without a rename.
  if (from == to) return {};
  // The manifest is checked before the file moves, so a refusal leaves the file under its old
  // name. Both manifest services are optional: when one is absent its step is skipped, unlike the
  // services of the projection.
  if (write_services().check_manifest) TRY(write_services().check_manifest(root, section, locale));
  std::string from_path = TRY(section_file_path(root, section, volume, from));
  std::string to_path = TRY(section_file_path(root, section, volume, to));
  // The rename goes through the publication, not straight to the file system, so that an abort can
  // take it back together with the text written afterwards.
  TRY(pub.rename_path(from_path, to_path, false, std::nullopt));
  if (write_services().rename_manifest_item)
    TRY(write_services().rename_manifest_item(root, section, volume, from, to, locale, pub));
  return {};
}

// Adds the flag without losing what the error already carried: object details are extended, and
// other details move under "inner". Details of "x" become {"inner": "x",
// "mutationMayHaveOccurred": true}.
DataError mutation_may_have_occurred(DataError error) {
  json::Object details;
  if (error.details && error.details->is_object()) details = *error.details->as_object();
  else if (error.details) details.insert("inner", std::move(*error.details));
  details.insert("mutationMayHaveOccurred", true);
  error.details = json::Value(std::move(details));
  return error;
}

Result<sqlite::Transaction> begin_transaction(ProjectContext& context) {
  using Mode = sqlite::Transaction::Mode;
  // The statement text is compared exactly; whatever is neither of the two named forms, a plain
  // "BEGIN" included, starts a deferred transaction.
  Mode mode = context.begin_statement == "BEGIN IMMEDIATE"   ? Mode::Immediate
              : context.begin_statement == "BEGIN EXCLUSIVE" ? Mode::Exclusive
                                                              : Mode::Deferred;
  return TRY(sqlite::Transaction::begin(context.connection, mode));
}

// Returns the name itself when it is free, else the first free numbered variant: with "Intro.md"
// and "Intro (1).md" taken, the result is "Intro (2).md". `keep` names a file that counts as free
// although it exists, namely the one about to be renamed.
Result<std::string> free_path_segment(const std::string& folder, const std::string& name,
                                      const std::optional<std::string>& keep) {
  if (!is_valid_path_segment(name)) return fail(std::string(kInvalidPathSegment));
  auto is_free = [&](const std::string& candidate) -> Result<bool> {
    if (keep && candidate == *keep) return true;
    struct stat st {};
    // lstat does not follow links, so a symbolic link whose target is gone still occupies its
    // name. An error other than ENOENT fails the call, because it does not show that the name is
    // free.
    if (::lstat((folder + "/" + candidate).c_str(), &st) == 0) return false;
    if (errno == ENOENT) return true;
    return fail(DataError::from_io_error(error_codes::kIoFailed, errno));
  };
  if (TRY(is_free(name))) return name;
  // The number goes before the last dot, so "a.b.md" gives "a.b (1).md". A name whose last dot is
  // its first character has no extension: ".notes" gives ".notes (1)".
  size_t dot = name.rfind('.');
  std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  std::string extension = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
  for (int n = 1; n <= 999; ++n) {
    std::string candidate = stem + " (" + std::to_string(n) + ")" + extension;
    if (TRY(is_free(candidate))) return candidate;
  }
  // With all 999 numbers taken, the current time in milliseconds stands in for the number, which
  // bounds the search.
  int64_t now = TRY(now_millis());
  return stem + " (" + std::to_string(now) + ")" + extension;
}

// Chapters have their derivatives and facts marked stale, while documents of other sections have
// their facts purged. With an unchanged body nothing happens, and the services need not even be
// installed.
Result<void> mark_document_derivatives_stale(sqlite::Connection& connection, const std::string& section,
                                             const std::string& id, bool body_changed) {
  if (!body_changed) return {};
  if (section == "chapters") {
    // Read once, so both marks of a chapter carry the same time.
    int64_t now = TRY(now_millis());
    if (!write_services().mark_chapter_derivatives_stale) return fail(missing_service("project.markChapterStale"));
    TRY(write_services().mark_chapter_derivatives_stale(connection, id, static_cast<uint64_t>(now)));
    if (!write_services().mark_document_facts_stale) return fail(missing_service("project.markDocumentFactsStale"));
    TRY(write_services().mark_document_facts_stale(connection, section, id, static_cast<uint64_t>(now)));
    return {};
  }
  if (!write_services().purge_document_facts) return fail(missing_service("project.purgeDocumentFacts"));
  return write_services().purge_document_facts(connection, section, id);
}

// Saves one document. The id, conflict and field checks come before Publication::open, so a
// refusal there has no publication to undo. Later failures either abort the publication or, once
// the text is in place, turn into warnings where the projection can be rolled back.
Result<json::Value> write_document(ProjectContext& context, const std::string& root, const WriteDocumentInput& input) {
  OneSaveScope reused_across_steps(root);
  // 1. The id.
  const json::Value* id_value = input.frontmatter.is_object() ? input.frontmatter.get("id") : nullptr;
  // This also proves that the front matter is an object, which the unchecked as_object() calls for
  // characters below rely on.
  if (id_value == nullptr || !id_value->is_string() || id_value->as_string()->empty())
    return fail(std::string(kMissingDocumentId));
  const std::string id = *id_value->as_string();

  // 2-4. The current document and the caller's expectation of it.
  auto found = TRY(find_current(context, root, input, id));
  if (!found) return fail(std::string(kNotFound));
  const LocatedDocument& current = *found;
  // The hash is that of the document as found now, so a file changed since the caller read it is
  // refused instead of overwritten.
  if (current.hash != input.expected_hash) return fail(std::string(kSaveConflict));

  // 5-8. The new text and what it reads back as.
  json::Value front_matter = input.frontmatter;
  // Removed from a copy; input.frontmatter stays as it came, and id_value still points into it for
  // the identity check below.
  if (input.section == "characters") {
    front_matter.as_object()->shift_remove("color");
    front_matter.as_object()->shift_remove("relationships");
  }
  std::string text;
  // Ready text, as patch_chapter_meta supplies it, is taken verbatim. Otherwise the text is built
  // from the fields, the heading and the body on top of the current raw text.
  if (input.source_markdown) {
    text = *input.source_markdown;
  } else {
    std::string heading = chapter_heading(root, front_matter, input.title);
    text = TRY(write_front_matter_fields(front_matter, heading, input.markdown, current.raw));
  }
  // The new text is parsed again, so the title, body and hashes used from here on describe what a
  // reader of the file will get, not what the caller passed in.
  markdown::ParsedDocument parsed = TRY(markdown::parse_document_fields(text));
  const json::Value* parsed_id = parsed.fields.is_object() ? parsed.fields.get("id") : nullptr;
  // The id must survive the round trip. A missing one becomes null, which never equals the
  // non-empty string checked at the start.
  if (!(parsed_id ? *parsed_id : json::Value()).operator==(*id_value))
    return fail(std::string(kFieldIdentityMismatch));
  TRY(check_field_references(context.connection, root, input.section, front_matter, &current.frontmatter, id));
  // Surrounding whitespace does not count: "Text" and "Text\n" are the same body, so such a save
  // leaves the derivatives alone.
  const bool body_changed = text::trim(current.markdown) != text::trim(parsed.body);

  // 11-13. The file name: kept unless the title change gives another one.
  std::string name = current.filename;
  std::string candidate = chapter_file_name(front_matter, input.title);
  // A file whose name does not follow from its title keeps that name as long as the title stays
  // the same.
  if (input.title != input.previous_title && candidate != current.filename) {
    std::string folder = TRY(section_path(root, input.section, current.volume_path));
    // Passing the current name as `keep` stops needless renumbering: if the title gives "X.md",
    // which another file holds, and this document is already "X (1).md", the search returns "X
    // (1).md" and no rename follows.
    name = TRY(free_path_segment(folder, candidate, current.filename));
  }
  std::string folder_name = TRY(section_folder(input.section));
  std::string target = TRY(check_path_segment(folder_name, current.volume_path, name));
  std::string target_path = TRY(section_file_path(root, input.section, current.volume_path, name));

  // 14-15. The file, through a publication.
  const std::string body_hash = title_body_hash(parsed.title, parsed.body);
  const std::string content_hash = file_write::content_sha256_hex(text);
  Publication pub = TRY(Publication::open(root));
  // The steps run inside a lambda so that an early return from TRY ends up in `written` and
  // reaches the abort below, instead of leaving write_document directly.
  auto written = [&]() -> Result<TimesWriteOutcome> {
    // The projection binds the publication to its transaction: announced now, the binding
    // rides on the first journal record's flush instead of a record and flush of its own.
    TRY(pub.announce_binding(context.connection.get()));
    // The rename precedes the write: the old text then lies at target_path, where the next call
    // gets current.hash as the hash of the text being replaced.
    TRY(rename_section_file(root, input.section, current.volume_path, current.filename, name, input.locale, pub));
    return observe_document_times(root, input.section, target_path, id, text, current.hash, pub, body_hash,
                                  content_hash);
  }();
  if (!written) {
    // The abort's own result is kept, so that a failed undo can be reported along with the first
    // error. Times remembered during this save are dropped, as they may describe files that were
    // just put back.
    auto undone = Publication::abort(std::move(pub));
    TimesReadScope::forget();
    return fail(recovery_failed_error(std::move(written).error(), undone, kSaveRecoveryFailed));
  }

  // 16. The reply so far.
  json::Object reply;
  reply.insert("filename", target);
  reply.insert("contentHash", content_hash);
  reply.insert("bodyHash", body_hash);
  reply.insert("updatedAt", written->updated_at);
  reply.insert("timesWarning", written->times_warning ? written->times_warning->to_value() : json::Value());
  reply.insert("bodyChanged", body_changed);

  // 17-20. The projection, with its repair.
  // The scanner takes the text just published instead of reading it back (while the file there
  // is still the one written: same size and modification time).
  const WrittenDocument written_text{text, written->modified, content_hash, body_hash, parsed.title, parsed.body};
  ProjectionRequest request{input.section, id, target, current.volume_path, input.locale, body_changed,
                            input.rendered.get(), &written_text};
  // Says whether a projection committed a database binding for the publication; the finish at the
  // end depends on it.
  bool with_row = true;
  // Taken after the document is written, so rolling back to it undoes what the projection
  // published and keeps the saved text.
  auto checkpoint = pub.savepoint();
  auto projected = project_written_document(context, root, request, pub);
  if (projected) {
    reply.insert("projection", std::move(*projected));
  } else {
    DataError failure = std::move(projected).error();
    auto back = pub.rollback_to(checkpoint);
    TimesReadScope::forget();
    // If even the rollback fails, the publication is aborted as a whole and the save reports an
    // error rather than a warning. The abort's result is dropped in favour of the errors already
    // in hand.
    if (!back) {
      (void)Publication::abort(std::move(pub));
      return fail(projection_recovery_failed(std::move(failure), std::nullopt, std::move(back).error()));
    }
    // A fresh savepoint for the repair, so that its changes can be undone without touching the
    // document either.
    auto repair_checkpoint = pub.savepoint();
    auto repaired = project_section_refresh(context, root, request, pub);
    if (repaired) {
      // After a repair the save succeeds: the reply holds the refresh's projection, and the first
      // failure travels along as a warning.
      reply.insert("projectionWarning", failure.to_value());
      reply.insert("projection", std::move(*repaired));
    } else {
      DataError repair_failure = std::move(repaired).error();
      auto back_again = pub.rollback_to(repair_checkpoint);
      TimesReadScope::forget();
      if (!back_again) {
        (void)Publication::abort(std::move(pub));
        return fail(projection_recovery_failed(std::move(failure), std::move(repair_failure),
                                              std::move(back_again).error()));
      }
      // Both attempts failed but were rolled back, so the text stays saved. The reply then has no
      // "projection", and its warning holds both errors under "operation" and "repair".
      json::Object warning;
      warning.insert("operation", failure.to_value());
      warning.insert("repair", repair_failure.to_value());
      reply.insert("projectionWarning", json::Value(std::move(warning)));
      with_row = false;
    }
  }

  // 21. Finishing the publication.
  auto finished = with_row ? Publication::release_database_row(std::move(pub), context.connection.get())
                           : Publication::commit_without_database(std::move(pub));
  // By now the text, and perhaps the projection, are in place, so the error is flagged: the caller
  // must not take it to mean that nothing changed.
  if (!finished) return fail(mutation_may_have_occurred(std::move(finished).error()));
  json::Array warnings;
  for (std::string& w : *finished) warnings.push_back(json::Value(std::move(w)));
  reply.insert("warnings", json::Value(std::move(warnings)));
  return json::Value(std::move(reply));
}

namespace {

// A chapter may only be anchored to a beat that the plotline holds now.
Result<void> check_anchor_beat(const std::string& root, const std::string& beat_id) {
  plotline::Loaded plot = TRY(plotline::load_plotline(root, false));
  const json::Value* beats = plot.config.get("beats");
  // A plotline without a beats array falls through to the not-found error, as does one whose beats
  // lack a matching string id.
  if (beats != nullptr && beats->is_array())
    for (const json::Value& beat : *beats->as_array()) {
      const json::Value* id = beat.get("id");
      if (id != nullptr && id->as_string() && *id->as_string() == beat_id) return {};
    }
  return fail(std::string("plotline_beat_not_found"));
}

}  // namespace

// Renders the chapter's present text with the new meta and submits it as an ordinary write with
// unchanged title and body, so the conflict check, publication and projection of write_document
// apply here too.
Result<json::Value> patch_chapter_meta(ProjectContext& context, const std::string& root,
                                       const PatchChapterMetaInput& input) {
  auto located = TRY(locate_by_id(context, root, "chapters", input.document_id, input.locale));
  if (!located) return fail(std::string(kNotFound));
  const LocatedDocument* chapter = &located->document;
  // The caller's hash carries a "sha256:" prefix and the located one is bare, so "sha256:ab12"
  // matches "ab12". Without an expected hash this check is skipped.
  if (input.expected_content_hash && *input.expected_content_hash != "sha256:" + chapter->hash)
    return fail(std::string(kSaveConflict));
  const json::Object* meta = input.meta.as_object();
  if (meta == nullptr) return fail(std::string(error_codes::kInvalidJson));
  // The single accepted member is anchorBeatId, as a string or null. Null passes without a look at
  // the plotline, since there is no beat to find.
  for (const auto& member : *meta) {
    if (member.key != "anchorBeatId" || !(member.value.is_null() || member.value.is_string()))
      return fail(std::string(error_codes::kInvalidJson));
  }
  if (const json::Value* anchor = input.meta.get("anchorBeatId"); anchor && anchor->is_string())
    TRY(check_anchor_beat(root, *anchor->as_string()));
  auto rendered = TRY(format_write::render_document(chapter->raw, input.document_id, std::nullopt, &input.meta));
  if (!rendered) return fail(std::string("document_fields_damaged"));
  markdown::ParsedDocument parsed = TRY(markdown::parse_document_fields(*rendered));
  WriteDocumentInput write;
  write.section = "chapters";
  write.old_relative_path = chapter->relative_path;
  // Equal old and new titles keep write_document from choosing another file name.
  write.previous_title = chapter->title;
  write.title = chapter->title;
  write.markdown = chapter->markdown;
  // The fields come from the rendered text itself, so the id write_document compares with its own
  // parse of that text is the same one.
  write.frontmatter = parsed.fields;
  write.source_markdown = *rendered;
  // The hash of the text read above: if the file changes before the write gets to it, the write
  // ends in a save conflict.
  write.expected_hash = chapter->hash;
  write.locale = input.locale;
  return execute(context, write_action(std::move(write)));
}

namespace testing {
// Replaces the hook; an empty function switches it off. An error it returns fails the first
// projection like any other step and so leads into the repair, which does not call the hook.
void set_projection_failpoint(std::function<Result<void>(const std::string&)> hook) {
  projection_failpoint() = std::move(hook);
}
}  // namespace testing

}  // namespace data::file_mutation
