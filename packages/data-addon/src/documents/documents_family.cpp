// The documents action's operations: export, list (the section tree and outline records,
// with body excerpts kept by their text), get, readSource, lookup, checkpointIdentities and
// imageTargets (each section's manifest brought up to date first), and the document record.
#include "documents/documents_family.h"

#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/cancel.h"
#include "base/data_error.h"
#include "base/project_files.h"
#include "base/text_order.h"
#include "documents/document_times.h"
#include "file_write/relative_path.h"
#include "formats/document_file.h"
#include "formats/html_markdown.h"
#include "formats/markdown.h"
#include "formats/text.h"
#include "manifest/manifest_write.h"
#include "manifest/reconcile.h"
#include "sidecar/sidecar.h"

namespace data::documents {

namespace {

// The most paths one export takes; a longer list is refused whole, not cut.
constexpr size_t kExportLimit = 16;
// Measured in UTF-16 units: a body up to this length is rendered whole for its excerpt, a longer
// one is first tried by its opening part.
constexpr size_t kExcerptSource = 4000;
// An excerpt made from the opening part alone is accepted when it is longer than this many UTF-16
// units.
constexpr size_t kExcerptEnough = 120;
constexpr uint64_t kImageTargetLimit = 10000;

// The keys of a record's "historicalMeta". Each appears there even when the front matter lacks it,
// and "body" is filled from the front matter's "summary".
constexpr std::string_view kHistoricalKeys[] = {
    "avatar", "oneliner", "body",  "status", "anchorBeatId", "tags",     "color",          "icon",
    "role",   "aliases",  "gender", "birthStoryDate", "age",  "faction", "relationships",  "category",
    "mapImage", "parentLocation", "size", "pinX", "pinY", "properties"};

// A missing member and an explicit null look the same to the receiver.
json::Value member_or_null(const json::Value& object, std::string_view key) {
  const json::Value* value = object.get(key);
  return value ? *value : json::Value();
}

// Names the document in the two errors about a document's content, replacing whatever details they
// carried. Other errors pass through unchanged.
DataError with_path(DataError error, std::string_view path) {
  if (error.error_code != "document_encoding_invalid" && error.error_code != "document_frontmatter_invalid")
    return error;
  json::Object details;
  details.insert("path", json::Value(std::string(path)));
  error.details = json::Value(std::move(details));
  return error;
}

// The character canvas, or none when it is missing or cannot be read.
Result<std::optional<json::Value>> character_canvas_for(std::string_view project_root, std::string_view section) {
  // Other sections return before any path is resolved, so callers can ask for the canvas without
  // testing the section themselves.
  if (section != "characters") return std::optional<json::Value>();
  std::string path = TRY(resolve_project_relative_path(project_root, project_files::kCharacterCanvasFile, true));
  auto file = document::read_document_file(path);
  if (!file) {
    const std::string& code = file.error().error_code;
    // A canvas that cannot be read counts as none here; the canvas code reports it.
    if (code == "document_encoding_invalid" || code == "document_file_invalid") return std::optional<json::Value>();
    // Errors other than the two above still fail the caller's whole operation.
    return fail(std::move(file).error());
  }
  if (!*file) return std::optional<json::Value>();
  return std::optional<json::Value>(sidecar::read_canvas_sidecar((*file)->text));
}

// Overrides the record's color with the one of the canvas node stored under the record's id, so
// "id" must be in the record before this call. Without a canvas, a matching node or a "color"
// member, the record stays as it was.
void apply_character_canvas_color(json::Object& record, const std::optional<json::Value>& canvas) {
  if (!canvas) return;
  const json::Value* nodes = canvas->get("nodes");
  const json::Value* id = record.find("id");
  if (nodes == nullptr || id == nullptr || !id->as_string()) return;
  const json::Value* node = nodes->get(*id->as_string());
  if (node == nullptr || !node->is_object()) return;
  const json::Value* color = node->get("color");
  if (color == nullptr) return;
  // Starts as null, so a color member that is blank or not a string clears the record's color. For
  // example, "  red " gives "red" and "   " gives null.
  json::Value shown;
  if (const std::string* text = color->as_string()) {
    std::string_view trimmed = text::trim(*text);
    if (!trimmed.empty()) shown = json::Value(std::string(trimmed));
  }
  record["color"] = std::move(shown);
}

json::Value optional_text(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }
// A text column of the cache as listings show it: its text, or null.
json::Value optional_text(const std::optional<json::Value>& value) {
  return value && value->as_string() ? *value : json::Value();
}

// A missing document becomes null instead of being left out, so the reply keeps one element for
// each requested path, in the same positions.
json::Value export_element(const std::optional<document::LocatedDocument>& document) {
  if (!document) return json::Value();
  json::Object parsed;
  parsed.insert("frontmatter", document->parsed.frontmatter);
  parsed.insert("title", json::Value(document->parsed.title));
  parsed.insert("markdown", json::Value(document->parsed.markdown));
  parsed.insert("plainText", json::Value(document->parsed.plain_text));
  parsed.insert("wordCount", json::Value(document->parsed.word_count));
  json::Object out;
  out.insert("relativePath", json::Value(document->facts.relative_path));
  out.insert("parsed", json::Value(std::move(parsed)));
  return json::Value(std::move(out));
}

Result<json::Value> run_export(const ExportInput& input, std::string_view root) {
  if (input.relative_paths.empty() || input.relative_paths.size() > kExportLimit)
    return fail(std::string(error_codes::kLocalDataInvalidInput));
  // Read once and shared by all the documents of the export, so they are timed from the same state
  // of the store.
  document_times::TimesMap times = TRY(document_times::read(root, "chapters"));
  json::Array out;
  for (const std::string& path : input.relative_paths) {
    // Checked before each document, so a canceled export stops between reads.
    TRY(cancel::check_canceled());
    auto document = document::read_project_document(root, path, "chapters", &times);
    // One unreadable document fails the whole export. The requested path is added to the error
    // because the caller sent several.
    if (!document) return fail(with_path(std::move(document).error(), path));
    out.push_back(export_element(*document));
  }
  // Catches a cancellation that arrived while the last document was being read.
  TRY(cancel::check_canceled());
  return json::Value(std::move(out));
}

// `times` is none for an entry without its body excerpt (no file is read).
Result<json::Value> list_entry(const CacheRow& row, std::string_view root, std::string_view section,
                               const document_times::TimesMap* times, const std::optional<json::Value>& canvas,
                               document::FolderPaths* folders) {
  // Every key is added once, so no lookup is needed before each.
  json::Object entry;
  // The eight common keys and the five of a scene make 13, the largest entry built here.
  entry.reserve(14);
  entry.append_new("id", json::Value(row.id));
  entry.append_new("parentId", json::Value());
  entry.append_new("title", json::Value(row.title));
  entry.append_new("wordCount", json::Value(static_cast<long long>(row.word_count)));
  entry.append_new("sortOrder", json::Value(row.sort_order));
  entry.append_new("volumePath", optional_text(row.volume_name));
  entry.append_new("updatedAt", json::Value(static_cast<long long>(row.updated_at)));
  entry.append_new("contentHash", json::Value(row.content_hash));
  // A chapter's excerpt comes from its cache row, so chapters return here without a file read,
  // whether or not excerpts were asked for.
  if (section == "chapters") {
    entry.append_new("bodyExcerpt", optional_text(row.body_excerpt));
    entry.append_new("anchorBeatId", optional_text(row.anchor_beat_id));
    return json::Value(std::move(entry));
  }
  if (times != nullptr) {
    // Only the body is shown: the read takes no times, hashes or birth time.
    auto body = document::read_trimmed_body(root, row.filename, section, folders);
    if (!body) {
      // A document with bad encoding or front matter stays in the listing without "bodyExcerpt",
      // as does one whose file is missing. Other errors fail the listing.
      const std::string& code = body.error().error_code;
      if (code != "document_encoding_invalid" && code != "document_frontmatter_invalid")
        return fail(std::move(body).error());
    } else if (*body) {
      entry.append_new("bodyExcerpt", json::Value(TRY(body_excerpt(**body))));
    }
  }
  if (section == "scene") {
    entry.append_new("avatar", optional_text(row.avatar));
    entry.append_new("color", optional_text(row.color));
    entry.append_new("parentLocation", optional_text(row.parent_location));
    // A cached size that is not an integer is shown as null.
    entry.append_new("size", row.size && row.size->is_integer() ? *row.size : json::Value());
  } else if (section == "worldview") {
    entry.append_new("color", optional_text(row.color));
  } else if (section == "characters") {
    entry.append_new("avatar", optional_text(row.avatar));
    // Must follow the "id" key, which the lookup needs. No "color" was added for characters before
    // this, so the key appears only when the canvas node has one.
    apply_character_canvas_color(entry, canvas);
  }
  return json::Value(std::move(entry));
}

// `folder`/`prefix`/`name` (no prefix: `folder`/`name`) into `out`.
void file_path(std::string_view folder, const std::optional<std::string>& prefix, std::string_view name,
               std::string& out) {
  // Replaces the previous path in the caller's string, so one buffer serves a whole level of
  // files. "characters", "a/b" and "x.md" give "characters/a/b/x.md".
  out.assign(folder);
  out += '/';
  if (prefix) {
    out += *prefix;
    out += '/';
  }
  out += name;
}

// Each record is moved into the tree once (a file listed twice keeps its first place).
Result<json::Array> export_tree(const manifest::Entries& entries, std::string_view folder,
                                const std::optional<std::string>& prefix,
                                std::unordered_map<std::string_view, json::Value>& records,
                                std::unordered_set<std::string>& seen) {
  json::Array out;
  std::string path;  // a file's section-relative path, built in place
  for (const manifest::Node& node : entries) {
    if (node.is_file()) {
      file_path(folder, prefix, node.name, path);
      auto record = records.find(path);
      // A file in the manifest without a cache row is left out of the tree, and a row that no
      // manifest file names is not shown either.
      if (record == records.end()) continue;
      const json::Value* id = record->second.get("id");
      // `seen` is shared by all levels, so of two files with the same id the first in tree order
      // wins, even when they lie in different volumes.
      if (id == nullptr || !id->as_string() || !seen.insert(*id->as_string()).second) continue;
      json::Object chapter;
      chapter.insert("kind", json::Value("chapter"));
      // The record is moved out before its map slot is erased, because the erase ends the
      // iterator's life. With the slot gone, a second mention of the same path finds nothing.
      chapter.insert("chapter", std::move(record->second));
      records.erase(record);
      out.push_back(json::Value(std::move(chapter)));
      continue;
    }
    // The prefix grows by one folder per level: inside "a", a volume "b" is walked with "a/b". The
    // section folder is kept apart and put in front by file_path.
    std::string inner = prefix ? *prefix + "/" + node.name : node.name;
    json::Object volume;
    volume.insert("kind", json::Value("volume"));
    volume.insert("name", json::Value(node.name));
    // A volume is kept even when none of its files has a record; its "items" is then an empty
    // array.
    volume.insert("items", json::Value(TRY(export_tree(node.children, folder, inner, records, seen))));
    out.push_back(json::Value(std::move(volume)));
  }
  return out;
}

// The records of the rows named by the files of `entries`, depth first, as export_tree places
// them: a file's row only at its first place and only while its id was not placed before.
void flatten_outline(const manifest::Entries& entries, std::string_view folder,
                     const std::optional<std::string>& prefix,
                     std::unordered_map<std::string, const OutlineRow*>& rows, std::unordered_set<std::string>& seen,
                     bool with_parent, std::vector<json::Value>& out) {
  std::string path;  // a file's section-relative path, built in place
  for (const manifest::Node& node : entries) {
    if (!node.is_file()) {
      // Nested files land in the same output list at the place of their folder, which gives the
      // depth-first order without volume wrappers.
      flatten_outline(node.children, folder, prefix ? *prefix + "/" + node.name : node.name, rows, seen, with_parent,
                      out);
      continue;
    }
    file_path(folder, prefix, node.name, path);
    auto found = rows.find(path);
    if (found == rows.end()) continue;
    const OutlineRow& row = *found->second;
    // Erased before the id test, unlike in export_tree, yet the outcome is the same: a file
    // refused for its id would be refused again, as ids are not taken out of `seen`.
    rows.erase(found);
    if (!seen.insert(row.id).second) continue;
    json::Object record;
    record.reserve(3);
    record.append_new("id", json::Value(row.id));
    record.append_new("title", json::Value(row.title));
    // For a scene the key is present even without a parent, as null; for other sections it is
    // absent.
    if (with_parent) record.append_new("parentLocation", optional_text(row.parent_location));
    out.push_back(json::Value(std::move(record)));
  }
}

// The cache row turns the id into a file path, and the document is then read from disk. No row or
// no file gives null, not an error. Id, sort order and volume come from the row, the content from
// the file.
Result<json::Value> read_with_cache_row(sqlite::Connection& connection, std::string_view root,
                                        std::string_view section, std::string_view id) {
  auto row = TRY(cache_row_for_id(connection, section, id));
  if (!row) return json::Value();
  auto document = TRY(document::read_document(root, row->filename, section));
  if (!document) return json::Value();
  return document_record_json(root, section, *document, row->id, row->sort_order, row->volume_name);
}

// Returns the document in its full form with the raw text, without anything from the cache row. A
// missing file also ends as null, through the conversion of an empty optional.
Result<json::Value> read_source(sqlite::Connection& connection, std::string_view root, std::string_view section,
                                std::string_view id) {
  auto row = TRY(cache_row_for_id(connection, section, id));
  if (!row) return json::Value();
  return document::located_document_to_value(TRY(document::read_document(root, row->filename, section)));
}

// Pairs the cache row with the light form of the document, so nothing is rendered. Either both
// halves are returned or the whole reply is null.
Result<json::Value> lookup(sqlite::Connection& connection, std::string_view root, std::string_view section,
                           std::string_view id) {
  auto row = TRY(cache_row_for_id(connection, section, id));
  if (!row) return json::Value();
  auto document = TRY(document::read_document_source(root, row->filename, section));
  if (!document) return json::Value();
  json::Object out;
  out.insert("cache", documents::cache_row_to_value(*row));
  out.insert("document", document::located_source_to_value(document));
  return json::Value(std::move(out));
}

// Works from the raw texts in the request and the cache, without opening a project file. An item
// that fails a test is dropped silently, so the reply may be shorter than the input and its
// entries must be matched by section and id, not by position.
Result<json::Value> checkpoint_identities(sqlite::Connection& connection, const CheckpointInput& input) {
  json::Array out;
  for (const CheckpointItem& item : input.items) {
    auto parsed = markdown::parse_document(item.raw);
    if (!parsed) continue;
    if (item.before_raw) {
      auto before = markdown::parse_document(*item.before_raw);
      // Compares the serialized front matter of both texts: an edit to the body alone passes,
      // while a changed field, or an earlier text that cannot be parsed, drops the item.
      if (!before || before->fields.dump() != parsed->fields.dump()) continue;
    }
    const json::Value* id = parsed->fields.get("id");
    if (id == nullptr || !id->as_string() || id->as_string()->empty()) continue;
    // The result is tested instead of passed on with TRY, so a failed lookup drops this item and
    // the others go on.
    auto row = cache_row_for_id(connection, item.section, *id->as_string());
    // The cache must place the id at the very path of the item; a copy of the document under
    // another path is not reported under that id.
    if (!row || !*row || (*row)->filename != item.path) continue;
    json::Object identity;
    identity.insert("section", json::Value(item.section));
    identity.insert("documentId", *id);
    identity.insert("title", json::Value(parsed->title));
    out.push_back(json::Value(std::move(identity)));
  }
  return json::Value(std::move(out));
}

// What one image-targets call carries through all its sections and folders. `times` belongs to one
// section and is reset between them, while `seen` and `count` run on, so ids must be unique across
// the sections of the call.
struct TargetState {
  std::optional<document_times::TimesMap> times;
  std::set<std::string> seen;
  uint64_t count = 0;
  // A failure here is part of a successful reply, unlike an error returned through Result. Walks
  // stop as soon as it is set.
  std::optional<std::string> failure;
};

// Walks the tree depth first and adds one target per file. A problem with a document the user can
// see is written to `state.failure` with a successful return, so callers must check that field as
// well as the Result.
Result<void> collect_image_targets(const manifest::Entries& nodes, std::string_view root, std::string_view section,
                                   std::string_view folder_path, TargetState& state, json::Array& targets) {
  for (const manifest::Node& node : nodes) {
    // Tested before each node, folders included. With a start count of 9999 the first file brings
    // the count to 10000, and a further node then sets the failure; ending at exactly 10000 is
    // accepted.
    if (state.count >= kImageTargetLimit) {
      state.failure = "image_targets_too_large";
      return {};
    }
    std::string path = std::string(folder_path) + "/" + node.name;
    if (!node.is_file()) {
      TRY(collect_image_targets(node.children, root, section, path, state, targets));
      // The recursive call returns success even after a failure, so this check is what stops the
      // outer levels.
      if (state.failure) return {};
      continue;
    }
    // Read at the first file of a section, so a section without files does not touch its times
    // store.
    if (!state.times) state.times = TRY(document_times::read(root, section));
    auto located = document::read_located(root, path, section, &*state.times);
    if (!located) {
      const std::string& code = located.error().error_code;
      // A refused path is reported as a failure in the reply; other read errors end the whole
      // operation.
      if (code == "invalid_project_relative_path" || code == "invalid_project_path_segment") {
        state.failure = code;
        return {};
      }
      return fail(std::move(located).error());
    }
    if (!*located) {
      state.failure = "image_target_unreadable";
      return {};
    }
    const json::Value* id = (*located)->parsed.frontmatter.get("id");
    if (id == nullptr || !id->as_string()) {
      state.failure = "image_target_missing_id";
      return {};
    }
    // Insertion and test are one step: a refused insert means an earlier file, perhaps of another
    // section, already has this id.
    if (!state.seen.insert(*id->as_string()).second) {
      state.failure = "image_target_duplicate_id";
      return {};
    }
    json::Object target;
    target.insert("section", json::Value(std::string(section)));
    target.insert("targetId", *id);
    target.insert("title", json::Value((*located)->parsed.title));
    target.insert("hash", json::Value((*located)->facts.hash));
    target.insert("avatar", member_or_null((*located)->parsed.frontmatter, "avatar"));
    targets.push_back(json::Value(std::move(target)));
    ++state.count;
  }
  return {};
}

// Handles the sections in the order given: reconcile and write the manifest, note its warnings,
// then collect targets from the reconciled tree. On a failure the reply still holds the targets
// and warnings gathered so far.
Result<json::Value> image_targets(std::string_view root, const ImageTargetsInput& input) {
  json::Array targets;
  json::Array manifest_warnings;
  TargetState state;
  // Starting from the caller's count makes the limit apply to a total carried over from outside
  // this call.
  state.count = input.start_count;
  // Moves the arrays out of the enclosing variables, so it may be called once, at the end.
  auto reply = [&]() {
    json::Object out;
    out.insert("coverHash", input.cover_raw ? json::Value(sha256_hex(*input.cover_raw)) : json::Value());
    out.insert("targets", json::Value(std::move(targets)));
    out.insert("manifestWarnings", json::Value(std::move(manifest_warnings)));
    out.insert("failure", state.failure ? json::Value(*state.failure) : json::Value());
    return json::Value(std::move(out));
  };
  for (const std::string& section : input.sections) {
    manifest::ReconcileOutcome outcome =
        TRY(manifest::reconcile_and_write(root, section, manifest::RenameHints{}, false, input.locale));
    json::Array warnings;
    // Each warning text is "<code>:<section>:<detail>"; the record carries the code and the
    // section's manifest path.
    std::string manifest_path = TRY(manifest::section_manifest_path(root, section));
    for (const std::string& text : outcome.warnings) {
      json::Object warning;
      // Without a colon, find gives npos and substr returns the whole text as the code.
      warning.insert("errorCode", json::Value(text.substr(0, text.find(':'))));
      warning.insert("path", json::Value(manifest_path));
      warnings.push_back(json::Value(std::move(warning)));
    }
    json::Object entry;
    entry.insert("section", json::Value(section));
    entry.insert("warnings", json::Value(std::move(warnings)));
    // Added before the targets are collected, so a section that fails still reports its warnings.
    // A section without warnings gets an entry with an empty list.
    manifest_warnings.push_back(json::Value(std::move(entry)));
    std::string_view folder = TRY(document::section_folder(section));
    // Drops the previous section's times; the walk would otherwise reuse them for this section's
    // documents.
    state.times.reset();
    TRY(collect_image_targets(outcome.entries, root, section, folder, state, targets));
    // Sections after the failing one are not reconciled, so their manifests stay untouched by this
    // call.
    if (state.failure) break;
  }
  return reply();
}

}  // namespace

// Turns each run of trim characters into one space and drops them at both ends, so "  a \n b "
// becomes "a b". Other characters are copied byte for byte.
std::string collapse_whitespace(std::string_view text) {
  std::string out;
  bool pending = false;
  size_t i = 0;
  while (i < text.size()) {
    utf8::Decoded d = utf8::decode(text, i);
    if (text::is_trim_char(d.cp)) {
      // A space is noted, not written, and only once some text is out. That drops leading runs; a
      // trailing run is dropped because no character follows to write it.
      pending = !out.empty();
    } else {
      if (pending) out += ' ';
      pending = false;
      out.append(text.substr(i, d.len));
    }
    i += d.len;
  }
  return out;
}

namespace {

// Excerpts computed before, by the exact body text they were computed from (an excerpt is a
// function of that text alone), so that listings read again do not render every body again.
// Bounded: past the limits it starts over.
constexpr size_t kKeptExcerpts = 8192;
constexpr size_t kKeptExcerptBytes = size_t{16} << 20;
// Guards the map and its byte count, which must change together under one lock.
std::mutex excerpts_mutex;
std::unordered_map<std::string, std::string> kept_excerpts;
// The sum of the body and excerpt sizes of the kept entries; the map's own overhead is not
// counted.
size_t kept_excerpt_bytes = 0;

Result<std::string> compute_body_excerpt(std::string_view trimmed_body);

}  // namespace

// Answers from the kept excerpts when the same body was seen before, else computes and keeps the
// result. A failed computation returns before anything is stored, so it is tried again on the next
// call.
Result<std::string> body_excerpt(std::string_view trimmed_body) {
  {
    // The lock is held for the lookup alone, so rendering does not block other threads. Two
    // threads may then compute the same excerpt at once, which costs time but gives equal results.
    std::lock_guard lock(excerpts_mutex);
    if (auto it = kept_excerpts.find(std::string(trimmed_body)); it != kept_excerpts.end()) return it->second;
  }
  std::string excerpt = TRY(compute_body_excerpt(trimmed_body));
  std::lock_guard lock(excerpts_mutex);
  const size_t bytes = trimmed_body.size() + excerpt.size();
  // Clears everything instead of choosing entries to evict: with 8192 kept, the next one computed
  // empties the map and becomes its first entry.
  if (kept_excerpts.size() >= kKeptExcerpts || kept_excerpt_bytes + bytes > kKeptExcerptBytes) {
    kept_excerpts.clear();
    kept_excerpt_bytes = 0;
  }
  // A pair larger than the whole byte limit is returned without being kept. The count grows only
  // when the insert took place, since another thread may have stored the same body meanwhile.
  if (bytes <= kKeptExcerptBytes && kept_excerpts.try_emplace(std::string(trimmed_body), excerpt).second)
    kept_excerpt_bytes += bytes;
  return excerpt;
}

void forget_body_excerpts() {
  std::lock_guard lock(excerpts_mutex);
  kept_excerpts.clear();
  // Must be reset with the map, or the next inserts would reach the byte limit too early.
  kept_excerpt_bytes = 0;
}

namespace {

// Avoids rendering a long body when its first paragraph says enough. The result has no upper
// length: it is the full plain text of whatever part was rendered.
Result<std::string> compute_body_excerpt(std::string_view trimmed_body) {
  // Renders to HTML first and takes the text from that, so Markdown markers do not show up in the
  // excerpt.
  auto shown = [](std::string_view markdown_text) -> Result<std::string> {
    std::string html = TRY(markdown::render_html(markdown_text));
    return collapse_whitespace(TRY(html_markdown::html_to_plain_text(html)));
  };
  if (utf16_len(trimmed_body) <= kExcerptSource) return shown(trimmed_body);
  std::string head = text::truncate_utf16(trimmed_body, kExcerptSource);
  // Cuts at the first blank line within the opening part; without one the whole opening part is
  // used.
  if (size_t blank = head.find("\n\n"); blank != std::string::npos) head.resize(blank);
  std::string excerpt = TRY(shown(head));
  // Example: in a body of 9000 units, a first paragraph showing 300 units is returned as it is,
  // but a 20-unit heading is too short, and the whole body is rendered after all.
  if (utf16_len(excerpt) > kExcerptEnough) return excerpt;
  return shown(trimmed_body);
}

}  // namespace

// Builds the full record of one document. Its top-level keys are the same for every section, with
// null where a field does not apply, whereas list_entry leaves such keys out.
Result<json::Value> document_record_json(std::string_view project_root, std::string_view section,
                                         const document::LocatedDocument& document, std::string_view id,
                                         double sort_order, const std::optional<std::string>& volume_path) {
  // Called for its refusal alone: a section without a cache table fails here, before anything is
  // built.
  TRY(cache_table_for_section(section));
  const json::Value& fm = document.parsed.frontmatter;
  json::Object record;
  record.insert("id", json::Value(std::string(id)));
  record.insert("parentId", json::Value());
  record.insert("title", json::Value(document.parsed.title));
  record.insert("contentHtml", json::Value(document.parsed.html));
  record.insert("plainText", json::Value(document.parsed.plain_text));
  record.insert("contentHash", json::Value(document.facts.hash));
  record.insert("bodyHash", json::Value(document.facts.body_hash));
  record.insert("wordCount", json::Value(document.parsed.word_count));
  record.insert("sortOrder", json::Value(sort_order));
  record.insert("volumePath", optional_text(volume_path));
  record.insert("updatedAt", json::Value(document.facts.updated_at));
  record.insert("anchorBeatId", section == "chapters" ? member_or_null(fm, "anchorBeatId") : json::Value());
  record.insert("avatar", section == "scene" || section == "characters" ? member_or_null(fm, "avatar") : json::Value());
  record.insert("color", section == "scene" || section == "worldview" ? member_or_null(fm, "color") : json::Value());
  // Empty for every document; what the front matter holds under this key is found in
  // "historicalMeta".
  record.insert("relationships", json::Value(json::Array{}));
  record.insert("parentLocation", section == "scene" ? member_or_null(fm, "parentLocation") : json::Value());
  // Passed on with whatever type the front matter has, while list_entry shows integers alone.
  record.insert("size", section == "scene" ? member_or_null(fm, "size") : json::Value());
  json::Object meta;
  for (std::string_view key : kHistoricalKeys) {
    json::Value value = member_or_null(fm, key == "body" ? "summary" : key);
    bool list = key == "tags" || key == "aliases" || key == "relationships" || key == "properties";
    // The four list keys turn a missing or null value into an empty array, so a reader can iterate
    // over them without a null test.
    if (list && value.is_null()) value = json::Value(json::Array{});
    meta.insert(std::string(key), std::move(value));
  }
  record.insert("historicalMeta", json::Value(std::move(meta)));
  // Comes after "id" and "color" are set: the id finds the canvas node, and its color replaces the
  // null put there for characters. The color in "historicalMeta" remains the front matter's.
  auto canvas = TRY(character_canvas_for(project_root, section));
  apply_character_canvas_color(record, canvas);
  return json::Value(std::move(record));
}

namespace {

// The records of export_tree's documents in its order, depth first, without the groups and
// wrappers around them.
void flatten_records(const manifest::Entries& entries, std::string_view folder,
                     const std::optional<std::string>& prefix,
                     std::unordered_map<std::string_view, json::Value>& records, std::unordered_set<std::string>& seen,
                     std::vector<json::Value>& out) {
  std::string path;  // a file's section-relative path, built in place
  for (const manifest::Node& node : entries) {
    if (!node.is_file()) {
      // Passes the same `records` and `seen` down, so the rule that a file or id is placed once
      // holds across folders, as it does in export_tree.
      flatten_records(node.children, folder, prefix ? *prefix + "/" + node.name : node.name, records, seen, out);
      continue;
    }
    file_path(folder, prefix, node.name, path);
    auto record = records.find(path);
    if (record == records.end()) continue;
    const json::Value* id = record->second.get("id");
    if (id == nullptr || !id->as_string() || !seen.insert(*id->as_string()).second) continue;
    // Move first, erase second: erasing would destroy the record that is being handed over.
    out.push_back(std::move(record->second));
    records.erase(record);
  }
}

// The listing's records by file name, with the section's tree they are placed by. The keys
// point into the kept rows, which the caller holds.
struct ListedRecords {
  // Shares ownership of the rows whose file names the keys of `records` view. Releasing it while
  // `records` is still in use would leave those keys dangling.
  std::shared_ptr<const std::vector<CacheRow>> rows;
  std::unordered_map<std::string_view, json::Value> records;
  manifest::Entries tree;
  std::string_view folder;
};

// Gathers everything a listing needs before any placing: rows, canvas, times, entries and the
// reconciled tree. `records` is unordered, so the order of the listing comes from `tree` alone.
Result<ListedRecords> listed_records(sqlite::Connection& connection, std::string_view project_root,
                                     std::string_view section, std::string_view locale, bool excerpts) {
  ListedRecords out;
  out.rows = TRY(kept_section_cache(connection, section));
  const std::vector<CacheRow>& rows = *out.rows;
  auto canvas = TRY(character_canvas_for(project_root, section));
  std::optional<document_times::TimesMap> times;
  // Left empty without excerpts; list_entry then receives a null pointer and takes that as the
  // sign to read no document.
  if (excerpts) times = TRY(document_times::read(project_root, section));
  // Only looked up by file name: a file with two rows keeps the later one.
  out.records.reserve(rows.size());
  // Lives for this one pass, so the folders resolved for one row are reused by the next.
  document::FolderPaths folders(project_root);
  // The reference matters: each map key is a view of the file name inside the shared rows, and a
  // copied row would take its name with it at the end of the round.
  for (const CacheRow& row : rows)
    out.records[row.filename] =
        TRY(list_entry(row, project_root, section, times ? &*times : nullptr, canvas, &folders));
  out.tree = TRY(manifest::read_reconciled(project_root, section, locale, manifest::RenameHints{}));
  out.folder = TRY(document::section_folder(section));
  return out;
}

Result<json::Value> list_tree(sqlite::Connection& connection, std::string_view project_root, std::string_view section,
                              std::string_view locale, bool excerpts) {
  // `listed` must outlive the tree walk, which looks records up by keys that view its rows.
  ListedRecords listed = TRY(listed_records(connection, project_root, section, locale, excerpts));
  std::unordered_set<std::string> seen;
  seen.reserve(listed.records.size());
  return json::Value(TRY(export_tree(listed.tree, listed.folder, std::nullopt, listed.records, seen)));
}

}  // namespace

Result<std::vector<json::Value>> list_section_outline_records(sqlite::Connection& connection,
                                                              std::string_view project_root, std::string_view section,
                                                              std::string_view locale) {
  // The same reads, in the same order, as the outline's (and so the same errors), of the
  // cache's rows only the columns shown.
  const std::shared_ptr<const std::vector<OutlineRow>> kept = TRY(kept_section_outline(connection, section));
  const std::vector<OutlineRow>& rows = *kept;
  // The canvas itself is not used; the call keeps the errors it can give.
  TRY(character_canvas_for(project_root, section));
  // A file with two rows shows the later one, as in the outline.
  std::unordered_map<std::string, const OutlineRow*> by_file;
  by_file.reserve(rows.size());
  // The map points into `rows`, which `kept` holds alive until the function returns.
  for (const OutlineRow& row : rows) by_file[row.filename] = &row;
  manifest::Entries tree = TRY(manifest::read_reconciled(project_root, section, locale, manifest::RenameHints{}));
  std::string_view folder = TRY(document::section_folder(section));
  std::unordered_set<std::string> seen;
  std::vector<json::Value> out;
  out.reserve(by_file.size());
  // The parent location is asked for in the scene section alone.
  flatten_outline(tree, folder, std::nullopt, by_file, seen, section == "scene", out);
  return out;
}

// The nested form, with volumes around their chapters and with body excerpts.
Result<json::Value> list_section_tree(sqlite::Connection& connection, std::string_view project_root,
                                      std::string_view section, std::string_view locale) {
  return list_tree(connection, project_root, section, locale, true);
}

// Reads the same data as list_section_tree and places it by the same rules, but returns the bare
// records in one flat list.
Result<std::vector<json::Value>> list_section_tree_records(sqlite::Connection& connection,
                                                           std::string_view project_root, std::string_view section,
                                                           std::string_view locale) {
  ListedRecords listed = TRY(listed_records(connection, project_root, section, locale, true));
  std::unordered_set<std::string> seen;
  seen.reserve(listed.records.size());
  std::vector<json::Value> out;
  out.reserve(listed.records.size());
  flatten_records(listed.tree, listed.folder, std::nullopt, listed.records, seen, out);
  return out;
}

// The tree without excerpts read from files. Chapters still carry "bodyExcerpt", because theirs
// comes from the cache row.
Result<json::Value> list_section_outline(sqlite::Connection& connection, std::string_view project_root,
                                         std::string_view section, std::string_view locale) {
  return list_tree(connection, project_root, section, locale, false);
}

// The index selects both the input type to decode and, in execute, the operation to run. Adding an
// operation means extending both switches in step.
decode::DecodeResult<Action> decode_documents_action(size_t index, const json::Value& input) {
  Action out;
  out.index = index;
  // Passes a decoding error on unchanged, or stores the input in the action; the generic parameter
  // lets one helper serve every input type.
  auto take = [&](auto decoded) -> decode::DecodeResult<Action> {
    if (!decoded) return std::unexpected(std::move(decoded).error());
    out.input = std::move(*decoded);
    return out;
  };
  switch (index) {
    case 0: return take(decode::from_value<ExportInput>(input));
    case 1: return take(decode::from_value<ListInput>(input));
    // These three share one input type, so the stored index is all that tells them apart later.
    case 2: case 3: case 4: return take(decode::from_value<ByIdInput>(input));
    case 5: return take(decode::from_value<CheckpointInput>(input));
    case 6: return take(decode::from_value<ImageTargetsInput>(input));
    default: return decode::refuse(decode::unknown_variant(std::to_string(index), kOperations));
  }
}

// Expects an action from decode_documents_action: std::get throws when the held input type does
// not match the index.
Result<json::Value> execute(const Action& action, std::string_view project_root, sqlite::Connection& connection) {
  switch (action.index) {
    case 0: return run_export(std::get<ExportInput>(action.input), project_root);
    case 1: {
      const auto& input = std::get<ListInput>(action.input);
      return list_section_tree(connection, project_root, input.section, input.locale);
    }
    case 2: case 3: case 4: {
      const auto& input = std::get<ByIdInput>(action.input);
      if (action.index == 2) return read_with_cache_row(connection, project_root, input.section, input.id);
      if (action.index == 3) return read_source(connection, project_root, input.section, input.id);
      return lookup(connection, project_root, input.section, input.id);
    }
    case 5: return checkpoint_identities(connection, std::get<CheckpointInput>(action.input));
    // Index 6 ends up here, the one value left that the decoder accepts.
    default: return image_targets(project_root, std::get<ImageTargetsInput>(action.input));
  }
}

}  // namespace data::documents
