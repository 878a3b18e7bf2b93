// Writing section manifests: the writer composes the manifest text of a section and stages it
// into a publication its caller owns; the transactions below own a publication of their own
// and commit it, or undo it on failure, so a manifest write is all or nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "manifest/manifest_files.h"
#include "manifest/reconcile.h"
#include "publication/publication.h"

namespace data::manifest {

struct FolderRename {
  std::string from_path;
  std::string to_path;
};

struct WriteOptions {
  // Replace the stored manifest without checking that it can be read.
  bool replace_damaged = false;
  std::optional<FolderRename> worldview_folder_rename;
};

// The comment header of a plain section manifest; "invalid_project_section" for other names.
Result<std::string> section_labels(std::string_view section);

// The whole text of a plain section manifest: header, then {"items": [...]}.
Result<std::string> section_manifest_text(std::string_view section, const Entries& entries);

// Stages the section's manifest into the publication. Unless replace_damaged, a stored
// manifest that cannot be read stops the write with "manifest_damaged".
Result<void> write_section_manifest(std::string_view project_root, std::string_view section, const Entries& entries,
                                    const WriteOptions& options, std::string_view locale,
                                    publication::Publication& publication);

// The supplied manifest in a publication of its own. "manifest_cleanup_failed" (details
// {"warnings"}) when the commit reports cleanup problems; "manifest_write_recovery_failed"
// when undoing a failed write fails too.
Result<void> write_manifest(std::string_view project_root, std::string_view section, const Entries& entries,
                            const WriteOptions& options, std::string_view locale);

// Reconciles the section and, when the result differs from the stored manifest, stages it in
// the caller's publication. Nothing is written over a damaged manifest. With
// throw_on_write_failed false an "local_data_io_failed" write is undone and becomes the
// publication's warning "manifest_reconcile_write_failed:<section>:<error text>".
Result<Entries> write_after_scan(std::string_view project_root, std::string_view section, const RenameHints& hints,
                                 bool throw_on_write_failed, std::string_view locale,
                                 publication::Publication& publication);

struct ReconcileOutcome {
  Entries entries;
  std::vector<std::string> warnings;
};
// write_after_scan in a publication of its own, committed at the end.
Result<ReconcileOutcome> reconcile_and_write(std::string_view project_root, std::string_view section,
                                             const RenameHints& hints, bool throw_on_write_failed,
                                             std::string_view locale);

// The canonical project root the publications need.
Result<std::string> canonical_root(std::string_view project_root);

}  // namespace data::manifest
