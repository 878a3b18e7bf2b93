// The watch operations: a host-reported change or removal of one document file brought into
// the manifest first (a failing reconcile leaves the cache alone), then the section cache and
// the index; a removal held back is recognised as a rename by its front-matter id.
#include "search/watch.h"

#include <utility>

#include "base/data_error.h"
#include "decode/alternatives.h"
#include "file_mutation/document_read.h"
#include "scanner/scanner.h"
#include "session/family_registry.h"
#include "session/project_context.h"

namespace data::search {
namespace {

// Handles one host-reported change or removal by combining scanner actions with a manifest
// reconcile that another module installs in this process-wide slot. run_watch checks the project
// root and obtains a typed action, and handle_watch_event sends it to file_removed or
// file_changed. Both build a JSON reply for the host. A removal can be answered with the cached id
// alone, and that id can come back later in a change event's pending list, where a match turns the
// pair into a rename.
ManifestReconciler& reconciler_slot() {
  static ManifestReconciler slot;
  return slot;
}

// The event name serves only the refusal: with an empty slot, "fileRemoved" is reported as the
// unsupported operation "watch.fileRemoved".
Result<std::vector<std::string>> reconcile_manifest(const std::string& root, std::string_view section,
                                                    const ManifestReconcileOptions& options, std::string_view locale,
                                                    std::string_view event) {
  const ManifestReconciler& reconcile = reconciler_slot();
  if (!reconcile) return fail(unsupported_operation("source", "watch." + std::string(event)));
  return reconcile(root, section, options, locale);
}

json::Value warnings_value(const std::vector<std::string>& warnings) {
  json::Array out;
  for (const std::string& w : warnings) out.push_back(json::Value(w));
  return json::Value(std::move(out));
}

Result<json::Value> scanner_action(ProjectContext& context, const std::string& root, scanner::Action action,
                                   std::string_view locale) {
  return scanner::execute_scanner_action(context.connection, root, std::move(action), locale,
                                         context.begin_statement);
}

Result<json::Value> file_removed(ProjectContext& context, const std::string& root, const FileRemovedInput& in) {
  // With defer_if_cached set, a non-null cached id ends the call here: neither manifest nor cache
  // entry is removed, and the host gets the id to pair with a later change. A null lookup has
  // nothing to pair, so the removal goes ahead at once.
  if (in.defer_if_cached) {
    json::Value cached =
        TRY(scanner_action(context, root, scanner::LookupIdAction{in.section, in.relative_path}, in.scanner_locale));
    if (!cached.is_null()) {
      json::Object out;
      out.insert("cachedId", std::move(cached));
      return json::Value(std::move(out));
    }
  }
  ManifestReconcileOptions options;
  options.keep.insert(in.keep_missing.begin(), in.keep_missing.end());
  // The manifest first: a failing reconcile leaves the cache untouched.
  std::vector<std::string> warnings =
      TRY(reconcile_manifest(root, in.section, options, in.manifest_locale, "fileRemoved"));
  TRY(scanner_action(context, root, scanner::RemoveAction{in.section, in.relative_path}, in.scanner_locale));
  json::Object out;
  // A null cachedId marks a removal that was carried out, as opposed to the deferred reply, which
  // holds the id and no manifestWarnings.
  out.insert("cachedId", json::Value());
  out.insert("manifestWarnings", warnings_value(warnings));
  return json::Value(std::move(out));
}

json::Value outcome_only(std::string_view outcome) {
  json::Object out;
  out.insert("outcome", json::Value(std::string(outcome)));
  return json::Value(std::move(out));
}

Result<json::Value> file_changed(ProjectContext& context, const std::string& root, const FileChangedInput& in) {
  auto document = TRY(file_mutation::locate_document(root, in.relative_path, in.section, nullptr));
  // The missing and echo replies come before the reconciler check, so they are given even while
  // none is installed.
  if (!document) return outcome_only("missing");
  // The host's own write, already projected when it was made.
  if (in.expected_write_hash && *in.expected_write_hash == document->hash) return outcome_only("echo");
  // Checked ahead of the sync so that nothing is synced for an event that cannot be finished. Left
  // to reconcile_manifest, the refusal would come after the sync and as a "failed" reply instead
  // of an error.
  if (!reconciler_slot()) return fail(unsupported_operation("source", "watch.fileChanged"));

  json::Value synced =
      TRY(scanner_action(context, root, scanner::SyncDocumentAction{in.section, in.relative_path}, in.scanner_locale));
  // Stays null unless file.parsed.frontmatter.id exists and is a string; a numeric id, for
  // instance, pairs with nothing.
  json::Value document_id;
  if (const json::Value* file = synced.get("file"))
    if (const json::Value* parsed = file->get("parsed"))
      if (const json::Value* fm = parsed->get("frontmatter"))
        if (const json::Value* id = fm->get("id"); id != nullptr && id->is_string()) document_id = *id;

  const PendingUnlink* paired = nullptr;
  if (const std::string* id = document_id.as_string()) {
    // The first entry with the same id wins. The pointer refers into in.pending, which outlives
    // its use here.
    for (const PendingUnlink& p : in.pending) {
      if (p.id == *id) {
        paired = &p;
        break;
      }
    }
  }
  // These entries are filled in before the reconcile, so a "failed" reply also tells the host the
  // document id, the pairing and what the sync did to the identity.
  json::Object reply;
  reply.insert("documentId", document_id);
  reply.insert("pairedId", paired ? json::Value(paired->id) : json::Value());
  json::Object identity;
  const json::Value* written = synced.get("identityWritten");
  const json::Value* warnings = synced.get("warnings");
  identity.insert("identityWritten", written ? *written : json::Value());
  identity.insert("warnings", warnings ? *warnings : json::Value());
  reply.insert("identity", json::Value(std::move(identity)));

  ManifestReconcileOptions options;
  // Removals still held back must not be dropped from the manifest, so their paths are kept. With
  // pending (a, old.md) and (b, x.md) and a document id of a, keep becomes {x.md} and old.md is
  // renamed to internal_path.
  for (const PendingUnlink& p : in.pending)
    if (paired == nullptr || p.id != paired->id) options.keep.insert(p.path);
  if (paired != nullptr) options.renames.emplace_back(paired->path, in.internal_path);

  // Reports an error as a successful Result with the outcome "failed", unlike the TRY steps above,
  // which return the error itself. It moves the shared reply out, so its value has to be returned
  // straight away.
  auto failed = [&](DataError error) {
    reply.insert("outcome", json::Value("failed"));
    reply.insert("error", std::move(error).into_value());
    return json::Value(std::move(reply));
  };
  auto manifest = reconcile_manifest(root, in.section, options, in.manifest_locale, "fileChanged");
  if (!manifest) return failed(std::move(manifest).error());
  // Runs only once the manifest is reconciled. If it fails, the manifest work stays done and the
  // reply carries no manifestWarnings.
  auto after = scanner_action(context, root, scanner::SyncAfterWriteAction{in.section, in.relative_path},
                              in.scanner_locale);
  if (!after) return failed(std::move(after).error());
  reply.insert("outcome", json::Value("synced"));
  reply.insert("manifestWarnings", warnings_value(*manifest));
  reply.insert("sync", std::move(*after));
  return json::Value(std::move(reply));
}

}  // namespace

// The index alone picks the input type, and an index of 2 or more is refused. An absent input is
// decoded as a default JSON value, leaving the record decoder to judge it.
decode::DecodeResult<std::any> decode_watch_input(size_t index, const json::Value* input) {
  json::Value absent;
  const json::Value& value = input != nullptr ? *input : absent;
  if (index == 0) return decode::as_any(decode::as<WatchAction, FileChangedInput>(value));
  if (index == 1) return decode::as_any(decode::as<WatchAction, FileRemovedInput>(value));
  return decode::refuse(decode::custom("unknown watch operation"));
}

// Replaces the previous reconciler; an empty function clears the slot, after which
// manifest_reconciler_installed answers false.
void set_manifest_reconciler(ManifestReconciler reconciler) { reconciler_slot() = std::move(reconciler); }

bool manifest_reconciler_installed() { return static_cast<bool>(reconciler_slot()); }

Result<json::Value> handle_watch_event(ProjectContext& context, const std::string& root, const WatchAction& action) {
  if (const auto* removed = std::get_if<FileRemovedInput>(&action)) return file_removed(context, root, *removed);
  return file_changed(context, root, std::get<FileChangedInput>(action));
}

Result<json::Value> run_watch(ProjectContext& context, const source::SourceAction& action) {
  if (!context.root) return fail(std::string(error_codes::kProjectScopeRequired));
  const source::NestedAction* nested = action.nested();
  if (nested == nullptr) return fail(std::string(error_codes::kInvalidOperation));
  // Starts as an empty FileChangedInput, the variant's first alternative, and is overwritten on
  // both paths below before use.
  WatchAction decoded;
  if (const auto* typed = std::any_cast<WatchAction>(&nested->decoded)) {
    decoded = *typed;
  } else {
    auto read = decode_watch_input(nested->index, nested->has_input ? &nested->input : nullptr);
    if (!read) return fail(DataError::from_json_error(error_codes::kInvalidRequest, read.error()));
    decoded = std::any_cast<WatchAction>(std::move(*read));
  }
  std::string root = *context.root;
  return handle_watch_event(context, root, decoded);
}

}  // namespace data::search
