// The settings pages and the fileMutation operations that need no database: settings
// initialization (an existing page kept once it reads), readSettings, saveSettings,
// ensureSection, createMissingProjectFile and readSource, each write one publication.
#include "file_mutation/settings.h"

#include "base/data_error.h"
#include "base/project_files.h"
#include "file_mutation/write_services.h"

#include <cerrno>

#include "base/ids.h"
#include "file_mutation/front_matter.h"
#include "file_mutation/section_paths.h"
#include "file_mutation/observe.h"
#include "file_mutation/times.h"
#include "file_write/atomic.h"
#include "file_write/errors.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"
#include "formats/document_fields.h"
#include "formats/document_file.h"
#include "formats/html_markdown.h"
#include "formats/text.h"
#include "publication/publication.h"

namespace data::file_mutation {
namespace {

using publication::Publication;

// The front matter as written in the file (a JSON object), for the rewrite: the writer keeps
// the keys it knows from it, exactly as they stand.
Result<json::Value> raw_front_matter(std::string_view text) {
  auto split = TRY(markdown::split_front_matter(text));
  json::Value value = markdown::fields_json_value(split.front_matter);
  // Front matter that is not an object is replaced by an empty one, because save_settings
  // dereferences as_object() on this result without a check.
  if (!value.is_object()) return json::Value::object();
  return value;
}

// Rolls back first and discards the journal only if one was started. A failed rollback returns at
// once, so the journal is then left in place. The publication is borrowed, not consumed, unlike
// with Publication::abort in save_settings.
Result<void> undo(Publication& pub) {
  TRY(pub.rollback_to(pub.opening_savepoint()));
  if (pub.journal_started) TRY(pub.discard());
  return {};
}

json::Value warnings_value(const std::vector<std::string>& texts) {
  json::Array out;
  for (const std::string& t : texts) out.push_back(json::Value(t));
  return json::Value(std::move(out));
}

// The reply of initialize_settings, in the same shape whether or not anything was written: with no
// work it is {"warnings": []}.
json::Value warnings_object(const std::vector<std::string>& texts) {
  json::Object o;
  o.insert("warnings", warnings_value(texts));
  return json::Value(std::move(o));
}

// The plan is complete before a publication is opened, so an invalid request or one with nothing
// to do never opens one.
Result<json::Value> initialize_settings(std::string_view root, const InitializeInput& input) {
  SettingsPlan plan = TRY(plan_settings_initialization(root, input));
  if (!plan.has_work()) return warnings_object({});
  std::string croot = TRY(canonical_root(root));
  auto pub = TRY(Publication::open(croot));
  // TRY inside the lambda returns from the lambda only. A failed step therefore lands in `staged`
  // and passes through undo below, instead of leaving the function with earlier steps still
  // staged. The folder comes first because the files go inside it.
  auto staged = [&]() -> Result<void> {
    if (plan.create_folder) TRY(pub.create_directory(*plan.create_folder));
    for (const auto& [path, text] : plan.files) TRY(pub.write_file(path, text, !input.replace_existing));
    return {};
  }();
  if (!staged) {
    Result<void> undone = undo(pub);
    return fail(recovery_failed_error(std::move(staged).error(), undone, kSettingsRecoveryFailed));
  }
  // Commit consumes the publication, so its own failure is returned as it is, with no undo from
  // here.
  auto warnings = TRY(Publication::commit(std::move(pub)));
  return warnings_object(warnings);
}

struct MissingFile {
  std::string path;
  std::string content;
};

// Chooses the path and the initial content by the kind of file asked for, and writes nothing. The
// three audio kinds have fixed paths and take their empty content from registered services, so a
// service that is not available fails the request before a publication is opened.
Result<MissingFile> missing_file(std::string_view root, const MissingProjectFile& input) {
  return std::visit(
      [&](const auto& variant) -> Result<MissingFile> {
        using V = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<V, MissingProjectFile::AudioManifest>) {
          std::string path = TRY(resolve_project_relative_path(root, project_files::kAudioManifestFile, true));
          auto encode = TRY(required_service(write_services().empty_audio_manifest, "createMissingProjectFile"));
          return MissingFile{path, TRY((*encode)())};
        } else if constexpr (std::is_same_v<V, MissingProjectFile::AudioIndex>) {
          std::string path = TRY(resolve_project_relative_path(root, project_files::kAudioRecordsFile, true));
          auto encode = TRY(required_service(write_services().empty_asset_records, "createMissingProjectFile"));
          return MissingFile{path, TRY((*encode)())};
        } else if constexpr (std::is_same_v<V, MissingProjectFile::AudioBlocks>) {
          std::string path = TRY(resolve_project_relative_path(root, project_files::kAudioBlocksFile, true));
          auto encode = TRY(required_service(write_services().empty_audio_registry, "createMissingProjectFile"));
          return MissingFile{path, TRY((*encode)())};
        } else {
          // The remaining kind carries a relative path, which is only compared with the times file
          // of each section. The path returned is built by document_times_path, never from the
          // caller's text, so no other file can be created this way. The content is an empty times
          // map.
          for (std::string_view section : {"chapters", "worldview", "characters", "scene", "settings"}) {
            std::string folder = TRY(section_folder(section));
            if (variant.relative_path != document_times_relative_path(folder)) continue;
            std::string path = TRY(document_times_path(root, section));
            std::string content = TRY(serialize_times(TimesMap{}));
            return MissingFile{path, content};
          }
          return fail(std::string(kProjectFileInvalid));
        }
      },
      input.value);
}

// A path that already exists is a success with "created": false, and its content is neither read
// nor changed. Repeating the request is therefore harmless.
Result<json::Value> create_missing_project_file(std::string_view root, const MissingProjectFile& input) {
  MissingFile file = TRY(missing_file(root, input));
  json::Object reply;
  if (TRY(file_write::probe_path(file.path))) {
    reply.insert("created", false);
    return json::Value(std::move(reply));
  }
  // The folder that holds the file must exist: it is not created here.
  if (!TRY(file_write::check_ancestors(file.path))) return fail(file_write::io_error(ENOENT));
  std::string croot = TRY(canonical_root(root));
  auto pub = TRY(Publication::open(croot));
  // Unlike the steps in initialize_settings this is a single write, so its result is tested
  // directly, but a failure takes the same undo path.
  if (auto written = pub.write_file(file.path, file.content, true); !written) {
    Result<void> undone = undo(pub);
    return fail(recovery_failed_error(std::move(written).error(), undone, kCreateRollbackFailed));
  }
  TRY(Publication::commit(std::move(pub)));
  reply.insert("created", true);
  return json::Value(std::move(reply));
}

// Creates the folder directly, without a publication, so there is no journal and nothing to undo.
// The section name is mapped first: "worldview" makes the folder "worldviews".
Result<json::Value> ensure_section(std::string_view root, std::string_view section) {
  std::string path = TRY(section_path(root, section, std::nullopt));
  TRY(file_write::create_private_dirs(path, true));
  return json::Value();
}

Result<json::Value> read_source(std::string_view root, const ReadSourceInput& input) {
  // The section only has to be a known name; its folder is not used. The relative path is resolved
  // from the project root, so it must include the section folder itself.
  TRY(section_folder(input.section));
  std::string path = TRY(resolve_project_relative_path(root, input.relative_path, true));
  auto file = TRY(read_document_file(path));
  // A missing file is answered with an empty value, not an error.
  if (!file) return json::Value();
  return parse_document_source(file->text);
}

}  // namespace

// Doubles as the check of the kind: callers treat an empty result as an invalid kind.
// plan_settings_initialization dereferences it unchecked, which holds because it has already
// verified both kinds.
std::optional<std::string_view> settings_file(std::string_view kind) {
  if (kind == "storyCore") return std::string_view("settings/story.md");
  if (kind == "writingGuidelines") return std::string_view("settings/agents.md");
  return std::nullopt;
}

json::Value settings_document_value(std::string_view kind, const ParsedChapter& parsed, std::string_view content_hash,
                                    uint64_t updated_at) {
  // The title is put back as a level-one heading over the trimmed body: title "Rain" and body "It
  // fell." give "# Rain\n\nIt fell.". With an empty body the second trim removes the two line
  // breaks left after the heading, leaving "# Rain".
  std::string heading = "# " + parsed.title + "\n\n" + std::string(text::trim(parsed.markdown));
  json::Object o;
  o.insert("kind", std::string(kind));
  o.insert("title", parsed.title);
  o.insert("markdown", std::string(text::trim(heading)));
  o.insert("contentHtml", parsed.html);
  o.insert("plainText", parsed.plain_text);
  o.insert("wordCount", json::Value(parsed.word_count));
  o.insert("updatedAt", json::Value(updated_at));
  o.insert("contentHash", std::string(content_hash));
  return json::Value(std::move(o));
}

// A page that does not exist reads as an empty value, whereas save_settings answers the same case
// with an error.
Result<json::Value> read_settings(std::string_view root, std::string_view kind) {
  auto file = settings_file(kind);
  if (!file) return fail(std::string(kInvalidSettingsKind));
  auto doc = TRY(read_document(root, *file, "settings"));
  if (!doc) return json::Value();
  ParsedChapter parsed = TRY(parse_chapter(doc->raw));
  return settings_document_value(kind, parsed, doc->hash, doc->updated_at);
}

// Replaces an existing page and never creates one. The checks, the new text and its parsing all
// come before the publication is opened, so a refusal up to that point leaves nothing to undo.
Result<json::Value> save_settings(std::string_view root, std::string_view kind, std::string_view title,
                                  std::string_view body, const std::optional<std::string>& expected_hash) {
  auto file = settings_file(kind);
  if (!file) return fail(std::string(kInvalidSettingsKind));
  auto doc = TRY(read_document(root, *file, "settings"));
  if (!doc) return fail(std::string(kNotFound));
  // Without an expected hash the check is skipped and the save replaces whatever is on disk.
  if (expected_hash && *expected_hash != doc->hash) return fail(std::string(kSaveConflict));
  json::Value fields = TRY(raw_front_matter(doc->raw));
  const json::Value* id = fields.get("id");
  // Gives the page an id when it has none, or one that is empty or not a string. The next line
  // dereferences the id as a string and depends on this.
  if (id == nullptr || !id->is_string() || id->as_string()->empty()) (*fields.as_object())["id"] = json::Value(new_ulid());
  std::string id_text = *fields.get("id")->as_string();
  // Trimming comes before the cut, so surrounding blanks do not use up the length limit. A title
  // that ends up empty keeps the one already on the page.
  std::string new_title = text::truncate_utf16(text::trim(title), kSettingsTitleUnits);
  if (new_title.empty()) new_title = doc->title;
  std::string text = TRY(write_front_matter_fields(fields, new_title, body, doc->raw));
  // Parsed from the finished text, not from the input, so the reply describes the page as it is
  // written.
  ParsedChapter parsed = TRY(parse_chapter(text));
  std::string croot = TRY(canonical_root(root));
  auto pub = TRY(Publication::open(croot));
  std::string path = TRY(resolve_project_relative_path(croot, *file, false));
  // The only call here that receives both the new text and the publication, so the page is written
  // through it. It also supplies the updated_at used in the reply.
  auto outcome = observe_document_times(croot, "settings", path, id_text, text, doc->hash, pub);
  if (!outcome) {
    Result<void> undone = Publication::abort(std::move(pub));
    return fail(recovery_failed_error(std::move(outcome).error(), undone, kSettingsRecoveryFailed));
  }
  json::Array warnings;
  // Trouble with the times does not fail the save; it is reported as a structured value ahead of
  // the plain text warnings from the commit.
  if (outcome->times_warning) warnings.push_back(std::move(*outcome->times_warning).into_value());
  auto texts = TRY(Publication::commit(std::move(pub)));
  for (std::string& t : texts) warnings.push_back(json::Value(std::move(t)));
  json::Object reply;
  // The hash is that of the new text, not doc->hash, so the caller can send it as the expected
  // hash of its next save.
  reply.insert("document", settings_document_value(kind, parsed, sha256_hex(text), outcome->updated_at));
  reply.insert("warnings", json::Value(std::move(warnings)));
  return json::Value(std::move(reply));
}

// Only reads and plans, so the inspection and the initialization share it and decide by the same
// rules. The request must hold exactly two seeds, one of each kind in either order; two
// "storyCore" seeds are refused.
Result<SettingsPlan> plan_settings_initialization(std::string_view root, const InitializeInput& input) {
  const auto& seeds = input.documents;
  bool kinds_ok = seeds.size() == 2 &&
                  ((seeds[0].kind == "storyCore" && seeds[1].kind == "writingGuidelines") ||
                   (seeds[0].kind == "writingGuidelines" && seeds[1].kind == "storyCore"));
  if (!kinds_ok) return fail(std::string(error_codes::kInvalidRequest));
  SettingsPlan plan;
  std::string folder = TRY(resolve_project_relative_path(root, "settings", true));
  if (!TRY(file_write::probe_path(folder))) plan.create_folder = folder;
  for (const SeedDocument& seed : seeds) {
    std::string path = TRY(resolve_project_relative_path(root, *settings_file(seed.kind), true));
    // With replace_existing set the probe is skipped and both pages are planned, whatever is on
    // disk.
    if (!input.replace_existing && TRY(file_write::probe_path(path))) {
      // An existing page stays as it is, but only once it reads as a document file.
      if (!TRY(read_document_file(path))) return fail(project_file_missing_error());
      continue;
    }
    json::Object fields;
    // The id is made anew on each call, so a replaced page does not keep its old id, and two plans
    // for the same request differ in their text.
    fields.insert("id", new_ulid());
    std::string text = TRY(write_front_matter_fields(json::Value(std::move(fields)), seed.title, seed.markdown));
    plan.files.emplace_back(std::move(path), std::move(text));
  }
  return plan;
}

Result<json::Value> inspect_project(std::string_view root, const Action& action) {
  switch (action.operation()) {
    case OperationId::InspectSettingsInitialization: {
      // This operation and InitializeSettings carry the same input type, and std::get by type does
      // not compile when a type occurs twice in a variant. They are told apart by index, so the
      // order of the first two alternatives matters.
      SettingsPlan plan = TRY(plan_settings_initialization(root, std::get<0>(action.value)));
      return json::Value(plan.has_work());
    }
    case OperationId::InitializeSettings: return initialize_settings(root, std::get<1>(action.value));
    case OperationId::ReadSettings: return read_settings(root, std::get<ReadSettingsInput>(action.value).kind);
    case OperationId::SaveSettings: {
      const auto& in = std::get<SaveSettingsInput>(action.value);
      // The content is converted to Markdown before save_settings runs, so input that cannot be
      // converted fails before the page is read.
      std::string body = TRY(html_markdown::content_to_markdown(in.markdown, in.html));
      return save_settings(root, in.kind, in.title, body, in.expected_hash);
    }
    case OperationId::EnsureSection: return ensure_section(root, std::get<EnsureSectionInput>(action.value).section);
    case OperationId::CreateMissingProjectFile:
      return create_missing_project_file(root, std::get<MissingProjectFile>(action.value));
    case OperationId::ReadSource: return read_source(root, std::get<ReadSourceInput>(action.value));
    default: return fail(std::string(error_codes::kInvalidOperation));
  }
}

}  // namespace data::file_mutation
