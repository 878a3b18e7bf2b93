// documentEdit: the target loaded through its owner, exact-text edits applied in memory under
// UTF-16 size limits, and the result saved by the owner at most once against the content
// hash read first, so a failed request leaves no partial edit.
#include "documents/document_edit.h"

#include <algorithm>
#include <functional>
#include <utility>
#include <variant>

#include "audiobook/audio_ops.h"
#include "base/data_error.h"
#include "base/utf8.h"
#include "file_mutation/document_by_id.h"
#include "file_mutation/file_mutation.h"
#include "file_mutation/settings.h"
#include "formats/text.h"
#include "plotline/plotline.h"
#include "plotline/plotline_body.h"
#include "reference_mutation/mutation.h"
#include "references/reference_works.h"
#include "session/family_registry.h"
#include "session/project_context.h"

namespace data::document_edit {
namespace {

// Every LoadedEditTarget::content_hash carries this prefix, so execute can compare hashes across
// owners. Sections, settings and references answer bare digests and get it added on load, while
// plotline and audio hashes are kept as they come.
constexpr std::string_view kSha256Prefix = "sha256:";
constexpr std::string_view kTitleChangeForbidden = "fablewick_agent.document_text_title_change_forbidden";

// ---- Target decoding -------------------------------------------------------------------

constexpr std::string_view kVariantNames[] = {"Target::Chapters", "Target::Characters", "Target::Scene",
                                              "Target::Worldview", "Target::Audio",     "Target::Plotline",
                                              "Target::Settings"};

// K gives each alternative its own type, so the variant index still tells apart seven targets that
// share one field. K also picks the name decoding uses for the alternative.
template <size_t K>
struct ById {
  std::string document_id;
  static constexpr auto json_record() {
    return decode::struct_variant<ById>(kVariantNames[K], decode::field("documentId", &ById::document_id));
  }
};
struct ByReference {
  std::string source_work_id, file_name;
  static constexpr auto json_record() {
    return decode::struct_variant<ByReference>("Target::Reference",
                                               decode::field("sourceWorkId", &ByReference::source_work_id),
                                               decode::field("fileName", &ByReference::file_name));
  }
};
// The order of alternatives is load-bearing: decode_target casts the active index straight to
// Target::Kind, and kTargetSections is indexed by the same number. A new kind must be added at the
// same position in all of them and in kVariantNames.
struct TargetUnion {
  std::variant<ById<0>, ById<1>, ById<2>, ById<3>, ById<4>, ById<5>, ById<6>, ByReference> value;
  static constexpr auto json_union() {
    return decode::internally_tagged<TargetUnion>("Target", "section", kTargetSections);
  }
};

// ---- Lengths and occurrences -----------------------------------------------------------

size_t units(std::string_view text) { return utf8::utf16_length(text); }

// Start offsets of the non-overlapping occurrences, leftmost first (Boyer-Moore-Horspool
// through std::search keeps the scan linear in practice).
std::vector<size_t> occurrences(std::string_view text, std::string_view needle) {
  // Offsets count bytes, not UTF-16 units, because apply_edits uses them to cut the string.
  // Searching "aa" in "aaaa" gives 0 and 2, and in "aaa" only 0. The needle must not be empty,
  // since an empty match would never move `from` forward; apply_edits refuses that case first.
  std::vector<size_t> out;
  // Built once and reused for every hit. It keeps iterators into the needle, so the needle's
  // storage has to outlive the loop.
  std::boyer_moore_horspool_searcher searcher(needle.begin(), needle.end());
  auto from = text.begin();
  while (true) {
    auto hit = std::search(from, text.end(), searcher);
    if (hit == text.end()) break;
    out.push_back(static_cast<size_t>(hit - text.begin()));
    // Resuming behind the whole match is what keeps hits from overlapping; the unit arithmetic and
    // the copying in apply_edits both depend on it.
    from = hit + static_cast<std::ptrdiff_t>(needle.size());
  }
  return out;
}

// ---- Owners ----------------------------------------------------------------------------

struct LoadedEditTarget {
  // Never changed by an edit: saving hands the same title back to the owner, or writes it into the
  // heading for audio.
  std::string title;
  // For settings and audio this is the text without its title heading, so edits can't match or
  // alter that line.
  std::string body;
  std::string content_hash;  // "sha256:..."
  // Set only for the four section kinds, where save_edited_body dereferences it unchecked for the
  // path, frontmatter and hash of the state that was read.
  std::optional<file_mutation::LocatedDocument> section_document;
};

// Reads a field the owner's reply must have. A missing key and a value that is not a string both
// count as a malformed receipt, not as a missing document.
Result<std::string> json_string_field(const json::Value& object, std::string_view key) {
  const json::Value* v = object.get(key);
  const std::string* s = v ? v->as_string() : nullptr;
  if (s == nullptr) return fail(std::string(error_codes::kInvalidReceipt));
  return *s;
}

// A target kind without an owner; every kind has one, so this answers only a value that
// decoding cannot produce.
DataError owner_not_built(const Target& target) {
  return unsupported_operation("source",
                               "documentEdit." + std::string(kTargetSections[static_cast<size_t>(target.kind)]));
}

constexpr std::string_view kReferenceChapterNotFound = "fablewick_agent.reference_chapter_not_found";

// One audio script operation, run by the audio owner as a request would run it without the
// project store.
Result<json::Value> run_audio(const std::string& root, std::string_view name, json::Value input) {
  // Failing to build the nested action is reported as an invalid request; failures of the
  // operation itself come back from run_action.
  auto action = source::make_nested_action(source::Operation::Audio, name, std::move(input));
  if (!action) return fail(DataError::from_json_error(error_codes::kInvalidRequest, action.error()));
  return audio::run_action(root, nullptr, *action->nested());
}

// Brings every kind of target into one form: title, editable body and prefixed hash. execute calls
// it before the edits, again when a save reply carries no hash, and once more for the optional
// body change, so it must stay free of writes.
Result<LoadedEditTarget> load_target(ProjectContext& context, const std::string& root, const Target& target,
                                     const std::string& locale) {
  if (auto section = target_section_document(target)) {
    auto located = TRY(file_mutation::locate_by_id(context, root, std::string(*section), target.document_id, locale));
    if (!located) return fail(std::string(kDocumentNotFound));
    LoadedEditTarget out;
    out.title = located->document.title;
    out.body = located->document.markdown;
    out.content_hash = std::string(kSha256Prefix) + located->document.hash;
    // The move comes last because title, markdown and hash are copied out of the same document
    // above.
    out.section_document = std::move(located->document);
    return out;
  }
  if (target.kind == Target::Kind::Settings) {
    json::Value settings = TRY(file_mutation::read_settings(root, target.document_id));
    // A null value is how a missing settings document shows up here; errors from the read have
    // already been returned by TRY.
    if (settings.is_null()) return fail(std::string(kDocumentNotFound));
    LoadedEditTarget out;
    out.title = TRY(json_string_field(settings, "title"));
    std::string raw = TRY(json_string_field(settings, "markdown"));
    // save_settings takes the title separately, so only the text below the heading goes through
    // the edits.
    out.body = strip_title_heading(raw, out.title);
    out.content_hash = std::string(kSha256Prefix) + TRY(json_string_field(settings, "contentHash"));
    return out;
  }
  if (target.kind == Target::Kind::Plotline) {
    // The beat must be in the plotline even when a body file of that name lies on disk.
    json::Value config = TRY(plotline::load_plotline(root, false)).config;
    // Points into `config`, which has to stay alive and unchanged until the title is read from the
    // beat below.
    const json::Value* beat = nullptr;
    for (const json::Value& b : plotline::array_member(config, "beats")) {
      const std::string* id = plotline::string_member(b, "id");
      if (id != nullptr && *id == target.document_id) {
        beat = &b;
        break;
      }
    }
    if (beat == nullptr) return fail(std::string(kPlotlineBeatNotFound));
    json::Value body = TRY(plotline_body::read_beat_body_hashed(root, target.document_id));
    LoadedEditTarget out;
    out.title = TRY(json_string_field(*beat, "title"));
    out.body = TRY(json_string_field(body, "content"));
    // Used without adding the prefix, and handed back in the same form as the expected hash on
    // save.
    out.content_hash = TRY(json_string_field(body, "contentHash"));
    return out;
  }
  if (target.kind == Target::Kind::Audio) {
    json::Object input;
    input.insert("id", json::Value(target.document_id));
    input.insert("commitIdentity", json::Value(false));
    json::Value read = TRY(run_audio(root, "read", json::Value(std::move(input))));
    const json::Value* ok = read.get("ok");
    // Only an explicit true counts as success; a missing or non-boolean "ok" is refused too. The
    // owner's errorCode becomes the suffix of the error, or "not_found" when it gives none.
    if (ok == nullptr || ok->as_bool() != std::optional<bool>(true)) {
      const json::Value* code = read.get("errorCode");
      return fail("fablewick_agent." + (code && code->as_string() ? *code->as_string() : std::string("not_found")));
    }
    const json::Value* doc = read.get("doc");
    const json::Value* summary = doc != nullptr ? doc->get("summary") : nullptr;
    // A summary can only come from a present doc, so this check also covers the dereference of
    // `doc` below.
    if (summary == nullptr) return fail(std::string(error_codes::kInvalidReceipt));
    LoadedEditTarget out;
    out.title = TRY(json_string_field(*summary, "title"));
    std::string raw = TRY(json_string_field(*doc, "content"));
    out.body = strip_title_heading(raw, out.title);
    out.content_hash = TRY(json_string_field(read, "contentHash"));
    return out;
  }
  if (target.kind == Target::Kind::Reference) {
    // The chapter must lie in the work it is addressed by.
    std::string owner = TRY(references::resolve_reference_work(root, target.file_name));
    // The file name alone would find the chapter; comparing the work as well refuses a request
    // that pairs it with another work's id.
    if (owner != target.source_work_id) return fail(std::string(kReferenceChapterNotFound));
    auto works = TRY(references::list_reference_works(root));
    auto document = TRY(references::read_reference_document(root, target.file_name, works));
    if (!document) return fail(std::string(kReferenceChapterNotFound));
    LoadedEditTarget out;
    out.title = document->title;
    out.body = std::move(document->content);
    out.content_hash = std::string(kSha256Prefix) + document->content_hash;
    return out;
  }
  return fail(owner_not_built(target));
}

// Writes the edited text through the same owner that loaded it. Each branch passes on the hash
// from the load, in the form that owner's interface takes, so the write is tied to the text the
// edits were made on.
Result<json::Value> save_edited_body(ProjectContext& context, const std::string& root, const Target& target,
                                     const LoadedEditTarget& loaded, const std::string& text,
                                     const std::string& locale) {
  if (auto section = target_section_document(target)) {
    const file_mutation::LocatedDocument& doc = *loaded.section_document;
    file_mutation::WriteDocumentInput write;
    write.section = std::string(*section);
    write.old_relative_path = doc.relative_path;
    // Old and new title are the same value, so this write asks for no rename.
    write.previous_title = loaded.title;
    write.title = loaded.title;
    write.markdown = text;
    // The edits saw only the markdown, so the frontmatter has to be carried over from the loaded
    // document.
    write.frontmatter = doc.frontmatter;
    // The bare digest as the locator gave it, not loaded.content_hash, which has the prefix added.
    write.expected_hash = doc.hash;
    write.locale = locale;
    file_mutation::Action action{std::move(write)};
    return file_mutation::execute(context, action);
  }
  if (target.kind == Target::Kind::Settings) {
    return file_mutation::save_settings(root, target.document_id, loaded.title, text,
                                        std::string(strip_sha256_prefix(loaded.content_hash)));
  }
  if (target.kind == Target::Kind::Plotline) {
    plotline::BodyAction save;
    save.op = plotline::BodyAction::Op::Save;
    save.id = target.document_id;
    save.markdown = text;
    save.expected_content_hash = loaded.content_hash;
    return plotline_body::run_action(root, save);
  }
  if (target.kind == Target::Kind::Audio) {
    // The title stays the script's own: a body that brings a title line of its own is refused.
    json::Object title;
    title.insert("content", json::Value(text));
    title.insert("maxLength", json::Value(160));
    // Any answer other than null means a title was found in the edited text. The check has to run
    // on the text before the script's own heading is put in front of it.
    if (!TRY(run_audio(root, "title", json::Value(std::move(title)))).is_null())
      return fail(std::string(kTitleChangeForbidden));
    json::Object save;
    save.insert("id", json::Value(target.document_id));
    // Reverses the stripping done on load: title "Intro" and text "Hello" are saved as "# Intro",
    // a blank line and "Hello", which loads again as body "Hello".
    save.insert("content", json::Value("# " + loaded.title + "\n\n" + text));
    save.insert("expectedContentHash", json::Value(loaded.content_hash));
    return run_audio(root, "save", json::Value(std::move(save)));
  }
  if (target.kind == Target::Kind::Reference) {
    // Through the reference mutation, guarded by the hash of the text the edits applied to.
    reference_mutation::Save save;
    save.source_work_id = target.source_work_id;
    save.file_name = target.file_name;
    save.title = loaded.title;
    save.content = text;
    // The reference owner takes the bare digest, so the prefix added in load_target comes off
    // again.
    save.expected_content_hash = std::string(strip_sha256_prefix(loaded.content_hash));
    return reference_mutation::run_action(context, root, reference_mutation::Action(std::move(save)));
  }
  return fail(owner_not_built(target));
}

// An absent or non-boolean value is not false, so a save reply that has no "ok" at all is not read
// as a refusal.
bool is_false(const json::Value* v) { return v != nullptr && v->as_bool() == std::optional<bool>(false); }

// A save reply that says `ok` false, at its top or under "result", is the owner's refusal.
std::optional<DataError> refused_save(const json::Value& reply) {
  const json::Value* result = reply.get("result");
  if (!is_false(reply.get("ok")) && !(result && is_false(result->get("ok")))) return std::nullopt;
  // Used when neither level names a code. A code at the top wins over one under "result": a reply
  // with only result.ok false and result.errorCode "stale" becomes "fablewick_agent.stale".
  std::string code = "write_failed";
  if (const json::Value* c = reply.get("errorCode"); c && c->as_string())
    code = *c->as_string();
  else if (const json::Value* rc = result ? result->get("errorCode") : nullptr; rc && rc->as_string())
    code = *rc->as_string();
  return DataError("fablewick_agent." + code);
}

// The content hash after a save, from the first place of the reply that carries it; none
// when the reply has none (the target is loaded again then).
std::optional<std::string> saved_content_hash(const json::Value& reply) {
  if (const json::Value* h = reply.get("contentHash"); h && h->as_string()) {
    const std::string& s = *h->as_string();
    // A top-level hash may come with or without the prefix, so it is added only when missing. The
    // nested hashes below are taken as bare digests and always get it.
    return s.starts_with(kSha256Prefix) ? s : std::string(kSha256Prefix) + s;
  }
  const json::Value* doc = reply.get("document");
  if (const json::Value* h = doc ? doc->get("contentHash") : nullptr; h && h->as_string())
    return std::string(kSha256Prefix) + *h->as_string();
  const json::Value* result = reply.get("result");
  // The chain tolerates a gap at any level: a missing result or chapter simply leads to no hash,
  // and execute then loads the target again.
  const json::Value* chapter = result ? result->get("chapter") : nullptr;
  if (const json::Value* h = chapter ? chapter->get("contentHash") : nullptr; h && h->as_string())
    return std::string(kSha256Prefix) + *h->as_string();
  return std::nullopt;
}

Result<json::Value> run_source_action(ProjectContext& context, const source::SourceAction& action) {
  const auto* input = action.input_as<DocumentEditInput>();
  // An action that holds another operation's input gives null here and is refused before anything
  // is read.
  if (input == nullptr) return fail(std::string(error_codes::kInvalidOperation));
  return execute(context, *input);
}

}  // namespace

decode::DecodeResult<Target> decode_target(const json::Value& value) {
  auto decoded = decode::from_value<TargetUnion>(value);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  Target out;
  // The third section word, for example, selects ById<2>, index 2, and so the third Kind.
  out.kind = static_cast<Target::Kind>(decoded->value.index());
  std::visit(
      [&](auto& v) {
        // The seven ById types share one field, so a single generic branch serves them; only the
        // reference target has a different pair of fields. Fields of the other form stay empty in
        // Target.
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, ByReference>) {
          out.source_work_id = std::move(v.source_work_id);
          out.file_name = std::move(v.file_name);
        } else {
          out.document_id = std::move(v.document_id);
        }
      },
      decoded->value);
  return out;
}

decode::DecodeResult<std::vector<Edit>> decode_edits(const json::Value& value) {
  return decode::from_value<std::vector<Edit>>(value);
}

// Uses the same keys that decoding reads, so the target echoed in a reply can be sent back as the
// target of a later request.
json::Value target_to_json(const Target& target) {
  json::Object o;
  o.insert("section", json::Value(kTargetSections[static_cast<size_t>(target.kind)]));
  if (target.kind == Target::Kind::Reference) {
    o.insert("sourceWorkId", json::Value(target.source_work_id));
    o.insert("fileName", json::Value(target.file_name));
  } else {
    o.insert("documentId", json::Value(target.document_id));
  }
  return json::Value(std::move(o));
}

// Having a value here means the document belongs to file_mutation's section documents. Load and
// save must agree on this choice, because only that load fills section_document; execute also uses
// it to decide whether the reply carries "write".
std::optional<std::string_view> target_section_document(const Target& target) {
  switch (target.kind) {
    case Target::Kind::Chapters:
    case Target::Kind::Characters:
    case Target::Kind::Scene:
    case Target::Kind::Worldview: return kTargetSections[static_cast<size_t>(target.kind)];
    default: return std::nullopt;
  }
}

std::string_view trim_leading_whitespace(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    // Steps by code point, so whitespace of several bytes is removed whole and the cut never falls
    // inside a character. The result is a view into the argument.
    utf8::Decoded d = utf8::decode(text, i);
    if (!text::is_trim_char(d.cp)) break;
    i += d.len;
  }
  return text.substr(i);
}

std::string strip_title_heading(std::string_view text, std::string_view title) {
  // With title "Dawn", the text "# Dawn", a blank line and "Rain" becomes "Rain". Text that does
  // not start with the heading keeps its words and loses only leading whitespace.
  std::string heading = "# " + std::string(title);
  if (text.starts_with(heading)) text.remove_prefix(heading.size());
  return std::string(trim_leading_whitespace(text));
}

// Takes off repeated prefixes, so "sha256:sha256:ab" gives "ab", and returns a bare digest
// unchanged. The view is valid only as long as the argument's storage.
std::string_view strip_sha256_prefix(std::string_view text) {
  while (text.starts_with(kSha256Prefix)) text.remove_prefix(kSha256Prefix.size());
  return text;
}

// Edits run in order, each on the result of the one before: "cat" to "dog" followed by "dog" to
// "cow" turns "cat" into "cow" and counts two replacements. Any failure returns only the error,
// and the caller's body is never touched.
Result<EditResult> apply_edits(std::string_view body, std::span<const Edit> edits, uint64_t max_code_units) {
  EditResult out{std::string(body), 0};
  for (const Edit& edit : edits) {
    if (edit.old_text.empty()) return fail(std::string(kEmptyMatch));
    size_t old_units = units(edit.old_text);
    if (old_units > kMaxEditTextUnits) return fail(std::string(error_codes::kInvalidRequest));
    size_t new_units = units(edit.new_text);
    if (new_units > kMaxEditTextUnits) return fail(std::string(error_codes::kInvalidRequest));
    std::vector<size_t> hits = occurrences(out.text, edit.old_text);
    if (hits.empty()) {
      // Sets an empty or blank text apart from one that merely lacks the match, so the caller
      // learns which of the two happened.
      if (text::trim_white_space(out.text).empty()) return fail(std::string(kTextEmpty));
      return fail(std::string(kMatchNotFound));
    }
    bool all = edit.replace_all.value_or(false);
    // An ambiguous match is refused rather than applied to the first hit; replace_all has to be
    // set explicitly, as an absent flag counts as false.
    if (hits.size() > 1 && !all) return fail(std::string(kMatchNotUnique));
    size_t n = all ? hits.size() : 1;
    // Decided from the counts, before any new text is built.
    uint64_t projected = units(out.text) - n * old_units + n * new_units;
    // In a text of 100 units, three hits of 4 units replaced by 10 units each project to 100 - 12
    // + 30 = 118. The subtraction cannot go below zero, because the hits are disjoint parts of the
    // text.
    if (projected > max_code_units) return fail(std::string(kTextTooLarge));
    // Placed after all checks, so an edit that changes nothing must still match and fit, yet adds
    // nothing to the replacement count.
    if (edit.old_text == edit.new_text) continue;
    std::string next;
    // Reserves bytes, unlike the limit above, which is in UTF-16 units.
    next.reserve(out.text.size() - n * edit.old_text.size() + n * edit.new_text.size());
    size_t at = 0;
    for (size_t i = 0; i < n; ++i) {
      // Copies the gap before each hit. For "a-b-c" with "-" to "+", hits 1 and 3 append "a+" and
      // "b+", and the tail after the loop adds "c". The offsets refer to the old text, so out.text
      // may be replaced only once the tail is copied.
      next.append(out.text, at, hits[i] - at);
      next += edit.new_text;
      at = hits[i] + edit.old_text.size();
    }
    next.append(out.text, at, std::string::npos);
    out.text = std::move(next);
    out.replacements += n;
  }
  return out;
}

// Runs one request from load to reply. Everything that can be refused from the input and the
// loaded text is decided before the single save; after the save only the new hash and the reply
// remain.
Result<json::Value> execute(ProjectContext& context, const DocumentEditInput& input) {
  if (!context.root) return fail(std::string(file_mutation::kProjectScopeRequired));
  const std::string root = *context.root;

  const Target& target = input.target.value;
  const std::vector<Edit>& edits = input.edits.value;


  // The load comes first: a missing document is reported even for a request without edits.
  LoadedEditTarget loaded = TRY(load_target(context, root, target, input.locale));
  if (edits.empty() || edits.size() > kMaxEdits || input.max_code_units < 1 || input.max_code_units > kMaxBodyUnits)
    return fail(std::string(error_codes::kInvalidRequest));
  // The loaded body has to fit the limit by itself, even if the edits would shorten it.
  if (units(loaded.body) > input.max_code_units) return fail(std::string(kTextTooLarge));

  EditResult edited = TRY(apply_edits(loaded.body, edits, input.max_code_units));
  // Compares the texts instead of the replacement count: "a" to "b" and then "b" to "a" counts two
  // replacements but leaves nothing to save.
  bool differs = edited.text != loaded.body;
  // This second limit binds only a text that changed, so edits without effect on a body already
  // above it are not refused. It comes before the preview, which therefore fails just as the real
  // save would.
  if (differs && units(edited.text) > input.saved_body_max_code_units) return fail(std::string(kTextTooLarge));

  if (input.preview) {
    json::Object preview;
    preview.insert("markdown", json::Value(std::move(edited.text)));
    return json::Value(std::move(preview));
  }

  json::Object reply;
  // These lists are in the reply even when nothing is saved or the owner reports none.
  reply.insert("warnings", json::Value::array());
  reply.insert("invalidatedChapters", json::Value::array());
  reply.insert("lostEvidence", json::Value::array());

  // Stays as it is when no save happens, which makes `changed` false below.
  std::string final_hash = loaded.content_hash;
  if (differs) {
    json::Value saved = TRY(save_edited_body(context, root, target, loaded, edited.text, input.locale));
    // An owner can refuse inside a reply that TRY accepts as a success, so this must run before
    // any field of the reply is used.
    if (std::optional<DataError> refused = refused_save(saved)) return fail(std::move(*refused));
    if (target_section_document(target)) reply.insert("write", saved);
    for (std::string_view key : {"warnings", "invalidatedChapters", "lostEvidence", "projectionWarning",
                                 "timesWarning"}) {
      if (const json::Value* v = saved.get(key)) reply.insert(std::string(key), *v);
    }
    if (std::optional<std::string> hash = saved_content_hash(saved)) {
      final_hash = std::move(*hash);
    } else {
      // The body is saved already; a failed reload is still the answer, as for any owner.
      final_hash = TRY(load_target(context, root, target, input.locale)).content_hash;
    }
  }
  // Decided by the hashes, not by `differs`, so it reflects the state the owner reports after the
  // save.
  bool changed = final_hash != loaded.content_hash;

  if (input.include_body_change && changed && target.kind != Target::Kind::Reference) {
    // Best effort: a reload that fails or sees another state adds nothing.
    if (Result<LoadedEditTarget> again = load_target(context, root, target, input.locale);
        again && again->content_hash == final_hash && again->body != loaded.body) {
      json::Object change;
      change.insert("before", json::Value(loaded.body));
      change.insert("after", json::Value(std::move(again->body)));
      reply.insert("bodyChange", json::Value(std::move(change)));
    }
  }

  json::Object result;
  result.insert("target", target_to_json(target));
  result.insert("changed", json::Value(changed));
  result.insert("contentHash", json::Value(std::move(final_hash)));
  result.insert("replacements", json::Value(edited.replacements));
  reply.insert("result", json::Value(std::move(result)));
  return json::Value(std::move(reply));
}

decode::Status decode_target_field(const json::Value& value, decode::Kept<Target>& out) {
  // The section word is checked first, so a target with none or an unknown one is refused
  // for that before any of its other fields.
  const json::Value* tag = nullptr;
  if (const json::Object* o = value.as_object()) {
    // Walks all members instead of looking up the key, because a repeated "section" must be
    // refused rather than silently resolved to one of them.
    for (const auto& m : *o) {
      if (m.key != "section") continue;
      if (tag != nullptr) return decode::refuse(decode::duplicate_field("section"));
      tag = &m.value;
    }
  } else if (const json::Array* a = value.as_array()) {
    // In the array form the first element is the section word; an empty array leaves the tag unset
    // and is refused as a missing field.
    if (!a->empty()) tag = &(*a)[0];
  } else {
    return decode::refuse(decode::invalid_type(value, "internally tagged enum Target"));
  }
  if (tag == nullptr) return decode::refuse(decode::missing_field("section"));
  if (auto i = decode::decode_variant_identifier(*tag, kTargetSections); !i) return std::unexpected(std::move(i).error());
  return decode::decode_kept(value, out, &decode_target);
}

// Only the shape is checked here. The number of edits is left to execute, which checks it after
// the load so that a missing document is reported first.
decode::Status decode_edits_field(const json::Value& value, decode::Kept<std::vector<Edit>>& out) {
  if (!value.is_array()) return decode::refuse(decode::invalid_type(value, "a sequence"));
  return decode::decode_kept(value, out, &decode_edits);
}

// An edit may change a chapter whose chunks live in the project's vector store.
const source::OperationRules kSourceRules{source::Operation::DocumentEdit, source::rule::never, source::rule::always,
                                         source::rule::never, source::rule::always, source::rule::never};

// The record codec and run_source_action must name the same input type, since the handler asks the
// action for a DocumentEditInput and refuses anything else.
const source::SourceOperation kSourceOperation{
    .rules = &kSourceRules,
    .record = &source::kRecordCodec<DocumentEditInput>,
    .with_store = &run_source_action,
};

}  // namespace data::document_edit
