#include "references/catalog_download.h"

#include "session/family_registry.h"

#include "base/content_hash.h"

namespace data::source {

std::optional<size_t> json_array_position_by_id(const json::Value& array, std::string_view id) {
  const json::Array* items = array.as_array();
  if (items == nullptr) return std::nullopt;
  for (size_t i = 0; i < items->size(); ++i) {
    const json::Value* item_id = (*items)[i].get("id");
    if (item_id && item_id->as_string() && *item_id->as_string() == id) return i;
  }
  return std::nullopt;
}

json::Value source_work_file_json(std::string_view id, std::string_view name) {
  json::Object o;
  o.insert("sourceWorkId", json::Value(id));
  o.insert("fileName", json::Value(name));
  return json::Value(std::move(o));
}

decode::DecodeResult<std::any> decode_reference_catalog_input(size_t index, const json::Value* input) {
  if (index != 0) return std::any();
  if (input == nullptr) return decode::refuse(decode::missing_field("input"));
  auto decoded = decode::from_value<RecordDownloadInput>(*input);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  return std::any(std::move(*decoded));
}

Result<json::Value> run_record_download(const CatalogDownloadModule& module, sqlite::Connection& connection,
                                        const std::string& root, const NestedAction& action) {
  if (!module.complete()) {
    return fail(data::unsupported_operation("source", "referenceCatalog.recordDownload"));
  }
  RecordDownloadInput input = TRY(input_of<RecordDownloadInput>(action));
  return record_download(module, connection, root, input);
}

Result<json::Value> record_download(const CatalogDownloadModule& module, sqlite::Connection& connection,
                                    const std::string& root, const RecordDownloadInput& input) {
  if (input.tried_at >= kTimeLimit || input.now >= kTimeLimit) return fail("catalog_invalid");
  if (!input.source_work_id || input.source_work_id->empty()) return fail("reference_invalid_path");
  const std::string& work = *input.source_work_id;
  WorkCatalog read = TRY(module.read_work_catalog(root, work));
  if (read.kind == WorkCatalog::Kind::Missing) return json::Value(error_result_json("catalog_missing"));
  if (read.kind == WorkCatalog::Kind::Unusable) return json::Value(error_result_json("catalog_invalid"));
  if (TRY(content_hash_of_json(read.catalog)) != input.expected_catalog_hash)
    return json::Value(error_result_json("catalog_conflict"));
  const json::Value* chapters = read.catalog.get("chapters");
  auto position = chapters ? json_array_position_by_id(*chapters, input.chapter_id) : std::nullopt;
  if (!position) return fail("catalog_invalid");

  auto pub = TRY(publication::Publication::open(std::filesystem::path(root)));
  auto written = module.write_catalog(pub, root, work, read.catalog, *position, input);
  if (!written) {
    if (auto aborted = publication::Publication::abort(std::move(pub)); !aborted)
      return std::unexpected(aborted.error());
    return std::unexpected(written.error());
  }
  std::vector<std::string> warnings = TRY(publication::Publication::commit(std::move(pub)));

  json::Array invalidated;
  std::optional<std::string> cache_warning;
  if (written->chapter_file_name) {
    json::Value chapter = source_work_file_json(work, *written->chapter_file_name);
    cache_warning = TRY(module.prepare_chapter_spans(connection, chapter));
    invalidated.push_back(std::move(chapter));
  }
  json::Object reply;
  reply.insert("ok", json::Value(true));
  const json::Value* written_chapters = written->catalog.get("chapters");
  const json::Value* entry = nullptr;
  if (written_chapters) {
    if (auto at = json_array_position_by_id(*written_chapters, input.chapter_id))
      entry = &(*written_chapters->as_array())[*at];
  }
  reply.insert("chapter", entry ? *entry : json::Value());
  reply.insert("catalogHash", json::Value(TRY(content_hash_of_json(written->catalog))));
  json::Array warning_list;
  for (std::string& w : warnings) warning_list.push_back(json::Value(std::move(w)));
  reply.insert("warnings", json::Value(std::move(warning_list)));
  reply.insert("invalidatedChapters", json::Value(std::move(invalidated)));
  if (cache_warning) reply.insert("cacheWarning", json::Value(std::move(*cache_warning)));
  return json::Value(std::move(reply));
}

}  // namespace data::source
