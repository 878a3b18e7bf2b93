// The registry writes one statement per preference and one transaction per installation
// report (its read of installed_at and its upsert must not interleave with another report).
// The project embedding record is read and written inside one transaction per operation, so
// a concurrent switch from another connection cannot fall between the check and the write.
#include "models/models.h"

#include <algorithm>
#include <filesystem>

#include "decode/alternatives.h"
#include "store/database_recovery.h"
#include "request/family_action.h"
#include "file_write/probe.h"
#include "models/project_vectors.h"
#include "session/scope.h"
#include "session/vector_context.h"
#include "vector_store/table.h"
#include "session/project_context.h"
#include "base/utf8.h"
#include "base/shared_names.h"

namespace data::models {
namespace {

// Checks and runs the models actions: it validates input, reads or writes the registry tables and
// the project's embedding record, and replies in JSON. dispatch decodes the action, refuses a
// context of the wrong store kind and calls the function for the action's type; rebuild steps go
// on to project_vectors. Publishing has its own entry, run_publish_project_vector_rebuild, which
// must check the staged store and drop cached vector contexts before it opens the project and
// hands over to dispatch. The functions keep no state of their own; what lasts lies in the
// connection's tables and the session.
constexpr std::string_view kPreferenceModelIdInvalid = "local_model_preference_model_id_invalid";
constexpr std::string_view kPreferenceScopeInvalid = "local_model_preference_scope_invalid";
constexpr std::string_view kInstallationModelIdInvalid = "local_model_installation_model_id_invalid";
constexpr std::string_view kInstallationManifestInvalid = "local_model_installation_manifest_invalid";
// The comparison in set_preference is exact, so "Chat" is refused.
constexpr std::string_view kPreferenceScopes[] = {"chat", "image", "audio", "sound", "classify", "embedding", "ocr"};

using sqlite::Statement;

// A column holding anything but text, NULL included, becomes JSON null instead of an error.
// optional_integer does the same for integers.
json::Value optional_text(const Statement& row, int column) {
  SqlValue value = row.column_value(column);
  if (auto* text = std::get_if<std::string>(&value)) return json::Value(std::move(*text));
  return json::Value();
}

json::Value optional_integer(const Statement& row, int column) {
  SqlValue value = row.column_value(column);
  if (auto* n = std::get_if<std::int64_t>(&value)) return json::Value(static_cast<long long>(*n));
  return json::Value();
}

// The column numbers follow the SELECT list in read_installation, so the two must change together.
// Columns read with TRY fail the whole record when they cannot be read; the optional ones fall
// back to null.
sqlite::SqlResult<json::Value> installation_record(const Statement& row) {
  json::Object o;
  o.insert("modelId", TRY(row.column_text(0)));
  o.insert("assetId", optional_text(row, 1));
  o.insert("assetVersion", optional_text(row, 2));
  o.insert("variantId", optional_text(row, 3));
  o.insert("state", TRY(row.column_text(4)));
  o.insert("activeManifestDigest", optional_text(row, 5));
  o.insert("stagedManifestDigest", optional_text(row, 6));
  o.insert("root", TRY(row.column_text(7)));
  o.insert("readyBytes", static_cast<long long>(TRY(row.column_int64(8))));
  o.insert("totalBytes", static_cast<long long>(TRY(row.column_int64(9))));
  o.insert("installedAt", optional_integer(row, 10));
  o.insert("lastCheckedAt", static_cast<long long>(TRY(row.column_int64(11))));
  o.insert("lastError", optional_text(row, 12));
  return json::Value(std::move(o));
}

json::Value preference_record(std::string scope, std::string model_id, int64_t updated_at) {
  json::Object o;
  o.insert("scope", std::move(scope));
  o.insert("modelId", std::move(model_id));
  o.insert("updatedAt", static_cast<long long>(updated_at));
  return json::Value(std::move(o));
}

// The embedding checks below look up "modelId" in this record, so the key matters inside this file
// as well as to the caller.
json::Value embedding_record(std::string model_id, int64_t updated_at) {
  json::Object o;
  o.insert("modelId", std::move(model_id));
  o.insert("updatedAt", static_cast<long long>(updated_at));
  return json::Value(std::move(o));
}

// An absent text is stored as NULL, while an empty string stays an empty string.
SqlValue optional_sql(const std::optional<std::string>& text) {
  if (text) return SqlValue(*text);
  return SqlValue(SqlNull{});
}

// The installed_at of a model id: no row (nullopt), a row with NULL (engaged nullopt), or a value.
Result<std::optional<std::optional<int64_t>>> read_installed_at(sqlite::Connection& connection,
                                                                const std::string& model_id) {
  Statement query = TRY(connection.prepare("SELECT installed_at FROM local_model_installations WHERE model_id=?1"));
  TRY(sqlite::bind_values(query, {SqlValue(model_id)}));
  if (!TRY(query.step())) return std::optional<std::optional<int64_t>>();
  // NULL is tested before the integer read because SQLite's integer access gives 0 for NULL, which
  // would pass for a real time.
  if (query.column_type(0) == SQLITE_NULL) return std::optional<std::optional<int64_t>>(std::optional<int64_t>());
  return std::optional<std::optional<int64_t>>(std::optional<int64_t>(TRY(query.column_int64(0))));
}

// Rests on the order of the alternatives in Action: ReadProjectEmbedding, at index 4, is the first
// that needs the project store. An alternative inserted before it would shift this boundary.
bool is_project_operation(size_t index) { return index >= 4; }

}  // namespace

// The names must stand in the order of the enum, since record_installation also uses the enum
// value as an index into kInstallationStates when it writes the state.
decode::Status decode_installation_state(const json::Value& value, InstallationState& out) {
  return decode::enum_by_name(value, kInstallationStates, out);
}

decode::DecodeResult<Action> deserialize_models_action(const json::Value& action) {
  return decode::from_value<Action>(action);
}

void register_decoder() {
  request::register_action_decoder(request::Family::Models, &decode::as<std::any, Action>, kOperations);
}

Result<Action> action_of(const request::FamilyAction& action) { return family_action_as<Action>(action); }

Result<void> validate_model_id(std::string_view model_id, std::string_view error_code) {
  // Length is counted in UTF-16 units, not bytes or characters. A character beyond U+FFFF takes
  // two units, so 80 of them fit and 81 are refused.
  if (model_id.empty() || utf8::utf16_length(model_id) > 160) return fail(std::string(error_code));
  for (size_t i = 0; i < model_id.size();) {
    // Decoding whole characters matters here: "À" is the bytes C3 80, and a test on single bytes
    // would mistake 80 for a control character. The loop advances by the decoded length, not by
    // one.
    const utf8::Decoded d = utf8::decode(model_id, i);
    if (d.cp < 0x20 || (d.cp >= 0x7F && d.cp <= 0x9F)) return fail(std::string(error_code));
    i += d.len;
  }
  return {};
}

// The bound also keeps the later casts to int64_t lossless, so values must pass through here
// before they are cast and bound to SQL.
Result<void> check_timestamp(uint64_t value) {
  if (value > kMaxTimestamp) return fail(std::string(kTimestampInvalid));
  return {};
}

Result<json::Value> read_installation(sqlite::Connection& connection, const std::string& model_id) {
  Statement query = TRY(connection.prepare(
      "SELECT model_id,asset_id,asset_version,variant_id,state,active_manifest_digest,staged_manifest_digest,root,"
      "ready_bytes,total_bytes,installed_at,last_checked_at,last_error FROM local_model_installations "
      "WHERE model_id=?1"));
  TRY(sqlite::bind_values(query, {SqlValue(model_id)}));
  // A model that was never recorded gives JSON null, not an error.
  if (!TRY(query.step())) return json::Value();
  return TRY(installation_record(query));
}

// Sorting by scope makes the order of the reply repeatable. An empty table gives an empty array.
Result<json::Value> list_preferences(sqlite::Connection& connection) {
  Statement query = TRY(connection.prepare("SELECT scope,model_id,updated_at FROM local_model_preferences ORDER BY scope"));
  auto rows = TRY(sqlite::collect_model_rows(query, [](const Statement& row) -> sqlite::SqlResult<json::Value> {
    // TRY returns from the lambda, not from list_preferences, which is why the lambda needs its
    // SqlResult return type spelled out.
    return preference_record(TRY(row.column_text(0)), TRY(row.column_text(1)), TRY(row.column_int64(2)));
  }));
  return json::Value(json::Array(std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end())));
}

// The order of the checks decides which error is reported when several inputs are bad: time first,
// then model id, then scope.
Result<json::Value> set_preference(sqlite::Connection& connection, const SetPreference& input) {
  TRY(check_timestamp(input.now));
  TRY(validate_model_id(input.model_id, kPreferenceModelIdInvalid));
  if (std::find(std::begin(kPreferenceScopes), std::end(kPreferenceScopes), input.scope) == std::end(kPreferenceScopes)) {
    return fail(std::string(kPreferenceScopeInvalid));
  }
  auto now = static_cast<int64_t>(input.now);
  // The conflict on scope keeps one row per scope: setting "chat" to model a and then to b leaves
  // a single row with b and the later time.
  TRY(sqlite::execute_with_values(
      connection,
      "INSERT INTO local_model_preferences(scope,model_id,updated_at) VALUES (?1,?2,?3) ON CONFLICT(scope) DO UPDATE "
      "SET model_id=excluded.model_id,updated_at=excluded.updated_at",
      {SqlValue(input.scope), SqlValue(input.model_id), SqlValue(now)}));
  // The reply is built from the input rather than read back from the table.
  return preference_record(input.scope, input.model_id, now);
}

// Writes the full reported state of one model, taking from the old row only its installed_at.
// Validation comes first, so refused input never begins a transaction.
Result<json::Value> record_installation(sqlite::Connection& connection, const InstallationInput& input) {
  TRY(check_timestamp(input.now));
  TRY(validate_model_id(input.model_id, kInstallationModelIdInvalid));
  // The byte counts share the bound of the timestamps and its error code, so an oversized count is
  // answered with kTimestampInvalid.
  TRY(check_timestamp(input.ready_bytes));
  TRY(check_timestamp(input.total_bytes));
  // The digest is required for every state, including Missing and Deprecated, which do not store
  // it.
  if (input.manifest_digest.empty()) return fail(std::string(kInstallationManifestInvalid));

  // A deferred transaction takes no lock at BEGIN in SQLite: the read below starts it as a reader,
  // and the upsert then asks for the write lock. Both must stay on this side of the commit.
  auto transaction = TRY(sqlite::Transaction::begin(connection, sqlite::Transaction::Mode::Deferred));
  auto existing = TRY(read_installed_at(connection, input.model_id));
  // Folds "no row" and "row with NULL" into one empty value, since both mean there is no earlier
  // install time to keep.
  std::optional<int64_t> kept;
  if (existing && existing->has_value()) kept = **existing;
  auto now = static_cast<int64_t>(input.now);
  SqlValue digest(input.manifest_digest);
  SqlValue null{SqlNull{}};
  // All three start as NULL, and the upsert overwrites the old columns with them. A value that a
  // case below does not set is therefore cleared, not left as it was.
  SqlValue active = null, staged = null, installed_at = null;
  switch (input.state) {
    // Clears both digests and the install time, so a later Ready counts as a new installation.
    case InstallationState::Missing:
      break;
    case InstallationState::Ready:
      active = digest;
      // The first install time survives repeated reports. Ready at 100 stores 100 and Ready at 200
      // still keeps 100; after Missing, Ready at 300 stores 300.
      installed_at = kept ? SqlValue(*kept) : SqlValue(now);
      break;
    // These states record the digest as staged and set the active one to NULL. The install time is
    // carried over if there was one, but never created here.
    case InstallationState::Downloading:
    case InstallationState::Failed:
    case InstallationState::Staged:
      staged = digest;
      if (kept) installed_at = SqlValue(*kept);
      break;
    // Drops both digests but keeps the install time.
    case InstallationState::Deprecated:
      if (kept) installed_at = SqlValue(*kept);
      break;
  }
  // Each column but the key is replaced on conflict, so an optional input that is absent erases
  // the stored value; a report without last_error clears an earlier error. The values are listed
  // in the order of ?1 to ?13.
  TRY(sqlite::execute_with_values(
      connection,
      "INSERT INTO local_model_installations(model_id,asset_id,asset_version,variant_id,state,active_manifest_digest,"
      "staged_manifest_digest,root,ready_bytes,total_bytes,installed_at,last_checked_at,last_error) VALUES "
      "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13) ON CONFLICT(model_id) DO UPDATE SET "
      "asset_id=excluded.asset_id,asset_version=excluded.asset_version,variant_id=excluded.variant_id,"
      "state=excluded.state,active_manifest_digest=excluded.active_manifest_digest,"
      "staged_manifest_digest=excluded.staged_manifest_digest,root=excluded.root,ready_bytes=excluded.ready_bytes,"
      "total_bytes=excluded.total_bytes,installed_at=excluded.installed_at,last_checked_at=excluded.last_checked_at,"
      "last_error=excluded.last_error",
      {SqlValue(input.model_id), optional_sql(input.asset_id), optional_sql(input.asset_version),
       optional_sql(input.variant_id), SqlValue(std::string(kInstallationStates[static_cast<size_t>(input.state)])),
       active, staged, SqlValue(input.root), SqlValue(static_cast<int64_t>(input.ready_bytes)),
       SqlValue(static_cast<int64_t>(input.total_bytes)), installed_at, SqlValue(now), optional_sql(input.last_error)}));
  TRY(transaction.commit());
  return json::Value();
}

// The table holds the project's choice in the row with singleton=1. JSON null means that no model
// has been chosen yet.
Result<json::Value> read_project_embedding_model(sqlite::Connection& connection) {
  Statement query = TRY(connection.prepare("SELECT model_id,updated_at FROM project_embedding_model WHERE singleton=1"));
  if (!TRY(query.step())) return json::Value();
  return embedding_record(TRY(query.column_text(0)), TRY(query.column_int64(1)));
}

// Overwrites whatever is recorded, without comparing. The callers below decide whether to write
// and hold the transaction around their read and this write.
Result<json::Value> write_project_embedding_model(sqlite::Connection& connection, std::string_view model_id,
                                                  uint64_t updated_at) {
  TRY(validate_model_id(model_id, kEmbeddingModelInvalid));
  TRY(check_timestamp(updated_at));
  auto at = static_cast<int64_t>(updated_at);
  TRY(sqlite::execute_with_values(connection,
                                  "INSERT INTO project_embedding_model(singleton,model_id,updated_at) VALUES (1,?1,?2) "
                                  "ON CONFLICT(singleton) DO UPDATE SET model_id=excluded.model_id,"
                                  "updated_at=excluded.updated_at",
                                  {SqlValue(std::string(model_id)), SqlValue(at)}));
  return embedding_record(std::string(model_id), at);
}

Result<void> ensure_project_embedding_model(sqlite::Connection& connection, std::string_view model_id) {
  json::Value record = TRY(read_project_embedding_model(connection));
  // current points into record, so record has to stay alive while it is used; the error details
  // take a copy.
  const json::Value* current = record.get("modelId");
  if (current && current->as_string() && *current->as_string() == model_id) return {};
  json::Object details;
  details.insert("requestedModel", std::string(model_id));
  details.insert("currentModel", current ? *current : json::Value());
  return fail(DataError(std::string(kEmbeddingModelChanged), std::nullopt, json::Value(std::move(details))));
}

// Only the "changed" error becomes false, which covers both another model and no record at all.
// Other failures, such as an SQL error, are passed on and must not be read as a mismatch.
Result<bool> project_embedding_model_matches(sqlite::Connection& connection, std::string_view model_id) {
  auto ensured = ensure_project_embedding_model(connection, model_id);
  if (ensured) return true;
  if (ensured.error().error_code == kEmbeddingModelChanged) return false;
  return fail(std::move(ensured).error());
}

Result<json::Value> read_project_embedding_model_of_file(const std::string& database_path, ProjectContext* context) {
  TRY(database::check_database_location(database_path));
  // The context is not compared with the path, so the caller must pass the context of that same
  // database.
  if (context) return read_project_embedding_model(context->connection);
  sqlite::Connection connection = TRY(database::open_read_only(database_path));
  return read_project_embedding_model(connection);
}

Result<json::Value> initialize_project_embedding(sqlite::Connection& connection, const InitializeProjectEmbedding& input) {
  auto transaction = TRY(sqlite::Transaction::begin(connection, sqlite::Transaction::Mode::Deferred));
  json::Value record = TRY(read_project_embedding_model(connection));
  // An existing record wins even if it names another model: with a recorded, initializing with b
  // returns a and writes nothing. The input is validated only when it is written.
  if (record.is_null()) record = TRY(write_project_embedding_model(connection, input.model_id, input.updated_at));
  TRY(transaction.commit());
  return record;
}

Result<json::Value> select_project_local_embedding(sqlite::Connection& connection,
                                                   const SelectProjectLocalEmbedding& input) {
  auto transaction = TRY(sqlite::Transaction::begin(connection, sqlite::Transaction::Mode::Deferred));
  json::Value record = TRY(read_project_embedding_model(connection));
  const json::Value* current = record.get("modelId");
  // Must be worked out before record is reassigned on the next line, because current points into
  // the old record. A missing record counts as changed.
  bool changed = !(current && current->as_string() && *current->as_string() == input.model_id);
  // Choosing the model already recorded writes nothing, so updatedAt keeps its old value and the
  // reply says changed: false.
  if (changed) record = TRY(write_project_embedding_model(connection, input.model_id, input.updated_at));
  TRY(transaction.commit());
  json::Object reply;
  reply.insert("record", std::move(record));
  reply.insert("changed", changed);
  return json::Value(std::move(reply));
}

Result<json::Value> dispatch(ProjectContext& context, const request::DataScope& /*scope*/,
                             const request::FamilyAction& family_action) {
  Action action = TRY(action_of(family_action));
  bool needs_project = is_project_operation(action.value.index());
  StoreKind wanted = needs_project ? StoreKind::Project : StoreKind::Models;
  // Checked before any operation runs, so a registry statement is never sent to a project store or
  // the reverse.
  if (context.kind != wanted) return fail(scope_invalid_error());
  sqlite::Connection& connection = context.connection;
  return std::visit(
      [&](const auto& op) -> Result<json::Value> {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, ReadInstallation>) {
          return read_installation(connection, op.model_id);
        } else if constexpr (std::is_same_v<Op, ListPreferences>) {
          return list_preferences(connection);
        } else if constexpr (std::is_same_v<Op, SetPreference>) {
          return set_preference(connection, op);
        } else if constexpr (std::is_same_v<Op, InstallationInput>) {
          return record_installation(connection, op);
        } else if constexpr (std::is_same_v<Op, ReadProjectEmbedding>) {
          return read_project_embedding_model(connection);
        } else if constexpr (std::is_same_v<Op, InitializeProjectEmbedding>) {
          return initialize_project_embedding(connection, op);
        } else if constexpr (std::is_same_v<Op, SelectProjectLocalEmbedding>) {
          return select_project_local_embedding(connection, op);
        } else if constexpr (std::is_same_v<Op, PrepareProjectVectorRebuild>) {
          // The rebuild steps receive the whole context rather than just the connection.
          return project_vectors::prepare_rebuild(context, op.embedding);
        } else if constexpr (std::is_same_v<Op, CleanupProjectVectorRebuild>) {
          return project_vectors::cleanup_rebuild(context, op.embedding);
        } else if constexpr (std::is_same_v<Op, PublishProjectVectorRebuild>) {
          return project_vectors::publish_rebuild(context, op.embedding);
        } else {
          // The last branch accepts just this type, so a new alternative in Action without its own
          // branch fails to compile instead of being treated as a release.
          static_assert(std::is_same_v<Op, ReleaseProjectVectorRebuild>);
          return project_vectors::release_rebuild(context);
        }
      },
      action.value);
}

// Tests everything about the staged store that can be tested without the project, and opens the
// project last. A failure on the way returns before dispatch, so nothing has been published.
Result<json::Value> run_publish_project_vector_rebuild(SessionState& session, const request::DataScope& scope,
                                                       const request::FamilyAction& family_action) {
  const auto* project = std::get_if<request::DataScope::Project>(&scope.value);
  if (!project) return fail(std::string(error_codes::kProjectScopeRequired));
  Action action = TRY(action_of(family_action));
  const auto* publish = std::get_if<PublishProjectVectorRebuild>(&action.value);
  // Another models action sent by this route is refused as an invalid request, even though
  // dispatch could run it.
  if (!publish) return fail(std::string(error_codes::kInvalidRequest));
  auto paths = TRY(project_vectors::resolve_paths(project->database_path, publish->embedding));
  // The staged store must sit in real private folders before anything is opened or moved.
  if (!TRY(project_vectors::directory_exists(paths.staging))) return fail(std::string(project_vectors::kStagingIncomplete));
  // No handle of this session stays open on a store that is about to be moved.
  for (const std::string* path : {&paths.live, &paths.previous, &paths.staging}) {
    // Contexts are erased by canonical path, so the raw path would not do as a key. A path that
    // cannot be canonicalized gives no key and is skipped without failing the publish.
    if (auto key = scope::canonicalize_scope_path(*path)) session.vector_contexts.erase(*key);
  }
  // The staged store is opened as a store of the input's space: a prepared folder that holds
  // no chunk table yet is an incomplete rebuild, and a table that does not fit the space (another
  // dimension, rows of another model) answers the table check's error. Either way the live
  // store is left as it is.
  auto staged = TRY(vector_store::Table::open(paths.staging, project_vectors::kChunkTableName));
  if (!staged) return fail(std::string(project_vectors::kStagingIncomplete));
  std::optional<uint64_t> verified;
  TRY(vector_store::check_table(
      *staged, vector_store::EmbeddingSpace{publish->embedding.model, static_cast<uint32_t>(publish->embedding.dim)},
      verified));
  // Drops the handle opened for the check, because the publish step below moves this folder.
  staged.reset();
  ProjectContext* context = TRY(open_project_context(session, scope, false));
  // dispatch decodes the action again and checks the store kind itself, then calls
  // publish_rebuild.
  return dispatch(*context, scope, family_action);
}

}  // namespace data::models
