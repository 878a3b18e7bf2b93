// The usage record ".reference-usage.json" of a reference work: the counts of model calls made
// for the work's identity breakdown and profile, each with the outcomes reported so far, and,
// for works without a chapter catalog, the receipt of the last local cleaning and the time the
// host paused the work's preparation (a work with a catalog keeps those two in its catalog).
#pragma once

#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/data_error.h"
#include "base/project_files.h"
#include "decode/alternatives.h"
#include "decode/decode.h"
#include "json/value.h"
#include "publication/publication.h"
#include "request/source_action.h"
#include "session/source_operation.h"

namespace data::reference_usage {

inline constexpr std::string_view kUsageFileName = project_files::kReferenceUsageName;

enum class UsageCounter { BreakdownModelCalls, ProfileModelCalls };
enum class UsageOutcome { Succeeded, Failed, Canceled };

struct Add {
  std::string source_work_id;
  UsageCounter counter{};
  double calls = 0;
};
struct Settle {
  std::string source_work_id;
  UsageCounter counter{};
  UsageOutcome outcome{};
};
struct Preparation {
  std::string source_work_id;
};
struct WritePause {
  std::string source_work_id;
  std::optional<double> paused_at;
};
using Action = std::variant<Add, Settle, Preparation, WritePause>;

// The input of operation `index` (add, settle, preparation, writePause): an object only, keys
// in any order, undeclared and repeated keys refused.
decode::DecodeResult<Action> decode_reference_usage_action(size_t index, const json::Value& input);
// The same held for the source registry (an absent "input" refused first).
inline constexpr auto& decode_action_input = decode::boxed<&decode_reference_usage_action>;

std::string_view counter_key(UsageCounter counter);

struct LoadedUsage {
  json::Value record;               // the normalised record
  std::optional<std::string> text;  // what the file holds now; none without a file
};
// Reads and normalises the record at `path`, rewriting a file that did not hold its normalised
// form (its bytes kept aside first). A missing file gives {"breakdownModelCalls": 0}.
Result<LoadedUsage> load_usage(const std::string& project_root, const std::filesystem::path& path);
// The record normalised: unknown keys dropped, bad counters 0, outcomes past their counter 0.
json::Value normalize_usage(const json::Value& stored);

// Writes `bytes` at `path` in a publication of its own: create-only when nothing was read, else
// only while the file still holds `text_read`.
Result<void> write_guarded_file(const std::string& project_root, const std::filesystem::path& path,
                                const std::optional<std::string>& text_read, std::string_view bytes);
// Writes `value` (pretty, "\n") in a publication of its own: create-only when nothing was read,
// else only while the file still holds `text_read`.
Result<void> write_usage_file(const std::string& project_root, const std::filesystem::path& path,
                              const std::optional<std::string>& text_read, const json::Value& value);

// {"breakdown": entry, "profile": entry}, entry {"total", "results": {succeeded, failed,
// canceled, unclassified}}.
json::Value summarize_usage(const json::Value& record);

// The four operations of the action.
Result<json::Value> run_action(const std::string& project_root, const Action& action);
Result<json::Value> run_action(const std::string& project_root, const source::NestedAction& action);
// The normalised record of a work (repaired on disk when needed).
Result<json::Value> read_usage(const std::string& project_root, std::string_view source_work_id);
// Stores a local cleaning receipt (in the catalog when the work has one): false when the
// cleaning check refuses it.
Result<bool> write_cleaning_receipt(const std::string& project_root, std::string_view source_work_id,
                                    const json::Value& receipt);
// Sets the counter to 0 and forgets its outcomes, staged in the caller's publication.
Result<void> reset_counter_for(const std::string& project_root, std::string_view source_work_id, UsageCounter counter,
                               publication::Publication& pub);

// The operation as this module serves it: its plan rules, input decoder and handlers.
extern const source::SourceOperation kSourceOperation;

}  // namespace data::reference_usage
