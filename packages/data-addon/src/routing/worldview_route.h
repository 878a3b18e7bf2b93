// The worldview action's services from the modules beside it (section cache, rescan, search
// paths, organization listing, entry documents), and its handlers on the source route.
#pragma once

namespace data::source {

void install_worldview_route();

}  // namespace data::source
