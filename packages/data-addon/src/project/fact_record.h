// Recording facts: up to 32 records and 32 withdrawn ids in one all-or-nothing request. A
// record that fills a single-valued slot (a character's age, location, status ..., or the
// story's current date) ends the facts it replaces at its chapter, or deprecates them when
// they started there. Every recorded fact gets a "fact:timeline:" id, whatever its kind.
#pragma once

#include <optional>
#include <string>

#include "base/data_error.h"
#include "base/text_order.h"
#include "project/fact_queries.h"
#include "project/facts.h"
#include "project/project_dispatch.h"
#include "project/project_inputs.h"

namespace data::facts {

inline constexpr size_t kMaxRecords = 32;

// What the request needs before its transaction: the collator, the time, the canvas.
struct RecordRequest {
  Collator collator;
  int64_t now = 0;
  CanvasCache canvas;
  std::string replaced_json;
};
Result<RecordRequest> prepare_record(const std::string& root, const project::Records& input);
Result<project::Outcome> record_facts(sqlite::Connection& db, const std::string& root, const project::Records& input,
                                      RecordRequest& request);

bool is_single_valued(const project::FactRecordInput& record, std::string_view property_key);
// The normalised key, or none when the kind does not allow it.
std::optional<std::string> normalise_property_key(std::string_view kind, std::string_view key);

}  // namespace data::facts
