// The store-less reference reads: the reference document with its HTML, and the sourceWorks
// and workMeta listings, each answered through the slots the reference modules fill.
#include "references/reference_reads.h"

#include "decode/alternatives.h"
#include "session/family_registry.h"

#include "file_write/relative_path.h"
#include "formats/markdown.h"

namespace data::source {
namespace {

// Answers for a slot that no module has filled; the text names the operation the caller asked for.
std::unexpected<DataError> unavailable(std::string_view what) {
  return fail(data::unsupported_operation("source", what));
}

// The workMeta input, decoded again by the operation's own decoder when none ran: it holds
// the rule that exactly one of the two names is given, which the name read below relies on.
Result<WorkMetaInput> work_meta_input(const NestedAction& action) {
  if (const auto* typed = std::any_cast<WorkMetaInput>(&action.decoded)) return *typed;
  // The index must be that of workMeta (2), for which the decoder yields a WorkMetaInput. Another
  // index would yield a ReferenceListInput, and the cast below would throw.
  auto decoded = decode_reference_list_input(action.index, &action.input);
  if (!decoded) return std::unexpected(DataError::from_json_error(error_codes::kInvalidRequest, decoded.error()));
  return std::any_cast<WorkMetaInput>(std::move(*decoded));
}

}  // namespace

// The static local is created on first use and shared from then on. Returning a reference lets a
// slot filled later be seen by those who already hold it; the two functions below work alike.
RoutingService<ReadReferenceDocument>& read_reference_document_service() {
  static RoutingService<ReadReferenceDocument> service;
  return service;
}

RoutingService<ListReferenceWorks>& list_reference_works_service() {
  static RoutingService<ListReferenceWorks> service;
  return service;
}

RoutingService<ReadWorkMetadata>& read_work_metadata_service() {
  static RoutingService<ReadWorkMetadata> service;
  return service;
}

decode::DecodeResult<std::any> decode_reference_list_input(size_t index, const json::Value* input) {
  if (input == nullptr) return decode::refuse(decode::missing_input());
  // Index 2 is workMeta, which has its own record; any other index is read as a listing request
  // with a locale.
  if (index == 2) {
    // Exactly one of the two names, each a text (null is not a name).
    const json::Object* members = input->as_object();
    // Runs before the names are counted, so {"relativeRoot": null, "sourceWorkId": "a"} is refused
    // rather than taken as one name.
    for (std::string_view key : {"relativeRoot", "sourceWorkId"})
      if (const json::Value* v = members ? members->find(key) : nullptr; v && v->is_null())
        return decode::refuse(decode::custom("invalid type: null, expected a string"));
    auto decoded = decode::from_value<WorkMetaInput>(*input);
    // The two has_value() results are equal when both names are given or neither is, so this one
    // comparison refuses both cases.
    if (decoded && decoded->relative_root.has_value() == decoded->source_work_id.has_value())
      return decode::refuse(decode::custom("expected exactly one of `relativeRoot` and `sourceWorkId`"));
    return decode::as_any(std::move(decoded));
  }
  return decode::as<std::any, ReferenceListInput>(*input);
}

Result<json::Value> read_reference_document_value(const ReadReferenceDocument& read, const std::string& root,
                                                  const std::string& file_name) {
  // Calling an empty std::function throws, so an unfilled slot is turned into an ordinary error
  // first.
  if (!read) return unavailable("readReferenceDocument");
  std::optional<ReferenceDocument> document = TRY(read(root, file_name));
  if (!document) return json::Value();
  std::string html = TRY(markdown::render_html(document->content));
  json::Value value = reference_document_to_value(*document);
  value.as_object()->insert("html", json::Value(std::move(html)));
  return value;
}

Result<json::Value> run_reference_list(const ListReferenceWorks& list, const ReadWorkMetadata& read_metadata,
                                       const std::string& root, const NestedAction& action) {
  if (action.name == "workMeta") {
    if (!read_metadata) return unavailable("referenceList.workMeta");
    auto input = TRY(work_meta_input(action));
    // Dereferencing the second name relies on the decoder's rule that exactly one is set. The view
    // points into "input", which must outlive it.
    std::string_view name = input.relative_root ? *input.relative_root : *input.source_work_id;
    // The name must be a single visible folder: "", "..", ".x" and "a/b" are refused, "My Work"
    // passes. The explicit length 3 keeps the NUL in the searched set; without it the literal
    // would end before that character.
    if (name.empty() || name.starts_with('.') || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
      return fail(std::string("reference_invalid_path"));
    std::string folder = TRY(resolve_project_relative_path(root, "references/" + std::string(name), true));
    return read_metadata(root, folder);
  }
  if (!list) return unavailable("referenceList." + std::string(action.name));
  auto input = TRY(input_of<ReferenceListInput>(action));
  json::Value listing = TRY(list(root, input.locale));
  // "workspace" gets the listing whole. The narrowed form always has "sourceWorks", null if the
  // listing lacks it, but has "warnings" only when the listing does.
  if (action.name == "workspace") return listing;
  json::Object narrowed;
  const json::Value* works = listing.get("sourceWorks");
  narrowed.insert("sourceWorks", works ? *works : json::Value());
  if (const json::Value* warnings = listing.get("warnings")) narrowed.insert("warnings", *warnings);
  return json::Value(std::move(narrowed));
}

}  // namespace data::source
