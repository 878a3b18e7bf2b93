// Carrying a plotline change to disk: the paths a change touches, and its commit in one
// publication batch bound to the database transaction (bodies leave their paths before any
// arrives, so two beats may trade paths). The read, inspect and mutate action runners too.
#include "plotline/plotline_commit.h"

#include <dirent.h>

#include <algorithm>
#include <set>
#include <utility>

#include "base/clock.h"
#include "base/data_error.h"
#include "base/failpoint.h"
#include "base/ids.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"
#include "plotline/plotline_body.h"
#include "session/project_context.h"
#include "sidecar/sidecar.h"
#include "sqlite/sqlite.h"

namespace data::plotline {
namespace {

namespace fs = std::filesystem;
using publication::Publication;
using publication::PublicationBatch;

constexpr std::string_view kScopeConflict = "fablewick_agent.deletion_scope_conflict";
constexpr std::string_view kBeatPathConflict = "plotline_beat_path_conflict";

uint64_t now_ms() { return now_unix_ms(); }

Result<std::string> folder_path(std::string_view root, const std::string& folder) {
  return resolve_project_relative_path(root, "plotlines/" + folder, true);
}

Result<bool> is_empty_folder(const std::string& path) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return fail(DataError::from_io_error(error_codes::kIoFailed, ec));
  return it == fs::directory_iterator();
}

DataError sqlite_error(sqlite3* db) {
  return DataError::from_sqlite_error(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

Result<void> exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(sqlite_error(db));
  return {};
}

json::Value warnings_value(const std::vector<std::string>& warnings) {
  json::Array out;
  for (const std::string& w : warnings) out.push_back(json::Value(w));
  return json::Value(std::move(out));
}

json::Value result_without_write(const json::Value& config, bool with_deleted) {
  json::Object reply;
  reply.insert("kind", json::Value("result"));
  reply.insert("config", config);
  if (with_deleted) reply.insert("deleted", json::Value(uint64_t{0}));
  reply.insert("warnings", json::Value(json::Array{}));
  return json::Value(std::move(reply));
}

}  // namespace

std::optional<uint64_t> expected_revision_of(const Mutation& mutation, std::optional<uint64_t> own) {
  if (own) return own;
  using Kind = Mutation::Kind;
  if (mutation.kind == Kind::DeleteLane || mutation.kind == Kind::DeleteBeat || mutation.kind == Kind::Reorder)
    if (mutation.expected_revision) return mutation.expected_revision;
  if (mutation.kind == Kind::Replace && mutation.options) return mutation.options->expected_revision;
  return std::nullopt;
}

Result<std::vector<std::string>> plan_mutation_paths(std::string_view project_root, const ReadResult& current,
                                                     const Mutation& mutation, uint64_t now) {
  Changed changed = TRY(mutate_config(current.config(), mutation, now));
  const BodyPaths new_abs = TRY(check_plotline_paths(project_root, changed.config, &current.checked)).beats;
  const BodyPaths& old_abs = current.checked.beats;
  RelativeBodyPaths new_rel = beat_body_paths(changed.config);
  RelativeBodyPaths old_rel = beat_body_paths(current.config());
  std::set<std::string> paths{std::string(kPlotlineFile)};
  for (const auto& [id, path] : new_abs) {
    auto old = old_abs.find(id);
    if ((old == old_abs.end() || old->second != path) && new_rel.contains(id)) paths.insert(new_rel[id]);
  }
  for (const auto& [id, path] : old_abs) {
    auto next = new_abs.find(id);
    if ((next == new_abs.end() || next->second != path) && old_rel.contains(id)) paths.insert(old_rel[id]);
  }
  for (const json::Value* config : std::initializer_list<const json::Value*>{&changed.config, &current.config()}) {
    for (const json::Value& lane : array_member(*config, "lanes")) {
      const std::string* folder = string_member(lane, "folderName");
      if (folder == nullptr || folder->empty()) continue;
      std::string path = TRY(folder_path(project_root, *folder));
      if (!TRY(file_write::probe_path(path))) paths.insert("plotlines/" + *folder);
    }
  }
  std::set<std::string> used = lane_folder_names(*current.config().get("lanes"));
  for (const json::Value& lane : array_member(changed.config, "lanes")) {
    const std::string* folder = string_member(lane, "folderName");
    if (folder == nullptr || folder->empty() || used.contains(*folder)) continue;
    std::string path = TRY(folder_path(project_root, *folder));
    if (TRY(file_write::probe_path(path)) && TRY(is_empty_folder(path))) paths.insert("plotlines/" + *folder);
  }
  return std::vector<std::string>(paths.begin(), paths.end());
}

Result<void> ensure_lane_folders(std::string_view project_root, const json::Value& config, Publication& pub,
                                 const CheckedPaths& earlier, std::optional<CheckedPaths>& checked) {
  std::string top = TRY(resolve_project_relative_path(project_root, kPlotlineFolder, true));
  if (!TRY(file_write::probe_path(top))) TRY(pub.create_directory(top));
  // One listing of the plotline folder answers for each lane folder that the earlier check
  // resolved and that is listed as a real folder; any other is looked at on its own.
  const std::shared_ptr<const FolderEntries> listed = list_folder_entries(top);
  for (const json::Value& lane : array_member(config, "lanes")) {
    const std::string* folder = string_member(lane, "folderName");
    if (folder == nullptr || folder->empty()) continue;
    if (listed && *folder != "." && *folder != ".." && earlier.relative.contains("plotlines/" + *folder))
      if (auto at = listed->find(*folder); at != listed->end() && at->second == DT_DIR) continue;
    std::string path = TRY(folder_path(project_root, *folder));
    if (!TRY(file_write::probe_path(path))) TRY(pub.create_directory(path));
  }
  if (!checked) checked = TRY(check_plotline_paths(project_root, config, &earlier));
  return {};
}

Result<void> sync_plotline_files(std::string_view project_root, const json::Value& old_config,
                                 const json::Value& new_config, const std::map<std::string, std::string>& bodies,
                                 Publication& pub, PublicationBatch& batch, const Inspection* inspection,
                                 const CheckedPaths& checked_old, std::optional<CheckedPaths>& checked_new,
                                 const std::vector<TouchedPath>* touched) {
  TRY(ensure_lane_folders(project_root, new_config, pub, touched ? *checked_new : checked_old, checked_new));
  const BodyPaths& new_paths = checked_new->beats;
  // The beats whose body path the change sets, moves or clears, by id: the bodies that leave a
  // path first, then those that only arrive.
  struct Step {
    const std::string* id;
    const std::string* from;  // none for a body that only arrives
    const std::string* to;    // none for a body removed
  };
  std::vector<Step> leaving, arriving;
  if (touched) {
    // Only these beats' paths may differ (recheck_touched_paths).
    for (const TouchedPath& t : *touched) {
      auto next = new_paths.find(t.id);
      const std::string* to = next != new_paths.end() ? &next->second : nullptr;
      if (t.before && to && *t.before == *to) continue;
      if (t.before)
        leaving.push_back({&t.id, &*t.before, to});
      else if (to)
        arriving.push_back({&t.id, nullptr, to});
    }
  } else {
    const BodyPaths& old_paths = checked_old.beats;
    // Both maps are ordered by beat id: the beat of an old path is met in the new map by walking
    // the two together.
    auto ahead = new_paths.begin();
    for (const auto& [id, from] : old_paths) {
      while (ahead != new_paths.end() && ahead->first < id) ++ahead;
      auto next = ahead != new_paths.end() && ahead->first == id ? ahead : new_paths.end();
      if (next != new_paths.end() && next->second == from) continue;
      leaving.push_back({&id, &from, next != new_paths.end() ? &next->second : nullptr});
    }
    auto behind = old_paths.begin();
    for (const auto& [id, path] : new_paths) {
      while (behind != old_paths.end() && behind->first < id) ++behind;
      if (behind != old_paths.end() && behind->first == id) continue;
      arriving.push_back({&id, nullptr, &path});
    }
  }
  struct Move {
    std::string from, temporary, hash;
    std::optional<std::string> to;
  };
  std::vector<Move> moves;
  std::set<std::string> freed;  // bodies moved aside or removed by this change
  auto selected = [&](const std::string& id) { return inspection && inspection->body_hashes.contains(id); };
  for (const Step& step : leaving) {
    const std::string& id = *step.id;
    const std::string& from = *step.from;
    std::optional<std::string> bytes = TRY(read_plotline_json(project_root, from));
    // A selected body must be as the inspection found it: the same bytes, or missing still.
    if (selected(id) && (bytes ? sha256_hex(*bytes) != inspection->body_hashes.at(id)
                               : inspection->body_hashes.at(id) != kMissingBodyHash))
      return fail(std::string(kScopeConflict));
    // A body another program removed has nothing to move or delete: a removed beat goes, a
    // kept one is retitled or renamed without it (a save that expects the empty text makes it
    // again at its new path).
    if (!bytes) continue;
    std::optional<std::string> to;
    if (step.to) to = *step.to;
    freed.insert(from);
    moves.push_back({from, from + ".__rename_" + new_ulid(), sha256_hex(*bytes), std::move(to)});
  }
  // A body may only land on a path that is free once every moved body has left its own: two
  // beats may trade paths, an unrelated file is never replaced.
  for (const Move& move : moves)
    if (move.to && !freed.contains(*move.to) && TRY(file_write::probe_path(*move.to)))
      return fail(std::string(kBeatPathConflict));
  // Every body leaves its path first (a removed one is deleted if it still holds the bytes read
  // above, so a body edited meanwhile is refused rather than lost), then the moved ones are
  // placed; the batch journals all of it with one record.
  for (const Move& move : moves) {
    if (move.to)
      batch.rename_path(move.from, move.temporary, false, std::nullopt);
    else
      batch.delete_file(move.from, move.hash);
  }
  for (const Move& move : moves)
    if (move.to) batch.rename_path(move.temporary, *move.to, false, std::nullopt);
  for (const Step& step : arriving) {
    auto body = bodies.find(*step.id);
    std::string text = body != bodies.end() ? body->second : std::string();
    batch.write_file(*step.to, text + "\n", true);
  }
  std::set<std::string> kept = lane_folder_names(*new_config.get("lanes"));
  for (const json::Value& lane : array_member(old_config, "lanes")) {
    const std::string* folder = string_member(lane, "folderName");
    if (folder == nullptr || folder->empty() || kept.contains(*folder)) continue;
    std::string path = TRY(folder_path(project_root, *folder));
    if (!TRY(file_write::probe_path(path))) continue;
    TRY(pub.schedule_empty_directory_removal(path));
  }
  return {};
}

namespace {

// With `text_hash` (the SHA-256 of `text`), the batch journals it as given; with `stored` (the
// bytes this request read, whose hash is `expected_hash`), the file the batch reads for its
// backup is compared with them rather than hashed again.
Result<void> stage_plotline_text(std::string_view project_root, std::string text,
                                 const std::optional<std::string>& expected_hash, PublicationBatch& batch,
                                 std::optional<std::string> text_hash = std::nullopt,
                                 std::optional<std::string> stored = std::nullopt) {
  std::string path = TRY(resolve_project_relative_path(project_root, kPlotlineFile, true));
  if (expected_hash && stored)
    batch.write_file_if_unchanged_known(path, std::move(text), *expected_hash, std::move(*stored));
  else if (expected_hash)
    batch.write_file_if_unchanged(path, std::move(text), *expected_hash);
  else
    batch.write_file(path, std::move(text), true);
  if (text_hash) batch.known_after[batch.size() - 1] = std::move(*text_hash);
  return {};
}

}  // namespace

Result<void> stage_plotline_write(std::string_view project_root, const json::Value& config,
                                  const std::optional<std::string>& expected_hash, PublicationBatch& batch) {
  return stage_plotline_text(project_root, TRY(canonical_text(config)), expected_hash, batch);
}

Result<json::Value> commit_mutation(const Mutation& mutation, std::string_view project_root, ReadResult& current,
                                    Publication& pub, const Inspection* inspection,
                                    std::optional<std::string> stored_hash, sqlite3* db) {
  using Kind = Mutation::Kind;
  const json::Value& old_config = current.config();
  uint64_t now = now_ms();
  std::optional<json::Object> removed;
  if (mutation.kind == Kind::DeleteLane || mutation.kind == Kind::DeleteBeat || mutation.kind == Kind::Replace) {
    std::set<std::string> ids;
    const json::Array& beats = array_member(old_config, "beats");
    if (mutation.kind == Kind::DeleteLane) {
      std::set<std::string> lanes = collect_descendant_lane_ids(*old_config.get("lanes"), mutation.id);
      for (const json::Value& beat : beats)
        if (const std::string* lane = string_member(beat, "laneId"); lane && lanes.contains(*lane))
          if (const std::string* id = string_member(beat, "id")) ids.insert(*id);
    } else if (mutation.kind == Kind::DeleteBeat) {
      ids.insert(mutation.id);
    } else {
      std::set<std::string> kept;
      for (const json::Value& beat : array_member(mutation.snapshot, "beats"))
        if (const std::string* id = string_member(beat, "id")) kept.insert(*id);
      for (const json::Value& beat : beats)
        if (const std::string* id = string_member(beat, "id"); id && !kept.contains(*id)) ids.insert(*id);
    }
    removed.emplace();
    // Each removed beat's path from one pass over the config; a beat without one has the empty
    // text, and so has a body another program removed.
    const RelativeBodyPaths paths = beat_body_paths(old_config);
    for (const json::Value& beat : beats) {
      const std::string* id = string_member(beat, "id");
      if (id == nullptr || !ids.contains(*id) || removed->contains(*id)) continue;
      auto at = paths.find(*id);
      std::string text = at != paths.end() ? TRY(plotline_body::read_removed_body(project_root, at->second)) : std::string();
      removed->insert(*id, json::Value(std::move(text)));
    }
  }
  // From here the stored config is needed only for its lanes (the folders to empty) and its
  // revision: the change takes the rest over rather than copying every beat.
  json::Object old_lanes;
  old_lanes.insert("lanes", json::Value(array_member(old_config, "lanes")));
  const json::Value old_revision = old_config.get("revision") ? *old_config.get("revision") : json::Value(0);
  Changed changed = TRY(mutate_config(std::move(current.config()), mutation, now, current.clean));
  std::optional<CheckedPaths> new_paths;
  // A change that kept the lanes and every beat in its place is checked again only where it
  // touched the beats; when that cannot tell, the whole check runs as for any change.
  std::optional<std::vector<TouchedPath>> touched_paths;
  if (changed.touched) {
    touched_paths = recheck_touched_paths(changed.config, *changed.touched, current.checked);
    if (touched_paths) new_paths = std::move(current.checked);
  }
  PublicationBatch body_moves;
  TRY(sync_plotline_files(project_root, json::Value(std::move(old_lanes)), changed.config, changed.bodies, pub,
                          body_moves, inspection, current.checked, new_paths,
                          touched_paths ? &*touched_paths : nullptr));
  (*changed.config.as_object())["revision"] = old_revision;
  TRY(bump_revision(changed.config, now));
  std::string text = TRY(canonical_text(changed.config, current.bytes.size()));
  // Hashed once, for the journal and for the config kept below.
  std::string hash = sha256_hex(text);
  std::optional<std::string> stored;
  if (stored_hash && current.bytes_hashed && *stored_hash == current.hash) stored = std::move(current.bytes);
  // The plotline file goes first, then the bodies: once a body has taken a freed name, the file
  // that says which beat owns which body is already the new one, so a recovery that finds that
  // body edited can finish the moves forward (the file's new bytes exist nowhere else).
  PublicationBatch batch;
  TRY(stage_plotline_text(project_root, text, stored_hash, batch, hash, std::move(stored)));
  batch.append(std::move(body_moves));
  // The bodies and the plotline file: one journal record, which also carries the binding, one
  // flush of the backups, and one flush per folder they touch (at the binding).
  TRY(pub.announce_binding(db));
  TRY(pub.apply(std::move(batch)));
  TRY(pub.bind_database(db));
  // The next request most likely finds these very bytes (a kept config stands for its bytes
  // only, whether or not they reach the disk). Every change writes its config normalised: its
  // names are those normalize_config gives.
  if (changed.touched && current.clean)
    keep_written_plotline_after(project_root, std::move(text), std::move(hash), changed.config, *changed.touched,
                                touched_paths ? std::move(*new_paths) : CheckedPaths(),
                                touched_paths ? current.witness : nullptr);
  else
    keep_written_plotline(project_root, std::move(text), std::move(hash), changed.config);
  json::Object reply;
  if (removed) reply.insert("removedBeatBodies", json::Value(std::move(*removed)));
  if (mutation.kind == Kind::DeleteSelection && inspection)
    reply.insert("deleted", json::Value(static_cast<uint64_t>(inspection->target_count)));
  reply.insert("kind", json::Value("result"));
  reply.insert("config", std::move(changed.config));
  return json::Value(std::move(reply));
}

Result<json::Value> run_parse(const PlotlineAction& action) {
  if (action.op != PlotlineAction::Op::Parse) return fail(std::string(error_codes::kInvalidOperation));
  return sidecar::parse_plotline_sidecar(action.raw);
}

Result<json::Value> run_read(std::string_view project_root, bool display) {
  return TRY(load_plotline(project_root, display)).config;
}

Result<json::Value> run_inspect_selection(std::string_view project_root, const Selection& selection) {
  ReadResult read = TRY(read_plotline_file(project_root, true));
  return TRY(inspect_selection(project_root, read, selection)).reply;
}

Result<json::Value> run_prepare_mutation(std::string_view project_root, const Mutation& mutation,
                                         std::optional<uint64_t> expected_revision) {
  ReadResult read = TRY(read_plotline_file(project_root, true));
  if (auto expected = expected_revision_of(mutation, expected_revision);
      expected && json_number_differs(read.config(), *expected))
    return fail(std::string(kSaveConflict));
  std::vector<std::string> paths = TRY(plan_mutation_paths(project_root, read, mutation, now_ms()));
  json::Array listed;
  for (std::string& p : paths) listed.push_back(json::Value(std::move(p)));
  json::Object reply;
  reply.insert("paths", json::Value(std::move(listed)));
  reply.insert("sourceHash", read.stored ? json::Value(read.hash) : json::Value(nullptr));
  reply.insert("config", read.config());
  return json::Value(std::move(reply));
}

Result<json::Value> run_mutate_action(ProjectContext& context, const Mutation& mutation,
                                      std::optional<uint64_t> expected_revision,
                                      const std::optional<MutationGuard>& guard) {
  if (!context.root) return fail(std::string(error_codes::kProjectScopeRequired));
  std::string root = TRY(canonical_project_root(*context.root));
  ReadResult read = TRY(read_plotline_file_to_change(root));
  std::optional<std::string> stored_hash;
  if (read.stored) stored_hash = read.hash;
  if (guard) {
    if (guard->source_hash != stored_hash) return fail(std::string(kSaveConflict));
    std::vector<std::string> planned = TRY(plan_mutation_paths(root, read, mutation, now_ms()));
    if (planned != guard->paths) return fail(std::string(kSaveConflict));
  }
  if (auto expected = expected_revision_of(mutation, expected_revision);
      expected && json_number_differs(read.config(), *expected))
    return fail(std::string(kSaveConflict));
  if (mutation.kind == Mutation::Kind::Init && read.stored) return result_without_write(read.config(), false);
  std::optional<Inspection> inspection;
  if (mutation.kind == Mutation::Kind::DeleteSelection) {
    inspection = TRY(inspect_selection(root, read, mutation.target));
    if (inspection->scope_hash() != mutation.expected_scope_hash) return fail(std::string(kScopeConflict));
    ResolvedSelection resolved = TRY(resolve_selection(read.config(), mutation.target));
    if (resolved.lanes.empty() && resolved.beats.empty()) return result_without_write(read.config(), true);
  }
  Publication pub = TRY(Publication::open(root));
  sqlite3* db = context.connection.get();
  if (auto begun = exec(db, context.begin_statement.c_str()); !begun) {
    (void)Publication::abort(std::move(pub));
    return fail(std::move(begun).error());
  }
  auto committed = commit_mutation(mutation, root, read, pub, inspection ? &*inspection : nullptr, stored_hash, db);
  if (committed) {
    FABLEWICK_FAILPOINT("plotline.mutate.before_commit");
    if (auto done = exec(db, "COMMIT"); !done) {
      (void)exec(db, "ROLLBACK");
      auto undone = Publication::abort(std::move(pub));
      if (!undone) return fail(compensation_failed(done.error(), undone.error()));
      return fail(std::move(done).error());
    }
  } else {
    (void)exec(db, "ROLLBACK");
    auto undone = Publication::abort(std::move(pub));
    if (!undone) return fail(compensation_failed(committed.error(), undone.error()));
    return fail(std::move(committed).error());
  }
  std::vector<std::string> warnings = TRY(Publication::commit(std::move(pub)));
  json::Value reply = std::move(*committed);
  (*reply.as_object())["warnings"] = warnings_value(warnings);
  return reply;
}

Result<void> replace_in_plotline(std::string_view project_root, sqlite3* db, Publication& pub,
                                 const BeatReplacement& r) {
  auto staged = [&]() -> Result<void> {
    std::string body_path = r.body_path;
    if (r.new_title != r.old_title) {
      json::Value changed = r.changed;
      std::optional<CheckedPaths> new_paths;
      PublicationBatch body_moves;
      TRY(sync_plotline_files(project_root, r.current->config(), changed, {}, pub, body_moves, nullptr,
                              r.current->checked, new_paths));
      TRY(bump_revision(changed, now_ms()));
      std::optional<std::string> expected;
      if (r.current->stored) expected = r.current->hash;
      // The plotline file first, as for every change that moves bodies (commit_mutation).
      PublicationBatch batch;
      TRY(stage_plotline_write(project_root, changed, expected, batch));
      batch.append(std::move(body_moves));
      // The moved body is then written at its new place: a batch never replaces a file it
      // has just put in place, so that write follows the batch.
      TRY(pub.apply(std::move(batch)));
      auto at = new_paths->beats.find(r.beat_id);
      if (at == new_paths->beats.end()) return fail(std::string(kBeatNotFound));
      body_path = at->second;
    }
    TRY(pub.write_file_if_unchanged(body_path, r.new_body + "\n", sha256_hex(r.body_bytes)));
    TRY(pub.bind_database(db));
    TRY(exec(db, "COMMIT"));
    return {};
  }();
  if (!staged) {
    if (sqlite3_get_autocommit(db) == 0) (void)exec(db, "ROLLBACK");
    return fail(std::move(staged).error());
  }
  return {};
}

}  // namespace data::plotline
