// Checks a vectors scope whole before anything is made on disk, opens and keeps a session's
// stores by scope, and settles a superseded generation of the project's derived vectors only
// for a request holding that folder's vector lock alone.
#include "vector/vector_scope.h"

#include "base/project_files.h"
#include "base/shared_read_mode.h"
#include "file_write/errors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/utf8.h"
#include "file_write/probe.h"
#include "models/project_vectors.h"
#include "session/scope.h"
#include "vector_store/table.h"

namespace data::vector {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxTableNameBytes = 128;
constexpr size_t kMaxModelUnits = 200;

// Compares only the last three path components and touches no disk, so the same folder reached
// under another name does not match. A trailing slash leaves an empty file name and does not match
// either.
bool is_project_vector_layout(const fs::path& directory) {
  fs::path indexes = directory.parent_path();
  return directory.filename() == "lancedb" && indexes.filename() == "indexes" &&
         indexes.parent_path().filename() == project_files::kWorkspaceRoot;
}

// Two absent spaces count as equal; an absent one differs from a present one.
bool same_space(const std::optional<request::EmbeddingSpace>& a, const std::optional<request::EmbeddingSpace>& b) {
  return a == b;
}

}  // namespace

// The view points into the scope's own string when it names a table, so it must not outlive the
// scope.
std::string_view effective_table_name(const request::DataScope::Vectors& scope) {
  return scope.table_name ? std::string_view(*scope.table_name) : kDefaultTableName;
}

Result<void> check_vectors_scope(const request::DataScope::Vectors& scope) {
  const std::string& directory = scope.directory;
  std::string_view name = effective_table_name(scope);
  if (directory.empty() || directory.front() != '/' || name.size() > kMaxTableNameBytes) {
    return fail(vector_store::input_invalid_error());
  }
  if (!vector_store::is_table_name(name)) return fail(vector_store::input_invalid_error());
  if (scope.embedding) {
    // Counted in UTF-16 units, not bytes: a character outside the basic plane takes two, so 100 of
    // them just fit and 101 (202 units) are refused.
    size_t units = utf8::utf16_length(scope.embedding->model);
    if (units < 1 || units > kMaxModelUnits) return fail(vector_store::input_invalid_error());
    if (scope.embedding->dim < 1 || scope.embedding->dim > vector_store::kMaxDim) {
      return fail(vector_store::input_invalid_error());
    }
  }
  if (!utf8::is_valid(directory)) return fail(vector_store::input_invalid_error());
  return {};
}

Result<void> validate_vector_directory(const std::string& directory) {
  fs::path path(directory);
  // Refuses "/" (its own parent), a bare relative name such as "store" (no parent) and a path
  // ending in a slash (no file name).
  if (!path.has_parent_path() || path.parent_path() == path || !path.has_filename()) {
    return fail(vector_store::input_invalid_error());
  }
  if (is_project_vector_layout(path)) {
    const std::string indexes = path.parent_path().string();
    // The parent is made first and the store directory only after settling, so settling sees
    // whether "lancedb" was really there and not a fresh empty folder.
    TRY(file_write::create_private_dirs(indexes, true));
    // Readers hold the folder's lock shared: settling is left to a request that holds it alone.
    if (shared_read_mode() && fs::exists(path.parent_path() / "lancedb.previous")) {
      return fail(std::string(file_write::kSharedReadWriteRefused));
    }
    TRY(project_vectors::settle_interrupted_swap(indexes));
  }
  TRY(file_write::create_private_dirs(directory, true));
  return {};
}

Result<VectorContext> open_store(const request::DataScope::Vectors& scope) {
  TRY(check_vectors_scope(scope));
  TRY(validate_vector_directory(scope.directory));
  // The store keeps no connection of its own: reaching the directory is the connection, and
  // every read opens the newest committed state.
  int fd = ::open(scope.directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // O_DIRECTORY and O_NOFOLLOW make the open fail when the last component is a plain file or a
  // symbolic link.
  if (fd < 0) return fail(vector_store::storage_unavailable("open_table", std::strerror(errno)));
  ::close(fd);
  // No table is opened here; open_chunk_table does that on first need.
  return VectorContext{scope, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}

Result<VectorContext*> open_vector_context(SessionState& session, const request::DataScope& scope) {
  const auto* vectors = std::get_if<request::DataScope::Vectors>(&scope.value);
  if (vectors == nullptr) return fail(std::string(kVectorScopeRequired));
  TRY(check_vectors_scope(*vectors));
  std::string key = TRY(scope::canonical_store_path({scope::ScopeKind::Vectors, vectors->directory}));
  return open_vector_context(session, *vectors, key);
}

// `key` must be the canonical path of the scope's directory. The session's map owns the context,
// so the returned pointer dies when the entry is erased, which a later call with another embedding
// space or table name does.
Result<VectorContext*> open_vector_context(SessionState& session, const request::DataScope::Vectors& scope,
                                           const std::string& key) {
  TRY(check_vectors_scope(scope));
  TRY(validate_vector_directory(scope.directory));
  auto found = session.vector_contexts.find(key);
  if (found != session.vector_contexts.end()) {
    const request::DataScope::Vectors& cached = found->second->scope;
    // Table names are compared as given, not as resolved: a scope naming the default table
    // explicitly and one naming none replace each other's context.
    if (same_space(cached.embedding, scope.embedding) && cached.table_name == scope.table_name) {
      return found->second.get();
    }
    // Dropped before the new store is opened, so a failure below leaves the key with no context.
    session.vector_contexts.erase(found);
  }
  request::DataScope::Vectors canonical = scope;
  canonical.directory = key;
  auto context = std::make_unique<VectorContext>(TRY(open_store(canonical)));
  // Moving the unique_ptr into the map does not move the context, so this pointer stays valid.
  VectorContext* out = context.get();
  session.vector_contexts.emplace(key, std::move(context));
  return out;
}

void close_vector_context(SessionState& session, const std::string& key) { session.vector_contexts.erase(key); }

Result<vector_store::EmbeddingSpace> require_embedding_space(const VectorContext& context) {
  if (!context.scope.embedding) return fail(vector_store::input_invalid_error());
  // The narrowing cast loses nothing for a scope that passed check_vectors_scope, which bounds the
  // dimension.
  return vector_store::EmbeddingSpace{context.scope.embedding->model,
                                      static_cast<uint32_t>(context.scope.embedding->dim)};
}

// Probes the folder on every call and reuses the cached table only while its identity still
// matches. The result points into the context and is invalid once the table is reset.
Result<vector_store::Table*> open_chunk_table(VectorContext& context, bool check) {
  const std::string& directory = context.scope.directory;
  std::string_view name = effective_table_name(context.scope);
  std::optional<FileIdentity> identity = TRY(vector_store::probe_table(directory, name));
  // A vanished folder probes as none, which also differs from the stored identity. All four fields
  // go together, since the verified version and the kept listing describe the old table.
  if (context.table && (context.table_identity != identity || !context.table->connected())) {
    context.table.reset();
    context.table_identity.reset();
    context.verified_version.reset();
    context.kept_listing.reset();
  }
  if (!context.table) {
    // A missing table is a success holding null, so callers must test the pointer. It also returns
    // before `check`, so a context without an embedding space does not fail here.
    if (!identity) return static_cast<vector_store::Table*>(nullptr);
    std::optional<vector_store::Table> opened = TRY(vector_store::Table::open(directory, name));
    if (!opened) return static_cast<vector_store::Table*>(nullptr);
    // Taken from the table actually opened, not from the earlier probe, so a folder swapped
    // between the two is not recorded under the wrong identity.
    context.table_identity = opened->identity();
    context.table = std::move(*opened);
    context.verified_version.reset();
  }
  if (check) {
    vector_store::EmbeddingSpace space = TRY(require_embedding_space(context));
    TRY(vector_store::check_table(*context.table, space, context.verified_version));
  }
  return &*context.table;
}

}  // namespace data::vector
