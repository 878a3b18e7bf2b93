// Commits a documents change's publication once its transaction committed (its warnings go
// into the reply; a failed commit says the change may have happened), or takes it back to its
// opening after a failure, an undo failure reported under the recovery code beside the first.
#include "documents/publication_finish.h"

#include <utility>

#include "file_mutation/write.h"

namespace data::documents {

Result<json::Value> finish_publication(publication::Publication&& moved, sqlite3* db, Result<json::Value> outcome,
                                       std::string_view recovery_code, bool wrap_message) {
  publication::Publication pub = std::move(moved);
  if (outcome) {
    auto warnings = publication::Publication::release_database_row(std::move(pub), db);
    if (!warnings) return fail(file_mutation::mutation_may_have_occurred(std::move(warnings).error()));
    json::Array texts;
    for (std::string& w : *warnings) texts.push_back(json::Value(std::move(w)));
    if (json::Object* o = outcome->as_object()) o->insert("warnings", json::Value(std::move(texts)));
    return std::move(*outcome);
  }
  DataError failure = std::move(outcome).error();
  Result<void> recovered = pub.rollback_to(pub.opening_savepoint());
  if (recovered && pub.journal_started) recovered = pub.discard();
  if (recovered) return fail(std::move(failure));
  DataError wrapped =
      wrap_message ? DataError::rewrap_ref(recovery_code, failure) : DataError(std::string(recovery_code));
  json::Object details;
  details.insert("operation", failure.to_value());
  details.insert("recovery", recovered.error().to_value());
  wrapped.details = json::Value(std::move(details));
  return fail(std::move(wrapped));
}

}  // namespace data::documents
