#include "references/reference_cleaning.h"

#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include "base/cancel.h"
#include "base/clock.h"
#include "base/ids.h"
#include "base/sha256.h"
#include "base/shared_names.h"
#include "file_write/probe.h"
#include "formats/text.h"
#include "reference_mutation/mutation.h"
#include "references/catalog.h"
#include "references/listing_fingerprint.h"
#include "references/reference_usage.h"
#include "references/reference_works.h"
#include "session/project_context.h"

namespace data::reference_cleaning {
namespace {

namespace fs = std::filesystem;

void feed_framed(fw::Sha256& hash, std::string_view name, std::string_view text) {
  const char nul = '\0';
  hash.update(&nul, 1);
  hash.update(name);
  hash.update(&nul, 1);
  hash.update(text);
}

std::string bare_name(std::string_view source_work_id, std::string_view file_name) {
  if (file_name.size() > source_work_id.size() && file_name.starts_with(source_work_id) &&
      file_name[source_work_id.size()] == '/')
    return std::string(file_name.substr(source_work_id.size() + 1));
  return std::string(file_name);
}

bool trims_to_empty(std::string_view text) { return text::trim_white_space(text).empty(); }

// The chapters of the work in the given order, hashed in one pass; none when a chapter file is
// missing, the catalog file exists without yielding a catalog, or there is no chapter.
Result<std::optional<CleaningSource>> read_cleaning_chapters(const std::string& root,
                                                            const references::ReferenceWork& work,
                                                            const std::vector<references::ReferenceWork>& works,
                                                            const std::vector<std::string>& paths) {
  using Out = std::optional<CleaningSource>;
  const std::string& id = work.source_work_id;
  if (!references::is_safe_relative_path(work.folder_name)) return fail(std::string("reference_invalid_path"));
  fs::path catalog_file = fs::path(work.path) / std::string(catalog::kCatalogFileName);
  bool catalog_exists = TRY(file_write::read_file_limited(catalog_file.string(), kCatalogReadLimit)).has_value();
  std::optional<json::Value> catalog = TRY(catalog::load_catalog_for_work(root, work.folder_name));
  if (catalog_exists && !catalog) return Out();
  std::unordered_map<std::string, const json::Value*> catalogued;
  if (catalog)
    if (const json::Value* chapters = catalog->get("chapters"); chapters && chapters->as_array())
      for (const json::Value& chapter : *chapters->as_array())
        if (const json::Value* name = chapter.get("fileName"); name && name->as_string())
          catalogued.insert_or_assign(*name->as_string(), &chapter);

  CleaningSource source;
  source.source_work_id = id;
  json::Object chapter_hashes, content_hashes;
  fw::Sha256 whole;
  for (const std::string& path : paths) {
    TRY(cancel::check_canceled());
    if (!(path.size() > id.size() && path.starts_with(id) && path[id.size()] == '/')) continue;
    std::optional<source::ReferenceDocument> doc = TRY(references::read_reference_document(root, path, works));
    if (!doc) return Out();
    CleaningChapter chapter{path, std::move(doc->title), std::move(doc->content), std::nullopt};
    if (auto found = catalogued.find(path); found != catalogued.end()) {
      const json::Value* title = found->second->get("title");
      if (title && title->as_string() && !title->as_string()->empty()) chapter.title = *title->as_string();
      const json::Value* url = found->second->get("url");
      if (url && url->as_string()) chapter.url = *url->as_string();
    }
    std::string bare = bare_name(id, path);
    feed_framed(whole, bare, chapter.content);
    chapter_hashes.insert(bare, json::Value(chapter_hash(bare, chapter.content)));
    content_hashes.insert(path, json::Value(doc->content_hash));
    if (source.chapters.size() == kMaxCleaningChapters) return fail(std::string("reference_patch_invalid"));
    source.chapters.push_back(std::move(chapter));
  }
  if (source.chapters.empty()) return Out();
  std::array<uint8_t, 32> digest = whole.finish();
  source.source_hash = fw::hex_lower(digest);
  source.chapter_hashes = json::Value(std::move(chapter_hashes));
  source.content_hashes = json::Value(std::move(content_hashes));
  return Out(std::move(source));
}

json::Value texts_array() { return json::Value::array(); }

template <class In>
decode::DecodeResult<Action> decode_as(const json::Value& input) {
  auto decoded = decode::from_value<In>(input);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  return Action(std::move(*decoded));
}

Result<Action> decoded_action(const source::SourceAction& action) {
  const source::NestedAction* nested = action.nested();
  if (nested == nullptr) return fail(invalid_request_data_error());
  if (const Action* typed = std::any_cast<Action>(&nested->decoded)) return *typed;
  auto fresh = decode_reference_cleaning_action(nested->index, nested->input);
  if (!fresh) return fail(DataError::from_json_error(error_codes::kInvalidRequest, fresh.error()));
  return std::move(*fresh);
}

Result<json::Value> plan(const std::string& root, const Plan& in) {
  std::optional<CleaningSource> source = TRY(load_work_for_cleaning(root, in.source_work_id, in.locale));
  if (!source) return json::Value();
  return serialize_chapter_hash_snapshot(*source);
}

Result<json::Value> commit_receipt(const std::string& root, const CommitReceipt& in) {
  std::optional<CleaningSource> source = TRY(load_work_for_cleaning(root, in.source_work_id, in.locale));
  if (!source || source->source_hash != in.source_hash) return json::Value(false);
  // A receipt that cannot take the three keys is refused without storing anything.
  if (!in.receipt.is_null() && !in.receipt.as_object()) return json::Value(false);
  // The work's records must be readable before a receipt is stored beside them.
  (void)TRY(reference_usage::read_usage(root, in.source_work_id));
  json::Value receipt = in.receipt.is_null() ? json::Value(json::Object()) : in.receipt;
  json::Object& o = *receipt.as_object();
  o.insert("sourceHash", json::Value(in.source_hash));
  o.insert("chapterHashes", chapter_hashes(*source));
  o.insert("updatedAt", json::Value(now_unix_ms()));
  return json::Value(TRY(reference_usage::write_cleaning_receipt(root, in.source_work_id, receipt)));
}

}  // namespace

std::string chapter_hash(std::string_view bare, std::string_view text) {
  fw::Sha256 hash;
  feed_framed(hash, bare, text);
  std::array<uint8_t, 32> digest = hash.finish();
  return fw::hex_lower(digest);
}

Result<std::optional<CleaningSource>> load_work_for_cleaning(const std::string& root, std::string_view source_work_id,
                                                             std::string_view locale) {
  using Out = std::optional<CleaningSource>;
  std::vector<references::ReferenceWork> works = TRY(references::list_reference_works(root));
  if (!is_canonical_uuid(source_work_id)) return fail(std::string("reference_invalid_path"));
  auto work = std::find_if(works.begin(), works.end(),
                           [&](const references::ReferenceWork& w) { return w.source_work_id == source_work_id; });
  if (work == works.end()) return fail(std::string("reference_not_found"));
  if (!TRY(file_write::probe_path(work->path))) return Out();
  std::error_code ec;
  if (!fs::is_directory(work->path, ec)) return Out();
  // A catalog that needs normalising is rewritten by its first load; done before the folder's
  // fingerprint is taken, that repair does not look like a change during the read.
  TRY(catalog::load_catalog_for_work(root, work->folder_name));
  ListingFingerprint before = TRY(listing_fingerprint(work->path));
  std::vector<references::ReferenceWork> own;
  for (const references::ReferenceWork& w : works)
    if (w.source_work_id == source_work_id) own.push_back(w);
  std::vector<std::string> paths = TRY(references::list_reference_chapters(root, own, locale));
  Out source = TRY(read_cleaning_chapters(root, *work, works, paths));
  if (!source) return Out();
  TRY(reference_list::verify_listing_unchanged(work->path, before));
  return source;
}

Result<json::Value> build_patch_plan(const CleaningSource& source, const std::vector<ChangedChapter>& changed) {
  std::unordered_set<std::string_view> names;
  for (const CleaningChapter& c : source.chapters) names.insert(c.file_name);
  std::unordered_map<std::string_view, std::string_view> after;
  for (const ChangedChapter& c : changed) {
    if (!names.contains(c.file_name) || !after.emplace(c.file_name, c.content).second)
      return fail(std::string("reference_patch_invalid"));
  }
  bool all_empty = true;
  for (const CleaningChapter& c : source.chapters) {
    auto found = after.find(c.file_name);
    if (!trims_to_empty(found == after.end() ? std::string_view(c.content) : found->second)) {
      all_empty = false;
      break;
    }
  }
  json::Object plan;
  json::Array patches;
  if (all_empty) {
    plan.insert("patches", json::Value(std::move(patches)));
    plan.insert("policyErrorCode", json::Value("empty_work"));
    return json::Value(std::move(plan));
  }
  const json::Object* hashes = source.content_hashes.as_object();
  for (const CleaningChapter& c : source.chapters) {
    auto found = after.find(c.file_name);
    if (found == after.end() || found->second == c.content) continue;
    json::Object patch;
    patch.insert("sourceWorkId", json::Value(source.source_work_id));
    patch.insert("fileName", json::Value(c.file_name));
    const json::Value* hash = hashes ? hashes->find(c.file_name) : nullptr;
    patch.insert("expectedContentHash", hash ? *hash : json::Value());
    patch.insert("content", trims_to_empty(found->second) ? json::Value() : json::Value(std::string(found->second)));
    patches.push_back(json::Value(std::move(patch)));
  }
  plan.insert("patches", json::Value(std::move(patches)));
  return json::Value(std::move(plan));
}

json::Value chapter_hashes(const CleaningSource& source) {
  json::Object out;
  for (const CleaningChapter& c : source.chapters) {
    std::string bare = bare_name(source.source_work_id, c.file_name);
    std::string hash = chapter_hash(bare, c.content);
    out.insert(std::move(bare), json::Value(std::move(hash)));
  }
  return json::Value(std::move(out));
}

json::Value serialize_chapter_hash_snapshot(const CleaningSource& source) {
  json::Array chapters;
  for (const CleaningChapter& c : source.chapters) {
    json::Object o;
    o.insert("fileName", json::Value(c.file_name));
    o.insert("title", json::Value(c.title));
    o.insert("content", json::Value(c.content));
    if (c.url) o.insert("url", json::Value(*c.url));
    chapters.push_back(json::Value(std::move(o)));
  }
  json::Object o;
  o.insert("sourceWorkId", json::Value(source.source_work_id));
  o.insert("sourceHash", json::Value(source.source_hash));
  o.insert("chapters", json::Value(std::move(chapters)));
  o.insert("chapterHashes", source.chapter_hashes);
  o.insert("contentHashes", source.content_hashes);
  return json::Value(std::move(o));
}

Result<json::Value> apply_removal(ProjectContext& context, const std::string& root, const ApplyRemoval& in) {
  std::optional<CleaningSource> source = TRY(load_work_for_cleaning(root, in.source_work_id, in.locale));
  if (!source) return fail(std::string("reference_content_conflict"));
  std::vector<ExpectedChapter> current;
  current.reserve(source->chapters.size());
  const json::Object* hashes = source->content_hashes.as_object();
  for (const CleaningChapter& c : source->chapters) {
    const json::Value* hash = hashes ? hashes->find(c.file_name) : nullptr;
    current.push_back({c.file_name, c.title, hash && hash->as_string() ? *hash->as_string() : "", c.url});
  }
  if (source->source_hash != in.expected_source_hash || current != in.expected_chapters)
    return fail(std::string("reference_content_conflict"));
  json::Value plan = TRY(build_patch_plan(*source, in.changed_chapters));
  const json::Value* policy = plan.get("policyErrorCode");
  std::optional<json::Value> policy_code = policy ? std::optional<json::Value>(*policy) : std::nullopt;

  reference_mutation::Patch patch;
  const json::Value* patches = plan.get("patches");
  if (!patches || !patches->as_array()) return fail(std::string(error_codes::kInvalidJson));
  for (const json::Value& p : *patches->as_array()) {
    const json::Value* work = p.get("sourceWorkId");
    const json::Value* name = p.get("fileName");
    const json::Value* hash = p.get("expectedContentHash");
    const json::Value* content = p.get("content");
    if (!work || !work->as_string() || !name || !name->as_string() || !hash || !content ||
        !(hash->as_string() || hash->is_null()) || !(content->as_string() || content->is_null()))
      return fail(std::string(error_codes::kInvalidJson));
    patch.items.push_back({*work->as_string(), *name->as_string(), hash->as_string() ? *hash->as_string() : "",
                           content->as_string() ? std::optional<std::string>(*content->as_string()) : std::nullopt});
  }
  json::Value answer;
  if (patch.items.empty()) {
    json::Object result;
    result.insert("ok", json::Value(true));
    result.insert("chapters", json::Value::array());
    json::Object o;
    o.insert("result", json::Value(std::move(result)));
    o.insert("sourceWorkId", json::Value(in.source_work_id));
    o.insert("changed", json::Value(false));
    for (std::string_view key : {"chapterMoves", "removedFileNames", "invalidatedChapters", "lostEvidence", "warnings"})
      o.insert(std::string(key), texts_array());
    o.insert("cleaningSource", serialize_chapter_hash_snapshot(*source));
    answer = json::Value(std::move(o));
  } else {
    patch.cleaning_source = serialize_chapter_hash_snapshot(*source);
    patch.cleaning_locale = in.locale;
    patch.update_side_records = true;
    answer = TRY(reference_mutation::run_action(context, root, reference_mutation::Action(std::move(patch))));
  }
  if (policy_code && answer.as_object()) answer.as_object()->insert("policyErrorCode", *policy_code);
  return answer;
}

decode::DecodeResult<Action> decode_reference_cleaning_action(size_t index, const json::Value& input) {
  if (!input.as_object()) return decode::refuse(decode::invalid_type(input, "an input record object"));
  switch (index) {
    case 0: return decode_as<Plan>(input);
    case 1: return decode_as<ApplyRemoval>(input);
    case 2: return decode_as<CommitReceipt>(input);
    default: return decode::refuse(decode::custom("unknown referenceCleaning operation"));
  }
}

decode::DecodeResult<std::any> decode_action_input(size_t index, const json::Value* input) {
  if (input == nullptr) return decode::refuse(decode::missing_field("input"));
  auto action = decode_reference_cleaning_action(index, *input);
  if (!action) return std::unexpected(std::move(action).error());
  return std::any(std::move(*action));
}

Result<json::Value> run_action(const std::string& root, const Action& action) {
  if (const Plan* p = std::get_if<Plan>(&action)) return plan(root, *p);
  if (const CommitReceipt* c = std::get_if<CommitReceipt>(&action)) return commit_receipt(root, *c);
  return fail(std::string("local_data_invalid_operation"));
}

// plan reads and may run under shared read; commitReceipt writes the work's records alone;
// applyRemoval writes chapters through the mutation's store transaction and leaves chunks of
// the changed chapters behind in the project's vector store.
const source::OperationRules kSourceRules{
    source::Operation::ReferenceCleaning, source::rule::never,
    [](const source::SourceAction& a) { return source::rule::named(a, {"applyRemoval"}); },
    [](const source::SourceAction& a) { return source::rule::named(a, {"plan"}); },
    [](const source::SourceAction& a) { return source::rule::named(a, {"applyRemoval"}); }, source::rule::never};

void install_source_handlers(
    std::function<Result<json::Value>(const std::string& root, const source::SourceAction&)>& without_store,
    std::function<Result<json::Value>(ProjectContext&, const source::SourceAction&)>& with_store) {
  if (source::registered_nested_input_decoder(source::Operation::ReferenceCleaning) == nullptr)
    source::register_nested_input_decoder(source::Operation::ReferenceCleaning, &decode_action_input);
  if (!without_store)
    without_store = [](const std::string& root, const source::SourceAction& action) -> Result<json::Value> {
      return run_action(root, TRY(decoded_action(action)));
    };
  if (!with_store)
    with_store = [](ProjectContext& context, const source::SourceAction& action) -> Result<json::Value> {
      if (!context.root) return fail(std::string(error_codes::kProjectScopeRequired));
      Action decoded = TRY(decoded_action(action));
      const ApplyRemoval* in = std::get_if<ApplyRemoval>(&decoded);
      if (!in) return fail(std::string("local_data_invalid_operation"));
      return apply_removal(context, *context.root, *in);
    };
}

}  // namespace data::reference_cleaning
