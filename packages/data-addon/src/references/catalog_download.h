// referenceCatalog recordDownload with the store: records one chapter download in the work's
// catalog through a publication, then prepares the downloaded chapter's span cache in its own
// transaction, so a failure there never undoes the recorded download. The catalog module
// supplies the catalog read and write and the span preparation (CatalogDownloadModule).
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/data_error.h"
#include "decode/decode.h"
#include "publication/publication.h"
#include "json/value.h"
#include "base/shared_names.h"
#include "request/source_action.h"
#include "sqlite/sqlite.h"

namespace data::source {

inline constexpr uint64_t kTimeLimit = 9007199254740992ull;  // 2^53: times must stay below

struct RecordDownloadInput {
  std::optional<std::string> source_work_id;
  std::string expected_catalog_hash;
  std::string chapter_id;
  std::string outcome;  // "downloaded" or "failed"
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

struct WorkCatalog {
  enum class Kind : uint8_t { Missing, Unusable, Ok } kind = Kind::Missing;
  json::Value catalog;  // Ok: the catalog with its "chapters" list
};

struct CatalogWrite {
  json::Value catalog;                           // the catalog as written
  std::optional<std::string> chapter_file_name;  // the downloaded chapter's file, when one was produced
};

struct CatalogDownloadModule {
  std::function<Result<WorkCatalog>(const std::string& root, const std::string& work_id)> read_work_catalog;
  std::function<Result<CatalogWrite>(publication::Publication& pub, const std::string& root,
                                     const std::string& work_id, const json::Value& catalog, size_t position,
                                     const RecordDownloadInput& input)>
      write_catalog;
  // Prepares the chapter's spans in its own transaction; an optional warning text.
  std::function<Result<std::optional<std::string>>(sqlite::Connection& connection, const json::Value& chapter)>
      prepare_chapter_spans;
  bool complete() const { return read_work_catalog && write_catalog && prepare_chapter_spans; }
};

// The position of the first object of `array` whose "id" string equals `id`.
std::optional<size_t> json_array_position_by_id(const json::Value& array, std::string_view id);
// {"sourceWorkId": id, "fileName": name}
json::Value source_work_file_json(std::string_view id, std::string_view name);

// The referenceCatalog input decoder installed by default: recordDownload gets its record,
// the other operations keep their buffered input for the catalog module.
decode::DecodeResult<std::any> decode_reference_catalog_input(size_t index, const json::Value* input);
Result<json::Value> run_record_download(const CatalogDownloadModule& module, sqlite::Connection& connection,
                                        const std::string& root, const NestedAction& action);

Result<json::Value> record_download(const CatalogDownloadModule& module, sqlite::Connection& connection,
                                    const std::string& root, const RecordDownloadInput& input);

}  // namespace data::source
