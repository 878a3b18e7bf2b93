// The plotline file "plotlines/.plotline.json": read tolerantly into a well-formed config,
// checked so that no two lane folders and no two beat bodies share one path on disk, and,
// when asked, stored back in its canonical form. A file whose text is not UTF-8 JSON is
// damaged and never rewritten; a missing file reads as the default config and is not created.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/data_error.h"
#include "base/shared_names.h"
#include "json/value.h"

namespace data::plotline {

inline constexpr std::string_view kPlotlineFile = "plotlines/.plotline.json";

// {"lanes": [], "beats": [], "revision": 0, "updatedAt": 0}
json::Value default_plotline_config();

struct ReadResult {
  json::Value parsed;                 // {"config": config}
  bool stored = false;                // whether the file exists
};

// Reads, cleans and validates the stored config; with `repair`, a stored JSON value that
// differs from the cleaned config is replaced by the config's canonical form through a
// publication. "project_file_damaged" {"path": "plotlines/.plotline.json"} for text that is
// not UTF-8 JSON (the file is left as it is); path, I/O and validation errors unchanged.
Result<ReadResult> read_plotline_file(std::string_view project_root, bool repair);

struct Loaded {
  std::string path;    // absolute path of the plotline file
  json::Value config;  // the cleaned config, or the default one
};

// The config, read with repair. With `display`, a damaged plotline file reads as the default
// config instead of failing.
Result<Loaded> load_plotline(std::string_view project_root, bool display);

// Beat id -> canonical absolute path of its body document, for every beat whose lane exists.
// "project_file_damaged" {"path": "plotlines/.plotline.json"} for a lane or beat path that is
// not a project path, or two lanes (beats) on one canonical path.
Result<std::map<std::string, std::string>> validate_plotline(std::string_view project_root,
                                                             const json::Value& config);

}  // namespace data::plotline
