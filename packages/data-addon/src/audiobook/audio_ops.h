// The `audio` source operation: its decoded inputs, the dispatcher, the script operations
// (list, read, readIdentified, save, rename, setSource, create, convert), the script writers
// and the whole-section clear. Ordinary failures are answered as a value ({"ok": false,
// "errorCode", "message", "mutated"?}); a write refused under shared read and SQLite's
// read-only error travel as the DataError from every level, publications included, so the
// command protocol runs the request again with exclusive access.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audiobook/script_store.h"
#include "base/data_error.h"
#include "base/project_files.h"
#include "decode/decode.h"
#include "json/value.h"
#include "publication/publication.h"
#include "request/source_action.h"
#include "session/source_operation.h"

namespace data {
struct ProjectContext;
}

namespace data::audio {

inline constexpr std::string_view kCleanupFailed = "project_file_cleanup_failed";
inline constexpr std::string_view kPreviewCacheFolder = project_files::kAudioPreviewCacheFolder;

// {"ok": false, "errorCode": code}: the refusal the audio and asset operations answer as a value.
json::Value refusal(std::string_view code);

// ---- decoded inputs ----
struct TitleInput {
  std::string content;
  uint64_t max_length = 0;
  static constexpr auto json_record() {
    using R = TitleInput;
    return decode::struct_variant<R>("Action::Title", decode::field("content", &R::content),
                                     decode::field("maxLength", &R::max_length));
  }
};
struct BlockInput {
  std::string id;
  std::string type;
  std::optional<std::string> character;
  std::vector<std::string> effects;
  std::string text;
  static constexpr auto json_record() {
    using R = BlockInput;
    return decode::record<R>("Block", decode::field("id", &R::id), decode::field("type", &R::type),
                             decode::field("character", &R::character),
                             decode::field("effects", &R::effects).with_default(), decode::field("text", &R::text));
  }
};
struct ExpandInput {
  std::vector<BlockInput> blocks;
  static constexpr auto json_record() {
    using R = ExpandInput;
    return decode::struct_variant<R>("Action::Expand", decode::field("blocks", &R::blocks));
  }
};
struct ReadInput {
  std::string id;
  bool commit_identity = false;
  static constexpr auto json_record() {
    using R = ReadInput;
    return decode::struct_variant<R>("Action::Read", decode::field("id", &R::id),
                                     decode::field("commitIdentity", &R::commit_identity));
  }
};
struct ReadIdentifiedInput {
  std::string id;
  static constexpr auto json_record() {
    using R = ReadIdentifiedInput;
    return decode::struct_variant<R>("Action::ReadIdentified", decode::field("id", &R::id));
  }
};
struct SaveInput {
  std::string id;
  std::string content;
  std::optional<std::string> expected_content_hash;
  std::optional<std::string> title_override;
  static constexpr auto json_record() {
    using R = SaveInput;
    return decode::struct_variant<R>("Action::Save", decode::field("id", &R::id), decode::field("content", &R::content),
                                     decode::field("expectedContentHash", &R::expected_content_hash),
                                     decode::field("titleOverride", &R::title_override));
  }
};
struct RenameInput {
  std::string id;
  std::string title;
  std::string expected_title;
  static constexpr auto json_record() {
    using R = RenameInput;
    return decode::struct_variant<R>("Action::Rename", decode::field("id", &R::id), decode::field("title", &R::title),
                                     decode::field("expectedTitle", &R::expected_title));
  }
};
struct SetSourceInput {
  std::string id;
  std::string chapter_id;
  std::optional<std::string> expected_source_chapter_id;
  static constexpr auto json_record() {
    using R = SetSourceInput;
    return decode::struct_variant<R>("Action::SetSource", decode::field("id", &R::id),
                                     decode::field("chapterId", &R::chapter_id),
                                     decode::field("expectedSourceChapterId", &R::expected_source_chapter_id));
  }
};
struct CreateInput {
  std::string title;
  std::string initial_content;
  static constexpr auto json_record() {
    using R = CreateInput;
    return decode::struct_variant<R>("Action::Create", decode::field("title", &R::title),
                                     decode::field("initialContent", &R::initial_content));
  }
};
struct ConvertInput {
  std::string chapter_id;
  std::string content;
  static constexpr auto json_record() {
    using R = ConvertInput;
    return decode::struct_variant<R>("Action::Convert", decode::field("chapterId", &R::chapter_id),
                                     decode::field("content", &R::content));
  }
};
struct IdInput {
  std::string id;
  static constexpr auto json_record() {
    using R = IdInput;
    return decode::struct_variant<R>("Action::PrepareDelete", decode::field("id", &R::id));
  }
};
struct DeleteInput {
  std::string id;
  std::string expected_manifest_hash;
  std::optional<std::string> expected_registry_hash;
  static constexpr auto json_record() {
    using R = DeleteInput;
    return decode::struct_variant<R>("Action::Delete", decode::field("id", &R::id),
                                     decode::field("expectedManifestHash", &R::expected_manifest_hash),
                                     decode::field("expectedRegistryHash", &R::expected_registry_hash));
  }
};
struct ReorderInput {
  std::vector<std::string> ids;
  std::vector<std::string> expected_ids;
  static constexpr auto json_record() {
    using R = ReorderInput;
    return decode::struct_variant<R>("Action::Reorder", decode::field("ids", &R::ids),
                                     decode::field("expectedIds", &R::expected_ids));
  }
};

// The second-level input decoder of the audio operation (indices of its 17 names).
decode::DecodeResult<std::any> decode_audio_input(size_t index, const json::Value* input);

// ---- replies and publications ----
json::Value error_reply(const DataError& error, bool mutated);
// A failure the command protocol answers by running the request again with exclusive access.
bool passes_as_data_error(const DataError& error);
// Commit on a value, rollback and discard on a failure; the reply to send. The two failures
// above come back as the DataError (after the rollback).
Result<json::Value> finish_publication(publication::Publication&& pub, Result<json::Value> outcome);
Result<publication::Publication> open_publication(std::string_view root);

// ---- scripts ----
struct SourceChapter {
  std::string id;
  std::string title;
};
// A prepared two-phase change: the paths the action may change with their fingerprints, the
// hash of the action's canonical text, and the fixed values handed back to the writers.
struct MutationPlan {
  std::vector<std::string> paths;
  std::map<std::string, std::optional<std::string>> before;
  std::string action_hash;
  std::optional<std::string> file;
  std::optional<std::string> id;
  std::optional<std::string> title;
  static constexpr auto json_record() {
    using R = MutationPlan;
    return decode::record<R>("MutationPlan", decode::field("paths", &R::paths), decode::field("before", &R::before),
                             decode::field("actionHash", &R::action_hash), decode::field("file", &R::file),
                             decode::field("id", &R::id), decode::field("title", &R::title));
  }
};
struct PrepareMutationInput {
  json::Value action;
  static constexpr auto json_record() {
    using R = PrepareMutationInput;
    return decode::struct_variant<R>("Action::PrepareMutation", decode::field("action", &R::action));
  }
};
struct CommitMutationInput {
  json::Value action;
  MutationPlan plan;
  static constexpr auto json_record() {
    using R = CommitMutationInput;
    return decode::struct_variant<R>("Action::CommitMutation", decode::field("action", &R::action),
                                     decode::field("plan", &R::plan));
  }
};
// The decoded input of prepareMutation (no plan) and commitMutation.
struct MutationRequest {
  std::shared_ptr<source::NestedAction> action;
  std::optional<MutationPlan> plan;
};

json::Value mutation_plan_to_json(const MutationPlan& plan);
// The compact request form of an action, every field present in declaration order.
Result<std::string> write_action_json(const source::NestedAction& action);
// SHA-256 of a file, the tree digest of a folder, none when nothing is there.
Result<std::optional<std::string>> hash_current_path(std::string_view root, std::string_view relative);
Result<MutationPlan> build_mutation_plan(std::string_view root, ProjectContext* context,
                                         const source::NestedAction& action);
Result<json::Value> prepare_mutation(std::string_view root, ProjectContext* context,
                                     const source::NestedAction& action);
Result<json::Value> commit_mutation(std::string_view root, ProjectContext* context, const source::NestedAction& action,
                                    const MutationPlan& plan);
Result<std::string> create_script_file(std::string_view root, std::string_view name,
                                       std::optional<std::string_view> current);
Result<json::Value> write_script(std::string_view root, std::optional<std::string> title, std::string_view text,
                                 std::optional<SourceChapter> source, const MutationPlan* plan);
Result<json::Value> save_script(std::string_view root, const std::string& id, std::string_view text,
                                std::optional<std::string> expected_hash, std::optional<std::string> title_override,
                                const MutationPlan* plan);
// The scripts of the manifest, in order, whose files exist: (id, relativePath).
Result<std::vector<std::pair<std::string, std::string>>> list_existing_scripts(std::string_view root);

// title and expand, which need no project.
Result<json::Value> expand_script_blocks(const source::NestedAction& action);
// A script operation with its failures turned into the error reply (the two retry failures
// excepted); a committed plan fixes the names and id the writers use.
Result<json::Value> execute_action(std::string_view root, ProjectContext* context, const source::NestedAction& action,
                                   const MutationPlan* plan = nullptr);
// The audio operation: `context` is the opened project store, or none.
Result<json::Value> run_action(std::string_view root, ProjectContext* context, const source::NestedAction& action);


// The operation as this module serves it: its plan rules, input decoder and handlers (title
// and expand on the plain route, the others without and with the project store).
extern const source::SourceOperation kSourceOperation;

}  // namespace data::audio
