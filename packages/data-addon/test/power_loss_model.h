// A model of what a power loss can leave of a project folder. The recording side (the system
// call hooks in power_loss_test.cpp) reports every write, truncation, flush and folder-entry
// change made under the tracked folder; the model keeps, per file, its durable contents and
// the writes made since its last flush, and per folder, its durable entries and the entry
// changes made since the folder's last flush:
//   - a write or truncation changes only the cached file until an fsync/fdatasync of it;
//   - a create, rename, link, unlink or mkdir changes only the cached folder until an fsync of
//     the folder (a file's flush never makes its name durable, and a new folder's flush never
//     makes its own name durable: until its parent is flushed, a power loss drops the folder
//     with everything flushed inside it);
//   - a rename across folders is durable once the folder that gained the new name is flushed
//     (a flush of the folder it left does not make it so);
//   - what survives a power loss is, independently per file and per folder, a prefix of the
//     changes made since the last flush (writes reaching the disk in their order; a rename is
//     one change, also across folders, where both halves survive or neither);
//   - or, in the reordered cuts, any subset of the writes made to a file since its last flush
//     (the kernel writes pages back in any order and a device may tear a page into sectors, so
//     a later write can be on the disk without an earlier one, leaving a hole of zeros), with
//     folders still cut at a prefix.
// Before every flush the whole model is kept as a crash point; a crash state is one choice of
// prefix (or, reordered, of subset) for every file and folder with unflushed changes.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace data::power_loss {

namespace fs = std::filesystem;

struct FileChange {
  uint64_t offset = 0;
  std::string bytes;
  std::optional<uint64_t> truncate_to;  // a truncation instead of a write

  static FileChange write(uint64_t offset, std::string bytes) { return FileChange{offset, std::move(bytes), std::nullopt}; }
  static FileChange truncate(uint64_t size) { return FileChange{0, std::string(), size}; }
};

// One atomic change of a folder: names set to an inode (or removed for -1; for -(id + 2),
// removed while the name still names inode id: the old half of a rename across folders, which
// may become durable after later changes of its folder).
using EntryChange = std::vector<std::pair<std::string, int>>;

inline EntryChange entry(const std::string& name, int id) { return EntryChange{std::make_pair(name, id)}; }
inline EntryChange entries(const std::string& name, int id, const std::string& other, int other_id) {
  return EntryChange{std::make_pair(name, id), std::make_pair(other, other_id)};
}

struct Inode {
  bool folder = false;
  dev_t device = 0;  // the identity it had when recorded
  ino_t inode = 0;
  mode_t mode = 0600;  // permission bits (recovery removes only files with the mode it gave them)
  std::string durable, live;
  std::vector<FileChange> pending;
  std::map<std::string, int> durable_entries, live_entries;
  std::vector<EntryChange> pending_entries;
  // For each pending entry change, the rename across folders it is half of (-1 for none).
  std::vector<int> pending_links;

  size_t pending_count() const { return folder ? pending_entries.size() : pending.size(); }
};

inline void apply_change(std::string& content, const FileChange& change) {
  if (change.truncate_to) {
    content.resize(*change.truncate_to, '\0');
    return;
  }
  if (content.size() < change.offset + change.bytes.size()) content.resize(change.offset + change.bytes.size(), '\0');
  content.replace(change.offset, change.bytes.size(), change.bytes);
}

inline void apply_change(std::map<std::string, int>& entries, const EntryChange& change) {
  for (const auto& [name, id] : change) {
    if (id == -1) {
      entries.erase(name);
    } else if (id < -1) {
      if (auto found = entries.find(name); found != entries.end() && found->second == -(id + 2)) entries.erase(found);
    } else {
      entries[name] = id;
    }
  }
}

// A crash point: the model as it stood just before a flush (or at the end of the workload).
struct CrashPoint {
  std::string label;
  std::vector<Inode> inodes;
};

// A materialised tree: relative path -> bytes, "<dir>" for folders.
using Tree = std::map<std::string, std::string>;
// The recorded identity of each folder of a tree: recovery compares the identities of folders
// it created with those its journal holds, so a rebuilt folder must answer with the old one.
using FolderIdentities = std::map<std::string, std::pair<dev_t, ino_t>>;

struct State {
  Tree tree;
  FolderIdentities folders;
  std::map<std::string, mode_t> modes;
};

class Model {
 public:
  // Takes the folder as it is on disk as durable (the workload starts from a flushed state).
  void scan(const fs::path& root) {
    inodes_.clear();
    ids_.clear();
    points_.clear();
    root_ = scan_entry(root);
  }

  // The model id of a live inode, or -1 when it is not tracked.
  int id_of(const struct stat& st) const {
    auto found = ids_.find({st.st_dev, st.st_ino});
    return found == ids_.end() ? -1 : found->second;
  }
  int add_inode(const struct stat& st, bool folder) {
    int id = static_cast<int>(inodes_.size());
    Inode node;
    node.folder = folder;
    node.device = st.st_dev;
    node.inode = st.st_ino;
    node.mode = st.st_mode & 07777;
    inodes_.push_back(std::move(node));
    ids_[{st.st_dev, st.st_ino}] = id;
    return id;
  }
  Inode& inode(int id) { return inodes_[static_cast<size_t>(id)]; }

  void write(int id, FileChange change) {
    Inode& node = inode(id);
    apply_change(node.live, change);
    node.pending.push_back(std::move(change));
  }
  void change_entries(int folder, EntryChange change, int link = -1) {
    Inode& node = inode(folder);
    apply_change(node.live_entries, change);
    node.pending_entries.push_back(std::move(change));
    node.pending_links.push_back(link);
  }
  // A rename across folders is one change of the file system's metadata: both halves survive
  // or neither. Its new name is durable once the folder that gained it is flushed (with the
  // earlier entry changes of the folder it left, which a journaling file system commits no
  // later); a flush of the folder it left alone does not make it durable.
  void rename_across(int from_folder, const std::string& from, int to_folder, const std::string& to, int id) {
    int link = next_link_++;
    change_entries(to_folder, entry(to, id), link);
    change_entries(from_folder, entry(from, -(id + 2)), link);
  }
  void flush(int id, const std::string& label) {
    points_.push_back({label, inodes_});
    Inode& node = inode(id);
    node.durable = node.live;
    node.pending.clear();
    for (size_t k = 0; k < node.pending_links.size(); ++k)
      if (int link = node.pending_links[k]; link >= 0 && !is_old_half(node.pending_entries[k]))
        if (auto other = find_link(inodes_, link, id)) settle(inode(other->first), other->second + 1);
    // The folder's own changes, except the old halves of renames whose new name is not durable
    // yet: those stay unflushed (in their order) until the folder that gained the name is.
    std::vector<EntryChange> waiting;
    std::vector<int> waiting_links;
    for (size_t k = 0; k < node.pending_entries.size(); ++k) {
      const int link = node.pending_links[k];
      if (link >= 0 && is_old_half(node.pending_entries[k]) && find_link(inodes_, link, id)) {
        waiting.push_back(node.pending_entries[k]);
        waiting_links.push_back(link);
      } else {
        apply_change(node.durable_entries, node.pending_entries[k]);
      }
    }
    node.pending_entries = std::move(waiting);
    node.pending_links = std::move(waiting_links);
  }
  void end(const std::string& label) { points_.push_back({label, inodes_}); }

  const std::vector<CrashPoint>& points() const { return points_; }
  int root() const { return root_; }

  // Every file and folder as the process sees it now (all changes kept).
  State live_state() const { return tree_of(inodes_, nullptr); }
  Tree live_tree() const { return live_state().tree; }

  // The crash states of a point: every combination of prefixes when there are at most `limit`,
  // else `samples` drawn with `rng` plus the two extremes (nothing kept, everything kept); then
  // `reordered` states that keep a random subset of each file's unflushed writes.
  std::vector<State> states(const CrashPoint& point, size_t limit, size_t samples, std::mt19937& rng,
                            size_t reordered = 0) const {
    std::vector<std::pair<int, size_t>> dims;
    for (size_t i = 0; i < point.inodes.size(); ++i)
      if (size_t n = point.inodes[i].pending_count(); n > 0) dims.emplace_back(static_cast<int>(i), n);
    size_t combos = 1;
    for (const auto& d : dims) {
      combos *= d.second + 1;
      if (combos > limit) break;
    }
    std::vector<std::vector<size_t>> choices;
    if (combos <= limit) {
      std::vector<size_t> c(dims.size(), 0);
      for (;;) {
        choices.push_back(c);
        size_t k = 0;
        while (k < dims.size() && ++c[k] > dims[k].second) c[k++] = 0;
        if (k == dims.size()) break;
      }
    } else {
      choices.emplace_back(dims.size(), 0);
      std::vector<size_t> all;
      for (const auto& d : dims) all.push_back(d.second);
      choices.push_back(all);
      for (size_t s = 0; s < samples; ++s) {
        std::vector<size_t> c;
        for (const auto& d : dims) {
          // Half the time a file or folder keeps all or nothing: the splits that matter are
          // mostly between whole operations.
          switch (rng() % 4) {
            case 0: c.push_back(0); break;
            case 1: c.push_back(d.second); break;
            default: c.push_back(rng() % (d.second + 1));
          }
        }
        choices.push_back(std::move(c));
      }
    }
    // A reordered cut: each unflushed write of a file kept or not (a coin each), a random
    // prefix of each folder's entry changes. The subsets are drawn here and the folders' prefixes
    // go through the widening below like any other choice.
    std::vector<std::vector<std::vector<bool>>> subsets(choices.size());
    for (size_t s = 0; s < reordered; ++s) {
      std::vector<size_t> c;
      std::vector<std::vector<bool>> masks(point.inodes.size());
      for (const auto& d : dims) {
        const Inode& node = point.inodes[static_cast<size_t>(d.first)];
        if (node.folder) {
          c.push_back(rng() % (d.second + 1));
          continue;
        }
        c.push_back(d.second);
        auto& mask = masks[static_cast<size_t>(d.first)];
        // A truncation changes the file's size, which the file system orders with its other
        // metadata: only data writes are reordered.
        for (size_t k = 0; k < d.second; ++k) mask.push_back(node.pending[k].truncate_to || rng() % 2 == 0);
      }
      choices.push_back(std::move(c));
      subsets.push_back(std::move(masks));
    }
    std::vector<State> out;
    for (size_t at = 0; at < choices.size(); ++at) {
      const auto& c = choices[at];
      std::vector<size_t> kept(point.inodes.size(), 0);
      for (size_t k = 0; k < dims.size(); ++k) kept[static_cast<size_t>(dims[k].first)] = c[k];
      // Both halves of a rename across folders survive, or neither.
      for (bool widened = true; widened;) {
        widened = false;
        for (size_t i = 0; i < point.inodes.size(); ++i)
          for (size_t k = 0; k < kept[i] && point.inodes[i].folder; ++k)
            if (int link = point.inodes[i].pending_links[k]; link >= 0)
              if (auto other = find_link(point.inodes, link, static_cast<int>(i));
                  other && kept[static_cast<size_t>(other->first)] <= other->second) {
                kept[static_cast<size_t>(other->first)] = other->second + 1;
                widened = true;
              }
      }
      std::vector<std::vector<bool>> masks(point.inodes.size());
      for (size_t i = 0; i < point.inodes.size(); ++i) {
        const bool subset = !point.inodes[i].folder && !subsets[at].empty() && !subsets[at][i].empty();
        masks[i] = subset ? subsets[at][i] : std::vector<bool>(point.inodes[i].pending_count(), false);
        if (!subset)
          for (size_t k = 0; k < kept[i] && k < masks[i].size(); ++k) masks[i][k] = true;
      }
      out.push_back(tree_of(point.inodes, &masks));
    }
    return out;
  }

  // Writes a tree into an empty folder.
  static void materialise(const Tree& tree, const std::map<std::string, mode_t>& modes, const fs::path& into) {
    fs::create_directories(into);
    for (const auto& [rel, bytes] : tree) {
      if (bytes == "<dir>") {
        fs::create_directories(into / rel);
      } else {
        std::ofstream out(into / rel, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      }
      if (auto mode = modes.find(rel); mode != modes.end()) ::chmod((into / rel).c_str(), mode->second);
    }
  }

  // Reads a folder the way the model shows it (SQLite's shared-memory index is left out: it is
  // rebuilt from the log file whenever no process holds it, as after a power loss).
  static Tree read_tree(const fs::path& root) {
    Tree out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      std::string rel = fs::relative(entry.path(), root).string();
      if (skipped(rel)) continue;
      if (entry.is_directory()) {
        out[rel] = "<dir>";
      } else {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        out[rel] = ss.str();
      }
    }
    return out;
  }

 private:
  static bool skipped(const std::string& rel) { return rel.ends_with("-shm"); }

  int scan_entry(const fs::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return -1;
    bool folder = S_ISDIR(st.st_mode);
    int id = add_inode(st, folder);
    if (folder) {
      std::map<std::string, int> entries;
      for (const auto& entry : fs::directory_iterator(path)) {
        int child = scan_entry(entry.path());
        if (child >= 0) entries[entry.path().filename().string()] = child;
      }
      inode(id).durable_entries = inode(id).live_entries = entries;
    } else {
      std::ifstream in(path, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      inode(id).durable = inode(id).live = ss.str();
    }
    return id;
  }

  // The tree reached from the root with the pending changes of inode i that `kept[i]` marks
  // (all of them when kept is null).
  using Kept = std::vector<std::vector<bool>>;
  State tree_of(const std::vector<Inode>& nodes, const Kept* kept) const {
    State out;
    std::set<int> on_path;
    walk(nodes, kept, root_, "", out, on_path);
    const Inode& root = nodes[static_cast<size_t>(root_)];
    out.folders[""] = {root.device, root.inode};
    return out;
  }

  void walk(const std::vector<Inode>& nodes, const Kept* kept, int id, const std::string& prefix,
            State& out, std::set<int>& on_path) const {
    const Inode& node = nodes[static_cast<size_t>(id)];
    std::map<std::string, int> entries = kept ? node.durable_entries : node.live_entries;
    if (kept)
      for (size_t k = 0; k < node.pending_entries.size(); ++k)
        if ((*kept)[static_cast<size_t>(id)][k]) apply_change(entries, node.pending_entries[k]);
    on_path.insert(id);
    for (const auto& [name, child] : entries) {
      std::string rel = prefix.empty() ? name : prefix + "/" + name;
      if (skipped(rel)) continue;
      const Inode& c = nodes[static_cast<size_t>(child)];
      if (c.folder) {
        // A folder moved into its own subtree cannot be reached after a crash either.
        if (on_path.contains(child)) continue;
        out.tree[rel] = "<dir>";
        out.folders[rel] = {c.device, c.inode};
        out.modes[rel] = c.mode;
        walk(nodes, kept, child, rel, out, on_path);
        continue;
      }
      out.modes[rel] = c.mode;
      if (!kept) {
        out.tree[rel] = c.live;
        continue;
      }
      std::string content = c.durable;
      for (size_t k = 0; k < c.pending.size(); ++k)
        if ((*kept)[static_cast<size_t>(child)][k]) apply_change(content, c.pending[k]);
      out.tree[rel] = std::move(content);
    }
    on_path.erase(id);
  }

  // The other half of a rename across folders: its folder and its index there.
  static std::optional<std::pair<int, size_t>> find_link(const std::vector<Inode>& nodes, int link, int except) {
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (static_cast<int>(i) == except) continue;
      const auto& links = nodes[i].pending_links;
      for (size_t k = 0; k < links.size(); ++k)
        if (links[k] == link) return std::make_pair(static_cast<int>(i), k);
    }
    return std::nullopt;
  }

  static bool is_old_half(const EntryChange& change) { return change.size() == 1 && change.front().second < -1; }

  static void settle(Inode& node, size_t count) {
    for (size_t k = 0; k < count; ++k) apply_change(node.durable_entries, node.pending_entries[k]);
    node.pending_entries.erase(node.pending_entries.begin(), node.pending_entries.begin() + static_cast<long>(count));
    node.pending_links.erase(node.pending_links.begin(), node.pending_links.begin() + static_cast<long>(count));
  }

  int next_link_ = 0;
  std::vector<Inode> inodes_;
  std::map<std::pair<dev_t, ino_t>, int> ids_;
  std::vector<CrashPoint> points_;
  int root_ = -1;
};

}  // namespace data::power_loss
