// The session family for the command runner: the agent's sessions live in a project store or
// in the application store; the log health check reads a project's files as they are,
// without opening the store or completing its publications. Installing the family also
// registers its request reader and the recovery that runs whenever a store is opened.
#pragma once

namespace data::agent_session {

void install_family();

}  // namespace data::agent_session
