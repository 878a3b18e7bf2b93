// Carrying a plotline change to disk: the paths a change touches (the guard of `mutate`),
// and the commit inside one publication bound to the project database transaction: bodies
// of removed beats kept for the reply, lane folders created, body files moved through
// temporary names (so two beats may trade paths), written and removed, folders no lane uses
// scheduled for removal when empty, the revision raised and the file staged; the bodies and
// the file go in one publication batch. Nothing is undone here: the caller rolls back the
// transaction and aborts the publication.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/data_error.h"
#include "json/value.h"
#include "plotline/plotline.h"
#include "plotline/plotline_change.h"
#include "plotline/plotline_input.h"
#include "publication/publication.h"

struct sqlite3;

namespace data {
struct ProjectContext;
}

namespace data::plotline {

Result<std::vector<std::string>> plan_mutation_paths(std::string_view project_root, const ReadResult& current,
                                                     const Mutation& mutation, uint64_t now);

// Creates the missing lane folders, then checks the config's paths (after `earlier`, the
// read's check) unless `checked` holds them already; it is filled here otherwise.
Result<void> ensure_lane_folders(std::string_view project_root, const json::Value& config,
                                 publication::Publication& pub, const CheckedPaths& earlier,
                                 std::optional<CheckedPaths>& checked);

// Adds the body changes to `batch` (moves through temporary names, removals guarded by the
// bytes read, new bodies); lane folders are created and emptied ones scheduled for removal
// through `pub` directly. `old_paths` is the read's check of `old_config`; `new_paths` that of
// `new_config`, made here when not given. With `touched` (what recheck_touched_paths gave when
// it brought the read's check to `new_paths`), only those beats' bodies are compared, and
// `old_paths` is not read.
Result<void> sync_plotline_files(std::string_view project_root, const json::Value& old_config,
                                 const json::Value& new_config, const std::map<std::string, std::string>& bodies,
                                 publication::Publication& pub, publication::PublicationBatch& batch,
                                 const Inspection* inspection,
                                 const CheckedPaths& old_paths, std::optional<CheckedPaths>& new_paths,
                                 const std::vector<TouchedPath>* touched = nullptr);

// Adds the file's write to `batch`, guarded by `expected_hash` (sha256_hex of the stored bytes;
// none without a file, when the file is created).
Result<void> stage_plotline_write(std::string_view project_root, const json::Value& config,
                                  const std::optional<std::string>& expected_hash, publication::PublicationBatch& batch);

// Takes the config over from `current` (only its checked paths stay for the caller).
Result<json::Value> commit_mutation(const Mutation& mutation, std::string_view project_root, ReadResult& current,
                                    publication::Publication& pub, const Inspection* inspection,
                                    std::optional<std::string> stored_hash, sqlite3* db);

// The `plotline` actions.
Result<json::Value> run_parse(const PlotlineAction& action);
Result<json::Value> run_read(std::string_view project_root, bool display);
Result<json::Value> run_inspect_selection(std::string_view project_root, const Selection& selection);
Result<json::Value> run_prepare_mutation(std::string_view project_root, const Mutation& mutation,
                                         std::optional<uint64_t> expected_revision);
Result<json::Value> run_mutate_action(ProjectContext& context, const Mutation& mutation,
                                      std::optional<uint64_t> expected_revision,
                                      const std::optional<MutationGuard>& guard);

// The expected revision of a request: its own, else the one its change carries.
std::optional<uint64_t> expected_revision_of(const Mutation& mutation, std::optional<uint64_t> own);

// The search replacement of one beat's texts: the title change (an updateBeat with
// `expectedTitle`, already applied to `changed`) and the new body, staged into `pub` and
// committed in the open transaction of `db`. On failure the transaction is rolled back and
// the publication left to the caller.
struct BeatReplacement {
  std::string beat_id;
  std::string old_title, new_title;
  const ReadResult* current = nullptr;
  json::Value changed;
  std::string body_path;      // absolute, as read
  std::string new_body;
  std::string body_bytes;     // as read
};
Result<void> replace_in_plotline(std::string_view project_root, sqlite3* db, publication::Publication& pub,
                                 const BeatReplacement& replacement);

}  // namespace data::plotline
