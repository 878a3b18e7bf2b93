// The handlers that modules install at start-up into run-time slots (the source route slots
// and the services that handlers call across tiers). A slot a request can reach but nobody
// filled would answer "not available in this build" only when a writer hits it, so an empty
// one is a start-up fault, reported like a rule table that drifted from its owners.
#pragma once

#include <string>
#include <vector>

namespace data::source {

// Every empty slot a request can reach, by name ("without_store[custom]",
// "fileMutation.sync_section", ...); none once every module installed its handlers.
std::vector<std::string> empty_handler_slots();

// Aborts, naming each empty slot, when there is one. Called when the module table is
// installed, after every owner filled its slots.
void check_handler_slots();

}  // namespace data::source
