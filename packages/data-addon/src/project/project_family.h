// The project family's rules for the command runner. Its handlers are not part of this
// build, so every action is refused as unsupported once its scope has been checked.
#pragma once

namespace data::project {

void install_family();

}  // namespace data::project
