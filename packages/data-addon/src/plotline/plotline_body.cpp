#include "plotline/plotline_body.h"

#include <utility>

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

// The body path of a beat for reading its text: none for an unknown beat or empty names.
std::optional<std::string> description_path(const json::Value& config, std::string_view beat_id) {
  if (beat_id.empty()) return std::nullopt;
  auto path = plotline::beat_body_path(config, beat_id);
  if (!path) return std::nullopt;
  return std::move(*path);
}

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

Result<json::Value> save(std::string_view project_root, const plotline::BodyAction& action) {
  if (!action.markdown && !action.html) return fail(std::string(error_codes::kInvalidRequest));
  std::string markdown = TRY(html_markdown::content_to_markdown(action.markdown, action.html));
  std::string root = TRY(canonical_project_root(project_root));
  publication::Publication pub = TRY(publication::Publication::open(root));
  auto staged = [&]() -> Result<void> {
    json::Value config = TRY(plotline::load_plotline(root, false)).config;
    std::string relative = TRY(plotline::beat_body_path(config, action.id));
    if (action.expected_relative_path && *action.expected_relative_path != relative)
      return fail(std::string(kSaveConflict));
    std::string current = TRY(read_beat_description(root, config, action.id));
    if (action.expected_content_hash && *action.expected_content_hash != content_hash(current))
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

Result<std::string> read_beat_description(std::string_view project_root, const json::Value& config,
                                          std::string_view beat_id) {
  std::optional<std::string> relative = description_path(config, beat_id);
  if (!relative) return std::string();
  auto path = resolve_project_relative_path(project_root, *relative, true);
  if (!path) return fail(project_file_damaged_with_cause(*relative, std::move(path).error()));
  auto file = file_write::read_file_limited(*path, std::nullopt);
  if (!file) return fail(project_file_damaged_with_cause(*relative, std::move(file).error()));
  if (!*file) return fail(document_source_missing_damage_error(*relative));
  if (!utf8::is_valid((*file)->bytes))
    return fail(project_file_damaged_with_cause(
        *relative, DataError::from_utf8_error("document_encoding_invalid", utf8_error_text((*file)->bytes))));
  return plotline::body_text((*file)->bytes);
}

Result<json::Value> read_beat_body_hashed(std::string_view project_root, std::string_view beat_id) {
  json::Value config = TRY(plotline::load_plotline(project_root, false)).config;
  TRY(plotline::beat_body_path(config, beat_id));
  std::string text = TRY(read_beat_description(project_root, config, beat_id));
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
      for (const json::Value& beat : beats) {
        const std::string* id = plotline::string_member(beat, "id");
        std::string text = TRY(read_beat_description(project_root, config, id ? *id : std::string()));
        if (blank(text)) return json::Value(false);
      }
      return json::Value(!beats.empty());
    }
    case Op::Read: return read_beat_body_hashed(project_root, action.id);
    case Op::PrepareSave: {
      json::Value config = TRY(plotline::load_plotline(project_root, false)).config;
      json::Object reply;
      reply.insert("relativePath", json::Value(TRY(plotline::beat_body_path(config, action.id))));
      return json::Value(std::move(reply));
    }
    case Op::Save: return save(project_root, action);
  }
  return fail(std::string("local_data_invalid_operation"));
}

Result<json::Value> run_read_beat_description(std::string_view project_root, std::string_view beat_id) {
  json::Value config = TRY(plotline::load_plotline(project_root, false)).config;
  return json::Value(TRY(read_beat_description(project_root, config, beat_id)));
}

}  // namespace data::plotline_body
