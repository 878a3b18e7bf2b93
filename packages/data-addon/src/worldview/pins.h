// Pins of worldview entries on maps, changed from outside the map editor: placing the pin of
// a new entry, and dropping the pins of deleted entries. Both read the config strictly (a
// damaged sidecar refuses the change rather than overwrite it) and commit through
// commit_config, so the revision rises once per change and nothing is written when nothing
// changed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "publication/publication.h"

namespace data::worldview {

// Sets (placement given and valid) or clears the pin of one entry on one map; the new pin goes
// to the end of the map's pins. A map that does not exist changes nothing and is no error.
Result<json::Value> set_pin(std::string_view project_root, std::string_view map_id, std::string_view entry_id,
                            const std::optional<json::Value>& placement, publication::Publication& publication);

// The pin of a new entry: any old pin of the entry on that map is replaced by `pin` ({"x", "y"},
// other members ignored). Answers the committed config.
Result<json::Value> collect_pins(std::string_view project_root, std::string_view map_id, std::string_view entry_id,
                                 const json::Value& pin, publication::Publication& publication);

// Removes every pin of the listed entries from every map in one config write, inside the
// caller's publication. No ids, or no pin of them: nothing is read or written.
Result<void> purge_entry_pins(std::string_view project_root, const std::vector<std::string>& entry_ids,
                              publication::Publication& publication);

}  // namespace data::worldview
