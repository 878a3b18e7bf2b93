// Installs the models family: its decoder and its descriptor for the command runner.
#pragma once

namespace data::models {

void install_family();

}  // namespace data::models
