// The worldview module's section services, each bound to the module that owns the piece
// (document caches, scanner rescans and purges, search paths, organization listing).
#include "routing/worldview_route.h"

#include <any>

#include "documents/cache_rows.h"
#include "documents/document_reader.h"
#include "documents/document_times.h"
#include "file_mutation/field_references.h"
#include "file_mutation/write.h"
#include "outline/setting_structure.h"
#include "routing/router.h"
#include "scanner/projection_purge.h"
#include "scanner/sync.h"
#include "worldview/action.h"
#include "worldview/section_services.h"

namespace data::source {

void install_worldview_route() {
  worldview::SectionServices& services = worldview::section_services();
  services.begin_transaction = [](ProjectContext& context) { return file_mutation::begin_transaction(context); };
  services.section_cache = [](sqlite::Connection& db,
                              const std::string& section) -> Result<std::vector<worldview::CachedEntry>> {
    std::vector<worldview::CachedEntry> out;
    for (documents::CacheRow& row : TRY(documents::load_section_cache(db, section)))
      out.push_back({std::move(row.id), std::move(row.filename), std::move(row.volume_name)});
    return out;
  };
  services.purge_projections = [](sqlite::Connection& db, const std::string& section, const std::string& id) {
    return scanner::purge_document_projections(db, section, id);
  };
  services.ensure_section_fresh = [](sqlite::Connection& db, const std::string& root, const std::string& section,
                                     const std::string& locale, publication::Publication& pub) {
    return scanner::ensure_section_fresh(db, root, section, locale, pub);
  };
  services.update_search_paths = [](sqlite::Connection& db, const std::string& section,
                                    const std::vector<worldview::CachedEntry>& moves) {
    std::vector<file_mutation::PathMove> paths;
    for (const worldview::CachedEntry& m : moves) paths.push_back({m.id, m.filename, m.volume_name});
    return file_mutation::update_search_paths(db, section, paths);
  };
  services.organization_listing = [](sqlite::Connection& db, const std::string& root, const std::string& section,
                                     const std::string& locale) {
    return organization::execute(&organization::document_export_entry, db, root, 0,
                                 std::any(organization::ReadInput{section, locale}));
  };
  services.document_hashes = [](sqlite::Connection& db, const std::string& root, const std::string& section,
                                const std::vector<std::string>& ids)
      -> Result<std::vector<std::optional<std::string>>> {
    document_times::TimesMap times = TRY(document_times::read(root, section));
    std::vector<std::optional<std::string>> out;
    for (const std::string& id : ids) {
      auto row = TRY(documents::cache_row_for_id(db, section, id));
      auto document = row ? TRY(document::read_located(root, row->filename, section, &times)) : std::nullopt;
      out.push_back(document ? std::optional<std::string>(document->facts.hash) : std::nullopt);
    }
    return out;
  };
}

}  // namespace data::source
