// documentPaths: resolving project-relative paths to typed targets (section documents by
// cache, beat bodies by the plotline configuration, reference works and chapters by the work
// listing, scripts by the audio manifest) and describing targets back as paths. Read-only.
#include "documents/document_paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <variant>
#include <vector>

#include "audiobook/audio_ops.h"
#include "base/cancel.h"
#include "base/data_error.h"
#include "documents/cache_rows.h"
#include "documents/document_reader.h"
#include "file_write/relative_path.h"
#include "plotline/plotline.h"
#include "session/family_registry.h"
#include "session/project_context.h"

namespace data::document_paths {
namespace {


// Pairs the first path segment with the section word used in targets and cache lookups. The two
// can differ: "scenes/a.md" belongs to section "scene".
struct SectionFolder {
  std::string_view folder, section;
};
// "settings" is left out because resolve_path matches its two files by their full paths instead of
// through a cache table.
constexpr SectionFolder kSections[] = {
    {"chapters", "chapters"}, {"characters", "characters"}, {"scenes", "scene"}, {"worldviews", "worldview"}};

// A path that fails here resolves to null, not to an error. The NUL test matters because reference
// paths later reach lstat through c_str(), which would stop at an embedded NUL and examine a
// different path.
bool well_formed(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos)
    return false;
  for (std::string_view segment : split_path_segments(path))
    if (segment.empty() || segment == "." || segment == "..") return false;
  return true;
}

// A lookup that needs the project folder when the request has none fails by name rather than
// answering null as if the path named nothing.
DataError owner_not_built(std::string_view what) {
  return unsupported_operation("source", "documentPaths." + std::string(what));
}

// Gives the id of the first matching row, or nothing when no row matches. `filename` is compared
// with the whole project-relative path, folder included, such as "chapters/one.md".
Result<std::optional<std::string>> cached_id_for_filename(sqlite::Connection& connection, std::string_view section,
                                                          std::string_view filename) {
  // A table name cannot be a bound parameter, so it is spliced into the SQL. It comes from the
  // section lookup, never from the requested path, which is bound.
  std::string_view table = TRY(documents::cache_table_for_section(section));
  auto statement = TRY(connection.prepare("SELECT id FROM " + std::string(table) + " WHERE filename=?"));
  TRY(sqlite::bind_values(statement, {SqlValue(std::string(filename))}));
  if (!TRY(statement.step())) return std::optional<std::string>();
  return std::optional<std::string>(TRY(statement.column_text(0)));
}

Result<json::Value> run_source_action(ProjectContext& context, const source::SourceAction& action) {
  const auto* input = action.input_as<DocumentPathsInput>();
  if (input == nullptr) return fail(std::string(error_codes::kInvalidOperation));
  // A missing root is passed on as an empty string, which the lookup helpers below treat as no
  // project folder. Section documents and settings can still be resolved, since they need only the
  // connection or fixed names.
  return execute(context.connection, *input, context.root.value_or(std::string()));
}

// The request's reference work listing, taken once.
Result<const std::vector<references::ReferenceWork>*> reference_works_of(LookupState* state) {
  if (state == nullptr || state->project_root.empty()) return fail(owner_not_built("reference"));
  // A failed listing returns before the assignment, so only a good result is kept. The returned
  // pointer refers into `state` and lasts as long as `state->works` is not replaced.
  if (!state->works) state->works = TRY(references::list_reference_works(state->project_root));
  return &*state->works;
}

Result<std::optional<PathTarget>> resolve_reference_path(std::string_view rest, LookupState* state);

// The cleaned plotline configuration of the project, read without repair: this operation
// writes nothing. A plotline file that cannot be read fails the request.
Result<const json::Value*> plotline_of(LookupState* state) {
  if (state == nullptr || state->project_root.empty()) return fail(std::string(error_codes::kProjectScopeRequired));
  if (!state->plotline) state->plotline = TRY(plotline::read_plotline_file(state->project_root, false)).config();
  return &*state->plotline;
}

// The beat whose body is at exactly `path`: the first in stored order.
Result<std::optional<PathTarget>> resolve_beat_path(std::string_view path, LookupState* state) {
  const json::Value* config = TRY(plotline_of(state));
  const json::Value* beats = config->get("beats");
  // A configuration without a beat list has no beats to match, so the answer is null and not an
  // error.
  if (beats == nullptr || !beats->as_array()) return std::optional<PathTarget>();
  for (const json::Value& beat : *beats->as_array()) {
    const json::Value* id = beat.get("id");
    // Beats without a text id are skipped, since the id is both the input to the path computation
    // and the answer.
    if (id == nullptr || !id->as_string()) continue;
    auto body = plotline::beat_body_path(*config, *id->as_string());
    if (!body) continue;  // a beat whose path cannot be computed names no path
    if (*body == path) return std::optional<PathTarget>(PathTarget{PathTarget::PlotlineBeat{*id->as_string()}});
  }
  return std::optional<PathTarget>();
}

// Pairs of script id and project-relative path, listed at most once per request. Both directions
// scan them: resolve_path compares the second part, describe_target the first.
Result<const std::vector<std::pair<std::string, std::string>>*> scripts_of(LookupState* state) {
  if (state == nullptr || state->project_root.empty()) return fail(std::string(error_codes::kProjectScopeRequired));
  if (!state->scripts) state->scripts = TRY(audio::list_existing_scripts(state->project_root));
  return &*state->scripts;
}

}  // namespace

// Compares bytes, ignoring the case of the two letters. The length test keeps the substr offset
// from wrapping, and a bare ".md" counts as a match.
bool has_markdown_extension(std::string_view text) {
  if (text.size() < 3) return false;
  std::string_view tail = text.substr(text.size() - 3);
  return tail[0] == '.' && (tail[1] == 'm' || tail[1] == 'M') && (tail[2] == 'd' || tail[2] == 'D');
}

// The first segment alone selects the kind of target. A path that names nothing gives an empty
// optional, while a failed lookup gives an error. `state` may be null for section and settings
// paths; plotline, audiobook and reference lookups then fail.
Result<std::optional<PathTarget>> resolve_path(sqlite::Connection& connection, std::string_view path,
                                               LookupState* state) {
  if (!well_formed(path)) return std::optional<PathTarget>();
  size_t slash = path.find('/');
  std::string_view first = path.substr(0, slash);
  // Without a slash, `first` is the whole path and `rest` is empty. "chapters" therefore becomes
  // the section's own folder target with an empty folder path.
  std::string_view rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  for (const SectionFolder& s : kSections) {
    if (first != s.folder) continue;
    // A Markdown path is answered from the cache alone. When it has no row the answer is null, and
    // it never falls through to the folder case below.
    if (has_markdown_extension(path)) {
      std::optional<std::string> id = TRY(cached_id_for_filename(connection, s.section, path));
      if (!id) return std::optional<PathTarget>();
      return std::optional<PathTarget>(PathTarget{PathTarget::Document{std::string(s.section), std::move(*id)}});
    }
    // Nothing is looked up for a folder: "scenes/act1" gives section "scene" with folder path
    // "act1" whether or not such a folder exists.
    return std::optional<PathTarget>(PathTarget{PathTarget::Folder{std::string(s.section), std::string(rest)}});
  }
  if (first == "settings") {
    if (path == "settings/story.md") return std::optional<PathTarget>(PathTarget{PathTarget::Setting{"storyCore"}});
    if (path == "settings/agents.md")
      return std::optional<PathTarget>(PathTarget{PathTarget::Setting{"writingGuidelines"}});
    return std::optional<PathTarget>();
  }
  if (first == "plotlines") return resolve_beat_path(path, state);
  if (first == "audiobooks") {
    // The loop walks a list owned by `state`, not a temporary, so the references stay valid
    // through it.
    for (const auto& [id, relative] : *TRY(scripts_of(state)))
      if (relative == path) return std::optional<PathTarget>(PathTarget{PathTarget::AudioScript{id}});
    return std::optional<PathTarget>();
  }
  if (first == "references") {
    // "references" alone names no work, and this is answered before the work listing is needed.
    if (rest.empty()) return std::optional<PathTarget>();
    return resolve_reference_path(rest, state);
  }
  return std::optional<PathTarget>();
}

namespace {

// Translates the folder name on disk into the work's id. If folder "book" has id "w1", `rest`
// "book/v1/c1.md" gives the target file name "w1/v1/c1.md", while the disk check still uses
// "references/book/v1/c1.md".
Result<std::optional<PathTarget>> resolve_reference_path(std::string_view rest, LookupState* state) {
  using Out = std::optional<PathTarget>;
  size_t slash = rest.find('/');
  std::string_view folder = rest.substr(0, slash);
  std::string_view inner = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  // Fails when `state` is null or has no project root, so the later use of `state->project_root`
  // depends on this call coming first.
  const auto* works = TRY(reference_works_of(state));
  auto work = std::find_if(works->begin(), works->end(),
                           [&](const references::ReferenceWork& w) { return w.folder_name == folder; });
  if (work == works->end()) return Out();
  // The work itself is answered from the listing, without the lstat below.
  if (inner.empty()) return Out(PathTarget{PathTarget::ReferenceWork{work->source_work_id}});
  std::string reference_path = work->source_work_id + "/" + std::string(inner);
  if (!references::is_safe_relative_path(reference_path)) return Out();
  std::string joined = TRY(resolve_project_relative_path(state->project_root, "references/" + std::string(rest), true));
  struct stat st {};
  // lstat does not follow a link in the last segment, so a symbolic link is neither a regular file
  // nor a directory and resolves to null. A missing entry is also null; any other failure, such as
  // denied access, fails the request.
  if (::lstat(joined.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Out();
    return fail(DataError::from_io_error(error_codes::kIoFailed, errno));
  }
  if (has_markdown_extension(inner)) {
    // The extension decides which type is expected. A directory named "x.md" is null rather than a
    // volume, and a file without the extension is null rather than a chapter.
    if (!S_ISREG(st.st_mode)) return Out();
    return Out(PathTarget{PathTarget::ReferenceChapter{std::move(reference_path)}});
  }
  if (!S_ISDIR(st.st_mode)) return Out();
  return Out(PathTarget{PathTarget::ReferenceVolume{std::move(reference_path)}});
}

}  // namespace

// The reverse of resolve_path. Each branch returns an empty optional when the target names nothing
// known, and keeps errors for lookups that could not be done.
Result<std::optional<std::string>> describe_target(sqlite::Connection& connection, const PathTarget& target,
                                                   LookupState* state) {
  using Out = std::optional<std::string>;
  if (const auto* d = std::get_if<PathTarget::Document>(&target.value)) {
    std::optional<documents::CacheRow> row = TRY(documents::cache_row_for_id(connection, d->section, d->document_id));
    if (!row) return Out();
    return Out(std::move(row->filename));
  }
  if (const auto* f = std::get_if<PathTarget::Folder>(&target.value)) {
    std::string_view folder = TRY(document::section_folder(f->section));
    // Settings have no folder targets: resolve_path never produces one, and asking for one here is
    // an error, not a null.
    if (folder == "settings") return fail(std::string(document::kInvalidProjectSection));
    // Returns the bare folder name, with no trailing slash, so that it resolves back to the same
    // target. It must precede the segment check, which is meant for a non-empty path.
    if (f->folder_path.empty()) return Out(std::string(folder));
    // Only a path of plain segments is a folder of the section: "a/../../etc" never becomes
    // a project path.
    for (std::string_view segment : split_path_segments(f->folder_path))
      if (!is_valid_path_segment(segment)) return Out();
    return Out(std::string(folder) + "/" + f->folder_path);
  }
  if (const auto* s = std::get_if<PathTarget::Setting>(&target.value)) {
    if (s->document_id == "storyCore") return Out("settings/story.md");
    if (s->document_id == "writingGuidelines") return Out("settings/agents.md");
    return Out();
  }
  if (const auto* b = std::get_if<PathTarget::PlotlineBeat>(&target.value)) {
    auto body = plotline::beat_body_path(*TRY(plotline_of(state)), b->beat_id);
    // Only an unknown beat is null. Other path errors fail the request here, whereas
    // resolve_beat_path skips such beats because it is searching among all of them.
    if (!body && body.error().error_code == "plotline_beat_not_found") return Out();
    if (!body) return fail(std::move(body).error());
    return Out(std::move(*body));
  }
  if (const auto* a = std::get_if<PathTarget::AudioScript>(&target.value)) {
    for (const auto& [id, relative] : *TRY(scripts_of(state)))
      if (id == a->script_id) return Out(relative);
    return Out();
  }
  // The kinds left are the three reference ones, and all of them need the listing. Without a
  // project root they fail here, even if the id would match no work.
  const std::vector<references::ReferenceWork>& works = *TRY(reference_works_of(state));
  if (const auto* w = std::get_if<PathTarget::ReferenceWork>(&target.value)) {
    for (const references::ReferenceWork& work : works)
      if (work.source_work_id == w->source_work_id) return Out("references/" + work.folder_name);
    return Out();
  }
  // Exactly one of the two pointers is set, because every other kind has returned above. A kind
  // added to the variant needs its own branch before this point, or `volume` would be dereferenced
  // while null.
  const auto* chapter = std::get_if<PathTarget::ReferenceChapter>(&target.value);
  const auto* volume = std::get_if<PathTarget::ReferenceVolume>(&target.value);
  auto path = references::resolve_reference_work_dir(chapter ? chapter->file_name : volume->volume_path, works);
  if (!path) {
    // A malformed path and an unknown work both mean that the target names nothing. Other codes
    // are passed on as failures.
    const std::string& code = path.error().error_code;
    if (code == "reference_invalid_path" || code == "reference_work_not_found") return Out();
    return fail(std::move(path).error());
  }
  return Out(std::move(*path));
}

json::Value target_to_value(const PathTarget& target) {
  json::Object o;
  // The kind word is picked by the variant's index, so kKinds must list its words in the same
  // order as the alternatives of `value`.
  o.insert("kind", json::Value(PathTarget::kKinds[target.value.index()]));
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, PathTarget::Document>) {
          o.insert("section", json::Value(v.section));
          o.insert("documentId", json::Value(v.document_id));
        } else if constexpr (std::is_same_v<T, PathTarget::Folder>) {
          o.insert("section", json::Value(v.section));
          o.insert("folderPath", json::Value(v.folder_path));
        } else if constexpr (std::is_same_v<T, PathTarget::PlotlineBeat>) {
          o.insert("beatId", json::Value(v.beat_id));
        } else if constexpr (std::is_same_v<T, PathTarget::AudioScript>) {
          o.insert("scriptId", json::Value(v.script_id));
        } else if constexpr (std::is_same_v<T, PathTarget::Setting>) {
          o.insert("documentId", json::Value(v.document_id));
        } else if constexpr (std::is_same_v<T, PathTarget::ReferenceWork>) {
          o.insert("sourceWorkId", json::Value(v.source_work_id));
        } else if constexpr (std::is_same_v<T, PathTarget::ReferenceChapter>) {
          o.insert("fileName", json::Value(v.file_name));
        } else {
          // The last branch takes whatever kind is left. A new alternative without a `volume_path`
          // member stops the build here until it gets its own branch.
          o.insert("volumePath", json::Value(v.volume_path));
        }
      },
      target.value);
  return json::Value(std::move(o));
}

// Both reply arrays keep the order and length of their inputs, with null at the position of an
// entry that names nothing. One error ends the whole request and drops the answers gathered so
// far.
Result<json::Value> execute(sqlite::Connection& connection, const DocumentPathsInput& input,
                            const std::string& project_root) {
  // Shared by both loops, so works, plotline and scripts are each loaded at most once, on first
  // need. Paths and descriptions in one request are thus answered from the same listings.
  LookupState state{project_root, std::nullopt, std::nullopt, std::nullopt};
  const std::vector<PathTarget>& describe = input.describe.value;
  json::Array resolved;
  resolved.reserve(input.resolve.size());
  for (const std::string& path : input.resolve) {
    // Checked before each entry, so a cancelled request stops between lookups instead of finishing
    // a long list.
    TRY(cancel::check_canceled());
    std::optional<PathTarget> target = TRY(resolve_path(connection, path, &state));
    if (target)
      resolved.push_back(target_to_value(*target));
    else
      resolved.emplace_back();
  }
  json::Array described;
  described.reserve(describe.size());
  for (const PathTarget& target : describe) {
    TRY(cancel::check_canceled());
    std::optional<std::string> path = TRY(describe_target(connection, target, &state));
    if (path)
      described.emplace_back(std::move(*path));
    else
      described.emplace_back();
  }
  json::Object out;
  out.insert("resolved", json::Value(std::move(resolved)));
  out.insert("described", json::Value(std::move(described)));
  return json::Value(std::move(out));
}

decode::Status decode_describe_field(const json::Value& value, decode::Kept<std::vector<PathTarget>>& out) {
  // Refuses a non-array with the expected type named before decode_kept is entered, so the element
  // decoder only ever sees an array.
  if (!value.is_array()) return decode::refuse(decode::invalid_type(value, "a sequence"));
  return decode::decode_kept(value, out, [](const json::Value& v) { return decode::from_value<std::vector<PathTarget>>(v); });
}

const source::OperationRules kSourceRules{source::Operation::DocumentPaths, source::rule::never, source::rule::always,
                                         source::rule::never, source::rule::never, source::rule::never};

const source::SourceOperation kSourceOperation{
    .rules = &kSourceRules,
    .record = &source::kRecordCodec<DocumentPathsInput>,
    .with_store = &run_source_action,
};

}  // namespace data::document_paths
