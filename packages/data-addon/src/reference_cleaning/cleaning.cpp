// The referenceCleaning operations: plan (the work's cleaning source, readable under shared
// read), applyRemoval (checked against the plan's hashes, written through one reference
// mutation patch) and commitReceipt (stored beside the work's records).
#include "reference_cleaning/cleaning.h"

#include "base/clock.h"
#include "base/data_error.h"
#include "base/shared_names.h"
#include "reference_mutation/mutation.h"
#include "references/reference_usage.h"
#include "session/project_context.h"

namespace data::reference_cleaning {
namespace {

json::Value texts_array() { return json::Value::array(); }

Result<Action> decoded_action(const source::SourceAction& action) {
  return source::nested_action_of<Action>(action.nested(), decode_reference_cleaning_action);
}

// A work that yields no source is answered with JSON null, not with an error.
Result<json::Value> plan(const std::string& root, const Plan& in) {
  std::optional<CleaningSource> source = TRY(load_work_for_cleaning(root, in.source_work_id, in.locale));
  if (!source) return json::Value();
  return serialize_chapter_hash_snapshot(*source);
}

// Loads the work again and stores only if its hash still equals the one the caller cleaned. A
// missing work, a changed text or a receipt of the wrong type answers false; failures while
// reading or writing come back as errors.
Result<json::Value> commit_receipt(const std::string& root, const CommitReceipt& in) {
  std::optional<CleaningSource> source = TRY(load_work_for_cleaning(root, in.source_work_id, in.locale));
  if (!source || source->source_hash != in.source_hash) return json::Value(false);
  // A receipt that cannot take the three keys is refused without storing anything.
  if (!in.receipt.is_null() && !in.receipt.as_object()) return json::Value(false);
  // The work's records must be readable before a receipt is stored beside them.
  (void)TRY(reference_usage::read_usage(root, in.source_work_id));
  // Null becomes an empty object, and the check above let only null or an object through, so the
  // dereference on the next line always has an object.
  json::Value receipt = in.receipt.is_null() ? json::Value(json::Object()) : in.receipt;
  json::Object& o = *receipt.as_object();
  o.insert("sourceHash", json::Value(in.source_hash));
  o.insert("chapterHashes", chapter_hashes(*source));
  o.insert("updatedAt", json::Value(now_unix_ms()));
  return json::Value(TRY(reference_usage::write_cleaning_receipt(root, in.source_work_id, receipt)));
}

}  // namespace

// Works in three stages: compare the work with what the caller saw, turn the changed chapters into
// patches, then hand them to the reference mutation as one action. Everything before that last
// call only reads or builds values, so an early return leaves the chapters as they were.
Result<json::Value> apply_removal(ProjectContext& context, const std::string& root, const ApplyRemoval& in) {
  std::optional<CleaningSource> source = TRY(load_work_for_cleaning(root, in.source_work_id, in.locale));
  if (!source) return fail(std::string("reference_content_conflict"));
  // Rebuilds the caller's list from the work as it is now. The vectors are compared element by
  // element, so order counts as well as file name, title, hash and url: the same two chapters
  // listed the other way round are a conflict.
  std::vector<ExpectedChapter> current;
  current.reserve(source->chapters.size());
  const json::Object* hashes = source->content_hashes.as_object();
  for (const CleaningChapter& c : source->chapters) {
    // A chapter with no string hash gets "", so it matches only an expected chapter whose
    // contentHash is also "".
    const json::Value* hash = hashes ? hashes->find(c.file_name) : nullptr;
    current.push_back({c.file_name, c.title, hash && hash->as_string() ? *hash->as_string() : "", c.url});
  }
  // Both checks must pass. The work hash covers the source as a whole, while the list also holds
  // the caller to the titles and urls it was shown.
  if (source->source_hash != in.expected_source_hash || current != in.expected_chapters)
    return fail(std::string("reference_content_conflict"));
  json::Value plan = TRY(build_patch_plan(*source, in.changed_chapters));
  // The code is copied out of the plan and added to the answer at the end, whether or not there
  // was anything to patch. It does not stop the patches from being applied.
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
    // All four keys must be present. The work id and file name must be strings, while the hash and
    // content may also be null; one malformed patch refuses the whole removal before the mutation
    // runs.
    if (!work || !work->as_string() || !name || !name->as_string() || !hash || !content ||
        !(hash->as_string() || hash->is_null()) || !(content->as_string() || content->is_null()))
      return fail(std::string(error_codes::kInvalidJson));
    // A null hash is passed on as "" and null content as an empty optional, which keeps "no
    // content" distinct from a chapter whose new text is the empty string.
    patch.items.push_back({*work->as_string(), *name->as_string(), hash->as_string() ? *hash->as_string() : "",
                           content->as_string() ? std::optional<std::string>(*content->as_string()) : std::nullopt});
  }
  json::Value answer;
  // With no patches the mutation is not run at all. The answer is built here with "changed" false,
  // empty lists and the snapshot of the source just loaded.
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
    // This snapshot is taken from the source that passed the comparison above, so the mutation
    // receives the state the patches were built from.
    patch.cleaning_source = serialize_chapter_hash_snapshot(*source);
    patch.cleaning_locale = in.locale;
    patch.update_side_records = true;
    answer = TRY(reference_mutation::run_action(context, root, reference_mutation::Action(std::move(patch))));
  }
  // Both branches meet here, so a policy code reaches the caller even when "changed" is false.
  if (policy_code && answer.as_object()) answer.as_object()->insert("policyErrorCode", *policy_code);
  return answer;
}

// The type check comes before the index, so a non-object input is refused as an invalid type even
// for an unknown operation. The index order must stay in step with the operation names given in
// the header.
decode::DecodeResult<Action> decode_reference_cleaning_action(size_t index, const json::Value& input) {
  if (!input.as_object()) return decode::refuse(decode::invalid_type(input, "an input record object"));
  switch (index) {
    case 0: return decode::as<Plan>(input);
    case 1: return decode::as<ApplyRemoval>(input);
    case 2: return decode::as<CommitReceipt>(input);
    default: return decode::refuse(decode::custom("unknown referenceCleaning operation"));
  }
}

// ApplyRemoval falls through to the error because it needs a ProjectContext, which this entry
// point does not receive; it goes through apply_removal instead.
Result<json::Value> run_action(const std::string& root, const Action& action) {
  if (const Plan* p = std::get_if<Plan>(&action)) return plan(root, *p);
  if (const CommitReceipt* c = std::get_if<CommitReceipt>(&action)) return commit_receipt(root, *c);
  return fail(std::string(error_codes::kInvalidOperation));
}

// plan reads and may run under shared read; commitReceipt writes the work's records alone;
// applyRemoval writes chapters through the mutation's store transaction and leaves chunks of
// the changed chapters behind in the project's vector store.
const source::OperationRules kSourceRules{
    source::Operation::ReferenceCleaning, source::rule::never,
    [](const source::SourceAction& a) { return source::rule::named(a, {"applyRemoval"}); },
    [](const source::SourceAction& a) { return source::rule::named(a, {"plan"}); },
    [](const source::SourceAction& a) { return source::rule::named(a, {"applyRemoval"}); }, source::rule::never};

// The two handlers split the operations between them: the one without a store goes to run_action,
// which serves plan and commitReceipt, and the one with a store accepts applyRemoval alone. An
// action sent to the wrong handler is answered with the invalid operation error, so the rules
// above and these handlers must change together.
const source::SourceOperation kSourceOperation{
    .rules = &kSourceRules,
    .decoder = &decode_action_input,
    .decoder_step = source::SourceOperation::DecoderStep::WithHandlers,
    .without_store = [](const std::string& root, const source::SourceAction& action) -> Result<json::Value> {
      return run_action(root, TRY(decoded_action(action)));
    },
    .with_store = [](ProjectContext& context, const source::SourceAction& action) -> Result<json::Value> {
      // The project root is optional in the context, and apply_removal needs it to load the work,
      // so its absence is refused before the input is decoded.
      if (!context.root) return fail(std::string(error_codes::kProjectScopeRequired));
      Action decoded = TRY(decoded_action(action));
      const ApplyRemoval* in = std::get_if<ApplyRemoval>(&decoded);
      if (!in) return fail(std::string(error_codes::kInvalidOperation));
      return apply_removal(context, *context.root, *in);
    },
};

}  // namespace data::reference_cleaning
