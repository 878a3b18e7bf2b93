// Changing recorded facts after the fact: ending a fact at a chapter, withdrawing it (its
// predecessors come back), correcting its wording or knowledge detail, and undoing a list of
// earlier changes. Only recorded chapter facts ("fact:timeline:" ids, an author or AI
// authority, still confirmed) may be edited.
//
// factsRevert writes the fact rows it is given back once every current row matches one of the
// states the changes recorded. It trusts its caller for the content of those rows: the host
// hands back only the "changes" an earlier reply gave it. It is not an input to expose to
// other callers (the agent's tools included).
#pragma once

#include <optional>
#include <string>

#include "base/data_error.h"
#include "project/facts.h"
#include "project/project_dispatch.h"
#include "project/project_inputs.h"

namespace data::facts {

// Splices a withdrawn fact out of its supersession chain: every fact it had ended or
// deprecated is confirmed again and takes over its end and its successor.
Result<void> restore_superseded(sqlite::Connection& db, std::string_view id, const std::optional<std::string>& from,
                                const std::optional<std::string>& until,
                                const std::optional<std::string>& successor, int64_t now);
// Withdraws one fact; a refusal code ("fact_not_found", "fact_not_editable") or nothing.
Result<std::optional<std::string>> deprecate_fact(sqlite::Connection& db, std::string_view id, int64_t now,
                                                  ChangedFacts& changed);

Result<project::Outcome> end_fact(sqlite::Connection& db, const project::End& input);
Result<project::Outcome> deprecate(sqlite::Connection& db, const project::Deprecate& input, int64_t now);
Result<project::Outcome> edit_fact(sqlite::Connection& db, const project::Edit& input);

// The before-the-transaction check of a revert: the changes folded into one plan.
struct RevertPlan {
  std::vector<std::string> ids;                                // order of first occurrence
  std::map<std::string, OptionalRow> target;                   // the before of the first change
  std::map<std::string, std::vector<OptionalRow>> recorded;    // target, then every after
};
Result<RevertPlan> plan_revert(const project::Revert& input);
Result<project::Outcome> revert(sqlite::Connection& db, const RevertPlan& plan);

}  // namespace data::facts
