// The referenceRepair operations: the scan of every reference chapter for visible damage
// (replacement and control characters, blank chapters, repeated chapters) and applyFixes,
// which removes the characters through one reference mutation patch.
#include "reference_repair/repair.h"

#include <unordered_map>
#include <unordered_set>

#include "base/data_error.h"
#include "base/shared_names.h"
#include "formats/text.h"
#include "reference_mutation/mutation.h"
#include "references/reference_list.h"
#include "references/reference_works.h"
#include "session/project_context.h"

namespace data::reference_repair {
namespace {

// These strings appear as "kind" in the scan reply and are hashed into each issue id by new_issue.
// Renaming one changes the ids, so ids from an earlier scan would come back from apply_fixes as
// "stale_scan".
constexpr std::string_view kReplacement = "replacement_character";
constexpr std::string_view kControl = "control_character";
constexpr std::string_view kEmpty = "empty_chapter";
constexpr std::string_view kDuplicate = "duplicate_chapter";

// One character of UTF-8 text at `i`: its code point and byte length (a stray byte counts as
// one character of its own).
std::pair<char32_t, size_t> next_char(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The top bits of the lead byte give the length: 0xE2 >> 4 is 14, so three bytes. A continuation
  // byte such as 0x85 matches no pattern and counts as one.
  size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  // A sequence cut off by the end of the text falls back to one byte, which keeps s[i + k] below
  // in range and lets callers step by `len` without passing the end.
  if (i + len > s.size()) len = 1;
  if (len == 1) return {c, 1};
  // The mask keeps the payload bits of the lead byte, and each further byte adds six. For EF BF BD
  // the mask is 0x0F, and the value grows from 0x0F to 0x3FF to 0xFFFD.
  char32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, len};
}

// "\r" dropped, "\n" shown as U+21B5.
std::string show_line_breaks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Dropping "\r" makes a "\r\n" pair show as a single mark.
    if (c == '\r') continue;
    if (c == '\n') out += "\u21B5";
    else out += c;
  }
  return out;
}

// Kept characters are copied as their original bytes and never re-encoded, so a stray byte that
// `drop` does not match survives unchanged. Both the fixed chapter text and the "after" preview
// are made here.
template <class Pred>
std::string without(std::string_view s, Pred drop) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = next_char(s, i);
    if (!drop(cp)) out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

bool is_replacement(char32_t c) noexcept { return c == 0xFFFD; }

// Builds the issue for one kind in one chapter; scan_chapters calls it at most once per kind and
// chapter, however many characters are affected.
Issue new_issue(const ScannedChapter& chapter, std::string_view kind, uint64_t count, std::string before,
                std::string after) {
  Issue issue;
  // The id depends only on file name, content hash and kind. A rescan of an unchanged chapter
  // therefore yields the same id, which is how apply_fixes finds the selected issues again, while
  // any edit to the content yields a new one.
  issue.id = sha256_hex(chapter.file_name + "\n" + chapter.content_hash + "\n" + std::string(kind));
  issue.kind = std::string(kind);
  // Only the two character kinds can be repaired by deleting characters. apply_fixes relies on
  // this flag to refuse the blank and duplicate kinds.
  issue.auto_fixable = kind == kReplacement || kind == kControl;
  issue.severity = issue.auto_fixable ? "error" : "warning";
  issue.occurrence_count = count;
  issue.file_name = chapter.file_name;
  issue.title = chapter.title;
  // An empty work title is treated like an absent one, so to_value leaves the key out.
  if (chapter.source_work_title && !chapter.source_work_title->empty()) issue.source_work_title = chapter.source_work_title;
  issue.content_hash = chapter.content_hash;
  issue.before_preview = std::move(before);
  issue.after_preview = std::move(after);
  // A duplicated chapter can also have character issues; those do not carry the link to the
  // earlier chapter.
  if (kind == kDuplicate) issue.duplicate_of = chapter.duplicate_of;
  return issue;
}

// Adds one issue covering all hits of a kind, or nothing when there are none. The position of the
// first hit is kept in UTF-16 units, not bytes, because preview_around expects that.
template <class Pred>
void character_issue(const ScannedChapter& chapter, std::string_view kind, Pred is_kind, std::vector<Issue>& out) {
  uint64_t count = 0;
  size_t first = 0, units = 0;
  const std::string& text = chapter.text;
  for (size_t i = 0; i < text.size();) {
    auto [cp, len] = next_char(text, i);
    // The count rises only on a hit, and `first` is set only on the first one. With "ab", then an
    // emoji, then three hits, `first` is 2 + 2 = 4 and the count ends at 3.
    if (is_kind(cp) && count++ == 0) first = units;
    units += cp > 0xFFFF ? 2 : 1;
    i += len;
  }
  if (count == 0) return;
  std::string before = preview_around(text, first);
  // The "after" preview is cut from the "before" window, so both show the same stretch of text. It
  // loses every hit of this kind in the window, but damage of the other kind stays visible.
  std::string after = without(before, is_kind);
  out.push_back(new_issue(chapter, kind, count, std::move(before), std::move(after)));
}

std::string error_text(const DataError& error) {
  return error.message ? error.error_code + ":" + *error.message : error.error_code;
}

json::Value texts(const std::vector<std::string>& list) {
  json::Array out;
  for (const std::string& s : list) out.push_back(json::Value(s));
  return json::Value(std::move(out));
}

// Refuses a request as an ordinary reply, not as a failed Result, with the same four top-level
// keys as a successful fix. Callers must look into "result" to tell the two apart.
json::Value soft_failure(std::string_view code, const std::vector<std::string>& warnings) {
  json::Object o;
  o.insert("result", error_result_json_value(code));
  o.insert("chapters", json::Value::array());
  o.insert("warnings", texts(warnings));
  o.insert("invalidatedChapters", json::Value::array());
  return json::Value(std::move(o));
}

// The file names of the requested issues, each once, in the order of its first request.
std::vector<std::string> next_fix_file_names(const std::vector<const Issue*>& requested) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const Issue* issue : requested)
    if (seen.insert(issue->file_name).second) out.push_back(issue->file_name);
  return out;
}

// Rescans the project, matches the requested ids against the fresh report, and sends all changed
// chapters as one patch. A single unknown or unfixable id refuses the whole selection before
// anything is passed to the mutation.
Result<json::Value> apply_fixes(ProjectContext& context, const std::string& root, const ApplyFixes& in) {
  {
    // A repeated id makes the set smaller than the list and is refused, as is an empty list. This
    // also keeps fixedIssueCount, taken from the list size below, from counting an issue twice.
    std::unordered_set<std::string> distinct(in.issue_ids.begin(), in.issue_ids.end());
    if (in.issue_ids.empty() || distinct.size() != in.issue_ids.size()) return soft_failure("invalid_selection", {});
  }
  ScanReport report = TRY(scan_chapters(root, in.locale));
  std::unordered_map<std::string, const Issue*> by_id;
  // The map and `requested` point into report.issues, so that vector must not be changed until
  // they are no longer used.
  for (const Issue& issue : report.issues) by_id.emplace(issue.id, &issue);
  std::vector<const Issue*> requested;
  std::unordered_map<std::string, std::unordered_set<std::string>> kinds;  // file name -> kinds
  for (const std::string& id : in.issue_ids) {
    auto found = by_id.find(id);
    // An id the new scan does not produce means the chapter changed, vanished or could not be read
    // since the ids were handed out.
    if (found == by_id.end()) return soft_failure("stale_scan", report.warnings);
    if (!found->second->auto_fixable) return soft_failure("invalid_selection", report.warnings);
    requested.push_back(found->second);
    // Kinds are merged per file, so two issues in one chapter lead to one patch item with both
    // removals and not to two items that each hold only half the fix.
    kinds[found->second->file_name].insert(found->second->kind);
  }
  reference_mutation::Patch patch;
  patch.update_side_records = true;
  // Files follow the order of the request; walking `kinds` instead would give an unspecified
  // order.
  for (const std::string& name : next_fix_file_names(requested)) {
    const ScannedChapter& chapter = report.chapters.at(name);
    const auto& wanted = kinds[name];
    bool replacement = wanted.contains(std::string(kReplacement));
    bool control = wanted.contains(std::string(kControl));
    // Only the selected kinds are removed. If a chapter has both and just the control characters
    // were chosen, its U+FFFD characters stay.
    std::string text = without(chapter.text, [&](char32_t c) {
      return (replacement && is_replacement(c)) || (control && is_repair_control(c));
    });
    // The hash is the one read together with this text, so the item names the exact content the
    // new text was derived from.
    patch.items.push_back({chapter.source_work_id, chapter.file_name, chapter.content_hash, std::move(text)});
  }
  // Counted here because the patch is moved into the action on the next line.
  size_t changed_files = patch.items.size();
  json::Value reply = TRY(reference_mutation::run_action(context, root, reference_mutation::Action(std::move(patch))));

  json::Object result;
  result.insert("ok", json::Value(true));
  // Issues and files are counted separately: both kinds fixed in one chapter give 2 fixed issues
  // and 1 changed file.
  result.insert("fixedIssueCount", json::Value(static_cast<uint64_t>(in.issue_ids.size())));
  result.insert("changedFileCount", json::Value(static_cast<uint64_t>(changed_files)));
  json::Object out;
  out.insert("result", json::Value(std::move(result)));
  // The mutation nests "chapters" inside its own "result", while "warnings" and
  // "invalidatedChapters" are read from the top level of its reply. This reply puts all three at
  // the top level.
  const json::Value* inner = reply.get("result");
  const json::Value* chapters = inner ? inner->get("chapters") : nullptr;
  out.insert("chapters", chapters ? *chapters : json::Value());
  std::vector<std::string> warnings = report.warnings;
  if (const json::Value* more = reply.get("warnings"); more && more->as_array())
    for (const json::Value& w : *more->as_array())
      if (w.as_string()) warnings.push_back(*w.as_string());
  out.insert("warnings", texts(warnings));
  const json::Value* invalidated = reply.get("invalidatedChapters");
  out.insert("invalidatedChapters", invalidated ? *invalidated : json::Value());
  return json::Value(std::move(out));
}

Result<Action> decoded_action(const source::SourceAction& action) {
  return source::nested_action_of<Action>(action.nested(), decode_reference_repair_action);
}

}  // namespace

// The two optional members are left out of the object when absent, not written as null.
json::Value Issue::to_value() const {
  json::Object o;
  o.insert("id", json::Value(id));
  o.insert("kind", json::Value(kind));
  o.insert("severity", json::Value(severity));
  o.insert("autoFixable", json::Value(auto_fixable));
  o.insert("occurrenceCount", json::Value(occurrence_count));
  o.insert("fileName", json::Value(file_name));
  o.insert("title", json::Value(title));
  if (source_work_title) o.insert("sourceWorkTitle", json::Value(*source_work_title));
  o.insert("contentHash", json::Value(content_hash));
  o.insert("beforePreview", json::Value(before_preview));
  o.insert("afterPreview", json::Value(after_preview));
  if (duplicate_of) o.insert("duplicateOf", json::Value(*duplicate_of));
  return json::Value(std::move(o));
}

// Tab (0x09), line feed (0x0A) and carriage return (0x0D) are spared, so a fix keeps line breaks
// and indentation. Values from 0x80 up do not match either, so a stray byte reported by next_char
// is not removed.
bool is_repair_control(char32_t c) noexcept {
  return c <= 0x08 || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) || c == 0x7F;
}

std::string preview_around(std::string_view text, size_t offset) {
  // The comparison keeps the unsigned subtraction from wrapping near the start. Offset 100 gives
  // units 72 to 128, and offset 10 gives 0 to 38.
  size_t from = offset > 28 ? offset - 28 : 0, to = offset + 29;
  std::string window;
  size_t units = 0;
  for (size_t i = 0; i < text.size() && units < to;) {
    auto [cp, len] = next_char(text, i);
    // A character is judged by where it starts and is never split: a two-unit character starting
    // at 71 is left out of a window from 72, while one starting at 128 is kept whole.
    if (units >= from) window.append(text.substr(i, len));
    units += cp > 0xFFFF ? 2 : 1;
    i += len;
  }
  return show_line_breaks(window);
}

decode::DecodeResult<Action> decode_reference_repair_action(size_t index, const json::Value& input) {
  if (!input.as_object()) return decode::refuse(decode::invalid_type(input, "an input record object"));
  switch (index) {
    case 0: return decode::as<Scan>(input);
    case 1: return decode::as<ApplyFixes>(input);
    default: return decode::refuse(decode::custom("unknown referenceRepair operation"));
  }
}

// Joins the chapter listing with a read of each document, and serves both the scan reply and
// apply_fixes. The report keeps the text of each chapter read, even without issues, along with the
// warnings.
Result<ScanReport> scan_chapters(const std::string& root, std::string_view locale) {
  json::Value listing = TRY(reference_list::run_action(root, locale, false));
  std::vector<references::ReferenceWork> works = TRY(references::list_reference_works(root));
  ScanReport report;
  if (const json::Value* warnings = listing.get("warnings"); warnings && warnings->as_array())
    for (const json::Value& w : *warnings->as_array())
      if (w.as_string()) report.warnings.push_back(*w.as_string());
  const json::Value* chapters = listing.get("chapters");
  if (!chapters || !chapters->as_array()) return report;
  auto text_of = [](const json::Value& entry, std::string_view key) -> std::optional<std::string> {
    const json::Value* v = entry.get(key);
    if (v && v->as_string()) return *v->as_string();
    return std::nullopt;
  };
  for (const json::Value& entry : *chapters->as_array()) {
    // Counted before the read, so chapters that end up only as a warning are included.
    ++report.scanned_chapter_count;
    std::string file_name = text_of(entry, "fileName").value_or("");
    auto read = references::read_reference_document(root, file_name, works);
    // A failed read becomes a warning and the loop goes on, so one unreadable chapter does not
    // hide the damage in the others.
    if (!read) {
      report.warnings.push_back("reference_chapter_read_failed:" + file_name + ":" + error_text(read.error()));
      continue;
    }
    // The read can also succeed without yielding a document, which is why the result is
    // dereferenced twice below.
    if (!*read) {
      report.warnings.push_back("reference_chapter_read_failed:" + file_name);
      continue;
    }
    source::ReferenceDocument& doc = **read;
    // The listing's hash comes from its cache, which is trusted only while the file keeps its
    // size, times and inode; a file that disagrees changed between the listing and the read.
    std::optional<std::string> listed_hash = text_of(entry, "contentHash");
    // A missing hash counts as a disagreement. Unlike a failed read, this ends the whole scan with
    // an error.
    if (!listed_hash || *listed_hash != doc.content_hash) return fail(std::string("reference_content_conflict"));
    // The values follow the field order of ScannedChapter. Most are strings, so a swapped pair
    // would still compile.
    ScannedChapter chapter{file_name,
                           text_of(entry, "title").value_or(""),
                           std::move(doc.content),
                           doc.content_hash,
                           text_of(entry, "sourceWorkTitle"),
                           text_of(entry, "duplicateOf"),
                           doc.source_work_id};
    std::vector<Issue> issues;
    character_issue(chapter, kReplacement, &is_replacement, issues);
    character_issue(chapter, kControl, &is_repair_control, issues);
    if (text::trim_white_space(chapter.text).empty()) {
      // Nothing is removed from a blank chapter, so both previews are the same full text: "\n\n"
      // shows as two marks.
      std::string shown = show_line_breaks(chapter.text);
      issues.push_back(new_issue(chapter, kEmpty, 1, shown, shown));
    }
    if (chapter.duplicate_of && !chapter.duplicate_of->empty()) {
      std::string start = preview_around(chapter.text, 0);
      issues.push_back(new_issue(chapter, kDuplicate, 1, start, start));
    }
    for (Issue& issue : issues) report.issues.push_back(std::move(issue));
    // The chapter is moved only now because the issues above are built from it; the key is a
    // separate copy of the name.
    report.chapters.insert_or_assign(file_name, std::move(chapter));
  }
  return report;
}

// Turns the report into the reply. Both routes without a fix end here.
Result<json::Value> scan(const std::string& root, const Action& action) {
  const Scan* in = std::get_if<Scan>(&action);
  if (!in) return fail(std::string(error_codes::kInvalidOperation));
  ScanReport report = TRY(scan_chapters(root, in->locale));
  uint64_t fixable = 0;
  json::Array issues;
  for (const Issue& issue : report.issues) {
    fixable += issue.auto_fixable ? 1 : 0;
    issues.push_back(issue.to_value());
  }
  json::Object out;
  out.insert("scannedChapterCount", json::Value(report.scanned_chapter_count));
  // This counts issues, not characters: a chapter with five control characters adds 1, and the 5
  // appears in its occurrenceCount.
  out.insert("issueCount", json::Value(static_cast<uint64_t>(report.issues.size())));
  out.insert("fixableIssueCount", json::Value(fixable));
  out.insert("issues", json::Value(std::move(issues)));
  out.insert("warnings", texts(report.warnings));
  return json::Value(std::move(out));
}

Result<json::Value> run_action(ProjectContext& context, const std::string& root, const Action& action) {
  if (const ApplyFixes* fix = std::get_if<ApplyFixes>(&action)) return apply_fixes(context, root, *fix);
  return scan(root, action);
}

// The scan only reads (the listing may refresh its cache); the fix step writes chapters
// through the mutation's store transaction and leaves chunks of the changed chapters behind in
// the project's vector store.
const source::OperationRules kSourceRules{
    source::Operation::ReferenceRepair, source::rule::never,
    [](const source::SourceAction& a) { return source::rule::named(a, {"applyFixes"}); }, source::rule::never,
    [](const source::SourceAction& a) { return source::rule::named(a, {"applyFixes"}); }, source::rule::never};

const source::SourceOperation kSourceOperation{
    .rules = &kSourceRules,
    .decoder = &decode_action_input,
    .decoder_step = source::SourceOperation::DecoderStep::WithHandlers,
    .without_store = [](const std::string& root, const source::SourceAction& action) -> Result<json::Value> {
      // An applyFixes that arrives on this route is decoded but then refused by scan, since fixing
      // needs the project context.
      return scan(root, TRY(decoded_action(action)));
    },
    .with_store = [](ProjectContext& context, const source::SourceAction& action) -> Result<json::Value> {
      // The root is optional in the context and must be checked before it is dereferenced.
      if (!context.root) return fail(std::string(error_codes::kProjectScopeRequired));
      return run_action(context, *context.root, TRY(decoded_action(action)));
    },
};

}  // namespace data::reference_repair
