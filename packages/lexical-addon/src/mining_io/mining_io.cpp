// Validation of the host's mining input (its limits in reporting order) and the number of
// progress steps a run plans.
#include "mining_io/mining_io.h"

#include "locales/locale.h"
#include "text/unicode.h"

namespace lexical {

// Returns at the first violated limit, so moving a check changes which error the host sees. Text
// lengths are UTF-16 code units: a character outside the Basic Multilingual Plane counts as two.
Result<void> validate_mining_input(const MiningInput& in) {
  using E = ReferenceLexicalError;
  const size_t locale_len = unicode::utf16_length(in.locale);
  if (locale_len == 0 || locale_len > 100) return std::unexpected(E::limit("locale"));
  // An empty document list has its own error kind instead of a named limit.
  if (in.documents.empty()) return std::unexpected(E::of(ErrorKind::PipelineInputInvalid));
  if (in.documents.size() > 5'000) return std::unexpected(E::limit("documents"));
  uint64_t total = 0;
  for (const auto& d : in.documents) {
    const size_t len = unicode::utf16_length(d);
    if (len > 120'000) return std::unexpected(E::limit("document_characters"));
    total += len;
    // Tested after each document, which also keeps the sum small. Fifty documents of 120,000 units
    // reach exactly 6,000,000 and pass; one more unit fails.
    if (total > 6'000'000) return std::unexpected(E::limit("document_characters_total"));
  }
  if (in.max_candidates == 0 || in.max_candidates > 1'000) return std::unexpected(E::limit("max_candidates"));
  if (in.excluded_normalized_labels.size() > 340'000) return std::unexpected(E::limit("excluded_normalized_labels"));
  for (const auto& l : in.excluded_normalized_labels) {
    const size_t len = unicode::utf16_length(l);
    if (len == 0 || len > 240) return std::unexpected(E::limit("excluded_normalized_label"));
  }
  if (in.background_asset_directories.size() > 8) return std::unexpected(E::limit("background_asset_directories"));
  for (const auto& d : in.background_asset_directories) {
    const size_t len = unicode::utf16_length(d);
    if (len == 0 || len > 4'096) return std::unexpected(E::limit("background_asset_directory"));
  }
  return {};
}

uint32_t planned_steps(const MiningInput& input) {
  const auto n = static_cast<uint32_t>(input.documents.size());
  // Relies on validated input: with at most 5,000 documents the result is at most 60,000, so
  // neither the cast nor the product can overflow.
  return (is_cjk_locale(input.locale) ? 12u : 8u) * n;
}

}  // namespace lexical
