// planReferenceWindows: each named chapter read and checked against the host's hash, the
// windows of a ready chapter to embed, and the stored windows found stale or obsolete. Writes
// no chunk; a ready chapter's span cache row may be rebuilt.
#include "vector/reference_vector_plan.h"

#include <unordered_map>
#include <unordered_set>

#include "base/cancel.h"
#include "base/data_error.h"
#include "base/ids.h"
#include "base/text_order.h"
#include "references/chapter_spans_cache.h"
#include "references/reference_works.h"
#include "references/window_documents.h"
#include "vector_store/reference_ids.h"
#include "vector/reference_vector_finalize.h"
#include "vector/reference_window_scan.h"

namespace data::reference_vector_plan {
namespace {

namespace finalize = reference_vector_finalize;
using source_index::WindowDocument;

constexpr size_t kMaxModelUnits = 200;
constexpr size_t kMaxWorks = 100;
constexpr size_t kMaxChapters = 100000;
constexpr size_t kMaxTitleUnits = 10000;

std::unexpected<DataError> invalid() { return fail(invalid_request_data_error()); }

// Refuses the whole request on the first bad field. A chapter's content hash may be absent and its
// title may be empty. Work ids, chapter names and known names are each free of duplicates once
// this has passed.
Result<void> check_input(const vector::PlanReferenceWindowsInput& input) {
  if (!vector_store::contract::utf16_len_within(input.embedding_model, 1, kMaxModelUnits)) return invalid();
  if (input.source_work_ids.empty() || input.source_work_ids.size() > kMaxWorks) return invalid();
  std::unordered_set<std::string_view> works;
  for (const std::string& id : input.source_work_ids) {
    if (!is_canonical_uuid(id) || !works.insert(id).second) return invalid();
  }
  if (input.chapters.size() > kMaxChapters) return invalid();
  std::unordered_set<std::string_view> names;
  for (const auto& chapter : input.chapters) {
    if (!works.contains(chapter.source_work_id)) return invalid();
    if (!finalize::is_reference_chapter_file_name(chapter.source_work_id, chapter.file_name)) return invalid();
    if (utf16_len(chapter.title) > kMaxTitleUnits) return invalid();
    if (chapter.content_hash && !finalize::is_lower_hex_digest(*chapter.content_hash)) return invalid();
    if (!names.insert(chapter.file_name).second) return invalid();
  }
  if (input.known_chapter_file_names) {
    if (input.known_chapter_file_names->size() > kMaxChapters) return invalid();
    std::unordered_set<std::string_view> known;
    for (const std::string& name : *input.known_chapter_file_names) {
      size_t slash = name.find('/');
      if (slash == std::string::npos) return invalid();
      // The part before the first slash must be a requested work id, so a name under work W is
      // accepted only when W is in the list. plan_windows relies on that slash when it splits the
      // name again.
      std::string_view work(name.data(), slash);
      if (!works.contains(work) || !finalize::is_reference_chapter_file_name(work, name)) return invalid();
      if (!known.insert(name).second) return invalid();
    }
  }
  return {};
}

// A chapter whose text was read and does not contradict the request. windows, window_hashes and
// present run in parallel, so index w means the same window in each; present[w] turns true once a
// current stored copy is found.
struct ReadyChapter {
  size_t input = 0;  // position in the input
  std::string source_id;
  std::string content_hash;
  std::vector<WindowDocument> windows;
  std::vector<std::string> window_hashes;
  std::vector<bool> present;
};

// replaced tells whether the stored id is also the id of a planned window; false means the plan
// has no window with that id.
json::Value stale_record(const vector_store::VectorRecord& record, const vector::ReferenceChapterPlan& chapter,
                         bool replaced) {
  json::Object out;
  out.insert("id", json::Value(record.id));
  out.insert("sourceId", json::Value(record.source_ref.id));
  out.insert("sourceWorkId", json::Value(chapter.source_work_id));
  out.insert("fileName", json::Value(chapter.file_name));
  out.insert("replaced", json::Value(replaced));
  return json::Value(std::move(out));
}

}  // namespace

// Keeps the shape of the input: out[c][w] is the hash of the text of chapters[c][w], and a chapter
// without windows gives an empty list.
std::vector<std::vector<std::string>> window_content_hashes(const std::vector<std::vector<WindowDocument>>& chapters) {
  std::vector<std::vector<std::string>> out;
  out.reserve(chapters.size());
  for (const auto& windows : chapters) {
    auto& hashes = out.emplace_back();
    hashes.reserve(windows.size());
    for (const auto& window : windows) hashes.push_back(finalize::window_content_hash(window.text));
  }
  return out;
}

// Cuts the usable chapters into windows, compares stored records with them, looks for records of
// unknown chapters if asked, then builds the reply. An unusable chapter gets a state and no
// windows, while errors from the scans or the span cache end the call.
Result<json::Value> plan_windows(const std::string& project_root, VectorContext& context,
                                 sqlite::Connection& connection, const vector::PlanReferenceWindowsInput& input) {
  TRY(check_input(input));
  TRY(finalize::check_embedding_model(context, input.embedding_model));
  std::vector<references::ReferenceWork> works = TRY(references::list_reference_works(project_root));

  // Each chapter read, checked against the host's hash and, when ready, cut into windows.
  std::vector<const char*> states(input.chapters.size(), "ready");
  std::vector<ReadyChapter> ready;
  for (size_t i = 0; i < input.chapters.size(); ++i) {
    TRY(cancel::check_canceled());
    const auto& chapter = input.chapters[i];
    auto document = references::read_reference_document(project_root, chapter.file_name, works);
    // A read error becomes the chapter's state instead of the call's result, so one bad file does
    // not stop the rest.
    if (!document) {
      states[i] = "unreadable";
      continue;
    }
    if (!*document) {
      // The work is not the project's, or its file is gone.
      bool listed = false;
      for (const auto& work : works) listed = listed || work.source_work_id == chapter.source_work_id;
      states[i] = listed ? "unreadable" : "unavailable";
      continue;
    }
    source::ReferenceDocument& doc = **document;
    if (chapter.content_hash && *chapter.content_hash != doc.content_hash) {
      states[i] = "changed";
      continue;
    }
    cache::PrepareChapter prepare{chapter.source_work_id, chapter.file_name, doc.content, doc.content_hash, true, true};
    json::Value prepared = TRY(cache::load_or_build_chapter_spans(connection, prepare));
    auto split = source_index::decode_prepared_windows(prepared);
    if (!split) return fail(DataError::from_json_error(error_codes::kInvalidJson, split.error()));
    std::vector<WindowDocument> windows = TRY(source_index::build_window_documents(doc, chapter.source_work_id, *split));
    // Set after the window text is built, so the title from the request does not enter the window
    // content hashes; a changed title alone makes no stored window stale.
    for (auto& window : windows) window.chapter_title = chapter.title;
    ReadyChapter entry;
    entry.input = i;
    entry.source_id = vector::reference_chapter_vector_id(chapter.source_work_id, chapter.file_name);
    entry.content_hash = doc.content_hash;
    entry.windows = std::move(windows);
    ready.push_back(std::move(entry));
  }

  // Both maps hold views of strings inside ready, so they can be built only now that ready has
  // stopped growing; a later push_back could move the strings and leave the keys dangling.
  std::unordered_map<std::string_view, size_t> chapter_index;
  std::unordered_map<std::string_view, std::pair<size_t, size_t>> window_index;
  for (size_t c = 0; c < ready.size(); ++c) {
    ReadyChapter& chapter = ready[c];
    chapter_index.insert_or_assign(chapter.source_id, c);
    chapter.window_hashes.reserve(chapter.windows.size());
    for (size_t w = 0; w < chapter.windows.size(); ++w) {
      window_index.insert_or_assign(chapter.windows[w].id, std::pair{c, w});
      chapter.window_hashes.push_back(finalize::window_content_hash(chapter.windows[w].text));
    }
    chapter.present.assign(chapter.windows.size(), false);
  }

  json::Array stale;
  // Chapters that are unavailable, unreadable or changed have no planned windows to compare with,
  // so their records are not judged here.
  if (!ready.empty()) {
    std::vector<std::string> source_ids;
    source_ids.reserve(chapter_index.size());
    for (const auto& chapter : ready) source_ids.push_back(chapter.source_id);
    TRY(vector::scan_reference_window_records(
        context, input.source_work_ids, std::move(source_ids),
        [&](vector_store::VectorRecord&& record) -> Result<void> {
          TRY(cancel::check_canceled());
          auto found = chapter_index.find(record.source_ref.id);
          if (found == chapter_index.end()) return {};
          const size_t c = found->second;
          const auto& chapter = input.chapters[ready[c].input];
          auto window = window_index.find(record.id);
          if (window == window_index.end()) {
            stale.push_back(stale_record(record, chapter, false));
            return {};
          }
          auto [wc, w] = window->second;
          // Current means the same chapter, chapter text, window text and model. version_id is
          // compared with the hash of the whole chapter, so an edit to one paragraph makes records
          // stored under the old chapter hash stale, even where the window's own text is
          // unchanged.
          bool current = wc == c && record.source_ref.version_id == ready[c].content_hash &&
                         record.chunk.content_hash == ready[c].window_hashes[w] &&
                         record.embedding_model == input.embedding_model;
          // A record that fails the test leaves present false, so its window is both listed as
          // stale and returned as pending.
          if (current) ready[c].present[w] = true;
          else stale.push_back(stale_record(record, chapter, true));
          return {};
        }));
  }

  std::optional<json::Array> obsolete;
  if (input.known_chapter_file_names) {
    obsolete.emplace();
    std::unordered_set<std::string> kept;
    for (const std::string& name : *input.known_chapter_file_names) {
      kept.insert(vector::reference_chapter_vector_id(std::string_view(name).substr(0, name.find('/')), name));
    }
    // Chapters planned in this call are kept even if the known list omits them, so a record is not
    // reported as both stale and obsolete. A named chapter that did not become ready is kept only
    // if the known list has it.
    for (const auto& chapter : ready) kept.insert(chapter.source_id);
    // A second scan is needed because the first was limited to the source ids of the ready
    // chapters; this one covers the reference windows of the works whatever their chapter.
    TRY(vector::scan_reference_window_records(
        context, input.source_work_ids, std::nullopt, [&](vector_store::VectorRecord&& record) -> Result<void> {
          TRY(cancel::check_canceled());
          if (kept.contains(record.source_ref.id)) return {};
          if (!record.metadata.source_work_id) return fail(vector_store::record_invalid_error());
          json::Object out;
          out.insert("id", json::Value(record.id));
          out.insert("sourceId", json::Value(record.source_ref.id));
          out.insert("sourceWorkId", json::Value(*record.metadata.source_work_id));
          const auto& ranges = record.chunk.chapter_ranges;
          out.insert("fileName", ranges.empty() ? json::Value(nullptr) : json::Value(ranges.front().chapter_id));
          obsolete->push_back(json::Value(std::move(out)));
          return {};
        }));
  }

  json::Array chapters;
  std::vector<WindowDocument> pending;
  size_t next_ready = 0;
  for (size_t i = 0; i < input.chapters.size(); ++i) {
    const auto& chapter = input.chapters[i];
    json::Object out;
    out.insert("sourceWorkId", json::Value(chapter.source_work_id));
    out.insert("fileName", json::Value(chapter.file_name));
    out.insert("sourceId", json::Value(vector::reference_chapter_vector_id(chapter.source_work_id, chapter.file_name)));
    out.insert("state", json::Value(states[i]));
    // ready can have fewer entries than the input, so its cursor moves only on a match. With
    // inputs 0 and 2 ready and 1 changed, ready holds positions 0 and 2: at i = 1 nothing matches,
    // and that chapter is sent without contentHash or windows.
    if (next_ready < ready.size() && ready[next_ready].input == i) {
      ReadyChapter& entry = ready[next_ready++];
      out.insert("contentHash", json::Value(entry.content_hash));
      json::Array windows;
      for (size_t w = 0; w < entry.windows.size(); ++w) {
        json::Object planned;
        planned.insert("windowId", json::Value(entry.windows[w].window_id));
        planned.insert("id", json::Value(entry.windows[w].id));
        planned.insert("contentHash", json::Value(entry.window_hashes[w]));
        windows.push_back(json::Value(std::move(planned)));
        // Moved only after its ids were copied into the reply. The keys of window_index view these
        // ids, so the map must not be used from here on.
        if (!entry.present[w]) pending.push_back(std::move(entry.windows[w]));
      }
      out.insert("windows", json::Value(std::move(windows)));
    }
    chapters.push_back(json::Value(std::move(out)));
  }

  json::Object reply;
  reply.insert("chapters", json::Value(std::move(chapters)));
  reply.insert("pending", source_index::window_documents_value(pending));
  reply.insert("stale", json::Value(std::move(stale)));
  // obsolete is left out when no known list was given; an empty array means the search ran and
  // found nothing.
  if (obsolete) reply.insert("obsolete", json::Value(std::move(*obsolete)));
  return json::Value(std::move(reply));
}

}  // namespace data::reference_vector_plan
