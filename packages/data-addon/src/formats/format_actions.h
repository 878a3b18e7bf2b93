// The eight operations of the source family's `format` action: their input records, their
// decoding, and their execution. Everything works on the request's own data; only
// importMarkdown reads a file (one absolute path the request names), none writes anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/data_error.h"
#include "decode/decode.h"
#include "json/value.h"
#include "base/shared_names.h"

namespace data::web_source {

// Turns one format request into a typed value and runs it. Each record pairs plain members with a
// json_record() table that ties JSON keys to those members. decode_format_action takes a position
// in kFormatOperations and the request's input, and its FormatAction then goes by value to
// run_format_action. Position is the link between names and records, so the array and the variant
// have to change together.
inline constexpr size_t kImportHtmlMaxUtf16 = 10'000'000;
// This is 8 * 1024 * 1024, while the limit above is a round decimal figure: a length of 9,000,000
// is over this one and under the other.
inline constexpr size_t kBrowserHtmlMaxUtf16 = 8'388'608;
inline constexpr size_t kBrowserLabelMaxUtf16 = 8'000;
inline constexpr uint64_t kOcrMinWords = 40;
inline constexpr size_t kCleaningMaxRules = 24;
inline constexpr size_t kCleaningMaxTextBytes = 64'000'000;
inline constexpr size_t kCleaningMaxPatternBytes = 2'048;
inline constexpr int64_t kCleaningRegexSizeLimit = 262'144;

struct InspectChapter {
  std::string html;
  // The table is built from member pointers at compile time. A member added to a record without a
  // matching decode::field entry is not part of its table.
  static constexpr auto json_record() {
    return decode::record<InspectChapter>("InspectChapter", decode::field("html", &InspectChapter::html));
  }
};

struct InspectOcrChapter {
  std::string title;
  std::string text;
  static constexpr auto json_record() {
    return decode::record<InspectOcrChapter>("InspectOcrChapter", decode::field("title", &InspectOcrChapter::title),
                                             decode::field("text", &InspectOcrChapter::text));
  }
};

// Has the same shape as InspectChapter but stays a type of its own, so that the alternative held
// by the variant tells the two operations apart.
struct ImportHtml {
  std::string html;
  static constexpr auto json_record() {
    return decode::record<ImportHtml>("ImportHtml", decode::field("html", &ImportHtml::html));
  }
};

enum class CaptureScope : uint8_t { Page, Selection };
// Listed in the order of CaptureScope: index 0 is Page and index 1 is Selection. Keep both in
// step.
inline constexpr std::string_view kCaptureScopes[] = {"page", "selection"};
decode::Status decode_capture_scope(const json::Value& value, CaptureScope& out);

struct BrowserText {
  std::string html;
  std::string url;
  std::string title;
  // Starts as Page so that a newly built record does not hold an indeterminate enum value.
  CaptureScope scope = CaptureScope::Page;
  std::string source_label;
  std::string time_label;
  std::string collected_at_text;
  static constexpr auto json_record() {
    using R = BrowserText;
    // The keys are camelCase where the members are snake_case, and scope names its own decoder
    // because its member is an enum.
    return decode::record<R>("BrowserText", decode::field("html", &R::html), decode::field("url", &R::url),
                             decode::field("title", &R::title),
                             decode::field("scope", &R::scope).with(&decode_capture_scope),
                             decode::field("sourceLabel", &R::source_label),
                             decode::field("timeLabel", &R::time_label),
                             decode::field("collectedAtText", &R::collected_at_text));
  }
};

// Both members are optional, so the type itself admits neither, one or both. An empty string that
// is present differs from an absent one.
struct FormatMarkdown {
  std::optional<std::string> markdown;
  std::optional<std::string> html;
  static constexpr auto json_record() {
    return decode::record<FormatMarkdown>("FormatMarkdown", decode::field("markdown", &FormatMarkdown::markdown),
                                          decode::field("html", &FormatMarkdown::html));
  }
};

// The list form of the same pair of inputs. An absent list and an empty list are different states
// here too.
struct ConvertMarkdown {
  std::optional<std::vector<std::string>> markdown;
  std::optional<std::vector<std::string>> html;
  static constexpr auto json_record() {
    return decode::record<ConvertMarkdown>("ConvertMarkdown", decode::field("markdown", &ConvertMarkdown::markdown),
                                           decode::field("html", &ConvertMarkdown::html));
  }
};

// Each rule carries its own texts, so a text meant for two rules appears in both.
struct CleaningRule {
  std::string pattern;
  std::vector<std::string> texts;
  static constexpr auto json_record() {
    return decode::record<CleaningRule>("CleaningRule", decode::field("pattern", &CleaningRule::pattern),
                                        decode::field("texts", &CleaningRule::texts));
  }
};

struct MatchCleaningRules {
  std::vector<CleaningRule> rules;
  static constexpr auto json_record() {
    return decode::record<MatchCleaningRules>("MatchCleaningRules", decode::field("rules", &MatchCleaningRules::rules));
  }
};

struct ImportMarkdown {
  std::string file_path;
  // The two limits travel with the request instead of being constants here, and are zero until
  // something fills them.
  uint64_t max_input_bytes = 0;
  uint64_t max_output_characters = 0;
  static constexpr auto json_record() {
    using R = ImportMarkdown;
    return decode::record<R>("ImportMarkdown", decode::field("filePath", &R::file_path),
                             decode::field("maxInputBytes", &R::max_input_bytes).expect("u64"),
                             decode::field("maxOutputCharacters", &R::max_output_characters).expect("u64"));
  }
};

// The decoded format action; alternatives in the order of kFormatOperations.
struct FormatAction {
  // A default-built FormatAction holds an empty InspectChapter, the first alternative, so the
  // variant alone does not show that decoding took place.
  std::variant<InspectChapter, InspectOcrChapter, ImportHtml, BrowserText, FormatMarkdown, ConvertMarkdown,
               MatchCleaningRules, ImportMarkdown>
      value;
};
// Go by position, not by name: index 3 reads "browserMarkdown" while the alternative at index 3 is
// BrowserText.
inline constexpr std::string_view kFormatOperations[] = {"inspectChapter",  "inspectOcrChapter", "importHtml",
                                                         "browserMarkdown", "formatMarkdown",    "convertMarkdown",
                                                         "matchCleaningRules", "importMarkdown"};

// The input record of operation `index` (into kFormatOperations); `input` null when absent.
decode::DecodeResult<FormatAction> decode_format_action(size_t index, const json::Value* input);

// Runs one format action to completion on the calling thread; the reply value or the error.
Result<json::Value> run_format_action(FormatAction action);

}  // namespace data::web_source
