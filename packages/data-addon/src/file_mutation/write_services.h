// What the document writes need of the scanner and the story-fact store, supplied by the
// routing layer when the modules are installed (the scanner sits beside this module, so it
// is reached through these slots rather than included). A slot left empty is refused by
// name when a write needs it; nothing is skipped silently.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/data_error.h"
#include "base/service_slots.h"
#include "file_mutation/manifest_tree.h"
#include "json/value.h"
#include "publication/publication.h"
#include "session/family_registry.h"
#include "sqlite/sqlite.h"

namespace data::file_mutation {

struct WriteServices {
  // Brings one section's cache in line with its files, in a transaction and publication of
  // its own ("begin" is the statement that opens the transaction).
  std::function<Result<json::Value>(sqlite::Connection&, const std::string& root, const std::string& section,
                                    const std::string& locale, const std::string& begin)>
      sync_section;
  // Compares a section's files with its cache and rescans it when stale, inside the caller's
  // transaction and publication.
  std::function<Result<json::Value>(sqlite::Connection&, const std::string& root, const std::string& section,
                                    const std::string& locale, publication::Publication&)>
      ensure_section_fresh;
  // The chapter's fresh digests and the observed facts drawn from them become stale.
  std::function<Result<void>(sqlite::Connection&, const std::string& chapter_id, uint64_t now)>
      mark_chapter_derivatives_stale;
  // The confirmed facts sourced from a document, and their open conflicts, become stale.
  std::function<Result<void>(sqlite::Connection&, const std::string& section, const std::string& id, uint64_t now)>
      mark_document_facts_stale;
  // Removes the story facts sourced from a document.
  std::function<Result<void>(sqlite::Connection&, const std::string& section, const std::string& id)>
      purge_document_facts;
  // Renames one file item of a section's manifest (folder path inside the section, old and
  // new name), staging the manifest in the publication; empty when the manifest module is not
  // installed, in which case the manifest is left to its own reconciliation.
  std::function<Result<void>(const std::string& root, const std::string& section,
                             const std::optional<std::string>& folder, const std::string& from,
                             const std::string& to, const std::string& locale, publication::Publication&)>
      rename_manifest_item;
  // The section manifest guard ("manifest_damaged" with details {"section"}).
  std::function<Result<void>(const std::string& root, const std::string& section, const std::string& locale)>
      check_manifest;
  // The section's manifest reconciled with its folder (nothing written).
  std::function<Result<Tree>(const std::string& root, const std::string& section, const std::string& locale)>
      reconciled_manifest;
  // The stored manifest of a plain section; none when it is missing or damaged.
  std::function<Result<std::optional<Tree>>(const std::string& root, const std::string& section)> stored_manifest;
  // Stages the section's manifest in the publication.
  std::function<Result<void>(const std::string& root, const std::string& section, const Tree& tree,
                             const std::string& locale, publication::Publication&)>
      write_manifest;
  // The document record of a document read from its file with its cache order and volume;
  // null when the file is gone.
  std::function<Result<json::Value>(const std::string& root, const std::string& section,
                                    const std::string& relative_path, const std::string& id, double sort_order,
                                    const std::optional<std::string>& volume)>
      document_record;
  // The section's current structure hash, as the organization listings report it (the
  // chapter organization for chapters, the setting organization on the connection otherwise).
  std::function<Result<std::string>(sqlite::Connection&, const std::string& root, const std::string& section,
                                    const std::string& locale)>
      structure_hash;
  // The texts of an empty audiobook manifest and an empty block registry, from their owner.
  std::function<Result<std::string>()> empty_audio_manifest;
  std::function<Result<std::string>()> empty_audio_registry;
  std::function<Result<std::string>()> empty_asset_records;

  // Every slot by name, in the order the start-up check reports them.
  std::array<ServiceSlot, 15> slots() const {
    return {{
        {"sync_section", static_cast<bool>(sync_section)},
        {"ensure_section_fresh", static_cast<bool>(ensure_section_fresh)},
        {"mark_chapter_derivatives_stale", static_cast<bool>(mark_chapter_derivatives_stale)},
        {"mark_document_facts_stale", static_cast<bool>(mark_document_facts_stale)},
        {"purge_document_facts", static_cast<bool>(purge_document_facts)},
        {"rename_manifest_item", static_cast<bool>(rename_manifest_item)},
        {"check_manifest", static_cast<bool>(check_manifest)},
        {"reconciled_manifest", static_cast<bool>(reconciled_manifest)},
        {"stored_manifest", static_cast<bool>(stored_manifest)},
        {"write_manifest", static_cast<bool>(write_manifest)},
        {"document_record", static_cast<bool>(document_record)},
        {"structure_hash", static_cast<bool>(structure_hash)},
        {"empty_audio_manifest", static_cast<bool>(empty_audio_manifest)},
        {"empty_audio_registry", static_cast<bool>(empty_audio_registry)},
        {"empty_asset_records", static_cast<bool>(empty_asset_records)},
    }};
  }
};
static_assert(kListsEverySlot<WriteServices>, "a member of WriteServices is missing from its slots()");

// A slot's function, or "local_data_unsupported_operation" naming the missing service.
template <class Fn>
Result<const Fn*> required_service(const Fn& fn, std::string_view name) {
  if (!fn) return fail(unsupported_operation("source", "fileMutation." + std::string(name)));
  return &fn;
}

WriteServices& write_services();

}  // namespace data::file_mutation
