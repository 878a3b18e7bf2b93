// The beat body files and the plotlineBody and readBeatDescription actions: reads (a missing
// body is "project_file_damaged"), the guarded save, and the re-creation of a body another
// program removed, through a publication, only for a save that expects the empty text.
#include "plotline/plotline_body.h"

#include <utility>

#include "base/data_error.h"
#include "base/utf8.h"
#include "base/utf8_error.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"
#include "formats/html_markdown.h"
#include "formats/text.h"
#include "plotline/plotline.h"
#include "plotline/plotline_change.h"
#include "publication/publication.h"

namespace data::plotline_body {
namespace {

using plotline::kBeatNotFound;
using plotline::kSaveConflict;

std::string content_hash(std::string_view text) { return sha256_tagged_hex(text); }

// Blank: nothing but the trimmed white space of names and titles (U+FEFF included).
bool blank(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    utf8::Decoded d = utf8::decode(text, i);
    if (!text::is_trim_char(d.cp)) return false;
    i += d.len;
  }
  return true;
}

// The body text at a body path; a missing file is "project_file_damaged" (document_source_missing).
Result<std::string> read_body_text(std::string_view project_root, const std::string& relative) {
  std::optional<std::string> text = TRY(read_body_at(project_root, relative));
  if (!text) return fail(document_source_missing_damage_error(relative));
  return std::move(*text);
}

// The body path of a beat for a request on its body: "plotline_beat_not_found" without one.
Result<std::string> located_body(std::string_view project_root, std::string_view beat_id) {
  std::optional<std::string> relative = TRY(plotline::locate_beat_body(project_root, beat_id));
  if (!relative) return fail(std::string(kBeatNotFound));
  return std::move(*relative);
}

// A body another program removed, made again at its path through the publication, with the
// plotline and lane folders when they went with it; a file that appears there meanwhile is
// never replaced (the write creates only).
Result<void> recreate_body(publication::Publication& pub, std::string_view root, const std::string& relative,
                           const std::string& markdown) {
  std::string path = TRY(resolve_project_relative_path(root, relative, true));
  std::string top = TRY(resolve_project_relative_path(root, plotline::kPlotlineFolder, true));
  if (!TRY(file_write::probe_path(top))) TRY(pub.create_directory(top));
  std::string folder = TRY(resolve_project_relative_path(root, relative.substr(0, relative.rfind('/')), true));
  if (!TRY(file_write::probe_path(folder))) TRY(pub.create_directory(folder));
  TRY(pub.write_file(path, markdown + "\n", true));
  return {};
}

Result<json::Value> save(std::string_view project_root, const plotline::BodyAction& action) {
  if (!action.markdown && !action.html) return fail(std::string(error_codes::kInvalidRequest));
  std::string markdown = TRY(html_markdown::content_to_markdown(action.markdown, action.html));
  std::string root = TRY(canonical_project_root(project_root));
  publication::Publication pub = TRY(publication::Publication::open(root));
  auto staged = [&]() -> Result<void> {
    std::string relative = TRY(located_body(root, action.id));
    if (action.expected_relative_path && *action.expected_relative_path != relative)
      return fail(std::string(kSaveConflict));
    std::optional<std::string> current = TRY(read_body_at(root, relative));
    if (!current) {
      // The writer saw this body as empty (that is all a missing body reads as in a removal):
      // only a save guarded by that text makes it again.
      if (!action.expected_content_hash || *action.expected_content_hash != content_hash(""))
        return fail(document_source_missing_damage_error(relative));
      return recreate_body(pub, root, relative, markdown);
    }
    if (action.expected_content_hash && *action.expected_content_hash != content_hash(*current))
      return fail(std::string(kSaveConflict));
    std::string path = TRY(resolve_project_relative_path(root, relative, false));
    auto read = TRY(file_write::read_file_limited(path, std::nullopt));
    if (!read) return fail(std::string(kBeatNotFound));
    if (!utf8::is_valid(read->bytes))
      return fail(project_file_damaged_from_display(relative, utf8_error_text(read->bytes)));
    TRY(pub.write_file_if_unchanged(path, markdown + "\n", sha256_hex(read->bytes)));
    return {};
  }();
  if (!staged) {
    auto undone = publication::Publication::abort(std::move(pub));
    if (!undone) return fail(plotline::compensation_failed(staged.error(), undone.error()));
    return fail(std::move(staged).error());
  }
  TRY(publication::Publication::commit_without_database(std::move(pub)));
  json::Object reply;
  reply.insert("contentHash", json::Value(content_hash(markdown)));
  return json::Value(std::move(reply));
}

}  // namespace

Result<std::optional<std::string>> read_body_at(std::string_view project_root, const std::string& relative) {
  auto path = resolve_project_relative_path(project_root, relative, true);
  if (!path) return fail(project_file_damaged_with_cause(relative, std::move(path).error()));
  auto file = file_write::read_file_limited(*path, std::nullopt);
  if (!file) return fail(project_file_damaged_with_cause(relative, std::move(file).error()));
  if (!*file) return std::optional<std::string>();
  if (!utf8::is_valid((*file)->bytes))
    return fail(project_file_damaged_with_cause(
        relative, DataError::from_utf8_error("document_encoding_invalid", utf8_error_text((*file)->bytes))));
  return std::optional<std::string>(plotline::body_text((*file)->bytes));
}

Result<std::string> read_removed_body(std::string_view project_root, const std::string& relative) {
  std::optional<std::string> text = TRY(read_body_at(project_root, relative));
  return text ? std::move(*text) : std::string();
}

Result<std::string> read_beat_description(std::string_view project_root, const json::Value& config,
                                          std::string_view beat_id) {
  if (beat_id.empty()) return std::string();
  auto relative = plotline::beat_body_path(config, beat_id);
  if (!relative) return std::string();
  return read_body_text(project_root, *relative);
}

Result<json::Value> read_beat_body_hashed(std::string_view project_root, std::string_view beat_id) {
  std::string text = TRY(read_body_text(project_root, TRY(located_body(project_root, beat_id))));
  json::Object reply;
  reply.insert("contentHash", json::Value(content_hash(text)));
  reply.insert("content", json::Value(std::move(text)));
  return json::Value(std::move(reply));
}

Result<json::Value> run_action(std::string_view project_root, const plotline::BodyAction& action) {
  using Op = plotline::BodyAction::Op;
  switch (action.op) {
    case Op::AllHaveText: {
      json::Value config = TRY(plotline::load_plotline(project_root, false)).config;
      const json::Array& beats = plotline::array_member(config, "beats");
      // Every beat's path from one pass over the config, not one search per beat.
      const plotline::RelativeBodyPaths paths = plotline::beat_body_paths(config);
      for (const json::Value& beat : beats) {
        const std::string* id = plotline::string_member(beat, "id");
        auto at = id != nullptr ? paths.find(*id) : paths.end();
        // An unknown beat or one without names reads as the empty text.
        if (at == paths.end()) return json::Value(false);
        std::string text = TRY(read_body_text(project_root, at->second));
        if (blank(text)) return json::Value(false);
      }
      return json::Value(!beats.empty());
    }
    case Op::Read: return read_beat_body_hashed(project_root, action.id);
    case Op::PrepareSave: {
      json::Object reply;
      reply.insert("relativePath", json::Value(TRY(located_body(project_root, action.id))));
      return json::Value(std::move(reply));
    }
    case Op::Save: return save(project_root, action);
  }
  return fail(std::string(error_codes::kInvalidOperation));
}

Result<json::Value> run_read_beat_description(std::string_view project_root, std::string_view beat_id) {
  std::optional<std::string> relative = TRY(plotline::locate_beat_body(project_root, beat_id));
  if (!relative) return json::Value(std::string());
  return json::Value(TRY(read_body_text(project_root, *relative)));
}

}  // namespace data::plotline_body
