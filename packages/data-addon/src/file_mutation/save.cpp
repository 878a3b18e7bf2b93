// saveDocument: the document found by id, an outdated save refused as data, the patch and
// content applied (a repeated title line dropped), nothing written when nothing changed, the
// rest handed to writeDocument; a failure after the commit says so.
#include "file_mutation/save.h"

#include "base/json_equal.h"
#include "base/shared_names.h"
#include "file_mutation/document_by_id.h"
#include "file_mutation/file_mutation.h"
#include "file_mutation/section_paths.h"
#include "file_mutation/observe.h"
#include "file_mutation/section_cache.h"
#include "file_mutation/write_services.h"
#include "file_mutation/write.h"
#include "formats/html_markdown.h"
#include "formats/markdown.h"
#include "formats/text.h"
#include "session/family_registry.h"

namespace data::file_mutation {
namespace {

// The largest integer up to which a double holds each whole number exactly (2^53 - 1).
// save_document refuses an expected update time above it.
constexpr uint64_t kMaxSafeInteger = 9007199254740991ULL;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Null passes, so a patch may set the colour to null. Otherwise only "#" and six hex digits of
// either case do: "#1a2B3c" passes, "#abc" fails on its size.
bool is_color_value(const json::Value& value) {
  if (value.is_null()) return true;
  const std::string* text = value.as_string();
  if (text == nullptr || text->size() != 7 || (*text)[0] != '#') return false;
  for (size_t i = 1; i < 7; ++i)
    if (!is_hex((*text)[i])) return false;
  return true;
}

// Blank lines ([\t ]*\r?\n) from `at`; returns the position after them.
size_t skip_blank_lines(std::string_view s, size_t at) {
  // `at` moves only once a line end is found, so the indentation of the first line with text is
  // kept: for "  \n\t\n  text" the result is 5, before the two spaces. Trailing spaces without a
  // line end are not skipped either.
  for (;;) {
    size_t i = at;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i < s.size() && s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
    if (i < s.size() && s[i] == '\n') {
      at = i + 1;
      continue;
    }
    return at;
  }
}

// An existing member is assigned where it stands, so a patched field keeps its place among the
// others.
void set_member(json::Object& object, std::string key, json::Value value) {
  if (json::Value* existing = object.find(key)) *existing = std::move(value);
  else object.insert(std::move(key), std::move(value));
}

// A refusal the caller receives as data, {"result": {"ok": false, "errorCode": code}}, in contrast
// to fail(), which makes the whole call an error.
json::Value failed_result(std::string_view code) {
  json::Object result;
  result.insert("ok", false);
  result.insert("errorCode", std::string(code));
  json::Object reply;
  reply.insert("result", json::Value(std::move(result)));
  return json::Value(std::move(reply));
}

}  // namespace

// An absent or null patch passes in every section. Any other patch, even an empty object, is
// accepted for "worldview" alone, and there "color" is the one key allowed.
Result<void> check_meta_patch(std::string_view section, const std::optional<json::Value>& patch) {
  if (!patch || patch->is_null()) return {};
  const json::Object* object = patch->as_object();
  if (object == nullptr || section != "worldview") return fail(std::string(kDocumentFieldsInvalid));
  for (const auto& member : *object)
    if (member.key != "color" || !is_color_value(member.value)) return fail(std::string(kDocumentFieldsInvalid));
  return {};
}

// Returns the body unchanged unless its first non-blank line is a level-one heading equal to
// `title`. With title "Dawn", "\n# Dawn \n\nText" becomes "Text".
std::string strip_repeated_title(std::string_view body, std::string_view title) {
  // ^(?:[\t ]*\r?\n)*[\t ]{0,3}#[\t ]+([^\r\n]+?)[\t ]*(?:\r?\n|$)
  size_t i = skip_blank_lines(body, 0);
  size_t indent = 0;
  while (i < body.size() && (body[i] == ' ' || body[i] == '\t') && indent < 3) ++i, ++indent;
  // At most three characters of indentation were skipped, so with a fourth this sees a blank
  // instead of "#" and the line stays.
  if (i >= body.size() || body[i] != '#') return std::string(body);
  ++i;
  // "## Dawn" and "#Dawn" both stop here: a blank must follow the single "#".
  if (i >= body.size() || (body[i] != ' ' && body[i] != '\t')) return std::string(body);
  while (i < body.size() && (body[i] == ' ' || body[i] == '\t')) ++i;
  size_t line_end = body.find_first_of("\r\n", i);
  if (line_end == std::string_view::npos) line_end = body.size();
  size_t end = line_end;
  if (end < body.size() && body[end] == '\r') {
    // "\r" not followed by "\n" cannot end the match: the heading text stops at "\r".
    if (end + 1 >= body.size() || body[end + 1] != '\n') return std::string(body);
    end += 2;
  } else if (end < body.size()) {
    end += 1;
  }
  std::string_view heading = body.substr(i, line_end - i);
  while (!heading.empty() && (heading.back() == ' ' || heading.back() == '\t')) heading.remove_suffix(1);
  if (heading.empty()) return std::string(body);
  if (text::trim(heading) != text::trim(title)) return std::string(body);
  // The blank lines after the heading go with it, but the indentation of the first line of text
  // stays.
  size_t rest = skip_blank_lines(body, end);
  return std::string(body.substr(rest));
}

// Works out the whole document as it would stand after the save, without writing anything.
// save_document compares the outcome with the current document and hands it to the write.
Result<AppliedContent> apply_content(const Content& content, const LocatedDocument& current,
                                     std::string_view document_id, const std::optional<json::Value>& patch) {
  AppliedContent out;
  if (const auto* html = std::get_if<Content::Html>(&content.value)) {
    auto [title, rest] = TRY(html_markdown::split_h1_title(html->html, current.title));
    out.title = std::move(title);
    out.body = TRY(html_markdown::html_to_markdown(rest));
  } else {
    const auto& md = std::get<Content::Markdown>(content.value);
    out.title = md.title ? *md.title : current.title;
    if (md.markdown) {
      // The heading is compared with the title before this save: when "Dawn" is renamed "Dusk", a
      // leading "# Dawn" is dropped and a leading "# Dusk" stays.
      out.body = md.strip_repeated_title.value_or(false) ? strip_repeated_title(*md.markdown, current.title)
                                                         : *md.markdown;
    } else {
      // Content without markdown, such as a change of title alone, keeps the body as it is.
      out.body = current.markdown;
    }
  }
  // Rendered once: the word count is taken from it here, and the write receives the same object
  // through a shared pointer.
  auto rendered = std::make_shared<markdown::RenderedText>(TRY(markdown::render_text(out.body)));
  out.word_count = rendered->word_count;
  out.rendered = std::move(rendered);
  out.content_size = utf8::scalar_count(out.body);
  // Starts from the current fields so that those the patch does not name survive. The id is set
  // before the patch is laid over them; check_meta_patch has already limited what the patch can
  // hold.
  json::Object fm = current.frontmatter.is_object() ? *current.frontmatter.as_object() : json::Object();
  set_member(fm, "id", json::Value(std::string(document_id)));
  if (patch && patch->is_object())
    for (const auto& member : *patch->as_object()) set_member(fm, member.key, member.value);
  out.front_matter = json::Value(std::move(fm));
  return out;
}

// HTML content never counts as unchanged, so such a save goes on to the write even when it
// converts to the same markdown.
bool content_unchanged(const Content& content, const AppliedContent& applied, const LocatedDocument& current) {
  return std::holds_alternative<Content::Markdown>(content.value) && applied.title == current.title &&
         applied.body == current.markdown && json_equal(applied.front_matter, current.frontmatter);
}

Result<json::Value> save_document(ProjectContext& context, const std::string& root, const SaveDocumentInput& input) {
  OneSaveScope reused_across_steps(root);
  // Called for its check alone: an unusable section ends the save before anything is looked up.
  TRY(section_folder(input.section));
  if (input.expected_updated_at && *input.expected_updated_at > kMaxSafeInteger)
    return fail(std::string(error_codes::kInvalidRequest));
  TRY(check_meta_patch(input.section, input.meta_patch));

  // The document through its cache row, confirmed by the id in its file (after a section sync
  // when the cache does not know it yet or names a file that no longer holds it).
  auto found = TRY(locate_by_id(context, root, input.section, input.document_id, input.locale));
  if (!found) return failed_result(kNotFound);
  const LocatedDocument& current = found->document;
  const CacheRow& row = found->row;
  // A negative time cast to unsigned would become huge and make a save checked by time look
  // outdated, so it counts as 0.
  uint64_t row_updated = row.updated_at > 0 ? static_cast<uint64_t>(row.updated_at) : 0;
  uint64_t current_updated = std::max(current.updated_at, row_updated);

  // A non-empty expected hash decides alone and the time is then ignored. Without one, only a
  // strictly later time conflicts: expected 1000 against current 1000 passes, 1001 does not. With
  // neither given, there is no check.
  bool conflict = false;
  if (input.expected_content_hash && !input.expected_content_hash->empty())
    conflict = *input.expected_content_hash != current.hash;
  else if (input.expected_updated_at)
    conflict = current_updated > *input.expected_updated_at;
  if (conflict) {
    json::Value reply = failed_result(kSaveConflict);
    reply.as_object()->find("result")->as_object()->insert("currentUpdatedAt", current_updated);
    return reply;
  }

  AppliedContent applied = TRY(apply_content(input.content, current, input.document_id, input.meta_patch));
  // Filled in as for a save that changes nothing. After a write, the members that differ are
  // replaced through find(), which relies on their having been inserted here.
  json::Object result;
  result.insert("ok", true);
  result.insert("chapterId", input.document_id);
  result.insert("title", applied.title);
  result.insert("filename", current.relative_path);
  result.insert("wordCount", applied.word_count);
  result.insert("updatedAt", current.updated_at);
  result.insert("contentHash", current.hash);
  result.insert("bodyHash", current.body_hash);
  result.insert("contentSize", applied.content_size);
  result.insert("changed", false);
  if (content_unchanged(input.content, applied, current)) {
    json::Object reply;
    reply.insert("result", json::Value(std::move(result)));
    return json::Value(std::move(reply));
  }

  WriteDocumentInput write;
  write.section = input.section;
  write.old_relative_path = current.relative_path;
  write.previous_title = current.title;
  write.title = applied.title;
  write.markdown = applied.body;
  write.frontmatter = applied.front_matter;
  // The hash of the text just read, not the one the caller sent, so the write is tied to the
  // document this save was worked out from.
  write.expected_hash = current.hash;
  write.locale = input.locale;
  write.rendered = applied.rendered;
  // A copy, since `current` belongs to `found` and is still read for the reply after the write.
  write.current = std::make_shared<const LocatedDocument>(current);
  auto written = execute(context, write_action(std::move(write)));
  if (!written) {
    DataError error = std::move(written).error();
    // Refers into `error`, so the tests on it must come before `error` is moved.
    const std::string& code = error.error_code;
    if (code == kSaveConflict) return failed_result(kSaveConflict);
    constexpr std::string_view kRecoverySuffix = "_recovery_failed";
    if (code.size() >= 16 && code.ends_with(kRecoverySuffix)) return fail(std::move(error));
    // A failure after the database committed may have left the new document in place: the
    // caller is told so rather than invited to try again as if nothing happened.
    if (error.details && error.details->get("mutationMayHaveOccurred")) return fail(std::move(error));
    // The remaining failures are returned as data, with the full error beside "result" under
    // "writeError".
    json::Value reply = failed_result("write_failed");
    reply.as_object()->insert("writeError", std::move(error).into_value());
    return reply;
  }
  for (std::string_view key : {"filename", "updatedAt", "contentHash", "bodyHash"}) {
    // A key the write did not report becomes null rather than keeping its value from before the
    // save.
    const json::Value* value = written->get(key);
    *result.find(key) = value ? *value : json::Value();
  }
  *result.find("changed") = true;
  json::Object reply;
  reply.insert("result", json::Value(std::move(result)));
  reply.insert("oldRelativePath", current.relative_path);
  // Moved last, once the loop above has copied its values. An unchanged save's reply has neither
  // this member nor "oldRelativePath".
  reply.insert("write", std::move(*written));
  return json::Value(std::move(reply));
}

}  // namespace data::file_mutation
