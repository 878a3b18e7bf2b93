// The documents source action: export, list, get, readSource, lookup, checkpointIdentities
// and imageTargets, with the document record that get answers. It reads project files and
// the section caches; imageTargets also brings each section's manifest up to date first.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/data_error.h"
#include "decode/alternatives.h"
#include "decode/decode.h"
#include "json/value.h"
#include "base/shared_names.h"
#include "documents/cache_rows.h"
#include "documents/document_reader.h"
#include "sqlite/sqlite.h"
#include "request/source_nested_operations.h"

namespace data::documents {

inline constexpr const auto& kOperations = source::names::kDocuments;

struct ExportInput {
  std::vector<std::string> relative_paths;
  static constexpr auto json_record() {
    return decode::record<ExportInput>("Export", decode::field("relativePaths", &ExportInput::relative_paths));
  }
};
struct ListInput {
  std::string section, locale;
  static constexpr auto json_record() {
    return decode::record<ListInput>("List", decode::field("section", &ListInput::section),
                                     decode::field("locale", &ListInput::locale));
  }
};
struct ByIdInput {
  std::string section, id;
  static constexpr auto json_record() {
    return decode::record<ByIdInput>("ById", decode::field("section", &ByIdInput::section),
                                     decode::field("id", &ByIdInput::id));
  }
};
struct CheckpointItem {
  std::string section, path, raw;
  std::optional<std::string> before_raw;
  static constexpr auto json_record() {
    return decode::record<CheckpointItem>("CheckpointItem", decode::field("section", &CheckpointItem::section),
                                          decode::field("path", &CheckpointItem::path),
                                          decode::field("raw", &CheckpointItem::raw),
                                          decode::field("beforeRaw", &CheckpointItem::before_raw));
  }
};
struct CheckpointInput {
  std::vector<CheckpointItem> items;
  static constexpr auto json_record() {
    return decode::record<CheckpointInput>("CheckpointIdentities", decode::field("items", &CheckpointInput::items));
  }
};
struct ImageTargetsInput {
  std::vector<std::string> sections;
  uint64_t start_count = 0;
  std::optional<std::string> cover_raw;
  std::string locale;
  static constexpr auto json_record() {
    using R = ImageTargetsInput;
    return decode::record<R>("ImageTargets", decode::field("sections", &R::sections),
                             decode::field("startCount", &R::start_count).expect("u64"),
                             decode::field("coverRaw", &R::cover_raw), decode::field("locale", &R::locale));
  }
};

struct Action {
  size_t index = 0;  // position in kOperations
  std::variant<ExportInput, ListInput, ByIdInput, CheckpointInput, ImageTargetsInput> input;
};

decode::DecodeResult<Action> decode_documents_action(size_t index, const json::Value& input);
// The same held for the source registry (an absent "input" refused first).
inline constexpr auto& decode_documents_input = decode::boxed<&decode_documents_action>;

Result<json::Value> execute(const Action& action, std::string_view project_root, sqlite::Connection& connection);

// The document as replies show it (id, title, HTML, plain text, hashes, word count, order,
// volume, times, the section's own front-matter members and "historicalMeta").
Result<json::Value> document_record_json(std::string_view project_root, std::string_view section,
                                         const document::LocatedDocument& document, std::string_view id,
                                         double sort_order, const std::optional<std::string>& volume_path);

// The section's tree of cached documents with excerpts, in manifest order.
Result<json::Value> list_section_tree(sqlite::Connection& connection, std::string_view project_root,
                                      std::string_view section, std::string_view locale);
// The records of that tree, depth first in its order, without its groups (what a walk of the
// tree that keeps only the documents' records finds).
Result<std::vector<json::Value>> list_section_tree_records(sqlite::Connection& connection,
                                                           std::string_view project_root, std::string_view section,
                                                           std::string_view locale);
// The same tree without the excerpts of sections that do not cache them: the records come
// from the cache alone and no document file is read (nor the section's times file, which
// only those reads use). For callers that need the ids, titles, cached fields and order.
Result<json::Value> list_section_outline(sqlite::Connection& connection, std::string_view project_root,
                                         std::string_view section, std::string_view locale);

// The documents of that same tree, depth first in its order, each as {"id", "title"} and, in
// the scene section, "parentLocation" (the cached values the outline's records show): for
// callers that look at nothing else.
Result<std::vector<json::Value>> list_section_outline_records(sqlite::Connection& connection,
                                                              std::string_view project_root, std::string_view section,
                                                              std::string_view locale);

// The excerpt of a non-chapter body (already trimmed); the excerpts of recent bodies are kept
// by their exact text.
Result<std::string> body_excerpt(std::string_view trimmed_body);
// Forgets the kept excerpts (tests compare kept and fresh ones).
void forget_body_excerpts();

// The pieces of a text between runs of white space, joined by one blank.
std::string collapse_whitespace(std::string_view text);

}  // namespace data::documents
