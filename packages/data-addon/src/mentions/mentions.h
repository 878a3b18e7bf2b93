// Mentions: the inline mention elements of document HTML counted per mentioned document
// (the scanner stores the counts), and the `mentions` queries over those counts: which
// documents mention a document, which documents can be mentioned, and which characters each
// chapter mentions.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "base/text_order.h"
#include "decode/decode.h"
#include "formats/html.h"
#include "json/value.h"
#include "sqlite/sqlite.h"

namespace data::mentions {

struct MentionCount {
  std::string section, id;
  uint64_t count = 1;
};
const html::Selector& mention_selector();
// One entry per distinct (section, id), in order of first appearance. Never fails.
std::vector<MentionCount> extract_mention_spans(std::string_view html);

struct Action {
  enum class Op : uint8_t { Backlinks, Candidates, ChapterCharacters };
  Op op = Op::Backlinks;
  std::string section, doc_id, locale;
};
decode::DecodeResult<std::any> decode_mentions_action(size_t index, const json::Value* input);

// Stable: greater "count" first, equal counts by "title" under the collator.
void sort_backlinks(std::vector<json::Value>& entries, const Collator& collator);

// The section caches the queries read, kept by the scanner: a cached document's title (none
// without a row), and a section's cache entries in their stored order.
struct CacheEntry {
  std::string id, title;
  json::Value avatar, color;
};
struct CacheReaders {
  std::function<Result<std::optional<std::string>>(sqlite::Connection&, std::string_view, std::string_view)> title;
  std::function<Result<std::vector<CacheEntry>>(sqlite::Connection&, std::string_view)> entries;
};
Result<json::Value> run_action(sqlite::Connection& db, const CacheReaders& caches, const Action& action);

}  // namespace data::mentions
