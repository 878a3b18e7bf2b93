// The asset operations: check, snapshot, readReference, list and prepareDelete read (the
// loader may repair the record file on its own); append and publish register a file inside
// one publication, so a failure leaves neither a half-written file nor a changed record file.
#include "audiobook/asset_ops.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "audiobook/asset_records.h"
#include "audiobook/audio_ops.h"
#include "base/base64.h"
#include "base/clock.h"
#include "base/data_error.h"
#include "base/ids.h"
#include "base/json_equal.h"
#include "decode/alternatives.h"
#include "file_write/errors.h"
#include "file_write/hash.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"

namespace data::audio_asset {
namespace {

// Reads and changes a project's list of audio asset records together with the files they point to.
// A request is first decoded into an index plus a typed input, and run_action then picks the
// handler by that index. Append, publish and transfer run inside one publication opened and
// finished by run_action, while snapshot and a repairing list open their own when they need to
// write the list back. Business refusals travel as ordinary values and faults as failed results,
// so callers have to look at both. The position of a name in this table is the index the switches
// compare with, so the order must match the action constants.
constexpr std::string_view kNames[] = {"check",  "snapshot",      "readReference", "list",
                                       "append", "publish", "prepareDelete", "transfer"};

json::Value assets_value(const std::vector<AssetRecord>& assets) {
  return json::Value(json::Array(assets.begin(), assets.end()));
}

json::Value ok_assets(const std::vector<AssetRecord>& assets) {
  json::Object o;
  o.insert("ok", json::Value(true));
  o.insert("assets", assets_value(assets));
  return json::Value(std::move(o));
}

// Returns a pointer into the given vector, so it holds only until that vector is changed or
// destroyed. Records whose id is missing or not a string are passed over, and the first match
// wins.
const AssetRecord* find_by_id(const std::vector<AssetRecord>& assets, const std::string& id) {
  for (const AssetRecord& record : assets) {
    const json::Value* v = record.get("id");
    if (v != nullptr && v->as_string() && *v->as_string() == id) return &record;
  }
  return nullptr;
}

// Loading is the whole check: a load error is passed on, and a null value means the records could
// be read.
Result<json::Value> run_check(std::string_view root) {
  TRY(load_asset_records(root, nullptr));
  return json::Value();
}

// Brings the stored records in line with the inventory before hashing, so the returned assets and
// contentHash describe the state after that write.
Result<json::Value> run_snapshot(std::string_view root) {
  std::string folder = TRY(resolve_project_relative_path(root, "audiobooks", true));
  if (TRY(file_write::probe_path(folder))) {
    uint64_t counter = 0;
    TRY(check_audio_scope(folder, counter));
  }
  AssetInventory inventory = TRY(take_inventory(root));
  // Staging is skipped only when there is no record file and nothing was found. A missing file
  // with two assets found is written, and so is an existing file whose inventory came out empty.
  if (!(inventory.stored.file_missing && inventory.assets.empty())) {
    publication::Publication pub = TRY(audio::open_publication(root));
    // The lambda keeps an early return from TRY local: a staging error becomes the outcome and
    // still reaches finish_publication, instead of leaving the function with the publication open.
    Result<json::Value> outcome = [&]() -> Result<json::Value> {
      TRY(stage_asset_records(root, pub, inventory.assets));
      return json::Value();
    }();
    json::Value finished = TRY(audio::finish_publication(std::move(pub), std::move(outcome)));
    // A finished value with ok set to false is a refusal rather than an error, so TRY lets it
    // through; it is returned here in place of a snapshot.
    if (const json::Value* ok = finished.get("ok"); ok != nullptr && ok->as_bool() == false) return finished;
  }
  std::string digest;
  // Probed again rather than reusing the first answer, because the publication above ran in
  // between. Without the folder, the digest of empty content stands in, so contentHash is present
  // either way.
  if (TRY(file_write::probe_path(folder))) {
    digest = TRY(file_write::hash_path_tree(folder));
  } else {
    digest = file_write::content_sha256_hex("");
  }
  json::Object o;
  o.insert("assets", assets_value(inventory.assets));
  o.insert("contentHash", json::Value("sha256:" + digest));
  return json::Value(std::move(o));
}

// Relies on loaded records holding a string relativePath, which is dereferenced without a test.
// The path must still pass is_asset_path before anything is opened.
Result<json::Value> run_read_reference(std::string_view root, const ReadReferenceInput& input) {
  std::vector<AssetRecord> assets = TRY(read_asset_list(root));
  const AssetRecord* record = find_by_id(assets, input.id);
  if (record == nullptr) return fail(std::string(kNotFound));
  const std::string& relative = *record->get("relativePath")->as_string();
  if (!is_asset_path(relative)) return fail(std::string(kInvalidPath));
  std::string path = TRY(resolve_project_relative_path(root, relative, true));
  // The caller's max_bytes can only lower the limit, never raise it above kMaxAudioBytes.
  auto read = TRY(file_write::read_file_limited(path, std::min(input.max_bytes, kMaxAudioBytes)));
  if (!read) return fail(std::string(kNotFound));
  auto duration = wav_duration_ms(read->bytes);
  json::Object o;
  o.insert("bytes", json::Value(encode_base64(read->bytes)));
  o.insert("durationMs", duration ? json::Value(*duration) : json::Value());
  return json::Value(std::move(o));
}

// Answers with the inventory, not the stored list, even when repair is off; repair only decides
// whether a difference is also written back.
Result<json::Value> run_list(std::string_view root, const ListInput& input) {
  AssetInventory inventory = TRY(take_inventory(root));
  // Equal means the same records in the same order. The size test must come first, since this form
  // of std::equal reads as many stored items as there are assets: with three assets and two stored
  // items it would run past the end.
  bool unchanged = inventory.stored.file_missing
                       ? inventory.assets.empty()
                       : inventory.assets.size() == inventory.stored.items.size() &&
                             std::equal(inventory.assets.begin(), inventory.assets.end(),
                                        inventory.stored.items.begin(),
                                        [](const json::Value& a, const json::Value& b) {
                                          return json_equal(a, b);
                                        });
  if (!input.repair || unchanged) return ok_assets(inventory.assets);
  publication::Publication pub = TRY(audio::open_publication(root));
  Result<json::Value> outcome = [&]() -> Result<json::Value> {
    TRY(stage_asset_records(root, pub, inventory.assets));
    return ok_assets(inventory.assets);
  }();
  return audio::finish_publication(std::move(pub), std::move(outcome));
}

// Deletes nothing; it tells the caller whether deletion may go ahead and which path it concerns. A
// record without a string scriptDocId cannot be busy.
Result<json::Value> run_prepare_delete(std::string_view root, const PrepareDeleteInput& input) {
  std::vector<AssetRecord> assets = TRY(read_asset_list(root));
  const AssetRecord* record = find_by_id(assets, input.id);
  if (record == nullptr) return audio::refusal("not_found");
  if (const json::Value* doc = record->get("scriptDocId"); doc != nullptr && doc->as_string()) {
    if (std::find(input.busy_script_ids.begin(), input.busy_script_ids.end(), *doc->as_string()) !=
        input.busy_script_ids.end())
      return audio::refusal("busy");
  }
  json::Object o;
  o.insert("ok", json::Value(true));
  o.insert("relativePath", *record->get("relativePath"));
  return json::Value(std::move(o));
}

// Lowercases ASCII letters only, so "a/b.WAV" gives "wav". No dot gives nullopt, while a trailing
// dot gives an empty string; the two do not compare equal.
std::optional<std::string> extension_of(std::string_view path) {
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string out(path.substr(dot + 1));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Accepts a forward-slash path that differs from the source and keeps its extension, ignoring
// case. Every part must be non-empty and not start with a dot, which rules out "..", hidden names,
// a leading or trailing slash and an empty path. For source "audiobooks/a.MP3", "takes/01.mp3"
// passes and "takes/../01.mp3" stops at its second part.
bool valid_destination(std::string_view destination, std::string_view source) {
  if (destination.find('\\') != std::string_view::npos || destination == source) return false;
  size_t start = 0;
  while (true) {
    size_t slash = destination.find('/', start);
    std::string_view part =
        destination.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part.front() == '.') return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return extension_of(destination) == extension_of(source);
}

// The copy is journalled as a new file with the source's hash before a byte is copied, so
// undoing the publication (or recovering it after a crash) removes it; the bytes are streamed,
// never held whole.
Result<void> copy_audio_file(publication::Publication& pub, const std::string& source, const std::string& destination) {
  if (TRY(file_write::probe_path(destination))) return fail(std::string(file_write::kFileExists));
  // Hashed first because the undo entry needs the digest; an empty result ends the copy before the
  // journal is touched.
  auto digest = TRY(file_write::hash_file_checked(source));
  if (!digest) return fail(std::string("project_file_publication_changed"));
  std::string relative = TRY(pub.resolve_path(destination));
  TRY(pub.ensure_journal());
  pub.state.undo.push_back(journal::undo::File{relative, std::nullopt, digest->sha256_hex, std::nullopt});
  TRY(pub.sync_journal());
  TRY(file_write::write_audio_file_atomic(source, destination, digest->sha256_hex));
  return {};
}

// The refusals come before the first change on disk, which is creating the parent folder. A
// destination outside the asset paths is allowed: the file still goes there, but no record
// describes it.
Result<json::Value> run_transfer(std::string_view root, publication::Publication& pub, const TransferInput& input) {
  if (input.mode != "copy" && input.mode != "move") return fail(std::string("invalid_audio_transfer"));
  bool copy = input.mode == "copy";
  std::vector<AssetRecord> assets = TRY(read_asset_list(root));
  const AssetRecord* found = find_by_id(assets, input.id);
  if (found == nullptr) return audio::refusal("not_found");
  if (const json::Value* doc = found->get("scriptDocId"); doc != nullptr && doc->as_string()) {
    if (std::find(input.busy_script_ids.begin(), input.busy_script_ids.end(), *doc->as_string()) !=
        input.busy_script_ids.end())
      return audio::refusal("busy");
  }
  // Copied because found points into assets, which is erased from and appended to further down.
  AssetRecord record = *found;
  const std::string source_relative = *record.get("relativePath")->as_string();
  if (!valid_destination(input.destination_path, source_relative)) return audio::refusal("invalid_path");
  std::string destination = TRY(resolve_project_relative_path(root, input.destination_path, true));
  if (TRY(file_write::probe_path(destination))) return audio::refusal("target_exists");
  if (!is_asset_path(source_relative)) return fail(std::string(kInvalidPath));
  std::string source = TRY(resolve_project_relative_path(root, source_relative, true));
  std::filesystem::path parent = std::filesystem::path(destination).parent_path();
  if (!parent.empty() && !TRY(file_write::probe_path(parent.string()))) TRY(pub.create_directory(parent));
  if (copy) {
    TRY(copy_audio_file(pub, source, destination));
  } else {
    TRY(pub.rename_path(source, destination, false, std::nullopt));
  }
  std::optional<AssetRecord> moved;
  // Left empty for a destination that is not an asset path; a move then drops the asset from the
  // list and the returned asset is null.
  if (is_asset_path(input.destination_path)) {
    json::Object& o = *record.as_object();
    uint64_t now = now_unix_ms();
    // A copy is a new asset, so it gets its own id and creation time, and its script and segment
    // links are cleared. A move keeps all of these.
    if (copy) {
      o.insert("id", json::Value(new_ulid()));
      o.insert("createdAt", json::Value(now));
      for (std::string_view key : {"scriptDocId", "scriptBlockId", "textHash", "groupId", "segmentIndex", "segmentCount"})
        o.insert(std::string(key), json::Value());
    }
    o.insert("relativePath", json::Value(input.destination_path));
    // For "audiobooks/take.wav" the slash is at 10, so the name starts at 11 and is "take.wav";
    // without a slash the whole path is the name.
    size_t slash = input.destination_path.rfind('/');
    o.insert("fileName", json::Value(input.destination_path.substr(slash == std::string::npos ? 0 : slash + 1)));
    o.insert("updatedAt", json::Value(now));
    moved = std::move(record);
  }
  if (!copy) {
    // Must run before the push below: a moved record keeps its id, so erasing afterwards would
    // remove the new entry as well.
    std::erase_if(assets, [&](const AssetRecord& a) {
      const json::Value* v = a.get("id");
      return v != nullptr && v->as_string() && *v->as_string() == input.id;
    });
  }
  if (moved) assets.push_back(*moved);
  // Only a copy to a path outside the assets leaves the list as it was, so only then is nothing
  // staged.
  if (!copy || moved) TRY(stage_asset_records(root, pub, assets));
  json::Object o;
  o.insert("ok", json::Value(true));
  o.insert("assets", assets_value(assets));
  o.insert("destinationPath", json::Value(input.destination_path));
  o.insert("asset", moved ? std::move(*moved) : json::Value());
  return json::Value(std::move(o));
}

}  // namespace

decode::DecodeResult<Action> decode_asset_action(const json::Value& value) {
  decode::AdjacentFrame frame{.enum_name = "Action", .variants = kNames, .unit_tag_accepts_empty_object = true};
  Action out;
  auto st = decode::decode_adjacent(value, frame, [&](size_t index, std::string_view, const json::Value* input) {
    // The index selects both the input type here and the handler in run_action, whose any_cast
    // throws if the two disagree. A new action needs both switches changed together.
    out.index = index;
    // These two actions take no input: an absent or null one is accepted and any other value
    // reaching this point is refused.
    if (index == kCheck || index == kSnapshot) {
      if (input != nullptr && !input->is_null())
        return decode::Status(decode::refuse(decode::invalid_type(*input, "unit variant")));
      return decode::Status{};
    }
    if (input == nullptr) return decode::Status(decode::refuse(decode::missing_input()));
    decode::DecodeResult<std::any> decoded = [&]() -> decode::DecodeResult<std::any> {
      switch (index) {
        case kReadReference: return decode::as<std::any, ReadReferenceInput>(*input);
        case kList: return decode::as<std::any, ListInput>(*input);
        case kAppend: return decode::as<std::any, AppendInput>(*input);
        case kPublish: return decode::as<std::any, PublishInput>(*input);
        case kPrepareDelete: return decode::as<std::any, PrepareDeleteInput>(*input);
        // Reached for transfer, the one remaining name.
        default: return decode::as<std::any, TransferInput>(*input);
      }
    }();
    if (!decoded) return decode::Status(std::unexpected(std::move(decoded).error()));
    out.input = std::move(*decoded);
    return decode::Status{};
  });
  if (!st) return std::unexpected(std::move(st).error());
  return out;
}

// With bytes the file is written first; with a null pointer it must already exist at the draft's
// path. Both then share the same registration, which puts the new record at the front of the list.
Result<json::Value> add_asset(std::string_view root, publication::Publication& pub, const json::Value& draft,
                              const std::string* bytes) {
  std::vector<AssetRecord> assets = TRY(read_asset_list(root));
  const json::Value* relative_value = draft.get("relativePath");
  if (relative_value == nullptr || !relative_value->is_string()) return fail(std::string(kInvalidAsset));
  const std::string relative = *relative_value->as_string();
  if (!is_asset_path(relative)) return fail(std::string(kInvalidPath));
  std::string path = TRY(resolve_project_relative_path(root, relative, true));
  if (bytes != nullptr) {
    if (bytes->empty() || bytes->size() > kMaxAudioBytes) return fail(std::string("invalid_audio_size"));
    TRY(pub.write_file(path, *bytes, false));
  }
  // Read back from disk in both cases, so sizeBytes and the duration come from the actual file,
  // and an append for a missing file fails here.
  auto read = TRY(file_write::read_file_limited(path, kMaxAudioBytes));
  if (!read) return fail(std::string(kNotFound));
  json::Value record = draft;
  // The dereference holds because a string relativePath was already found in the draft, so it is
  // an object.
  json::Object& o = *record.as_object();
  o.insert("id", json::Value(new_ulid()));
  o.insert("sizeBytes", json::Value(static_cast<uint64_t>(read->bytes.size())));
  uint64_t now = now_unix_ms();
  o.insert("createdAt", json::Value(now));
  o.insert("updatedAt", json::Value(now));
  // Gives absent optional keys an explicit null and keeps those the draft set. It must precede the
  // duration step, which dereferences durationMs without a null check.
  for (std::string_view key : {"scriptDocId", "scriptBlockId", "character", "voiceCatalogId", "voiceName",
                               "textExcerpt", "textHash", "groupId", "speed", "durationMs", "usageCharacters",
                               "segmentIndex", "segmentCount"})
    if (!o.contains(key)) o.insert(std::string(key), json::Value());
  const json::Value* format = record.get("format");
  // The duration is measured only for wav and only when the draft gave none; a file that yields no
  // duration keeps null.
  if (format != nullptr && format->as_string() && *format->as_string() == "wav" && record.get("durationMs")->is_null()) {
    auto ms = wav_duration_ms(read->bytes);
    o.insert("durationMs", ms ? json::Value(*ms) : json::Value());
  }
  auto rebuilt = normalize_record(record);
  if (!rebuilt) return fail(std::string(kInvalidAsset));
  // Drops earlier records for this path, so registering the same file again replaces its entry,
  // under a new id, instead of adding a second one.
  std::erase_if(assets, [&](const AssetRecord& a) {
    const json::Value* p = a.get("relativePath");
    return p != nullptr && p->as_string() && *p->as_string() == relative;
  });
  assets.insert(assets.begin(), *rebuilt);
  TRY(stage_asset_records(root, pub, assets));
  json::Object out;
  out.insert("asset", std::move(*rebuilt));
  out.insert("assets", assets_value(assets));
  return json::Value(std::move(out));
}

// Does the work inside a publication owned by the caller and never finishes it. Append and publish
// get their answer rebuilt with ok added, whereas transfer returns its own, which may be a
// refusal.
Result<json::Value> run_mutation(Action action, std::string_view root, publication::Publication& pub) {
  json::Value added;
  if (action.index == kAppend) {
    added = TRY(add_asset(root, pub, std::any_cast<AppendInput&>(action.input).draft, nullptr));
  } else if (action.index == kPublish) {
    auto& input = std::any_cast<PublishInput&>(action.input);
    auto decoded = decode_base64(input.bytes);
    if (!decoded) return fail(DataError::from_base64_error("invalid_audio_bytes", decoded.error()));
    added = TRY(add_asset(root, pub, input.draft, &*decoded));
  } else if (action.index == kTransfer) {
    return run_transfer(root, pub, std::any_cast<TransferInput&>(action.input));
  } else {
    return fail(std::string(error_codes::kInvalidOperation));
  }
  json::Object o;
  o.insert("ok", json::Value(true));
  o.insert("asset", *added.get("asset"));
  o.insert("assets", *added.get("assets"));
  return json::Value(std::move(o));
}

Result<json::Value> run_action(std::string_view root, Action action) {
  switch (action.index) {
    case kCheck: return run_check(root);
    case kSnapshot: return run_snapshot(root);
    case kReadReference: return run_read_reference(root, std::any_cast<ReadReferenceInput&>(action.input));
    case kList: return run_list(root, std::any_cast<ListInput&>(action.input));
    case kPrepareDelete: return run_prepare_delete(root, std::any_cast<PrepareDeleteInput&>(action.input));
    case kAppend:
    case kPublish:
    case kTransfer: {
      publication::Publication pub = TRY(audio::open_publication(root));
      // Kept as a Result without TRY on purpose: a failed outcome has to reach finish_publication,
      // which an early return would skip.
      Result<json::Value> outcome = run_mutation(std::move(action), root, pub);
      return audio::finish_publication(std::move(pub), std::move(outcome));
    }
    default: return fail(std::string(error_codes::kInvalidOperation));
  }
}

}  // namespace data::audio_asset
