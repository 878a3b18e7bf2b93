// The scanner action dispatcher. Each operation runs with no transaction, in a deferred
// transaction, or in a deferred transaction bound to a file publication; the database and
// the project files are finished together or undone together. When undoing the files
// fails, the answer says both what failed and why the undo failed.
#include <filesystem>

#include "base/cancel.h"
#include "request/source_action.h"
#include "session/family_registry.h"
#include "scanner/scanner.h"
#include "scanner/sync.h"
#include "session/project_context.h"

namespace data::scanner {
namespace {

testing::DispatcherHooks& hooks() {
  static testing::DispatcherHooks h;
  return h;
}

Result<void> exec(sqlite::Connection& db, std::string_view sql) {
  if (auto r = db.exec(std::string(sql)); !r) return std::unexpected(sqlite::to_data_error(r.error()));
  return {};
}

Result<void> commit(sqlite::Connection& db) {
  if (hooks().commit) return hooks().commit(db);
  return exec(db, "COMMIT");
}

void rollback_if_open(sqlite::Connection& db) {
  if (db.in_transaction()) (void)db.exec("ROLLBACK");
}

Result<void> after_body(sqlite::Connection& db, publication::Publication* pub) {
  if (hooks().after_body) return hooks().after_body(db, pub);
  return {};
}

// ---- Bodies ------------------------------------------------------------------------------

Result<json::Value> coverage_body(sqlite::Connection& db, const CoverageAction& a) {
  return search_index_coverage(db, a.sections);
}

// Transaction alone.
Result<json::Value> run_in_transaction(sqlite::Connection& db, std::string_view begin,
                                       const std::function<Result<json::Value>(sqlite::Connection&)>& body) {
  TRY(exec(db, begin));
  auto value = body(db);
  if (value) {
    if (auto hooked = after_body(db, nullptr); !hooked) value = std::unexpected(std::move(hooked).error());
  }
  if (!value) {
    rollback_if_open(db);
    return value;
  }
  if (auto c = cancel::check_canceled(); !c) {
    rollback_if_open(db);
    return std::unexpected(std::move(c).error());
  }
  if (auto c = commit(db); !c) {
    rollback_if_open(db);
    return std::unexpected(std::move(c).error());
  }
  return value;
}

// Undo after a failure E: the transaction, then the publication's file changes.
DataError undo(sqlite::Connection& db, publication::Publication pub, DataError failure) {
  rollback_if_open(db);
  auto rolled = pub.rollback_to(pub.opening_savepoint());
  if (rolled && pub.journal_started) rolled = pub.discard();
  if (rolled) return failure;
  json::Object details;
  details.insert("operation", failure.to_value());
  details.insert("recovery", rolled.error().to_value());
  return DataError("project_file_publication_recovery_failed", std::nullopt, json::Value(std::move(details)));
}

bool has_staged_changes(const publication::Publication& pub) {
  return pub.journal_started || !pub.state.undo.empty() || !pub.state.cleanup.empty();
}

using PublishedBody = std::function<Result<json::Value>(sqlite::Connection&, publication::Publication&)>;

Result<json::Value> run_with_publication(sqlite::Connection& db, std::string_view begin, const std::string& root,
                                         const PublishedBody& body) {
  publication::Publication pub = TRY(publication::Publication::open(root));
  if (auto b = exec(db, begin); !b) return std::unexpected(undo(db, std::move(pub), std::move(b).error()));
  auto value = body(db, pub);
  if (value) {
    if (auto hooked = after_body(db, &pub); !hooked) value = std::unexpected(std::move(hooked).error());
  }
  if (!value) return std::unexpected(undo(db, std::move(pub), std::move(value).error()));
  if (auto c = cancel::check_canceled(); !c) return std::unexpected(undo(db, std::move(pub), std::move(c).error()));
  if (has_staged_changes(pub)) {
    if (auto bound = pub.bind_database(db.get()); !bound)
      return std::unexpected(undo(db, std::move(pub), std::move(bound).error()));
  }
  if (auto c = cancel::check_canceled(); !c) return std::unexpected(undo(db, std::move(pub), std::move(c).error()));
  if (auto c = commit(db); !c) {
    rollback_if_open(db);
    return std::unexpected(undo(db, std::move(pub), std::move(c).error()));
  }
  std::vector<std::string> warnings = TRY(publication::Publication::release_database_row(std::move(pub), db.get()));
  json::Array texts;
  for (std::string& w : warnings) texts.push_back(json::Value(std::move(w)));
  if (json::Object* o = value->as_object()) o->insert("warnings", json::Value(std::move(texts)));
  return value;
}

}  // namespace

// ---- Coverage --------------------------------------------------------------------------

Result<bool> section_index_covered(sqlite::Connection& db, std::string_view section,
                                  const std::vector<CacheRow>& rows, fts::SectionTexts* texts) {
  IndexSection index_section = TRY(parse_index_section(section));
  auto covered = fts::index_matches_cache(db, index_section, rows, texts);
  if (covered) return *covered;
  if (is_missing_index_table(covered.error())) return false;
  return std::unexpected(std::move(covered).error());
}

Result<json::Value> search_index_coverage(sqlite::Connection& db, const std::vector<std::string>& sections) {
  json::Object out;
  for (const std::string& name : sections) {
    TRY(cancel::check_canceled());
    TRY(parse_index_section(name));
    std::vector<CacheRow> rows = TRY(load_section_cache(db, name));
    out.insert(name, json::Value(TRY(section_index_covered(db, name, rows))));
  }
  return json::Value(std::move(out));
}

// ---- Dispatcher ------------------------------------------------------------------------

Result<json::Value> execute_scanner_action(sqlite::Connection& db, const std::string& root, Action action,
                                           std::string_view locale, std::string_view begin) {
  std::string locale_text(locale);
  return std::visit(
      [&](auto& a) -> Result<json::Value> {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, IndexJobAction>) {
          const FullScanJob& job = std::get<FullScanJob>(a.job.value);
          return run_with_publication(db, begin, root, [&](sqlite::Connection& c, publication::Publication& pub) {
            return full_scan(c, job.sections, root, locale_text, pub);
          });
        } else if constexpr (std::is_same_v<T, ListAction>) {
          return cache_rows_to_value(TRY(load_section_cache(db, a.section)));
        } else if constexpr (std::is_same_v<T, GetAction>) {
          auto row = TRY(cache_row_by_id(db, a.section, a.id));
          return row ? cache_row_to_value(*row) : json::Value();
        } else if constexpr (std::is_same_v<T, LookupIdAction>) {
          auto id = TRY(find_cached_id(db, a.section, a.relative_path));
          return id ? json::Value(*id) : json::Value();
        } else if constexpr (std::is_same_v<T, RemoveAction>) {
          return run_in_transaction(db, begin, [&](sqlite::Connection& c) -> Result<json::Value> {
            TRY(remove_cache_rows_for_path(c, a.section, a.relative_path));
            return json::Value();
          });
        } else if constexpr (std::is_same_v<T, CoverageAction>) {
          return coverage_body(db, a);
        } else if constexpr (std::is_same_v<T, RebuildSearchAction>) {
          std::unique_ptr<SearchRebuildJob> none;
          return rebuild_search_index(db, root, a.scope, none);
        } else if constexpr (std::is_same_v<T, PrepareRebuildAction> || std::is_same_v<T, RebuildStepAction>) {
          return fail(std::string(error_codes::kInvalidRequest));
        } else if constexpr (std::is_same_v<T, ReconcileAction>) {
          return run_with_publication(db, begin, root, [&](sqlite::Connection& c, publication::Publication& pub) {
            return reconcile_section(c, root, a.section, a.throw_on_write_failed.value_or(false), locale_text, pub);
          });
        } else if constexpr (std::is_same_v<T, SyncInlineAction>) {
          return run_with_publication(db, begin, root, [&](sqlite::Connection& c, publication::Publication& pub) {
            return sync_section_inline(c, root, a.section, a.defer_search_index_coverage.value_or(false),
                                       a.throw_on_write_failed.value_or(false), locale_text, pub);
          });
        } else if constexpr (std::is_same_v<T, SyncIdentitiesAction>) {
          return run_with_publication(db, begin, root, [&](sqlite::Connection& c, publication::Publication& pub) {
            return sync_identities(c, root, a.section, a.issues, locale_text, pub);
          });
        } else if constexpr (std::is_same_v<T, SyncAfterWriteAction>) {
          return run_with_publication(db, begin, root, [&](sqlite::Connection& c, publication::Publication& pub) {
            return sync_document_after_write(c, root, a.section, a.relative_path, locale_text, pub);
          });
        } else {
          static_assert(std::is_same_v<T, SyncDocumentAction>);
          return run_with_publication(db, begin, root, [&](sqlite::Connection& c, publication::Publication& pub) {
            return sync_document(c, root, a.section, a.relative_path, pub);
          });
        }
      },
      action);
}

// ---- Kept rebuild job --------------------------------------------------------------------

SearchRebuildJob* kept_rebuild_job(ProjectContext& context) {
  return static_cast<SearchRebuildJob*>(context.pending_rebuild.get());
}

std::unique_ptr<SearchRebuildJob> take_rebuild_job(ProjectContext& context) {
  std::shared_ptr<void> kept = std::move(context.pending_rebuild);
  context.pending_rebuild.reset();
  if (!kept) return nullptr;
  return std::make_unique<SearchRebuildJob>(std::move(*static_cast<SearchRebuildJob*>(kept.get())));
}

void keep_rebuild_job(ProjectContext& context, std::unique_ptr<SearchRebuildJob> job) {
  context.pending_rebuild = std::shared_ptr<SearchRebuildJob>(std::move(job));
}

Result<json::Value> run_scanner_with_context(ProjectContext& context, Action action, std::string_view locale) {
  if (!context.root) return fail(std::string(error_codes::kProjectScopeRequired));
  const std::string& root = *context.root;
  if (auto* rebuild = std::get_if<RebuildSearchAction>(&action)) {
    std::unique_ptr<SearchRebuildJob> job = take_rebuild_job(context);
    auto result = rebuild_search_index(context.connection, root, rebuild->scope, job);
    if (!result && job) keep_rebuild_job(context, std::move(job));
    return result;
  }
  if (auto* prepare = std::get_if<PrepareRebuildAction>(&action)) {
    auto job = TRY(list_cache_entries(context.connection, prepare->scope));
    keep_rebuild_job(context, std::make_unique<SearchRebuildJob>(std::move(job)));
    return json::Value();
  }
  if (std::holds_alternative<RebuildStepAction>(action)) {
    SearchRebuildJob* job = kept_rebuild_job(context);
    if (job == nullptr) return json::Value(false);
    return json::Value(TRY(rebuild_search_section(context.connection, root, *job)));
  }
  return execute_scanner_action(context.connection, root, std::move(action), locale, context.begin_statement);
}

// ---- Installation ----------------------------------------------------------------------

namespace {

Result<json::Value> handle_scanner(ProjectContext& context, const source::SourceAction& action) {
  const auto* request = action.input_as<source::ScannerRequest>();
  if (request == nullptr) return fail(std::string(error_codes::kInvalidRequest));
  const source::NestedAction& nested = request->action;
  if (const Action* typed = std::any_cast<Action>(&nested.decoded))
    return run_scanner_with_context(context, *typed, request->locale);
  // Decoded before the scanner's decoder was registered: decode the buffered input now.
  auto decoded = decode_scanner_input(nested.index, nested.has_input ? &nested.input : nullptr);
  if (!decoded) return std::unexpected(DataError::from_json_error(error_codes::kInvalidRequest, decoded.error()));
  return run_scanner_with_context(context, std::any_cast<Action>(*decoded), request->locale);
}

}  // namespace

const source::OperationRules kSourceRules{source::Operation::Scanner, source::rule::never, source::rule::always,
                                         [](const source::SourceAction& a) {
                                           return source::rule::named(a, {"list", "coverage"});
                                         },
                                         source::rule::never, source::rule::never};

// The scanner's request decoder and its handler are put back whenever the table is installed.
const source::SourceOperation kSourceOperation{
    .rules = &kSourceRules,
    .decoder = &decode_scanner_input,
    .decoder_fill = source::SourceOperation::Fill::Always,
    .decoder_step = source::SourceOperation::DecoderStep::WithHandlers,
    .with_store = &handle_scanner,
    .slot_fill = source::SourceOperation::Fill::Always,
};

namespace testing {
void set_dispatcher_hooks(DispatcherHooks h) { hooks() = std::move(h); }
}  // namespace testing

}  // namespace data::scanner
