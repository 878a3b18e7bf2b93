// The project's own chunk store: its scope, the check that a vectors scope names it (or a
// staged rebuild where allowed), and the deletion of chunks derived from project content or a
// reference work. A store never made is not made here.
#include "vector/project_vector_chunks.h"

#include <filesystem>

#include "base/data_error.h"
#include "file_write/probe.h"
#include "models/project_vectors.h"
#include "session/command_lock_plans.h"
#include "session/scope.h"
#include "vector/vector_executor.h"
#include "vector/vector_scope.h"

namespace data::vector {
namespace {

namespace fs = std::filesystem;


}  // namespace

// The path is joined as text, without touching the disk or resolving links. For root "/p" and a
// database "/p/x.db" it is spelled just as checked_store_directory derives it, which lets that
// check resolve one path for both.
request::DataScope project_chunk_store_scope(const std::string& root) {
  request::DataScope scope;
  scope.value = request::DataScope::Vectors{(fs::path(root) / scope::kWorkspaceDirName / scope::kVectorStoreDir).string(),
                                            std::nullopt, std::nullopt};
  return scope;
}

namespace {

// The canonical directory of V once it passed validate_project_vector_scope's check.
Result<std::string> checked_store_directory(const request::DataScope& project, const request::DataScope& vectors,
                                            bool allow_rebuild) {
  // The project scope is judged first, so when both scopes are wrong the caller gets the project
  // error.
  const auto* p = std::get_if<request::DataScope::Project>(&project.value);
  if (p == nullptr) return fail(std::string(error_codes::kProjectScopeRequired));
  const auto* v = std::get_if<request::DataScope::Vectors>(&vectors.value);
  // A missing table name and the default name spelled out are both accepted; a different name is
  // refused even when the directory is right.
  if (v == nullptr || (v->table_name && *v->table_name != kDefaultTableName)) {
    return fail(std::string(kProjectVectorScopeInvalid));
  }
  fs::path database(p->database_path);
  // The store is found from the folder that holds the database, so both parts must be there:
  // "x.db" has no parent and "/p/" has no file name, and either is refused.
  if (database.parent_path().empty() || !database.has_filename()) return fail(std::string(error_codes::kProjectScopeRequired));
  const std::string named = (database.parent_path() / scope::kWorkspaceDirName / scope::kVectorStoreDir).string();
  std::string expected = TRY(scope::canonicalize_scope_path(named));
  // The scope names the store as the project does (the usual case): one walk resolves both.
  std::string directory = v->directory == named ? expected : TRY(scope::canonicalize_scope_path(v->directory));
  if (directory == expected) return directory;
  // The staging path depends on the embedding space, so a scope without a space can match the live
  // store alone, even when a rebuild is allowed.
  if (allow_rebuild && v->embedding) {
    auto paths = TRY(project_vectors::resolve_paths(p->database_path, *v->embedding));
    if (TRY(scope::canonicalize_scope_path(paths.staging)) == directory) return directory;
  }
  return fail(std::string(kProjectVectorScopeInvalid));
}

}  // namespace

Result<void> validate_project_vector_scope(const request::DataScope& project, const request::DataScope& vectors,
                                           bool allow_rebuild) {
  TRY(checked_store_directory(project, vectors, allow_rebuild));
  return {};
}

Result<ProjectVectorStore> resolve_project_vector_store(const request::DataScope& project,
                                                        const request::DataScope& vectors, bool allow_rebuild) {
  std::string directory = TRY(checked_store_directory(project, vectors, allow_rebuild));
  const auto& v = std::get<request::DataScope::Vectors>(vectors.value);
  // A scope without a space passes validate_project_vector_scope but stops here, because the
  // caller needs the space itself.
  if (!v.embedding) return fail(std::string(kProjectVectorScopeInvalid));
  return ProjectVectorStore{*v.embedding, std::move(directory)};
}

Result<request::EmbeddingSpace> resolve_project_vector_scope(const request::DataScope& project,
                                                             const request::DataScope& vectors, bool allow_rebuild) {
  return TRY(resolve_project_vector_store(project, vectors, allow_rebuild)).space;
}

Result<json::Value> delete_project_vector_chunks(SessionState& session, const request::DataScope& project,
                                                 const request::DataScope& vectors, const vector_store::Filter& filter,
                                                 bool allow_rebuild) {
  // Validation comes before the probes and the opening below, so a foreign directory is neither
  // inspected nor opened. Its canonical path is dropped here; the steps below use the directory as
  // the scope spells it.
  TRY(validate_project_vector_scope(project, vectors, allow_rebuild));
  auto deleted = [](uint64_t n) {
    json::Object o;
    o.insert("deleted", json::Value(n));
    return json::Value(std::move(o));
  };
  const std::string& directory = std::get<request::DataScope::Vectors>(vectors.value).directory;
  // A store that was never made is not made now; a live folder missing beside a previous
  // generation is one the opening below restores.
  if (!TRY(file_write::probe_identity(directory))) {
    fs::path path(directory);
    // With "lancedb" gone and "lancedb.previous" beside it, control goes on to
    // open_vector_context; with both gone the answer is 0. A directory of another name, such as a
    // staged store, gets no such fallback.
    bool restorable = path.filename() == "lancedb" &&
                      TRY(file_write::probe_identity((path.parent_path() / "lancedb.previous").string()));
    if (!restorable) return deleted(0);
  }
  std::optional<vector_store::Predicate> where = TRY(vector_store::build_filter(filter));
  // An empty predicate is an input error, so the delete below always has a condition to work with.
  if (!where) return fail(vector_store::input_invalid_error());
  VectorContext* context = TRY(open_vector_context(session, vectors));
  return deleted(TRY(delete_chunks(*context, *where, false)));
}

Result<void> delete_reference_work_vectors(SessionState& session, const request::DataScope& project,
                                           const std::string& root, const std::optional<std::string>& work_id) {
  const request::DataScope live = project_chunk_store_scope(root);
  // The scope was built from the root while the check derives its path from the project's
  // database, so this also proves that both name the same project folder before chunks are
  // removed.
  TRY(validate_project_vector_scope(project, live, false));
  const std::string& directory = std::get<request::DataScope::Vectors>(live.value).directory;
  fs::path path(directory);
  // The previous generation is probed only when the live folder is missing. If neither exists,
  // opening is skipped and no store is made, but the staged stores below are still handled.
  if (TRY(file_write::probe_identity(directory)) ||
      TRY(file_write::probe_identity((path.parent_path() / "lancedb.previous").string()))) {
    VectorContext* context = TRY(open_vector_context(session, live));
    TRY(delete_reference_window_chunks(*context, work_id));
  }
  // An error leaves the loop at once: stores handled earlier stay changed and later ones are not
  // reached, so a failed call may have done part of its work.
  for (const std::string& staged : TRY(list_rebuild_staging_dirs(root))) {
    // The session files its contexts under canonical directories, so the staged path is resolved
    // first; closing by the raw spelling could miss an open context. The close must precede the
    // opening below.
    std::string key = TRY(scope::canonicalize_scope_path(staged));
    close_vector_context(session, key);
    request::DataScope scope;
    scope.value = request::DataScope::Vectors{staged, std::nullopt, std::nullopt};
    VectorContext* context = TRY(open_vector_context(session, scope));
    TRY(delete_reference_window_chunks(*context, work_id));
  }
  return {};
}

}  // namespace data::vector
