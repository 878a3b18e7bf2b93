// The chunk removals that follow a source operation: the note taken from the request, the
// kinds of chunk each removal names, and the warning a failed removal becomes.
#include "routing/vector_cleanup.h"

#include "base/data_error.h"
#include "vector/project_vector_chunks.h"
#include "vector_store/reference_ids.h"

namespace data::vector_cleanup {
namespace {

constexpr std::string_view kEvidenceKind = "novel.evidence";
constexpr std::string_view kChapterKind = "novel.chapter";
constexpr std::string_view kReferenceWindowKind = "reference.window";

std::vector<std::string> texts_of(const json::Value* array) {
  std::vector<std::string> out;
  if (const json::Array* items = array ? array->as_array() : nullptr) {
    for (const json::Value& item : *items)
      if (const std::string* text = item.as_string()) out.push_back(*text);
  }
  return out;
}

}  // namespace

std::optional<Note> note(const source::SourceAction& action) {
  const source::NestedAction* nested = action.nested();
  if (nested == nullptr) return std::nullopt;
  if (action.operation == source::Operation::DocumentHistory && nested->name == "finishDelete") {
    // The receipt names the section and the documents that go, as an object or an array.
    auto member = [](const json::Value* record, std::string_view key, size_t position) -> const json::Value* {
      if (record == nullptr) return nullptr;
      if (const json::Array* values = record->as_array()) return position < values->size() ? &(*values)[position] : nullptr;
      return record->get(key);
    };
    const json::Value* receipt = member(nested->input.get("plan"), "receipt", 1);
    const json::Value* section = member(receipt, "section", 0);
    const json::Value* documents = member(receipt, "documents", 1);
    Note n;
    if (section && section->as_string()) n.section = *section->as_string();
    if (const json::Array* list = documents ? documents->as_array() : nullptr) {
      for (const json::Value& document : *list) {
        const json::Value* id = member(&document, "id", 0);
        if (id && id->as_string()) n.document_ids.push_back(*id->as_string());
      }
    }
    return n;
  }
  if (action.operation == source::Operation::ReferenceMutation &&
      (nested->name == "clear" || nested->name == "replaceChapters")) {
    Note n;
    n.reference_work_change = true;
    const json::Value* work = nested->input.get("sourceWorkId");
    if (work && work->as_string()) n.reference_work = *work->as_string();
    return n;
  }
  if (action.operation == source::Operation::DocumentDelete) {
    if (nested->name == "clearSection") {
      const json::Value* section = nested->input.get("section");
      Note n;
      if (section && section->as_string()) n.section = *section->as_string();
      n.clears_section = true;
      return n;
    }
    if (nested->name == "finish") {
      // The plan's snapshot names the section ("chapters" for a scope of every chapter) and the
      // rows the documents that go.
      const json::Value* plan = nested->input.get("plan");
      const json::Value* snapshot = plan ? plan->get("snapshot") : nullptr;
      const json::Value* section = snapshot ? snapshot->get("section") : nullptr;
      Note n;
      if (section && section->as_string()) n.section = *section->as_string();
      if (const json::Array* rows = plan && plan->get("rows") ? plan->get("rows")->as_array() : nullptr) {
        for (const json::Value& row : *rows) {
          const json::Value* id = row.get("id");
          if (id && id->as_string()) n.document_ids.push_back(*id->as_string());
        }
      }
      return n;
    }
  }
  return std::nullopt;
}

Result<json::Value> after_source_operation(SessionState& session, const request::DataScope& scope,
                                           const std::string& root, const std::optional<Note>& note,
                                           json::Value result) {
  json::Object* object = result.as_object();
  if (object == nullptr) return result;
  // The chunk store's scope is built only when something is to be removed: most results
  // remove nothing.
  std::optional<request::DataScope> store;
  json::Array warnings;
  auto remove = [&](vector_store::Filter filter) {
    if (!store) store = vector::project_chunk_store_scope(root);
    auto removed = vector::delete_project_vector_chunks(session, scope, *store, filter, false);
    if (!removed) warnings.push_back(removed.error().to_value());
  };

  // Deleted documents: as noted, else as the result reports them.
  std::string section;
  std::vector<std::string> ids;
  bool cleared = false;
  if (note && note->section) {
    section = *note->section;
    ids = note->document_ids.empty() ? texts_of(result.get("deletedDocIds")) : note->document_ids;
    cleared = note->clears_section;
  } else {
    ids = texts_of(result.get("deletedDocIds"));
    const json::Value* named = result.get("section");
    section = named && named->as_string() ? *named->as_string() : "worldview";
  }
  if (!ids.empty() || cleared) {
    // A cleared section loses all of its chunks; otherwise those of the deleted documents.
    // Evidence chunks carry their section; chapter chunks are the chapters' own.
    vector_store::Filter evidence;
    evidence.source_kinds = std::vector<std::string>{std::string(kEvidenceKind)};
    evidence.sections = std::vector<std::string>{section};
    if (!cleared) evidence.source_ids = ids;
    remove(std::move(evidence));
    if (section == "chapters") {
      vector_store::Filter chapters;
      chapters.source_kinds = std::vector<std::string>{std::string(kChapterKind)};
      if (!cleared) chapters.source_ids = ids;
      remove(std::move(chapters));
    }
  }

  // A cleared or replaced work: all of its reference windows, once the mutation went through.
  if (note && note->reference_work_change) {
    const json::Value* outcome = result.get("result");
    const json::Value* ok = outcome ? outcome->get("ok") : nullptr;
    if (ok && ok->as_bool() == std::optional<bool>(true)) {
      vector_store::Filter filter;
      filter.source_kinds = std::vector<std::string>{std::string(kReferenceWindowKind)};
      if (note->reference_work) filter.source_work_ids = std::vector<std::string>{*note->reference_work};
      remove(std::move(filter));
    }
  }

  // Reference chapters whose windows no longer stand.
  if (const json::Value* invalidated = result.get("invalidatedChapters")) {
    const json::Array* chapters = invalidated->as_array();
    if (chapters == nullptr) return fail(std::string(error_codes::kSourceShapeInvalid));
    std::vector<std::string> chapter_ids;
    for (const json::Value& chapter : *chapters) {
      const json::Value* work = chapter.get("sourceWorkId");
      const json::Value* file = chapter.get("fileName");
      if (!work || !work->as_string() || !file || !file->as_string()) {
        return fail(std::string(error_codes::kSourceShapeInvalid));
      }
      chapter_ids.push_back(vector::reference_chapter_vector_id(*work->as_string(), *file->as_string()));
    }
    if (!chapter_ids.empty()) {
      vector_store::Filter filter;
      filter.source_kinds = std::vector<std::string>{std::string(kReferenceWindowKind)};
      filter.source_ids = std::move(chapter_ids);
      remove(std::move(filter));
    }
  }

  if (!warnings.empty()) {
    json::Value* existing = object->find("warnings");
    if (existing == nullptr || !existing->as_array()) {
      object->insert("warnings", json::Value(json::Array()));
      existing = object->find("warnings");
    }
    for (auto& warning : warnings) existing->as_array()->push_back(std::move(warning));
  }
  return result;
}

}  // namespace data::vector_cleanup
