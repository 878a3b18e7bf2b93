// The audio dispatcher, the script operations and the script writers. Every multi-file
// change runs in one publication ended by finish_publication; only clear binds its
// publication to a database transaction. File names are free only when the folder probe
// finds nothing there, so a case-insensitive volume neither overwrites nor fails.
#include "audiobook/audio_ops.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "audiobook/asset_ops.h"
#include "audiobook/asset_records.h"
#include "audiobook/script_reply.h"
#include "audiobook/voice_catalog.h"
#include "base/clock.h"
#include "base/data_error.h"
#include "base/ids.h"
#include "base/project_files.h"
#include "base/reply_envelope.h"
#include "base/shared_read_mode.h"
#include "decode/alternatives.h"
#include "file_mutation/document_by_id.h"
#include "file_write/errors.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"
#include "formats/text.h"
#include "session/family_registry.h"
#include "session/project_context.h"
#include "sqlite/sqlite.h"
#include "session/session_state.h"

namespace data::audio {

// A refusal is an expected answer, such as "not_found" or "conflict", and travels as a successful
// Result. TRY therefore does not stop on it, and finish_publication commits the publication around
// it instead of rolling back, so a publication body has to refuse before it stages anything.
json::Value refusal(std::string_view code) {
  json::Object o;
  o.insert("ok", json::Value(false));
  o.insert("errorCode", json::Value(std::string(code)));
  return json::Value(std::move(o));
}

namespace {

using publication::Publication;

// Used with fail, not with refusal, so a publication body that returns it is rolled back. Unless
// it counts as retryable, it reaches the caller as errorCode "write_failed" with
// "project_source_changed" in the message.
constexpr std::string_view kSourceChanged = "project_source_changed";

// These numbers are compared with NestedAction::index in the decoder and in the dispatch. Their
// order is therefore part of the contract: an entry inserted in the middle shifts each later
// operation to another number.
enum Op : size_t {
  kAssets, kClear, kPrepareMutation, kCommitMutation, kTitle, kExpand, kList, kRead, kReadIdentified, kSave,
  kRename, kSetSource, kCreate, kConvert, kPrepareDelete, kDelete, kReorder
};

json::Value docs_result(const std::vector<Summary>& items) {
  json::Object o;
  o.insert("ok", json::Value(true));
  o.insert("docs", summaries_to_json(items));
  return json::Value(std::move(o));
}

// Answers ok without a document: run_read_identified uses it when a correct answer would first
// need the manifest or the block registry to be written.
json::Value pending_identities() {
  json::Object o;
  o.insert("ok", json::Value(true));
  o.insert("identityPending", json::Value(true));
  return json::Value(std::move(o));
}

// Only an explicit "ok": false counts. A value that has no "ok" key is not a refusal.
bool is_refusal(const json::Value& value) {
  const json::Value* ok = value.get("ok");
  return ok != nullptr && ok->as_bool() == false;
}

double now_ms() { return static_cast<double>(now_unix_ms()); }

template <class T>
Result<T> typed(const source::NestedAction& action) {
  return source::input_of<T>(action);
}

// Holds its own copies of the manifest entry and of the file's text, so it stays valid after the
// list it came from is gone. The blocks stay empty when find_script is told not to parse.
struct FoundScript {
  Summary summary;
  std::string text;
  std::vector<Block> blocks;
};

// Without `parse`, the script's blocks are left for the caller to parse (or to take).
Result<std::optional<FoundScript>> find_script(std::string_view root, const std::string& id, bool parse = true) {
  // The lookup goes through the manifest writer, so even a plain read can store a repaired
  // manifest first.
  std::vector<Summary> items = TRY(write_audio_manifest_if_changed(root, true));
  auto it = std::find_if(items.begin(), items.end(), [&](const Summary& s) { return s.id == id; });
  if (it == items.end()) return std::optional<FoundScript>();
  auto file = TRY(read_script_file(root, it->relative_path));
  // A manifest entry whose file is missing gives the same empty result as an unknown id, and
  // callers answer "not_found" for both.
  if (!file) return std::optional<FoundScript>();
  FoundScript out{*it, std::move(file->text), {}};
  if (parse) out.blocks = parse_script_blocks(out.text);
  return std::optional<FoundScript>(std::move(out));
}

// Returns a reference into the registry, or to a shared empty list when the script has no entry.
// The registry must outlive the reference, and the ids have to be assigned before
// collect_block_entries changes that registry.
const std::vector<Anchor>& anchors_of(const Registry& registry, const std::string& id) {
  static const std::vector<Anchor> kNone;
  auto found = registry.docs.find(id);
  return found == registry.docs.end() ? kNone : found->second.blocks;
}

// Handed to the reply writer as its text: nothing reads into it on the way. Written after the
// envelope's head, the text becomes the reply itself.
json::Value identified_view(const Summary& summary, std::string_view stored_text, const std::vector<Block>& blocks) {
  std::string rendered = render_script_text(summary.title, blocks);
  return json::Value::written(write_identified_reply(summary, rendered, stored_text, blocks, kReplyValueHead),
                              kReplyValueHead.size());
}

// Takes prints and rendered text the caller already has, so run_read can reuse the kept rendering
// instead of building the text again.
json::Value identified_view(const Summary& summary, const ScriptPrints& prints, const std::vector<Block>& blocks,
                            std::string_view rendered) {
  return json::Value::written(write_identified_reply(summary, rendered, blocks, prints, kReplyValueHead),
                              kReplyValueHead.size());
}

json::Value identified_view(const Summary& summary, const ScriptPrints& prints, const std::vector<Block>& blocks) {
  return identified_view(summary, prints, blocks, render_script_text(summary.title, blocks));
}

// Keeps the manifest order and drops the entries whose file is gone. A probe that fails ends the
// whole call, so a script whose path can't be checked is never taken for a deleted one.
Result<std::vector<Summary>> filter_existing_scripts(std::string_view root, const std::vector<Summary>& items) {
  std::vector<Summary> kept;
  for (const Summary& s : items) {
    std::string path = TRY(resolve_script_path(root, s.relative_path));
    if (TRY(file_write::probe_path(path))) kept.push_back(s);
  }
  return kept;
}

// ---- the reading operations ----

Result<json::Value> run_list(std::string_view root) {
  std::vector<Summary> items = TRY(write_audio_manifest_if_changed(root, true));
  std::vector<Summary> kept = TRY(filter_existing_scripts(root, items));
  // The filter only removes, so equal sizes mean that nothing was dropped and no publication has
  // to be opened.
  if (kept.size() == items.size()) return docs_result(items);
  Publication pub = TRY(open_publication(root));
  // The lambda is called on the spot so that a TRY inside it returns from the lambda and not from
  // the function. The failure then reaches finish_publication, which undoes what was staged. The
  // other publication bodies here follow the same pattern.
  auto body = [&]() -> Result<json::Value> {
    TRY(stage_audio_manifest(pub, root, kept));
    return docs_result(kept);
  }();
  return finish_publication(std::move(pub), std::move(body));
}

// Has two modes. Without commit_identity it returns the rendered text and a hash. With it, each
// block gets an id, the registry is stored if those ids are new to it, and the identified view is
// returned.
Result<json::Value> run_read(std::string_view root, const ReadInput& input) {
  // The identity mode skips the parse here because the parse kept from the last read may serve
  // instead.
  auto found = TRY(find_script(root, input.id, !input.commit_identity));
  if (!found) return refusal("not_found");
  if (!input.commit_identity) {
    json::Object doc;
    doc.insert("summary", found->summary.to_value());
    doc.insert("content", json::Value(render_script_text(found->summary.title, found->blocks)));
    json::Object out;
    out.insert("ok", json::Value(true));
    out.insert("doc", json::Value(std::move(doc)));
    // The hash covers the stored text, not the rendered content next to it, because save_script
    // compares the expected hash with the file as stored.
    out.insert("contentHash", json::Value(sha256_tagged_hex(found->text)));
    return json::Value(std::move(out));
  }
  // The registry is shared and const. Holding the pointer keeps the anchors reference below alive,
  // and a change is made on a copy.
  const std::shared_ptr<const Registry> stored = TRY(shared_blocks_registry(root));
  const std::vector<Anchor>& anchors = anchors_of(*stored, input.id);
  // The parse of the script read last stands for this one's, or its unchanged lines do after an
  // edit, when each block takes an id from the anchors (without any, a block keeps the id of
  // its parse); its rendered text likewise, under the same title.
  KeptParse now;
  {
    std::optional<KeptParse> kept = anchors.empty() ? std::nullopt : take_kept_parse();
    std::optional<ScriptParse> taken;
    ScriptSplice splice;
    // The whole text is compared, not the script id, so a kept parse also serves another script
    // with identical text. The title can still differ and is checked separately before the
    // rendering is reused.
    const bool same = kept && kept->text == found->text;
    if (same) taken = std::move(kept->parse);
    else if (kept) taken = reparse_script(found->text, kept->text, std::move(kept->parse), &splice);
    // A full parse is the fallback both when nothing was kept and when reparse_script could not
    // build on the earlier parse.
    now.parse = taken ? std::move(*taken) : parse_script(found->text);
    const std::vector<Block>& parsed = now.parse.blocks;
    // The rendered text contains the title, so the same blocks under a new title have to be
    // rendered again even though their parse is reused.
    const bool rendered_before = taken && kept->title == found->summary.title;
    if (rendered_before && same) {
      now.rendered = std::move(kept->rendered);
      now.rendered_ends = std::move(kept->rendered_ends);
    } else if (rendered_before && splice.head <= kept->rendered_ends.size() &&
               splice.before_tail <= kept->rendered_ends.size()) {
      // The guard above requires both splice positions to lie within the ends kept from the last
      // rendering. With 5 kept ends, a head of 6 would point past them, and the whole text is
      // rendered instead.
      now.rendered = rerender_script_text(found->summary.title, parsed, kept->rendered, kept->rendered_ends, splice,
                                          now.rendered_ends);
    } else {
      now.rendered = render_script_text(found->summary.title, parsed, now.rendered_ends);
    }
  }
  found->blocks = std::move(now.parse.blocks);
  // The prints have to be taken before the next step moves the blocks away. The hashes reference
  // below points into this object, so it must stay alive until the view is written.
  const std::shared_ptr<const ScriptPrints> prints = script_prints(found->text, found->blocks);
  const std::vector<TextHash>& hashes = prints->content;
  bool in_place = false;
  std::vector<Block> blocks = assign_block_ids_by(std::move(found->blocks), anchors, hashes, &in_place);
  // The flag set by assign_block_ids_by chooses the check: blocks that matched in place need only
  // a look at the anchors, while others are compared with the stored registry by their ids and
  // hashes.
  const bool current = in_place ? entries_in_place(anchors) : block_entries_current(*stored, input.id, blocks, &hashes);
  if (!current) {
    // Other readers may hold the shared registry, so the new entries go into a private copy that
    // is then staged.
    Registry registry = *stored;
    collect_block_entries(registry, input.id, blocks, &hashes);
    Publication pub = TRY(open_publication(root));
    auto body = [&]() -> Result<json::Value> {
      TRY(stage_blocks_registry(pub, root, std::move(registry)));
      // The plain true is only a placeholder for "stored". finish_publication returns it unchanged
      // on success and an object with "ok": false when the commit fails, which is how the check
      // below tells the two apart.
      return json::Value(true);
    }();
    json::Value finished = TRY(finish_publication(std::move(pub), std::move(body)));
    // Returning here skips keep_parse, so a parse whose block ids were never stored is not kept
    // for the next read.
    if (finished.is_object() && is_refusal(finished)) return finished;
  }
  // The view is built first because the blocks and the rendered text it reads are moved into the
  // kept parse right after.
  json::Value view = identified_view(found->summary, *prints, blocks, now.rendered);
  now.parse.blocks = std::move(blocks);
  now.text = std::move(found->text);
  now.title = found->summary.title;
  keep_parse(std::move(now));
  return view;
}

// Reads without writing anything. Whenever the manifest, the registry or the script's block
// entries would have to be stored first, it answers identityPending. This comes before the id is
// looked up, so an unknown id can also get that answer while a rewrite is due.
Result<json::Value> run_read_identified(std::string_view root, const std::string& id) {
  ManifestRead manifest = TRY(read_audio_manifest(root));
  RegistryRead registry = TRY(read_blocks_registry(root));
  if (manifest.rewrite) return pending_identities();
  if (registry_needs_rewrite(registry)) return pending_identities();
  auto it = std::find_if(manifest.items.begin(), manifest.items.end(), [&](const Summary& s) { return s.id == id; });
  if (it == manifest.items.end()) return refusal("not_found");
  auto file = TRY(read_script_file(root, it->relative_path));
  if (!file) return refusal("not_found");
  std::vector<Block> parsed = parse_script_blocks(file->text);
  const std::shared_ptr<const ScriptPrints> prints = script_prints(file->text, parsed);
  std::vector<Block> blocks = assign_block_ids_by(std::move(parsed), anchors_of(registry.registry, id), prints->content);
  // collect_block_entries reports whether it changed the registry it is given. Running it on a
  // copy that is then dropped tells whether the ids are already stored, with no effect on the
  // registry that was read.
  Registry copy = registry.registry;
  if (collect_block_entries(copy, id, blocks, &prints->content)) return pending_identities();
  return identified_view(*it, *prints, blocks);
}

// ---- the edits ----

Result<std::optional<SourceChapter>> read_chapter(ProjectContext& context, std::string_view root,
                                                  const std::string& chapter_id) {
  auto located = TRY(file_mutation::locate_by_id(context, std::string(root), "chapters", chapter_id, "en"));
  if (!located) return std::optional<SourceChapter>();
  return std::optional<SourceChapter>(SourceChapter{chapter_id, located->document.title});
}

// Checks the expected title twice, against the manifest and against the title in the script's own
// text. If the manifest says "Intro" but the text was edited to "Opening", an expected "Intro"
// passes the first check and is refused as a conflict by the second.
Result<json::Value> run_rename(std::string_view root, const RenameInput& input, const MutationPlan* plan) {
  auto found = TRY(find_script(root, input.id));
  if (!found) return refusal("not_found");
  if (found->summary.title != input.expected_title) return refusal("conflict");
  std::string current;
  if (auto title = script_title(found->text, 200)) current = *title;
  else current = std::string(trim(found->summary.title));
  if (std::string(trim(input.expected_title)) != current) return refusal("conflict");
  std::string text = render_script_text(input.title, found->blocks);
  // The hash of the text read above goes along, so save_script refuses if the file changed in
  // between. The title is passed as an override and is therefore not derived from the text again.
  return save_script(root, input.id, text, sha256_tagged_hex(found->text), input.title, plan);
}

Result<json::Value> run_set_source(std::string_view root, ProjectContext* context, const SetSourceInput& input) {
  // The chapter lives in the project's store, so this operation can't run when it is dispatched
  // without a context.
  if (context == nullptr) return fail(std::string(error_codes::kProjectScopeRequired));
  auto chapter = TRY(read_chapter(*context, root, input.chapter_id));
  if (!chapter) return refusal("not_found");
  auto found = TRY(find_script(root, input.id));
  if (!found) return refusal("not_found");
  // The caller states which chapter it believes the script is linked to, possibly none. Any other
  // stored value is a conflict, so a link changed meanwhile is not replaced unseen.
  if (input.expected_source_chapter_id != found->summary.source_chapter_id) return refusal("conflict");
  Summary updated = found->summary;
  updated.source_chapter_id = input.chapter_id;
  updated.source_chapter_title = chapter->title;
  updated.updated_at = now_ms();
  // find_script returned a copy of one entry, but staging writes the complete manifest, so the
  // full list is read here.
  std::vector<Summary> items = TRY(write_audio_manifest_if_changed(root, true));
  auto it = std::find_if(items.begin(), items.end(), [&](const Summary& s) { return s.id == input.id; });
  // Another writer removed the script between the two readings: nothing is written.
  if (it == items.end()) return fail(std::string(kSourceChanged));
  *it = updated;
  Registry registry = TRY(write_blocks_registry_if_changed(root));
  // Ids are taken from the anchors before the registry is updated in the body below, since the
  // anchors are a reference into that same registry.
  std::vector<Block> blocks = assign_block_ids(std::move(found->blocks), anchors_of(registry, input.id));
  Publication pub = TRY(open_publication(root));
  auto body = [&]() -> Result<json::Value> {
    TRY(stage_audio_manifest(pub, root, items));
    if (collect_block_entries(registry, input.id, blocks)) TRY(stage_blocks_registry(pub, root, std::move(registry)));
    // The script file is not touched by this operation, so the view can still use the text read at
    // the start.
    return identified_view(updated, found->text, blocks);
  }();
  return finish_publication(std::move(pub), std::move(body));
}

Result<json::Value> run_convert(std::string_view root, ProjectContext* context, const ConvertInput& input,
                                const MutationPlan* plan) {
  if (context == nullptr) return fail(std::string(error_codes::kProjectScopeRequired));
  auto chapter = TRY(read_chapter(*context, root, input.chapter_id));
  if (!chapter) return refusal("not_found");
  // No title is passed, so write_script names the script after the chapter. Passing a source also
  // makes it refuse content that yields no blocks.
  return write_script(root, std::nullopt, input.content, std::move(*chapter), plan);
}

// ---- deletion and order ----

// The SHA-256 of a file's bytes (bare hex); none when the file is missing.
Result<std::optional<std::string>> stored_hash(std::string_view root, std::string_view relative) {
  std::string path = TRY(resolve_script_path(root, relative));
  auto read = TRY(file_write::read_file_limited(path, std::nullopt));
  if (!read) return std::optional<std::string>();
  return std::optional<std::string>(sha256_hex(read->bytes));
}

// Deletes nothing. It returns the hashes that run_delete will demand, a plan for that deletion,
// and the audio paths to move to the trash first, since run_delete fails while the script's audio
// folder or records remain.
Result<json::Value> run_prepare_delete(std::string_view root, ProjectContext* context, const std::string& id) {
  std::vector<Summary> items = TRY(write_audio_manifest_if_changed(root, true));
  if (std::none_of(items.begin(), items.end(), [&](const Summary& s) { return s.id == id; })) return refusal("not_found");
  // Both files are brought to their current form before they are hashed. run_delete does the same
  // rewrites before it compares, so a hash taken earlier would not match after a repair.
  TRY(write_blocks_registry_if_changed(root));
  auto manifest_hash = TRY(stored_hash(root, kManifestFile));
  // The manifest must exist at this point, while a missing registry is a normal state and is
  // reported as a null hash.
  if (!manifest_hash) return fail(std::string(kSourceChanged));
  auto registry_hash = TRY(stored_hash(root, kRegistryFile));
  std::vector<std::string> trash = TRY(audio_asset::script_audio_paths(root, id));
  // Builds the delete action by hand, already decoded, so that the plan is made for the same input
  // the later deletion will carry.
  source::NestedAction planned;
  planned.index = kDelete;
  planned.name = "delete";
  planned.has_input = true;
  planned.decoded = DeleteInput{id, *manifest_hash, registry_hash};
  MutationPlan plan = TRY(build_mutation_plan(root, context, planned));
  json::Object o;
  o.insert("ok", json::Value(true));
  o.insert("manifestHash", json::Value(*manifest_hash));
  o.insert("registryHash", registry_hash ? json::Value(*registry_hash) : json::Value());
  o.insert("plan", mutation_plan_to_json(plan));
  json::Array paths;
  for (std::string& p : trash) paths.push_back(json::Value(std::move(p)));
  o.insert("trash", json::Value(std::move(paths)));
  return json::Value(std::move(o));
}

// Removes the script file, its manifest entry and its block entries in one publication. It relies
// on the audio having been moved away beforehand and only verifies that.
Result<json::Value> run_delete(std::string_view root, const DeleteInput& input) {
  std::vector<Summary> items = TRY(write_audio_manifest_if_changed(root, true));
  Registry registry = TRY(write_blocks_registry_if_changed(root));
  auto manifest_hash = TRY(stored_hash(root, kManifestFile));
  if (!manifest_hash || *manifest_hash != input.expected_manifest_hash) return fail(std::string(kSourceChanged));
  auto registry_hash = TRY(stored_hash(root, kRegistryFile));
  // Both sides are optional, so a registry that was missing when the deletion was prepared has to
  // be missing still. One created since then stops the deletion.
  if (registry_hash != input.expected_registry_hash) return fail(std::string(kSourceChanged));
  auto it = std::find_if(items.begin(), items.end(), [&](const Summary& s) { return s.id == input.id; });
  if (it == items.end()) return refusal("not_found");
  // The entry is copied because erasing it invalidates the iterator, and its path is needed later
  // to delete the file.
  const Summary removed = *it;
  items.erase(it);
  Publication pub = TRY(open_publication(root));
  auto body = [&]() -> Result<json::Value> {
    std::vector<audio_asset::AssetRecord> assets = TRY(audio_asset::read_asset_list(root));
    std::string folder = "audiobooks/_audio/" + audio_asset::safe_folder_name(input.id);
    std::string folder_path = TRY(resolve_project_relative_path(root, folder, true));
    // Finding the folder here means that audio was not moved or has come back. Failing keeps that
    // audio from being left without its script.
    if (TRY(file_write::probe_path(folder_path))) return fail(std::string(kSourceChanged));
    // A record can point to the script by its id or by a path in the script's folder. Either one
    // stops the deletion before anything is staged.
    for (const audio_asset::AssetRecord& record : assets) {
      const json::Value* doc = record.get("scriptDocId");
      const json::Value* path = record.get("relativePath");
      if ((doc != nullptr && doc->as_string() && *doc->as_string() == input.id) ||
          (path != nullptr && path->as_string() && path->as_string()->starts_with(folder)))
        return fail(std::string(kSourceChanged));
    }
    TRY(audio_asset::stage_asset_records(root, pub, assets));
    std::string script = TRY(resolve_script_path(root, removed.relative_path));
    // The manifest may list a script whose file is already gone. Deletion then still removes the
    // entry.
    if (TRY(file_write::probe_path(script))) TRY(pub.delete_file(script));
    TRY(stage_audio_manifest(pub, root, items));
    // The registry is staged only if it held an entry for this script, so the file is not written
    // for nothing.
    if (registry.docs.erase(input.id) > 0) TRY(stage_blocks_registry(pub, root, std::move(registry)));
    return docs_result(items);
  }();
  return finish_publication(std::move(pub), std::move(body));
}

// The new order must be a permutation of the scripts that exist. The caller also sends the order
// it saw, and if that is no longer the current one the answer is a conflict.
Result<json::Value> run_reorder(std::string_view root, const ReorderInput& input) {
  std::vector<Summary> items = TRY(write_audio_manifest_if_changed(root, true));
  std::vector<Summary> kept = TRY(filter_existing_scripts(root, items));
  std::vector<std::string> current;
  for (const Summary& s : kept) current.push_back(s.id);
  if (current != input.expected_ids) return refusal("conflict");
  std::vector<Summary> ordered;
  std::set<std::string> taken;
  for (const std::string& id : input.ids) {
    auto it = std::find_if(kept.begin(), kept.end(), [&](const Summary& s) { return s.id == id; });
    // With scripts a, b and c, the order a, a, b is refused at the second a, because the set
    // already holds it. An id that matches no existing script is refused here too.
    if (it == kept.end() || !taken.insert(id).second) return refusal("invalid_order");
    ordered.push_back(*it);
  }
  // Unknown and repeated ids are already excluded, so a shorter list can only mean that scripts
  // were left out: c, a for the scripts a, b and c gives 2 < 3.
  if (ordered.size() < kept.size()) return refusal("invalid_order");
  // Even an unchanged order is written when the manifest still lists scripts whose files are gone,
  // because the new list drops them.
  if (input.ids == input.expected_ids && kept.size() == items.size()) return docs_result(ordered);
  Publication pub = TRY(open_publication(root));
  auto body = [&]() -> Result<json::Value> {
    TRY(stage_audio_manifest(pub, root, ordered));
    return docs_result(ordered);
  }();
  return finish_publication(std::move(pub), std::move(body));
}

// Failures leave here as plain errors, which execute_action turns into replies.
Result<json::Value> run_script_operation(std::string_view root, ProjectContext* context,
                                         const source::NestedAction& action, const MutationPlan* plan) {
  switch (action.index) {
    case kList: return run_list(root);
    case kRead: return run_read(root, TRY(typed<ReadInput>(action)));
    case kReadIdentified: return run_read_identified(root, TRY(typed<ReadIdentifiedInput>(action)).id);
    case kSave: {
      SaveInput input = TRY(typed<SaveInput>(action));
      return save_script(root, input.id, input.content, std::move(input.expected_content_hash),
                         std::move(input.title_override), plan);
    }
    case kRename: return run_rename(root, TRY(typed<RenameInput>(action)), plan);
    case kSetSource: return run_set_source(root, context, TRY(typed<SetSourceInput>(action)));
    case kCreate: {
      CreateInput input = TRY(typed<CreateInput>(action));
      return write_script(root, std::move(input.title), input.initial_content, std::nullopt, plan);
    }
    case kConvert: return run_convert(root, context, TRY(typed<ConvertInput>(action)), plan);
    case kPrepareDelete: return run_prepare_delete(root, context, TRY(typed<IdInput>(action)).id);
    case kDelete: return run_delete(root, TRY(typed<DeleteInput>(action)));
    case kReorder: return run_reorder(root, TRY(typed<ReorderInput>(action)));
    // prepareMutation and commitMutation are answered by run_action, so one that arrives here, for
    // instance carried inside another, is an invalid operation.
    default: return fail(std::string(error_codes::kInvalidOperation));
  }
}

// ---- clear ----

Result<std::vector<std::string>> folder_entries(const std::string& folder) {
  std::vector<std::string> out;
  // A folder that does not exist counts as an empty one, so clearing a project that has no scripts
  // works.
  if (!TRY(directory_exists(folder))) return out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // The root marker and the voices entry are left out, so clear does not move them and the
    // emptiness check afterwards does not count them.
    if (name == project_files::kRootMarkerName || name == project_files::kVoicesName) continue;
    out.push_back(it->path().string());
  }
  // A failed step ends the loop just as reaching the end does. Without this check, a partial
  // listing would pass for the complete folder.
  if (ec) return fail(DataError::from_io_error(error_codes::kIoFailed, ec));
  return out;
}

// Moves the section's files to the trash and deletes its evidence rows so that both happen or
// neither does. The file changes stay revocable until the database commit, after which the
// publication is only finished, not undone.
Result<json::Value> run_clear(std::string_view root, ProjectContext* context) {
  if (context == nullptr) return fail(std::string(error_codes::kProjectScopeRequired));
  std::string folder = TRY(resolve_project_relative_path(root, kScriptFolder, true));
  std::string preview = TRY(resolve_project_relative_path(root, kPreviewCacheFolder, true));
  Publication pub = TRY(open_publication(root));
  sqlite3* db = context->connection.get();
  // Immediate mode takes the write lock at the start, so a busy database is noticed before any
  // file has been moved.
  auto begun = sqlite::Transaction::begin(context->connection, sqlite::Transaction::Mode::Immediate);
  if (!begun) return finish_publication(std::move(pub), fail(sqlite::to_data_error(begun.error())));
  sqlite::Transaction tx = std::move(*begun);
  std::vector<std::string> ids;
  std::optional<std::string> trash;
  auto body = [&]() -> Result<void> {
    // The ids are collected before the move, because this listing probes for the files and would
    // find none afterwards.
    for (auto& [id, path] : TRY(list_existing_scripts(root))) ids.push_back(id);
    std::vector<std::filesystem::path> entries;
    for (std::string& e : TRY(folder_entries(folder))) entries.emplace_back(std::move(e));
    if (TRY(directory_exists(preview))) entries.emplace_back(preview);
    trash = TRY(publication::move_paths_to_trash(pub.root, folder, "audio", entries, pub));
    // The folder is listed again after the move. An entry that appeared meanwhile fails the
    // operation, which then puts the files back.
    if (!TRY(folder_entries(folder)).empty()) return fail(std::string(kSourceChanged));
    if (TRY(directory_exists(preview))) return fail(std::string(kSourceChanged));
    TRY(voice::clear_voice_bindings(root, pub));
    auto deleted = sqlite::execute_with_values(context->connection, "DELETE FROM evidence_index WHERE section='audio'",
                                               {});
    if (!deleted) return fail(sqlite::to_data_error(deleted.error()));
    // Binding comes before the commit, so the publication's row and the deleted evidence become
    // permanent together. With no journal started and no script found, there is nothing to bind.
    if (pub.journal_started || !ids.empty()) TRY(pub.bind_database(db));
    auto committed = tx.commit();
    if (!committed) return fail(sqlite::to_data_error(committed.error()));
    return {};
  }();
  if (!body) {
    (void)tx.rollback();
    // The transaction is rolled back first, then finish_publication undoes the file moves and
    // forms the reply.
    return finish_publication(std::move(pub), fail(std::move(body).error()));
  }
  // The database side is committed: the publication is finished and its row released. A
  // failure here leaves its journal pending, which the next request recovers before it runs.
  auto warnings = Publication::release_database_row(std::move(pub), db);
  // Reported as mutated because the database commit above has already taken place.
  if (!warnings) return error_reply(warnings.error(), true);
  json::Object out;
  out.insert("ok", json::Value(true));
  // Null when the move produced no trash path.
  out.insert("trashPath", trash ? json::Value(*trash) : json::Value());
  json::Array deleted;
  for (std::string& id : ids) deleted.push_back(json::Value(std::move(id)));
  out.insert("deletedDocIds", json::Value(std::move(deleted)));
  out.insert("section", json::Value("audio"));
  json::Array texts;
  for (std::string& w : *warnings) texts.push_back(json::Value(std::move(w)));
  out.insert("warnings", json::Value(std::move(texts)));
  return json::Value(std::move(out));
}


}  // namespace

// ---- decoding ----

decode::DecodeResult<std::any> decode_audio_input(size_t index, const json::Value* input) {
  // A missing input is treated as JSON null, so the decoders below see one form for both.
  json::Value absent;
  const json::Value& value = input != nullptr ? *input : absent;
  switch (index) {
    case kClear:
    case kList:
      if (!value.is_null())
        return decode::refuse(
            decode::invalid_type(value, index == kClear ? "unit variant Action::Clear" : "unit variant Action::List"));
      return std::any();
    case kAssets: return decode::as_any(audio_asset::decode_asset_action(value));
    case kPrepareMutation:
    case kCommitMutation: {
      MutationRequest request;
      json::Value carried;
      // Only commitMutation carries a plan. For prepareMutation the plan stays empty, and
      // run_action later refuses a commit without one.
      if (index == kPrepareMutation) {
        auto record = decode::from_value<PrepareMutationInput>(value);
        if (!record) return std::unexpected(std::move(record).error());
        carried = std::move(record->action);
      } else {
        auto record = decode::from_value<CommitMutationInput>(value);
        if (!record) return std::unexpected(std::move(record).error());
        carried = std::move(record->action);
        request.plan = std::move(record->plan);
      }
      // The carried action is decoded here in full, so a malformed inner action fails at decoding
      // and not halfway through a mutation.
      auto inner = source::deserialize_audio_action(carried);
      if (!inner) return std::unexpected(std::move(inner).error());
      // std::any needs a copyable content. The shared pointer lets copies of the request refer to
      // one decoded action.
      request.action = std::make_shared<source::NestedAction>(std::move(*inner));
      return std::any(std::move(request));
    }
    case kTitle: return decode::as<std::any, TitleInput>(value);
    case kExpand: return decode::as<std::any, ExpandInput>(value);
    case kRead: return decode::as<std::any, ReadInput>(value);
    case kReadIdentified: return decode::as<std::any, ReadIdentifiedInput>(value);
    case kSave: return decode::as<std::any, SaveInput>(value);
    case kRename: return decode::as<std::any, RenameInput>(value);
    case kSetSource: return decode::as<std::any, SetSourceInput>(value);
    case kCreate: return decode::as<std::any, CreateInput>(value);
    case kConvert: return decode::as<std::any, ConvertInput>(value);
    case kPrepareDelete: return decode::as<std::any, IdInput>(value);
    case kDelete: return decode::as<std::any, DeleteInput>(value);
    case kReorder: return decode::as<std::any, ReorderInput>(value);
    default: return std::any();
  }
}

// ---- replies and publications ----

json::Value error_reply(const DataError& error, bool mutated) {
  // Just two codes come out: "project_file_damaged" for a damaged file and "write_failed" for
  // everything else. The real code goes into the message, followed by a colon and the detail if
  // there is one. "mutated" appears only when true and means that the project may have changed
  // despite the failure.
  json::Object o;
  o.insert("ok", json::Value(false));
  o.insert("errorCode",
           json::Value(error.error_code == error_codes::kProjectFileDamaged ? "project_file_damaged" : "write_failed"));
  std::string message = error.error_code;
  if (error.message) message += ":" + *error.message;
  o.insert("message", json::Value(std::move(message)));
  if (mutated) o.insert("mutated", json::Value(true));
  return json::Value(std::move(o));
}

// Errors accepted here stay failures of the Result instead of becoming JSON replies, so the layers
// above can still recognise them as retryable.
bool passes_as_data_error(const DataError& error) { return is_shared_read_retryable(error); }

// Takes over the publication and ends it: a successful outcome, refusals included, is committed,
// and a failure is rolled back. Each publication opened here must end in this function, except
// that clear releases its own after the database commit.
Result<json::Value> finish_publication(Publication&& moved, Result<json::Value> outcome) {
  Publication pub = std::move(moved);
  if (outcome) {
    auto warnings = Publication::commit(std::move(pub));
    if (!warnings) {
      if (passes_as_data_error(warnings.error())) return fail(std::move(warnings).error());
      return error_reply(warnings.error(), true);
    }
    // The commit itself succeeded, but leftovers could not be removed. The prepared outcome is
    // replaced by an error marked as mutated, because the new files are already in place.
    if (!warnings->empty()) return error_reply(DataError(std::string(kCleanupFailed)), true);
    return std::move(*outcome);
  }
  DataError failure = std::move(outcome).error();
  // Undoing goes back to the state at opening. The journal is discarded only after that worked, so
  // a failed rollback leaves it in place.
  Result<void> undone = pub.rollback_to(pub.opening_savepoint());
  if (undone && pub.journal_started) undone = pub.discard();
  // A retryable error is passed on only if everything was undone. Otherwise the caller would
  // repeat the operation without learning that files had changed.
  if (undone && passes_as_data_error(failure)) return fail(std::move(failure));
  return error_reply(failure, !undone);
}

Result<Publication> open_publication(std::string_view root) {
  return Publication::open(std::filesystem::path(TRY(canonical_project_root(root))));
}

// ---- script files ----

Result<std::string> create_script_file(std::string_view root, std::string_view name,
                                       std::optional<std::string_view> current) {
  // Creates nothing, only picks a free name. Callers pass the title with ".md" added, and the
  // sanitised name is cut back to its stem so that a number can go before the extension.
  std::string stem = text::sanitize_file_name(name, 120, "_");
  if (stem.size() >= 3) {
    std::string_view tail = std::string_view(stem).substr(stem.size() - 3);
    if (tail[0] == '.' && (tail[1] == 'm' || tail[1] == 'M') && (tail[2] == 'd' || tail[2] == 'D'))
      stem.resize(stem.size() - 3);
  }
  // For "Intro.md" the candidates are "Intro.md", "Intro (1).md" and so on up to "Intro (999).md",
  // and the first one not found in the folder wins.
  for (int n = 0; n <= 999; ++n) {
    std::string candidate = n == 0 ? stem + ".md" : stem + " (" + std::to_string(n) + ").md";
    // The script's own file name counts as free and is tested before the probe, which would find
    // that very file. A script stored as "Intro (1).md" keeps its name when "Intro.md" is taken,
    // instead of moving on to "Intro (2).md".
    if (current && *current == candidate) return candidate;
    std::string path = TRY(resolve_script_path(root, std::string(kScriptFolder) + "/" + candidate));
    if (!TRY(file_write::probe_path(path))) return candidate;
  }
  // After a thousand taken names a fresh ULID makes the name unique without another probe.
  return stem + "-" + new_ulid() + ".md";
}

// Creates a script from a title or from a source chapter. The plan's title, id and file each take
// precedence on their own, and whichever is absent is chosen here.
Result<json::Value> write_script(std::string_view root, std::optional<std::string> title, std::string_view text,
                                 std::optional<SourceChapter> source, const MutationPlan* plan) {
  Publication pub = TRY(open_publication(root));
  auto body = [&]() -> Result<json::Value> {
    std::vector<Summary> items = TRY(write_audio_manifest_if_changed(root, true));
    Registry registry = TRY(write_blocks_registry_if_changed(root));
    std::string chosen;
    if (plan != nullptr && plan->title) {
      chosen = *plan->title;
    } else {
      std::vector<std::string> existing;
      for (const Summary& s : items) existing.push_back(s.title);
      std::optional<std::string_view> kept;
      if (source) kept = source->title;
      chosen = TRY(unique_script_title(existing, title ? std::optional<std::string_view>(*title) : std::nullopt, kept));
    }
    std::string id = plan != nullptr && plan->id ? *plan->id : new_ulid();
    std::vector<Block> blocks = assign_block_ids(parse_script_blocks(trim(text)), anchors_of(registry, id));
    // Only a script made from a chapter needs content, while a created one may start empty. The
    // refusal comes before the first write, so the commit that follows it has nothing to store.
    if (source && blocks.empty()) return refusal("invalid_content");
    std::string file = plan != nullptr && plan->file ? *plan->file : TRY(create_script_file(root, chosen + ".md", {}));
    Summary summary;
    summary.id = id;
    summary.title = chosen;
    summary.file = file;
    summary.relative_path = std::string(kScriptFolder) + "/" + file;
    if (source) {
      summary.source_chapter_id = source->id;
      summary.source_chapter_title = source->title;
    }
    summary.created_at = summary.updated_at = now_ms();
    std::string rendered = render_script_text(chosen, blocks);
    std::string path = TRY(resolve_script_path(root, summary.relative_path));
    // The file, the manifest and the registry are staged in the same publication, so a failure at
    // any of them also takes back the script file.
    TRY(pub.write_file(path, rendered, true));
    items.push_back(summary);
    TRY(stage_audio_manifest(pub, root, items));
    if (collect_block_entries(registry, id, blocks)) TRY(stage_blocks_registry(pub, root, std::move(registry)));
    return summarize_speech_parts(summary, rendered, blocks);
  }();
  return finish_publication(std::move(pub), std::move(body));
}

// Stores new text for an existing script and, when the title changes, moves it to a matching file
// name. Without an expected hash the earlier text is not checked against what the caller saw.
Result<json::Value> save_script(std::string_view root, const std::string& id, std::string_view text,
                                std::optional<std::string> expected_hash, std::optional<std::string> title_override,
                                const MutationPlan* plan) {
  Publication pub = TRY(open_publication(root));
  auto body = [&]() -> Result<json::Value> {
    std::vector<Summary> items = TRY(write_audio_manifest_if_changed(root, true));
    auto it = std::find_if(items.begin(), items.end(), [&](const Summary& s) { return s.id == id; });
    if (it == items.end()) return refusal("not_found");
    // A copy, because the list entry is overwritten below while the old title, file and path are
    // still needed.
    const Summary old = *it;
    auto stored_file = TRY(read_script_file(root, old.relative_path));
    if (!stored_file) return refusal("not_found");
    const std::string& stored = stored_file->text;
    if (expected_hash && *expected_hash != sha256_tagged_hex(stored)) return refusal("conflict");
    // The title comes from the override, else from the new text, else from the manifest, so text
    // without a title does not lose the existing one.
    std::string new_title;
    if (title_override) new_title = *title_override;
    else if (auto found = script_title(text, 160)) new_title = *found;
    else new_title = old.title;
    Registry registry = TRY(write_blocks_registry_if_changed(root));
    std::vector<Block> blocks = assign_block_ids(parse_script_blocks(text), anchors_of(registry, id));
    std::string rendered = render_script_text(new_title, blocks);
    // An unchanged title keeps the file name as it is, even one with a number in it. Only a new
    // title leads to a search for a name.
    std::string file;
    if (plan != nullptr && plan->file) file = *plan->file;
    else if (new_title == old.title) file = old.file;
    else file = TRY(create_script_file(root, new_title + ".md", std::string_view(old.file)));
    // When nothing visible changed, the script and the manifest are left alone and updated_at
    // keeps its value. The block entries may still be new and are stored on their own.
    if (rendered == stored && new_title == old.title && file == old.file) {
      if (collect_block_entries(registry, id, blocks)) TRY(stage_blocks_registry(pub, root, std::move(registry)));
      return summarize_speech_parts(old, rendered, blocks);
    }
    Summary updated = old;
    updated.title = new_title;
    updated.file = file;
    updated.relative_path = std::string(kScriptFolder) + "/" + file;
    updated.updated_at = now_ms();
    std::string old_path = TRY(resolve_script_path(root, old.relative_path));
    std::string new_path = TRY(resolve_script_path(root, updated.relative_path));
    // Normalised paths are compared, so two spellings of one location are not taken for a move,
    // which would write the file and then delete it.
    bool same = std::filesystem::path(old_path).lexically_normal() == std::filesystem::path(new_path).lexically_normal();
    if (same) {
      // The write is guarded by the hash of the text read above, so a change made by someone else
      // in the meantime is not overwritten.
      TRY(pub.write_file_if_unchanged(new_path, rendered, sha256_hex(stored)));
    } else {
      // A move writes to another path, where the hash guard can't notice a change to the old file.
      // The old text is therefore read again just before the write.
      auto again = TRY(read_script_file(root, old.relative_path));
      if (!again || again->text != stored) return refusal("conflict");
      TRY(pub.write_file(new_path, rendered, true));
    }
    *it = updated;
    TRY(stage_audio_manifest(pub, root, items));
    if (collect_block_entries(registry, id, blocks)) TRY(stage_blocks_registry(pub, root, std::move(registry)));
    // The old file goes last, once the new one and the records that name it are staged, and only
    // if it still holds the text that was read.
    if (!same) TRY(pub.delete_file_if_unchanged(old_path, sha256_hex(stored)));
    json::Value reply = summarize_speech_parts(updated, rendered, blocks);
    if (new_title != old.title) {
      json::Object change;
      change.insert("before", json::Value(old.title));
      change.insert("after", json::Value(new_title));
      reply.as_object()->insert("titleChange", json::Value(std::move(change)));
    }
    return reply;
  }();
  return finish_publication(std::move(pub), std::move(body));
}

// Returns pairs of id and relative path in manifest order. Unlike the other listings it only reads
// the manifest and never stores a repaired one.
Result<std::vector<std::pair<std::string, std::string>>> list_existing_scripts(std::string_view root) {
  ManifestRead manifest = TRY(read_audio_manifest(root));
  std::vector<std::pair<std::string, std::string>> out;
  for (const Summary& s : manifest.items) {
    std::string path = TRY(resolve_script_path(root, s.relative_path));
    if (TRY(file_write::probe_path(path))) out.emplace_back(s.id, s.relative_path);
  }
  return out;
}

// ---- dispatch ----

Result<json::Value> expand_script_blocks(const source::NestedAction& action) {
  if (action.index == kTitle) {
    TitleInput input = TRY(typed<TitleInput>(action));
    // The length arrives as 64 bits and is capped at SIZE_MAX, so the cast can't wrap to a small
    // number where size_t is narrower.
    auto title = script_title(input.content, static_cast<size_t>(std::min<uint64_t>(input.max_length, SIZE_MAX)));
    return title ? json::Value(*title) : json::Value();
  }
  if (action.index == kExpand) {
    ExpandInput input = TRY(typed<ExpandInput>(action));
    std::vector<Block> blocks;
    for (BlockInput& b : input.blocks)
      blocks.push_back(Block{std::move(b.id), std::move(b.type), std::move(b.character), std::move(b.effects),
                             std::move(b.text)});
    json::Array out;
    // The result has one entry for each speech part, so its length can differ from the number of
    // blocks given.
    for (const Block& part : split_speech_parts(blocks)) out.push_back(block_to_json(part));
    return json::Value(std::move(out));
  }
  return fail(std::string(error_codes::kInvalidOperation));
}

// Runs one action, with a plan if it is being committed. assets and clear go back to run_action,
// which handles both itself and does not return here with them, so the two functions can't call
// each other endlessly.
Result<json::Value> execute_action(std::string_view root, ProjectContext* context, const source::NestedAction& action,
                                   const MutationPlan* plan) {
  if (action.index == kTitle || action.index == kExpand) return expand_script_blocks(action);
  if (action.index == kAssets || action.index == kClear) return run_action(root, context, action);
  auto result = run_script_operation(root, context, action, plan);
  if (result) return result;
  if (passes_as_data_error(result.error())) return result;
  // Operations that opened a publication have already formed their reply in finish_publication.
  // What remains here failed outside one, hence the false for mutated.
  return error_reply(result.error(), false);
}

Result<json::Value> run_action(std::string_view root, ProjectContext* context, const source::NestedAction& action) {
  if (action.index == source::NestedAction::kInternal) {
    // The project health audit's reads of the manifest and the block registry: the read every
    // audio operation does, repair (with the stored bytes kept first) included.
    if (action.name == source::kInspectAudioManifest) {
      json::Object manifest;
      manifest.insert("items", summaries_to_json(TRY(write_audio_manifest_if_changed(root, true))));
      return json::Value(std::move(manifest));
    }
    if (action.name == source::kInspectAudioRegistry)
      return registry_json_value(TRY(write_blocks_registry_if_changed(root)));
    return fail(unsupported_operation("source", "audio." + std::string(action.name)));
  }
  if (action.index == kClear) return run_clear(root, context);
  if (action.index == kPrepareMutation || action.index == kCommitMutation) {
    // The pointer form of any_cast gives null for another type instead of throwing, so an action
    // that was never decoded ends as an invalid operation.
    const auto* request = std::any_cast<MutationRequest>(&action.decoded);
    if (request == nullptr || !request->action) return fail(std::string(error_codes::kInvalidOperation));
    if (action.index == kPrepareMutation) return prepare_mutation(root, context, *request->action);
    if (!request->plan) return fail(std::string(error_codes::kInvalidOperation));
    return commit_mutation(root, context, *request->action, *request->plan);
  }
  if (action.index == kAssets) {
    // An action may come with its input already decoded or with the raw JSON only. The second case
    // is decoded here.
    if (const auto* decoded = std::any_cast<audio_asset::Action>(&action.decoded))
      return audio_asset::run_action(root, *decoded);
    auto decoded = audio_asset::decode_asset_action(action.input);
    if (!decoded) return fail(std::string(error_codes::kInvalidOperation));
    return audio_asset::run_action(root, std::move(*decoded));
  }
  return execute_action(root, context, action);
}

namespace {

bool among(std::string_view value, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), value) != names.end();
}

// A prepareMutation or commitMutation travels with the store when the action it carries
// does, by the same rule applied again.
bool audio_needs_store(const source::NestedAction& nested) {
  // These are the actions whose functions fail without a project context. A new operation that
  // needs the context has to be added here, or it will be run with a null one.
  if (among(nested.name, {"clear", "setSource", "convert"})) return true;
  if (!among(nested.name, {"prepareMutation", "commitMutation"})) return false;
  const json::Value* carried = nested.input.get("action");
  if (carried == nullptr) return false;
  auto inner = source::deserialize_audio_action(*carried);
  // A commitMutation that carries convert needs the store, and one that carries save does not. A
  // carried action that can't be decoded counts as not needing it.
  return inner && audio_needs_store(*inner);
}

}  // namespace

// The initialiser is positional and its lambdas share one shape, so entries swapped by mistake
// would still compile. The first names the two actions that expand_script_blocks answers without a
// project, and the second selects those that need the store.
const source::OperationRules kSourceRules{
    source::Operation::Audio,
    [](const source::SourceAction& a) { return source::rule::named(a, {"title", "expand"}); },
    [](const source::SourceAction& a) { return a.nested() != nullptr && audio_needs_store(*a.nested()); },
    [](const source::SourceAction& a) { return source::rule::named(a, {"list", "readIdentified"}); },
    [](const source::SourceAction& a) { return source::rule::named(a, {"clear"}); },
    source::rule::never};

const source::SourceOperation kSourceOperation{
    .rules = &kSourceRules,
    .decoder = &decode_audio_input,
    .plain = [](const source::SourceAction& action) -> Result<json::Value> {
      return expand_script_blocks(*action.nested());
    },
    .without_store = [](const std::string& root, const source::SourceAction& action) -> Result<json::Value> {
      // Passes no context, so setSource, convert and clear would fail here with the project scope
      // error. The store rule above keeps them on the other path.
      return run_action(root, nullptr, *action.nested());
    },
    .with_store = [](ProjectContext& context, const source::SourceAction& action) -> Result<json::Value> {
      // A context can exist without a project root, and no audio file can be located then.
      if (!context.root) return fail(std::string(error_codes::kProjectScopeRequired));
      return run_action(*context.root, &context, *action.nested());
    },
};

}  // namespace data::audio
