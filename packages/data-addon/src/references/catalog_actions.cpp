// The referenceCatalog operations of the catalog module: make and normalizeEntries from the
// input alone; read, write, refresh, preserve and merge on the stored catalog; the staged
// catalog write and the download outcome (chapter file and catalog in one publication).
#include "references/catalog_actions.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unordered_set>

#include "base/clock.h"
#include "base/content_hash.h"
#include "base/data_error.h"
#include "base/json_equal.h"
#include "base/text_order.h"
#include "base/utf8.h"
#include "decode/alternatives.h"
#include "file_write/probe.h"
#include "formats/text.h"
#include "formats/url.h"
#include "json/writer.h"
#include "reference_files/work_files.h"
#include "references/catalog_order.h"

namespace data::catalog {
namespace {

namespace fs = std::filesystem;

// Answers catalog requests by loading the stored catalog, computing a new one in memory and, for
// some actions, writing it back. run_action picks a reply function by name; most of these start
// with stored_catalog, and the WorkCatalog it returns must be handed on to the write, because its
// bytes guard against overwriting a changed file. write_catalog_file opens and commits its own
// publication around stage_catalog_write, whereas apply_download_outcome stages into a publication
// its caller owns. Expected refusals come back as ordinary JSON replies through soft, and invalid
// catalogs mostly as the catalog_invalid error.
constexpr size_t kMaxChapters = 100000;

std::unexpected<DataError> catalog_invalid() { return fail(std::string("catalog_invalid")); }

// Gives a JSON reply that carries the code, so the Result itself succeeds. catalog_invalid, in
// contrast, makes the Result fail.
json::Value soft(std::string_view code) { return error_result_json_value(code); }

// Same layout as the loader's rewrite, pretty JSON plus a final newline.
std::string pretty(const json::Value& value) {
  std::string text;
  json::write_pretty(value, text);
  text += '\n';
  return text;
}

// Titles are trimmed of the same white space the title numbers are read after.
std::string trimmed_text(const json::Value* v) {
  return v && v->as_string() ? std::string(text::trim(*v->as_string())) : std::string();
}

// djb2 over UTF-16 code units, wrapping at 32 bits.
uint32_t chapter_id_hash(std::string_view url) {
  // Each unit does hash * 33 + unit. For the one-letter text "a" that is 5381 * 33 + 97 = 177670,
  // printed by chapter_id as 2b606.
  uint32_t hash = 5381;
  for (size_t at = 0; at < url.size();) {
    utf8::Decoded d = utf8::decode(url, at);
    at += d.len;
    char32_t c = d.cp;
    // Characters above U+FFFF are fed in as their two surrogates. U+1F600 leaves 0xF600 after the
    // subtraction and is hashed as 0xD83D, then 0xDE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      hash = hash * 33 + static_cast<uint32_t>(0xD800 + (c >> 10));
      hash = hash * 33 + static_cast<uint32_t>(0xDC00 + (c & 0x3FF));
    } else {
      hash = hash * 33 + static_cast<uint32_t>(c);
    }
  }
  return hash;
}

// Order 7 with hash 0x2b606 gives "chapter-0007-2b606". The order is padded to four digits but not
// cut, and even a 20-digit order with 8 hash digits fits the buffer.
std::string chapter_id(size_t order, std::string_view url) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "chapter-%04zu-%x", order, chapter_id_hash(url));
  return buffer;
}

Result<WorkCatalog> stored_catalog(const std::string& root, const std::optional<std::string>& id) {
  std::optional<std::string_view> view;
  if (id) view = *id;
  return read_work_catalog(root, view);
}

// Returns a copy, so callers can sort or extend the list without touching the catalog it came
// from. A missing or non-array list gives an empty one.
json::Array chapters_of(const json::Value& catalog) {
  const json::Value* chapters = catalog.get("chapters");
  return chapters && chapters->is_array() ? *chapters->as_array() : json::Array{};
}

// Sets order to the position counted from 1. The elements must be objects, as they are
// dereferenced unchecked.
void renumber(json::Array& chapters) {
  for (size_t i = 0; i < chapters.size(); ++i)
    chapters[i].as_object()->insert("order", json::Value(static_cast<uint64_t>(i + 1)));
}

// The view points into the caller's string, which must outlive its use.
std::optional<std::string_view> id_of(const std::optional<std::string>& id) {
  return id ? std::optional<std::string_view>(*id) : std::nullopt;
}

// The hash is added when a catalog is loaded. normalizeOrder computes the same hash and expects
// the caller to send it back, so the two must keep using the same function.
Result<json::Value> read_reply(const std::string& root, const SourceWorkInput& input) {
  WorkCatalog stored = TRY(stored_catalog(root, input.source_work_id));
  json::Value state = catalog_state_value(stored);
  if (stored.loaded)
    state.as_object()->insert("catalogHash", json::Value(TRY(content_hash_of_json(stored.loaded->catalog))));
  return state;
}

// An invalid catalog is answered with false rather than an error, and before the stored catalog is
// even read.
Result<json::Value> write_reply(const std::string& root, const CatalogInput& input) {
  std::optional<json::Value> normalised = validate_catalog(input.catalog);
  if (!normalised) return json::Value(false);
  WorkCatalog stored = TRY(stored_catalog(root, input.source_work_id));
  TRY(write_catalog_file(root, stored, *normalised));
  return json::Value(true);
}

Result<json::Value> normalize_order_reply(const std::string& root, const NormalizeOrderInput& input) {
  WorkCatalog stored = TRY(stored_catalog(root, input.source_work_id));
  if (!stored.loaded) return soft("catalog_missing");
  const json::Value& catalog = stored.loaded->catalog;
  std::string hash = TRY(content_hash_of_json(catalog));
  // A different hash means the stored catalog is no longer the one the caller saw, so nothing is
  // reordered.
  if (hash != input.expected_catalog_hash) return soft("catalog_conflict");
  json::Array sorted = chapters_of(catalog);
  // Sorting comes first so that the moved count below is taken against the chapters in their
  // current order, not against their places in the file. Entries that compare equal keep their
  // relative places.
  std::stable_sort(sorted.begin(), sorted.end(), order::order_less);
  order::OrderOutcome outcome = order::normalize_order(sorted);
  json::Object reply;
  reply.insert("ok", json::Value(true));
  // Nothing is written on this path, so the stored catalog and the hash computed above are
  // returned as they are.
  if (outcome.status != "reordered") {
    reply.insert("catalog", catalog);
    reply.insert("catalogHash", json::Value(hash));
    reply.insert("orderStatus", json::Value(outcome.status == "ambiguous" ? "needs_source_review" : "unchanged"));
    reply.insert("movedChapterCount", json::Value(uint64_t{0}));
    return json::Value(std::move(reply));
  }
  uint64_t moved = 0;
  // Counts positions whose id changed, not chapters that were picked up: turning a, b, c into c,
  // a, b counts 3.
  for (size_t i = 0; i < sorted.size(); ++i) {
    const json::Value* a = outcome.chapters[i].get("id");
    const json::Value* b = sorted[i].get("id");
    if ((a == nullptr) != (b == nullptr) || (a && !json_equal(*a, *b))) ++moved;
  }
  renumber(outcome.chapters);
  json::Value written = catalog;
  written.as_object()->insert("chapters", json::Value(std::move(outcome.chapters)));
  written.as_object()->insert("updatedAt", json::Value(input.now.value_or(now_unix_ms())));
  TRY(write_catalog_file(root, stored, written));
  // The hash is taken before the next line moves the catalog into the reply.
  reply.insert("catalogHash", json::Value(TRY(content_hash_of_json(written))));
  reply.insert("catalog", std::move(written));
  reply.insert("orderStatus", json::Value("reordered"));
  reply.insert("movedChapterCount", json::Value(moved));
  return json::Value(std::move(reply));
}

// Sets a chapter marked downloaded back to pending when its file name is missing or its file has
// no content. Chapters in another status are left alone.
Result<json::Value> refresh_reply(const std::string& root, const RefreshInput& input) {
  WorkCatalog stored = TRY(stored_catalog(root, input.source_work_id));
  if (!stored.loaded) return soft("catalog_missing");
  json::Value catalog = stored.loaded->catalog;
  std::vector<references::ReferenceWork> works = TRY(references::list_reference_works(root));
  uint64_t restored = 0;
  // The list can be dereferenced because a loaded catalog has passed validate_catalog, which
  // requires it. The changes go to a copy, leaving the stored value intact for the unchanged
  // reply.
  for (json::Value& chapter : *catalog.as_object()->find("chapters")->as_array()) {
    const json::Value* status = chapter.get("status");
    if (!status || !status->as_string() || *status->as_string() != "downloaded") continue;
    const json::Value* file = chapter.get("fileName");
    if (file && file->as_string() &&
        TRY(chapter_file_has_content(root, works, id_of(input.source_work_id), *file->as_string())))
      continue;
    json::Object& entry = *chapter.as_object();
    entry.insert("status", json::Value("pending"));
    // These keys describe the earlier download; leaving them would give a pending chapter a file
    // name and times that no longer apply.
    for (std::string_view key : {"fileName", "textUnitCount", "errorCode", "lastTriedAt", "downloadedAt", "readSource"})
      entry.shift_remove(key);
    ++restored;
  }
  json::Object reply;
  reply.insert("ok", json::Value(true));
  if (restored == 0) {
    reply.insert("catalog", stored.loaded->catalog);
    reply.insert("restoredPending", json::Value(uint64_t{0}));
    return json::Value(std::move(reply));
  }
  // Reached when at least one chapter has to change. So far the changes exist in memory alone, so
  // a caller without write permission can be turned away and repeat the request.
  if (!input.allow_write) return soft("busy");
  catalog.as_object()->insert("updatedAt", json::Value(now_unix_ms()));
  TRY(write_catalog_file(root, stored, catalog));
  reply.insert("catalog", std::move(catalog));
  reply.insert("restoredPending", json::Value(restored));
  return json::Value(std::move(reply));
}

// Checks the given catalog and combines it with the stored one, if there is one. The result is
// returned without a call to write_catalog_file; storing it takes a separate write action.
Result<json::Value> preserve_reply(const std::string& root, const CatalogInput& input) {
  WorkCatalog stored = TRY(stored_catalog(root, input.source_work_id));
  std::optional<json::Value> normalised = validate_catalog(input.catalog);
  if (!normalised) return catalog_invalid();
  std::optional<json::Value> previous;
  if (stored.loaded) previous = stored.loaded->catalog;
  return preserve_downloads(root, id_of(input.source_work_id), std::move(*normalised), previous);
}

// Appends the new chapters of a further page to an earlier catalog and returns the result without
// a call to write_catalog_file. An empty JSON value, rather than an error, says that the two do
// not belong together.
Result<json::Value> merge_reply(const std::string& root, const MergePagesInput& input) {
  WorkCatalog stored = TRY(stored_catalog(root, input.source_work_id));
  std::optional<json::Value> page = validate_catalog(input.catalog);
  if (!page) return catalog_invalid();
  std::optional<json::Value> previous;
  // A previous catalog in the input takes precedence over the stored one, and an invalid one is an
  // error rather than a reason to fall back. With neither, the page itself is the result.
  if (input.previous_catalog) {
    previous = validate_catalog(*input.previous_catalog);
    if (!previous) return catalog_invalid();
  } else if (stored.loaded) {
    previous = stored.loaded->catalog;
  }
  if (!previous) return std::move(*page);

  auto page_url = web_url::parse(*page->get("sourceUrl")->as_string());
  auto previous_url = web_url::parse(*previous->get("sourceUrl")->as_string());
  if (!page_url || !previous_url) return json::Value();
  json::Array previous_chapters = chapters_of(*previous);
  json::Array page_chapters = chapters_of(*page);
  std::unordered_set<std::string> known;
  for (const json::Value& chapter : previous_chapters) known.insert(*chapter.get("url")->as_string());
  bool overlaps = std::any_of(page_chapters.begin(), page_chapters.end(),
                              [&](const json::Value& c) { return known.contains(*c.get("url")->as_string()); });
  // Pages of different origins are never joined, even when they share chapter addresses.
  if (web_url::origin_of(*page_url) != web_url::origin_of(*previous_url)) return json::Value();
  // The same page read again counts as overlapping, so it merges even if its chapter list has
  // changed completely.
  if (page_url->href() == previous_url->href()) overlaps = true;
  if (!overlaps && !order::pages_continue(*previous, *page)) return json::Value();

  json::Array fresh;
  for (const json::Value& chapter : page_chapters)
    if (!known.contains(*chapter.get("url")->as_string())) fresh.push_back(chapter);
  double limit = std::min(input.max_chapters, static_cast<double>(kMaxChapters));
  // Room is what the limit leaves after the earlier chapters: limit 50 with 45 present gives 5,
  // and with 60 present gives 0, so nothing already there is dropped. A NaN limit passes through
  // min and max and becomes 0 in the next line.
  double room_value = std::max(std::trunc(limit - static_cast<double>(previous_chapters.size())), 0.0);
  size_t room = std::isnan(room_value) ? 0 : static_cast<size_t>(room_value);
  const json::Value* page_truncated = page->get("sourceTruncated");
  const json::Value* previous_truncated = previous->get("sourceTruncated");
  const json::Value* discovery = page->get("discoveryStatus");
  // The last case covers a page still being generated whose new chapters fill the room exactly:
  // whatever follows could not be added. This must be worked out before page is moved from below,
  // since the pointers lead into it.
  bool truncated = (previous_truncated && previous_truncated->as_bool().value_or(false)) ||
                   (page_truncated && page_truncated->as_bool().value_or(false)) || fresh.size() > room ||
                   (discovery && discovery->as_string() && *discovery->as_string() == "generating" &&
                    fresh.size() == room);

  // A new entry whose id is already taken gets the first free "chapter-NNNN-<hash>" from its
  // merged place on, so the merged catalog never repeats an id (the loader would drop one).
  std::unordered_set<std::string> ids;
  json::Array merged = previous_chapters;
  for (const json::Value& chapter : merged) ids.insert(*chapter.get("id")->as_string());
  for (size_t i = 0; i < fresh.size() && i < room; ++i) {
    json::Value entry = fresh[i];
    std::string id = *entry.get("id")->as_string();
    if (ids.contains(id)) {
      std::string_view url = *entry.get("url")->as_string();
      // With 12 chapters merged the search starts at "chapter-0013-" and counts upwards; the hash
      // part stays the same because the address does. The loop ends at the first id not yet in the
      // set.
      for (size_t n = merged.size() + 1; ids.contains(id); ++n) id = chapter_id(n, url);
      entry.as_object()->insert("id", json::Value(id));
    }
    ids.insert(id);
    merged.push_back(std::move(entry));
  }
  // Fields not set below, such as title and download mode, come from the newer page. The source
  // address is taken from the earlier catalog, so the merged result keeps pointing at the page it
  // started from.
  json::Value result = std::move(*page);
  result.as_object()->insert("sourceUrl", *previous->get("sourceUrl"));
  result.as_object()->insert("chapters", json::Value(std::move(merged)));
  result = TRY(preserve_downloads(root, id_of(input.source_work_id), std::move(result), previous));
  // New entries still carry the order numbers of their own page, which can repeat earlier ones, so
  // the list is ordered and numbered again from 1.
  order::OrderOutcome ordered = order::normalize_order(chapters_of(result));
  renumber(ordered.chapters);
  result.as_object()->insert("chapters", json::Value(std::move(ordered.chapters)));
  // A truncated catalog takes no further chapters, so its discovery is closed whatever status the
  // page reported.
  if (truncated) {
    result.as_object()->insert("discoveryStatus", json::Value("complete"));
    result.as_object()->insert("sourceTruncated", json::Value(true));
  }
  return result;
}

// The chosen name of a downloaded chapter, and whether it reuses an empty file.
struct ChosenName {
  std::string name;
  // Tells apply_download_outcome to use the conditional write on the existing file instead of
  // writing a new one.
  bool reuse_empty = false;
};

// The size is read through the opened descriptor, so it belongs to the very file that was opened,
// even if the path is replaced in the meantime.
Result<std::optional<bool>> candidate_state(const fs::path& path) {
  // none: free; false: taken by an empty file; true: taken by a file with content.
  auto fd = TRY(file_write::open_regular_file(path.string()));
  if (!fd) return std::optional<bool>();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail(DataError::from_io_error(error_codes::kIoFailed, errno));
  return std::optional<bool>(st.st_size != 0);
}

// Tries the plain name first, then the title with " (1)" to " (99)". An empty file is reused under
// the plain name alone; a suffixed name must be free. After 99 taken names the clock time replaces
// the chapter number.
Result<ChosenName> choose_chapter_name(const fs::path& folder, double number, std::string_view title) {
  std::string first = numbered_chapter_file_name(title, number);
  std::optional<bool> state = TRY(candidate_state(folder / first));
  if (!state) return ChosenName{first, false};
  if (!*state) return ChosenName{first, true};
  for (int i = 1; i <= 99; ++i) {
    std::string name = numbered_chapter_file_name(std::string(title) + " (" + std::to_string(i) + ")", number);
    if (!TRY(candidate_state(folder / name))) return ChosenName{name, false};
  }
  return ChosenName{indexed_name_now(title), false};
}

// A missing folder is created through the publication, so it belongs to the same unit of work as
// the files staged after it.
Result<void> ensure_folder(publication::Publication& pub, const fs::path& folder) {
  if (!TRY(file_write::probe_path(folder.string()))) TRY(pub.create_directory(folder));
  return {};
}

}  // namespace

// The index must stay in step with the action names: each case has to produce the type that
// run_action or run_plain_action asks for under that name. Input 6 is carried as raw JSON because
// make_catalog reads its fields itself, and an unlisted index gives an empty any.
decode::DecodeResult<std::any> decode_action_input(size_t index, const json::Value& input) {
  switch (index) {
    case 1: return decode::as_any(decode::from_value<NormalizeEntriesInput>(input));
    case 2: return decode::as_any(decode::from_value<SourceWorkInput>(input));
    case 3:
    case 7: return decode::as_any(decode::from_value<CatalogInput>(input));
    case 4: return decode::as_any(decode::from_value<NormalizeOrderInput>(input));
    case 5: return decode::as_any(decode::from_value<RefreshInput>(input));
    case 6: return std::any(MakeInput{input});
    case 8: return decode::as_any(decode::from_value<MergePagesInput>(input));
    default: return std::any();
  }
}

// Reads loosely typed input, filling in defaults for several fields, and leaves the strict
// judgement to validate_catalog at the end. Links without a text address fail the whole call.
Result<json::Value> make_catalog(const json::Value& input) {
  const json::Value* links = input.get("links");
  if (links == nullptr || !links->is_array()) return catalog_invalid();
  size_t limit = kMaxChapters;
  if (const json::Value* max = input.get("maxChapters"); max && max->is_number()) {
    // 2.9 becomes 2; 0.5, negative numbers and NaN become 1. The range tests come before the cast
    // because converting an out-of-range double to size_t is undefined.
    double floored = std::trunc(*max->as_f64());
    limit = floored >= static_cast<double>(kMaxChapters) ? kMaxChapters
            : floored < 1 || std::isnan(floored)         ? 1
                                                         : static_cast<size_t>(floored);
  }
  uint64_t now = now_unix_ms();
  // A given time is used when it is an integer that fits an unsigned 64-bit value; otherwise the
  // clock time stays.
  if (const json::Value* given = input.get("now"); given && given->is_integer() && given->as_u64()) now = *given->as_u64();
  const json::Value* truncated_flag = input.get("sourceTruncated");
  bool truncated = truncated_flag && truncated_flag->as_bool().value_or(false);

  json::Array chapters;
  std::unordered_set<std::string> taken;
  for (const json::Value& link : *links->as_array()) {
    const json::Value* url = link.get("url");
    if (url == nullptr || !url->as_string()) return catalog_invalid();
    // Repeats are skipped before the limit is tested, so they never count as truncation. With a
    // limit of 2, links A, B, A give a complete catalog, while A, B, C give a truncated one.
    if (taken.contains(*url->as_string())) continue;
    if (chapters.size() >= limit) {
      truncated = true;
      break;
    }
    taken.insert(*url->as_string());
    // Counts kept chapters, so skipped repeats leave no gap in the numbering.
    size_t order = chapters.size() + 1;
    json::Object chapter;
    chapter.insert("id", json::Value(chapter_id(order, *url->as_string())));
    chapter.insert("order", json::Value(static_cast<uint64_t>(order)));
    std::string title = trimmed_text(link.get("title"));
    chapter.insert("title", json::Value(title.empty() ? "Chapter " + std::to_string(order) : title));
    chapter.insert("url", *url);
    // Copied untested; the final check rejects the catalog if a value or the pairing of the two is
    // wrong.
    for (std::string_view key : {"sourceKind", "documentFormat"})
      if (const json::Value* v = link.get(key)) chapter.insert(std::string(key), *v);
    if (std::string volume = trimmed_text(link.get("volumeTitle")); !volume.empty())
      chapter.insert("volumeTitle", json::Value(volume));
    if (const json::Value* v = link.get("volumeOrder"); v && v->is_number()) {
      // Zero, negative and fractional numbers are left out quietly instead of failing the catalog.
      double n = *v->as_f64();
      if (n > 0 && n == std::trunc(n)) chapter.insert("volumeOrder", json::Value(n));
    }
    chapter.insert("status", json::Value("pending"));
    chapters.push_back(json::Value(std::move(chapter)));
  }

  json::Object catalog;
  const json::Value* source_url = input.get("sourceUrl");
  // A missing address is entered as an empty value, which the final check turns into
  // catalog_invalid.
  catalog.insert("sourceUrl", source_url ? *source_url : json::Value());
  const json::Value* mode = input.get("downloadMode");
  catalog.insert("downloadMode", mode ? *mode : json::Value("local"));
  if (std::string title = trimmed_text(input.get("title")); !title.empty()) catalog.insert("title", json::Value(title));
  if (const json::Value* plan = input.get("downloadPlan")) catalog.insert("downloadPlan", *plan);
  const json::Value* discovery = input.get("discoveryStatus");
  catalog.insert("discoveryStatus", discovery ? *discovery : json::Value("complete"));
  if (truncated) catalog.insert("sourceTruncated", json::Value(true));
  catalog.insert("createdAt", json::Value(now));
  catalog.insert("updatedAt", json::Value(now));
  catalog.insert("chapters", json::Value(std::move(chapters)));
  std::optional<json::Value> normalised = validate_catalog(json::Value(std::move(catalog)));
  if (!normalised) return catalog_invalid();
  return std::move(*normalised);
}

// Entries need just a text title and address, not the full shape of a chapter, so lists that are
// not yet a catalog can be ordered too. One entry without them fails the call.
Result<json::Value> normalize_entries(const std::vector<json::Value>& entries) {
  if (entries.size() > kMaxChapters) return catalog_invalid();
  for (const json::Value& entry : entries) {
    const json::Value* title = entry.get("title");
    const json::Value* url = entry.get("url");
    if (!title || !title->as_string() || !url || !url->as_string()) return catalog_invalid();
  }
  order::OrderOutcome outcome = order::normalize_order(json::Array(entries.begin(), entries.end()));
  json::Object reply;
  reply.insert("status", json::Value(outcome.status));
  reply.insert("entries", json::Value(std::move(outcome.chapters)));
  return json::Value(std::move(reply));
}

// Handles the two actions that need no project folder. For make, the decoded input is preferred
// and the raw input serves when there is none.
Result<json::Value> run_plain_action(const source::NestedAction& action) {
  if (action.name == "normalizeEntries")
    return normalize_entries(TRY(source::input_of<NormalizeEntriesInput>(action)).entries);
  if (action.name == "make") {
    if (const auto* decoded = std::any_cast<MakeInput>(&action.decoded)) return make_catalog(decoded->value);
    return make_catalog(action.input);
  }
  return fail(std::string(error_codes::kInvalidOperation));
}

// recordDownload is refused here by name, since it needs more than the project folder this
// function is given. The two plain actions are passed on without it.
Result<json::Value> run_action(const std::string& project_root, const source::NestedAction& action) {
  std::string_view name = action.name;
  if (name == "recordDownload") return fail(std::string(error_codes::kProjectScopeRequired));
  if (name == "normalizeEntries" || name == "make") return run_plain_action(action);
  if (name == "read") return read_reply(project_root, TRY(source::input_of<SourceWorkInput>(action)));
  if (name == "write") return write_reply(project_root, TRY(source::input_of<CatalogInput>(action)));
  if (name == "normalizeOrder")
    return normalize_order_reply(project_root, TRY(source::input_of<NormalizeOrderInput>(action)));
  if (name == "refresh") return refresh_reply(project_root, TRY(source::input_of<RefreshInput>(action)));
  if (name == "preserveDownloads") return preserve_reply(project_root, TRY(source::input_of<CatalogInput>(action)));
  if (name == "mergePages") return merge_reply(project_root, TRY(source::input_of<MergePagesInput>(action)));
  return fail(std::string(error_codes::kInvalidOperation));
}

// Stages the write and leaves the commit to the caller. The stored argument must come from the
// load on which the new catalog is based.
Result<void> stage_catalog_write(publication::Publication& pub, const WorkCatalog& stored, const json::Value& catalog) {
  fs::path path(stored.path);
  TRY(ensure_folder(pub, path.parent_path()));
  std::string text = pretty(catalog);
  // For an existing catalog the write is tied to the hash of the bytes that were loaded. After a
  // repair these are the rewritten bytes, so the loader's own rewrite does not look like a foreign
  // change.
  if (!stored.loaded)
    TRY(pub.write_file(path, text, true));
  else
    TRY(pub.write_file_if_unchanged(path, text, sha256_hex(stored.loaded->bytes)));
  return {};
}

// Runs a single catalog write as a publication of its own. When staging fails, the publication is
// aborted before the staging error is returned; if the abort fails as well, its error is returned
// instead.
Result<void> write_catalog_file(const std::string& project_root, const WorkCatalog& stored, const json::Value& catalog) {
  std::error_code error;
  fs::path canonical = fs::canonical(project_root, error);
  if (error) return fail(DataError::from_io_error(error_codes::kIoFailed, error));
  auto pub = TRY(publication::Publication::open(canonical));
  if (auto staged = stage_catalog_write(pub, stored, catalog); !staged) {
    TRY(publication::Publication::abort(std::move(pub)));
    return std::unexpected(std::move(staged).error());
  }
  TRY(publication::Publication::commit_without_database(std::move(pub)));
  return {};
}

std::string indexed_name_now(std::string_view title) {
  return numbered_chapter_file_name(title, static_cast<double>(now_unix_ms()));
}

// Records one finished or failed download in the chapter at recording.position, which must be a
// valid index. The caller commits recording.pub. An error can come after the chapter file has been
// staged, and nothing is aborted here, so the caller must not commit after an error.
Result<std::optional<DownloadedChapter>> apply_download_outcome(const DownloadOutcome& outcome,
                                                               DownloadRecording& recording) {
  json::Array& chapters = *recording.catalog.as_object()->find("chapters")->as_array();
  json::Object& chapter = *chapters[recording.position].as_object();
  std::optional<DownloadedChapter> downloaded;
  // A failure changes the status and error code but leaves the fields of an earlier download, such
  // as fileName, in place.
  if (const auto* failed = std::get_if<DownloadOutcome::Failed>(&outcome.value)) {
    chapter.insert("status", json::Value("failed"));
    chapter.insert("errorCode", json::Value(failed->error_code));
  } else {
    const auto& got = std::get<DownloadOutcome::Downloaded>(outcome.value);
    // The content and its details are checked before a folder or file is staged.
    if ((got.read_source && !validate_read_source(*got.read_source)) ||
        static_cast<double>(got.text_unit_count) > kTimeCeiling || utf16_len(got.content) > kMaxContentUnits)
      return catalog_invalid();
    fs::path folder = fs::path(recording.stored.path).parent_path();
    TRY(ensure_folder(recording.pub, folder));
    double number = *chapter.find("order")->as_f64();
    const std::string& title = *chapter.find("title")->as_string();
    ChosenName chosen = TRY(choose_chapter_name(folder, number, title));
    if (chosen.reuse_empty)
      TRY(recording.pub.write_file_if_unchanged(folder / chosen.name, got.content, sha256_hex("")));
    else
      TRY(recording.pub.write_file(folder / chosen.name, got.content, true));
    // The stored name includes the work's id as its first part, with a slash whatever the
    // platform, and not just the name chosen in the folder.
    std::string file_name = std::string(recording.source_work_id) + "/" + chosen.name;
    chapter.insert("status", json::Value("downloaded"));
    chapter.insert("fileName", json::Value(file_name));
    chapter.insert("textUnitCount", json::Value(got.text_unit_count));
    chapter.insert("downloadedAt", json::Value(recording.now));
    // Without the removal, a chapter downloaded again would keep the read source of its previous
    // download. The error code below is cleared for the same reason.
    if (got.read_source)
      chapter.insert("readSource", *got.read_source);
    else
      chapter.shift_remove("readSource");
    chapter.shift_remove("errorCode");
    downloaded = DownloadedChapter{std::string(recording.source_work_id), file_name, got.content,
                                   sha256_hex(got.content)};
  }
  // Both outcomes count as an attempt, so the time is set outside the branches.
  chapter.insert("lastTriedAt", json::Value(recording.tried_at));
  recording.catalog.as_object()->insert("updatedAt", json::Value(recording.now));
  // The changed catalog is checked before it is staged. The normalised copy then replaces the one
  // in recording, so the caller holds the same value that goes to the file.
  std::optional<json::Value> normalised = validate_catalog(recording.catalog);
  if (!normalised) return catalog_invalid();
  recording.catalog = std::move(*normalised);
  TRY(stage_catalog_write(recording.pub, recording.stored, recording.catalog));
  return downloaded;
}

// make and normalizeEntries are answered from the input alone; recordDownload needs the
// project store for the span preparation; read and refresh may run under shared read (a
// refresh that must write, or a read that must repair, runs again alone).
const source::OperationRules kSourceRules{
    source::Operation::ReferenceCatalog,
    [](const source::SourceAction& a) { return source::rule::named(a, {"normalizeEntries", "make"}); },
    [](const source::SourceAction& a) { return source::rule::named(a, {"recordDownload"}); },
    [](const source::SourceAction& a) { return source::rule::named(a, {"read", "refresh"}); },
    [](const source::SourceAction& a) { return source::rule::named(a, {"recordDownload"}); },
    source::rule::never};

}  // namespace data::catalog
