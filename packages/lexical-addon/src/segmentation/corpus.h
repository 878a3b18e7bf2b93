// Segmented documents: every stage that looks for candidates reads text through these
// records, never the raw text. A token segment is a run of word tokens that no punctuation,
// digit or symbol interrupts, lowercased NFC tokens joined by U+0000; character segments
// (ja, ko, zh) are runs of Han, Hiragana, Katakana and Hangul characters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "progress/step_counter.h"

namespace lexical {

struct CorpusSegment {
  std::string text;
  std::vector<uint64_t> breaks;             // token indexes preceded by white space
  std::optional<std::string> surface_text;  // written tokens, when they differ from text
};

struct CorpusDocument {
  std::vector<CorpusSegment> token_segments;
  std::vector<CorpusSegment> character_segments;
};

struct Corpus {
  std::vector<CorpusDocument> documents;
  uint64_t source_character_count = 0;
};

Result<Corpus> segment_documents(std::string_view locale, std::vector<std::string> documents, bool cjk,
                                 MiningStepCounter& steps);
void build_character_segments(std::vector<CorpusDocument>& documents, MiningStepCounter& steps);

// The segment list a stage reads: character segments for character units, else tokens.
inline const std::vector<CorpusSegment>& selected_segments(const CorpusDocument& d, bool characters) {
  return characters ? d.character_segments : d.token_segments;
}

}  // namespace lexical
