// Reads only: a document that cannot be read is reported in its entry, so the inspection of
// a damaged project still lists every other file.
#include "file_mutation/inspect_manuscripts.h"

#include "file_mutation/document_read.h"
#include "file_mutation/section_paths.h"
#include "file_mutation/settings.h"
#include "file_write/relative_path.h"
#include "session/session_state.h"

namespace data::file_mutation {
namespace {

constexpr std::string_view kSettingsKinds[] = {"storyCore", "writingGuidelines"};

// The file at `relative_path` read and parsed as a document: "missing" when nothing is there;
// a failure is the caller's to report.
Result<std::string_view> document_status(std::string_view root, std::string_view relative_path) {
  std::string path = TRY(resolve_project_relative_path(root, relative_path, true));
  auto file = TRY(read_document_file(path));
  if (!file) return std::string_view("missing");
  TRY(parse_document_source(file->text));
  return std::string_view("ok");
}

// The entry's "status" (and "error"), or the failure when it must end the whole request.
Result<void> insert_status(json::Object& entry, Result<std::string_view> status) {
  if (status) {
    entry.insert("status", std::string(*status));
    return {};
  }
  if (is_shared_read_retryable(status.error())) return std::unexpected(std::move(status).error());
  entry.insert("status", "damaged");
  entry.insert("error", std::move(status).error().into_value());
  return {};
}

}  // namespace

Result<json::Value> inspect_manuscripts(std::string_view root, std::span<const source::DocumentLocator> manuscripts) {
  if (manuscripts.size() > kMaxInspectedManuscripts) return fail(std::string(error_codes::kInvalidRequest));
  json::Array documents;
  documents.reserve(manuscripts.size());
  for (const source::DocumentLocator& m : manuscripts) {
    json::Object entry;
    entry.insert("relativePath", m.relative_path);
    entry.insert("section", m.section);
    auto status = [&]() -> Result<std::string_view> {
      TRY(section_folder(m.section));
      return document_status(root, m.relative_path);
    }();
    TRY(insert_status(entry, std::move(status)));
    documents.push_back(json::Value(std::move(entry)));
  }
  json::Array settings;
  for (std::string_view kind : kSettingsKinds) {
    std::string_view relative = *settings_file(kind);
    json::Object entry;
    entry.insert("kind", std::string(kind));
    entry.insert("relativePath", std::string(relative));
    TRY(insert_status(entry, document_status(root, relative)));
    settings.push_back(json::Value(std::move(entry)));
  }
  json::Object reply;
  reply.insert("documents", json::Value(std::move(documents)));
  reply.insert("settings", json::Value(std::move(settings)));
  return json::Value(std::move(reply));
}

Result<json::Value> inspect_manuscripts_action(std::string_view root, const json::Value& input) {
  // The count is checked before any element is decoded, so an oversized list is refused as
  // such and not by the shape of one of its entries.
  if (const json::Array* list = input.as_array(); list != nullptr && list->size() > kMaxInspectedManuscripts)
    return fail(std::string(error_codes::kInvalidRequest));
  auto locators = source::deserialize_document_locators(input);
  if (!locators) return fail(DataError::from_json_error(error_codes::kInvalidRequest, locators.error()));
  return inspect_manuscripts(root, *locators);
}

}  // namespace data::file_mutation
