// The one scan of stored reference-window records (one statement at one table version,
// vectors left behind), each record checked again against the filter, cancellation polled
// per record.
#include "vector/reference_window_scan.h"

#include <unordered_set>

#include "base/cancel.h"
#include "base/failpoint.h"
#include "vector/vector_scope.h"
#include "vector_store/filter.h"
#include "vector_store/row_codec.h"
#include "vector_store/table.h"

namespace data::vector {

Result<void> scan_reference_window_records(VectorContext& context, const std::vector<std::string>& source_work_ids,
                                           const std::optional<std::vector<std::string>>& source_ids,
                                           const WindowRecordConsumer& consume) {
  vector_store::EmbeddingSpace space = TRY(require_embedding_space(context));
  vector_store::Filter filter;
  filter.source_kinds = std::vector<std::string>{std::string(kReferenceWindowKind)};
  filter.source_ids = source_ids;
  filter.embedding_models = std::vector<std::string>{space.model};
  filter.sections = std::vector<std::string>{std::string(kReferenceSection)};
  filter.source_work_ids = source_work_ids;
  std::optional<vector_store::Predicate> where = TRY(vector_store::build_filter(filter));
  vector_store::Table* table = TRY(open_chunk_table(context, true));
  if (table == nullptr) return {};
  // One statement reads every matching row at one table version; the vectors stay behind.
  std::vector<vector_store::StoredRow> rows = TRY(table->list(where, SIZE_MAX, 0, false));
  std::unordered_set<std::string> seen;
  seen.reserve(rows.size());
  for (auto& row : rows) {
    TRY(cancel::check_canceled());
    vector_store::VectorSearchHit hit = TRY(vector_store::decode_row(row, false));
    vector_store::VectorRecord& record = hit.record;
    // The filter asked the store for exactly this; a row that slipped through is refused.
    bool fits = record.source_ref.kind == kReferenceWindowKind && record.metadata.section &&
                *record.metadata.section == kReferenceSection && record.embedding_model == space.model &&
                record.embedding_dim == space.dim;
    if (!fits || !seen.insert(record.id).second) return fail(vector_store::record_invalid_error());
    TRY(consume(std::move(record)));
    if (seen.size() == 1) FABLEWICK_FAILPOINT("reference_window_scan.first_record_read");
  }
  return {};
}

}  // namespace data::vector
