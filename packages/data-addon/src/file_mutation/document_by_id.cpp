// Locates a document by id: the cache row's file, taken only when the file's front-matter id
// confirms it, else after a section sync; never the cached path alone.
#include "file_mutation/document_by_id.h"

#include "file_mutation/write_services.h"
#include "session/family_registry.h"

namespace data::file_mutation {
namespace {

bool holds(const LocatedDocument& document, std::string_view id) { return document.id && *document.id == id; }

// The row's file when it holds the id; none otherwise (no row, no file, another id).
Result<std::optional<DocumentById>> cached_file(ProjectContext& context, const std::string& root,
                                                const std::string& section, const std::string& id) {
  std::optional<CacheRow> row = TRY(cache_row(context.connection, section, id));
  if (!row) return std::optional<DocumentById>();
  std::optional<LocatedDocument> document = TRY(read_document(root, row->filename, section));
  if (!document || !holds(*document, id)) return std::optional<DocumentById>();
  return std::optional<DocumentById>(DocumentById{std::move(*row), std::move(*document)});
}

}  // namespace

Result<std::optional<DocumentById>> locate_by_id(ProjectContext& context, const std::string& root,
                                                 const std::string& section, const std::string& id,
                                                 const std::string& locale) {
  if (auto found = TRY(cached_file(context, root, section, id))) return found;
  const auto& sync = write_services().sync_section;
  if (!sync) return fail(unsupported_operation("source", "scanner.syncInline"));
  TRY(sync(context.connection, root, section, locale, context.begin_statement));
  return cached_file(context, root, section, id);
}

Result<std::optional<LocatedDocument>> locate_at_or_by_id(ProjectContext& context, const std::string& root,
                                                          const std::string& section,
                                                          const std::string& relative_path, const std::string& id,
                                                          const std::string& locale) {
  std::optional<LocatedDocument> document = TRY(read_document(root, relative_path, section));
  if (document && holds(*document, id)) return document;
  auto found = TRY(locate_by_id(context, root, section, id, locale));
  if (!found) return std::optional<LocatedDocument>();
  return std::optional<LocatedDocument>(std::move(found->document));
}

}  // namespace data::file_mutation
