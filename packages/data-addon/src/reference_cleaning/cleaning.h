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
#include "decode/alternatives.h"
#include "decode/decode.h"
#include "json/value.h"
#include "references/cleaning_source.h"
#include "request/source_action.h"
#include "session/source_operation.h"

namespace data {
struct ProjectContext;
}

namespace data::reference_cleaning {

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
// The same held for the source registry (an absent "input" refused first).
inline constexpr auto& decode_action_input = decode::boxed<&decode_reference_cleaning_action>;

// plan and commitReceipt; applyRemoval is refused ("local_data_invalid_operation").
Result<json::Value> run_action(const std::string& project_root, const Action& action);
Result<json::Value> apply_removal(ProjectContext& context, const std::string& project_root, const ApplyRemoval& in);

// The operation as this module serves it: its plan rules, input decoder and handlers.
extern const source::SourceOperation kSourceOperation;

}  // namespace data::reference_cleaning
