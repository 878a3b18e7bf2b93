// The referenceSourceIndex operations, each one transaction on the project database: replace
// an identity's windows, publish the windows of host-verified chapters (a chapter whose stored
// hash differs is skipped, a window that does not match its text is refused), and hydrate the
// stored windows back into window documents.
#include "references/source_index_operations.h"

#include <algorithm>

#include "base/cancel.h"
#include "base/failpoint.h"
#include "base/ids.h"
#include "base/utf8.h"
#include "references/chapter_spans_cache.h"
#include "references/identity_artifact.h"
#include "references/reference_identities.h"
#include "references/reference_works.h"
#include "references/window_documents.h"

namespace data::source_index {
namespace {

using identity_artifact::is_identity_id;

std::unexpected<DataError> index_invalid() { return fail(std::string(kSourceIndexInvalid)); }

bool length_within(std::string_view text, size_t low, size_t high) {
  size_t n = utf8::utf16_length(text);
  return n >= low && n <= high;
}

bool valid_entry(const Entry& e) {
  if (!is_identity_id(e.identity_id) || !length_within(e.chapter_file_name, 1, 500) ||
      !length_within(e.content_hash, 1, 128) || !length_within(e.window.catalog_window_id, 1, 180))
    return false;
  if (e.window.segments.empty() || e.window.segments.size() > 512) return false;
  return std::all_of(e.window.segments.begin(), e.window.segments.end(),
                     [](const Segment& s) { return s.char_start < s.char_end; });
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The part of a reference path before its first "/".
std::string_view work_of(std::string_view path) { return path.substr(0, path.find('/')); }

// One transaction on the connection: the work runs inside it, COMMIT after; a failure of the
// work or of the commit leaves nothing behind.
Result<json::Value> in_transaction(sqlite::Connection& connection, const std::string& begin_statement,
                                   const std::function<Result<json::Value>()>& work) {
  if (auto begun = connection.exec(begin_statement); !begun) return fail(sqlite::to_data_error(begun.error()));
  struct Guard {
    sqlite::Connection& connection;
    bool armed = true;
    ~Guard() {
      if (armed && connection.in_transaction()) (void)connection.exec("ROLLBACK");
    }
  } guard{connection};
  json::Value value = TRY(work());
  FABLEWICK_FAILPOINT("source_index.before_commit");
  if (auto committed = connection.exec("COMMIT"); !committed) return fail(sqlite::to_data_error(committed.error()));
  guard.armed = false;
  return value;
}

Result<json::Value> replace_identities(sqlite::Connection& connection, const std::string& project_root,
                                       const std::string& begin_statement, const Replace& input) {
  if (!is_canonical_uuid(input.source_work_id) || input.identity_ids.size() > kMaxListLength) return index_invalid();
  for (const std::string& id : input.identity_ids)
    if (!is_identity_id(id)) return index_invalid();
  for (const Entry& e : input.entries)
    if (!contains(input.identity_ids, e.identity_id)) return fail(std::string(kIdentityMismatch));
  std::vector<ChapterWindows> rows = TRY(group_entries_into_rows(input.entries));
  return in_transaction(connection, begin_statement, [&]() -> Result<json::Value> {
    for (const std::string& id : input.identity_ids) TRY(delete_identity_rows(connection, input.source_work_id, id));
    TRY(insert_window_row(connection, input.source_work_id, rows));
    std::vector<std::string> ids = input.identity_ids;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    TRY(prune_identity_windows(connection, project_root, input.source_work_id, ids));
    return json::Value(true);
  });
}

Result<json::Value> publish_chapters(sqlite::Connection& connection, const std::string& project_root,
                                     const std::string& begin_statement, const PublishChapters& input) {
  if (!is_canonical_uuid(input.source_work_id) || input.chapters.size() > kMaxListLength ||
      input.identity_labels.size() > kMaxListLength || has_invalid_identity_label(input.identity_labels))
    return index_invalid();
  for (const VerifiedChapter& chapter : input.chapters)
    if (!references::is_safe_relative_path(chapter.chapter_file_name) ||
        !chapter.chapter_file_name.starts_with(input.source_work_id + "/"))
      return index_invalid();
  json::Value artifact = TRY(reference_identities::load_identities(project_root, input.source_work_id));
  const json::Value* identities = artifact.get("identities");
  std::set<std::string> verified = verified_identity_ids(
      input.identity_labels, artifact_identity_labels(identities ? *identities : json::Value::array()));
  std::vector<references::ReferenceWork> works = TRY(references::list_reference_works(project_root));
  return in_transaction(connection, begin_statement, [&]() -> Result<json::Value> {
    std::set<std::string> touched;
    uint64_t chapters = 0;
    uint64_t windows = 0;
    for (const VerifiedChapter& chapter : input.chapters) {
      TRY(cancel::check_canceled());
      auto document = TRY(references::read_reference_document(project_root, chapter.chapter_file_name, works));
      if (!document) continue;
      if (document->source_work_id != input.source_work_id) return index_invalid();
      if (document->content_hash != chapter.content_hash) continue;
      std::vector<std::string> kept_ids;
      for (const std::string& id : chapter.identity_ids)
        if (verified.contains(id)) kept_ids.push_back(id);
      std::vector<Entry> kept;
      for (const Entry& e : chapter.entries) {
        if (!contains(kept_ids, e.identity_id)) continue;
        if (e.chapter_file_name != document->file_name || e.content_hash != document->content_hash)
          return index_invalid();
        TRY(resolve_window_text(*document, e.window, input.source_work_id));
        kept.push_back(e);
      }
      touched.insert(kept_ids.begin(), kept_ids.end());
      TRY(replace_chapter_windows(connection, input.source_work_id, document->file_name, kept_ids, kept));
      chapters += 1;
      windows += kept.size();
    }
    TRY(prune_identity_windows(connection, project_root, input.source_work_id,
                               std::vector<std::string>(touched.begin(), touched.end())));
    return json::Value(json::Object{{"chapters", json::Value(chapters)}, {"windows", json::Value(windows)}});
  });
}

// Every listed chapter of every work for the locale, in listing order.
struct Listing {
  std::vector<references::ReferenceWork> works;
  std::vector<std::string> chapters;
};

Result<Listing> list_chapters(const std::string& project_root, std::string_view locale) {
  Listing listing;
  listing.works = TRY(references::list_reference_works(project_root));
  listing.chapters = TRY(references::list_reference_chapters(project_root, listing.works, locale));
  return listing;
}

Result<json::Value> hydrate_identity(sqlite::Connection& connection, const std::string& project_root,
                                     const std::string& begin_statement, const HydrateIdentity& input) {
  if (!is_identity_id(input.identity_id) || !is_canonical_uuid(input.source_work_id)) return index_invalid();
  Listing listing = TRY(list_chapters(project_root, input.locale));
  auto positions = work_chapter_positions(listing.chapters, input.source_work_id);
  return in_transaction(connection, begin_statement, [&]() -> Result<json::Value> {
    WindowRowFilter filter;
    filter.source_work_id = input.source_work_id;
    filter.identity_id = input.identity_id;
    std::vector<SourceWindowRow> rows = TRY(select_window_rows(connection, filter));
    std::set<std::string> underfilled = TRY(find_underfilled_chapters(project_root, input.source_work_id, rows));
    std::vector<WindowDocument> documents;
    json::Array stale;
    auto report_stale = [&](const std::string& path) {
      stale.push_back(json::Value(json::Object{{"fileName", json::Value(path)},
                                               {"identityIds", json::Value(json::Array{json::Value(input.identity_id)})}}));
    };
    for (const SourceWindowRow& row : rows) {
      TRY(cancel::check_canceled());
      if (input.chapter_file_names && is_not_listed(row.chapter_file_name, *input.chapter_file_names)) continue;
      auto position = positions.find(row.chapter_file_name);
      if (position == positions.end() && input.source_range) continue;
      auto document = TRY(references::read_reference_document(project_root, row.chapter_file_name, listing.works));
      auto drop_row = [&] {
        return delete_window_row(connection, input.source_work_id, input.identity_id, row.chapter_file_name);
      };
      if (!document) {
        TRY(drop_row());
        continue;
      }
      if (document->content_hash != row.content_hash) {
        TRY(drop_row());
        report_stale(row.chapter_file_name);
        continue;
      }
      auto windows = parse_window_json(row.windows_json);
      if (!windows) {
        TRY(drop_row());
        continue;
      }
      auto resolved = resolve_row_documents(*document, *windows, input.source_work_id);
      if (!resolved) {
        TRY(drop_row());
        continue;
      }
      if (underfilled.contains(row.chapter_file_name)) report_stale(row.chapter_file_name);
      for (WindowDocument& d : *resolved) {
        if (input.source_range &&
            !TRY(clip_to_source_range(d, document->content, position->second, *input.source_range)))
          continue;
        documents.push_back(std::move(d));
      }
    }
    ChapterOrderMap order(positions.begin(), positions.end());
    std::stable_sort(documents.begin(), documents.end(), [&](const WindowDocument& a, const WindowDocument& b) {
      return compare_hydrated_documents(a, b, order);
    });
    return json::Value(json::Object{{"documents", window_documents_value(documents)},
                                    {"staleChapters", json::Value(std::move(stale))}});
  });
}

Result<json::Value> prepare_documents(sqlite::Connection& connection, const std::string& project_root,
                                      const std::string& begin_statement, const PrepareDocuments& input) {
  Listing listing = TRY(list_chapters(project_root, input.locale));
  return in_transaction(connection, begin_statement, [&]() -> Result<json::Value> {
    std::map<std::string, uint64_t, std::less<>> counted;
    std::vector<WindowDocument> documents;
    for (const std::string& path : listing.chapters) {
      TRY(cancel::check_canceled());
      std::string work(work_of(path));
      if (input.source_work_ids && is_not_listed(work, *input.source_work_ids)) continue;
      const uint64_t position = ++counted[work];
      if (input.chapter_file_names && is_not_listed(path, *input.chapter_file_names)) continue;
      auto document = TRY(references::read_reference_document(project_root, path, listing.works));
      if (!document) continue;
      cache::PrepareChapter prepare;
      prepare.source_work_id = work;
      prepare.file_name = path;
      prepare.content = document->content;
      prepare.content_hash = document->content_hash;
      json::Value prepared = TRY(cache::load_or_build_chapter_spans(connection, prepare));
      auto split = decode_prepared_windows(prepared);
      if (!split) return fail(DataError::from_json_error(error_codes::kInvalidJson, split.error()));
      std::vector<WindowDocument> built = TRY(build_window_documents(*document, work, *split));
      for (WindowDocument& d : built) {
        if (input.source_range && !TRY(clip_to_source_range(d, document->content, position, *input.source_range)))
          continue;
        documents.push_back(std::move(d));
      }
    }
    std::stable_sort(documents.begin(), documents.end(), compare_prepared_documents);
    return window_documents_value(documents);
  });
}

}  // namespace

Result<std::vector<ChapterWindows>> group_entries_into_rows(const std::vector<Entry>& entries) {
  if (entries.size() > kMaxListLength) return index_invalid();
  for (const Entry& e : entries)
    if (!valid_entry(e)) return index_invalid();
  std::vector<ChapterWindows> rows;
  std::map<std::pair<std::string_view, std::string_view>, size_t> row_of;
  for (const Entry& e : entries) {
    auto [found, added] = row_of.try_emplace({e.identity_id, e.chapter_file_name}, rows.size());
    if (added) {
      rows.push_back(ChapterWindows{e.identity_id, e.chapter_file_name, e.content_hash, {e.window}, 0});
      continue;
    }
    ChapterWindows& row = rows[found->second];
    if (row.content_hash != e.content_hash) return fail(std::string(kContentHashMismatch));
    bool seen = std::any_of(row.windows.begin(), row.windows.end(), [&](const Window& w) {
      return w.catalog_window_id == e.window.catalog_window_id;
    });
    if (!seen) row.windows.push_back(e.window);
  }
  for (ChapterWindows& row : rows) {
    row.matched_count = static_cast<int64_t>(row.windows.size());
    std::stable_sort(row.windows.begin(), row.windows.end(), compare_row_windows);
  }
  return rows;
}

Result<void> replace_chapter_windows(sqlite::Connection& connection, const std::string& source_work_id,
                                     const std::string& chapter_file_name, const std::vector<std::string>& identity_ids,
                                     const std::vector<Entry>& entries) {
  if (!is_canonical_uuid(source_work_id) || !length_within(chapter_file_name, 1, 500)) return index_invalid();
  for (const std::string& id : identity_ids)
    if (!is_identity_id(id)) return index_invalid();
  for (const Entry& e : entries)
    if (!contains(identity_ids, e.identity_id) || e.chapter_file_name != chapter_file_name)
      return fail(std::string(kIdentityMismatch));
  std::vector<ChapterWindows> rows = TRY(group_entries_into_rows(entries));
  WindowRowFilter filter;
  filter.source_work_id = source_work_id;
  filter.chapter_file_name = chapter_file_name;
  for (const SourceWindowRow& stored : TRY(select_window_rows(connection, filter)))
    if (contains(identity_ids, stored.identity_id))
      TRY(delete_window_row(connection, source_work_id, stored.identity_id, chapter_file_name));
  return insert_window_row(connection, source_work_id, rows);
}

bool has_invalid_identity_label(const std::vector<IdentityLabel>& labels) {
  return std::any_of(labels.begin(), labels.end(), [](const IdentityLabel& l) {
    return !is_identity_id(l.identity_id) || !length_within(l.identity, 1, 240);
  });
}

std::map<std::string, std::string, std::less<>> artifact_identity_labels(const json::Value& identities) {
  std::map<std::string, std::string, std::less<>> out;
  const json::Array* list = identities.as_array();
  if (list == nullptr) return out;
  for (const json::Value& identity : *list) {
    const json::Value* id = identity.get("identityId");
    const json::Value* text = identity.get("identity");
    if (id && id->as_string() && text && text->as_string()) out.emplace(*id->as_string(), *text->as_string());
  }
  return out;
}

std::set<std::string> verified_identity_ids(const std::vector<IdentityLabel>& labels,
                                            const std::map<std::string, std::string, std::less<>>& artifact) {
  std::set<std::string> out;
  for (const IdentityLabel& label : labels) {
    auto found = artifact.find(label.identity_id);
    if (found != artifact.end() && found->second == label.identity) out.insert(label.identity_id);
  }
  return out;
}

Result<json::Value> run_action(sqlite::Connection& connection, const std::string& project_root,
                               const std::string& begin_statement, size_t index, const std::any& input) {
  switch (index) {
    case 0:
      if (const auto* replace = std::any_cast<Replace>(&input))
        return replace_identities(connection, project_root, begin_statement, *replace);
      break;
    case 1:
      if (const auto* publish = std::any_cast<PublishChapters>(&input))
        return publish_chapters(connection, project_root, begin_statement, *publish);
      break;
    case 2:
      if (const auto* hydrate = std::any_cast<HydrateIdentity>(&input))
        return hydrate_identity(connection, project_root, begin_statement, *hydrate);
      break;
    case 3:
      if (const auto* prepare = std::any_cast<PrepareDocuments>(&input))
        return prepare_documents(connection, project_root, begin_statement, *prepare);
      break;
    default: break;
  }
  return fail(invalid_request_data_error());
}

const source::OperationRules kSourceRules{source::Operation::ReferenceSourceIndex, source::rule::never,
                                          source::rule::always, source::rule::never, source::rule::never,
                                          source::rule::never};

const source::SourceOperation kSourceOperation{
    .rules = &kSourceRules,
    .decoder = &decode_reference_source_index_input,
    .with_store = [](ProjectContext& context, const source::SourceAction& action) -> Result<json::Value> {
      const source::NestedAction* nested = action.nested();
      if (nested == nullptr || !context.root) return fail(invalid_request_data_error());
      return run_action(context.connection, *context.root, context.begin_statement, nested->index, nested->decoded);
    },
    .slot_fill = source::SourceOperation::Fill::Always,
};

}  // namespace data::source_index
