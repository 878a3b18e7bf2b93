// Merging a section's stored manifest with the folder on disk: the manifest's order and
// grouping are kept for everything that still exists, renames the caller reports keep their
// place, files the caller asks to keep stay while missing, the rest that is gone is dropped,
// and what is new is appended (new folders, then new files, in disk order).
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/data_error.h"
#include "manifest/manifest_files.h"

namespace data::manifest {

// Paths relative to the section folder (enclosing volume names and the file name joined by "/").
struct RenameHints {
  std::map<std::string, std::string, std::less<>> renames;
  std::set<std::string, std::less<>> keep_missing;
};

struct SectionReconciliation {
  // The stored top level: none when the stored manifest is damaged, empty when missing.
  std::optional<Entries> previous;
  Entries reconciled;
};

Entries reconcile_entries(const Entries& stored, const Entries& disk, std::string_view enclosing,
                          const RenameHints& hints);

Result<SectionReconciliation> reconcile_section(std::string_view project_root, std::string_view section,
                                                std::string_view locale, const RenameHints& hints);

Result<Entries> read_reconciled(std::string_view project_root, std::string_view section, std::string_view locale,
                                const RenameHints& hints);

}  // namespace data::manifest
