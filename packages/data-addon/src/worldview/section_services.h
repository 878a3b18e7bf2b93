// What the worldview action needs of the modules beside it (the section cache and its
// rescan, the search index paths, the organization listing and the entry documents),
// supplied by the routing layer when the modules are installed: those modules already reach
// the worldview, so it reaches them through these slots rather than includes. A slot left
// empty is refused by name when an operation needs it; nothing is skipped.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/data_error.h"
#include "base/service_slots.h"
#include "json/value.h"
#include "publication/publication.h"
#include "sqlite/sqlite.h"

namespace data {
struct ProjectContext;
}

namespace data::worldview {

struct CachedEntry {
  std::string id;
  std::string filename;  // project-relative
  std::optional<std::string> volume_name;
};

struct SectionServices {
  // A transaction opened with the context's begin statement, rolled back unless committed.
  std::function<Result<sqlite::Transaction>(ProjectContext&)> begin_transaction;
  // The rows of the section cache, in the cache's order.
  std::function<Result<std::vector<CachedEntry>>(sqlite::Connection&, const std::string& section)> section_cache;
  // Removes one document from every projection, inside the caller's transaction.
  std::function<Result<void>(sqlite::Connection&, const std::string& section, const std::string& id)>
      purge_projections;
  // Rescans the section when its files changed, inside the caller's transaction and publication.
  std::function<Result<json::Value>(sqlite::Connection&, const std::string& root, const std::string& section,
                                    const std::string& locale, publication::Publication&)>
      ensure_section_fresh;
  // Moves the cache and search rows of documents to their new paths (id, new path, volume).
  std::function<Result<void>(sqlite::Connection&, const std::string& section, const std::vector<CachedEntry>& moves)>
      update_search_paths;
  // The organization listing of the section ({"documents", "structureHash", ...}).
  std::function<Result<json::Value>(sqlite::Connection&, const std::string& root, const std::string& section,
                                    const std::string& locale)>
      organization_listing;
  // The content hash (64 hex digits) of each listed document, by id; none for a document
  // without a cache row or a readable file.
  std::function<Result<std::vector<std::optional<std::string>>>(sqlite::Connection&, const std::string& root,
                                                                const std::string& section,
                                                                const std::vector<std::string>& ids)>
      document_hashes;

  // Every slot by name, in the order the start-up check reports them.
  std::array<ServiceSlot, 7> slots() const {
    return {{
        {"begin_transaction", static_cast<bool>(begin_transaction)},
        {"section_cache", static_cast<bool>(section_cache)},
        {"purge_projections", static_cast<bool>(purge_projections)},
        {"ensure_section_fresh", static_cast<bool>(ensure_section_fresh)},
        {"update_search_paths", static_cast<bool>(update_search_paths)},
        {"organization_listing", static_cast<bool>(organization_listing)},
        {"document_hashes", static_cast<bool>(document_hashes)},
    }};
  }
};
static_assert(kListsEverySlot<SectionServices>, "a member of SectionServices is missing from its slots()");

SectionServices& section_services();

}  // namespace data::worldview
