// Knowledge facts: what a character, or a named group, knows about a matter at a point of the
// story. Facts about one matter share a topic (a UUID) and bear its title as their text; the
// topic has no row of its own and lives as long as one confirmed fact carries it.
#pragma once

#include <optional>
#include <string>

#include "base/data_error.h"
#include "project/chapter_quote.h"
#include "project/project_dispatch.h"
#include "project/project_inputs.h"

namespace data::knowledge {

struct ValidatedKnowledge {
  std::string text;
  std::string knowledge_json;
  std::optional<chapter_quote::QuoteLocation> location;
};

// Inside the caller's transaction. Its refusal codes come back as DataError codes:
// "invalid_property", "chapter_not_found", "knowledge_topic_not_found",
// "knowledge_quote_ambiguous", "knowledge_quote_not_found", "knowledge_group_is_character".
// The facts the same request withdraws (replaced_ids_json) count as existing topics.
Result<ValidatedKnowledge> validate_fact_knowledge(sqlite::Connection& db, std::string_view root,
                                                   const project::FactRecordInput& record,
                                                   const std::string& replaced_ids_json,
                                                   const project::KnowledgeInput& knowledge);

// The checks before the transaction; a soft refusal, or nothing.
std::optional<project::Outcome> check_rename(const project::TopicRename& input);
std::optional<project::Outcome> check_merge(const project::TopicMerge& input);
// Inside the transaction the dispatcher opened for the operation.
Result<project::Outcome> change_topic(sqlite::Connection& db, const std::string& topic, const std::string& target,
                                      const std::optional<std::string>& new_title);

}  // namespace data::knowledge
