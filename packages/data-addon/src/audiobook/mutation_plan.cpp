// The two-phase audio change: a plan names the files an action may change with their
// fingerprints and the hash of the action's canonical text; a commit re-checks all of it
// against the files as they are now, then runs the action with the names and id the plan
// fixed. Nothing about a plan is stored here.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <type_traits>

#include "audiobook/asset_ops.h"
#include "audiobook/asset_records.h"
#include "audiobook/audio_ops.h"
#include "audiobook/script_store.h"
#include "base/data_error.h"
#include "base/ids.h"
#include "decode/encode.h"
#include "file_mutation/document_by_id.h"
#include "file_write/hash.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"
#include "session/project_context.h"

namespace data::audio {
namespace {

// The one code commit_mutation gives for any mismatch between the plan and the present state, so a
// caller can't tell from it whether the action or a file changed.
constexpr std::string_view kSourceChanged = "project_source_changed";

// Without an input the "input" key is left out, not set to null: clear becomes
// {"operation":"clear"}. The text is hashed, so the two forms would not be interchangeable.
json::Value tagged(std::string_view operation, std::optional<json::Value> input) {
  json::Object o;
  o.insert("operation", json::Value(std::string(operation)));
  if (input) o.insert("input", std::move(*input));
  return json::Value(std::move(o));
}

// Encodes the decoded record again instead of keeping the request's own text, so spacing or key
// order in the request has no effect on the action hash.
template <class T>
Result<json::Value> typed_input(const source::NestedAction& action) {
  return decode::encode_record(TRY(source::input_of<T>(action)));
}

Result<json::Value> asset_action_value(const source::NestedAction& action) {
  const auto* asset = std::any_cast<audio_asset::Action>(&action.decoded);
  if (asset == nullptr) return fail(std::string(error_codes::kInvalidOperation));
  // Indexed by asset->index, so the order here has to follow the operation indices of audio_asset;
  // a new operation needs its name at the matching position.
  static constexpr std::string_view kNames[] = {"check",  "snapshot", "readReference", "list",
                                                "append", "publish",  "prepareDelete", "transfer"};
  using namespace audio_asset;
  std::optional<json::Value> input;
  switch (asset->index) {
    case kReadReference: input = decode::encode_record(std::any_cast<const ReadReferenceInput&>(asset->input)); break;
    case kList: input = decode::encode_record(std::any_cast<const ListInput&>(asset->input)); break;
    case kAppend: input = decode::encode_record(std::any_cast<const AppendInput&>(asset->input)); break;
    case kPublish: input = decode::encode_record(std::any_cast<const PublishInput&>(asset->input)); break;
    case kPrepareDelete: input = decode::encode_record(std::any_cast<const PrepareDeleteInput&>(asset->input)); break;
    case kTransfer: input = decode::encode_record(std::any_cast<const TransferInput&>(asset->input)); break;
    // check and snapshot come here: they carry no input, and tagged then omits the key.
    default: break;
  }
  return tagged(kNames[asset->index], std::move(input));
}

// Builds the value whose dump is hashed into the plan. Prepare and commit both go through it, so
// the same decoded action has to give the same value in both phases.
Result<json::Value> action_value(const source::NestedAction& action) {
  std::string_view name = action.name;
  if (name == "clear" || name == "list") return tagged(name, std::nullopt);
  if (name == "assets") return tagged(name, TRY(asset_action_value(action)));
  // These two wrap another action, which is encoded by recursion. The plan is added only when the
  // request holds one, so a prepareMutation value has "action" alone.
  if (name == "prepareMutation" || name == "commitMutation") {
    const auto* request = std::any_cast<MutationRequest>(&action.decoded);
    if (request == nullptr || !request->action) return fail(std::string(error_codes::kInvalidOperation));
    json::Object input;
    input.insert("action", TRY(action_value(*request->action)));
    if (request->plan) input.insert("plan", mutation_plan_to_json(*request->plan));
    return tagged(name, json::Value(std::move(input)));
  }
  if (name == "title") return tagged(name, TRY(typed_input<TitleInput>(action)));
  if (name == "expand") return tagged(name, TRY(typed_input<ExpandInput>(action)));
  if (name == "read") return tagged(name, TRY(typed_input<ReadInput>(action)));
  if (name == "readIdentified") return tagged(name, TRY(typed_input<ReadIdentifiedInput>(action)));
  if (name == "save") return tagged(name, TRY(typed_input<SaveInput>(action)));
  if (name == "rename") return tagged(name, TRY(typed_input<RenameInput>(action)));
  if (name == "setSource") return tagged(name, TRY(typed_input<SetSourceInput>(action)));
  if (name == "create") return tagged(name, TRY(typed_input<CreateInput>(action)));
  if (name == "convert") return tagged(name, TRY(typed_input<ConvertInput>(action)));
  if (name == "prepareDelete") return tagged(name, TRY(typed_input<IdInput>(action)));
  if (name == "delete") return tagged(name, TRY(typed_input<DeleteInput>(action)));
  if (name == "reorder") return tagged(name, TRY(typed_input<ReorderInput>(action)));
  // A name with no encoder is refused, so no action gets hashed without its input.
  return fail(std::string(error_codes::kInvalidOperation));
}

// What scope_of finds out about an action before anything is hashed. paths may be unsorted and
// hold duplicates; build_mutation_plan tidies them. create and convert set file, id and title,
// save and rename set file alone, and the rest leave all three empty.
struct Scope {
  std::vector<std::string> paths;
  std::optional<std::string> file, id, title;
};

const std::string kManifest(kManifestFile);
const std::string kRegistry(kRegistryFile);
const std::string kRecords(audio_asset::kRecordsFile);

struct Loaded {
  std::vector<Summary> items;
};

// Brings manifest and registry up to date before build_mutation_plan takes fingerprints.
// Refreshing them after the hashing could leave the plan with fingerprints that no longer match at
// commit.
Result<std::vector<Summary>> load_both(std::string_view root) {
  std::vector<Summary> items = TRY(write_audio_manifest_if_changed(root, true));
  TRY(write_blocks_registry_if_changed(root));
  return items;
}

// The pointer points into items, so the vector must outlive it and stay unmodified. Null means no
// script has that id.
const Summary* summary_of(const std::vector<Summary>& items, const std::string& id) {
  auto it = std::find_if(items.begin(), items.end(), [&](const Summary& s) { return s.id == id; });
  return it == items.end() ? nullptr : &*it;
}

// The file a save or rename will write: the current one while the title stays.
Result<std::string> planned_file(std::string_view root, const Summary& summary, const std::string& title) {
  // Compares titles, not file names: a script whose file name differs from its title keeps that
  // file until the title changes. A new title "Dawn" asks create_script_file for "Dawn.md" and
  // passes the current file along.
  if (title == summary.title) return summary.file;
  return create_script_file(root, title + ".md", std::string_view(summary.file));
}

// Accepts a path with forward slashes whose parts are all non-empty and don't start with a dot.
// "a/b.mp3" passes; "", "/a", "a//b", "a/", "../a" and "a/.b" fail, as does any backslash.
bool plain_destination(std::string_view path) {
  if (path.find('\\') != std::string_view::npos) return false;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part.front() == '.') return false;
    if (slash == std::string_view::npos) return true;
    // For "a/" start becomes 2, the length of the string; substr still allows that and yields an
    // empty part, so the trailing slash is refused.
    start = slash + 1;
  }
}

// The asset part of scope_of. The records file is in the paths of each operation that can be
// planned here, and file, id and title stay empty.
Result<Scope> asset_scope(std::string_view root, const source::NestedAction& action) {
  const auto* asset = std::any_cast<audio_asset::Action>(&action.decoded);
  if (asset == nullptr) return fail(std::string(error_codes::kInvalidOperation));
  using namespace audio_asset;
  Scope scope;
  switch (asset->index) {
    case kSnapshot:
    case kList: scope.paths = {kRecords}; return scope;
    case kAppend:
    case kPublish: {
      // The loaded records are not used; the call is there so that a failure to load them stops
      // the plan.
      TRY(load_asset_records(root, nullptr));
      const json::Value& draft = asset->index == kAppend ? std::any_cast<const AppendInput&>(asset->input).draft
                                                         : std::any_cast<const PublishInput&>(asset->input).draft;
      const json::Value* relative = draft.get("relativePath");
      // The draft is raw JSON, so its path is checked in steps: a missing or non-string value is
      // an invalid asset, and a string that is_asset_path rejects is an invalid path.
      if (relative == nullptr || !relative->is_string()) return fail(std::string(kInvalidAsset));
      if (!is_asset_path(*relative->as_string())) return fail(std::string(kInvalidPath));
      // The resolved path is dropped; only a failure to resolve matters. The plan keeps the
      // relative form.
      TRY(resolve_project_relative_path(root, *relative->as_string(), true));
      scope.paths = {kRecords, *relative->as_string()};
      return scope;
    }
    case kTransfer: {
      const auto& input = std::any_cast<const TransferInput&>(asset->input);
      std::vector<AssetRecord> assets = TRY(read_asset_list(root));
      scope.paths = {kRecords};
      for (const AssetRecord& record : assets) {
        const json::Value* id = record.get("id");
        // Records without a string id are skipped, and the first match ends the search. With no
        // match the source path is simply missing from the plan, which is still built.
        if (id == nullptr || !id->as_string() || *id->as_string() != input.id) continue;
        scope.paths.push_back(*record.get("relativePath")->as_string());
        break;
      }
      // A destination that is not plain is left out of the paths instead of failing here; the
      // action itself still receives it at commit.
      if (plain_destination(input.destination_path)) {
        TRY(resolve_project_relative_path(root, input.destination_path, true));
        scope.paths.push_back(input.destination_path);
      }
      return scope;
    }
    // check and prepareDelete can't be planned.
    default: return fail(std::string(error_codes::kInvalidOperation));
  }
}

// Works out which paths an action may touch and the names it will use. commit_mutation runs it
// again through build_mutation_plan and compares, so apart from the new id its answer must depend
// only on the action and the project's state.
Result<Scope> scope_of(std::string_view root, ProjectContext* context, const source::NestedAction& action) {
  std::string_view name = action.name;
  Scope scope;
  if (name == "assets") return asset_scope(root, action);
  if (name == "reorder") {
    // The returned list is not needed; the call refreshes the manifest before it is fingerprinted.
    TRY(write_audio_manifest_if_changed(root, true));
    scope.paths = {kManifest};
    return scope;
  }
  if (name == "read") {
    // A read is planned only when it commits an identity, and then only the registry is
    // fingerprinted. A plain read is refused.
    if (!TRY(source::input_of<ReadInput>(action)).commit_identity) return fail(std::string(error_codes::kInvalidOperation));
    scope.paths = {kRegistry};
    return scope;
  }
  if (name == "create" || name == "convert") {
    std::vector<Summary> items = TRY(load_both(root));
    std::string title;
    if (name == "create") {
      CreateInput input = TRY(source::input_of<CreateInput>(action));
      // A title of spaces alone is refused, but the untrimmed title is what goes on to
      // unique_script_title.
      if (trim(input.title).empty()) return fail(std::string(error_codes::kInvalidRequest));
      std::vector<std::string> existing;
      for (const Summary& s : items) existing.push_back(s.title);
      title = TRY(unique_script_title(existing, std::optional<std::string_view>(input.title), std::nullopt));
    } else {
      // convert takes its title from the chapter document, which is looked up through the project
      // store, so it can't be planned without a context. An unknown chapter is an invalid request.
      if (context == nullptr) return fail(std::string(error_codes::kProjectScopeRequired));
      ConvertInput input = TRY(source::input_of<ConvertInput>(action));
      auto located =
          TRY(file_mutation::locate_by_id(*context, std::string(root), "chapters", input.chapter_id, "en"));
      if (!located) return fail(std::string(error_codes::kInvalidRequest));
      title = located->document.title;
    }
    std::string file = TRY(create_script_file(root, title + ".md", {}));
    scope.paths = {std::string(kScriptFolder) + "/" + file, kManifest, kRegistry};
    scope.file = file;
    // A new id on each call, so the one made while rebuilding the plan at commit differs from the
    // prepared one. That is why commit_mutation leaves id out of its comparison and checks it
    // separately.
    scope.id = new_ulid();
    scope.title = title;
    return scope;
  }
  if (name == "save" || name == "rename") {
    std::vector<Summary> items = TRY(load_both(root));
    std::string id;
    std::string title;
    const Summary* summary = nullptr;
    if (name == "save") {
      SaveInput input = TRY(source::input_of<SaveInput>(action));
      summary = summary_of(items, input.id);
      // An unknown id gives an empty scope, not an error: the plan has no paths, the file checks
      // at commit have nothing to compare, and execute_action gets to answer for the missing
      // script.
      if (summary == nullptr) return scope;
      // The title is chosen in order: the override, then a title found in the new content, then
      // the current one. With override "Dawn" and a text titled "Dusk", "Dawn" decides the file
      // name.
      if (input.title_override) title = *input.title_override;
      else if (auto found = script_title(input.content, 160)) title = *found;
      else title = summary->title;
    } else {
      RenameInput input = TRY(source::input_of<RenameInput>(action));
      summary = summary_of(items, input.id);
      if (summary == nullptr) return scope;
      title = input.title;
    }
    std::string file = TRY(planned_file(root, *summary, title));
    // Lists both the present file and the one to be written. When the title stays these can be the
    // same path, and build_mutation_plan drops the repeat; after a retitling both are
    // fingerprinted, so a file appearing at the new name is noticed.
    scope.paths = {summary->relative_path, std::string(kScriptFolder) + "/" + file, kManifest, kRegistry};
    scope.file = file;
    return scope;
  }
  if (name == "setSource" || name == "delete") {
    std::vector<Summary> items = name == "delete" ? TRY(load_both(root)) : TRY(write_audio_manifest_if_changed(root, true));
    std::string id = name == "delete" ? TRY(source::input_of<DeleteInput>(action)).id
                                      : TRY(source::input_of<SetSourceInput>(action)).id;
    const Summary* summary = summary_of(items, id);
    if (summary == nullptr) return scope;
    scope.paths = {summary->relative_path, kManifest, kRegistry};
    // A delete also fingerprints the asset records, so an edit to them between the two phases
    // makes the commit fail.
    if (name == "delete") scope.paths.push_back(kRecords);
    return scope;
  }
  // Names without a scope, such as list, title or a nested prepareMutation, can't be planned.
  return fail(std::string(error_codes::kInvalidOperation));
}

// Two empty values are equal, but an empty value differs from an empty string.
bool same_optional(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

}  // namespace

// All six keys are written, with null for an empty value. A null hash under "before" is
// meaningful: nothing existed at that path when the plan was made.
json::Value mutation_plan_to_json(const MutationPlan& plan) {
  json::Object o;
  json::Array paths;
  for (const std::string& p : plan.paths) paths.push_back(json::Value(p));
  o.insert("paths", json::Value(std::move(paths)));
  json::Object before;
  for (const auto& [path, hash] : plan.before) before.insert(path, hash ? json::Value(*hash) : json::Value());
  o.insert("before", json::Value(std::move(before)));
  o.insert("actionHash", json::Value(plan.action_hash));
  o.insert("file", plan.file ? json::Value(*plan.file) : json::Value());
  o.insert("id", plan.id ? json::Value(*plan.id) : json::Value());
  o.insert("title", plan.title ? json::Value(*plan.title) : json::Value());
  return json::Value(std::move(o));
}

// Only the hash of this text is kept in a plan, so a change to a field name or to the encoding
// makes plans prepared earlier fail at commit.
Result<std::string> write_action_json(const source::NestedAction& action) {
  return TRY(action_value(action)).dump();
}

Result<std::optional<std::string>> hash_current_path(std::string_view root, std::string_view relative) {
  std::string path = TRY(resolve_project_relative_path(root, relative, true));
  if (!TRY(file_write::probe_path(path))) return std::optional<std::string>();
  struct stat st {};
  // lstat does not follow links, so a link to a folder is not taken for a folder. If the path
  // vanishes after the probe, this is an I/O failure, not "nothing there".
  if (::lstat(path.c_str(), &st) != 0) return fail(DataError::from_io_error(error_codes::kIoFailed, errno));
  if (S_ISDIR(st.st_mode)) return std::optional<std::string>(TRY(file_write::hash_path_tree(path)));
  auto digest = TRY(file_write::hash_file_checked(path));
  if (!digest) return std::optional<std::string>();
  return std::optional<std::string>(std::move(digest->sha256_hex));
}

// scope_of has to come first, as it may refresh the manifest and registry that are hashed below.
Result<MutationPlan> build_mutation_plan(std::string_view root, ProjectContext* context,
                                         const source::NestedAction& action) {
  Scope scope = TRY(scope_of(root, context, action));
  // Sorting lets std::unique remove all repeats and makes the later comparison of path lists
  // independent of the order scope_of used. Without repeats, paths and the keys of before have
  // equal counts, which commit_mutation requires.
  std::sort(scope.paths.begin(), scope.paths.end());
  scope.paths.erase(std::unique(scope.paths.begin(), scope.paths.end()), scope.paths.end());
  MutationPlan plan;
  for (const std::string& path : scope.paths) plan.before[path] = TRY(hash_current_path(root, path));
  plan.paths = std::move(scope.paths);
  plan.action_hash = file_write::content_sha256_hex(TRY(write_action_json(action)));
  plan.file = std::move(scope.file);
  plan.id = std::move(scope.id);
  plan.title = std::move(scope.title);
  return plan;
}

Result<json::Value> prepare_mutation(std::string_view root, ProjectContext* context,
                                     const source::NestedAction& action) {
  auto plan = build_mutation_plan(root, context, action);
  if (!plan) {
    // Failures that call for a retry with exclusive access must leave as a DataError; the others
    // become a reply with mutated false.
    if (passes_as_data_error(plan.error())) return fail(std::move(plan).error());
    return error_reply(plan.error(), false);
  }
  json::Object o;
  o.insert("ok", json::Value(true));
  o.insert("plan", mutation_plan_to_json(*plan));
  return json::Value(std::move(o));
}

Result<json::Value> commit_mutation(std::string_view root, ProjectContext* context, const source::NestedAction& action,
                                    const MutationPlan& plan) {
  // The checks run in a lambda so that TRY and fail leave only the checking, and both kinds of
  // failure are sorted in one place below.
  auto checked = [&]() -> Result<void> {
    std::string text = TRY(write_action_json(action));
    // Ties the plan to one action: a save prepared with content "abc" and committed with "abd" has
    // another hash and is refused.
    if (file_write::content_sha256_hex(text) != plan.action_hash) return fail(std::string(kSourceChanged));
    // The plan comes back from the caller, so its two halves may disagree. Paths {a, a} with
    // before {a, b} pass the count and the lookup, but fail against the rebuilt list, which has no
    // repeats.
    if (plan.paths.size() != plan.before.size()) return fail(std::string(kSourceChanged));
    for (const std::string& path : plan.paths)
      if (!plan.before.contains(path)) return fail(std::string(kSourceChanged));
    // Must precede the rebuild below, whose refresh could rewrite manifest or registry and so hide
    // or cause a difference. None equals only none: a file that has since appeared or vanished
    // counts as a change.
    for (const auto& [path, hash] : plan.before)
      if (TRY(hash_current_path(root, path)) != hash) return fail(std::string(kSourceChanged));
    // Matching fingerprints don't prove that the action would still pick the same files. If
    // "Dawn.md" was planned but another name would be chosen now, the file comparison stops the
    // commit.
    MutationPlan fresh = TRY(build_mutation_plan(root, context, action));
    if (fresh.paths != plan.paths || !same_optional(fresh.file, plan.file) || !same_optional(fresh.title, plan.title))
      return fail(std::string(kSourceChanged));
    // The writers will use this id as given, so it must not be empty or already belong to a script
    // in the manifest.
    if (plan.id) {
      if (plan.id->empty()) return fail(std::string(kSourceChanged));
      std::vector<Summary> items = TRY(write_audio_manifest_if_changed(root, true));
      if (summary_of(items, *plan.id) != nullptr) return fail(std::string(kSourceChanged));
    }
    return {};
  }();
  if (!checked) {
    if (passes_as_data_error(checked.error())) return fail(std::move(checked).error());
    // The action has not run yet, so mutated is false.
    return error_reply(checked.error(), false);
  }
  // The plan is passed on so that the writers use its file, id and title instead of choosing anew.
  // From here execute_action turns failures into replies.
  return execute_action(root, context, action, &plan);
}

}  // namespace data::audio
