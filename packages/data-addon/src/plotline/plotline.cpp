// Reading, checking and storing the plotline file: the tolerant read with its kept results
// and listings, the path check that no two lanes or bodies share a place on disk, the
// canonical rewrite after the old bytes are kept aside, and the revision bump.
#include "plotline/plotline.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/json_equal.h"
#include "base/settled_status.h"
#include "base/sha256.h"
#include "base/shared_read_mode.h"
#include "base/utf8.h"
#include "base/utf8_error.h"
#include "file_write/errors.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"
#include "json/reader.h"
#include "json/writer.h"
#include "publication/publication.h"
#include "session/scope.h"
#include "sidecar/sidecar.h"
#include "store/database_recovery.h"

namespace data::plotline {
namespace {

constexpr std::string_view kDuplicateLanePath = "duplicate_plotline_lane_path";
constexpr std::string_view kDuplicateBeatPath = "duplicate_plotline_beat_path";

// A lane folder or beat body resolved under the root (links refused) and canonicalised, so
// that two spellings of one place on disk compare equal.
Result<std::string> canonical_member_path(std::string_view root, const std::string& relative) {
  auto resolved = resolve_project_relative_path(root, relative, true);
  if (!resolved) {
    if (resolved.error().error_code == error_codes::kInvalidProjectRelativePath)
      return fail(project_file_damaged_from_error(kPlotlineFile, std::move(resolved).error()));
    return fail(std::move(resolved).error());
  }
  return scope::canonicalize_scope_path(*resolved);
}

const std::string* non_empty_string(const json::Value& object, std::string_view key) {
  const std::string* text = string_member(object, key);
  return text != nullptr && !text->empty() ? text : nullptr;
}

std::string relative_to_root(std::string_view root, const std::string& absolute) {
  std::string prefix(root);
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  if (absolute.size() > prefix.size() + 1 && absolute.starts_with(prefix) && absolute[prefix.size()] == '/')
    return absolute.substr(prefix.size() + 1);
  if (auto canonical = canonical_project_root(root); canonical) {
    const std::string& c = *canonical;
    if (absolute.size() > c.size() + 1 && absolute.starts_with(c) && absolute[c.size()] == '/')
      return absolute.substr(c.size() + 1);
  }
  return absolute;
}

}  // namespace

const json::Array& array_member(const json::Value& object, std::string_view key) {
  static const json::Array kEmpty;
  const json::Value* value = object.get(key);
  const json::Array* array = value ? value->as_array() : nullptr;
  return array ? *array : kEmpty;
}

const std::string* string_member(const json::Value& object, std::string_view key) {
  const json::Value* value = object.get(key);
  return value ? value->as_string() : nullptr;
}

Result<std::string> beat_body_path(const json::Value& config, std::string_view beat_id) {
  for (const json::Value& beat : array_member(config, "beats")) {
    const std::string* id = string_member(beat, "id");
    if (id == nullptr || *id != beat_id) continue;
    const json::Value* lane_id = beat.get("laneId");
    for (const json::Value& lane : array_member(config, "lanes")) {
      const json::Value* candidate = lane.get("id");
      if (lane_id == nullptr || candidate == nullptr || !json_equal(*candidate, *lane_id)) continue;
      const std::string* folder = non_empty_string(lane, "folderName");
      const std::string* file = non_empty_string(beat, "fileName");
      if (folder == nullptr || file == nullptr) break;
      return "plotlines/" + *folder + "/" + *file;
    }
    break;
  }
  return fail(std::string(kBeatNotFound));
}

RelativeBodyPaths beat_body_paths(const json::Value& config) {
  const json::Array& lanes = array_member(config, "lanes");
  const json::Array& beats = array_member(config, "beats");
  // The first lane of each text id; an id of another type can only equal a lane's id of that
  // type, found by walking the lanes.
  std::unordered_map<std::string_view, const json::Value*> lane_by_id;
  lane_by_id.reserve(lanes.size());
  for (const json::Value& lane : lanes)
    if (const std::string* id = string_member(lane, "id")) lane_by_id.emplace(*id, &lane);
  RelativeBodyPaths out;
  out.reserve(beats.size());
  std::unordered_set<std::string_view> seen;  // the first beat of an id decides, as beat_body_path takes it
  seen.reserve(beats.size());
  for (const json::Value& beat : beats) {
    const std::string* id = string_member(beat, "id");
    if (id == nullptr || !seen.insert(*id).second) continue;
    const json::Value* lane_id = beat.get("laneId");
    if (lane_id == nullptr) continue;
    const json::Value* lane = nullptr;
    if (const std::string* text = lane_id->as_string()) {
      if (auto at = lane_by_id.find(*text); at != lane_by_id.end()) lane = at->second;
    } else {
      for (const json::Value& candidate : lanes)
        if (const json::Value* own = candidate.get("id"); own != nullptr && json_equal(*own, *lane_id)) {
          lane = &candidate;
          break;
        }
    }
    if (lane == nullptr) continue;
    const std::string* folder = non_empty_string(*lane, "folderName");
    const std::string* file = non_empty_string(beat, "fileName");
    if (folder != nullptr && file != nullptr) out.emplace(*id, "plotlines/" + *folder + "/" + *file);
  }
  return out;
}

std::string error_text(const DataError& error) {
  std::string out = error.error_code;
  if (error.message) out += ": " + *error.message;
  return out;
}

DataError compensation_failed(const DataError& first, const DataError& undo) {
  return DataError::with_owned_message(kCompensationFailed, error_text(first) + ";" + error_text(undo));
}

bool is_damaged_plotline_file_error(const DataError& error) {
  if (error.error_code != error_codes::kProjectFileDamaged || !error.details) return false;
  const json::Value* path = error.details->get("path");
  return path != nullptr && path->is_string() && *path->as_string() == kPlotlineFile;
}

json::Value default_plotline_config() {
  json::Object config;
  config.insert("lanes", json::Value(json::Array{}));
  config.insert("beats", json::Value(json::Array{}));
  config.insert("revision", json::Value(uint64_t{0}));
  config.insert("updatedAt", json::Value(uint64_t{0}));
  return json::Value(std::move(config));
}

Result<std::string> canonical_text(const json::Value& config, size_t expected_size) {
  std::string text;
  // A little over the expected size, so that a longer title or two still fits.
  if (expected_size != 0) text.reserve(expected_size + expected_size / 32 + 256);
  json::write_pretty(config, text);
  text += '\n';
  return text;
}

namespace {

// Listings kept by folder path (see list_folder_entries). A folder's change and modification
// times move whenever an entry is added, removed or renamed, so a listing is kept with the
// folder's status when that status was settled as the listing began (base/settled_status.h).
constexpr size_t kMaxListings = 1024;

struct KeptListing {
  struct stat status;
  std::shared_ptr<const FolderEntries> entries;
};
std::mutex listings_mutex;
std::unordered_map<std::string, KeptListing> listings;

// The entries of the folder at `path`, whose lstat gave `seen` (a folder).
std::shared_ptr<const FolderEntries> folder_entries(const std::string& path, const struct stat& seen) {
  {
    std::lock_guard<std::mutex> lock(listings_mutex);
    if (auto at = listings.find(path); at != listings.end()) {
      if (same_status(at->second.status, seen)) return at->second.entries;
      listings.erase(at);
    }
  }
  const int64_t began = look_began_ns();
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // The status kept is the one taken before the entries are read: a change while they are
  // read leaves a later status, which the next look does not reuse.
  struct stat opened;
  if (::fstat(fd, &opened) != 0) {
    ::close(fd);
    return nullptr;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return nullptr;
  }
  FolderEntries entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    entries.emplace(entry->d_name, entry->d_type);
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) return nullptr;
  auto out = std::make_shared<const FolderEntries>(std::move(entries));
  if (status_settled(opened, began)) {
    std::lock_guard<std::mutex> lock(listings_mutex);
    if (listings.size() >= kMaxListings) listings.clear();
    listings.insert_or_assign(path, KeptListing{opened, out});
  }
  return out;
}

// A lane folder as the body checks of one pass see it: its canonical path, whether it is a
// folder on disk (its own check refused links and walked every folder above it), and the
// kinds of its entries, listed once rather than asked once per body (none when it cannot be
// listed).
struct FolderState {
  std::string path;
  bool looked_at = false;
  bool is_folder = false;
  std::shared_ptr<const FolderEntries> entries;  // name -> dirent type
};

void look_at_folder(FolderState& state) {
  state.looked_at = true;
  struct stat st;
  state.is_folder = ::lstat(state.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (!state.is_folder) return;
  state.entries = folder_entries(state.path, st);
}

// Whether the body named `file` in a listed folder is missing or a regular file; none when
// the listing cannot tell (the entry must be asked for itself).
std::optional<bool> plain_entry(const FolderState& folder, const std::string& file) {
  if (!folder.entries) return std::nullopt;
  auto at = folder.entries->find(file);
  if (at == folder.entries->end()) return true;
  if (at->second == DT_UNKNOWN) return std::nullopt;
  return at->second == DT_REG;
}

// The canonical path of a beat body named `file` in a lane folder that was checked in the same
// pass. A body that is missing or a regular file in an existing lane folder resolves to the
// folder's path and its name, with nothing above it to walk again; every other case (a name of
// several segments, a link, a folder or special file, a missing lane folder, a status failure)
// takes the whole check, whose error is the one to answer.
Result<std::string> canonical_body_path(std::string_view root, const std::string& relative, const FolderState* folder,
                                        const std::string& file) {
  if (folder != nullptr && folder->is_folder && is_valid_path_segment(file)) {
    std::string path = folder->path + "/" + file;
    std::optional<bool> plain = plain_entry(*folder, file);
    if (!plain) {
      struct stat st;
      plain = ::lstat(path.c_str(), &st) == 0 ? S_ISREG(st.st_mode) : errno == ENOENT;
    }
    if (*plain) return path;
  }
  return canonical_member_path(root, relative);
}

}  // namespace

// The plotline folder's path and listing, and each lane folder's listing with the positions of
// the beats resolved from it. Made only by a check that took every lane folder and every body
// from these listings alone: the same config then checks to the same paths while each listing
// is the very one kept (a folder's kept listing is handed out only while its status stays).
struct PathsWitness {
  bool top_looked = false;
  std::string top_path;
  std::shared_ptr<const FolderEntries> top;
  std::vector<std::string> lane_folders;  // every lane folder name, each resolved through `top`
  struct Folder {
    std::string name, path;
    std::shared_ptr<const FolderEntries> entries;
    std::vector<size_t> beats;
  };
  std::vector<Folder> folders;
};

namespace {

Result<CheckedPaths> check_paths(std::string_view project_root, const json::Value& config,
                                 const CheckedPaths* earlier, std::shared_ptr<const PathsWitness>* witness_out) {
  CheckedPaths out;
  // Whether every path came from a listing, as the witness needs.
  bool listed_only = witness_out != nullptr;
  const json::Array& lanes = array_member(config, "lanes");
  const json::Array& beats = array_member(config, "beats");
  out.relative.reserve(lanes.size());
  // The canonical path of a member, taken from the earlier pass when it checked the same one.
  auto checked = [&](const std::string& relative, auto check) -> Result<std::string> {
    listed_only = false;
    if (earlier != nullptr)
      if (auto at = earlier->relative.find(relative); at != earlier->relative.end()) return at->second;
    return check();
  };
  // Lane folders that are real folders in one listing of the plotline folder (itself checked
  // whole once) or missing from it resolve to the plotline folder's path and their name, as
  // their own check would give; any other (a link, a file, a name that is not one plain
  // segment, a listing that failed) takes that check, whose error is the one to answer.
  std::optional<FolderState> top;
  auto lane_folder_path = [&](const std::string& folder, const std::string& relative) -> Result<std::string> {
    if (is_valid_path_segment(folder)) {
      if (!top) {
        top.emplace();
        // Its entries are reached only through it: a folder that can be listed but not
        // searched leaves every lane folder to its own check.
        if (auto path = canonical_member_path(project_root, std::string(kPlotlineFolder));
            path && ::access(path->c_str(), X_OK) == 0) {
          top->path = std::move(*path);
          look_at_folder(*top);
        }
      }
      if (top->is_folder && top->entries) {
        auto at = top->entries->find(folder);
        if (at == top->entries->end() || at->second == DT_DIR) return top->path + "/" + folder;
      }
    }
    listed_only = false;
    return canonical_member_path(project_root, relative);
  };
  std::unordered_set<std::string_view> lane_paths;  // views of the paths kept in `out.relative`
  lane_paths.reserve(lanes.size());
  std::unordered_map<std::string_view, FolderState> folders;  // folderName -> its state, for the body checks
  folders.reserve(lanes.size());
  for (const json::Value& lane : lanes) {
    const std::string* folder = non_empty_string(lane, "folderName");
    if (folder == nullptr) continue;
    std::string relative = "plotlines/" + *folder;
    std::string path =
        TRY(earlier != nullptr ? checked(relative, [&] { return lane_folder_path(*folder, relative); })
                               : lane_folder_path(*folder, relative));
    auto kept = out.relative.emplace(std::move(relative), std::move(path)).first;
    if (!lane_paths.insert(kept->second).second)
      return fail(project_file_damaged_with_message(kPlotlineFile, kDuplicateLanePath));
    folders[*folder].path = kept->second;
  }
  std::unordered_set<std::string_view> seen;  // views of the body paths kept in `listed` or `out.relative`
  seen.reserve(beats.size());
  // The bodies that are missing or regular files in a listed lane folder resolve to the
  // folder's path and their name in every check alike (the listing is looked at each time),
  // so they are not kept by relative path for later checks.
  std::vector<std::string> listed;
  listed.reserve(beats.size());
  // The first lane of each text id; an id of another type can only equal a lane's id of that
  // type, found by walking the lanes.
  std::unordered_map<std::string_view, const json::Value*> lane_by_id;
  lane_by_id.reserve(lanes.size());
  for (const json::Value& lane : lanes)
    if (const std::string* id = string_member(lane, "id")) lane_by_id.emplace(*id, &lane);
  std::string relative;
  std::unordered_map<std::string_view, std::vector<size_t>> resolved;  // folderName -> beats listed there
  for (size_t position = 0; position < beats.size(); ++position) {
    const json::Value& beat = beats[position];
    const json::Value* lane_id = beat.get("laneId");
    const json::Value* lane = nullptr;
    if (lane_id != nullptr && lane_id->as_string()) {
      if (auto at = lane_by_id.find(*lane_id->as_string()); at != lane_by_id.end()) lane = at->second;
    } else {
      for (const json::Value& candidate : lanes) {
        const json::Value* id = candidate.get("id");
        if (lane_id != nullptr && id != nullptr && json_equal(*id, *lane_id)) {
          lane = &candidate;
          break;
        }
      }
    }
    if (lane == nullptr) continue;
    const std::string* folder = non_empty_string(*lane, "folderName");
    const std::string* file = non_empty_string(beat, "fileName");
    if (folder == nullptr || file == nullptr) continue;
    auto state = folders.find(*folder);
    if (state != folders.end() && !state->second.looked_at) look_at_folder(state->second);
    std::string_view kept;
    if (state != folders.end() && state->second.is_folder && is_valid_path_segment(*file) &&
        plain_entry(state->second, *file).value_or(false)) {
      std::string& path = listed.emplace_back();
      path.reserve(state->second.path.size() + 1 + file->size());
      path.append(state->second.path).append("/").append(*file);
      kept = path;
      if (listed_only) resolved[state->first].push_back(position);
    } else {
      relative.assign("plotlines/").append(*folder).append("/").append(*file);
      std::string path = TRY(checked(relative, [&] {
        if (state == folders.end()) return canonical_member_path(project_root, relative);
        return canonical_body_path(project_root, relative, &state->second, *file);
      }));
      // A relative path met before resolved to the same canonical path, kept once.
      kept = out.relative.emplace(relative, std::move(path)).first->second;
    }
    if (!seen.insert(kept).second) return fail(project_file_damaged_with_message(kPlotlineFile, kDuplicateBeatPath));
    const json::Value* id = beat.get("id");
    if (id != nullptr && id->as_string()) out.beats[*id->as_string()] = std::string(kept);
  }
  if (listed_only) {
    auto witness = std::make_shared<PathsWitness>();
    if (top) {
      witness->top_looked = true;
      witness->top_path = top->path;
      witness->top = top->entries;
    }
    witness->lane_folders.reserve(lanes.size());
    for (const json::Value& lane : lanes)
      if (const std::string* folder = non_empty_string(lane, "folderName")) witness->lane_folders.push_back(*folder);
    for (auto& [name, state] : folders)
      if (state.looked_at) {
        auto at = resolved.find(name);
        witness->folders.push_back({std::string(name), state.path, state.entries,
                                    at != resolved.end() ? std::move(at->second) : std::vector<size_t>()});
      }
    *witness_out = std::move(witness);
  }
  return out;
}

// The check of `config` from `kept`, the check a read of the same config made with `witness`:
// each folder whose listing is still the one kept answers as before, and the beats of the
// others are checked again. None when the plotline folder changed or a recheck cannot tell;
// `renewed` describes the answer.
std::optional<CheckedPaths> reuse_checked(std::string_view project_root, const json::Value& config,
                                          CheckedPaths kept, const PathsWitness& witness,
                                          std::shared_ptr<const PathsWitness>& renewed) {
  auto next = std::make_shared<PathsWitness>(witness);
  if (witness.top_looked) {
    auto path = canonical_member_path(project_root, std::string(kPlotlineFolder));
    if (!path || *path != witness.top_path || ::access(path->c_str(), X_OK) != 0) return std::nullopt;
    FolderState top;
    top.path = std::move(*path);
    look_at_folder(top);
    if (!top.is_folder || !top.entries) return std::nullopt;
    // The plotline file's own writes change the plotline folder: a lane folder resolves as
    // before while its name is still missing or a folder there.
    if (top.entries != witness.top)
      for (const std::string& name : witness.lane_folders)
        if (auto at = top.entries->find(name); at != top.entries->end() && at->second != DT_DIR) return std::nullopt;
    next->top = top.entries;
  }
  std::vector<size_t> touched;
  for (PathsWitness::Folder& folder : next->folders) {
    FolderState state;
    state.path = folder.path;
    look_at_folder(state);
    if (!state.is_folder || !state.entries) return std::nullopt;
    if (state.entries == folder.entries) continue;
    folder.entries = state.entries;
    touched.insert(touched.end(), folder.beats.begin(), folder.beats.end());
  }
  if (!touched.empty()) {
    std::sort(touched.begin(), touched.end());
    if (!recheck_touched_paths(config, touched, kept)) return std::nullopt;
  }
  renewed = std::move(next);
  return kept;
}

}  // namespace

Result<CheckedPaths> check_plotline_paths(std::string_view project_root, const json::Value& config,
                                          const CheckedPaths* earlier) {
  return check_paths(project_root, config, earlier, nullptr);
}

std::optional<std::vector<TouchedPath>> recheck_touched_paths(const json::Value& config,
                                                              const std::vector<size_t>& touched,
                                                              CheckedPaths& checked) {
  const json::Array& lanes = array_member(config, "lanes");
  const json::Array& beats = array_member(config, "beats");
  struct Found {
    const std::string* id;
    std::optional<std::string> path;
  };
  std::vector<Found> found;
  found.reserve(touched.size());
  std::unordered_map<std::string_view, FolderState> folders;  // folder name -> its state, looked at once
  std::string relative;
  for (size_t position : touched) {
    if (position >= beats.size()) return std::nullopt;
    const json::Value& beat = beats[position];
    const std::string* id = string_member(beat, "id");
    const std::string* lane_id = string_member(beat, "laneId");
    if (id == nullptr || lane_id == nullptr) return std::nullopt;
    // The first lane of that id, as the whole check takes it.
    const json::Value* lane = nullptr;
    for (const json::Value& candidate : lanes)
      if (const std::string* own = string_member(candidate, "id"); own != nullptr && *own == *lane_id) {
        lane = &candidate;
        break;
      }
    std::optional<std::string> path;
    const std::string* folder = lane ? non_empty_string(*lane, "folderName") : nullptr;
    const std::string* file = non_empty_string(beat, "fileName");
    if (folder != nullptr && file != nullptr) {
      // The lane folder as the earlier check resolved it (every lane is as it was).
      relative.assign("plotlines/").append(*folder);
      auto lane_path = checked.relative.find(relative);
      if (lane_path == checked.relative.end()) return std::nullopt;
      FolderState& state = folders[*folder];
      if (!state.looked_at) {
        state.path = lane_path->second;
        look_at_folder(state);
      }
      if (!state.is_folder || !is_valid_path_segment(*file) || !plain_entry(state, *file).value_or(false))
        return std::nullopt;
      path.emplace(state.path).append("/").append(*file);
    }
    found.push_back({id, std::move(path)});
  }
  // No other beat may be on a touched beat's new path (the untouched ones were apart already):
  // one pass over the other paths, hashing only those of a length some moved path has. A touched
  // beat that stays on its own path is apart from every untouched one as before, so when none
  // moved the pass is not needed.
  std::unordered_set<std::string_view> ids, arriving;
  std::unordered_set<size_t> lengths;
  for (const Found& f : found) {
    ids.insert(*f.id);
    if (!f.path) continue;
    if (!arriving.insert(*f.path).second) return std::nullopt;
    auto before = checked.beats.find(*f.id);
    if (before == checked.beats.end() || before->second != *f.path) lengths.insert(f.path->size());
  }
  if (!lengths.empty())
    for (const auto& [other, path] : checked.beats)
      if (lengths.contains(path.size()) && arriving.contains(path) && !ids.contains(other)) return std::nullopt;
  std::vector<TouchedPath> out;
  out.reserve(found.size());
  for (Found& f : found) {
    TouchedPath& t = out.emplace_back(TouchedPath{*f.id, std::nullopt});
    auto at = checked.beats.find(*f.id);
    if (at != checked.beats.end()) {
      t.before = std::move(at->second);
      if (f.path)
        at->second = std::move(*f.path);
      else
        checked.beats.erase(at);
    } else if (f.path) {
      checked.beats.emplace(*f.id, std::move(*f.path));
    }
  }
  std::sort(out.begin(), out.end(), [](const TouchedPath& a, const TouchedPath& b) { return a.id < b.id; });
  return out;
}

Result<BodyPaths> validate_plotline(std::string_view project_root, const json::Value& config) {
  return TRY(check_plotline_paths(project_root, config, nullptr)).beats;
}

std::shared_ptr<const FolderEntries> list_folder_entries(const std::string& path) {
  FolderState state;
  state.path = path;
  look_at_folder(state);
  return std::move(state.entries);
}

Result<std::optional<std::string>> read_plotline_json(std::string_view project_root, const std::string& absolute_path) {
  auto read = file_write::read_file_limited(absolute_path, std::nullopt);
  if (!read) return fail(project_file_damaged_from_error(relative_to_root(project_root, absolute_path),
                                                         std::move(read).error()));
  if (!*read) return std::optional<std::string>();
  return std::optional<std::string>(std::move((*read)->bytes));
}

namespace {

// The cleaned configs of the plotline files this process read or wrote last, by project root.
// An entry stands for its exact bytes only: a read compares the whole stored text with it, so
// a file that anyone changed is read afresh whatever its status says. Only a text whose
// cleaned config equals what it holds (nothing to repair) is kept; the paths are checked on
// every read all the same, since they depend on the folders on disk.
struct Kept {
  std::string root;
  std::string bytes;
  std::string hash;    // sha256_hex of the bytes
  json::Value config;  // as the clean gives it
  CheckedPaths checked{};                         // the paths of `config`, when `witness` is set
  std::shared_ptr<const PathsWitness> witness{};  // what `checked` rested on
  // The body path of each beat of `config`, made by the first request on one body.
  std::shared_ptr<const RelativeBodyPaths> bodies{};
};
constexpr size_t kMaxKept = 4;
std::mutex kept_mutex;
std::vector<Kept> kept;  // the most recent last

// The kept config of `bytes`, handed over with `take` and copied otherwise.
std::optional<Kept> find_kept(std::string_view root, const std::string& bytes, bool take) {
  std::lock_guard<std::mutex> lock(kept_mutex);
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    if (it->root != root) continue;
    if (it->bytes != bytes) return std::nullopt;
    if (!take) return Kept{std::string(), std::string(), it->hash, it->config, it->checked, it->witness};
    Kept out = std::move(*it);
    kept.erase(it);
    return out;
  }
  return std::nullopt;
}

// The body path of `beat_id` in the config kept for `bytes`: none when no config is kept for
// these bytes, else the path (none inside for an unknown beat or empty names).
std::optional<std::optional<std::string>> kept_body_path(std::string_view root, const std::string& bytes,
                                                         std::string_view beat_id) {
  std::lock_guard<std::mutex> lock(kept_mutex);
  for (Kept& k : kept) {
    if (k.root != root) continue;
    if (k.bytes != bytes) return std::nullopt;
    if (!k.bodies) k.bodies = std::make_shared<const RelativeBodyPaths>(beat_body_paths(k.config));
    auto at = k.bodies->find(std::string(beat_id));
    if (at == k.bodies->end()) return std::optional<std::string>();
    return std::optional<std::string>(at->second);
  }
  return std::nullopt;
}

void store_kept(Kept entry) {
  std::lock_guard<std::mutex> lock(kept_mutex);
  std::erase_if(kept, [&](const Kept& k) { return k.root == entry.root; });
  if (kept.size() >= kMaxKept) kept.erase(kept.begin());
  kept.push_back(std::move(entry));
}

Result<ReadResult> read_plotline(std::string_view project_root, bool repair, bool take) {
  std::string path = TRY(resolve_project_relative_path(project_root, kPlotlineFile, true));
  auto file = TRY(file_write::read_file_limited(path, std::nullopt));
  ReadResult out;
  if (!file) {
    json::Object parsed;
    parsed.insert("config", default_plotline_config());
    out.parsed = json::Value(std::move(parsed));
    return out;
  }
  out.bytes = std::move(file->bytes);
  const std::string& bytes = out.bytes;
  if (std::optional<Kept> found = find_kept(project_root, bytes, take)) {
    // These bytes were read (or written) before and held their cleaned config exactly: the
    // read would find them valid, parse them to that config and repair nothing.
    json::Object parsed;
    parsed.insert("config", std::move(found->config));
    out.parsed = json::Value(std::move(parsed));
    out.stored = true;
    std::optional<CheckedPaths> reused;
    if (found->witness)
      reused = reuse_checked(project_root, out.config(), std::move(found->checked), *found->witness, out.witness);
    if (reused)
      out.checked = std::move(*reused);
    else
      out.checked = TRY(check_paths(project_root, out.config(), nullptr, &out.witness));
    out.hash = std::move(found->hash);
    out.bytes_hashed = true;
    out.clean = true;
    return out;
  }
  if (!utf8::is_valid(bytes)) return fail(project_file_damaged_from_display(kPlotlineFile, utf8_error_text(bytes)));
  auto stored = json::parse(bytes);
  if (!stored) return fail(project_file_damaged_from_display(kPlotlineFile, stored.error().to_string()));
  out.parsed = sidecar::parse_plotline_sidecar_value(*stored);
  out.stored = true;
  const json::Value& config = out.config();
  out.checked = TRY(check_paths(project_root, config, nullptr, &out.witness));
  bool same = json_equal(*stored, config);
  if (repair && !same) {
    // The tolerant read may have dropped lanes and beats: the writer's bytes are kept before
    // the canonical form replaces them, and never under shared read (the request runs again
    // alone and repairs once).
    if (shared_read_mode()) return fail(file_write::kSharedReadWriteRefused);
    std::string root(project_root);
    TRY(database::keep_copy_before_repair(root, kPlotlineFile, kRecoveryFolder, "plotline", "json", bytes,
                                          kRepairAuditAction));
    TRY(publication::write_json_file_if_changed(root, path, bytes, config));
  }
  if (!same) out.canonical = TRY(canonical_text(config, bytes.size()));
  out.bytes_hashed = same;
  out.hash = sha256_hex(out.text());
  // A change consumes the config and keeps the one it writes; a read keeps a copy.
  if (same && !take)
    store_kept(Kept{std::string(project_root), bytes, out.hash, config, out.witness ? out.checked : CheckedPaths(),
                    out.witness});
  return out;
}

}  // namespace

Result<ReadResult> read_plotline_file(std::string_view project_root, bool repair) {
  return read_plotline(project_root, repair, false);
}

Result<ReadResult> read_plotline_file_to_change(std::string_view project_root) {
  return read_plotline(project_root, true, true);
}

void keep_written_plotline(std::string_view project_root, std::string text, std::string hash,
                           const json::Value& config) {
  // What a read of `text` would do: the text is valid UTF-8 and parses back to `config` (the
  // writer's text of a value without floats, which the clean never gives, reads back as the
  // same value), and the clean of that value must equal it so that nothing is repaired.
  if (!utf8::is_valid(text)) return;
  std::optional<json::Value> fresh = sidecar::plotline_config_if_clean(config);
  if (!fresh) return;
  store_kept(Kept{std::string(project_root), std::move(text), std::move(hash), std::move(*fresh)});
}

void keep_written_plotline_after(std::string_view project_root, std::string text, std::string hash,
                                 const json::Value& config, const std::vector<size_t>& touched,
                                 CheckedPaths checked, std::shared_ptr<const PathsWitness> witness) {
  if (!utf8::is_valid(text)) return;
  std::optional<json::Value> fresh = sidecar::plotline_config_if_clean_after(config, touched);
  if (!fresh) return;
  if (!witness) checked = CheckedPaths();
  store_kept(Kept{std::string(project_root), std::move(text), std::move(hash), std::move(*fresh), std::move(checked),
                  std::move(witness)});
}

std::optional<std::string> kept_plotline_hash(std::string_view project_root) {
  std::lock_guard<std::mutex> lock(kept_mutex);
  for (const Kept& k : kept)
    if (k.root == project_root) return k.hash;
  return std::nullopt;
}

void forget_kept_plotlines() {
  std::lock_guard<std::mutex> lock(kept_mutex);
  kept.clear();
}

Result<Loaded> load_plotline(std::string_view project_root, bool display) {
  std::string path = TRY(resolve_project_relative_path(project_root, kPlotlineFile, true));
  auto read = read_plotline_file(project_root, true);
  if (!read) {
    const DataError& error = read.error();
    const json::Value* at = error.details ? error.details->get("path") : nullptr;
    bool damaged_file = error.error_code == error_codes::kProjectFileDamaged && at != nullptr && at->as_string() &&
                        *at->as_string() == kPlotlineFile;
    if (display && damaged_file) return Loaded{std::move(path), default_plotline_config()};
    return fail(std::move(read).error());
  }
  json::Value config = std::move(read->config());
  return Loaded{std::move(path), std::move(config)};
}

Result<std::optional<std::string>> locate_beat_body(std::string_view project_root, std::string_view beat_id) {
  std::string path = TRY(resolve_project_relative_path(project_root, kPlotlineFile, true));
  auto file = TRY(file_write::read_file_limited(path, std::nullopt));
  if (file) {
    if (std::optional<std::optional<std::string>> found = kept_body_path(project_root, file->bytes, beat_id)) {
      // These bytes held a checked config when they were kept; what the folders on disk may
      // have changed since is checked for this beat's lane folder and body as the whole check
      // would check them (the lanes first), with its errors.
      if (*found) {
        const std::string& relative = **found;
        TRY(canonical_member_path(project_root, relative.substr(0, relative.rfind('/'))));
        TRY(canonical_member_path(project_root, relative));
      }
      return std::move(*found);
    }
  }
  json::Value config = TRY(load_plotline(project_root, false)).config;
  auto relative = beat_body_path(config, beat_id);
  if (!relative) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*relative));
}

Result<void> bump_revision(json::Value& config, uint64_t now) {
  std::optional<uint64_t> revision = sidecar::safe_integer(config.get("revision"));
  const json::Value* stored = config.get("revision");
  if (!revision || stored == nullptr || !stored->is_integer() || *revision >= kMaxRevision)
    return fail(std::string(kRevisionExhausted));
  json::Object& object = *config.as_object();
  object["revision"] = json::Value(*revision + 1);
  object["updatedAt"] = json::Value(now);
  return {};
}

bool json_number_differs(const json::Value& config, uint64_t expected) {
  const json::Value* revision = config.get("revision");
  if (revision == nullptr || !revision->is_integer()) return true;
  std::optional<uint64_t> value = revision->as_u64();
  return !value || *value != expected;
}

std::set<std::string> collect_descendant_lane_ids(const json::Value& lanes, std::string_view lane_id) {
  std::set<std::string> out{std::string(lane_id)};
  const json::Array* list = lanes.as_array();
  if (list == nullptr) return out;
  bool grew = true;
  while (grew) {
    grew = false;
    for (const json::Value& lane : *list) {
      const std::string* parent = string_member(lane, "parentLaneId");
      const std::string* id = string_member(lane, "id");
      if (parent == nullptr || id == nullptr || !out.contains(*parent)) continue;
      if (out.insert(*id).second) grew = true;
    }
  }
  return out;
}

std::set<std::string> lane_folder_names(const json::Value& lanes) {
  std::set<std::string> out;
  if (const json::Array* list = lanes.as_array())
    for (const json::Value& lane : *list)
      if (const std::string* folder = string_member(lane, "folderName")) out.insert(*folder);
  return out;
}

}  // namespace data::plotline
