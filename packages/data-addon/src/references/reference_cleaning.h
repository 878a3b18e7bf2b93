// Reference cleaning: the host removes text from the chapters of one reference work in three
// steps. `plan` answers the work's cleaning source (every chapter with its text, title and url,
// a hash of the whole work and one per chapter); `applyRemoval` checks that the work is still
// what the host saw and rewrites the changed chapters through one internal patch of the
// reference mutation; `commitReceipt` records, for the work's current text, that it was
// cleaned. The hashes of the cleaning source are the only link between the steps.
#pragma once

#include <any>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/data_error.h"
#include "decode/decode.h"
#include "json/value.h"
#include "request/source_action.h"
#include "session/source_operation_rules.h"

namespace data {
struct ProjectContext;
}

namespace data::reference_cleaning {

inline constexpr size_t kMaxCleaningChapters = 100000;
inline constexpr uint64_t kCatalogReadLimit = 67108864;

struct CleaningChapter {
  std::string file_name;  // "<sourceWorkId>/<path inside the work>"
  std::string title;
  std::string content;
  std::optional<std::string> url;
};

// One work as cleaning sees it, chapters in the listing's chapter order.
struct CleaningSource {
  std::string source_work_id;
  std::string source_hash;
  std::vector<CleaningChapter> chapters;
  json::Value chapter_hashes;  // bare name -> chapter hash
  json::Value content_hashes;  // reference path -> sha256_hex of the text
};

struct ChangedChapter {
  std::string file_name, content;
  static constexpr auto json_record() {
    return decode::record<ChangedChapter>("ChangedChapter", decode::field("fileName", &ChangedChapter::file_name),
                                          decode::field("content", &ChangedChapter::content));
  }
};
struct ExpectedChapter {
  std::string file_name, title, content_hash;
  std::optional<std::string> url;
  bool operator==(const ExpectedChapter&) const = default;
  static constexpr auto json_record() {
    return decode::record<ExpectedChapter>(
        "ExpectedChapter", decode::field("fileName", &ExpectedChapter::file_name),
        decode::field("title", &ExpectedChapter::title), decode::field("contentHash", &ExpectedChapter::content_hash),
        decode::field("url", &ExpectedChapter::url));
  }
};

struct Plan {
  std::string source_work_id, locale;
  static constexpr auto json_record() {
    return decode::record<Plan>("Plan", decode::field("sourceWorkId", &Plan::source_work_id),
                                decode::field("locale", &Plan::locale));
  }
};
struct ApplyRemoval {
  std::string source_work_id, expected_source_hash;
  std::vector<ExpectedChapter> expected_chapters;
  std::vector<ChangedChapter> changed_chapters;
  std::string locale;
  static constexpr auto json_record() {
    using R = ApplyRemoval;
    return decode::record<R>("ApplyRemoval", decode::field("sourceWorkId", &R::source_work_id),
                             decode::field("expectedSourceHash", &R::expected_source_hash),
                             decode::field("expectedChapters", &R::expected_chapters),
                             decode::field("changedChapters", &R::changed_chapters), decode::field("locale", &R::locale));
  }
};
struct CommitReceipt {
  std::string source_work_id, source_hash, locale;
  json::Value receipt;
  static constexpr auto json_record() {
    using R = CommitReceipt;
    return decode::record<R>("CommitReceipt", decode::field("sourceWorkId", &R::source_work_id),
                             decode::field("sourceHash", &R::source_hash), decode::field("locale", &R::locale),
                             decode::field("receipt", &R::receipt));
  }
};
using Action = std::variant<Plan, ApplyRemoval, CommitReceipt>;

// The input of operation `index` (0 "plan", 1 "applyRemoval", 2 "commitReceipt"): an object only.
decode::DecodeResult<Action> decode_reference_cleaning_action(size_t index, const json::Value& input);
decode::DecodeResult<std::any> decode_action_input(size_t index, const json::Value* input);

// SHA-256 of NUL, the bare name, NUL, the text, as 64 lower-case hex digits.
std::string chapter_hash(std::string_view bare_name, std::string_view text);

// The work's cleaning source; none when it cannot be read as one (folder missing or a file,
// a catalog file that yields no catalog, a listed chapter missing, no chapter at all).
// "reference_invalid_path" for an id not in canonical form, "reference_not_found" for an id no
// listed work has, "reference_patch_invalid" past 100,000 chapters, and
// "reference_listing_changed_during_metadata_read" when the folder changed during the read.
Result<std::optional<CleaningSource>> load_work_for_cleaning(const std::string& project_root,
                                                             std::string_view source_work_id, std::string_view locale);

// {"patches": [...]} or {"patches": [], "policyErrorCode": "empty_work"};
// "reference_patch_invalid" for a changed chapter not in the work or named twice.
Result<json::Value> build_patch_plan(const CleaningSource& source, const std::vector<ChangedChapter>& changed);
// Bare name -> chapter hash, in chapter order.
json::Value chapter_hashes(const CleaningSource& source);
// {"sourceWorkId","sourceHash","chapters","chapterHashes","contentHashes"}.
json::Value serialize_chapter_hash_snapshot(const CleaningSource& source);

// plan and commitReceipt; applyRemoval is refused ("local_data_invalid_operation").
Result<json::Value> run_action(const std::string& project_root, const Action& action);
Result<json::Value> apply_removal(ProjectContext& context, const std::string& project_root, const ApplyRemoval& in);

extern const source::OperationRules kSourceRules;

void install_source_handlers(
    std::function<Result<json::Value>(const std::string& root, const source::SourceAction&)>& without_store,
    std::function<Result<json::Value>(ProjectContext&, const source::SourceAction&)>& with_store);

}  // namespace data::reference_cleaning
