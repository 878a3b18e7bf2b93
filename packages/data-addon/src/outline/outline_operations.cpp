// The outlineStructure operations: read, historyAssert, locate and parseVolumes on the folder
// or the input, and save, whose outline files and database change go in one publication
// bound to the store's transaction.
#include "outline/outline_operations.h"

#include <filesystem>

#include "base/clock.h"
#include "base/utf8.h"
#include "decode/alternatives.h"
#include "file_write/probe.h"
#include "outline/outline_store.h"
#include "publication/publication.h"
#include "session/project_context.h"
#include "sqlite/sqlite.h"

namespace data::outline {
namespace {

// Answers the outlineStructure actions by combining the folder reads of the store code with JSON
// building. Reads go from the folder through normalisation to one reply object with structure,
// changed flag and warnings. A save opens a publication, then SaveRun takes the database
// transaction, compares the current outline with the given one, queues the files and commits; its
// caller undoes the publication on failure or releases it on success. That order matters, because
// the files and the database have to end up in step.
constexpr std::string_view kRecoveryFailed = "project_file_publication_recovery_failed";

json::Value nullable(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); }

// Zero stands for a timestamp not set yet. 0 and 0.0 both count; a number with no double form
// falls back to 1.0 and so does not.
bool is_zero(const json::Value& v) { return v.is_number() && v.as_f64().value_or(1.0) == 0.0; }

std::vector<json::Value> nodes_to_json(const std::vector<OutlineNode>& nodes) {
  std::vector<json::Value> out;
  out.reserve(nodes.size());
  for (const OutlineNode& n : nodes) out.push_back(node_to_json(n));
  return out;
}

json::Value reply(json::Value structure, bool changed, const std::vector<source::Warning>& warnings) {
  json::Object o;
  o.insert("structure", std::move(structure));
  o.insert("changed", json::Value(changed));
  o.insert("warnings", source::warning_list_to_value(warnings));
  return json::Value(std::move(o));
}

// The steps of a save between opening its publication and committing it.
struct SaveRun {
  ProjectContext& context;
  const SaveInput& input;
  publication::Publication& pub;
  std::vector<source::Warning>& warnings;
  // Filled on success only: the stored outline when nothing changed, otherwise the new one after
  // its commit.
  Structure result;
  bool changed = false;

  // The transaction is local to this method, so on an early return it has already ended when the
  // caller starts to roll back the publication.
  Result<void> run() {
    const std::string& root = *context.root;
    // Immediate mode takes SQLite's write lock at the start, so another save on the same database
    // cannot slip in between the reading below and the commit.
    auto transaction = sqlite::Transaction::begin(context.connection, sqlite::Transaction::Mode::Immediate);
    if (!transaction) return std::unexpected(DataError(transaction.error()));
    Structure current = TRY(read_structure(root, input.locale, warnings));
    // read_structure skips damaged files with a warning, which is not enough before a save: the
    // old volume files are replaced or deleted, and nodes in a skipped file would be lost. This
    // strict pass stops at the first such file.
    TRY(read_volumes(root));
    // The hash is compared with what is on disk now, inside the transaction. Without an expected
    // hash the save goes ahead whatever is stored.
    if (input.expected_content_hash && TRY(content_hash(current.nodes)) != *input.expected_content_hash)
      return fail(std::string(kSaveConflict));
    // The given nodes are compared as they came, before normalisation, so another order or other
    // sortOrder values count as a change. Nodes that differ in updatedAt alone do not: the
    // revision stays and no file is touched.
    if (items_to_json(current.nodes) == items_to_json(input.nodes)) {
      if (auto committed = transaction->commit(); !committed) return std::unexpected(DataError(committed.error()));
      result = std::move(current);
      return {};
    }
    // Keeps revision + 1 within the range that read_state_file accepts.
    if (current.revision >= kMaxSafeInteger) return fail(std::string(kRevisionExhausted));
    int64_t now = TRY(now_millis());
    std::vector<json::Value> objects;
    objects.reserve(input.nodes.size());
    for (const OutlineNode& node : input.nodes) {
      json::Value object = node_to_json(node);
      // Each timestamp is treated by itself: with createdAt 0 and updatedAt 1700, createdAt
      // becomes now and 1700 stays.
      if (is_zero(node.created_at)) (*object.as_object())["createdAt"] = json::Value(static_cast<long long>(now));
      if (is_zero(node.updated_at)) (*object.as_object())["updatedAt"] = json::Value(static_cast<long long>(now));
      objects.push_back(std::move(object));
    }
    Structure next;
    next.revision = current.revision + 1;
    next.updated_at = json::Value(static_cast<long long>(now));
    // Strict, so a chapter below another chapter is refused instead of being moved up to the
    // volume.
    next.nodes = TRY(validate_structure(objects, input.locale, true));
    TRY(save(root, next, pub));
    // The binding has to come after the files are queued and before the commit, while the
    // transaction is still open.
    TRY(pub.bind_database(context.connection.get()));
    if (auto committed = transaction->commit(); !committed) return std::unexpected(DataError(committed.error()));
    result = std::move(next);
    changed = true;
    return {};
  }
};

}  // namespace

decode::DecodeResult<std::any> decode_outline_structure_input(size_t index, const json::Value* input) {
  // The position in this table is the operation index and has to match the cases below; the text
  // is what a refusal names as the expected type.
  static constexpr std::string_view kExpected[] = {"struct Read", "struct Save", "struct HistoryAssert",
                                                   "struct Locate", "struct ParseVolumes"};
  if (input == nullptr) return decode::refuse(decode::missing_input());
  // Inputs come as objects only (a node may still be given as an array of its fields).
  if (index < std::size(kExpected) && !input->is_object())
    return decode::refuse(decode::invalid_type(*input, kExpected[index]));
  switch (index) {
    case 0: return decode::as_any(decode::from_value<ReadInput>(*input));
    case 1: return decode::as_any(decode::from_value<SaveInput>(*input));
    case 2: return decode::as_any(decode::from_value<HistoryAssertInput>(*input));
    case 3: return decode::as_any(decode::from_value<LocateInput>(*input));
    case 4: return decode::as_any(decode::from_value<ParseVolumesInput>(*input));
    // An index outside the table is not refused here; the caller gets an empty std::any.
    default: return std::any();
  }
}

std::vector<json::Value> items_to_json(const std::vector<OutlineNode>& nodes) {
  std::vector<json::Value> out = nodes_to_json(nodes);
  for (json::Value& v : out) v.as_object()->shift_remove("updatedAt");
  return out;
}

// Gives one entry per raw text at the same index, so callers can pair them up: an object with
// nodes, an object with errorCode, or null for a text that is no volume file. One broken text does
// not stop the others.
json::Value parse_volumes(const ParseVolumesInput& input) {
  json::Array out;
  out.reserve(input.raws.size());
  for (const std::string& raw : input.raws) {
    auto parsed = parse_volume_text(raw);
    if (!parsed) {
      json::Object error;
      error.insert("errorCode", json::Value(parsed.error().error_code));
      out.push_back(json::Value(std::move(error)));
      continue;
    }
    if (!*parsed) {
      out.push_back(json::Value(nullptr));
      continue;
    }
    json::Array nodes;
    for (const ParsedEntry& entry : **parsed) {
      json::Object n;
      n.insert("id", json::Value(entry.node.id));
      n.insert("title", json::Value(entry.node.title));
      n.insert("summary", nullable(entry.node.summary));
      n.insert("linkedChapterId", nullable(entry.node.linked_chapter_id));
      n.insert("number", nullable(entry.number));
      nodes.push_back(json::Value(std::move(n)));
    }
    json::Object o;
    o.insert("nodes", json::Value(std::move(nodes)));
    out.push_back(json::Value(std::move(o)));
  }
  return json::Value(std::move(out));
}

Result<json::Value> read(const std::string& root, const std::string& locale) {
  std::vector<source::Warning> warnings;
  Structure structure = TRY(read_structure(root, locale, warnings));
  return reply(TRY(structure_to_json(root, structure)), false, warnings);
}

// Checks without writing that the given nodes are already in normal form and that the folder could
// take a save; success is null.
Result<json::Value> history_assert(const std::string& root, const HistoryAssertInput& input) {
  std::vector<json::Value> given = nodes_to_json(input.nodes);
  std::vector<OutlineNode> canonical = TRY(validate_structure(given, input.locale, false));
  // Normalising has to leave the list as it is, order included. Siblings with sortOrder 0 and 2
  // come back as 0 and 1, so such a list is refused.
  if (nodes_to_json(canonical) != given) return fail(std::string(error_codes::kProjectFileDamaged));
  TRY(read_volumes(root));
  std::string folder = TRY(outline_folder(root));
  if (!TRY(check_outline_dir(folder))) return json::Value(nullptr);
  auto state = TRY(read_state_file(folder));
  if (state && state->revision >= kMaxSafeInteger) return fail(std::string(kRevisionExhausted));
  return json::Value(nullptr);
}

// Finds the file of a volume by its id. The answer has a null fileName when the folder is missing
// or no file matches.
Result<json::Value> locate(const std::string& root, const std::string& id) {
  auto answer = [](std::optional<std::string> name) {
    json::Object o;
    o.insert("fileName", nullable(name));
    return json::Value(std::move(o));
  };
  std::string folder = TRY(outline_folder(root));
  if (!TRY(check_outline_dir(folder))) return answer(std::nullopt);
  for (const std::string& path : TRY(list_outline_files(folder))) {
    auto bytes = TRY(file_write::read_file_limited(path, std::nullopt));
    if (!bytes || bytes->bytes.find(kVolumeMarkerText) == std::string::npos) continue;
    // A file that is not valid UTF-8 or does not parse is passed over, so one damaged volume does
    // not hide the others; a failed read still ends the search.
    if (!utf8::is_valid(bytes->bytes)) continue;
    auto nodes = parse_volume_file(bytes->bytes);
    if (!nodes || !*nodes || (*nodes)->empty()) continue;
    // Only the first node of a file is compared, so the id of a later node in the file is not
    // found.
    if ((*nodes)->front().id == id) {
      std::string name;
      utf8::append_lossy(name, std::filesystem::path(path).filename().string());
      return answer(name);
    }
  }
  return answer(std::nullopt);
}

Result<json::Value> execute(const std::string& root, const source::NestedAction& action) {
  if (action.name == "read") return read(root, TRY(source::input_of<ReadInput>(action)).locale);
  if (action.name == "historyAssert") return history_assert(root, TRY(source::input_of<HistoryAssertInput>(action)));
  if (action.name == "locate") return locate(root, TRY(source::input_of<LocateInput>(action)).id);
  if (action.name == "parseVolumes") return parse_volumes(TRY(source::input_of<ParseVolumesInput>(action)));
  return fail(std::string(kInvalidOperation));
}

Result<json::Value> save_with_context(ProjectContext& context, const SaveInput& input) {
  if (!context.root) return fail(std::string(error_codes::kProjectScopeRequired));
  const std::string& root = *context.root;
  std::string folder = TRY(outline_folder(root));
  // Opened on the parent folder, because the outline folder itself may not exist until the save
  // creates it.
  auto pub = TRY(publication::Publication::open(std::filesystem::path(folder).parent_path()));
  std::vector<source::Warning> warnings;
  SaveRun run{context, input, pub, warnings, {}, false};
  if (auto done = run.run(); !done) {
    DataError failure = std::move(done).error();
    // The files go back to the state at opening first, and a journal that was started is dropped
    // only if that worked.
    auto undone = pub.rollback_to(pub.opening_savepoint());
    if (undone && pub.journal_started) undone = pub.discard();
    if (!undone) {
      // When undoing fails too, that failure becomes the main error and the one that stopped the
      // save is kept under operationError.
      json::Object details;
      details.insert("operationError", failure.to_value());
      return fail(DataError::rewrap(kRecoveryFailed, std::move(undone).error()).with_details(json::Value(std::move(details))));
    }
    return fail(std::move(failure));
  }
  // Reached only after the commit. The publication is moved away here, so run.pub must not be used
  // from now on; run.result stays valid.
  for (std::string& text : TRY(publication::Publication::release_database_row(std::move(pub), context.connection.get())))
    warnings.push_back({std::move(text), [&] {
                          std::string path;
                          utf8::append_lossy(path, folder);
                          return path;
                        }()});
  return reply(TRY(structure_to_json(root, run.result)), run.changed, warnings);
}

}  // namespace data::outline
