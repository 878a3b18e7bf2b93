// The referenceWork operations served here: the light reads, create and rename in a
// publication, and the two-step deletion's plan and its publications (staging leftovers, the
// works moved aside, the candidate tables scrubbed); the destructive steps run from the
// command level, which holds the store and the vector stores.
#include "reference_work/work_actions.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/clock.h"
#include "base/ids.h"
#include "base/project_files.h"
#include "base/utf8.h"
#include "decode/alternatives.h"
#include "file_write/hash.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"
#include "formats/text.h"
#include "json/writer.h"
#include "publication/publication.h"
#include "reference_files/work_files.h"
#include "reference_files/tree_check.h"
#include "references/work_reads.h"
#include "references/reference_import.h"
#include "references/reference_works.h"
#include "references/chapter_spans_cache.h"
#include "references/reference_list.h"
#include "reference_files/work_metadata.h"
#include "session/family_registry.h"

namespace data::reference_work {
namespace {

namespace fs = std::filesystem;
using publication::Publication;

constexpr size_t kMaxTitleUnits = 300;
constexpr size_t kMaxPaths = 100'000;

json::Value soft(std::string_view code) { return error_result_json_value(code); }

const json::Value& member_or_null(const json::Value& object, std::string_view key) {
  static const json::Value kNull;
  const json::Value* v = object.get(key);
  return v ? *v : kNull;
}

bool same_path(const fs::path& a, const fs::path& b) {
  auto strip = [](fs::path p) {
    p = p.lexically_normal();
    if (!p.has_filename() && p.has_parent_path()) p = p.parent_path();
    return p;
  };
  return strip(a) == strip(b);
}

// ---------------------------------------------------------------- light reads

// Only the requested chapter is checked, with the tree check's rules, so one read costs the
// same in a work of ten chapters and of ten thousand; the whole tree is validateRoot's.
Result<json::Value> read_chapter(const std::string& root, const ReadChapterInput& input) {
  TRY(resolve_references_root(root));
  std::vector<references::ReferenceWork> works = TRY(references::list_reference_works(root));
  auto work = std::find_if(works.begin(), works.end(),
                           [&](const references::ReferenceWork& w) { return w.source_work_id == input.source_work_id; });
  if (work == works.end()) return fail(std::string("reference_work_not_found"));
  // A chapter the walk of the work would list: a safe path inside this work to a visible
  // ".md" file, reached through real folders.
  const std::string_view name = input.file_name;
  const std::string prefix = work->source_work_id + "/";
  if (!name.starts_with(prefix) || name.size() == prefix.size() || !references::is_safe_relative_path(name) ||
      !is_markdown_file_name(name))
    return soft("reference_chapter_not_found");
  if (!TRY(check_reference_file(work->path, name.substr(prefix.size())))) return soft("reference_chapter_not_found");
  auto document = references::read_reference_document(root, input.file_name, works);
  if (!document) return soft("read_failed");
  if (!*document) return soft("not_found");
  json::Object reply;
  reply.insert("ok", json::Value(true));
  reply.insert("title", json::Value((*document)->title));
  reply.insert("content", json::Value((*document)->content));
  reply.insert("contentHash", json::Value((*document)->content_hash));
  return json::Value(std::move(reply));
}

Result<json::Value> resolve_location(const std::string& root, const WorkIdInput& input) {
  if (!is_canonical_uuid(input.source_work_id)) return json::Value();
  for (const references::ReferenceWork& work : TRY(references::list_reference_works(root))) {
    if (work.source_work_id != input.source_work_id) continue;
    if (!utf8::is_valid(work.path)) return fail(std::string(error_codes::kInvalidJson), "path is not valid UTF-8");
    json::Object location;
    location.insert("id", json::Value(work.source_work_id));
    location.insert("rootPath", json::Value(work.folder_name));
    location.insert("directory", json::Value(work.path));
    return json::Value(std::move(location));
  }
  return json::Value();
}

Result<json::Value> resolve_paths(const std::string& root, const ResolvePathsInput& input) {
  if (input.logical_paths.size() > kMaxPaths) return fail(std::string("reference_invalid_path"));
  std::vector<references::ReferenceWork> works = TRY(references::list_reference_works(root));
  json::Array out;
  for (const std::string& path : input.logical_paths) {
    if (!references::is_safe_relative_path(path)) {
      out.push_back(json::Value());
      continue;
    }
    std::string relative = TRY(references::resolve_reference_work_dir(path, works));
    std::string absolute = TRY(resolve_project_relative_path(root, relative, true));
    if (!utf8::is_valid(absolute)) return fail(std::string(error_codes::kInvalidJson), "path is not valid UTF-8");
    out.push_back(json::Value(std::move(absolute)));
  }
  return json::Value(std::move(out));
}

// ---------------------------------------------------------------- create and rename

Result<json::Value> create_in(Publication& pub, const std::string& root, const std::string& references,
                              const std::string& title) {
  if (!TRY(file_write::probe_path(references))) TRY(pub.create_directory(references));
  std::string name = work_folder_name(title);
  if (TRY(file_write::probe_path((fs::path(references) / name).string()))) {
    bool found = false;
    for (int n = 1; n <= 99 && !found; ++n) {
      std::string candidate = work_folder_name(title, " (" + std::to_string(n) + ")");
      if (!TRY(file_write::probe_path((fs::path(references) / candidate).string()))) {
        name = candidate;
        found = true;
      }
    }
    if (!found) name = work_folder_name(title, " " + std::to_string(now_unix_ms()));
  }
  if (name.empty()) return fail(std::string("reference_invalid_path"));
  fs::path folder = fs::path(references) / name;
  TRY(pub.create_directory(folder));
  std::string id = new_uuid_v4();
  uint64_t created = now_unix_ms();
  double order = -1;
  for (const references::ReferenceWork& work : TRY(references::list_reference_works(root))) {
    json::Value metadata = TRY(reference_list::read_work_metadata(root, work.path));
    if (const json::Value* o = metadata.get("order"); o && o->as_f64()) order = std::max(order, *o->as_f64());
  }
  json::Object metadata;
  metadata.insert("id", json::Value(id));
  metadata.insert("title", json::Value(title));
  metadata.insert("createdAt", json::Value(created));
  metadata.insert("order", json::Value(order + 1));
  TRY(publish_json_file(pub, folder / std::string(reference_list::kMetadataFileName), json::Value(std::move(metadata))));
  std::optional<json::Value> summary = TRY(reference_list::read_source_work_summary(root, id));
  if (!summary) return fail(std::string("reference_work_readback_failed"));
  json::Object reply;
  reply.insert("ok", json::Value(true));
  reply.insert("sourceWork", std::move(*summary));
  return json::Value(std::move(reply));
}

Result<json::Value> create(const std::string& root, const CreateInput& input) {
  std::string title(text::trim_white_space(input.title));
  if (title.empty()) return soft("empty");
  if (utf8::utf16_length(title) > kMaxTitleUnits) return soft("invalid");
  std::string references = TRY(resolve_project_relative_path(root, "references", true));
  Publication pub = TRY(Publication::open(fs::path(TRY(canonical_project_root(root)))));
  auto result = create_in(pub, root, references, title);
  return finish_publication(std::move(pub), std::move(result));
}

// The folder a work titled `title` should live in: its current folder when the title's
// place is that folder, none when another entry holds the place.
Result<std::optional<std::string>> rename_target_folder(const std::string& root, const std::string& current,
                                                        const std::string& title) {
  std::string target = TRY(resolve_project_relative_path(root, "references/" + work_folder_name(title), true));
  if (same_path(target, current)) return std::optional<std::string>(current);
  if (!TRY(file_write::probe_path(target))) return std::optional<std::string>(target);
  struct stat st{};
  if (::lstat(target.c_str(), &st) != 0) return fail(DataError::from_io_error(error_codes::kIoFailed, errno));
  if (S_ISDIR(st.st_mode)) {
    auto a = file_write::probe_identity(target), b = file_write::probe_identity(current);
    if (a && b && ((!*a && !*b) || (*a && *b && (*a)->device == (*b)->device && (*a)->inode == (*b)->inode)))
      return std::optional<std::string>(current);
  }
  return std::optional<std::string>();
}

Result<json::Value> commit_rename(Publication& pub, const std::string& root, const std::optional<std::string>& prior,
                                  const json::Value& metadata, const fs::path& metadata_path, const std::string& current,
                                  const std::string& target, const std::string& id, const json::Value& before) {
  std::string text;
  json::write_pretty(metadata, text);
  text += "\n";
  if (prior) {
    TRY(pub.write_file_if_unchanged(metadata_path, text, sha256_hex(*prior)));
  } else {
    TRY(pub.write_file(metadata_path, text, true));
  }
  if (!same_path(current, target)) TRY(pub.rename_path(current, target, true, std::nullopt));
  std::optional<json::Value> summary = TRY(reference_list::read_source_work_summary(root, id));
  if (!summary) return fail(std::string("reference_work_readback_failed"));
  json::Object after;
  after.insert("title", member_or_null(*summary, "title"));
  after.insert("rootPath", member_or_null(*summary, "rootPath"));
  json::Object reply;
  reply.insert("ok", json::Value(true));
  reply.insert("sourceWork", std::move(*summary));
  reply.insert("before", before);
  reply.insert("after", json::Value(std::move(after)));
  return json::Value(std::move(reply));
}

Result<json::Value> rename_in(Publication& pub, const std::string& root, const RenameInput& input) {
  std::string id(text::trim_white_space(input.source_work_id));
  std::string title(text::trim_white_space(input.title));
  if (!is_canonical_uuid(id) || utf8::utf16_length(title) > kMaxTitleUnits) return soft("invalid");
  if (title.empty()) return soft("empty");
  std::optional<json::Value> summary = TRY(reference_list::read_source_work_summary(root, id));
  if (!summary) return soft("not_found");
  json::Object before;
  before.insert("title", member_or_null(*summary, "title"));
  before.insert("rootPath", member_or_null(*summary, "rootPath"));
  if (input.expected) {
    const json::Value* current_title = summary->get("title");
    json::Value expected_root = input.expected->root_path ? json::Value(*input.expected->root_path) : json::Value();
    if (!current_title || !current_title->as_string() || *current_title->as_string() != input.expected->title ||
        member_or_null(*summary, "rootPath") != expected_root)
      return soft("content_conflict");
  }
  std::string current = TRY(require_work(root, id));
  std::optional<std::string> target = TRY(rename_target_folder(root, current, title));
  if (!target) return soft("exists");
  json::Value metadata = TRY(reference_list::read_work_metadata(root, current));
  fs::path metadata_path = fs::path(current) / std::string(reference_list::kMetadataFileName);
  auto prior = TRY(file_write::read_file_limited(metadata_path.string(), reference_list::kReferenceFileLimit));
  if (json::Object* object = metadata.as_object()) {
    object->insert("id", json::Value(id));
    object->insert("title", json::Value(title));
  }
  std::optional<std::string> prior_bytes;
  if (prior) prior_bytes = std::move(prior->bytes);
  return commit_rename(pub, root, prior_bytes, metadata, metadata_path, current, *target, id,
                       json::Value(std::move(before)));
}

Result<json::Value> rename(const std::string& root, const RenameInput& input) {
  Publication pub = TRY(Publication::open(fs::path(TRY(canonical_project_root(root)))));
  auto result = rename_in(pub, root, input);
  return finish_publication(std::move(pub), std::move(result));
}

// ---------------------------------------------------------------- deletion

Result<json::Value> finish_deletion_publication(Publication&& pub, Result<json::Value> result) {
  json::Value done = TRY(finish_publication(std::move(pub), std::move(result)));
  const json::Value* warnings = done.get("warnings");
  if (warnings && warnings->as_array() && !warnings->as_array()->empty()) {
    json::Object details;
    details.insert("warnings", *warnings);
    details.insert("mutationMayHaveOccurred", json::Value(true));
    return fail(DataError("reference_source_work_cleanup_failed", std::nullopt, json::Value(std::move(details))));
  }
  return done;
}

bool staging_names_work(const std::optional<reference_import::StagedManifest>& draft,
                        const std::optional<reference_import::StagedManifest>& manifest, const std::string& id) {
  return (draft && draft->manifest.source_work_id == id) || (manifest && manifest->manifest.source_work_id == id);
}

struct Records {
  std::optional<reference_import::StagedManifest> draft, manifest;
};

Result<Records> read_records(const std::string& root, const std::string& import_id) {
  Records records;
  records.draft = TRY(reference_import::read_import_manifest(root, import_id, reference_import::Which::Draft));
  records.manifest = TRY(reference_import::read_import_manifest(root, import_id, reference_import::Which::Manifest));
  return records;
}

bool same_record(const std::optional<reference_import::StagedManifest>& a,
                 const std::optional<reference_import::StagedManifest>& b) {
  if (!a || !b) return !a && !b;
  return a->manifest_hash == b->manifest_hash;
}

// Publication A: the staging folders of imports that target a planned work, and the vector
// store's previous generation.
Result<json::Value> remove_work_leftovers(Publication& pub, const std::string& root, const DeletionPlan& plan) {
  std::string tmp = TRY(resolve_project_relative_path(root, project_files::kWorkspaceTmpFolder, true));
  std::vector<std::pair<std::string, std::string>> kept;  // folder, tree hash
  if (!plan.entries.empty() && TRY(file_write::probe_path(tmp))) {
    TRY(file_write::create_private_dirs(tmp, false));
    std::error_code ec;
    fs::directory_iterator it(tmp, ec);
    if (ec) return fail(DataError::from_io_error(error_codes::kIoFailed, ec));
    uint64_t seen = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return fail(DataError::from_io_error(error_codes::kIoFailed, ec));
      if (++seen > kTreeBudget) return fail(std::string("reference_tree_too_large"));
      std::string name = it->path().filename().string();
      if (!utf8::is_valid(name) || !name.starts_with(reference_import::kSessionPrefix)) continue;
      std::string import_id = name.substr(reference_import::kSessionPrefix.size());
      if (!parse_uuid(import_id)) continue;
      std::string dir = TRY(reference_import::session_dir(root, import_id));
      TRY(file_write::create_private_dirs(dir, false));
      Records before = TRY(read_records(root, import_id));
      if (!before.draft && !before.manifest) return fail(reference_import::expired_error());
      bool names = std::any_of(plan.entries.begin(), plan.entries.end(), [&](const PlannedWork& w) {
        return staging_names_work(before.draft, before.manifest, w.work);
      });
      if (!names) continue;
      std::string hash = TRY(file_write::hash_path_tree(dir));
      Records after = TRY(read_records(root, import_id));
      if (!same_record(before.draft, after.draft) || !same_record(before.manifest, after.manifest))
        return fail(std::string("reference_content_conflict"));
      kept.emplace_back(dir, hash);
    }
  }
  for (const auto& [dir, hash] : kept) TRY(pub.move_aside(dir, hash, true));
  std::string previous = TRY(resolve_project_relative_path(root, project_files::kVectorStorePreviousFolder, true));
  if (TRY(file_write::probe_path(previous))) TRY(pub.remove_path(previous));
  return json::Value(json::Object());
}

Result<json::Value> move_planned_works_aside(Publication& pub, const DeletionPlan& plan) {
  for (const PlannedWork& work : plan.entries) TRY(pub.move_aside(work.absolute, work.hash, true));
  return json::Value(json::Object());
}

}  // namespace

// The scrub of the candidate tables with secure deletion on, the log checkpointed, and the
// setting put back as it was, also after a failure.
Result<void> scrub_candidate_tables(sqlite::Connection& db, const std::optional<std::string>& id) {
  auto statement = TRY(db.prepare("PRAGMA secure_delete"));
  if (!TRY(statement.step())) return fail(DataError(std::string(error_codes::kSqliteFailed)));
  int64_t previous = TRY(statement.column_int64(0));
  statement = sqlite::Statement();
  Result<void> steps = [&]() -> Result<void> {
    TRY(db.exec("PRAGMA secure_delete=ON"));
    TRY(db.exec("BEGIN"));
    if (auto cleared = reference_cache::clear_candidate_tables(db, id); !cleared) {
      (void)db.exec("ROLLBACK");
      return cleared;
    }
    if (auto committed = db.exec("COMMIT"); !committed) {
      (void)db.exec("ROLLBACK");
      return std::unexpected(sqlite::to_data_error(committed.error()));
    }
    auto checkpoint = TRY(db.prepare("PRAGMA wal_checkpoint(TRUNCATE)"));
    if (!TRY(checkpoint.step())) return fail(DataError(std::string(error_codes::kSqliteFailed)));
    if (TRY(checkpoint.column_int64(0)) != 0 || TRY(checkpoint.column_int64(1)) != 0)
      return fail(std::string("reference_source_work_sqlite_checkpoint_failed"));
    return {};
  }();
  // SQLite reads the number 2 back as plain "on": the fast mode is restored by its name.
  auto restored = db.exec(previous == 2 ? std::string("PRAGMA secure_delete=FAST")
                                        : "PRAGMA secure_delete=" + std::to_string(previous));
  if (!restored) {
    if (steps) return std::unexpected(sqlite::to_data_error(restored.error()));
    json::Object details;
    details.insert("restore", json::Value(restored.error().message));
    std::string message = steps.error().message ? steps.error().error_code + ":" + *steps.error().message
                                                : steps.error().error_code;
    return fail(DataError("reference_source_work_sqlite_restore_failed", message, json::Value(std::move(details))));
  }
  return steps;
}

Result<json::Value> finish_publication(Publication&& pub, Result<json::Value> result) {
  if (result) {
    std::vector<std::string> warnings = TRY(Publication::commit(std::move(pub)));
    if (!warnings.empty())
      if (json::Object* object = result->as_object()) {
        json::Array list;
        for (std::string& w : warnings) list.push_back(json::Value(std::move(w)));
        object->insert("warnings", json::Value(std::move(list)));
      }
    return result;
  }
  if (auto aborted = Publication::abort(std::move(pub)); !aborted) {
    json::Object details;
    details.insert("recovery", aborted.error().to_value());
    details.insert("mutationMayHaveOccurred", json::Value(true));
    DataError wrapped = DataError::rewrap("reference_work_recovery_failed", result.error());
    wrapped.details = json::Value(std::move(details));
    return fail(std::move(wrapped));
  }
  return result;
}

Result<std::optional<DeletionPlan>> plan_work_deletion(const std::string& root, const std::optional<std::string>& id) {
  std::vector<references::ReferenceWork> works = TRY(references::list_reference_works(root));
  if (id) {
    std::erase_if(works, [&](const references::ReferenceWork& w) { return w.source_work_id != *id; });
    if (works.empty()) return std::optional<DeletionPlan>();
  }
  std::stable_sort(works.begin(), works.end(), [](const references::ReferenceWork& a, const references::ReferenceWork& b) {
    return a.source_work_id < b.source_work_id;
  });
  std::string canonical = TRY(canonical_project_root(root));
  DeletionPlan plan;
  json::Array text;
  for (const references::ReferenceWork& work : works) {
    std::string relative = "references/" + work.folder_name;
    if (!utf8::is_valid(relative)) return fail(std::string("reference_invalid_path"));
    std::string absolute = (fs::path(canonical) / relative).string();
    std::string hash;
    std::error_code ec;
    if (fs::is_directory(absolute, ec)) {
      hash = TRY(file_write::hash_path_tree(absolute));
    } else {
      auto digest = TRY(file_write::hash_file_checked(absolute));
      if (!digest) return fail(std::string("project_source_changed"));
      hash = digest->sha256_hex;
    }
    json::Object entry;
    entry.insert("path", json::Value(relative));
    entry.insert("hash", json::Value(hash));
    entry.insert("work", json::Value(work.source_work_id));
    text.push_back(json::Value(std::move(entry)));
    plan.entries.push_back({relative, absolute, hash, work.source_work_id});
  }
  plan.expected_hash = sha256_hex(json::to_string(json::Value(std::move(text))));
  return std::optional<DeletionPlan>(std::move(plan));
}

Result<json::Value> prepare_deletion(const std::string& root, const std::optional<std::string>& id) {
  if (id && !is_canonical_uuid(*id)) return soft("invalid");
  std::optional<DeletionPlan> plan = TRY(plan_work_deletion(root, id));
  if (!plan) return soft("not_found");
  json::Array paths;
  for (const PlannedWork& work : plan->entries) {
    std::string path = work.path;
    std::replace(path.begin(), path.end(), '\\', '/');
    paths.push_back(json::Value(std::move(path)));
  }
  json::Object reply;
  reply.insert("ok", json::Value(true));
  reply.insert("expectedHash", json::Value(plan->expected_hash));
  reply.insert("checkpointPaths", json::Value(std::move(paths)));
  return json::Value(std::move(reply));
}

Result<json::Value> delete_work(const std::string& root, const std::optional<std::string>& id, const DeletionPlan& plan,
                                const std::string& expected_hash) {
  std::string canonical = TRY(canonical_project_root(root));
  {
    Publication a = TRY(Publication::open(fs::path(canonical)));
    auto result = remove_work_leftovers(a, root, plan);
    TRY(finish_deletion_publication(std::move(a), std::move(result)));
  }
  std::optional<DeletionPlan> again = TRY(plan_work_deletion(root, id));
  if (!again || again->expected_hash != expected_hash) return soft("busy");
  Publication b = TRY(Publication::open(fs::path(canonical)));
  auto moved = move_planned_works_aside(b, *again);
  auto finished = finish_deletion_publication(std::move(b), std::move(moved));
  if (!finished) {
    if (finished.error().error_code == "project_file_publication_changed") return soft("busy");
    return std::unexpected(finished.error());
  }
  json::Object reply;
  reply.insert("ok", json::Value(true));
  if (id) reply.insert("sourceWorkId", json::Value(*id));
  else reply.insert("deleted", json::Value(static_cast<uint64_t>(again->entries.size())));
  return json::Value(std::move(reply));
}

Result<json::Value> run_action(const std::string& root, const source::NestedAction& action) {
  using source::input_of;
  std::string_view name = action.name;
  if (name == "validateRoot") {
    TRY(check_reference_tree(root));
    return json::Value();
  }
  if (name == "readChapter") return read_chapter(root, TRY(input_of<ReadChapterInput>(action)));
  if (name == "resolveLocation") return resolve_location(root, TRY(input_of<WorkIdInput>(action)));
  if (name == "resolvePaths") return resolve_paths(root, TRY(input_of<ResolvePathsInput>(action)));
  if (name == "create") return create(root, TRY(input_of<CreateInput>(action)));
  if (name == "rename") return rename(root, TRY(input_of<RenameInput>(action)));
  if (name == "prepareClearWorks") return prepare_deletion(root, std::nullopt);
  if (name == "prepareDelete") return prepare_deletion(root, TRY(input_of<WorkIdInput>(action)).source_work_id);
  if (name == "clearWorks" || name == "delete") return fail(std::string(error_codes::kProjectScopeRequired));
  if (name == "identityWork") {
    IdentityInput input = TRY(input_of<IdentityInput>(action));
    return identify_work(root, input.source_work_id, input.file_names, input.locale);
  }
  if (name == "identitySource") {
    IdentityInput input = TRY(input_of<IdentityInput>(action));
    return build_identity_source(root, input.source_work_id, input.file_names, input.locale);
  }
  if (name == "managementSnapshot") {
    SnapshotInput input = TRY(input_of<SnapshotInput>(action));
    return management_snapshot(root, input.source_work_id, input.locale);
  }
  return fail(data::unsupported_operation("source", "referenceWork." + std::string(name)));
}

decode::DecodeResult<std::any> decode_action_input(size_t index, const json::Value* input) {
  if (input == nullptr) return decode::refuse(decode::missing_input());
  switch (index) {
    case 0:
    case 1: return decode::as<std::any, IdentityInput>(*input);
    case 2:
    case 9:
      // An operation without input takes an empty object only.
      if (!input->as_object()) return decode::refuse(decode::invalid_type(*input, "struct with no fields"));
      return decode::as<std::any, NoInput>(*input);
    case 3: return decode::as<std::any, SnapshotInput>(*input);
    case 4: return decode::as<std::any, ReadChapterInput>(*input);
    case 5:
    case 11: return decode::as<std::any, WorkIdInput>(*input);
    case 6: return decode::as<std::any, ResolvePathsInput>(*input);
    case 7: return decode::as<std::any, CreateInput>(*input);
    case 8: return decode::as<std::any, RenameInput>(*input);
    case 10: return decode::as<std::any, ClearWorksInput>(*input);
    default: return decode::as<std::any, DeleteInput>(*input);
  }
}

namespace {
bool destructive(const source::SourceAction& a) { return source::rule::named(a, {"clearWorks", "delete"}); }
}  // namespace

// Deleting works is served by the command level with the store; it may replace the vector
// store, so it also holds every rebuild folder.
const source::OperationRules kSourceRules = {source::Operation::ReferenceWork, source::rule::never, &destructive,
                                             source::rule::never, &destructive, &destructive};

const source::SourceOperation kSourceOperation{
    .rules = &kSourceRules,
    .decoder = &decode_action_input,
    .decoder_step = source::SourceOperation::DecoderStep::WithHandlers,
    .without_store = &source::run_nested_without_store<run_action>,
    .slot_fill = source::SourceOperation::Fill::Always,
};

}  // namespace data::reference_work
