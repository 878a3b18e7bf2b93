// The referenceProfile operations over a work's profile and profiling-run files: read,
// status (a running run whose lease holder has gone is stored as interrupted, its old bytes
// kept aside first), commit under the "reference-profile" task lease, saves, publish and
// clear through publications. Stored files are read leniently: a damaged one reads as empty.
#include "references/reference_profile.h"

#include <unordered_set>

#include "base/data_error.h"
#include "base/json_equal.h"
#include "file_write/probe.h"
#include "json/reader.h"
#include "json/writer.h"
#include "locks/task_lease.h"
#include "publication/publication.h"
#include "reference_run/run_frame.h"
#include "references/reference_usage.h"
#include "reference_files/work_metadata.h"
#include "reference_files/work_files.h"
#include "request/source_nested_operations.h"

namespace data::reference_profile {
namespace {

namespace fs = std::filesystem;

// One index serves this list, kRecordNames and the switch in decode_reference_profile_action, so
// an operation added or moved in one must be added or moved in the others.
constexpr const auto& kNames = source::names::kReferenceProfile;
constexpr std::string_view kRecordNames[] = {"Read",      "Status",      "Archive", "Commit", "Release",
                                             "SaveCards", "SaveCompose", "Publish", "Clear"};

// ---- decoding ----

decode::Status object_of_values(const json::Value& v, json::Value& out) {
  // Refusing a non-map here is what lets save_cards and save_compose dereference as_object()
  // without a check of their own.
  if (!v.is_object()) return decode::refuse(decode::invalid_type(v, "a map"));
  out = decode::collapse_repeated(v);
  return {};
}

// Adds only the decoding record to Commit. The run is taken as whatever JSON value came; its shape
// is judged later, by valid_run in commit_op.
struct CommitInput : Commit {
  static constexpr auto json_record() {
    return decode::record<CommitInput>("Commit", decode::field("sourceWorkId", &CommitInput::source_work_id),
                                       decode::field("run", &CommitInput::run));
  }
};
struct SaveCardsInput : SaveCards {
  static constexpr auto json_record() {
    return decode::record<SaveCardsInput>("SaveCards",
                                          decode::field("sourceWorkId", &SaveCardsInput::source_work_id),
                                          decode::field("cards", &SaveCardsInput::cards).with(&object_of_values));
  }
};
struct SaveComposeInput : SaveCompose {
  static constexpr auto json_record() {
    return decode::record<SaveComposeInput>(
        "SaveCompose", decode::field("sourceWorkId", &SaveComposeInput::source_work_id),
        decode::field("results", &SaveComposeInput::results).with(&object_of_values));
  }
};
// The archive, the meta and the form of the keys are not checked while decoding; publish_op
// refuses bad ones with kProfileInvalid before it reads a file.
struct PublishInput : Publish {
  static constexpr auto json_record() {
    return decode::record<PublishInput>("Publish", decode::field("sourceWorkId", &PublishInput::source_work_id),
                                        decode::field("archive", &PublishInput::archive),
                                        decode::field("meta", &PublishInput::meta),
                                        decode::field("cardKeys", &PublishInput::card_keys),
                                        decode::field("composeKeys", &PublishInput::compose_keys));
  }
};

// Decodes the operations whose sole field is the work id. The input must already be known to be an
// object, since as_object() is dereferenced at once; Out must be constructible from that one
// string.
template <class Out>
decode::DecodeResult<Action> decode_work_only(const json::Value& input) {
  std::string id;
  const json::Object& o = *input.as_object();
  bool seen = false;
  for (const auto& m : o) {
    // An unknown member is refused as soon as it is met, so {"x": 1} is reported as an unknown
    // field and not as a missing sourceWorkId.
    if (m.key != "sourceWorkId") {
      constexpr std::string_view kFields[] = {"sourceWorkId"};
      return decode::refuse(decode::unknown_field(m.key, kFields));
    }
    // A second sourceWorkId is refused even when it repeats the same text, so neither value
    // silently wins.
    if (seen) return decode::refuse(decode::duplicate_field("sourceWorkId"));
    seen = true;
    const std::string* s = m.value.as_string();
    if (s == nullptr) return decode::refuse(decode::invalid_type(m.value, "a string"));
    id = *s;
  }
  if (!seen) return decode::refuse(decode::missing_field("sourceWorkId"));
  return Action(Out{std::move(id)});
}

// ---- records ----

bool is_digest_key(std::string_view key) {
  // Accepts the text form of a SHA-256 digest: exactly 64 characters from 0-9 and a-f. Upper-case
  // hex is refused, so one digest cannot appear under two spellings.
  if (key.size() != 64) return false;
  for (char c : key)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

json::Value object_or_null(const json::Value* v) { return v && v->is_object() ? *v : json::Value(); }

// Entries that do not fit are dropped without an error, and an absent or mistyped map gives an
// empty object. The result is therefore an object in each case, which the callers that dereference
// it rely on.
json::Value digest_entries(const json::Value* v, bool objects_only) {
  json::Object out;
  if (v && v->is_object())
    for (const auto& m : *v->as_object())
      if (is_digest_key(m.key) && (!objects_only || m.value.is_object())) out.insert(m.key, m.value);
  return json::Value(std::move(out));
}

// Brings whatever was stored to a fixed shape: cards and compose are objects, archive and meta are
// an object or null, and the four members are present even for an empty file. Other stored members
// are left out, so a write made from this view drops them.
json::Value profile_view(const json::Value& stored) {
  json::Object out;
  // Cards must be objects, while a composed result may be any JSON value; hence the different
  // flags here.
  out.insert("cards", digest_entries(stored.get("cards"), true));
  out.insert("compose", digest_entries(stored.get("compose"), false));
  out.insert("archive", object_or_null(stored.get("archive")));
  out.insert("meta", object_or_null(stored.get("meta")));
  return json::Value(std::move(out));
}

// The text is empty only when the file does not exist. A damaged file gives an empty object as
// value but still carries its text, so writers can tell "nothing there" from "something unreadable
// there".
struct StoredFile {
  json::Value value;  // an object
  std::optional<std::string> text;
};
// Leniency covers content only: a missing file or bad JSON reads as an empty object, while an
// error from the read itself is passed on to the caller.
Result<StoredFile> read_lenient(const fs::path& path) {
  auto read = TRY(file_write::read_file_limited(path.string(), reference_list::kReferenceFileLimit));
  if (!read) return StoredFile{json::Value::object(), std::nullopt};
  std::string_view text = read->bytes;
  // The byte order mark is skipped in the view alone. The returned text keeps it, because
  // publish_profile_file hashes that text to compare it with the file on disk.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto parsed = json::parse(text);
  json::Value value = parsed && parsed->is_object() ? *parsed : json::Value::object();
  // The bytes are moved out only now, since the view that was parsed above points into them.
  return StoredFile{std::move(value), std::move(read->bytes)};
}

struct WorkPaths {
  std::string work_id;
  fs::path profile, run_state;
};
// A work that require_work refuses ends the operation here, before either file is touched.
Result<WorkPaths> work_paths(const std::string& root, std::string_view source_work_id) {
  fs::path folder = TRY(reference_work::require_work(root, source_work_id));
  return WorkPaths{std::string(source_work_id), folder / kProfileFileName, folder / kRunStateFileName};
}

// The stored argument must be the read from which the value was built: its text is handed on as
// the guard for the write. Serialising comes first, so a value that cannot be written never
// reaches the file.
Result<void> write_record(const std::string& root, const fs::path& path, const StoredFile& stored,
                          const json::Value& value) {
  std::string bytes = TRY(compact_json_line_or_invalid(value));
  return reference_usage::write_guarded_file(root, path, stored.text, bytes);
}

DataError invalid() { return DataError(std::string(kProfileInvalid)); }

std::string lease_folder(const std::string& root) { return source::task_lease_folder(root); }

// The profile's compose entries with the run state's added (a run-state entry wins).
json::Value merged_compose(const json::Value& profile, const json::Value& run_state) {
  // Both arguments must have gone through profile_view or read_compose, which ensure that
  // "compose" is an object. With profile {A: 1, B: 2} and run state {B: 3} the result is {A: 1, B:
  // 3}.
  json::Value compose = *profile.get("compose");
  for (const auto& m : *run_state.get("compose")->as_object()) compose.as_object()->insert(m.key, m.value);
  return compose;
}

// Checks only the state and the run id; other members of the run are stored as given. A finished
// state is not among the three accepted, because a run that succeeds ends through publish_op. The
// id length is counted in bytes, so a non-ASCII character counts more than once.
bool valid_run(const json::Value& run) {
  const json::Value* state = run.get("state");
  const json::Value* run_id = run.get("runId");
  if (!run.is_object() || !state || !state->as_string() || !run_id || !run_id->as_string()) return false;
  const std::string& s = *state->as_string();
  size_t id_bytes = run_id->as_string()->size();
  return (s == "paused" || s == "failed" || s == "running") && id_bytes >= 1 && id_bytes <= source::kMaxRunIdUnits;
}

// Shows composed results of a run that is not yet published, by laying the run state over the
// profile. Cards need no such merge, since save_cards writes them straight into the profile.
Result<json::Value> read_op(const std::string& root, const WorkPaths& paths) {
  json::Value profile = profile_view(TRY(read_lenient(paths.profile)).value);
  json::Value run_state = read_compose(TRY(read_lenient(paths.run_state)).value);
  json::Object out;
  out.insert("cards", *profile.get("cards"));
  out.insert("compose", merged_compose(profile, run_state));
  (void)root;
  return json::Value(std::move(out));
}

Result<json::Value> status_op(const std::string& root, const WorkPaths& paths) {
  json::Value profile = profile_view(TRY(read_lenient(paths.profile)).value);
  StoredFile stored = TRY(read_lenient(paths.run_state));
  json::Value view = read_compose(stored.value);
  // This is a copy, so the changes made to it below reach the file only once it is put back into
  // the view.
  json::Value run = *view.get("run");
  const json::Value* state = run.get("state");
  // The lease is asked about only for a run stored as "running"; a paused or failed run is
  // expected to have no holder and is returned unchanged.
  if (state && state->as_string() && *state->as_string() == "running" &&
      !TRY(task_lease::is_held(lease_folder(root), task_lease::kReferenceProfile, paths.work_id))) {
    // The process that ran it has ended: the run is stored as interrupted.
    run.as_object()->insert("state", json::Value("failed"));
    run.as_object()->insert("errorCode", json::Value("interrupted"));
    // The view and the stored value differ when the view left something out, such as an unknown
    // member or an entry with a malformed key, or added a missing "compose". The comparison is
    // made before the changed run enters the view, so the change of state alone does not cause a
    // copy. The copy has to precede the write that replaces those bytes.
    if (stored.text && !json_equal(view, stored.value))
      TRY(reference_list::keep_reference_file_aside(root, paths.run_state, *stored.text,
                                                    "repair_reference_profile_run_state"));
    view.as_object()->insert("run", run);
    TRY(write_record(root, paths.run_state, stored, view));
  }
  json::Object out;
  out.insert("run", run);
  // The meta is reported only together with a published archive; a profile that so far holds
  // nothing but saved cards gives null.
  out.insert("meta", profile.get("archive")->is_object() ? *profile.get("meta") : json::Value());
  return json::Value(std::move(out));
}

// Stores the run and keeps the lease in step with its state. A first "running" commit takes the
// lease and leaves it held, further "running" commits keep it, and a "paused" or "failed" commit
// gives it back once the state is on disk.
Result<json::Value> commit_op(const std::string& root, const WorkPaths& paths, const json::Value& run) {
  if (!valid_run(run)) return fail(invalid());
  std::string folder = lease_folder(root);
  // Must be worked out before try_acquire, after which the lease is held in either case. is_held
  // alone does not say who the holder is, so the lock registry is asked as well.
  bool held_before = TRY(task_lease::is_held(folder, task_lease::kReferenceProfile, paths.work_id)) &&
                     TRY(task_lease::lock_registry()).holds(task_lease::name(folder, task_lease::kReferenceProfile,
                                                                              paths.work_id));
  if (!TRY(task_lease::try_acquire(folder, task_lease::kReferenceProfile, paths.work_id)))
    return fail(std::string(kProfileBusy));
  // The lambda catches early returns made by TRY: a failed read or write ends up in "written"
  // instead of leaving commit_op with a newly taken lease still held.
  Result<void> written = [&]() -> Result<void> {
    StoredFile stored = TRY(read_lenient(paths.run_state));
    json::Value view = read_compose(stored.value);
    // Only the run is replaced; composed results saved earlier stay in the file, so a paused run
    // can go on from them.
    view.as_object()->insert("run", run);
    return write_record(root, paths.run_state, stored, view);
  }();
  if (!written) {
    // A lease taken for this commit goes back; one held by the run before stays with it.
    if (!held_before) (void)task_lease::release(folder, task_lease::kReferenceProfile, paths.work_id);
    return std::unexpected(std::move(written).error());
  }
  // The release must follow the write. Were it first, a status call in between could find the old
  // "running" state without a holder and store the run as interrupted.
  if (*run.get("state")->as_string() != "running")
    TRY(task_lease::release(folder, task_lease::kReferenceProfile, paths.work_id));
  return json::Value();
}

// Adds cards to the published profile file itself, replacing those with the same key and keeping
// the rest. The whole input is checked before the read, so one bad key or non-object card means
// that none is saved.
Result<json::Value> save_cards(const std::string& root, const WorkPaths& paths, const json::Value& cards) {
  for (const auto& m : *cards.as_object())
    if (!is_digest_key(m.key) || !m.value.is_object()) return fail(invalid());
  StoredFile stored = TRY(read_lenient(paths.profile));
  json::Value view = profile_view(stored.value);
  for (const auto& m : *cards.as_object()) view.as_object()->find("cards")->as_object()->insert(m.key, m.value);
  TRY(write_record(root, paths.profile, stored, view));
  return json::Value();
}

// Unlike cards, composed results go to the run-state file, where they wait until publish_op picks
// from them. The stored run is carried over unchanged, and only the keys are checked, since a
// result may be any JSON value.
Result<json::Value> save_compose(const std::string& root, const WorkPaths& paths, const json::Value& results) {
  for (const auto& m : *results.as_object())
    if (!is_digest_key(m.key)) return fail(invalid());
  StoredFile stored = TRY(read_lenient(paths.run_state));
  json::Value view = read_compose(stored.value);
  for (const auto& m : *results.as_object()) view.as_object()->find("compose")->as_object()->insert(m.key, m.value);
  TRY(write_record(root, paths.run_state, stored, view));
  return json::Value();
}

// Picks entries in the order of the keys. A key without an entry is skipped silently and a
// repeated key counts once: keys [a, b, a] over entries {a, c} give {a}.
json::Value chosen(const json::Value& entries, const std::vector<std::string>& keys) {
  json::Object out;
  for (const std::string& key : keys)
    if (const json::Value* entry = entries.get(key); entry && !out.contains(key)) out.insert(key, *entry);
  return json::Value(std::move(out));
}

// Builds the next profile from saved entries: the caller sends keys, not contents, and the
// contents come from the two files. Entries whose keys are not listed are absent from the new
// profile, which is how outdated cards and results are dropped.
Result<json::Value> publish_op(const std::string& root, const WorkPaths& paths, const Publish& input) {
  if (!input.archive.is_object() || !input.meta.is_object()) return fail(invalid());
  for (const auto* keys : {&input.card_keys, &input.compose_keys})
    for (const std::string& key : *keys)
      if (!is_digest_key(key)) return fail(invalid());
  StoredFile stored = TRY(read_lenient(paths.profile));
  json::Value profile = profile_view(stored.value);
  json::Value run_state = read_compose(TRY(read_lenient(paths.run_state)).value);
  json::Object next;
  next.insert("cards", chosen(*profile.get("cards"), input.card_keys));
  // Choosing from the merged map lets a publish keep results of the earlier profile alongside
  // those of the current run.
  next.insert("compose", chosen(merged_compose(profile, run_state), input.compose_keys));
  next.insert("archive", input.archive);
  next.insert("meta", input.meta);
  std::string bytes = TRY(compact_json_line_or_invalid(json::Value(std::move(next))));
  // The lease is released only after the publication has succeeded. If it fails, the error returns
  // here and the lease stays as it was, so the caller can try again or release it.
  TRY(publish_profile_file(root, stored.text, paths.profile, bytes, paths.run_state));
  TRY(task_lease::release(lease_folder(root), task_lease::kReferenceProfile, paths.work_id));
  return json::Value();
}

// Takes the lease first, so a work whose lease cannot be had is reported as busy and its files are
// left alone.
Result<json::Value> clear_op(const std::string& root, const WorkPaths& paths) {
  std::string folder = lease_folder(root);
  if (!TRY(task_lease::try_acquire(folder, task_lease::kReferenceProfile, paths.work_id)))
    return fail(std::string(kProfileBusy));
  Result<void> cleared = clear_profile_files(root, paths.profile, paths.run_state, paths.work_id);
  // The release runs before either result is looked at, so a failed clear does not leave the lease
  // behind. If both fail, the error of the clear is the one returned.
  Result<void> released = task_lease::release(folder, task_lease::kReferenceProfile, paths.work_id);
  TRY(std::move(cleared));
  TRY(std::move(released));
  return json::Value();
}

// fs::canonical needs an existing path, so a missing project root ends here with kIoFailed before
// a publication is opened.
Result<fs::path> canonical_root(const std::string& root) {
  std::error_code error;
  fs::path canonical = fs::canonical(root, error);
  if (error) return fail(DataError::from_io_error(error_codes::kIoFailed, error));
  return canonical;
}

// Runs the stage on an open publication and commits only if it succeeds. When it fails, the
// publication is aborted and the stage's error returned, unless the abort fails too: then the
// abort's error is returned instead.
template <class F>
Result<void> in_publication(const std::string& root, F stage) {
  fs::path canonical = TRY(canonical_root(root));
  auto pub = TRY(publication::Publication::open(canonical));
  if (Result<void> staged = stage(pub); !staged) {
    TRY(publication::Publication::abort(std::move(pub)));
    return staged;
  }
  TRY(publication::Publication::commit_without_database(std::move(pub)));
  return {};
}

// Probing first makes an absent file a success, so a clear can be repeated and a publish works
// without a run state. An error of the probe itself is still passed on.
Result<void> delete_if_present(publication::Publication& pub, const fs::path& path) {
  if (TRY(file_write::probe_path(path.string()))) TRY(pub.delete_file(path));
  return {};
}

}  // namespace

decode::DecodeResult<Action> decode_reference_profile_action(size_t index, const json::Value& input) {
  if (index >= std::size(kNames)) return decode::refuse(decode::custom("unknown referenceProfile operation"));
  // A record is read from its object form only.
  if (!input.is_object()) return decode::refuse(decode::invalid_type(input, "struct " + std::string(kRecordNames[index])));
  switch (index) {
    case 0: return decode_work_only<Read>(input);
    case 1: return decode_work_only<Status>(input);
    case 2: return decode_work_only<Archive>(input);
    case 3: return decode::as<Commit, CommitInput>(input);
    case 4: return decode_work_only<Release>(input);
    case 5: return decode::as<SaveCards, SaveCardsInput>(input);
    case 6: return decode::as<SaveCompose, SaveComposeInput>(input);
    case 7: return decode::as<Publish, PublishInput>(input);
    default: return decode_work_only<Clear>(input);
  }
}

// Gives the run state the same treatment as profile_view gives the profile: both members are
// present whatever was stored, so callers may dereference them. Any other stored member is left
// out.
json::Value read_compose(const json::Value& run_state) {
  json::Object out;
  out.insert("run", object_or_null(run_state.get("run")));
  out.insert("compose", digest_entries(run_state.get("compose"), false));
  return json::Value(std::move(out));
}

Result<std::string> compact_json_line_or_invalid(const json::Value& value) {
  std::string text;
  json::write_value(value, text);
  // No text from the writer means that the value could not be written. The test has to come before
  // the line feed is added, since the text is never empty after that.
  if (text.empty()) return fail(std::string(error_codes::kInvalidJson));
  text += '\n';
  return text;
}

Result<void> publish_profile_file(const std::string& project_root, const std::optional<std::string>& previous,
                                  const fs::path& profile_path, std::string_view profile_bytes,
                                  const fs::path& run_state_path) {
  return in_publication(project_root, [&](publication::Publication& pub) -> Result<void> {
    // The hash covers the raw bytes as they were read, so even a damaged profile can be replaced,
    // provided it is still the one the caller saw.
    if (previous)
      TRY(pub.write_file_if_unchanged(profile_path, profile_bytes, sha256_hex(*previous)));
    else
      TRY(pub.write_file(profile_path, profile_bytes, true));
    // Removing the run state belongs to the same publication, as its chosen results are now part
    // of the profile.
    return delete_if_present(pub, run_state_path);
  });
}

Result<void> clear_profile_files(const std::string& project_root, const fs::path& profile_path,
                                 const fs::path& run_state_path, std::string_view source_work_id) {
  // The counter reset is given the same publication as the deletions, so a failure in any of the
  // three steps aborts them together.
  return in_publication(project_root, [&](publication::Publication& pub) -> Result<void> {
    TRY(delete_if_present(pub, profile_path));
    TRY(delete_if_present(pub, run_state_path));
    return reference_usage::reset_counter_for(project_root, source_work_id,
                                              reference_usage::UsageCounter::ProfileModelCalls, pub);
  });
}

Result<json::Value> run_action(const std::string& project_root, const Action& action) {
  return std::visit(
      [&](const auto& input) -> Result<json::Value> {
        using T = std::decay_t<decltype(input)>;
        // Resolved ahead of the choice of operation, so even a release fails for a work that
        // require_work refuses.
        WorkPaths paths = TRY(work_paths(project_root, input.source_work_id));
        // The last branch catches whatever the others do not name, which today is Clear alone. A
        // new alternative in Action needs its own branch above it; otherwise it would compile and
        // clear the work's files.
        if constexpr (std::is_same_v<T, Read>) return read_op(project_root, paths);
        else if constexpr (std::is_same_v<T, Status>) return status_op(project_root, paths);
        else if constexpr (std::is_same_v<T, Archive>) {
          json::Value profile = profile_view(TRY(read_lenient(paths.profile)).value);
          json::Object out;
          out.insert("archive", *profile.get("archive"));
          out.insert("meta", *profile.get("meta"));
          return json::Value(std::move(out));
        } else if constexpr (std::is_same_v<T, Commit>) return commit_op(project_root, paths, input.run);
        else if constexpr (std::is_same_v<T, Release>) {
          TRY(task_lease::release(lease_folder(project_root), task_lease::kReferenceProfile, paths.work_id));
          return json::Value();
        } else if constexpr (std::is_same_v<T, SaveCards>) return save_cards(project_root, paths, input.cards);
        else if constexpr (std::is_same_v<T, SaveCompose>) return save_compose(project_root, paths, input.results);
        else if constexpr (std::is_same_v<T, Publish>) return publish_op(project_root, paths, input);
        else return clear_op(project_root, paths);
      },
      action);
}

Result<json::Value> run_action(const std::string& project_root, const source::NestedAction& action) {
  // An action decoded earlier is used directly. Otherwise the name is looked up in kNames and its
  // position selects the decoder; an unknown name gives kInvalidOperation, a bad input
  // kInvalidRequest.
  if (const Action* decoded = std::any_cast<Action>(&action.decoded)) return run_action(project_root, *decoded);
  size_t index = 0;
  while (index < std::size(kNames) && kNames[index] != action.name) ++index;
  if (index == std::size(kNames)) return fail(std::string(error_codes::kInvalidOperation));
  auto decoded = decode_reference_profile_action(index, action.input);
  if (!decoded) return std::unexpected(DataError::from_json_error(error_codes::kInvalidRequest, decoded.error()));
  return run_action(project_root, *decoded);
}

// The three reads may run under shared read (a status that must store an interrupted run then
// runs again alone); none needs the store.
const source::OperationRules kSourceRules{
    source::Operation::ReferenceProfile, source::rule::never, source::rule::never,
    [](const source::SourceAction& a) { return source::rule::named(a, {"read", "status", "archive"}); },
    source::rule::never, source::rule::never};

// The decoder and the handler belong together: the nested run_action looks for an Action in the
// decoded value and decodes the input itself when it finds none.
const source::SourceOperation kSourceOperation{
    .rules = &kSourceRules,
    .decoder = &decode_action_input,
    .decoder_step = source::SourceOperation::DecoderStep::WithHandlers,
    .without_store = &source::run_nested_without_store<run_action>,
    .slot_fill = source::SourceOperation::Fill::Always,
};

}  // namespace data::reference_profile
