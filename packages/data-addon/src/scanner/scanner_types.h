// The scanner's records: the sections it knows under their two names (cache sections
// "chapters", "worldview", "characters", "scene"; index sections "chapter", ...), one
// section cache row, identity issues, coverage rows, and the typed scanner actions that
// requests decode into (plus the internal steps of a staged rebuild, which no request can
// carry).
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/data_error.h"
#include "decode/decode.h"
#include "json/value.h"

namespace data::scanner {

inline constexpr std::string_view kInvalidProjectSection = "invalid_project_section";

// ---- Sections ----------------------------------------------------------------------------

enum class IndexSection : uint8_t { Chapter, Worldview, Characters, Scene };
inline constexpr std::string_view kIndexSectionNames[] = {"chapter", "worldview", "characters", "scene"};
inline constexpr IndexSection kAllIndexSections[] = {IndexSection::Chapter, IndexSection::Worldview,
                                                     IndexSection::Characters, IndexSection::Scene};

std::string_view index_section_name(IndexSection section);
// "chapters" for the chapters, the index name for the others.
std::string_view cache_section_name(IndexSection section);
// "chapters" maps to "chapter"; the text is then read as an index section name. Anything
// else: "local_data_invalid_json" with the unknown-variant message.
Result<IndexSection> parse_index_section(std::string_view section);
// Not given or empty: all four; otherwise the list without repeats, first occurrence kept.
std::vector<IndexSection> normalize_index_sections(const std::optional<std::vector<IndexSection>>& sections);
// Reads one index section name (the scope list of rebuildSearch).
decode::Status decode_index_section(const json::Value& value, IndexSection& out);

// The four cache sections, compared byte for byte; anything else: "invalid_project_section".
Result<void> validate_project_section(std::string_view section);

}  // namespace data::scanner

namespace data::decode {
template <>
struct Decoder<scanner::IndexSection> {
  static Status decode(const json::Value& v, scanner::IndexSection& out, std::string_view) {
    return scanner::decode_index_section(v, out);
  }
};
}  // namespace data::decode

namespace data::scanner {

// ---- Rows and issues -------------------------------------------------------------------

// One section cache row. The extras are absent (nullopt) when the section has no such
// column, and hold a string, an integer (size) or null when it does.
struct CacheRow {
  std::string id;
  std::string filename;
  std::string title;
  int64_t word_count = 0;
  double sort_order = 0;
  std::optional<std::string> volume_name;
  double file_mtime = 0;
  std::string content_hash;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::optional<json::Value> body_excerpt, anchor_beat_id, avatar, color, relationships, parent_location, size;
  bool operator==(const CacheRow&) const = default;
};
// The fields of a row an outline shows: id, file, title and (scenes only) the parent location.
struct OutlineRow {
  std::string id;
  std::string filename;
  std::string title;
  std::optional<json::Value> parent_location;
};
// The row's JSON image: the ten common keys, then each extra that is present (null included).
json::Value cache_row_to_value(const CacheRow& row);
// The image read back, as an object with its keys in any order or as an array of 10 to 17
// values in key order; extras keep whether they were absent, null or a value (any JSON).
decode::Status cache_row_decode(const json::Value& value, CacheRow& out);
json::Value cache_rows_to_value(const std::vector<CacheRow>& rows);

struct IdentityIssue {
  std::string relative_path;
  std::string reason;  // "missing_id" or "duplicate_id"; any text is read
  std::optional<std::string> previous_id;
  static constexpr auto json_record() {
    using R = IdentityIssue;
    return decode::record<R>("IdentityIssue", decode::field("relativePath", &R::relative_path),
                             decode::field("reason", &R::reason), decode::field("previousId", &R::previous_id));
  }
};
json::Value identity_issue_list_to_value(const std::vector<IdentityIssue>& issues);

struct CoverageRow {
  IndexSection section = IndexSection::Chapter;
  std::string doc_id;
  std::string relative_path;
  std::string source_hash;
  std::optional<double> projection_version;
};
json::Value coverage_row_to_value(const CoverageRow& row);

// ---- Actions ---------------------------------------------------------------------------

struct FullScanJob {
  std::vector<std::string> sections;
  static constexpr auto json_record() {
    return decode::struct_variant<FullScanJob>("IndexJob::FullScan",
                                               decode::field("sections", &FullScanJob::sections));
  }
};
struct IndexJob {
  std::variant<FullScanJob> value;
  static constexpr std::string_view kKinds[] = {"full_scan"};
  static constexpr auto json_union() { return decode::internally_tagged<IndexJob>("IndexJob", "operation", kKinds); }
};

struct IndexJobAction {
  IndexJob job;
  static constexpr auto json_record() {
    return decode::struct_variant<IndexJobAction>("Action::IndexJob", decode::field("job", &IndexJobAction::job));
  }
};
struct ListAction {
  std::string section;
  static constexpr auto json_record() {
    return decode::struct_variant<ListAction>("Action::List", decode::field("section", &ListAction::section));
  }
};
struct GetAction {
  std::string section, id;
  static constexpr auto json_record() {
    return decode::struct_variant<GetAction>("Action::Get", decode::field("section", &GetAction::section),
                                             decode::field("id", &GetAction::id));
  }
};
struct LookupIdAction {
  std::string section, relative_path;
};
struct RemoveAction {
  std::string section, relative_path;
  static constexpr auto json_record() {
    return decode::struct_variant<RemoveAction>("Action::Remove", decode::field("section", &RemoveAction::section),
                                                decode::field("relativePath", &RemoveAction::relative_path));
  }
};
struct CoverageAction {
  std::vector<std::string> sections;
  static constexpr auto json_record() {
    return decode::struct_variant<CoverageAction>("Action::Coverage",
                                                  decode::field("sections", &CoverageAction::sections));
  }
};
struct RebuildSearchAction {
  std::optional<std::vector<IndexSection>> scope;
  static constexpr auto json_record() {
    return decode::struct_variant<RebuildSearchAction>(
        "Action::RebuildSearch", decode::field("scope", &RebuildSearchAction::scope));
  }
};
// Internal steps of a staged rebuild; never decoded from a request.
struct PrepareRebuildAction {
  std::optional<std::vector<IndexSection>> scope;
};
struct RebuildStepAction {};
struct ReconcileAction {
  std::string section;
  std::optional<bool> throw_on_write_failed;
  static constexpr auto json_record() {
    using R = ReconcileAction;
    return decode::struct_variant<R>("Action::Reconcile", decode::field("section", &R::section),
                                     decode::field("throwOnWriteFailed", &R::throw_on_write_failed));
  }
};
struct SyncInlineAction {
  std::string section;
  std::optional<bool> throw_on_write_failed;
  std::optional<bool> defer_search_index_coverage;
  static constexpr auto json_record() {
    using R = SyncInlineAction;
    return decode::struct_variant<R>("Action::SyncInline", decode::field("section", &R::section),
                                     decode::field("throwOnWriteFailed", &R::throw_on_write_failed),
                                     decode::field("deferSearchIndexCoverage", &R::defer_search_index_coverage));
  }
};
struct SyncAfterWriteAction {
  std::string section, relative_path;
};
struct SyncIdentitiesAction {
  std::string section;
  std::vector<IdentityIssue> issues;
  static constexpr auto json_record() {
    using R = SyncIdentitiesAction;
    return decode::struct_variant<R>("Action::SyncIdentities", decode::field("section", &R::section),
                                     decode::field("issues", &R::issues));
  }
};
struct SyncDocumentAction {
  std::string section, relative_path;
};

// Declaration order of the scanner's operations.
using Action = std::variant<IndexJobAction, ListAction, GetAction, LookupIdAction, RemoveAction, CoverageAction,
                            RebuildSearchAction, PrepareRebuildAction, RebuildStepAction, ReconcileAction,
                            SyncInlineAction, SyncAfterWriteAction, SyncIdentitiesAction, SyncDocumentAction>;

// The second-level input decoder of the scanner (index into the nine request operations
// "indexJob", "list", "get", "remove", "coverage", "rebuildSearch", "reconcile",
// "syncInline", "syncIdentities"); the result holds an Action.
decode::DecodeResult<std::any> decode_scanner_input(size_t index, const json::Value* input);

}  // namespace data::scanner

namespace data::decode {
template <>
struct Decoder<scanner::CacheRow> {
  static Status decode(const json::Value& v, scanner::CacheRow& out, std::string_view) {
    return scanner::cache_row_decode(v, out);
  }
};
}  // namespace data::decode
