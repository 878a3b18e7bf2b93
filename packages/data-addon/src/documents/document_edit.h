// documentEdit: exact-text replacements in the body of one document. The body is loaded
// through the owner of its kind of document, every edit is applied in memory under the size
// limits (counted in UTF-16 code units), and the result is handed to the owner's save at most
// once, with the content hash read at the start as the expected state. A failed request
// therefore never leaves a partly edited document.
#pragma once

#include <any>
#include <functional>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "base/shared_names.h"
#include "decode/decode.h"
#include "decode/kept.h"
#include "json/value.h"
#include "request/source_action.h"
#include "session/source_operation.h"

namespace data {
struct ProjectContext;
}

namespace data::document_edit {

inline constexpr std::string_view kTextTooLarge = "fablewick_agent.document_text_too_large";
inline constexpr std::string_view kEmptyMatch = "fablewick_agent.document_text_empty_match";
inline constexpr std::string_view kTextEmpty = "fablewick_agent.document_text_empty";
inline constexpr std::string_view kMatchNotFound = "fablewick_agent.document_text_match_not_found";
inline constexpr std::string_view kMatchNotUnique = "fablewick_agent.document_text_match_not_unique";
inline constexpr std::string_view kDocumentNotFound = "fablewick_agent.document_not_found";
inline constexpr std::string_view kPlotlineBeatNotFound = "fablewick_agent.plotline_beat_not_found";

inline constexpr size_t kMaxEdits = 50;
inline constexpr uint64_t kMaxBodyUnits = 2'000'000;
inline constexpr size_t kMaxEditTextUnits = 200'000;

// The section words of the target, in their index order.
inline constexpr std::string_view kTargetSections[] = {"chapters", "characters", "scene",    "worldview",
                                                       "audio",    "plotline",   "settings", "reference"};

struct Target {
  enum class Kind : uint8_t { Chapters, Characters, Scene, Worldview, Audio, Plotline, Settings, Reference };
  Kind kind = Kind::Chapters;
  std::string document_id;     // every kind but Reference
  std::string source_work_id;  // Reference
  std::string file_name;       // Reference
  bool operator==(const Target&) const = default;
};

struct Edit {
  std::string old_text;
  std::string new_text;
  std::optional<bool> replace_all;  // absent and false behave the same
  static constexpr auto json_record() {
    return decode::record<Edit>("Edit", decode::field("oldText", &Edit::old_text),
                                decode::field("newText", &Edit::new_text),
                                decode::field("replaceAll", &Edit::replace_all));
  }
};

decode::DecodeResult<Target> decode_target(const json::Value& value);
decode::DecodeResult<std::vector<Edit>> decode_edits(const json::Value& value);

// {"section", then the variant's fields}.
json::Value target_to_json(const Target& target);
// The section word of the four section-document kinds; none for the others.
std::optional<std::string_view> target_section_document(const Target& target);

// Removes "# " + title when the text starts with it at its very first byte, then the leading
// white space (the trim set, U+FEFF included, U+0085 not).
std::string strip_title_heading(std::string_view text, std::string_view title);
std::string_view trim_leading_whitespace(std::string_view text);
// The text without every leading repetition of "sha256:".
std::string_view strip_sha256_prefix(std::string_view text);

struct EditResult {
  std::string text;
  uint64_t replacements = 0;
};
// Applies the edits in order to `body`; occurrences are byte-exact, leftmost first and never
// overlap. The body must already be within `max_code_units`.
Result<EditResult> apply_edits(std::string_view body, std::span<const Edit> edits, uint64_t max_code_units);

// The target checked by its section word first, then decoded (the field decoder of the input).
decode::Status decode_target_field(const json::Value& value, decode::Kept<Target>& out);
// The edit list, which must be a sequence, decoded.
decode::Status decode_edits_field(const json::Value& value, decode::Kept<std::vector<Edit>>& out);

// The documentEdit input.
struct DocumentEditInput {
  decode::Kept<Target> target;
  decode::Kept<std::vector<Edit>> edits;
  uint64_t max_code_units = 0;
  uint64_t saved_body_max_code_units = 0;
  std::string locale;
  bool preview = false;
  bool include_body_change = false;
  static constexpr auto json_record() {
    using R = DocumentEditInput;
    return decode::record<R>("Input", decode::field("target", &R::target).with(&decode_target_field),
                             decode::field("edits", &R::edits).with(&decode_edits_field),
                             decode::field("maxCodeUnits", &R::max_code_units).expect("usize"),
                             decode::field("savedBodyMaxCodeUnits", &R::saved_body_max_code_units).expect("usize"),
                             decode::field("locale", &R::locale), decode::field("preview", &R::preview).with_default(),
                             decode::field("includeBodyChange", &R::include_body_change).with_default());
  }
};

Result<json::Value> execute(ProjectContext& context, const DocumentEditInput& input);

// The operation as this module serves it: its plan rules, input decoder and handlers.
extern const source::SourceOperation kSourceOperation;

}  // namespace data::document_edit
