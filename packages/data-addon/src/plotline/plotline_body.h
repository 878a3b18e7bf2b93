// The body documents of plotline beats: one Markdown file per beat in its lane's folder,
// read without its final line feed and hashed as "sha256:<hex>" of that text, and the
// `plotlineBody` and `readBeatDescription` actions. A save overwrites an existing body,
// guarded by the caller's expected hash and by the bytes read just before the write; a body
// another program removed is made again only by a save that expects the empty text there.
// A request on one body looks up that beat's path alone (plotline::locate_beat_body).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/data_error.h"
#include "json/value.h"
#include "plotline/plotline_input.h"

namespace data::plotline_body {

// The body text of a beat of `config`; the empty text for an unknown beat or a beat without
// names. "project_file_damaged" with its cause for a body path refused, unreadable or missing.
Result<std::string> read_beat_description(std::string_view project_root, const json::Value& config,
                                          std::string_view beat_id);

// The body text of the file at a beat's project-relative body path: none when the file is
// missing, "project_file_damaged" with its cause for a path refused or a file unreadable.
Result<std::optional<std::string>> read_body_at(std::string_view project_root, const std::string& relative);

// The body text of a beat that a change removes: a body another program removed already reads
// as the empty text, so that the beat can still be removed; other failures as read_body_at.
Result<std::string> read_removed_body(std::string_view project_root, const std::string& relative);

// {"contentHash", "content"} of a beat's body; "plotline_beat_not_found" without a path.
Result<json::Value> read_beat_body_hashed(std::string_view project_root, std::string_view beat_id);

// The four `plotlineBody` operations.
Result<json::Value> run_action(std::string_view project_root, const plotline::BodyAction& action);

// `readBeatDescription`: the body text as a JSON string.
Result<json::Value> run_read_beat_description(std::string_view project_root, std::string_view beat_id);

}  // namespace data::plotline_body
