// The worldview action's services from the modules beside it (section cache, rescan, search
// paths, organization listing, entry documents); its handlers are described by the worldview module.
#pragma once

namespace data::source {

void install_worldview_route();

}  // namespace data::source
