// The schema script texts of the SQLite stores (defined in schema_sql.cpp). Only the schema
// module reads them; everyone else asks schema_text_for_store.
#pragma once

namespace data::schema {

// The agent-session tables: the whole application store, and part of every project store.
extern const char* const kAgentSessionScript;
// The project script with its agent-session marker line not yet replaced.
extern const char* const kProjectScriptTemplate;
extern const char* const kModelsScript;
extern const char* const kDiagnosticsScript;

// The line in kProjectScriptTemplate that stands for the agent-session script.
inline constexpr const char* kAgentSessionMarker = "-- @agent-session-schema";

}  // namespace data::schema
