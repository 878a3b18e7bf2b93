// Document deletion with undo: the host deletes documents in planned, verified and recorded
// steps. verifyDeleteSource checks one document against the copy the host kept; prepareDelete
// captures what a restore needs (sources, the section's author state and state hash, the story
// facts) and asks the deletion service for its plan; once the host removed the files,
// finishDelete removes the facts and projections, cleans the author configuration and completes
// the receipt; compensateDelete takes an unfinished deletion back; restore brings a finished
// one back while the section is still as the deletion left it. Every writing step changes files
// through one publication and the database in one transaction bound to it.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "decode/decode.h"
#include "json/value.h"
#include "request/source_action.h"
#include "session/source_operation.h"
#include "sqlite/sqlite.h"

namespace data {
struct ProjectContext;
}
namespace data::publication {
class Publication;
}

namespace data::document_history {

// ---- Section state --------------------------------------------------------------------------

// {"section"} for chapters; {"section", "config"} with the scene canvas, the worldview map
// index or the character canvas as read now. "invalid_project_section" for other sections.
Result<json::Value> capture_author_state(std::string_view root, std::string_view section);
// What of an author state depends on which documents exist: null for chapters, the scene tree
// without titles, the worldview maps and hidden assets, the character nodes and relationships.
// "history_section_mismatch" when the state names no section of the four.
Result<json::Value> author_projection(const json::Value& state);
// Object members sorted by the locale's collation (stable), at every depth.
Result<json::Value> canonical_json(const json::Value& value, std::string_view locale);
// Documents a request has just written through its publication, by project-relative path:
// the id their text carries and the hash of that text, at the absolute path the publication
// names. The walk below takes such a document's id from here while the publication's witness
// shows that the file still holds that very text; any other document it reads.
struct WrittenDocuments {
  struct Written {
    std::string absolute, content_hash, id;
  };
  publication::Publication* pub = nullptr;
  std::map<std::string, Written> by_path;
};
// "sha256:" and the hex SHA-256 of the canonical {"structure", "author"} of the section.
Result<std::string> section_state_hash(std::string_view root, std::string_view section, const json::Value& state,
                                       std::string_view locale, WrittenDocuments* written = nullptr);
Result<bool> author_states_equal(const json::Value& a, const json::Value& b, std::string_view locale);
// A copy of the state from which the documents are gone.
Result<json::Value> author_state_without(const json::Value& state, const std::vector<std::string>& ids);
// Per document, what the author state holds for it (canonical); empty for chapters and worldview.
Result<std::map<std::string, json::Value>> author_fragments(const json::Value& state, std::string_view locale);
std::set<std::string> changed_document_ids(const std::map<std::string, json::Value>& before,
                                           const std::map<std::string, json::Value>& after);

// ---- Records ------------------------------------------------------------------------------

struct Source {
  std::string id;
  std::string relative_path;
  double sort_order = 0;
  std::string raw_markdown;
};

// ---- Services -----------------------------------------------------------------------------

// The absolute path of the source's file once its path and front matter fit its section.
Result<std::string> validate_source(std::string_view root, std::string_view section, const Source& source);
Result<bool> source_has_facts(sqlite::Connection& db, std::string_view section, std::string_view id);
// "history_source_facts_present" when a document of `ids` outside `excluded` is a fact source.
Result<void> ensure_no_source_facts(sqlite::Connection& db, std::string_view section,
                                    const std::set<std::string>& ids, const std::set<std::string>& excluded);

// The action's inputs, one per operation in the order of its names.
decode::DecodeResult<std::any> decode_history_input(size_t index, const json::Value* input);

// The operation as this module serves it: its plan rules, input decoder and handlers.
extern const source::SourceOperation kSourceOperation;

}  // namespace data::document_history
