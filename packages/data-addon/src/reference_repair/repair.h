// Reference repair: a scan of every chapter of the project's reference works for damage that
// can be seen in the text (stray replacement characters, control characters, chapters of white
// space only, chapters repeating an earlier one), and the fix step that removes the offending
// characters from the chapters the writer selected, through one internal patch of the
// reference mutation, so that the files, side records and database rows change together.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/data_error.h"
#include "decode/alternatives.h"
#include "decode/decode.h"
#include "json/value.h"
#include "request/source_action.h"
#include "session/source_operation.h"

namespace data {
struct ProjectContext;
}

namespace data::reference_repair {

struct Scan {
  std::string locale;
  static constexpr auto json_record() {
    return decode::record<Scan>("Scan", decode::field("locale", &Scan::locale));
  }
};
struct ApplyFixes {
  std::vector<std::string> issue_ids;
  std::string locale;
  static constexpr auto json_record() {
    return decode::record<ApplyFixes>("ApplyFixes", decode::field("issueIds", &ApplyFixes::issue_ids),
                                      decode::field("locale", &ApplyFixes::locale));
  }
};
using Action = std::variant<Scan, ApplyFixes>;

// The input of operation `index` (0 "scan", 1 "applyFixes"): an object only.
decode::DecodeResult<Action> decode_reference_repair_action(size_t index, const json::Value& input);
// The same held for the source registry (an absent "input" refused first).
inline constexpr auto& decode_action_input = decode::boxed<&decode_reference_repair_action>;

struct ScannedChapter {
  std::string file_name, title, text, content_hash;
  std::optional<std::string> source_work_title, duplicate_of;
  std::string source_work_id;
};

struct Issue {
  std::string id, kind, severity;
  bool auto_fixable = false;
  uint64_t occurrence_count = 0;
  std::string file_name, title;
  std::optional<std::string> source_work_title;
  std::string content_hash, before_preview, after_preview;
  std::optional<std::string> duplicate_of;
  json::Value to_value() const;
};

struct ScanReport {
  std::vector<Issue> issues;
  std::vector<std::string> warnings;
  std::map<std::string, ScannedChapter> chapters;
  uint64_t scanned_chapter_count = 0;
};

// The excerpt around UTF-16 offset `offset`: the characters starting within 28 code units
// before and 28 after it, with "\r" dropped and "\n" shown as U+21B5.
std::string preview_around(std::string_view text, size_t offset);
// U+0000-U+0008, U+000B, U+000C, U+000E-U+001F and U+007F.
bool is_repair_control(char32_t c) noexcept;

Result<ScanReport> scan_chapters(const std::string& project_root, std::string_view locale);
// The scan reply; an ApplyFixes is refused ("local_data_invalid_operation").
Result<json::Value> scan(const std::string& project_root, const Action& action);
Result<json::Value> run_action(ProjectContext& context, const std::string& project_root, const Action& action);

// The operation as this module serves it: its plan rules, input decoder and handlers.
extern const source::SourceOperation kSourceOperation;

}  // namespace data::reference_repair
