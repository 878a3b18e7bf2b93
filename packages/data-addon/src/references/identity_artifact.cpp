// The strict check and the canonical form of a work's identity artifact (identities,
// selected chapters, candidate chunks, review checkpoint) and the checks the repairing read
// reuses. Validation and encoding only; the file is read and written elsewhere.
#include "references/identity_artifact.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "base/ids.h"
#include "base/utf8.h"
#include "json/writer.h"

namespace data::identity_artifact {
namespace {

// 2^53 - 1, the largest whole number up to which a double holds each integer exactly.
constexpr double kMaxWhole = 9007199254740991.0;

// Each key list serves canonicalize_object twice: as the set of members that survive and as the
// order they are written in. A member that is checked but not listed here would be dropped from
// the result.
constexpr std::string_view kRootKeys[] = {"schemaVersion",    "identities",      "selectedChapterIds",
                                          "candidateChunks",  "sourceTruncated", "submittedCandidateLabels",
                                          "candidateReviewCheckpoint"};
constexpr std::string_view kIdentityKeys[] = {"identityId", "sourceWorkId", "identityTypes",
                                              "identity",   "aliases",      "parentId"};
constexpr std::string_view kChunkKeys[] = {"id",
                                           "sourceWorkId",
                                           "chapterIds",
                                           "sourceWindowIds",
                                           "order",
                                           "textUnit",
                                           "estimatedInputTokens",
                                           "promptCompressionTargetTokens",
                                           "cjkCharCount",
                                           "latinWordCount",
                                           "contentHash",
                                           "sourceSpans",
                                           "status",
                                           "createdAt",
                                           "updatedAt"};
constexpr std::string_view kSpanKeys[] = {"windowId",   "chapterId",   "title",     "localPath", "sourceHash",
                                          "contentHash", "charStart", "charEnd",   "segments",  "evidenceSummary"};
constexpr std::string_view kSegmentKeys[] = {"charStart", "charEnd"};
constexpr std::string_view kCandidateKeys[] = {"chunkId", "normalizedLabel", "kind"};

// Every refusal in this namespace carries the same code, so a caller learns that the artifact is
// invalid but not which check failed.
std::unexpected<DataError> invalid() { return fail(std::string(kArtifactInvalid)); }

// Length is counted in UTF-16 units and both bounds are inclusive. A character outside the basic
// plane counts as two, so one emoji fills a limit of 2. A missing member fails.
bool text_within(const json::Value* v, size_t low, size_t high) {
  if (v == nullptr || !v->as_string()) return false;
  size_t n = utf8::utf16_length(*v->as_string());
  return n >= low && n <= high;
}

// Reads a number by value and not by spelling: 1 and 1.0 both give 1, while 1.5, a non-number and
// anything beyond ±(2^53 - 1) give none. Values stored as integers are compared as integers before
// they are turned into a double.
std::optional<double> whole_of(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  std::optional<double> d = v->as_f64();
  if (!d || !std::isfinite(*d) || std::trunc(*d) != *d) return std::nullopt;
  if (v->is_integer()) {
    if (auto u = v->as_u64()) return *u <= 9007199254740991ULL ? std::optional<double>(static_cast<double>(*u)) : std::nullopt;
    if (auto i = v->as_i64()) return *i >= -9007199254740991LL ? std::optional<double>(static_cast<double>(*i)) : std::nullopt;
    return std::nullopt;
  }
  if (std::fabs(*d) > kMaxWhole) return std::nullopt;
  return *d;
}

bool whole_within(const json::Value* v, double low, double high = kMaxWhole) {
  auto d = whole_of(v);
  return d && *d >= low && *d <= high;
}

// A missing member passes, but one that is present must meet the same bounds as a required one.
bool optional_whole(const json::Value* v, double low) { return v == nullptr || whole_within(v, low); }
bool optional_text(const json::Value* v, size_t low, size_t high) { return v == nullptr || text_within(v, low, high); }

// Checks the count and each element's length. Duplicates are accepted, and an empty array passes
// unless min_count is raised.
bool string_array(const json::Value* v, size_t max_count, size_t low, size_t high, size_t min_count = 0) {
  if (v == nullptr || !v->as_array()) return false;
  const json::Array& list = *v->as_array();
  if (list.size() < min_count || list.size() > max_count) return false;
  return std::all_of(list.begin(), list.end(), [&](const json::Value& e) { return text_within(&e, low, high); });
}

bool one_of(const json::Value* v, std::initializer_list<std::string_view> names) {
  if (v == nullptr || !v->as_string()) return false;
  return std::find(names.begin(), names.end(), *v->as_string()) != names.end();
}

// "W" and a decimal number without a leading zero: "W1" and "W20" pass, "W", "W0" and "W01" do
// not.
bool is_window_label(const json::Value* v) {
  if (v == nullptr || !v->as_string()) return false;
  const std::string& s = *v->as_string();
  if (s.size() < 2 || s[0] != 'W' || s[1] < '1' || s[1] > '9') return false;
  return std::all_of(s.begin() + 1, s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Gives equal numbers one spelling, so 3.0 is written as 3. The range test comes first and keeps
// the casts exact; fractions and larger floats stay as they are. Negative zero satisfies d >= 0
// and becomes 0.
json::Value canonical_number(json::Value value) {
  if (!value.is_float()) return value;
  double d = *value.as_f64();
  if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > kMaxWhole) return value;
  if (d >= 0) return json::Value(static_cast<uint64_t>(d));
  return json::Value(static_cast<int64_t>(d));
}

// A segment must hold at least one position: {0, 1} passes and {5, 5} fails. The bounds are read
// out before the rewrite, which moves the members away.
Result<void> check_segment(json::Value& segment) {
  if (!segment.is_object()) return invalid();
  auto start = whole_of(segment.get("charStart"));
  auto end = whole_of(segment.get("charEnd"));
  if (!start || *start < 0 || !end || *end < 1 || *end <= *start) return invalid();
  return canonicalize_object(segment, kSegmentKeys);
}

Result<void> check_span(json::Value& span) {
  if (!span.is_object()) return invalid();
  if (!text_within(span.get("chapterId"), 1, 500) || !text_within(span.get("title"), 1, 500) ||
      !text_within(span.get("evidenceSummary"), 1, 200))
    return invalid();
  if (const json::Value* w = span.get("windowId"); w && !is_window_label(w)) return invalid();
  if (!optional_text(span.get("localPath"), 0, 500) || !optional_text(span.get("sourceHash"), 0, 128) ||
      !optional_text(span.get("contentHash"), 0, 128) || !optional_whole(span.get("charStart"), 0) ||
      !optional_whole(span.get("charEnd"), 0))
    return invalid();
  // Segments may be absent, but a present list needs 1 to 512 entries. They are rewritten in place
  // through a pointer into `span`, so this has to finish before the span itself is rebuilt below.
  if (json::Value* segments = span.as_object()->find("segments")) {
    json::Array* list = segments->as_array();
    if (list == nullptr || list->empty() || list->size() > 512) return invalid();
    for (json::Value& s : *list) TRY(check_segment(s));
  }
  return canonicalize_object(span, kSpanKeys);
}

// Unknown members do not fail a candidate; check_checkpoint drops them later when it rewrites the
// candidate.
bool candidate_valid(const json::Value& c) {
  if (!c.is_object()) return false;
  const json::Value* kind = c.get("kind");
  return text_within(c.get("chunkId"), 1, 180) && text_within(c.get("normalizedLabel"), 1, 240) && kind &&
         kind->as_string() && is_identity_type(*kind->as_string());
}

// Changes nothing, so load_checked can call it before any rewriting. An unknown member refuses the
// checkpoint, whereas in chunks, spans and identities it is just dropped. reviewerModelCacheKey
// may be empty but has to be there.
bool checkpoint_valid(const json::Value& cp) {
  const json::Object* o = cp.as_object();
  if (o == nullptr) return false;
  for (const auto& member : *o)
    if (std::find(std::begin(kCheckpointKeys), std::end(kCheckpointKeys), member.key) == std::end(kCheckpointKeys))
      return false;
  const json::Value* candidates = cp.get("classifiedCandidates");
  if (candidates == nullptr || !candidates->as_array() || candidates->as_array()->size() > 1000) return false;
  if (!std::all_of(candidates->as_array()->begin(), candidates->as_array()->end(), candidate_valid)) return false;
  return text_within(cp.get("runId"), 1, 128) && text_within(cp.get("sourceHash"), 1, 128) &&
         string_array(cp.get("selectedChapterIds"), kMaxChapterIds, 1, 500) &&
         text_within(cp.get("selectedWindowHash"), 1, 128) && whole_within(cp.get("chunkTargetTokens"), 1000, 200000) &&
         whole_within(cp.get("chunkMaxTokens"), 1000, 200000) && text_within(cp.get("reviewerModelCacheKey"), 0, 240) &&
         string_array(cp.get("reviewedCandidateNormalizedLabels"), 1000, 1, 240) &&
         string_array(cp.get("usedClassificationWindowIds"), 100000, 1, 180) && whole_within(cp.get("chatCallsUsed"), 0);
}

// A missing or malformed type list gives "", which may_nest refuses, so such an identity can be
// neither child nor parent.
std::string first_type(const json::Value& identity) {
  const json::Value* types = identity.get("identityTypes");
  if (types && types->as_array() && !types->as_array()->empty() && (*types->as_array())[0].as_string())
    return *(*types->as_array())[0].as_string();
  return "";
}

bool may_nest(std::string_view type) { return type == "faction" || type == "scene"; }

}  // namespace

// The prefix has 9 characters and 24 hex digits follow, so a valid id is 33 bytes long. Upper-case
// digits are refused.
bool is_identity_id(std::string_view id) noexcept {
  constexpr std::string_view prefix = "identity-";
  if (id.size() != prefix.size() + 24 || !id.starts_with(prefix)) return false;
  return std::all_of(id.begin() + prefix.size(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_identity_type(std::string_view type) noexcept {
  return std::find(std::begin(kIdentityTypes), std::end(kIdentityTypes), type) != std::end(kIdentityTypes);
}

// Members stand in kRootKeys order and the optional ones are left out, so load_checked accepts
// this value for a canonical work id and returns it in the same form.
json::Value empty_artifact() {
  return json::Value(json::Object{{"schemaVersion", json::Value(1u)},
                                  {"identities", json::Value::array()},
                                  {"selectedChapterIds", json::Value::array()},
                                  {"candidateChunks", json::Value::array()},
                                  {"submittedCandidateLabels", json::Value::array()}});
}

// Rebuilds the object from the listed keys, in list order, and drops the rest. A listed key that
// is absent is skipped, so required members must be checked beforehand. Only direct members have
// their numbers normalised; nested objects need a call of their own. Pointers into the old object
// must not be used after this returns.
Result<void> canonicalize_object(json::Value& value, std::span<const std::string_view> keys) {
  json::Object* old = value.as_object();
  if (old == nullptr) return invalid();
  json::Object out;
  for (std::string_view key : keys)
    if (json::Value* found = old->find(key)) out.insert(std::string(key), canonical_number(std::move(*found)));
  value = json::Value(std::move(out));
  return {};
}

// The lenient counterpart of string_array: entries of the wrong type or length are left out and
// the first of equal strings is kept. With a limit of 2, ["a", "", "a", "b", "c"] gives ["a",
// "b"]. Anything that is not an array gives an empty list.
json::Value normalize_string_list(const json::Value* value, size_t max_count, size_t max_units) {
  json::Array out;
  if (value == nullptr || !value->as_array()) return json::Value(std::move(out));
  std::unordered_set<std::string> seen;
  for (const json::Value& e : *value->as_array()) {
    if (out.size() >= max_count) break;
    if (!text_within(&e, 1, max_units)) continue;
    if (seen.insert(*e.as_string()).second) out.push_back(e);
  }
  return json::Value(std::move(out));
}

// Answers the index of the first identity whose parent link breaks a rule: child and parent must
// both be a faction or a scene, the parent must be in the list, and following parents must not
// come round in a circle. An identity without a parentId string is not tested.
std::optional<size_t> find_invalid_parent(const json::Array& identities) {
  std::unordered_map<std::string, std::string> types;
  for (const json::Value& identity : identities) {
    const json::Value* id = identity.get("identityId");
    // emplace keeps the first of several equal ids, and find_identity also returns the first
    // match, so type and parent are read from the same identity.
    types.emplace(id && id->as_string() ? *id->as_string() : "", first_type(identity));
  }
  auto find_identity = [&](std::string_view id) -> const json::Value* {
    for (const json::Value& identity : identities) {
      const json::Value* own = identity.get("identityId");
      if (own && own->as_string() && *own->as_string() == id) return &identity;
    }
    return nullptr;
  };
  for (size_t i = 0; i < identities.size(); ++i) {
    const json::Value& child = identities[i];
    const json::Value* parent = child.get("parentId");
    if (parent == nullptr || !parent->as_string()) continue;
    if (!may_nest(first_type(child))) return i;
    auto parent_type = types.find(*parent->as_string());
    if (parent_type == types.end() || !may_nest(parent_type->second)) return i;
    std::unordered_set<std::string> visited;
    const json::Value* own = child.get("identityId");
    // Starting with the child's own id catches an identity that is its own parent at the first
    // step.
    visited.insert(own && own->as_string() ? *own->as_string() : "");
    const json::Value* step = parent;
    bool cycle = false;
    // Each turn either adds a new id or stops, so the walk ends even on circular links. For A -> B
    // -> A, starting at A, the set grows to {A, B} and the second A reports the cycle. A child
    // that merely leads into a circle further up is reported too.
    while (step != nullptr && step->as_string()) {
      if (!visited.insert(*step->as_string()).second) {
        cycle = true;
        break;
      }
      // A parent id found nowhere in the list ends the walk without a cycle; the identity that
      // names it fails the lookup in `types` on its own turn.
      const json::Value* next = find_identity(*step->as_string());
      step = next ? next->get("parentId") : nullptr;
    }
    if (cycle) return i;
  }
  return std::nullopt;
}

// Without an expected id the work id only needs canonical form; with one it must also match. The
// chunk is altered in place, and a failure on a later span leaves the earlier ones already
// rewritten, so a refused chunk should be discarded.
Result<void> check_candidate_chunk(json::Value& chunk, std::optional<std::string_view> expected_work_id) {
  if (!chunk.is_object()) return invalid();
  const json::Value* work = chunk.get("sourceWorkId");
  if (!text_within(chunk.get("id"), 1, 180) || !work || !work->as_string() || !is_canonical_uuid(*work->as_string()) ||
      (expected_work_id && *work->as_string() != *expected_work_id) ||
      !string_array(chunk.get("chapterIds"), 5000, 1, 500, 1) ||
      !string_array(chunk.get("sourceWindowIds"), 5000, 1, 180, 1) || !whole_within(chunk.get("order"), 0) ||
      !one_of(chunk.get("textUnit"), {"mixed", "latinWord", "cjkChar"}) ||
      !whole_within(chunk.get("estimatedInputTokens"), 0) ||
      !optional_whole(chunk.get("promptCompressionTargetTokens"), 1) || !optional_whole(chunk.get("cjkCharCount"), 0) ||
      !optional_whole(chunk.get("latinWordCount"), 0) || !text_within(chunk.get("contentHash"), 1, 128) ||
      !one_of(chunk.get("status"), {"pending", "reviewing", "ready", "failed"}) ||
      !whole_within(chunk.get("createdAt"), 0) || !whole_within(chunk.get("updatedAt"), 0))
    return invalid();
  json::Value* spans = chunk.as_object()->find("sourceSpans");
  if (spans == nullptr || !spans->as_array() || spans->as_array()->empty() || spans->as_array()->size() > 5000)
    return invalid();
  // The spans are finished while `spans` still points into the chunk; the rebuild after the loop
  // moves them to a new object.
  for (json::Value& span : *spans->as_array()) TRY(check_span(span));
  return canonicalize_object(chunk, kChunkKeys);
}

Result<void> check_checkpoint(json::Value& checkpoint) {
  // Everything is validated before the first change, so a checkpoint refused here is left
  // untouched.
  if (!checkpoint_valid(checkpoint)) return invalid();
  TRY(canonicalize_object(checkpoint, kCheckpointKeys));
  // The list is looked up again because the rebuild replaced the object. It is sure to be found:
  // checkpoint_valid demands this member and also refuses members outside kCheckpointKeys, so the
  // key is in the list that was kept.
  for (json::Value& c : *checkpoint.as_object()->find("classifiedCandidates")->as_array())
    TRY(canonicalize_object(c, kCandidateKeys));
  return {};
}

// Takes the artifact by value and rewrites that copy from the inside out: identities and chunks
// first, then the root, then the checkpoint. One bad part refuses the whole artifact; nothing is
// repaired here.
Result<json::Value> load_checked(json::Value artifact, std::string_view source_work_id) {
  if (!is_canonical_uuid(source_work_id) || !artifact.is_object()) return invalid();
  auto version = whole_of(artifact.get("schemaVersion"));
  if (!version || *version != 1) return invalid();
  if (!string_array(artifact.get("selectedChapterIds"), kMaxChapterIds, 1, 500)) return invalid();
  if (const json::Value* t = artifact.get("sourceTruncated"); t && !t->is_bool()) return invalid();
  // An early read-only test. The rewriting check runs at the end, once the root has its final
  // object.
  if (const json::Value* cp = artifact.get("candidateReviewCheckpoint"); cp && !checkpoint_valid(*cp)) return invalid();
  // The cast of -1 gives the largest size_t, so the number of labels is not limited, only the
  // length of each.
  if (!string_array(artifact.get("submittedCandidateLabels"), static_cast<size_t>(-1), 1, kMaxLabelUnits))
    return invalid();
  json::Object& root = *artifact.as_object();
  json::Value* identities = root.find("identities");
  if (identities == nullptr || !identities->as_array() || identities->as_array()->size() > kMaxIdentities)
    return invalid();
  std::unordered_set<std::string> ids;
  for (json::Value& identity : *identities->as_array()) {
    if (!identity.is_object()) return invalid();
    const json::Value* id = identity.get("identityId");
    // insert doubles as the duplicate test. Unique ids also mean that a parentId names one
    // identity at most in the parent check below.
    if (!id || !id->as_string() || !is_identity_id(*id->as_string()) || !ids.insert(*id->as_string()).second)
      return invalid();
    const json::Value* work = identity.get("sourceWorkId");
    if (!work || !work->as_string() || *work->as_string() != source_work_id) return invalid();
    const json::Value* types = identity.get("identityTypes");
    // Exactly one type is required although the member is an array, so the first_type used by the
    // parent check stands for the whole list.
    if (!types || !types->as_array() || types->as_array()->size() != 1 || !(*types->as_array())[0].as_string() ||
        !is_identity_type(*(*types->as_array())[0].as_string()))
      return invalid();
    if (!text_within(identity.get("identity"), 1, kMaxLabelUnits)) return invalid();
    if (!string_array(identity.get("aliases"), static_cast<size_t>(-1), 1, kMaxLabelUnits)) return invalid();
    if (const json::Value* parent = identity.get("parentId");
        parent && !(parent->as_string() && is_identity_id(*parent->as_string())))
      return invalid();
    // `id`, `work` and `types` point into the object replaced here and must not be read
    // afterwards.
    TRY(canonicalize_object(identity, kIdentityKeys));
  }
  // Runs after the loop because a parent may stand later in the list than its child.
  if (find_invalid_parent(*identities->as_array())) return invalid();
  json::Value* chunks = root.find("candidateChunks");
  if (chunks == nullptr || !chunks->as_array() || chunks->as_array()->size() > kMaxChunks) return invalid();
  for (json::Value& chunk : *chunks->as_array()) TRY(check_candidate_chunk(chunk, std::nullopt));
  // Moves the members out of the old root, so `root`, `identities` and `chunks` are spent from
  // here on. The checkpoint is therefore looked up afresh through `artifact`.
  TRY(canonicalize_object(artifact, kRootKeys));
  if (json::Value* cp = artifact.as_object()->find("candidateReviewCheckpoint")) TRY(check_checkpoint(*cp));
  return artifact;
}

// Encodes the value as given, without checking or reordering, so the text is canonical only for an
// artifact that load_checked returned or one built in the same form. The text ends with one
// newline added here.
std::string artifact_text(const json::Value& artifact) {
  std::string text;
  json::write_pretty(artifact, text);
  text += '\n';
  return text;
}

}  // namespace data::identity_artifact
