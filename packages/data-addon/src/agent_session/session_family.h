// The session family's rules for the command runner: the agent's sessions live in a project
// store or in the application store; the log health check reads a project's files as they
// are, without opening the store or completing its publications. Its handlers are not part
// of this build, so every action is refused as unsupported once its scope has been checked.
#pragma once

namespace data::agent_session {

void install_family();

}  // namespace data::agent_session
