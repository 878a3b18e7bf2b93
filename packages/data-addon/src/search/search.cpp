// Search and replace over the eleven scopes: the input records, the documents of each scope
// (the full-text index's candidates where it covers the section, else the files), the matches
// found in one consistent state of the database, and the rendered result.
#include "search/search.h"

#include "audiobook/script_store.h"

#include "base/project_files.h"
#include "custom_notes/custom_tree.h"

#include <algorithm>
#include <map>
#include <utility>

#include "base/cancel.h"
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "decode/alternatives.h"
#include "file_mutation/document_read.h"
#include "file_write/relative_path.h"
#include "outline/outline_store.h"
#include "plotline/plotline.h"
#include "plotline/plotline_body.h"
#include "references/reference_works.h"
#include "scanner/documents.h"
#include "scanner/scanner.h"
#include "scanner/store.h"
#include "session/family_registry.h"
#include "session/project_context.h"

namespace data::search {
namespace {

constexpr std::string_view kProjectFileDamaged = "project_file_damaged";
constexpr std::string_view kPlotlinePath = project_files::kPlotlineFile;
constexpr size_t kSnippetsPerHit = 5;

}  // namespace

std::string_view scope_name(SearchScope scope) { return kScopeNames[static_cast<size_t>(scope)]; }

bool is_indexed_scope(SearchScope scope) { return static_cast<size_t>(scope) < 4; }

std::string_view cache_section_of(SearchScope scope) {
  switch (scope) {
    case SearchScope::Chapter: return "chapters";
    case SearchScope::Worldview: return "worldview";
    case SearchScope::Characters: return "characters";
    case SearchScope::Scene: return "scene";
    default: return {};
  }
}

decode::Status decode_scope(const json::Value& value, SearchScope& out) {
  return decode::enum_by_name(value, std::span<const std::string_view>(kScopeNames), out);
}

decode::DecodeResult<std::any> decode_search_input(size_t index, const json::Value* input) {
  json::Value absent;
  const json::Value& value = input != nullptr ? *input : absent;
  if (index == 0) return decode::as_any(decode::as<SearchAction, SearchInput>(value));
  if (index == 1) return decode::as_any(decode::as<SearchAction, ReplaceInput>(value));
  return decode::refuse(decode::custom("unknown search operation"));
}

std::vector<SearchScope> normalize_scopes(const std::optional<std::vector<SearchScope>>& scopes,
                                          bool replace_restriction) {
  std::vector<SearchScope> out;
  if (!scopes || scopes->empty()) {
    for (size_t i = 0; i < std::size(kScopeNames); ++i) out.push_back(static_cast<SearchScope>(i));
  } else {
    for (SearchScope s : *scopes)
      if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  if (replace_restriction) {
    std::erase_if(out, [](SearchScope s) {
      return s == SearchScope::CustomFile || s == SearchScope::Outline || s == SearchScope::WritingGuidelines ||
             s == SearchScope::StoryCore;
    });
  }
  return out;
}

json::Value skipped_file(SearchScope scope, std::string_view relative_path, std::string_view error_code) {
  json::Object o;
  o.insert("section", json::Value(std::string(scope_name(scope))));
  o.insert("relativePath", json::Value(std::string(relative_path)));
  o.insert("errorCode", json::Value(std::string(error_code)));
  return json::Value(std::move(o));
}

json::Value replace_failure_record(SearchScope scope, std::optional<std::string_view> title,
                                   std::string_view error_code) {
  json::Object o;
  o.insert("kind", json::Value(std::string(scope_name(scope))));
  o.insert("errorCode", json::Value(std::string(error_code)));
  if (title) o.insert("title", json::Value(std::string(*title)));
  return json::Value(std::move(o));
}

bool is_skippable_document_error(const DataError& error) {
  return error.error_code == scanner::kDocumentEncodingInvalid ||
         error.error_code == scanner::kDocumentFrontmatterInvalid;
}

// ---- Prefilter ---------------------------------------------------------------------------

namespace fts {

Result<json::Array> prefilter_candidates(sqlite::Connection& db, const PrefilterQuery& query) {
  std::vector<scanner::IndexSection> sections = scanner::normalize_index_sections(query.sections);
  bool narrowed = query.text && !query.text->empty();
  std::string sql = "SELECT section,doc_id,relative_path,title,body FROM search_index_fts WHERE section IN (";
  for (size_t i = 0; i < sections.size(); ++i) sql += i ? ",?" : "?";
  sql += ") ";
  if (narrowed) sql += "AND (instr(body,?)>0 OR instr(title,?)>0)";
  std::vector<SqlValue> values;
  for (scanner::IndexSection s : sections) values.emplace_back(std::string(scanner::index_section_name(s)));
  if (narrowed) {
    values.emplace_back(*query.text);
    values.emplace_back(*query.text);
  }
  auto statement = db.prepare(sql);
  if (!statement) return fail(DataError(statement.error()));
  if (auto bound = sqlite::bind_values(*statement, std::move(values)); !bound) return fail(DataError(bound.error()));
  json::Array out;
  static constexpr std::string_view kKeys[] = {"section", "docId", "relativePath", "title", "body"};
  for (;;) {
    auto row = statement->step();
    if (!row) return fail(DataError(row.error()));
    if (!*row) break;
    json::Object candidate;
    for (int i = 0; i < 5; ++i) {
      auto text = statement->column_text(i);
      if (!text) return fail(DataError(text.error()));
      candidate.insert(std::string(kKeys[i]), json::Value(std::move(*text)));
    }
    out.push_back(json::Value(std::move(candidate)));
  }
  return out;
}

}  // namespace fts

// ---- Documents of the non-indexed scopes -------------------------------------------------

namespace {

// The settings documents "settings/agents.md" and "settings/story.md".
Result<LoadedScope> load_settings_document(const std::string& root, SearchScope scope) {
  std::string_view path = scope == SearchScope::WritingGuidelines ? "settings/agents.md" : "settings/story.md";
  LoadedScope out;
  auto read = file_mutation::locate_document(root, path, "settings", nullptr);
  if (!read) {
    if (read.error().error_code == file_mutation::kDocumentEncodingInvalid) {
      out.skipped_files.push_back(skipped_file(scope, path, file_mutation::kDocumentEncodingInvalid));
      return out;
    }
    return fail(std::move(read).error());
  }
  if (!*read) return out;
  json::Object doc;
  doc.insert("id", json::Value(std::string(scope_name(scope))));
  doc.insert("relativePath", json::Value(std::string(path)));
  doc.insert("title", json::Value((*read)->title));
  doc.insert("markdown", json::Value((*read)->markdown));
  out.documents.push_back(json::Value(std::move(doc)));
  return out;
}

}  // namespace

namespace {

// The text after a title line at its very start (white space, "#", white space, the rest of
// the line) and up to two line breaks after it; the text unchanged without one.
std::string without_title_line(std::string_view text) {
  size_t i = 0;
  auto space = [&](size_t at) {
    char c = text[at];
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (i < text.size() && space(i)) ++i;
  if (i >= text.size() || text[i] != '#') return std::string(text);
  ++i;
  size_t gap = i;
  while (i < text.size() && space(i)) ++i;
  if (i == gap) return std::string(text);
  while (i < text.size() && text[i] != '\n') ++i;
  // ".*" stops before the line feed; a carriage return before it belongs to the break.
  if (i > 0 && text[i - 1] == '\r' && i < text.size()) --i;
  for (int breaks = 0; breaks < 2; ++breaks) {
    if (text.substr(i).starts_with("\r\n")) i += 2;
    else if (text.substr(i).starts_with("\n")) i += 1;
    else if (breaks == 0) return std::string(text);
    else break;
  }
  return std::string(text.substr(i));
}

Result<LoadedScope> load_outline_documents(const std::string& root) {
  outline::OutlineFileListing listing = TRY(outline::read_outline_file(root));
  LoadedScope out;
  for (const auto& [path, nodes] : listing.files) {
    TRY(cancel::check_canceled());
    if (auto document = outline_to_search_document(path, nodes)) out.documents.push_back(std::move(*document));
  }
  for (const std::string& path : listing.damaged)
    out.skipped_files.push_back(skipped_file(SearchScope::Outline, path, kProjectFileDamaged));
  return out;
}

// One document per beat, in the order of the plotline: its id, title, body path and body
// text. A body that cannot be read ends the loading: a beat is never passed over silently.
Result<LoadedScope> load_plotline_documents(const std::string& root) {
  json::Value config = TRY(plotline::load_plotline(root, false)).config;
  LoadedScope out;
  for (const json::Value& beat : plotline::array_member(config, "beats")) {
    TRY(cancel::check_canceled());
    const std::string* id = plotline::string_member(beat, "id");
    std::string beat_id = id != nullptr ? *id : std::string();
    std::string path = TRY(plotline::beat_body_path(config, beat_id));
    std::string text = TRY(plotline_body::read_beat_description(root, config, beat_id));
    const std::string* title = plotline::string_member(beat, "title");
    json::Object doc;
    doc.insert("id", json::Value(std::move(beat_id)));
    doc.insert("title", json::Value(title != nullptr ? *title : std::string()));
    doc.insert("relativePath", json::Value(std::move(path)));
    doc.insert("markdown", json::Value(std::move(text)));
    out.documents.push_back(json::Value(std::move(doc)));
  }
  return out;
}

// One document per script of the audiobook manifest whose file exists, in manifest order: the
// rendered script without its title line as the markdown, the whole rendered text as the
// content that a replace rewrites. Loading the manifest may write its normal form back, the
// one write a search can cause.
Result<LoadedScope> load_audio_documents(const std::string& root) {
  LoadedScope out;
  for (const audio::Summary& entry : TRY(audio::write_audio_manifest_if_changed(root, true))) {
    TRY(cancel::check_canceled());
    auto file = TRY(audio::read_script_file(root, entry.relative_path));
    if (!file) continue;
    std::string content = audio::render_script_text(entry.title, audio::parse_script_blocks(file->text));
    json::Object doc;
    doc.insert("id", json::Value(entry.id));
    doc.insert("relativePath", json::Value(entry.relative_path));
    doc.insert("title", json::Value(entry.title));
    doc.insert("markdown", json::Value(without_title_line(content)));
    doc.insert("content", json::Value(std::move(content)));
    out.documents.push_back(json::Value(std::move(doc)));
  }
  return out;
}

}  // namespace

std::optional<json::Value> outline_to_search_document(std::string_view relative_path,
                                                      const std::vector<outline::OutlineNode>& nodes) {
  if (nodes.empty()) return std::nullopt;
  std::vector<std::string_view> parts;
  parts.push_back(nodes.front().summary ? std::string_view(*nodes.front().summary) : std::string_view());
  for (size_t i = 1; i < nodes.size(); ++i) {
    parts.push_back(nodes[i].title);
    parts.push_back(nodes[i].summary ? std::string_view(*nodes[i].summary) : std::string_view());
  }
  std::string markdown;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!markdown.empty()) markdown += "\n\n";
    markdown += part;
  }
  json::Object doc;
  doc.insert("id", json::Value(nodes.front().id));
  doc.insert("relativePath", json::Value(std::string(relative_path)));
  doc.insert("title", json::Value(nodes.front().title));
  doc.insert("markdown", json::Value(std::move(markdown)));
  return json::Value(std::move(doc));
}

// The chapters of the reference works (all, or those named), in chapter order.
Result<LoadedScope> load_reference_documents(const std::string& root, std::string_view locale,
                                             const std::optional<std::vector<std::string>>& source_work_ids) {
  LoadedScope out;
  if (source_work_ids && source_work_ids->empty()) return out;
  std::vector<references::ReferenceWork> works = TRY(references::list_reference_works(root));
  if (source_work_ids)
    std::erase_if(works, [&](const references::ReferenceWork& w) {
      return std::find(source_work_ids->begin(), source_work_ids->end(), w.source_work_id) == source_work_ids->end();
    });
  for (const std::string& path : TRY(references::list_reference_chapters(root, works, locale))) {
    TRY(cancel::check_canceled());
    auto document = TRY(references::read_reference_document(root, path, works));
    if (!document) continue;
    std::string relative = TRY(references::resolve_reference_work_dir(path, works));
    json::Object doc;
    doc.insert("id", json::Value(path));
    doc.insert("relativePath", json::Value(std::move(relative)));
    doc.insert("title", json::Value(std::move(document->title)));
    doc.insert("markdown", json::Value(std::move(document->content)));
    doc.insert("sourceHash", json::Value(std::move(document->source_hash)));
    doc.insert("sourceWorkId", json::Value(std::move(document->source_work_id)));
    out.documents.push_back(json::Value(std::move(doc)));
  }
  return out;
}

Result<LoadedScope> load_section_documents(const std::string& root, SearchScope scope, std::string_view locale,
                                           const std::optional<std::vector<std::string>>& reference_source_work_ids) {
  switch (scope) {
    case SearchScope::CustomFile: {
      LoadedScope out;
      std::vector<custom::Node> tree = TRY(custom::list_custom_tree(root, locale));
      TRY(custom::collect_custom_documents(root, tree, out.documents, out.skipped_files));
      return out;
    }
    case SearchScope::WritingGuidelines:
    case SearchScope::StoryCore: return load_settings_document(root, scope);
    case SearchScope::Outline: return load_outline_documents(root);
    case SearchScope::Plotline: return load_plotline_documents(root);
    case SearchScope::AudioDrama: return load_audio_documents(root);
    case SearchScope::Reference: return load_reference_documents(root, locale, reference_source_work_ids);
    default: return LoadedScope{};
  }
}

// Where the documents of a scope that could not be read live, for its skipped-file record.
static std::string_view unreadable_scope_path(SearchScope scope) {
  switch (scope) {
    case SearchScope::CustomFile: return "custom";
    default: return {};
  }
}

// ---- Search ------------------------------------------------------------------------------

Result<PreparedSearch> search_project(ProjectContext& context, std::string_view query, const Options& options,
                                      std::string_view locale,
                                      const std::optional<std::vector<std::string>>& reference_source_work_ids) {
  PreparedSearch prepared;
  if (query.empty() || query.find_first_of("\r\n") != std::string_view::npos) return prepared;
  if (!context.root) return fail(std::string(error_codes::kProjectScopeRequired));
  const std::string& root = *context.root;
  bool case_sensitive = options.case_sensitive.value_or(false);
  SearchMatcher matcher = TRY(build_matcher(query, case_sensitive, options.whole_word.value_or(false)));
  std::vector<SearchScope> scopes = normalize_scopes(options.scope, false);
  std::vector<SearchScope> indexed;
  for (SearchScope s : scopes)
    if (is_indexed_scope(s)) indexed.push_back(s);

  // Coverage, cache rows and candidates come from one consistent state of the database.
  std::vector<std::vector<scanner::CacheRow>> rows;
  std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>> candidates;
  bool covered = true;
  {
    auto tx = sqlite::Transaction::begin(context.connection, sqlite::Transaction::Mode::Deferred);
    if (!tx) return fail(DataError(tx.error()));
    // The coverage check section by section, as the scanner's own check runs it, keeping the
    // cache rows it loads (within the transaction a second load would read the same rows) and
    // collecting in the same read the index texts that the prefilter would answer. A covered
    // section has exactly one index row per cached document, so the candidates are the same
    // whichever order they are read in.
    std::optional<std::string> needle;
    if (case_sensitive || !has_cased_character(query)) needle = std::string(query);
    std::vector<scanner::fts::SectionTexts> texts(indexed.size());
    bool unreadable = false;
    for (size_t k = 0; k < indexed.size(); ++k) {
      TRY(cancel::check_canceled());
      std::string_view section = cache_section_of(indexed[k]);
      rows.push_back(TRY(scanner::load_section_cache(context.connection, section)));
      texts[k].needle = needle;
      covered = TRY(scanner::section_index_covered(context.connection, section, rows.back(), &texts[k])) && covered;
      unreadable = unreadable || texts[k].unreadable;
    }
    if (covered && !indexed.empty()) {
      if (unreadable) {
        // A candidate that cannot be read: the prefilter itself reports it.
        fts::PrefilterQuery pq;
        std::vector<scanner::IndexSection> index_sections;
        for (SearchScope s : indexed) index_sections.push_back(static_cast<scanner::IndexSection>(s));
        pq.sections = std::move(index_sections);
        pq.text = needle;
        json::Array found = TRY(fts::prefilter_candidates(context.connection, pq));
        for (json::Value& c : found) {
          auto take = [&](std::string_view key) { return std::string(*c.get(key)->as_string()); };
          candidates[{take("section"), take("docId")}] = {take("title"), take("body")};
        }
      } else {
        for (size_t k = 0; k < indexed.size(); ++k)
          for (scanner::fts::IndexedText& t : texts[k].found)
            candidates[{std::string(scope_name(indexed[k])), std::move(t.doc_id)}] = {std::move(t.title),
                                                                                        std::move(t.body)};
      }
    }
    if (auto done = tx->commit(); !done) return fail(DataError(done.error()));
  }

  for (size_t k = 0; k < indexed.size(); ++k) {
    SearchScope scope = indexed[k];
    std::string_view section = cache_section_of(scope);
    std::optional<scanner::DocumentTimesMap> times;
    for (const scanner::CacheRow& row : rows[k]) {
      TRY(cancel::check_canceled());
      if (covered) {
        auto found = candidates.find({std::string(scope_name(scope)), row.id});
        if (found == candidates.end()) continue;
        // Cache ids are unique within a section, so each candidate is taken at most once.
        prepared.documents.push_back(
            {row.id, row.filename, std::move(found->second.first), std::move(found->second.second), scope});
        continue;
      }
      if (!times) times = TRY(scanner::read_document_times(root, section));
      auto read = scanner::read_project_document(root, row.filename, section, *times);
      if (!read) {
        if (is_skippable_document_error(read.error())) continue;
        return fail(std::move(read).error());
      }
      if (!*read) continue;
      prepared.documents.push_back({row.id, row.filename, (*read)->title, (*read)->body, scope});
    }
  }

  static constexpr SearchScope kOtherOrder[] = {SearchScope::CustomFile, SearchScope::Plotline,
                                                SearchScope::Reference,  SearchScope::AudioDrama,
                                                SearchScope::Outline,    SearchScope::WritingGuidelines,
                                                SearchScope::StoryCore};
  for (SearchScope scope : kOtherOrder) {
    if (std::find(scopes.begin(), scopes.end(), scope) == scopes.end()) continue;
    auto loaded = load_section_documents(root, scope, locale, reference_source_work_ids);
    if (!loaded) {
      if (scope == SearchScope::Plotline && plotline::is_damaged_plotline_file_error(loaded.error())) {
        prepared.skipped_files.push_back(skipped_file(scope, kPlotlinePath, kProjectFileDamaged));
        continue;
      }
      if (loaded.error().error_code == kUnsupportedOperation) {
        prepared.skipped_files.push_back(skipped_file(scope, unreadable_scope_path(scope), kUnsupportedOperation));
        continue;
      }
      return fail(std::move(loaded).error());
    }
    for (json::Value& f : loaded->skipped_files) prepared.skipped_files.push_back(std::move(f));
    for (const json::Value& d : loaded->documents) {
      TRY(cancel::check_canceled());
      auto text = [&](std::string_view key) {
        const json::Value* v = d.get(key);
        return v != nullptr && v->is_string() ? std::string(*v->as_string()) : std::string();
      };
      prepared.documents.push_back({text("id"), text("relativePath"), text("title"), text("markdown"), scope});
    }
  }
  prepared.matcher = std::move(matcher);
  return prepared;
}

Result<json::Value> write_search_results(PreparedSearch prepared) {
  json::Object out;
  if (!prepared.matcher) {
    TRY(cancel::check_canceled());
    out.insert("totalMatches", json::Value(uint64_t{0}));
    out.insert("totalDocs", json::Value(uint64_t{0}));
    out.insert("hits", json::Value(json::Array{}));
    return json::Value(std::move(out));
  }
  const SearchMatcher& matcher = *prepared.matcher;
  json::Array hits;
  uint64_t total = 0;
  std::string searched;
  std::vector<Match> first_matches;
  for (const SearchDocument& doc : prepared.documents) {
    TRY(cancel::check_canceled());
    searched.clear();
    searched.reserve(doc.title.size() + 2 + doc.markdown.size());
    // Copies the runs between carriage-return line-feed pairs whole, dropping each pair's CR.
    auto append_without_crlf = [&](std::string_view text) {
      size_t from = 0;
      for (size_t cr = text.find("\r\n"); cr != std::string_view::npos; cr = text.find("\r\n", from)) {
        searched.append(text, from, cr - from);
        from = cr + 1;
      }
      searched.append(text, from, std::string_view::npos);
    };
    // A carriage return ending the title pairs with the joint's first line feed.
    append_without_crlf(doc.title);
    if (!searched.empty() && searched.back() == '\r') searched.pop_back();
    searched += "\n\n";
    append_without_crlf(doc.markdown);
    // Only the matches that get a snippet are kept; the rest are counted.
    uint64_t match_count = TRY(count_matches(matcher, searched, kSnippetsPerHit, first_matches));
    if (match_count == 0) continue;
    json::Array snippets;
    for (const Match& match : first_matches) {
      Snippet s = make_snippet(searched, match);
      json::Object snippet;
      snippet.insert("lineNumber", json::Value(s.line_number));
      snippet.insert("text", json::Value(std::move(s.text)));
      json::Object highlight;
      highlight.insert("start", json::Value(s.start));
      highlight.insert("end", json::Value(s.end));
      snippet.insert("highlight", json::Value(std::move(highlight)));
      snippets.push_back(json::Value(std::move(snippet)));
    }
    json::Object hit;
    hit.insert("kind", json::Value(std::string(scope_name(doc.scope))));
    hit.insert("docId", json::Value(doc.id));
    hit.insert("relativePath", json::Value(doc.relative_path));
    hit.insert("title", json::Value(doc.title));
    hit.insert("matchCount", json::Value(match_count));
    hit.insert("snippets", json::Value(std::move(snippets)));
    hit.insert("titleHit", json::Value(TRY(has_match(matcher, doc.title))));
    total += match_count;
    hits.push_back(json::Value(std::move(hit)));
  }
  TRY(cancel::check_canceled());
  out.insert("totalMatches", json::Value(total));
  out.insert("totalDocs", json::Value(static_cast<uint64_t>(hits.size())));
  out.insert("hits", json::Value(std::move(hits)));
  if (!prepared.skipped_files.empty()) out.insert("skippedFiles", json::Value(std::move(prepared.skipped_files)));
  return json::Value(std::move(out));
}

}  // namespace data::search
