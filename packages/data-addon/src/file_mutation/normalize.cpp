// normalizeFilenames over one section: one publication per renamed document, so a failure
// keeps the renames before it, then a rescan bound to a publication of its own.
#include "file_mutation/normalize.h"

#include "file_mutation/document_read.h"
#include "file_mutation/field_references.h"
#include "file_mutation/section_paths.h"
#include "file_mutation/chapter_labels.h"
#include "file_mutation/renumber.h"
#include "file_mutation/section_cache.h"
#include "file_mutation/write_services.h"
#include "file_mutation/times_operations.h"
#include "file_mutation/write.h"
#include "publication/publication.h"

namespace data::file_mutation {
namespace {

using publication::Publication;

// The publication's warnings as the "warnings" of the rescan reply.
json::Value with_warnings(json::Value projection, std::vector<std::string> warnings) {
  json::Array list;
  for (std::string& w : warnings) list.push_back(json::Value(std::move(w)));
  // Only an object can carry the key; a projection of another kind goes back as it came.
  if (json::Object* object = projection.as_object()) object->insert("warnings", json::Value(std::move(list)));
  return projection;
}

// The rescan of the section in a transaction bound to `pub`.
Result<json::Value> rescan(ProjectContext& context, const std::string& root, const std::string& section,
                           const std::string& locale, Publication& pub, bool renumber) {
  // Looked up before the transaction begins, so an absent service fails with nothing started.
  auto fresh = TRY(required_service(write_services().ensure_section_fresh, "normalizeFilenames"));
  auto transaction = TRY(begin_transaction(context));
  RenumberResult renumbered;
  // Renumbering comes before the section is refreshed, so the projection is taken after the
  // chapters have their new names.
  if (renumber) renumbered = TRY(renumber_chapters(context, root, locale, pub, true));
  json::Value projection = TRY((*fresh)(context.connection, root, section, locale, pub));
  // The publication is bound on the same connection before the commit, so the binding is committed
  // together with the rescan's changes. The callers drop that row with release_database_row once
  // this has succeeded.
  TRY(pub.bind_database(context.connection.get()));
  TRY(transaction.commit());
  json::Object out;
  json::Array moves, missing;
  // Without renumbering, `renumbered` stays empty and both lists are empty; the reply then matters
  // only for its projection.
  for (const auto& chapter : renumbered.changed) {
    json::Object move;
    move.insert("from", json::Value(chapter.from_path));
    move.insert("to", json::Value(chapter.to_path));
    move.insert("contentHash", json::Value(chapter.content_hash));
    moves.push_back(json::Value(std::move(move)));
  }
  for (const auto& path : renumbered.missing) missing.push_back(json::Value(path + ": project_file_missing"));
  out.insert("moves", json::Value(std::move(moves)));
  out.insert("errors", json::Value(std::move(missing)));
  out.insert("projection", std::move(projection));
  return json::Value(std::move(out));
}

json::Value reply(size_t renamed, size_t skipped, json::Array errors, json::Array moves, json::Value projection) {
  json::Object out;
  out.insert("renamed", json::Value(static_cast<uint64_t>(renamed)));
  out.insert("skipped", json::Value(static_cast<uint64_t>(skipped)));
  out.insert("errors", json::Value(std::move(errors)));
  out.insert("moves", json::Value(std::move(moves)));
  out.insert("projection", std::move(projection));
  return json::Value(std::move(out));
}

[[gnu::noinline]] void add_error(json::Array& errors, std::string text) {
  errors.emplace_back(std::move(text));
}

// Gives "code:message", or the code alone when there is no message.
std::string error_line(const DataError& error) {
  return error.error_code + (error.message ? ":" + *error.message : std::string());
}

}  // namespace

Result<json::Value> normalize_file_names(ProjectContext& context, const std::string& root, const std::string& section,
                                         const std::string& locale) {
  // The cached titles are the work list for ordinary sections; for chapters only their number is
  // used, to work out how many were skipped.
  auto rows = TRY(load_section_titles(context.connection, section));
  // Chapters are renumbered together in a single publication, so a failure undoes the whole set
  // instead of keeping the renames before it.
  if (section == "chapters") {
    Publication pub = TRY(Publication::open(root));
    auto done = rescan(context, root, section, locale, pub, true);
    if (!done) {
      // The failure is returned only after the abort, and the outcome of the abort goes into the
      // error with it.
      auto undone = Publication::abort(std::move(pub));
      return fail(recovery_failed_error(std::move(done).error(), undone, "normalize_documents_recovery_failed"));
    }
    auto warnings = Publication::release_database_row(std::move(pub), context.connection.get());
    // The database commit has already gone through here, so the failure is reported as a change
    // that may have happened and the publication is not aborted.
    if (!warnings) return fail(mutation_may_have_occurred(std::move(warnings).error()));
    // rescan puts these keys in each successful reply, so they are read without a null check.
    json::Array moves = *done->get("moves")->as_array();
    json::Array errors = *done->get("errors")->as_array();
    // The sizes are taken before the arrays are moved into the reply.
    size_t changed = moves.size(), missing = errors.size();
    // With 10 rows, 3 moves and 1 missing file, 6 are skipped. The comparison keeps the unsigned
    // subtraction from wrapping when the moves and missing files outnumber the cached rows.
    size_t skipped = rows.size() > changed + missing ? rows.size() - changed - missing : 0;
    return reply(changed, skipped, std::move(errors), std::move(moves),
                 with_warnings(*done->get("projection"), std::move(*warnings)));
  }

  json::Array errors, moves;
  size_t skipped = 0;
  const std::string folder_name = TRY(section_folder(section));
  const SyncDocumentAfterWrite& sync = installed_document_sync();
  // Checked before the loop, so a missing sync service is refused before any file is renamed.
  if (!sync) return fail(unsupported_operation("source", "fileMutation.normalizeFilenames"));
  for (const TitleRow& row : rows) {
    // A read that fails ends the whole request, while a file that is not there only adds an error
    // line and the loop goes on.
    auto document = TRY(read_document(root, row.filename, section));
    if (!document) {
      add_error(errors, row.filename + ": project_file_missing");
      continue;
    }
    std::optional<std::string_view> volume;
    if (document->volume_path) volume = *document->volume_path;
    std::string folder = TRY(section_path(root, section, volume));
    // The empty object stands in for the front matter, so the name is built from the cached title
    // without a number label. The present file name is passed along, and a result equal to it
    // means there is nothing to rename.
    std::string name =
        TRY(free_path_segment(folder, chapter_file_name(json::Value(json::Object()), row.title), document->filename));
    if (name == document->filename) {
      ++skipped;
      continue;
    }
    // The new path is checked before a publication is opened, so a refusal here leaves nothing to
    // abort.
    std::string to_path = TRY(check_path_segment(folder_name, volume, name));
    Publication pub = TRY(Publication::open(root));
    // The file is renamed first, then the search paths and the synced document follow in one
    // transaction. The lambda gathers every failure into one result, and its transaction has gone
    // out of scope by the time the abort below runs.
    auto moved = [&]() -> Result<void> {
      TRY(rename_section_file(root, section, document->volume_path, document->filename, name, locale, pub));
      auto transaction = TRY(begin_transaction(context));
      TRY(update_search_paths(context.connection, section, {PathMove{row.id, to_path, document->volume_path}}));
      TRY(sync(context.connection, root, section, to_path, locale, pub, nullptr, nullptr));
      TRY(pub.bind_database(context.connection.get()));
      TRY(transaction.commit());
      return {};
    }();
    if (!moved) {
      auto undone = Publication::abort(std::move(pub));
      DataError error = recovery_failed_error(std::move(moved).error(), undone, "normalize_document_recovery_failed");
      // Only this document is given up: its publication is aborted, the error is listed and the
      // next row is tried.
      add_error(errors, document->filename + ": " + error_line(error));
      continue;
    }
    auto committed = Publication::release_database_row(std::move(pub), context.connection.get());
    // Unlike the failure above, this one ends the request, because the rename is already committed
    // and can't be listed as undone.
    if (!committed) return fail(mutation_may_have_occurred(std::move(committed).error()));
    json::Object move;
    move.insert("from", json::Value(row.filename));
    move.insert("to", json::Value(to_path));
    // The hash comes from the cached row; it is not taken again from the renamed file.
    move.insert("contentHash", json::Value(row.content_hash));
    moves.push_back(json::Value(std::move(move)));
  }
  // Runs even when no file was renamed, since the reply needs a projection. A failure here returns
  // an error, but the renames committed in the loop stay.
  Publication pub = TRY(Publication::open(root));
  auto done = rescan(context, root, section, locale, pub, false);
  if (!done) {
    auto undone = Publication::abort(std::move(pub));
    return fail(recovery_failed_error(std::move(done).error(), undone, "normalize_documents_recovery_failed"));
  }
  auto warnings = Publication::release_database_row(std::move(pub), context.connection.get());
  if (!warnings) return fail(mutation_may_have_occurred(std::move(warnings).error()));
  size_t renamed = moves.size();
  return reply(renamed, skipped, std::move(errors), std::move(moves),
               with_warnings(*done->get("projection"), std::move(*warnings)));
}

}  // namespace data::file_mutation
