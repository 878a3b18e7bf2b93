// Replace across the project: every matching document is rewritten on its own, through the
// writer that owns it; a failing document is reported and the others go on.
#include <utility>

#include "base/cancel.h"
#include "file_mutation/document_read.h"
#include "file_mutation/file_mutation.h"
#include "file_mutation/times.h"
#include "scanner/store.h"
#include "search/search.h"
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
};

bool is_canceled(const DataError& error) { return error.error_code == cancel::kCanceledCode; }

json::Value member_or_null(const json::Value& value, std::string_view key) {
  const json::Value* m = value.get(key);
  return m != nullptr ? *m : json::Value();
}

// One cached section. Returns an error only for a failure that ends the whole replace (the
// writer missing from this build); a cancellation sets the state's flag.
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
  for (const scanner::CacheRow& row : *rows) {
    if (auto checked = cancel::check_canceled(); !checked) {
      state.canceled = true;
      return {};
    }
    auto read = file_mutation::locate_document(root, row.filename, section, &*times);
    if (!read) {
      if (is_canceled(read.error())) {
        state.canceled = true;
        return {};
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
    json::Object write;
    write.insert("section", json::Value(std::string(section)));
    write.insert("oldRelativePath", json::Value(row.filename));
    write.insert("previousTitle", json::Value(doc.title));
    write.insert("title", json::Value(std::move(title.text)));
    write.insert("markdown", json::Value(std::move(body.text)));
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
      state.errors.push_back(replace_failure_record(scope, row.title, written.error().error_code));
      continue;
    }
    json::Object change;
    change.insert("kind", json::Value(std::string(scope_name(scope))));
    change.insert("section", json::Value(std::string(section)));
    change.insert("docId", json::Value(row.id));
    change.insert("oldRelativePath", json::Value(row.filename));
    change.insert("relativePath", member_or_null(*written, "filename"));
    change.insert("contentHash", member_or_null(*written, "contentHash"));
    change.insert("bodyChanged", member_or_null(*written, "bodyChanged"));
    state.changed.push_back(json::Value(std::move(change)));
    state.touched += 1;
    state.replaced += count;
  }
  return {};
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
        // Plotline beats, reference chapters and audiobook scripts: their loaders and writers
        // are not part of this build, which the scope entry says.
        auto loaded = load_section_documents(root, scope, input.locale, std::nullopt);
        if (!loaded) {
          if (is_canceled(loaded.error())) {
            state.canceled = true;
          } else {
            state.errors.push_back(replace_failure_record(scope, std::nullopt, loaded.error().error_code));
          }
        } else if (!loaded->documents.empty() || !loaded->skipped_files.empty()) {
          state.errors.push_back(replace_failure_record(scope, std::nullopt, kUnsupportedOperation));
        }
      }
      if (state.canceled) break;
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
