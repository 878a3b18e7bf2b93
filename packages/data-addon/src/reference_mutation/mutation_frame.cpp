// The inputs of the referenceMutation operations, the receipt every mutation answers, and the
// small checks of locations and names that the operations share.
#include <cmath>
#include <filesystem>
#include <system_error>

#include "base/clock.h"
#include "base/data_error.h"
#include "base/utf8.h"
#include "file_write/probe.h"
#include "formats/text.h"
#include "reference_mutation/mutation.h"
#include "reference_files/work_files.h"
#include "references/reference_works.h"
#include "request/source_action.h"

namespace data::reference_mutation {
namespace {

namespace fs = std::filesystem;

// This marks a file name that carries no chapter number. It is compared with ==, so it must stay
// exactly representable as a double. The value 9007199254740991 is 2^53 - 1, and save in
// operations.cpp tests for the same literal, so both places must change together.
constexpr double kUnnumbered = 9007199254740991.0;

// Lifts the decoded result of one operation type into the Action variant. A decoding error passes
// through as it came, so the switch below needs no error handling of its own.
template <class T>
decode::DecodeResult<Action> as_action(decode::DecodeResult<T> decoded) {
  if (!decoded) return std::unexpected(std::move(decoded).error());
  return Action(std::move(*decoded));
}

json::Value texts(const std::vector<std::string>& list) {
  json::Array out;
  out.reserve(list.size());
  for (const std::string& s : list) out.push_back(json::Value(s));
  return json::Value(std::move(out));
}

}  // namespace

decode::DecodeResult<Action> decode_reference_mutation_action(size_t index, const json::Value& input) {
  // An input record has no positional form.
  if (!input.as_object()) return decode::refuse(decode::invalid_type(input, "an input record object"));
  // The index is a contract with the caller: renumbering a case would decode an input as another
  // operation. Patch has no index here, although apply can run one, so this decoder never yields a
  // Patch.
  switch (index) {
    case 0: return as_action(decode::from_value<Clear>(input));
    case 1: return as_action(decode::from_value<ReplaceChapters>(input));
    case 2: return as_action(decode::from_value<Split>(input));
    case 3: return as_action(decode::from_value<Create>(input));
    case 4: return as_action(decode::from_value<Save>(input));
    case 5: return as_action(decode::from_value<Delete>(input));
    case 6: return as_action(decode::from_value<Duplicate>(input));
    case 7: return as_action(decode::from_value<CreateVolume>(input));
    case 8: return as_action(decode::from_value<RenameVolume>(input));
    case 9: return as_action(decode::from_value<DeleteVolume>(input));
    default: return decode::refuse(decode::invalid_type(input, "an operation from 0 to 9"));
  }
}

// ---- Receipt ---------------------------------------------------------------------------

Receipt Receipt::make(std::optional<std::string> source_work_id, json::Value result, bool changed) {
  // The lists and the cleaning source are not parameters: an operation that has any appends or
  // sets them on the returned receipt.
  Receipt r;
  r.result = std::move(result);
  r.source_work_id = std::move(source_work_id);
  r.changed = changed;
  return r;
}

// A soft refusal travels as a successful Result, so TRY does not stop on it. A caller that nests
// an operation has to look at the result itself, as patch does after remove_chapters.
Receipt Receipt::soft(std::optional<std::string> source_work_id, std::string_view code) {
  return make(std::move(source_work_id), error_result_json_value(code), false);
}

// sourceWorkId and cleaningSource are left out when unset, while the lists are written even when
// empty, so a reader can rely on those keys.
json::Value Receipt::to_value() const {
  json::Object o;
  o.insert("result", result);
  if (source_work_id) o.insert("sourceWorkId", json::Value(*source_work_id));
  o.insert("changed", json::Value(changed));
  json::Array moves;
  for (const ChapterMove& m : chapter_moves) {
    json::Object move;
    move.insert("from", json::Value(m.from));
    move.insert("to", json::Value(m.to));
    moves.push_back(json::Value(std::move(move)));
  }
  o.insert("chapterMoves", json::Value(std::move(moves)));
  o.insert("removedFileNames", texts(removed_file_names));
  json::Array invalidated;
  for (const InvalidatedChapter& c : invalidated_chapters) {
    json::Object entry;
    entry.insert("sourceWorkId", json::Value(c.source_work_id));
    entry.insert("fileName", json::Value(c.file_name));
    invalidated.push_back(json::Value(std::move(entry)));
  }
  o.insert("invalidatedChapters", json::Value(std::move(invalidated)));
  o.insert("lostEvidence", texts(lost_evidence));
  o.insert("warnings", texts(warnings));
  if (cleaning_source) o.insert("cleaningSource", *cleaning_source);
  return json::Value(std::move(o));
}

// ---- Locations and names -----------------------------------------------------------------

Result<void> ensure_reference_path_in_work(const std::string& root, std::string_view source_work_id,
                                           std::string_view path) {
  // Both checks end in an error and not in a soft receipt: a path that resolves to no work fails
  // in the resolver, and one that resolves to another work fails as reference_not_found.
  std::string owner = TRY(references::resolve_reference_work(root, path));
  if (owner != source_work_id) return fail(std::string("reference_not_found"));
  return {};
}

// The alternative held tells the outcome: a std::string is the cleaned name, a std::string_view is
// a refusal code. The codes are literals, so the view stays valid after the call.
std::variant<std::string, std::string_view> validate_volume_name(std::string_view name) {
  std::string_view trimmed = text::trim_white_space(name);
  if (trimmed.empty()) return std::string_view("empty");
  // A slash or backslash would spread the name over several path segments, while the callers
  // append it to a parent folder as one segment.
  if (trimmed.starts_with('.') || trimmed.find('/') != std::string_view::npos ||
      trimmed.find('\\') != std::string_view::npos)
    return std::string_view("invalid");
  std::string out;
  // Walks code points and not bytes. The letter Ä is stored as C3 84, and the byte 84 alone lies
  // in the removed range 7F to 9F, but its code point C4 does not, so the letter is kept whole.
  for (size_t at = 0; at < trimmed.size();) {
    utf8::Decoded d = utf8::decode(trimmed, at);
    if (!(d.cp < 0x20 || (d.cp >= 0x7F && d.cp <= 0x9F))) out.append(trimmed.substr(at, d.len));
    at += d.len;
  }
  // A name of control characters alone names nothing.
  if (out.empty()) return std::string_view("empty");
  return out;
}

// Replaces the last segment: "w1/vol/a.md" with "b.md" gives "w1/vol/b.md". A path without a slash
// has no folder part, so the name comes back alone.
std::string sibling_reference_path(std::string_view path, std::string_view name) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string(name);
  return std::string(path.substr(0, slash)) + "/" + std::string(name);
}

std::string join_reference_path(std::string_view prefix, std::string_view name) {
  return std::string(prefix) + "/" + std::string(name);
}

// Reads the digits before the first dash of the last segment, at least three of them.
// "w1/012-Storm.md" gives 12; "12-Storm.md" has its dash at position 2 and "01a-Storm.md" has a
// letter, so both are unnumbered.
double chapter_number_of_file_name(std::string_view name) {
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  size_t dash = name.find('-');
  if (dash == std::string_view::npos || dash < 3) return kUnnumbered;
  double n = 0;
  for (char c : name.substr(0, dash)) {
    if (c < '0' || c > '9') return kUnnumbered;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Looks at this folder alone, not at its subfolders. Gaps are not filled: chapters 1 and 4 give 5,
// and a folder without numbered chapters gives 1.
Result<double> next_chapter_number_in_folder(const std::string& folder) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return fail(DataError::from_io_error(error_codes::kIoFailed, error));
  double highest = 0;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return fail(DataError::from_io_error(error_codes::kIoFailed, error));
    std::string name = it->path().filename().string();
    if (!is_markdown_file_name(name)) continue;
    double n = chapter_number_of_file_name(name);
    // Without this skip one unnumbered file would raise the highest number to the sentinel itself.
    if (n == kUnnumbered) continue;
    highest = std::max(highest, n);
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop before the
  // check in its body; this check reports that failure.
  if (error) return fail(DataError::from_io_error(error_codes::kIoFailed, error));
  return highest + 1;
}

Result<std::string> reindex_name_if_changed(const std::string& folder, const std::optional<std::string>& current,
                                            std::string_view title, double number) {
  // The plain title is tried first, then "Title (1)" to "Title (99)", all with the same number.
  // The chapter's own current name counts as free, since the file found there is the chapter
  // itself.
  std::string candidate = numbered_chapter_file_name(title, number);
  if (current && candidate == *current) return candidate;
  if (!TRY(file_write::probe_path((fs::path(folder) / candidate).string()))) return candidate;
  for (int i = 1; i <= 99; ++i) {
    candidate = numbered_chapter_file_name(std::string(title) + " (" + std::to_string(i) + ")", number);
    if (current && candidate == *current) return candidate;
    if (!TRY(file_write::probe_path((fs::path(folder) / candidate).string()))) return candidate;
  }
  // With all 100 candidates taken, the current time in milliseconds stands in for the chapter
  // number, and this name is answered without a probe.
  return numbered_chapter_file_name(title, static_cast<double>(now_unix_ms()));
}

std::optional<std::string> strip_work_prefix(std::string_view source_work_id, std::string_view name) {
  // The size test comes first so that the index after the prefix is in range. For work "w1",
  // "w1/vol/a.md" gives "vol/a.md", while "w10/a.md" gives nothing because a 0 stands where the
  // slash must be.
  if (name.size() <= source_work_id.size() || !name.starts_with(source_work_id) || name[source_work_id.size()] != '/')
    return std::nullopt;
  return std::string(name.substr(source_work_id.size() + 1));
}

}  // namespace data::reference_mutation
