// The reference checks of a field change (an avatar is a regular file of the section's folder,
// a scene's parents lead to existing scenes without a cycle) and the search-path moves of
// renamed documents in the index and cache tables.
#include "file_mutation/field_references.h"

#include <set>

#include "base/cancel.h"
#include "file_mutation/document_read.h"
#include "file_mutation/section_paths.h"
#include "file_mutation/section_cache.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"

namespace data::file_mutation {
namespace {

// Absent, not a string and empty all come back as null, so callers treat each of them as "no
// reference". The pointer is borrowed from `fields`; copy the string if it must outlive them.
const std::string* nonempty_string(const json::Value& fields, std::string_view key) {
  const json::Value* v = fields.get(key);
  const std::string* s = v ? v->as_string() : nullptr;
  return s != nullptr && !s->empty() ? s : nullptr;
}

// A missing member is compared as a default json::Value, so a key absent on both sides, or absent
// `previous` fields and an absent key, count as unchanged.
bool same_member(const json::Value& a, const json::Value* b, std::string_view key) {
  const json::Value* x = a.get(key);
  const json::Value* y = b ? b->get(key) : nullptr;
  json::Value nx = x ? *x : json::Value(), ny = y ? *y : json::Value();
  return nx == ny;
}

Result<void> check_avatar(std::string_view root, std::string_view section, const json::Value& front_matter,
                          const json::Value* previous) {
  const std::string* avatar = nonempty_string(front_matter, "avatar");
  if (avatar == nullptr) return {};
  std::string rel = TRY(section_folder(section)) + "/" + *avatar;
  for (char& c : rel)
    if (c == '\\') c = '/';
  auto path = resolve_project_relative_path(root, rel, true);
  if (!path) return fail(DataError::rewrap(kInvalidImageTarget, std::move(path).error()));
  // The path's form is checked on every call, but an unchanged avatar is not required to exist. An
  // image deleted earlier therefore does not block a change to some other field.
  if (previous != nullptr && same_member(front_matter, previous, "avatar")) return {};
  if (!TRY(file_write::probe_path(*path))) return fail(std::string("not_found"));
  auto identity = file_write::regular_file_identity(*path);
  if (!identity) return fail(std::string(kInvalidImageTarget));
  // Covers a file that disappears between the probe above and this second look.
  if (!*identity) return fail(std::string("not_found"));
  return {};
}

// Follows parentLocation upwards until a scene has none. With document A set to parent B, and B's
// parent being A, `visited` starts as {A}, takes B, then refuses A: a cycle. Without a document id
// the walk still ends, because a repeated ancestor is refused too.
Result<void> check_scene_parents(sqlite::Connection& connection, std::string_view root,
                                 const json::Value& front_matter, const json::Value* previous,
                                 const std::optional<std::string>& document_id) {
  bool moved = previous == nullptr || !same_member(front_matter, previous, "parentLocation");
  std::set<std::string> visited;
  if (document_id) visited.insert(*document_id);
  const std::string* first = nonempty_string(front_matter, "parentLocation");
  std::optional<std::string> link = first ? std::optional<std::string>(*first) : std::nullopt;
  while (link) {
    if (!visited.insert(*link).second) return fail(std::string(kSceneParentCycle));
    auto row = TRY(cache_row(connection, "scene", *link));
    // A missing ancestor at any height fails the change only when this scene's own parent is new
    // or changed; an old broken link is tolerated so that other fields can still be saved.
    if (!row) {
      if (moved) return fail(std::string(kSceneParentNotFound));
      return {};
    }
    // The cache row only supplies the file name; the next link is read from the file's own front
    // matter. If the file is gone, the walk ends here without an error.
    auto parent = TRY(read_document(root, row->filename, "scene"));
    const std::string* next = parent ? nonempty_string(parent->frontmatter, "parentLocation") : nullptr;
    link = next ? std::optional<std::string>(*next) : std::nullopt;
  }
  return {};
}

}  // namespace

Result<void> check_field_references(sqlite::Connection& connection, std::string_view root, std::string_view section,
                                    const json::Value& front_matter, const json::Value* previous,
                                    const std::optional<std::string>& document_id) {
  if (section != "scene" && section != "characters") return {};
  TRY(check_avatar(root, section, front_matter, previous));
  if (section == "scene") TRY(check_scene_parents(connection, root, front_matter, previous, document_id));
  return {};
}

namespace {

// Moves each document in list order: clears the destination in both tables, updates the cache row,
// then the index rows. With `deferred` set, index rows are handed back instead of written where
// that is possible.
Result<void> move_search_paths(sqlite::Connection& connection, std::string_view section,
                               const std::vector<PathMove>& moves, DeferredSearchRows* deferred) {
  std::set<std::string_view> destinations;
  if (deferred != nullptr)
    for (const PathMove& move : moves) destinations.insert(move.relative_path);
  for (const PathMove& move : moves) {
    // A cancellation or failure here leaves the earlier moves applied, so the caller needs a
    // transaction to undo them.
    TRY(cancel::check_canceled());
    std::string folder = TRY(section_folder(section));
    const std::string& path = move.relative_path;
    bool inside = path.starts_with(folder + "/");
    // Walks the segments, because the prefix test alone would accept "s/../x.md". The last segment
    // has no slash after it and is checked before the loop ends.
    for (size_t start = 0; inside;) {
      size_t slash = path.find('/', start);
      std::string_view segment = std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos
                                                                                                  : slash - start);
      if (segment == "." || segment == "..") inside = false;
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    if (!inside) return fail(std::string(error_codes::kInvalidProjectRelativePath));
    std::string table(TRY(cache_table_for_section(section)));
    // Another document's row still claiming this file name is removed before the update below
    // assigns it. The table name is joined in because SQLite cannot bind identifiers.
    TRY(sqlite::execute_with_values(connection, "DELETE FROM " + table + " WHERE filename=? AND id<>?",
                                    {SqlValue(path), SqlValue(move.document_id)}));
    {
      // Looks rows up by path in the FTS content table, where c2 holds the path, but deletes
      // through the FTS table so that the index terms go as well. The row ids are collected first,
      // so nothing is deleted while the query is still stepping.
      auto st = TRY(connection.prepare("SELECT id FROM search_index_fts_content WHERE c2=?"));
      TRY(sqlite::bind_values(st, {SqlValue(path)}));
      auto rows = TRY(sqlite::collect_rows(st, [](const sqlite::Statement& s) { return s.column_int64(0); }));
      for (int64_t rowid : rows)
        TRY(sqlite::execute_with_values(connection, "DELETE FROM search_index_fts WHERE rowid=?", {SqlValue(rowid)}));
    }
    SqlValue volume = move.volume_name ? SqlValue(*move.volume_name) : SqlValue(SqlNull{});
    TRY(sqlite::execute_with_values(connection, "UPDATE " + table + " SET filename=?,volume_name=? WHERE id=?",
                                    {SqlValue(path), std::move(volume), SqlValue(move.document_id)}));
    // The index stores "chapter" where the section is called "chapters"; without this mapping a
    // chapter's rows would not be found.
    std::string index_section = section == "chapters" ? "chapter" : std::string(section);
    if (deferred != nullptr) {
      auto st = TRY(connection.prepare("SELECT id,c2 FROM search_index_fts_content WHERE c0=? AND c1=?"));
      TRY(sqlite::bind_values(st, {SqlValue(index_section), SqlValue(move.document_id)}));
      std::vector<DeferredSearchRow> rows;
      // Rows may wait only if their old path is no move's destination. Take B moving b to c, then
      // A moving a to b: B's row, left at b, would be deleted when A's move clears b, so it is
      // written at once. A's row at a can wait.
      bool apart = true;
      while (TRY(st.step())) {
        DeferredSearchRow row{TRY(st.column_int64(0)), index_section, move.document_id, TRY(st.column_text(1))};
        apart = apart && !destinations.contains(row.relative_path);
        rows.push_back(std::move(row));
      }
      // All of a document's rows are deferred or none are. They are keyed by the new path and
      // still carry the old one in the index until the caller deals with them.
      if (apart) {
        if (!rows.empty()) (*deferred)[path] = std::move(rows);
        continue;
      }
      for (const DeferredSearchRow& row : rows)
        TRY(sqlite::execute_with_values(connection, "UPDATE search_index_fts SET relative_path=? WHERE rowid=?",
                                        {SqlValue(path), SqlValue(row.rowid)}));
      continue;
    }
    auto st = TRY(connection.prepare("SELECT id FROM search_index_fts_content WHERE c0=? AND c1=?"));
    TRY(sqlite::bind_values(st, {SqlValue(index_section), SqlValue(move.document_id)}));
    auto rows = TRY(sqlite::collect_rows(st, [](const sqlite::Statement& s) { return s.column_int64(0); }));
    for (int64_t rowid : rows)
      TRY(sqlite::execute_with_values(connection, "UPDATE search_index_fts SET relative_path=? WHERE rowid=?",
                                      {SqlValue(path), SqlValue(rowid)}));
  }
  return {};
}

}  // namespace

Result<void> update_search_paths(sqlite::Connection& connection, std::string_view section,
                                 const std::vector<PathMove>& moves) {
  return move_search_paths(connection, section, moves, nullptr);
}

Result<void> update_search_paths_before_sync(sqlite::Connection& connection, std::string_view section,
                                             const std::vector<PathMove>& moves, DeferredSearchRows& deferred) {
  // Entries from an earlier call are dropped first; after a failure the map may hold the rows of
  // the moves completed before it.
  deferred.clear();
  return move_search_paths(connection, section, moves, &deferred);
}

}  // namespace data::file_mutation
