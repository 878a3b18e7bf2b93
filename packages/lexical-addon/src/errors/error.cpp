// The fixed code of each failure kind and which kinds carry a detail: the texts the host
// matches on, spelled once here.
#include "errors/error.h"

namespace lexical {

// Maps failure kinds to the text the host receives: error_code gives the fixed code,
// error_has_detail says whether a detail belongs after it, and message joins the two. The returned
// views point at string literals, so they stay valid for the life of the program.
std::string_view error_code(ErrorKind kind) noexcept {
  // There is no default case, which lets compilers warn when a new kind has no code here.
  switch (kind) {
    case ErrorKind::BackgroundAssetTooLarge: return "reference_lexical_background_asset_too_large";
    case ErrorKind::BackgroundAssetUnreadable: return "reference_lexical_background_asset_unreadable";
    case ErrorKind::BackgroundFrequencyDuplicate: return "reference_lexical_background_frequency_duplicate";
    case ErrorKind::BackgroundFrequencyEmpty: return "reference_lexical_background_frequency_empty";
    case ErrorKind::BackgroundFrequencyInvalid: return "reference_lexical_background_frequency_invalid";
    case ErrorKind::CandidateIndexInvalid: return "reference_lexical_native_candidate_index_invalid";
    case ErrorKind::CandidateKeyDuplicate: return "reference_lexical_native_candidate_key_duplicate";
    case ErrorKind::ChineseMappingEmpty: return "reference_lexical_chinese_mapping_empty";
    case ErrorKind::ChineseMappingInvalid: return "reference_lexical_chinese_mapping_invalid";
    case ErrorKind::CollatorInit: return "reference_lexical_native_collator_init";
    case ErrorKind::InputLimit: return "reference_lexical_native_input_limit";
    case ErrorKind::IntegerOverflow: return "reference_lexical_native_integer_overflow";
    case ErrorKind::LocaleInvalid: return "reference_lexical_native_locale_invalid";
    case ErrorKind::MatcherInit: return "reference_lexical_native_matcher_init";
    case ErrorKind::NestedActionInvalid: return "reference_lexical_native_nested_action_invalid";
    case ErrorKind::PipelineInputInvalid: return "reference_lexical_native_pipeline_input_invalid";
    case ErrorKind::QualityMetadataLengthInvalid: return "reference_lexical_native_quality_metadata_length_invalid";
    case ErrorKind::SegmenterInit: return "reference_lexical_native_segmenter_init";
    case ErrorKind::SurfaceUnitLengthInvalid: return "reference_lexical_native_surface_unit_length_invalid";
  }
  // Reached for a value outside the enumerators, such as one cast from an integer.
  return "reference_lexical_unknown";
}

// A new kind falls into the default and counts as having no detail, so any detail it carries is
// dropped from the message until it is listed here.
bool error_has_detail(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::BackgroundAssetUnreadable:
    case ErrorKind::CollatorInit:
    case ErrorKind::InputLimit:
    case ErrorKind::IntegerOverflow:
    case ErrorKind::LocaleInvalid:
    case ErrorKind::MatcherInit:
    case ErrorKind::SegmenterInit:
      return true;
    default:
      return false;
  }
}

// InputLimit with the detail "documents" gives "reference_lexical_native_input_limit:documents". A
// kind without detail gives its bare code, even if `detail` was filled.
std::string ReferenceLexicalError::message() const {
  std::string out(error_code(kind));
  if (error_has_detail(kind)) {
    // Added even when the detail is empty, so for these kinds the code is what stands before the
    // first colon.
    out += ':';
    out += detail;
  }
  return out;
}

}  // namespace lexical
