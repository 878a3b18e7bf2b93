// referenceCatalog recordDownload with the store: records one chapter download in the work's
// catalog through a publication (the chapter file and the catalog change together), then
// prepares the downloaded chapter's span cache in its own transaction, so a failure there never
// undoes the recorded download. The spans cache supplies the preparation (CatalogDownloadModule).
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/data_error.h"
#include "base/service_slots.h"
#include "decode/decode.h"
#include "publication/publication.h"
#include "json/value.h"
#include "base/shared_names.h"
#include "request/source_action.h"
#include "references/catalog_actions.h"
#include "sqlite/sqlite.h"
#include "session/source_operation.h"

namespace data::source {

inline constexpr uint64_t kTimeLimit = 9007199254740992ull;  // 2^53: times must stay below

struct RecordDownloadInput {
  std::optional<std::string> source_work_id;
  std::string expected_catalog_hash;
  std::string chapter_id;
  catalog::DownloadOutcome outcome;
  uint64_t tried_at = 0;
  uint64_t now = 0;
  static constexpr auto json_record() {
    using R = RecordDownloadInput;
    return decode::record<R>("RecordDownload", decode::field("sourceWorkId", &R::source_work_id),
                             decode::field("expectedCatalogHash", &R::expected_catalog_hash),
                             decode::field("chapterId", &R::chapter_id), decode::field("outcome", &R::outcome),
                             decode::field("triedAt", &R::tried_at).expect("usize"),
                             decode::field("now", &R::now).expect("usize"));
  }
};

// Prepares a downloaded chapter's sentence spans in the project store, in a transaction of its
// own; supplied by the owner of the chapter spans cache.
using PrepareChapterSpans =
    std::function<Result<void>(sqlite::Connection& connection, const catalog::DownloadedChapter& chapter)>;

struct CatalogDownloadModule {
  PrepareChapterSpans prepare_chapter_spans;
  bool complete() const { return static_cast<bool>(prepare_chapter_spans); }
};
static_assert(sizeof(CatalogDownloadModule) == kServiceSlotSize, "complete() reads every member of the module");

// The routing's SourceHandlers::catalog_download, as the referenceCatalog route reads it.
RoutingService<CatalogDownloadModule>& catalog_download_service();

// The position of the first object of `array` whose "id" string equals `id`.
std::optional<size_t> json_array_position_by_id(const json::Value& array, std::string_view id);
// {"sourceWorkId": id, "fileName": name}
json::Value source_work_file_json(std::string_view id, std::string_view name);

// The referenceCatalog input decoder installed by default: each operation gets its record.
decode::DecodeResult<std::any> decode_reference_catalog_input(size_t index, const json::Value* input);
Result<json::Value> run_record_download(const CatalogDownloadModule& module, sqlite::Connection& connection,
                                        const std::string& root, const NestedAction& action);

// The referenceCatalog operation: its plan rules, input decoder and the handlers of the plain
// operations and of those on the project root (the routing serves the others on the store).
extern const SourceOperation kCatalogOperation;
// Fills the span preparation of recordDownload when it is empty.
void install_catalog_download(CatalogDownloadModule& download);

Result<json::Value> record_download(const CatalogDownloadModule& module, sqlite::Connection& connection,
                                    const std::string& root, const RecordDownloadInput& input);

}  // namespace data::source
