// The vector family's rules for the command runner: its actions need a vectors scope,
// except the reference-window steps, which name their project store in their input. Its
// handlers are not part of this build, so every action is refused as unsupported once its
// scope has been checked.
#pragma once

namespace data::vector {

void install_family();

}  // namespace data::vector
