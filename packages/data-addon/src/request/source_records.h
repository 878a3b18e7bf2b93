// The small records that source inputs and results share: the document and reference
// locators read from inputs, and the report records and writers whose JSON forms replies
// carry. Writers keep keys in the listed order and always write every key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/data_error.h"
#include "decode/decode.h"
#include "json/value.h"
#include "base/shared_names.h"

namespace data::source {

// One project document: its project-relative path and its section (checked by handlers).
struct DocumentLocator {
  std::string relative_path;
  std::string section;
  static constexpr auto json_record() {
    return decode::record<DocumentLocator>("DocumentLocator",
                                           decode::field("relativePath", &DocumentLocator::relative_path),
                                           decode::field("section", &DocumentLocator::section));
  }
  bool operator==(const DocumentLocator&) const = default;
};

// One imported reference document.
struct ReferenceLocator {
  std::string file_name;
  static constexpr auto json_record() {
    return decode::record<ReferenceLocator>("ReferenceLocator", decode::field("fileName", &ReferenceLocator::file_name));
  }
  bool operator==(const ReferenceLocator&) const = default;
};

decode::DecodeResult<DocumentLocator> deserialize_document_locator(const json::Value& value);
decode::DecodeResult<ReferenceLocator> deserialize_reference_locator(const json::Value& value);
// A list of locators; the first bad element fails the list.
decode::DecodeResult<std::vector<DocumentLocator>> deserialize_document_locators(const json::Value& value);

struct Damage {
  std::string path;
  std::string message;
};

struct Warning {
  std::string error_code;
  std::string path;
};

struct ReferenceDocument {
  std::string file_name;
  std::string title;
  std::string content;
  std::string content_hash;
  std::string source_hash;
  std::string source_work_id;
  uint64_t word_count = 0;
  double mtime = 0;  // null in JSON when not finite
};

struct CandidateHint {
  std::string label;
  std::string normalized_label;
  uint64_t lexical_rank = 0;
  uint64_t rank = 0;
  static constexpr auto json_record() {
    return decode::record<CandidateHint>("CandidateHint", decode::field("label", &CandidateHint::label),
                                         decode::field("normalizedLabel", &CandidateHint::normalized_label),
                                         decode::field("lexicalRank", &CandidateHint::lexical_rank).expect("usize"),
                                         decode::field("rank", &CandidateHint::rank).expect("usize"));
  }
  bool operator==(const CandidateHint&) const = default;
};

struct Segment {
  uint64_t char_start = 0;
  uint64_t char_end = 0;
  static constexpr auto json_record() {
    return decode::record<Segment>("Segment", decode::field("charStart", &Segment::char_start).expect("usize"),
                                   decode::field("charEnd", &Segment::char_end).expect("usize"))
        .allow_unknown();
  }
  bool operator==(const Segment&) const = default;
};

struct SelectionWindow {
  std::string catalog_window_id;
  uint64_t selection_order = 0;
  std::string chapter_id;
  std::vector<Segment> segments;
  std::vector<std::string> matches;
  static constexpr auto json_record() {
    using R = SelectionWindow;
    return decode::record<R>("SelectionWindow", decode::field("catalogWindowId", &R::catalog_window_id),
                             decode::field("selectionOrder", &R::selection_order).expect("usize"),
                             decode::field("chapterId", &R::chapter_id), decode::field("segments", &R::segments),
                             decode::field("matches", &R::matches));
  }
  bool operator==(const SelectionWindow&) const = default;
};

struct SelectionPayload {
  uint64_t candidate_qualified_count = 0;
  uint64_t candidate_pool_count = 0;
  uint64_t candidate_fragment_count = 0;
  std::vector<CandidateHint> candidate_hints;
  std::vector<SelectionWindow> windows;
  static constexpr auto json_record() {
    using R = SelectionPayload;
    return decode::record<R>("SelectionPayload",
                             decode::field("candidateQualifiedCount", &R::candidate_qualified_count).expect("usize"),
                             decode::field("candidatePoolCount", &R::candidate_pool_count).expect("usize"),
                             decode::field("candidateFragmentCount", &R::candidate_fragment_count).expect("usize"),
                             decode::field("candidateHints", &R::candidate_hints), decode::field("windows", &R::windows));
  }
  bool operator==(const SelectionPayload&) const = default;
};

// A chapter patch of a cleaning plan.
struct PatchChapter {
  std::string source_work_id;
  std::string file_name;
  std::string expected_content_hash;
  std::string content;
  static constexpr auto json_record() {
    using R = PatchChapter;
    return decode::record<R>("PatchChapter", decode::field("sourceWorkId", &R::source_work_id),
                             decode::field("fileName", &R::file_name),
                             decode::field("expectedContentHash", &R::expected_content_hash),
                             decode::field("content", &R::content));
  }
  bool operator==(const PatchChapter&) const = default;
};
// The "patches" member of a plan value; a refusal fails with the reader's message.
decode::DecodeResult<std::vector<PatchChapter>> read_patch_chapters(const json::Value& plan);

// Chapter-organization items.
struct OrganizationItem {
  enum class Kind : uint8_t { Chapter, Volume } kind = Kind::Chapter;
  std::string chapter_id;                  // chapters only
  std::optional<std::string> volume_path;  // a chapter's folder (may be absent); a volume's path
};


json::Value damage_list_to_value(const std::vector<Damage>& list);
json::Value warning_list_to_value(const std::vector<Warning>& list);
json::Value reference_document_to_value(const ReferenceDocument& document);
json::Value segment_to_value(const Segment& segment);
json::Value selection_windows_to_value(const std::vector<SelectionWindow>& windows);
json::Value selection_payload_to_value(const SelectionPayload& payload);
json::Value organization_items_to_value(const std::vector<OrganizationItem>& items);
// Segments as compact JSON text: [{"charStart":n,"charEnd":m},...], "[]" when empty.
std::string segments_compact_text(const std::vector<Segment>& segments);

}  // namespace data::source
