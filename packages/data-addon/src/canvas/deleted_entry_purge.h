// Removal of the references that the canvases and the worldview maps keep to documents that
// are being deleted, staged in the deleting caller's publication so that the references go
// exactly when the documents go. Writes only when a reference was actually removed.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "publication/publication.h"

namespace data::canvas {

// Removes the pins of the listed worldview entries from every map, through the publication.
using WorldviewPinPurge = std::function<Result<void>(std::string_view root, const std::vector<std::string>& ids,
                                                     publication::Publication& pub)>;

// Installed by the module that owns the worldview maps. Until one is installed, deleting
// worldview entries is refused ("local_data_unsupported_operation"): a deletion that left pins
// pointing at documents that are gone must never answer success.
void set_worldview_pin_purge(WorldviewPinPurge purge);
bool worldview_pin_purge_installed();

// "scene": the listed scenes leave the scene canvas (their children move up, links to them
// go); "characters": their nodes, relationships and every relationship targeting them leave
// the character canvas (a project without one gets none); "worldview": their map pins go.
// Other sections, and an empty list, read and write nothing.
Result<void> purge_deleted_entries(std::string_view root, std::string_view section,
                                   const std::vector<std::string>& ids, publication::Publication& pub);

}  // namespace data::canvas
