// The project family's rules for the command runner: a project scope, the shared-read plan
// for `stats`, and the handler that opens the project and hands the action to
// dispatch_project. Operations whose handlers are not part of this build are refused with
// "local_data_unsupported_operation" once decoded and their scope checked, before anything
// is locked or opened.
#pragma once

namespace data::project {

void install_family();

}  // namespace data::project
