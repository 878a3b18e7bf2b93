// Every command passes through run_command. Scope checks come before any lock is taken,
// so a refused request creates nothing; locks are released when the run ends, whatever
// its outcome (they are owned by guards on this frame).
#include "dispatch.h"

#include <chrono>
#include <filesystem>

#include "cancel.h"
#include "command_lock_plans.h"
#include "command_routes.h"
#include "database.h"
#include "family_routes.h"
#include "file_write/probe.h"
#include "file_write/publication_recovery.h"
#include "models.h"
#include "project_context.h"
#include "scope.h"
#include "source/action.h"
#include "source/router.h"

namespace data {
namespace {

using request::Command;
using request::DataScope;
using request::Family;

bool is_project(const DataScope& scope) { return std::holds_alternative<DataScope::Project>(scope.value); }
bool is_vectors(const DataScope& scope) { return std::holds_alternative<DataScope::Vectors>(scope.value); }

bool is_reference_window_operation(std::string_view operation) {
  return operation == "commitReferenceWindows" || operation == "finalizeReferenceWindows" ||
         operation == "inspectReferenceWindows" || operation == "planReferenceWindows";
}

DataError unsupported(const command_routes::ActionView& view) {
  std::string what = std::string(view.family);
  if (!view.operation.empty()) what += "." + std::string(view.operation);
  return DataError(std::string(kUnsupportedOperation), "the operation " + what + " is not available in this build");
}

// The scope each family takes, checked before any lock or store is touched.
Result<void> check_scope_for_command(const DataScope& scope, const Command& command,
                                     const command_routes::ActionView& view) {
  auto family = command.family();
  if (!family) return {};
  switch (*family) {
    case Family::Project:
    case Family::Source:
      if (!is_project(scope)) return fail("local_data_project_scope_required");
      break;
    case Family::Session:
      if (view.operation == "healthInspect") {
        if (!is_project(scope)) return fail("local_data_project_scope_required");
      } else if (!is_project(scope) && !std::holds_alternative<DataScope::Application>(scope.value)) {
        return fail("local_data_session_scope_required");
      }
      break;
    case Family::Diagnostics:
      if (!std::holds_alternative<DataScope::Diagnostics>(scope.value)) return fail("local_data_diagnostics_scope_required");
      break;
    case Family::Vector:
      if (!is_reference_window_operation(view.operation) && !is_vectors(scope)) {
        return fail("local_data_vector_scope_required");
      }
      break;
    case Family::Models:
    case Family::Database:
      break;
  }
  return {};
}

// Families whose handlers are part of this build. The others are refused up front with a
// clear error instead of a fake success, before anything is locked or created.
bool family_is_built(Family family) {
  const FamilyRoutes& routes = family_routes();
  switch (family) {
    case Family::Project: return static_cast<bool>(routes.project);
    case Family::Session: return static_cast<bool>(routes.session);
    case Family::Models: return static_cast<bool>(routes.models);
    case Family::Diagnostics: return static_cast<bool>(routes.diagnostics);
    case Family::Database: return static_cast<bool>(routes.database);
    case Family::Source: return request::registered_action_decoder(Family::Source) != nullptr;
    case Family::Vector: return false;
  }
  return false;
}

RunOutcome close_all(SessionState& session) {
  json::Array failures;
  auto contexts = std::move(session.project_contexts);
  session.project_contexts.clear();
  for (auto& [key, context] : contexts) {
    if (auto closed = close_project_context(std::move(*context)); !closed) {
      failures.push_back(closed.error().to_value());
    }
  }
  if (failures.empty()) return json::Value();
  json::Object details;
  details.insert("failures", json::Value(std::move(failures)));
  return std::unexpected(DataError("local_data_close_failed", std::nullopt, json::Value(std::move(details))));
}

RunOutcome close_scope(SessionState& session, const ScopePaths& paths) {
  auto found = session.project_contexts.find(paths.store_key);
  if (found == session.project_contexts.end()) return json::Value();
  auto context = std::move(found->second);
  session.project_contexts.erase(found);
  TRY(close_project_context(std::move(*context)));
  return json::Value();
}

// Source actions: the project's store is opened only for the actions that work on it; the
// others get the project root. The deletions of reference works are served at this level.
RunOutcome route_source(SessionState& session, const DataScope& scope, const ScopePaths& paths,
                        const request::FamilyAction& action, const command_routes::ActionView& view) {
  const source::SourceAction* decoded = source::source_action_of(action);
  if (decoded == nullptr || !paths.root) return std::unexpected(unsupported(view));
  switch (source::route_of(*decoded)) {
    case source::Route::WithStore: {
      ProjectContext* context = TRY(open_project_context(session, scope, paths, false));
      return source::dispatch_with_context(*context, *decoded);
    }
    case source::Route::WithoutStore: return source::dispatch_without_context(*paths.root, *decoded);
    case source::Route::Plain: return std::unexpected(invalid_request_data_error());
    case source::Route::CommandLevel: break;
  }
  return std::unexpected(unsupported(view));
}

RunOutcome route(SessionState& session, const DataScope& scope, const ScopePaths& paths, const Command& command,
                 const command_routes::ActionView& view) {
  if (const auto* open = std::get_if<Command::Open>(&command.value)) {
    if (is_vectors(scope)) return std::unexpected(unsupported({"vector", "open", nullptr}));
    TRY(open_project_context(session, scope, paths, open->create_if_missing));
    return json::Value();
  }
  if (std::holds_alternative<Command::Close>(command.value)) return close_scope(session, paths);
  const FamilyRoutes& routes = family_routes();
  const request::FamilyAction& action = *command.action();
  auto with_context = [&](const FamilyRoutes::ContextHandler& handler) -> RunOutcome {
    ProjectContext* context = TRY(open_project_context(session, scope, paths, false));
    return handler(*context, scope, action);
  };
  switch (*command.family()) {
    case Family::Project: return with_context(routes.project);
    case Family::Session: return with_context(routes.session);
    case Family::Models:
      // Publishing a rebuild replaces the vector store and opens the project itself.
      if (view.operation == "publishProjectVectorRebuild") {
        return models::run_publish_project_vector_rebuild(session, scope, action);
      }
      return with_context(routes.models);
    case Family::Diagnostics: return with_context(routes.diagnostics);
    case Family::Database: return routes.database(session, scope, action);
    case Family::Source: return route_source(session, scope, paths, action, view);
    case Family::Vector: break;
  }
  return std::unexpected(unsupported(view));
}

// Path checks of a project scope that need no lock: the host's path is valid, and the
// database file (when present) and its companions are regular single-link files. They run
// before the lock step so that a refused request leaves nothing behind. `open` with
// createIfMissing creates the missing project folder (mode 0700) here, before the lock
// step needs it.
Result<void> check_project_paths(const DataScope& scope, const Command& command) {
  if (!is_project(scope)) return {};
  const std::string& path = std::get<DataScope::Project>(scope.value).database_path;
  std::filesystem::path database(path);
  if (database.parent_path().empty() || !database.has_filename()) return fail("local_data_scope_invalid");
  const auto* open = std::get_if<Command::Open>(&command.value);
  bool create = open != nullptr && open->create_if_missing;
  if (create) TRY(file_write::create_private_dirs(database.parent_path().string(), true));
  // A missing file (or folder) is fine here; opening decides what it means.
  TRY(database::check_database_companions(database));
  return {};
}

// Commands that work on the project database and may not create it.
bool needs_existing_project_database(const Command& command, const command_routes::ActionView& view) {
  if (const auto* open = std::get_if<Command::Open>(&command.value)) return !open->create_if_missing;
  auto family = command.family();
  if (!family) return false;
  switch (*family) {
    case Family::Project:
    case Family::Models: return true;
    case Family::Session: return view.operation != "healthInspect";
    case Family::Source: return command_routes::command_needs_project_context(view);
    case Family::Database:
    case Family::Diagnostics:
    case Family::Vector: return false;
  }
  return false;
}

// A project whose database file is missing is not opened by a command that may not create
// it: the answer comes before the lock step, which would create the workspace, its lock file
// and the project-open lease. Likewise a project without a workspace has no open lease to
// find, so "openAnywhere" answers false without creating one. None when the command runs.
Result<std::optional<json::Value>> answer_for_absent_project(const DataScope& scope, const Command& command,
                                                             const command_routes::ActionView& view) {
  using Answer = std::optional<json::Value>;
  if (!is_project(scope)) return Answer();
  std::filesystem::path database(std::get<DataScope::Project>(scope.value).database_path);
  if (view.family == "database" && view.operation == "openAnywhere") {
    auto workspace = TRY(file_write::probe_identity((database.parent_path() / ".fablewick-workspace").string()));
    if (!workspace) return Answer(json::Value(false));
    return Answer();
  }
  if (!needs_existing_project_database(command, view)) return Answer();
  if (!TRY(file_write::check_ancestors(database.string()))) return fail("project_database_file_missing");
  if (!TRY(file_write::regular_file_identity(database.string()))) return fail("project_database_file_missing");
  return Answer();
}

}  // namespace

Result<void> prepare_contexts_for_command(SessionState& session, const DataScope& scope, const ScopePaths& paths,
                                          const Command& command) {
  bool is_close = std::holds_alternative<Command::Close>(command.value);
  if (!is_close) TRY(drop_stale_project_context(session, paths.store_key));
  for (auto& [key, context] : session.project_contexts) {
    if (context->query_only) TRY(set_query_only(*context, false));
  }
  auto view = action_view(command);
  if (is_close || view.family == "database" || (view.family == "session" && view.operation == "healthInspect")) {
    return {};
  }
  const auto& root = paths.root;
  if (!root) return {};
  auto pending = TRY(publication::inspect_pending_publications(*root));
  if (pending.empty()) return {};
  // Bring the project to a consistent state before the command runs: every unfinished
  // publication is completed or rolled back, bound to the project database or not.
  sqlite3* db = nullptr;
  ProjectContext* context = nullptr;
  if (is_project(scope)) {
    context = TRY(open_project_context(session, scope, paths, false));
    db = context->connection.get();
  }
  TRY(publication::recover_publications(*root, db));
  if (context != nullptr) TRY(purge_orphan_publication_rows(*context));
  return {};
}

namespace {

constexpr uint64_t kMaxVectorDim = 8192;
constexpr size_t kMaxPayloadRecords = 10'000;

// Whether the payload can be cut into the chunk records: at most 10,000 records, each
// declaring an "embeddingDim" of 1 to 8,192 and carrying no vector of its own (an empty
// "vector" is the placeholder), the declared dimensions summing to the payload's length.
bool payload_fits_records(const json::Value* chunks, size_t count) {
  const json::Array* records = chunks ? chunks->as_array() : nullptr;
  if (records == nullptr || records->size() > kMaxPayloadRecords) return false;
  uint64_t total = 0;
  for (const json::Value& record : *records) {
    const json::Value* dim = record.get("embeddingDim");
    std::optional<uint64_t> n = dim ? dim->as_u64() : std::nullopt;
    if (!n || *n < 1 || *n > kMaxVectorDim) return false;
    if (const json::Value* vector = record.get("vector")) {
      const json::Array* values = vector->as_array();
      if (values == nullptr || !values->empty()) return false;
    }
    total += *n;
  }
  return total == count;
}

// The query of a similarity search: no values in the JSON, and as many in the payload as
// the input's "embeddingDim" (else the scope's embedding) says, 1 to 8,192.
bool payload_fits_query(const json::Value* input, const DataScope::Vectors& scope, size_t count) {
  if (input == nullptr) return false;
  if (const json::Value* vector = input->get("vector")) {
    const json::Array* values = vector->as_array();
    if (values == nullptr || !values->empty()) return false;
  }
  std::optional<uint64_t> expected;
  if (const json::Value* dim = input->get("embeddingDim"); dim && !dim->is_null()) {
    expected = dim->as_u64();
    if (!expected) return false;
  } else if (scope.embedding) {
    expected = scope.embedding->dim;
  } else {
    return false;
  }
  return *expected == count && count >= 1 && count <= kMaxVectorDim;
}

}  // namespace

Result<void> attach_vector_payload(request::Request& request, std::span<const float> embeddings) {
  auto view = action_view(request.command);
  if (view.family != "vector" || !request.scope || !is_vectors(*request.scope)) {
    return std::unexpected(invalid_request_data_error());
  }
  // The payload is checked against the request before anything is routed; only a payload
  // that fits reaches the operation (which this build does not serve).
  const auto& vectors = std::get<DataScope::Vectors>(request.scope->value);
  const size_t count = embeddings.size();
  bool fits = false;
  if (view.operation == "upsertChunks") {
    fits = view.input && payload_fits_records(view.input->get("chunks"), count);
  } else if (view.operation == "commitReferenceWindows") {
    const json::Value* mutation = view.input ? view.input->get("mutation") : nullptr;
    const json::Value* upsert = mutation ? mutation->get("upsert") : nullptr;
    fits = upsert && !upsert->is_null() && payload_fits_records(upsert->get("chunks"), count);
  } else if (view.operation == "searchSimilarChunks") {
    fits = payload_fits_query(view.input, vectors, count);
  }
  if (!fits) return std::unexpected(invalid_request_data_error());
  return std::unexpected(unsupported(view));
}

RunOutcome run_command(SessionState& session, request::Request req) {
  session.shared_read_used = false;
  const Command& command = req.command;
  if (std::holds_alternative<Command::CloseAll>(command.value)) {
    if (req.scope) return std::unexpected(invalid_request_data_error());
    return close_all(session);
  }
  auto view = action_view(command);
  if (command_routes::is_scope_free_source_action(view)) {
    if (req.scope) return std::unexpected(invalid_request_data_error());
    const source::SourceAction* decoded = source::source_action_of(*command.action());
    if (decoded == nullptr) return std::unexpected(unsupported(view));
    return source::dispatch_plain_action(*decoded);
  }
  if (!req.scope) return fail("local_data_scope_required");
  const DataScope& scope = *req.scope;
  TRY(check_scope_for_command(scope, command, view));
  ScopePaths paths = TRY(session_scope_paths(session, scope));
  TRY(check_project_paths(scope, command));
  if (auto family = command.family(); family && !family_is_built(*family)) return std::unexpected(unsupported(view));
  if (auto answer = TRY(answer_for_absent_project(scope, command, view))) return std::move(*answer);

  using Clock = std::chrono::steady_clock;
  auto started = Clock::now();
  auto shared = TRY(acquire_shared_read(session, scope, paths, command));
  session.lock_wait += Clock::now() - started;
  std::optional<CommandLocks> exclusive;
  if (shared) {
    TRY(cancel::check_canceled());
    if (auto found = session.project_contexts.find(shared->store_key()); found != session.project_contexts.end()) {
      TRY(set_query_only(*found->second, true));
    }
    session.shared_read_used = true;
  } else {
    started = Clock::now();
    auto locks = acquire_command_locks(scope, paths, command);
    if (!locks) return std::unexpected(command_locks::map_lock_error(std::move(locks).error()));
    session.lock_wait += Clock::now() - started;
    exclusive = std::move(*locks);
    TRY(cancel::check_canceled());
    TRY(prepare_contexts_for_command(session, scope, paths, command));
  }
  return route(session, scope, paths, command, view);
}

}  // namespace data
