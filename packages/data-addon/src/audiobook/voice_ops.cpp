// The voice operations. Records and libraries sent by the host must already be in normal
// form; every check compares JSON values in memory, and each operation reads the library once.
#include "audiobook/voice_ops.h"

#include <filesystem>

#include "audiobook/audio_ops.h"
#include "audiobook/voice_catalog.h"
#include "base/base64.h"
#include "base/clock.h"
#include "base/content_hash.h"
#include "base/data_error.h"
#include "base/ids.h"
#include "base/json_equal.h"
#include "base/project_files.h"
#include "base/shared_names.h"
#include "base/sha256.h"
#include "decode/alternatives.h"
#include "file_write/hash.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"
#include "publication/publication.h"
#include "request/source_nested_operations.h"

namespace data::voice {
namespace {

using publication::Publication;

// Decodes the six voice actions and runs them by their index. run_action serves those that need a
// project root and passes the rest to run_plain_action. Publish and bindings check what the host
// sent, read the catalog, require it to equal the library the host expects and only then call
// publish_voice_catalog, which stages the files and commits or undoes them. Describe and copy just
// return a new record, which the host has to send to publish to have it stored.
constexpr const auto& kNames = source::names::kVoice;
constexpr std::string_view kReuseNames[] = {"none", "source", "catalog"};
constexpr std::string_view kInvalidInput = "invalid_input";
constexpr std::string_view kDamaged = "voice_reference_damaged";
constexpr std::string_view kVoicesFolder = project_files::kVoicesFolder;
// The values are the action indexes that the decoder and both dispatchers switch on, so reordering
// them changes which action runs.
enum Op : size_t { kReadSnapshot, kReadReference, kDescribe, kCopy, kPublish, kBindings };

// Gives path and read failures the one code callers look for, and keeps the code of the underlying
// error in the details.
DataError damaged_because(const DataError& cause) {
  DataError out{std::string(kDamaged)};
  json::Object details;
  details.insert("cause", json::Value(cause.error_code));
  out.details = json::Value(std::move(details));
  return out;
}

// Sets a member in place, or appends it.
void set_member(json::Value& object, std::string_view key, json::Value value) {
  // The caller must know that the value is an object, as as_object() is not tested here.
  object.as_object()->insert(std::string(key), std::move(value));
}

// Input is refused rather than quietly corrected: a name with a trailing space or a member that
// normalisation does not copy makes the two values differ.
bool voice_in_normal_form(const json::Value& voice) {
  auto normal = normalize_voice(voice);
  return normal && json_equal(*normal, voice);
}

bool library_in_normal_form(const json::Value& library) {
  return json_equal(normalize_voice_catalog(library), library);
}

// Gives "<folder>/<id>.<format>", such as an id followed by ".wav". The voice must have a text id;
// in a normalised voice the id and the format have both passed their checks before they become
// part of a path.
std::string reference_path(const json::Value& voice) {
  const json::Value* reference = voice.get("reference");
  const json::Value* format = reference ? reference->get("format") : nullptr;
  return std::string(kVoicesFolder) + "/" + *voice.get("id")->as_string() + "." +
         (format && format->as_string() ? *format->as_string() : std::string());
}

const std::string* text_at(const json::Value* object, std::string_view key) {
  if (object == nullptr) return nullptr;
  const json::Value* v = object->get(key);
  return v != nullptr ? v->as_string() : nullptr;
}

// Mode None matches nothing and Catalog matches on an equal generatedFrom.voiceCatalogId. The
// remaining mode also accepts an equal reference hash, so the same audio matches without an
// origin.
bool reusable(const json::Value& existing, const json::Value& sent, ReuseMode mode) {
  if (mode == ReuseMode::None) return false;
  auto same_origin = [&] {
    const json::Value* a = existing.get("generatedFrom");
    const json::Value* b = sent.get("generatedFrom");
    if (a == nullptr || b == nullptr || !a->is_object() || !b->is_object()) return false;
    const json::Value* x = a->get("voiceCatalogId");
    const json::Value* y = b->get("voiceCatalogId");
    return x != nullptr && y != nullptr && json_equal(*x, *y);
  };
  if (mode == ReuseMode::Catalog) return same_origin();
  const std::string* a = text_at(existing.get("reference"), "sha256");
  const std::string* b = text_at(sent.get("reference"), "sha256");
  return (a != nullptr && b != nullptr && *a == *b) || same_origin();
}

Result<json::Value> run_describe(const DescribeInput& input) {
  auto audio = decode_base64(input.bytes);
  if (!audio || audio->empty() || audio->size() > kReferenceByteLimit) return fail(std::string(kInvalidInput));
  json::Value draft = input.draft;
  if (!draft.is_object() || draft.get("reference") == nullptr || !draft.get("reference")->is_object())
    return fail(std::string(kInvalidInput));
  // The hash of the source audio is computed here and replaces one sent in the draft. It has its
  // place in generatedFrom, so source bytes without that object are refused.
  if (input.source_bytes) {
    const json::Value* origin = draft.get("generatedFrom");
    auto source = decode_base64(*input.source_bytes);
    if (origin == nullptr || !origin->is_object() || !source) return fail(std::string(kInvalidInput));
    set_member(*draft.as_object()->find("generatedFrom"), "audioSha256", json::Value(sha256_hex(*source)));
  }
  set_member(draft, "id", json::Value(new_uuid_v4()));
  set_member(draft, "createdAt", json::Value(now_unix_ms()));
  // Taken only after id and createdAt are set, since inserting into `draft` could invalidate a
  // reference to one of its members.
  json::Value& reference = *draft.as_object()->find("reference");
  set_member(reference, "sha256", json::Value(sha256_hex(*audio)));
  set_member(reference, "sizeBytes", json::Value(static_cast<uint64_t>(audio->size())));
  // Checked last because the draft may arrive without the members filled in above. Locale, format
  // and durationMs must come with it, as nothing here derives them from the audio.
  if (!voice_in_normal_form(draft)) return fail(std::string(kInvalidInput));
  return draft;
}

// Only the id and the creation time change. The reference hash and size stay, so the copy can be
// published with the same audio bytes.
Result<json::Value> run_copy(const CopyInput& input) {
  if (!voice_in_normal_form(input.voice)) return fail(std::string(kInvalidInput));
  json::Value voice = input.voice;
  set_member(voice, "id", json::Value(new_uuid_v4()));
  set_member(voice, "createdAt", json::Value(now_unix_ms()));
  return voice;
}

Result<json::Value> run_read_snapshot(std::string_view root) {
  CatalogRead read = TRY(read_voice_catalog(root));
  json::Object o;
  // The hash must be taken before the next line moves the library away.
  o.insert("contentHash", json::Value(TRY(content_hash_of_json(read.library))));
  o.insert("library", std::move(read.library));
  return json::Value(std::move(o));
}

Result<json::Value> run_read_reference(std::string_view root, const std::string& id) {
  CatalogRead read = TRY(read_voice_catalog(root));
  const json::Value* voices = read.library.get("voices");
  if (voices != nullptr && voices->is_array()) {
    for (const json::Value& voice : *voices->as_array()) {
      const std::string* stored = text_at(&voice, "id");
      if (stored != nullptr && *stored == id) return read_voice_reference(root, voice);
    }
  }
  return fail(std::string("voice_not_found"));
}

Result<json::Value> run_publish(std::string_view root, const PublishInput& input) {
  if (!voice_in_normal_form(input.voice) || !library_in_normal_form(input.expected_library))
    return fail(std::string(kInvalidInput));
  auto audio = decode_base64(input.bytes);
  if (!audio) return fail(std::string(kInvalidInput));
  // Audio that does not fit the record is refused before the catalog is read, and so before that
  // read can repair the file.
  TRY(check_reference_bytes(input.voice, *audio));
  CatalogRead read = TRY(read_voice_catalog(root));
  // The whole library is compared, so a change to any voice or binding since the host's read is a
  // conflict.
  if (!json_equal(read.library, input.expected_library)) return fail(std::string("save_conflict"));
  const json::Array& voices = *read.library.get("voices")->as_array();
  for (const json::Value& existing : voices) {
    if (!reusable(existing, input.voice, input.reuse)) continue;
    // The existing voice is returned only if its audio file still matches its record; otherwise
    // the damage is reported. The audio sent is then not stored.
    TRY(read_voice_reference(root, existing));
    return existing;
  }
  // Comes after the reuse search, so a full catalog can still return a voice it has. A voice added
  // past the limit would be dropped by the next read.
  if (voices.size() >= 1000) return fail(std::string(kInvalidInput));
  const std::string* id = text_at(&input.voice, "id");
  // Normalisation keeps the first of two equal ids, so a second one would vanish on the next read.
  for (const json::Value& existing : voices) {
    const std::string* other = text_at(&existing, "id");
    if (id != nullptr && other != nullptr && *id == *other) return fail(std::string(kInvalidInput));
  }
  json::Value library = read.library;
  library.as_object()->find("voices")->as_array()->push_back(input.voice);
  TRY(publish_voice_catalog(root, read.bytes, library, &input.voice, &*audio));
  return input.voice;
}

Result<json::Value> run_bindings(std::string_view root, const BindingsInput& input) {
  if (!library_in_normal_form(input.expected_library)) return fail(std::string(kInvalidInput));
  json::Value library = input.expected_library;
  // Both binding objects are replaced whole, not merged: a role missing from the input loses its
  // binding.
  set_member(library, "roleBindings", input.role_bindings);
  set_member(library, "characterBindings", input.character_bindings);
  // Catches bad bindings without a check of their own: one to a voice not in the library is
  // dropped by normalisation, and the two values then differ.
  if (!library_in_normal_form(library)) return fail(std::string(kInvalidInput));
  CatalogRead read = TRY(read_voice_catalog(root));
  if (!json_equal(read.library, input.expected_library)) return fail(std::string("save_conflict"));
  // Unchanged bindings succeed without opening a publication.
  if (json_equal(library, read.library)) return library;
  TRY(publish_voice_catalog(root, read.bytes, library, nullptr, nullptr));
  return library;
}

}  // namespace

decode::Status decode_reuse_mode(const json::Value& value, ReuseMode& out) {
  return decode::enum_by_name(value, kReuseNames, out);
}

decode::DecodeResult<std::any> decode_voice_input(size_t index, const json::Value* input) {
  json::Value absent;
  // A missing input is decoded as null, which the snapshot action requires.
  const json::Value& value = input != nullptr ? *input : absent;
  switch (index) {
    case kReadSnapshot:
      if (!value.is_null()) return decode::refuse(decode::invalid_type(value, "unit variant Action::ReadSnapshot"));
      return std::any();
    case kReadReference: return decode::as<std::any, ReadReferenceInput>(value);
    case kDescribe: return decode::as<std::any, DescribeInput>(value);
    case kCopy: return decode::as<std::any, CopyInput>(value);
    case kPublish: return decode::as<std::any, PublishInput>(value);
    case kBindings: return decode::as<std::any, BindingsInput>(value);
    // An unknown index is not refused here but in run_plain_action, where it ends as an invalid
    // operation.
    default: return std::any();
  }
}

Result<void> check_reference_bytes(const json::Value& voice, std::string_view bytes) {
  const json::Value* reference = voice.get("reference");
  const json::Value* size = reference ? reference->get("sizeBytes") : nullptr;
  const std::string* hash = text_at(reference, "sha256");
  // The size is compared first, so the hash is computed only for bytes of the right length.
  if (size == nullptr || size->as_u64() != std::optional<uint64_t>(bytes.size()) || hash == nullptr ||
      *hash != sha256_hex(bytes))
    return fail(std::string(kDamaged));
  return {};
}

Result<json::Value> read_voice_reference(std::string_view root, const json::Value& voice) {
  auto path = resolve_project_relative_path(root, reference_path(voice), true);
  if (!path) return fail(damaged_because(path.error()));
  auto read = file_write::read_file_limited(*path, kReferenceByteLimit);
  if (!read) return fail(damaged_because(read.error()));
  // The read worked but found no file, so there is no cause to attach.
  if (!*read) return fail(std::string(kDamaged));
  TRY(check_reference_bytes(voice, (*read)->bytes));
  json::Object o;
  o.insert("voice", voice);
  o.insert("bytes", json::Value(encode_base64((*read)->bytes)));
  std::string shown;
  // The path goes out as JSON text in lossy form, so it need not be byte for byte the path that
  // was read.
  utf8::append_lossy(shown, *path);
  o.insert("path", json::Value(std::move(shown)));
  return json::Value(std::move(o));
}

// `voice` and `bytes` go together: both are set to store a new reference file, and both are null
// when only the catalog changes.
Result<void> publish_voice_catalog(std::string_view root, const std::optional<std::string>& read_before,
                                   const json::Value& library, const json::Value* voice, const std::string* bytes) {
  Publication pub = TRY(audio::open_publication(root));
  // Staging runs in a lambda so that a failing TRY ends only the lambda. In the function body it
  // would return at once and skip the undo below.
  Result<void> staged = [&]() -> Result<void> {
    std::string folder = TRY(resolve_project_relative_path(root, kVoicesFolder, true));
    if (!TRY(file_write::probe_path(folder))) TRY(pub.create_directory(folder));
    if (voice != nullptr && bytes != nullptr) {
      std::string path = TRY(resolve_project_relative_path(root, reference_path(*voice), true));
      TRY(pub.write_file(path, *bytes, true));
    }
    TRY(write_voice_catalog(root, read_before, library, pub));
    return {};
  }();
  if (!staged) {
    // The journal is discarded only after the rollback has worked. If undoing fails, that error is
    // returned in place of the staging error, as it tells that staged changes may remain.
    Result<void> undone = pub.rollback_to(pub.opening_savepoint());
    if (undone && pub.journal_started) undone = pub.discard();
    if (!undone) return fail(std::move(undone).error());
    return fail(std::move(staged).error());
  }
  // The commit takes `pub` over, so it must not be used afterwards. A failed commit is passed on
  // without a rollback here.
  TRY(Publication::commit(std::move(pub)));
  return {};
}

Result<json::Value> run_plain_action(const source::NestedAction& action) {
  if (action.index == kDescribe) return run_describe(TRY(source::input_of<DescribeInput>(action)));
  if (action.index == kCopy) return run_copy(TRY(source::input_of<CopyInput>(action)));
  return fail(std::string(error_codes::kInvalidOperation));
}

Result<json::Value> run_action(std::string_view root, const source::NestedAction& action) {
  switch (action.index) {
    case kReadSnapshot: return run_read_snapshot(root);
    case kReadReference: return run_read_reference(root, TRY(source::input_of<ReadReferenceInput>(action)).id);
    case kPublish: return run_publish(root, TRY(source::input_of<PublishInput>(action)));
    case kBindings: return run_bindings(root, TRY(source::input_of<BindingsInput>(action)));
    // Describe and copy work with a project too, and other indexes get their error there.
    default: return run_plain_action(action);
  }
}

// Both entry points dereference nested(), so they must be given an action that has one. The plain
// one has no root and can therefore serve only describe and copy.
const source::SourceOperation kSourceOperation{
    .rules = &kSourceRules,
    .decoder = &decode_voice_input,
    .plain = [](const source::SourceAction& action) -> Result<json::Value> { return run_plain_action(*action.nested()); },
    .without_store = [](const std::string& root, const source::SourceAction& action) -> Result<json::Value> {
      return run_action(root, *action.nested());
    },
};

}  // namespace data::voice
