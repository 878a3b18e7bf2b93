// The catalog services the catalog readers share: a work's checked catalog and its state
// object, whether a downloaded chapter's file still has content, and download state carried
// from a stored catalog into a rebuilt one (the later of two chapters with one url wins).
#include "references/catalog_operations.h"

#include <sys/stat.h>

#include <unordered_map>

#include "base/data_error.h"
#include "base/json_equal.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"
#include "formats/text.h"
#include "publication/publication.h"
#include "reference_files/work_files.h"

namespace data::catalog {
namespace {

namespace fs = std::filesystem;

std::string_view text_or(const json::Value* v, std::string_view fallback) {
  return v && v->as_string() ? std::string_view(*v->as_string()) : fallback;
}

}  // namespace

Result<WorkCatalog> read_work_catalog(const std::string& project_root, std::optional<std::string_view> source_work_id) {
  if (!source_work_id) return fail(std::string("reference_invalid_path"));
  std::string folder = TRY(reference_work::require_work(project_root, *source_work_id));
  WorkCatalog out;
  out.path = (fs::path(folder) / kCatalogFileName).string();
  out.loaded = TRY(load_normalized_catalog(project_root, out.path));
  return out;
}

json::Value catalog_state_value(const WorkCatalog& work_catalog) {
  json::Object state;
  if (work_catalog.loaded) {
    state.insert("state", json::Value("ok"));
    state.insert("catalog", work_catalog.loaded->catalog);
  } else {
    state.insert("state", json::Value("missing"));
  }
  return json::Value(std::move(state));
}

Result<json::Value> read_catalog_summary(const std::string& project_root,
                                         std::optional<std::string_view> source_work_id) {
  return catalog_state_value(TRY(read_work_catalog(project_root, source_work_id)));
}

Result<bool> chapter_file_has_content(const std::string& project_root,
                                      const std::vector<references::ReferenceWork>& works,
                                      std::optional<std::string_view> source_work_id, std::string_view file_name) {
  std::string_view name = text::trim(file_name);
  if (!source_work_id) return fail(std::string("reference_invalid_path"));
  if (!name.starts_with(std::string(*source_work_id) + "/")) return false;
  if (!references::is_safe_relative_path(name)) return false;
  std::string relative = TRY(references::resolve_reference_work_dir(name, works));
  std::string absolute = TRY(resolve_project_relative_path(project_root, relative, true));
  auto fd = TRY(file_write::open_regular_file(absolute));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail(DataError::from_io_error(error_codes::kIoFailed, errno));
  return st.st_size != 0;
}

Result<json::Value> preserve_downloads(const std::string& project_root, std::optional<std::string_view> source_work_id,
                                       json::Value catalog, const std::optional<json::Value>& previous) {
  if (!previous || !catalog.is_object()) return catalog;
  json::Object& root = *catalog.as_object();
  const json::Value* created = previous->get("createdAt");
  root.insert("createdAt", created ? *created : json::Value());
  for (std::string_view key : {"cleaning", "preparationPausedAt", "downloadEndedAt"})
    if (const json::Value* kept = previous->get(key)) root.insert(std::string(key), *kept);

  // The later of two previous chapters sharing a url wins.
  std::unordered_map<std::string_view, const json::Value*> by_url;
  if (const json::Value* chapters = previous->get("chapters"); chapters && chapters->is_array())
    for (const json::Value& chapter : *chapters->as_array())
      if (const json::Value* url = chapter.get("url"); url && url->as_string()) by_url[*url->as_string()] = &chapter;

  std::vector<references::ReferenceWork> works = TRY(references::list_reference_works(project_root));
  json::Value* chapters = root.find("chapters");
  if (chapters == nullptr || !chapters->is_array()) return catalog;
  for (json::Value& chapter : *chapters->as_array()) {
    const json::Value* url = chapter.get("url");
    if (url == nullptr || !url->as_string()) continue;
    auto found = by_url.find(*url->as_string());
    if (found == by_url.end()) continue;
    const json::Value& p = *found->second;
    const json::Value* file = p.get("fileName");
    if (file == nullptr || !file->as_string() || text_or(p.get("status"), "") != "downloaded") continue;
    if (text_or(chapter.get("sourceKind"), "page") != text_or(p.get("sourceKind"), "page")) continue;
    const json::Value* format_new = chapter.get("documentFormat");
    const json::Value* format_old = p.get("documentFormat");
    if (!json_equal(format_new ? *format_new : json::Value(), format_old ? *format_old : json::Value()))
      continue;
    if (!TRY(chapter_file_has_content(project_root, works, source_work_id, *file->as_string()))) continue;
    json::Object& entry = *chapter.as_object();
    entry.insert("status", json::Value("downloaded"));
    for (std::string_view key : {"fileName", "textUnitCount", "lastTriedAt", "downloadedAt", "readSource"}) {
      if (const json::Value* kept = p.get(key))
        entry.insert(std::string(key), *kept);
      else
        entry.shift_remove(key);
    }
  }
  return catalog;
}

}  // namespace data::catalog
