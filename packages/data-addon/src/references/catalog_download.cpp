// recordDownload with the store and the catalog handlers' installation: the download is
// recorded first, then the chapter's span cache prepared in its own transaction, whose failure
// comes back as a warning and never undoes the download.
#include "references/catalog_download.h"

#include "base/data_error.h"
#include "decode/alternatives.h"
#include "session/family_registry.h"

#include "base/content_hash.h"
#include "references/chapter_spans_cache.h"
#include "session/project_context.h"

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
  if (input == nullptr) return decode::refuse(decode::missing_input());
  if (index != 0) return catalog::decode_action_input(index, *input);
  return decode::as<std::any, RecordDownloadInput>(*input);
}

Result<json::Value> run_record_download(const CatalogDownloadModule& module, sqlite::Connection& connection,
                                        const std::string& root, const NestedAction& action) {
  if (!module.complete()) {
    return fail(data::unsupported_operation("source", "referenceCatalog.recordDownload"));
  }
  RecordDownloadInput input = TRY(input_of<RecordDownloadInput>(action));
  return record_download(module, connection, root, input);
}

const SourceOperation kCatalogOperation{
    .rules = &catalog::kSourceRules,
    .decoder = &decode_reference_catalog_input,
    .plain = [](const SourceAction& action) -> Result<json::Value> {
      return catalog::run_plain_action(*action.nested());
    },
    .without_store = [](const std::string& root, const SourceAction& action) -> Result<json::Value> {
      return catalog::run_action(root, *action.nested());
    },
    // With the store, recordDownload also prepares the chapter's spans through the module the
    // routing holds; the others read and write the catalog files as without it.
    .with_store_route = {
        .run = [](ProjectContext& context, const SourceAction& action, const OperationSlots&) -> Result<json::Value> {
          if (action.nested_name() != "recordDownload") return catalog::run_action(*context.root, *action.nested());
          return run_record_download(catalog_download_service().get(), context.connection, *context.root,
                                     *action.nested());
        },
        .filled = [](const SourceAction& action, const OperationSlots&) {
          return action.nested_name() != "recordDownload" || catalog_download_service().get().complete();
        },
    },
};

RoutingService<CatalogDownloadModule>& catalog_download_service() {
  static RoutingService<CatalogDownloadModule> service;
  return service;
}

void install_catalog_download(CatalogDownloadModule& download) {
  if (!download.prepare_chapter_spans)
    download.prepare_chapter_spans = [](sqlite::Connection& connection,
                                        const catalog::DownloadedChapter& chapter) -> Result<void> {
      cache::PrepareChapter input{chapter.source_work_id, chapter.file_name, chapter.content, chapter.content_hash};
      // The failure text already reads "code:message"; it travels whole as the warning.
      if (auto failure = cache::with_span_cache_transaction(connection, input)) return fail(std::move(*failure));
      return {};
    };
}

Result<json::Value> record_download(const CatalogDownloadModule& module, sqlite::Connection& connection,
                                    const std::string& root, const RecordDownloadInput& input) {
  if (input.tried_at >= kTimeLimit || input.now >= kTimeLimit) return fail("catalog_invalid");
  if (!input.source_work_id || input.source_work_id->empty()) return fail("reference_invalid_path");
  const std::string& work = *input.source_work_id;
  catalog::WorkCatalog stored = TRY(catalog::read_work_catalog(root, work));
  if (!stored.loaded) return json::Value(error_result_json("catalog_missing"));
  if (TRY(content_hash_of_json(stored.loaded->catalog)) != input.expected_catalog_hash)
    return json::Value(error_result_json("catalog_conflict"));
  json::Value catalog = stored.loaded->catalog;
  auto position = json_array_position_by_id(*catalog.get("chapters"), input.chapter_id);
  if (!position) return fail("catalog_invalid");

  std::error_code error;
  std::filesystem::path canonical = std::filesystem::canonical(root, error);
  if (error) return fail(DataError::from_io_error(error_codes::kIoFailed, error));
  auto pub = TRY(publication::Publication::open(canonical));
  catalog::DownloadRecording recording{catalog, *position, stored, pub, work, input.now, input.tried_at};
  auto applied = catalog::apply_download_outcome(input.outcome, recording);
  if (!applied) {
    if (auto aborted = publication::Publication::abort(std::move(pub)); !aborted)
      return std::unexpected(aborted.error());
    return std::unexpected(applied.error());
  }
  std::vector<std::string> warnings = TRY(publication::Publication::commit(std::move(pub)));

  // The download stays recorded whatever the span preparation answers.
  json::Array invalidated;
  std::optional<std::string> cache_warning;
  if (*applied) {
    invalidated.push_back(source_work_file_json(work, (*applied)->file_name));
    if (auto prepared = module.prepare_chapter_spans(connection, **applied); !prepared) {
      const DataError& e = prepared.error();
      cache_warning = e.message ? e.error_code + ":" + *e.message : e.error_code;
    }
  }
  json::Object reply;
  reply.insert("ok", json::Value(true));
  reply.insert("chapter", (*catalog.get("chapters")->as_array())[*position]);
  reply.insert("catalogHash", json::Value(TRY(content_hash_of_json(catalog))));
  json::Array warning_list;
  for (std::string& w : warnings) warning_list.push_back(json::Value(std::move(w)));
  reply.insert("warnings", json::Value(std::move(warning_list)));
  reply.insert("invalidatedChapters", json::Value(std::move(invalidated)));
  if (cache_warning) reply.insert("cacheWarning", json::Value(std::move(*cache_warning)));
  return json::Value(std::move(reply));
}

}  // namespace data::source
