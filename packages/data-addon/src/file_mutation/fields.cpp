// saveFields (title and meta guarded by what the caller last saw, rendered into the existing
// text and written through writeDocument) and the document record the mutations answer
// with, a character's colour taken from its canvas node.
#include "file_mutation/fields.h"

#include <algorithm>
#include <memory>

#include "base/project_files.h"
#include "base/utf8.h"
#include "file_mutation/document_by_id.h"
#include "file_mutation/field_references.h"
#include "file_mutation/file_mutation.h"
#include "file_mutation/section_paths.h"
#include "file_mutation/chapter_labels.h"
#include "file_mutation/observe.h"
#include "file_mutation/save.h"
#include "file_mutation/section_cache.h"
#include "file_mutation/write.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"
#include "formats/document_content.h"
#include "formats/format_write.h"
#include "formats/text.h"
#include "json/reader.h"

namespace data::file_mutation {
namespace {

// Turns a patch of title and meta keys into a guarded rewrite of one document. save_fields locates
// the document, snapshots the patched fields with fields_of_document and compares that snapshot
// and the hashes with what the caller expects. It then renders the new text and parses it again,
// so the checks, the second snapshot and the answered record all describe the text as it reads
// back. The write goes through execute after all of this, and only when the text differs.
// document_record builds the JSON view from a RecordSource and also looks at the canvas file for a
// character's color.
constexpr std::string_view kFieldsDamaged = "document_fields_damaged";
constexpr std::string_view kImageTarget = "invalid_image_target";
constexpr std::string_view kImageAsset = "invalid_image_asset";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Judges a value read from a document's front matter, where null stands for an absent member and
// passes under any key. A value that is not null passes only under the five keys named here, so an
// unknown key is refused as soon as the document has something stored for it.
bool meta_value_valid(std::string_view key, const json::Value& value) {
  if (value.is_null()) return true;
  if (key == "size") {
    std::optional<double> n = value.as_f64();
    // Whole numbers from 20 to 160, both ends included. 42.5 is cut to 42 by the cast, no longer
    // equals itself and is refused; 42.0 passes.
    return value.is_number() && n && *n == static_cast<double>(static_cast<int64_t>(*n)) && *n >= 20 && *n <= 160;
  }
  const std::string* text = value.as_string();
  if (text == nullptr) return false;
  if (key == "color") {
    // Seven characters, the # and six hex digits in either case: #a1B2c3 passes, the short form
    // #abc does not.
    if (text->size() != 7 || (*text)[0] != '#') return false;
    return std::all_of(text->begin() + 1, text->end(), is_hex);
  }
  if (key == "avatar") return utf8::utf16_length(*text) <= 500;
  if (key == "parentLocation") return utf8::utf16_length(*text) <= 64;
  return false;
}

// A missing member, a stored null and a value that is not an object all come out as the same null,
// so callers need no case of their own for them.
json::Value member_or_null(const json::Value& object, std::string_view key) {
  const json::Value* value = object.is_object() ? object.get(key) : nullptr;
  return value ? *value : json::Value();
}

// The "color" of a character from the character canvas, when the canvas has a node for it.
Result<void> apply_canvas_color(std::string_view root, json::Object& record, std::string_view id) {
  std::string path = TRY(resolve_project_relative_path(root, project_files::kCharacterCanvasFile, false));
  auto file = read_document_file(path);
  if (!file) {
    // A damaged canvas file costs only the color, not the whole record; any other read failure is
    // passed on.
    if (file.error().error_code == error_codes::kProjectFileDamaged) return {};
    return fail(std::move(file).error());
  }
  if (!*file) return {};
  auto canvas = json::parse((*file)->text);
  if (!canvas) return {};  // a damaged canvas counts as none
  const json::Value* nodes = canvas->get("nodes");
  const json::Value* node = nodes ? nodes->get(id) : nullptr;
  const json::Value* color = node ? node->get("color") : nullptr;
  // Without a node or a color member the record keeps the color it came with, which is null for a
  // character.
  if (color == nullptr) return {};
  const std::string* text = color->as_string();
  // A color that is not a string, or is blank after trimming, is stored as null. The assignment
  // writes through the found member, so the record must already have one named color.
  std::string_view trimmed = text ? text::trim(*text) : std::string_view();
  *record.find("color") = trimmed.empty() ? json::Value() : json::Value(std::string(trimmed));
  return {};
}

}  // namespace

// The patch only selects what is looked up; its own values are not read here. With size 80 and a
// color in the patch and a front matter holding just size 60, meta becomes color null, size 60.
// Called before and after rendering, this gives two snapshots of the same shape.
Result<json::Value> fields_of_document(const Fields& patch, const std::string& title, const json::Value& front_matter) {
  json::Object snapshot;
  if (patch.title) {
    if (text::trim(title).empty()) return fail(std::string(kFieldsDamaged));
    snapshot.insert("title", title);
  }
  if (patch.meta) {
    const json::Object* meta = patch.meta->as_object();
    // A meta patch that is no object is the request's error and gets another code than a bad value
    // found in the document.
    if (meta == nullptr) return fail(std::string(kDocumentFieldsInvalid));
    std::vector<std::string> keys;
    for (const auto& member : *meta) keys.push_back(member.key);
    std::sort(keys.begin(), keys.end());
    json::Object values;
    for (const std::string& key : keys) {
      json::Value value = member_or_null(front_matter, key);
      // In the snapshot taken after rendering, this same test refuses a patched value that is out
      // of range, such as a size of 200 read back from the new text.
      if (!meta_value_valid(key, value)) return fail(std::string(kFieldsDamaged));
      values.insert(key, std::move(value));
    }
    snapshot.insert("meta", json::Value(std::move(values)));
  }
  return json::Value(std::move(snapshot));
}

// Builds an object of the snapshot's shape from the expected fields and compares the two whole. An
// expectation that covers other parts than the patch, say title and meta against a title-only
// snapshot, therefore counts as a difference.
bool fields_differ(const json::Value& snapshot, const Fields& expected) {
  json::Object wanted;
  if (expected.title) wanted.insert("title", *expected.title);
  if (expected.meta) wanted.insert("meta", *expected.meta);
  return !(json::Value(std::move(wanted)) == snapshot);
}

Result<json::Value> document_record(std::string_view root, std::string_view section, const RecordSource& document,
                                    std::string_view id, double sort_order,
                                    const std::optional<std::string>& volume_path) {
  // Called for its error alone: a section without a cache table is refused before anything is
  // built.
  TRY(cache_table_for_section(section));
  const json::Value& fm = document.front_matter;
  json::Object record;
  record.insert("id", std::string(id));
  record.insert("parentId", json::Value());
  record.insert("title", document.title);
  record.insert("contentHtml", document.html);
  record.insert("plainText", document.plain_text);
  record.insert("contentHash", document.hash);
  record.insert("bodyHash", document.body_hash);
  record.insert("wordCount", document.word_count);
  record.insert("sortOrder", sort_order);
  record.insert("volumePath", volume_path ? json::Value(*volume_path) : json::Value());
  record.insert("updatedAt", document.updated_at);
  // Members that do not apply to the section are inserted as null rather than left out, so each
  // record has the same members whatever its section.
  record.insert("anchorBeatId", section == "chapters" ? member_or_null(fm, "anchorBeatId") : json::Value());
  bool pictured = section == "scene" || section == "characters";
  record.insert("avatar", pictured ? member_or_null(fm, "avatar") : json::Value());
  record.insert("color", section == "scene" || section == "worldview" ? member_or_null(fm, "color") : json::Value());
  record.insert("relationships", json::Value::array());
  record.insert("parentLocation", section == "scene" ? member_or_null(fm, "parentLocation") : json::Value());
  record.insert("size", section == "scene" ? member_or_null(fm, "size") : json::Value());
  json::Object historical;
  // These members are copied for every section, unlike the ones above. A list that is missing or
  // null becomes an empty array; a value of another type stays as it is.
  for (std::string_view key : {"avatar", "oneliner", "body", "status", "anchorBeatId", "tags", "color", "icon", "role",
                               "aliases", "gender", "birthStoryDate", "age", "faction", "relationships", "category",
                               "mapImage", "parentLocation", "size", "pinX", "pinY", "properties"}) {
    // The member named body is filled from the front matter's summary, not from the document's
    // text.
    json::Value value = member_or_null(fm, key == "body" ? std::string_view("summary") : key);
    bool list = key == "tags" || key == "aliases" || key == "relationships" || key == "properties";
    if (list && value.is_null()) value = json::Value::array();
    historical.insert(std::string(key), std::move(value));
  }
  record.insert("historicalMeta", json::Value(std::move(historical)));
  // Must come after color was inserted, since the function assigns to the existing member. Only
  // the top-level color changes; historicalMeta keeps the front matter's.
  if (section == "characters") TRY(apply_canvas_color(root, record, id));
  return json::Value(std::move(record));
}

Result<json::Value> save_fields(ProjectContext& context, const std::string& root, const SaveFieldsInput& input) {
  auto found = TRY(locate_by_id(context, root, input.section, input.document_id, input.locale));
  if (!found) return fail(std::string(kNotFound));
  const LocatedDocument& current = found->document;

  json::Value before = TRY(fields_of_document(input.fields, current.title, current.frontmatter));
  // This guard sees only the patched fields, so a change to some other field passes it. The
  // content hash below is compared on its own, and a caller may send either guard, both or
  // neither.
  if (input.expected_fields && fields_differ(before, *input.expected_fields)) return fail(std::string(kSaveConflict));
  if (input.expected_content_hash && *input.expected_content_hash != current.hash)
    return fail(std::string(kSaveConflict));
  // An expected image hash makes sense only with a patch that names an avatar, so a missing, empty
  // or non-string avatar is refused, as is a section other than scene and characters.
  if (input.expected_asset_hash) {
    const json::Value* avatar = input.fields.meta ? input.fields.meta->get("avatar") : nullptr;
    const std::string* name = avatar ? avatar->as_string() : nullptr;
    if (name == nullptr || name->empty()) return fail(std::string(kImageTarget));
    if (input.section != "scene" && input.section != "characters") return fail(std::string(kImageTarget));
    std::string relative = TRY(section_folder(input.section)) + "/" + *name;
    // A name written as img\a.png becomes img/a.png, so the path is resolved with one kind of
    // separator.
    std::replace(relative.begin(), relative.end(), '\\', '/');
    auto path = resolve_project_relative_path(root, relative, false);
    if (!path) return fail(DataError::rewrap(kImageAsset, std::move(path).error()));
    auto bytes = TRY(file_write::read_file_limited(*path, std::nullopt));
    if (!bytes) return fail(std::string(kImageAsset));
    // The caller's hash must carry the sha256: prefix; the bare hex digits do not match.
    if ("sha256:" + sha256_hex(bytes->bytes) != *input.expected_asset_hash)
      return fail(std::string("image_asset_conflict"));
  }
  // Stays unset for a patch without a title, and the renderer then gets no heading.
  std::optional<std::string> heading;
  if (input.fields.title) heading = chapter_heading(root, current.frontmatter, *input.fields.title);
  auto rendered = TRY(format_write::render_document(
      current.raw, input.document_id, heading ? std::optional<std::string_view>(*heading) : std::nullopt,
      input.fields.meta ? &*input.fields.meta : nullptr));
  if (!rendered) return fail(std::string(kFieldsDamaged));
  const std::string& text = *rendered;
  // Compares whole texts, so a patch that renders to the text already there writes nothing and the
  // record keeps its old updatedAt.
  const bool changed = text != current.raw;
  markdown::DocumentContent parsed = TRY(markdown::parse_document_with_text(text));
  TRY(check_field_references(context.connection, root, input.section, parsed.fields, &current.frontmatter,
                             input.document_id));
  // Taken from the parsed new text before the write, so a value that does not pass stops the save
  // while the file is still as it was.
  json::Value after = TRY(fields_of_document(input.fields, parsed.title, parsed.fields));

  // The values follow the member order of RecordSource. The first five are all strings, so two of
  // them swapped would still compile. updated_at is the old time until the write answers with a
  // new one.
  RecordSource source{parsed.title,
                      parsed.html,
                      parsed.plain_text,
                      sha256_hex(text),
                      title_body_hash(parsed.title, parsed.markdown),
                      parsed.word_count,
                      current.updated_at,
                      parsed.fields};
  double sort_order = 0;
  {
    std::string_view table = TRY(cache_table_for_section(input.section));
    // A table name cannot be bound as a parameter, so it is joined into the statement from
    // cache_table_for_section, while the id is bound. With no row for the id, or a value that is
    // not a number, the sort order is 0.
    auto st = TRY(context.connection.prepare("SELECT sort_order FROM " + std::string(table) + " WHERE id=?"));
    TRY(sqlite::bind_values(st, {SqlValue(input.document_id)}));
    auto rows = TRY(sqlite::collect_rows(st, [](const sqlite::Statement& s) -> sqlite::SqlResult<double> {
      SqlValue v = s.column_value(0);
      if (auto* d = std::get_if<double>(&v)) return *d;
      if (auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
      return 0.0;
    }));
    if (!rows.empty()) sort_order = rows.front();
  }
  // Built ahead of the write, so a failure here, for example an unreadable canvas, leaves the
  // document unwritten.
  json::Value chapter =
      TRY(document_record(root, input.section, source, input.document_id, sort_order, current.volume_path));

  std::optional<json::Value> written;
  if (changed) {
    WriteDocumentInput write;
    write.section = input.section;
    write.old_relative_path = found->row.filename;
    write.previous_title = current.title;
    write.title = parsed.title;
    write.markdown = parsed.markdown;
    write.frontmatter = parsed.fields;
    // The rendered text itself is written, so the hash answered is the hash of this file.
    write.source_markdown = text;
    // The hash of the version located at the start, not the caller's expected_content_hash, which
    // may be absent.
    write.expected_hash = current.hash;
    write.locale = input.locale;
    write.rendered = std::make_shared<const markdown::RenderedText>(
        markdown::RenderedText{parsed.html, parsed.plain_text, parsed.word_count, std::nullopt});
    written = TRY(execute(context, write_action(std::move(write))));
    // The record was built before the write, so these two members are replaced by what the write
    // answered; one missing from the answer keeps its earlier value.
    for (std::string_view key : {"updatedAt", "contentHash"})
      if (const json::Value* value = written->get(key)) *chapter.as_object()->find(key) = *value;
  }
  // Counts Unicode scalar values of the body, neither bytes nor UTF-16 units: an emoji of one code
  // point counts as 1.
  const uint64_t content_size = utf8::scalar_count(parsed.markdown);

  json::Object result;
  result.insert("ok", true);
  result.insert("changed", changed);
  result.insert("before", std::move(before));
  result.insert("after", std::move(after));
  result.insert("beforeContentHash", current.hash);
  result.insert("afterContentHash", written ? *written->get("contentHash") : json::Value(sha256_hex(text)));
  result.insert("chapter", std::move(chapter));
  result.insert("contentSize", content_size);
  json::Object reply;
  reply.insert("result", json::Value(std::move(result)));
  reply.insert("oldRelativePath", found->row.filename);
  // Moves the write's answer away, so it has to follow the contentHash read above. A save that
  // changed nothing has no write member.
  if (written) reply.insert("write", std::move(*written));
  return json::Value(std::move(reply));
}

}  // namespace data::file_mutation
