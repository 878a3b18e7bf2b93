// Replace across the project: every matching document is rewritten through the writer that
// owns it, the documents of a cached section together in one publication (replace_batch.h);
// a failing document is reported and the others go on.
#include <algorithm>
#include <map>
#include <utility>

#include "base/cancel.h"
#include "base/clock.h"
#include "base/content_hash.h"
#include "base/utf8.h"
#include "base/utf8_error.h"
#include "file_mutation/document_read.h"
#include "file_mutation/file_mutation.h"
#include "file_mutation/times.h"
#include "formats/text.h"
#include "plotline/plotline.h"
#include "plotline/plotline_change.h"
#include "plotline/plotline_commit.h"
#include "publication/publication.h"
#include "publication/publication_recovery.h"
#include "reference_mutation/mutation.h"
#include "scanner/store.h"
#include "search/replace_batch.h"
#include "search/search.h"
#include "audiobook/audio_ops.h"
#include "session/family_registry.h"
#include "session/project_context.h"

namespace data::search {
namespace {

struct ReplaceState {
  uint64_t replaced = 0;
  uint64_t touched = 0;
  json::Array errors;
  json::Array changed;
  bool canceled = false;
  // A reference change failed after its database commit: the replace stops there, so nothing
  // goes on while the files may still be in their staged state.
  bool stopped = false;
};

bool is_canceled(const DataError& error) { return error.error_code == error_codes::kCanceled; }

json::Value member_or_null(const json::Value& value, std::string_view key) {
  const json::Value* m = value.get(key);
  return m != nullptr ? *m : json::Value();
}

// The "ReplaceChange" of a cached document from its cache row and the writer's result.
json::Value cached_change(SearchScope scope, std::string_view section, const scanner::CacheRow& row,
                          const json::Value& written) {
  json::Object change;
  change.insert("kind", json::Value(std::string(scope_name(scope))));
  change.insert("section", json::Value(std::string(section)));
  change.insert("docId", json::Value(row.id));
  change.insert("oldRelativePath", json::Value(row.filename));
  change.insert("relativePath", member_or_null(written, "filename"));
  change.insert("contentHash", member_or_null(written, "contentHash"));
  change.insert("bodyChanged", member_or_null(written, "bodyChanged"));
  return json::Value(std::move(change));
}

// A cached document whose texts hold matches, waiting to be written.
struct CachedReplacement {
  const scanner::CacheRow* row = nullptr;
  ReplacedDocument doc;
  uint64_t count = 0;
};

// Writes one document through the writer. Returns an error only for a failure that ends the
// whole replace (the writer missing from this build); a cancellation sets the state's flag.
Result<void> write_one(ProjectContext& context, SearchScope scope, std::string_view section,
                       const ReplaceInput& input, const DocumentWriter& writer, CachedReplacement& item,
                       ReplaceState& state) {
  const file_mutation::LocatedDocument& doc = item.doc.current;
  json::Object write;
  write.insert("section", json::Value(std::string(section)));
  write.insert("oldRelativePath", json::Value(item.row->filename));
  write.insert("previousTitle", json::Value(doc.title));
  write.insert("title", json::Value(std::move(item.doc.title)));
  write.insert("markdown", json::Value(std::move(item.doc.markdown)));
  write.insert("frontmatter", doc.frontmatter);
  write.insert("expectedHash", json::Value(doc.hash));
  write.insert("locale", json::Value(input.locale));
  auto written = writer(context, json::Value(std::move(write)));
  if (!written) {
    if (is_canceled(written.error())) {
      state.canceled = true;
      return {};
    }
    // Without the document writer nothing can be replaced: refuse by name instead of
    // reporting every document as failed.
    if (written.error().error_code == kUnsupportedOperation) return fail(std::move(written).error());
    state.errors.push_back(replace_failure_record(scope, item.row->title, written.error().error_code));
    return {};
  }
  state.changed.push_back(cached_change(scope, section, *item.row, *written));
  state.touched += 1;
  state.replaced += item.count;
  return {};
}

bool is_own_writer(const DocumentWriter& writer) {
  using Plain = Result<json::Value> (*)(ProjectContext&, const json::Value&);
  const Plain* plain = writer.target<Plain>();
  return plain != nullptr && *plain == &write_document_through_file_mutation;
}

// The documents of a section written together (see replace_batch.h): those the batch takes are
// published in one publication, in cache order; the others, and every one of them when the
// batch could not be published and was taken back, go through the writer one by one after it.
Result<void> write_documents_together(ProjectContext& context, const std::string& root, SearchScope scope,
                                      std::string_view section, const ReplaceInput& input,
                                      const DocumentWriter& writer, std::vector<CachedReplacement>& items,
                                      ReplaceState& state, std::vector<size_t>& places) {
  const std::string section_name(section);
  std::vector<PlannedDocumentWrite> writes;
  std::vector<size_t> by_writer;
  for (size_t i = 0; i < items.size(); ++i) {
    auto planned = plan_document_write(context, root, section_name, items[i].doc);
    if (!planned) {
      by_writer.push_back(i);
      continue;
    }
    planned->index = i;
    writes.push_back(std::move(*planned));
  }
  if (!writes.empty()) {
    auto published = publish_document_writes(context, root, section_name, input.locale, writes);
    if (published) {
      for (auto& [i, written] : published->written) {
        state.changed.push_back(cached_change(scope, section, *items[i].row, written));
        places.push_back(i);
        state.touched += 1;
        state.replaced += items[i].count;
      }
      by_writer.insert(by_writer.end(), published->left.begin(), published->left.end());
      // Every write stands; only the clean-up after the commit failed. The recovery before the
      // next request finishes the publication; nothing else is written until then.
      if (published->after_commit) {
        context.publication_recovery_due = true;
        state.errors.push_back(replace_failure_record(scope, std::nullopt, published->after_commit->error_code));
        state.stopped = true;
        return {};
      }
    } else if (is_canceled(published.error().error)) {
      state.canceled = true;
      return {};
    } else {
      // A batch that could not be taken back (a file edited from outside while it was being
      // replaced): the recovery the next request would run first settles the project now, as
      // it does at an open (a file someone edited is kept as it stands), and the documents go
      // through the writer one by one, which refuses the edited ones by name.
      if (published.error().unsettled) {
        if (auto recovered = publication::recover_publications(root, context.connection.get()); !recovered) {
          context.publication_recovery_due = true;
          state.errors.push_back(replace_failure_record(scope, std::nullopt, published.error().error.error_code));
          state.stopped = true;
          return {};
        }
      }
      for (const PlannedDocumentWrite& w : writes) by_writer.push_back(w.index);
    }
  }
  std::sort(by_writer.begin(), by_writer.end());
  for (size_t i : by_writer) {
    if (auto checked = cancel::check_canceled(); !checked) {
      state.canceled = true;
      return {};
    }
    const size_t before = state.changed.size();
    TRY(write_one(context, scope, section, input, writer, items[i], state));
    if (state.changed.size() > before) places.push_back(i);
    if (state.canceled) return {};
  }
  return {};
}

// The changes are listed in cache order, as when each document was written as soon as it was
// read, whichever way each was written.
Result<void> write_together(ProjectContext& context, const std::string& root, SearchScope scope,
                            std::string_view section, const ReplaceInput& input, const DocumentWriter& writer,
                            std::vector<CachedReplacement>& items, ReplaceState& state) {
  const size_t first = state.changed.size();
  std::vector<size_t> places;
  auto done = write_documents_together(context, root, scope, section, input, writer, items, state, places);
  std::vector<size_t> order(places.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return places[a] < places[b]; });
  json::Array sorted;
  for (size_t k : order) sorted.push_back(std::move(state.changed[first + k]));
  for (size_t k = 0; k < sorted.size(); ++k) state.changed[first + k] = std::move(sorted[k]);
  return done;
}

// One cached section. Returns an error only for a failure that ends the whole replace (the
// writer missing from this build); a cancellation sets the state's flag. With the file
// mutation's own writer the section's documents are written together after the last one is
// read (a cancellation while reading stops the reading: those read so far are written);
// with another writer each is written as soon as it is read.
Result<void> replace_in_cached_scope(ProjectContext& context, const std::string& root, SearchScope scope,
                                     const ReplaceInput& input, const SearchMatcher& matcher,
                                     const DocumentWriter& writer, ReplaceState& state) {
  std::string_view section = cache_section_of(scope);
  auto times = file_mutation::read_times(root, section);
  if (!times) {
    state.errors.push_back(replace_failure_record(scope, std::nullopt, times.error().error_code));
    return {};
  }
  auto rows = scanner::load_section_cache(context.connection, section);
  if (!rows) {
    state.errors.push_back(replace_failure_record(scope, std::nullopt, rows.error().error_code));
    return {};
  }
  const bool together = is_own_writer(writer);
  std::vector<CachedReplacement> items;
  for (const scanner::CacheRow& row : *rows) {
    if (auto checked = cancel::check_canceled(); !checked) {
      state.canceled = true;
      break;
    }
    auto read = file_mutation::locate_document(root, row.filename, section, &*times);
    if (!read) {
      if (is_canceled(read.error())) {
        state.canceled = true;
        break;
      }
      state.errors.push_back(replace_failure_record(scope, row.title, read.error().error_code));
      continue;
    }
    if (!*read) {
      state.errors.push_back(replace_failure_record(scope, row.title, "not_found"));
      continue;
    }
    const file_mutation::LocatedDocument& doc = **read;
    auto title = TRY(replace_matches(matcher, doc.title, input.replacement));
    auto body = TRY(replace_matches(matcher, doc.markdown, input.replacement));
    uint64_t count = title.count + body.count;
    if (count == 0) continue;
    CachedReplacement item{&row, ReplacedDocument{std::move(**read), std::move(title.text), std::move(body.text)},
                           count};
    if (together) {
      items.push_back(std::move(item));
      continue;
    }
    TRY(write_one(context, scope, section, input, writer, item, state));
    if (state.canceled) return {};
  }
  if (items.empty()) return {};
  // Those read before a cancellation are written; the flag stays and ends the replace after.
  const bool canceled = state.canceled;
  state.canceled = false;
  TRY(write_together(context, root, scope, section, input, writer, items, state));
  state.canceled = state.canceled || canceled;
  return {};
}

// One beat's new title and body: the body read again and compared with the text the search
// loaded, the title change applied as an update guarded by the old title, and both staged in
// one publication committed with the project database's transaction.
Result<void> rewrite_beat(ProjectContext& context, const std::string& root, const std::string& beat_id,
                          const std::string& old_title, const std::string& new_title, const std::string& loaded_body,
                          const std::string& new_body) {
  plotline::ReadResult current = TRY(plotline::read_plotline_file(root, true));
  const plotline::BodyPaths& paths = current.checked.beats;
  auto at = paths.find(beat_id);
  if (at == paths.end() || at->second.empty()) return fail(std::string(plotline::kBeatNotFound));
  std::optional<std::string> bytes = TRY(plotline::read_plotline_json(root, at->second));
  if (!bytes) return fail(project_file_damaged_with_message(plotline::kPlotlineFile, "plotline_body_missing"));
  if (!utf8::is_valid(*bytes))
    return fail(project_file_damaged_from_display(plotline::kPlotlineFile, utf8_error_text(*bytes)));
  if (plotline::body_text(*bytes) != loaded_body) return fail(std::string(plotline::kSaveConflict));
  plotline::Mutation update;
  update.kind = plotline::Mutation::Kind::UpdateBeat;
  update.id = beat_id;
  update.title = new_title;
  update.expected_title = old_title;
  plotline::Changed changed = TRY(plotline::mutate_config(current.config(), update, now_unix_ms()));
  publication::Publication pub = TRY(publication::Publication::open(root));
  // Nothing is staged yet: a transaction that cannot begin leaves the publication to drop.
  if (auto begun = context.connection.exec(context.begin_statement); !begun) return fail(DataError(begun.error()));
  plotline::BeatReplacement replacement;
  replacement.beat_id = beat_id;
  replacement.old_title = old_title;
  replacement.new_title = new_title;
  replacement.current = &current;
  replacement.changed = std::move(changed.config);
  replacement.body_path = at->second;
  replacement.new_body = new_body;
  replacement.body_bytes = std::move(*bytes);
  auto staged = plotline::replace_in_plotline(root, context.connection.get(), pub, replacement);
  if (!staged) {
    auto undone = publication::Publication::abort(std::move(pub));
    if (!undone) return fail(plotline::compensation_failed(staged.error(), undone.error()));
    return fail(std::move(staged).error());
  }
  TRY(publication::Publication::commit(std::move(pub)));
  return {};
}

// Every file of the scope that could not be read becomes a failure entry under its path.
void record_skipped_files(const LoadedScope& loaded, SearchScope scope, ReplaceState& state) {
  for (const json::Value& skipped : loaded.skipped_files) {
    const json::Value* path = skipped.get("relativePath");
    const json::Value* code = skipped.get("errorCode");
    std::optional<std::string_view> title;
    if (path != nullptr && path->as_string()) title = *path->as_string();
    state.errors.push_back(
        replace_failure_record(scope, title, code && code->as_string() ? *code->as_string() : ""));
  }
}

// A loaded document's string member, empty when absent or not a string.
std::string string_member(const json::Value& doc, std::string_view key) {
  const json::Value* v = doc.get(key);
  return v != nullptr && v->as_string() ? *v->as_string() : std::string();
}

// The plotline beats: each beat whose title or body holds a match is rewritten on its own; a
// failing beat is an entry under its title as it was, and the others go on.
void replace_in_plotline_scope(ProjectContext& context, const std::string& root, const LoadedScope& loaded,
                               const ReplaceInput& input, const SearchMatcher& matcher, ReplaceState& state) {
  record_skipped_files(loaded, SearchScope::Plotline, state);
  for (const json::Value& doc : loaded.documents) {
    if (auto checked = cancel::check_canceled(); !checked) {
      state.canceled = true;
      return;
    }
    auto text = [&](std::string_view key) { return string_member(doc, key); };
    std::string id = text("id"), title = text("title"), markdown = text("markdown");
    auto done = [&]() -> Result<uint64_t> {
      auto new_title = TRY(replace_matches(matcher, title, input.replacement));
      auto new_body = TRY(replace_matches(matcher, markdown, input.replacement));
      uint64_t count = new_title.count + new_body.count;
      if (count == 0) return count;
      TRY(rewrite_beat(context, root, id, title, new_title.text, markdown, new_body.text));
      return count;
    }();
    if (!done) {
      if (is_canceled(done.error())) {
        state.canceled = true;
        return;
      }
      state.errors.push_back(replace_failure_record(SearchScope::Plotline, title, done.error().error_code));
      continue;
    }
    if (*done == 0) continue;
    json::Object change;
    change.insert("kind", json::Value(std::string(scope_name(SearchScope::Plotline))));
    state.changed.push_back(json::Value(std::move(change)));
    state.touched += 1;
    state.replaced += *done;
  }
}

// One audio script operation as the audio owner runs it without the project store.
Result<json::Value> run_audio(const std::string& root, std::string_view name, json::Value input) {
  auto action = source::make_nested_action(source::Operation::Audio, name, std::move(input));
  if (!action) return fail(DataError::from_json_error(error_codes::kInvalidRequest, action.error()));
  return audio::run_action(root, nullptr, *action->nested());
}

std::string code_of_reply(const json::Value& reply, std::string_view otherwise) {
  const json::Value* code = reply.get("errorCode");
  return code != nullptr && code->as_string() ? *code->as_string() : std::string(otherwise);
}

bool ok_true(const json::Value& reply) {
  const json::Value* ok = reply.get("ok");
  return ok != nullptr && ok->as_bool() == std::optional<bool>(true);
}

// A script is saved only while it still renders to the content that was searched.
Result<void> rewrite_script(const std::string& root, const std::string& id, const std::string& loaded_content,
                            const std::string& new_content) {
  json::Object read_input;
  read_input.insert("id", json::Value(id));
  read_input.insert("commitIdentity", json::Value(false));
  json::Value read = TRY(run_audio(root, "read", json::Value(std::move(read_input))));
  if (!ok_true(read)) return fail(code_of_reply(read, "project_file_damaged"));
  const json::Value* doc = read.get("doc");
  const json::Value* content = doc != nullptr ? doc->get("content") : nullptr;
  if (content == nullptr || content->as_string() == nullptr || *content->as_string() != loaded_content)
    return fail(std::string("save_conflict"));
  json::Object save;
  save.insert("id", json::Value(id));
  save.insert("content", json::Value(new_content));
  if (const json::Value* hash = read.get("contentHash"); hash != nullptr && hash->as_string())
    save.insert("expectedContentHash", *hash);
  json::Value saved = TRY(run_audio(root, "save", json::Value(std::move(save))));
  if (!ok_true(saved)) return fail(code_of_reply(saved, "write_failed"));
  return {};
}

void replace_in_audio_scope(const std::string& root, const LoadedScope& loaded, const ReplaceInput& input,
                            const SearchMatcher& matcher, ReplaceState& state) {
  record_skipped_files(loaded, SearchScope::AudioDrama, state);
  for (const json::Value& doc : loaded.documents) {
    if (auto checked = cancel::check_canceled(); !checked) {
      state.canceled = true;
      return;
    }
    auto text = [&](std::string_view key) { return string_member(doc, key); };
    std::string id = text("id"), title = text("title"), content = text("content");
    auto done = [&]() -> Result<uint64_t> {
      // The title and the markdown are parts of the rendered content: its matches are the count.
      auto replaced = TRY(replace_matches(matcher, content, input.replacement));
      if (replaced.count == 0) return replaced.count;
      TRY(rewrite_script(root, id, content, replaced.text));
      return replaced.count;
    }();
    if (!done) {
      if (is_canceled(done.error())) {
        state.canceled = true;
        return;
      }
      state.errors.push_back(replace_failure_record(SearchScope::AudioDrama, title, done.error().error_code));
      continue;
    }
    if (*done == 0) continue;
    json::Object change;
    change.insert("kind", json::Value(std::string(scope_name(SearchScope::AudioDrama))));
    state.changed.push_back(json::Value(std::move(change)));
    state.touched += 1;
    state.replaced += *done;
  }
}

// A failure that says the change may stand in part until the recovery finishes it.
bool may_have_occurred(const DataError& error) {
  const json::Value* flag = error.details ? error.details->get("mutationMayHaveOccurred") : nullptr;
  return flag != nullptr && flag->as_bool() == std::optional<bool>(true);
}

// Reference chapters are rewritten through the reference mutation's chapter save, one chapter
// each, guarded by the hash of the text that was searched. A chapter's title is its file name:
// a replaced title renames the file (under the same number), which the save carries into the
// catalog, the run states and the source windows.
void replace_in_reference_scope(ProjectContext& context, const std::string& root, const LoadedScope& loaded,
                                const ReplaceInput& input, const SearchMatcher& matcher, ReplaceState& state) {
  record_skipped_files(loaded, SearchScope::Reference, state);
  for (const json::Value& doc : loaded.documents) {
    if (auto checked = cancel::check_canceled(); !checked) {
      state.canceled = true;
      return;
    }
    std::string title = string_member(doc, "title");
    const json::Value* work = doc.get("sourceWorkId");
    auto done = [&]() -> Result<uint64_t> {
      if (work == nullptr || !work->as_string()) return fail(std::string("reference_work_metadata_invalid"));
      if (input.reference_source_work_id && *input.reference_source_work_id != *work->as_string()) return uint64_t{0};
      std::string markdown = string_member(doc, "markdown");
      auto body = TRY(replace_matches(matcher, markdown, input.replacement));
      auto titled = TRY(replace_matches(matcher, title, input.replacement));
      // A title the replacement would leave blank is kept (the save keeps the current title for
      // a blank one), so its matches are neither replaced nor counted.
      if (titled.count > 0 && text::trim_white_space(titled.text).empty()) titled.count = 0;
      if (body.count + titled.count == 0) return uint64_t{0};
      reference_mutation::Save save;
      save.source_work_id = *work->as_string();
      save.file_name = string_member(doc, "id");
      // A blank title keeps the file's name: only a replaced title renames it.
      save.title = titled.count > 0 ? std::move(titled.text) : std::string();
      save.content = std::move(body.text);
      save.expected_content_hash = sha256_hex(markdown);
      json::Value receipt = TRY(reference_mutation::run_action(context, root, reference_mutation::Action(std::move(save))));
      if (!ok_true(receipt.get("result") ? *receipt.get("result") : json::Value()))
        return fail(code_of_reply(receipt.get("result") ? *receipt.get("result") : json::Value(), "write_failed"));
      return body.count + titled.count;
    }();
    if (!done) {
      if (is_canceled(done.error())) {
        state.canceled = true;
        return;
      }
      state.errors.push_back(replace_failure_record(SearchScope::Reference, title, done.error().error_code));
      if (may_have_occurred(done.error())) {
        state.stopped = true;
        return;
      }
      continue;
    }
    if (*done == 0) continue;
    json::Object change;
    change.insert("kind", json::Value(std::string(scope_name(SearchScope::Reference))));
    state.changed.push_back(json::Value(std::move(change)));
    state.touched += 1;
    state.replaced += *done;
  }
}

}  // namespace

Result<json::Value> write_document_through_file_mutation(ProjectContext& context, const json::Value& input) {
  auto decoded = decode::from_value<file_mutation::WriteDocumentInput>(input);
  if (!decoded) return fail(DataError::from_json_error(error_codes::kInvalidRequest, decoded.error()));
  file_mutation::Action action;
  action.value.emplace<file_mutation::WriteDocumentInput>(std::move(*decoded));
  return file_mutation::execute(context, action);
}

Result<json::Value> replace_in_project(ProjectContext& context, const std::string& root, const ReplaceInput& input,
                                       const DocumentWriter& writer) {
  ReplaceState state;
  if (!input.query.empty()) {
    SearchMatcher matcher = TRY(build_matcher(input.query, input.options.case_sensitive.value_or(false),
                                              input.options.whole_word.value_or(false)));
    for (SearchScope scope : normalize_scopes(input.options.scope, true)) {
      if (is_indexed_scope(scope)) {
        TRY(replace_in_cached_scope(context, root, scope, input, matcher, writer, state));
      } else {
        auto loaded = load_section_documents(root, scope, input.locale, std::nullopt);
        if (!loaded) {
          if (is_canceled(loaded.error())) {
            state.canceled = true;
          } else {
            state.errors.push_back(replace_failure_record(scope, std::nullopt, loaded.error().error_code));
          }
        } else if (scope == SearchScope::Plotline) {
          replace_in_plotline_scope(context, root, *loaded, input, matcher, state);
        } else if (scope == SearchScope::AudioDrama) {
          replace_in_audio_scope(root, *loaded, input, matcher, state);
        } else if (scope == SearchScope::Reference) {
          replace_in_reference_scope(context, root, *loaded, input, matcher, state);
        } else if (!loaded->documents.empty() || !loaded->skipped_files.empty()) {
          state.errors.push_back(replace_failure_record(scope, std::nullopt, kUnsupportedOperation));
        }
      }
      if (state.canceled || state.stopped) break;
    }
  }
  json::Object result;
  result.insert("replaced", json::Value(state.replaced));
  result.insert("touched", json::Value(state.touched));
  result.insert("errors", json::Value(std::move(state.errors)));
  json::Object out;
  out.insert("result", json::Value(std::move(result)));
  out.insert("changed", json::Value(std::move(state.changed)));
  if (state.canceled) out.insert("canceled", json::Value(true));
  return json::Value(std::move(out));
}

}  // namespace data::search
