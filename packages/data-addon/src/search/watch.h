// Host-reported file changes: the host watches the project folder and reports each changed
// or removed document file; the handler brings the section cache, the full-text index and
// the section manifest back in step for that one document, and recognises renames by the
// front-matter id of a removal the host held back.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/data_error.h"
#include "decode/decode.h"
#include "json/value.h"
#include "request/source_action.h"

namespace data {
struct ProjectContext;
}

namespace data::search {

struct PendingUnlink {
  std::string id;
  std::string path;
  static constexpr auto json_record() {
    return decode::record<PendingUnlink>("PendingUnlink", decode::field("id", &PendingUnlink::id),
                                         decode::field("path", &PendingUnlink::path));
  }
};

struct FileChangedInput {
  std::string section, relative_path, internal_path;
  std::optional<std::string> expected_write_hash;
  std::vector<PendingUnlink> pending;
  std::string scanner_locale, manifest_locale;
  static constexpr auto json_record() {
    using R = FileChangedInput;
    return decode::record<R>("FileChangedInput", decode::field("section", &R::section),
                             decode::field("relativePath", &R::relative_path),
                             decode::field("internalPath", &R::internal_path),
                             decode::field("expectedWriteHash", &R::expected_write_hash),
                             decode::field("pending", &R::pending), decode::field("scannerLocale", &R::scanner_locale),
                             decode::field("manifestLocale", &R::manifest_locale));
  }
};

struct FileRemovedInput {
  std::string section, relative_path;
  std::vector<std::string> keep_missing;
  bool defer_if_cached = false;
  std::string scanner_locale, manifest_locale;
  static constexpr auto json_record() {
    using R = FileRemovedInput;
    return decode::record<R>("FileRemovedInput", decode::field("section", &R::section),
                             decode::field("relativePath", &R::relative_path),
                             decode::field("keepMissing", &R::keep_missing),
                             decode::field("deferIfCached", &R::defer_if_cached),
                             decode::field("scannerLocale", &R::scanner_locale),
                             decode::field("manifestLocale", &R::manifest_locale));
  }
};

using WatchAction = std::variant<FileChangedInput, FileRemovedInput>;

// The second-level input decoder of the watch operation (0 "fileChanged", 1 "fileRemoved");
// the result holds a WatchAction.
decode::DecodeResult<std::any> decode_watch_input(size_t index, const json::Value* input);

// What the manifest reconcile of a section is told: manifest-form paths renamed (old to
// new) and paths kept although their files are missing.
struct ManifestReconcileOptions {
  std::vector<std::pair<std::string, std::string>> renames;
  std::set<std::string> keep;
};
// Reconciles and writes the section's manifest (a failed manifest write comes back as a
// warning text); answers the reconcile's warnings.
using ManifestReconciler = std::function<Result<std::vector<std::string>>(
    const std::string& root, std::string_view section, const ManifestReconcileOptions& options,
    std::string_view locale)>;
// The manifest module installs its reconcile here; until one is installed, events that
// would change the manifest are refused by name.
void set_manifest_reconciler(ManifestReconciler reconciler);
bool manifest_reconciler_installed();

Result<json::Value> handle_watch_event(ProjectContext& context, const std::string& root, const WatchAction& action);
Result<json::Value> run_watch(ProjectContext& context, const source::SourceAction& action);

}  // namespace data::search
