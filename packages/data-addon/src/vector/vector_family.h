// The vector family's rules for the command runner: every action needs a vectors scope; the
// chunk store operations run on the session's context of it, and the reference-window steps
// are refused as unsupported once their scope and project have been checked.
#pragma once

namespace data::vector {

void install_family();

}  // namespace data::vector
