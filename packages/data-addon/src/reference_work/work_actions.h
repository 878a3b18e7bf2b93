// The referenceWork action of the source family: the light reads of reference works
// (validateRoot, readChapter, resolveLocation, resolvePaths; the reads that stand on the
// reference list, identityWork, identitySource and managementSnapshot, are in
// references/work_reads.h), work creation and renaming, and the two-step deletion
// (prepareDelete / delete, prepareClearWorks / clearWorks). The destructive steps need the
// project database and the vector stores, so the command level serves them
// (routing/reference_deletion_route.h); the handler of the action refuses them.
#pragma once

#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/data_error.h"
#include "base/shared_names.h"
#include "decode/decode.h"
#include "json/value.h"
#include "request/request.h"
#include "request/source_action.h"
#include "session/source_operation.h"
#include "sqlite/sqlite.h"

namespace data::publication {
class Publication;
}

namespace data::reference_work {

struct IdentityInput {
  std::optional<std::string> source_work_id;
  std::vector<std::string> file_names;
  std::string locale;
  static constexpr auto json_record() {
    return decode::record<IdentityInput>("IdentityWork", decode::field("sourceWorkId", &IdentityInput::source_work_id),
                                         decode::field("fileNames", &IdentityInput::file_names),
                                         decode::field("locale", &IdentityInput::locale));
  }
};
struct NoInput {
  static constexpr auto json_record() { return decode::record<NoInput>("ValidateRoot"); }
};
struct SnapshotInput {
  std::string source_work_id, locale;
  static constexpr auto json_record() {
    return decode::record<SnapshotInput>("ManagementSnapshot",
                                         decode::field("sourceWorkId", &SnapshotInput::source_work_id),
                                         decode::field("locale", &SnapshotInput::locale));
  }
};
struct ReadChapterInput {
  std::string source_work_id, file_name;
  static constexpr auto json_record() {
    return decode::record<ReadChapterInput>("ReadChapter",
                                            decode::field("sourceWorkId", &ReadChapterInput::source_work_id),
                                            decode::field("fileName", &ReadChapterInput::file_name));
  }
};
struct WorkIdInput {
  std::string source_work_id;
  static constexpr auto json_record() {
    return decode::record<WorkIdInput>("ResolveLocation", decode::field("sourceWorkId", &WorkIdInput::source_work_id));
  }
};
struct ResolvePathsInput {
  std::vector<std::string> logical_paths;
  static constexpr auto json_record() {
    return decode::record<ResolvePathsInput>("ResolvePaths",
                                             decode::field("logicalPaths", &ResolvePathsInput::logical_paths));
  }
};
struct CreateInput {
  std::string title;
  static constexpr auto json_record() {
    return decode::record<CreateInput>("Create", decode::field("title", &CreateInput::title));
  }
};
struct Name {
  std::string title;
  std::optional<std::string> root_path;
  static constexpr auto json_record() {
    return decode::record<Name>("Name", decode::field("title", &Name::title), decode::field("rootPath", &Name::root_path));
  }
};
struct RenameInput {
  std::string source_work_id, title;
  std::optional<Name> expected;
  static constexpr auto json_record() {
    return decode::record<RenameInput>("Rename", decode::field("sourceWorkId", &RenameInput::source_work_id),
                                       decode::field("title", &RenameInput::title),
                                       decode::field("expected", &RenameInput::expected));
  }
};
struct ClearWorksInput {
  std::string expected_hash;
  static constexpr auto json_record() {
    return decode::record<ClearWorksInput>("ClearWorks", decode::field("expectedHash", &ClearWorksInput::expected_hash));
  }
};
struct DeleteInput {
  std::string source_work_id, expected_hash;
  static constexpr auto json_record() {
    return decode::record<DeleteInput>("Delete", decode::field("sourceWorkId", &DeleteInput::source_work_id),
                                       decode::field("expectedHash", &DeleteInput::expected_hash));
  }
};

decode::DecodeResult<std::any> decode_action_input(size_t index, const json::Value* input);

// The handler of every operation but the destructive two.
Result<json::Value> run_action(const std::string& root, const source::NestedAction& action);

// Commits the publication of a successful result (adding the commit's "warnings"), or rolls
// it back and returns the failure ("reference_work_recovery_failed" when that fails too).
Result<json::Value> finish_publication(publication::Publication&& pub, Result<json::Value> result);

// --- deletion ---
struct PlannedWork {
  std::string path;  // "references/<folder>"
  std::string absolute;
  std::string hash;
  std::string work;
};
struct DeletionPlan {
  std::vector<PlannedWork> entries;
  std::string expected_hash;
};
Result<std::optional<DeletionPlan>> plan_work_deletion(const std::string& root, const std::optional<std::string>& id);
Result<json::Value> prepare_deletion(const std::string& root, const std::optional<std::string>& id);
Result<json::Value> delete_work(const std::string& root, const std::optional<std::string>& id, const DeletionPlan& plan,
                                const std::string& expected_hash);
// The scrub of the candidate tables of one work (of all without an id) with secure deletion
// on, the log checkpointed ("reference_source_work_sqlite_checkpoint_failed" when it cannot
// be emptied), and the setting put back as it was, also after a failure.
Result<void> scrub_candidate_tables(sqlite::Connection& db, const std::optional<std::string>& id);

// The operation as this module serves it: its plan rules, input decoder and handlers.
extern const source::SourceOperation kSourceOperation;

}  // namespace data::reference_work
