// The merge of a stored manifest tree with the folder's tree (stored order kept, reported
// renames kept in place, the gone dropped, the new appended), and the few last hint-free
// reconciliations kept by their two trees, which alone decide the result.
#include "manifest/reconcile.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "manifest/manifest_load.h"
#include "manifest/worldview.h"

namespace data::manifest {

namespace {

std::string join(std::string_view enclosing, std::string_view name) {
  if (enclosing.empty()) return std::string(name);
  return std::string(enclosing) + "/" + std::string(name);
}

bool no_hints(const RenameHints& hints) { return hints.renames.empty() && hints.keep_missing.empty(); }

// The last few reconciliations without hints, by their two trees: the result depends on
// nothing else, and every listing of a section reconciles the same stored and disk trees
// again; comparing them costs a fraction of reconciling them.
class KeptReconciliations {
 public:
  std::optional<Entries> find(const Entries& stored, const Entries& disk) {
    std::lock_guard lock(mutex_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if ((*it)->stored != stored || (*it)->disk != disk) continue;
      std::shared_ptr<const Kept> found = *it;
      kept_.erase(it);
      kept_.insert(kept_.begin(), found);
      return found->reconciled;
    }
    return std::nullopt;
  }
  void keep(const Entries& stored, const Entries& disk, const Entries& reconciled) {
    auto kept = std::make_shared<const Kept>(Kept{stored, disk, reconciled});
    std::lock_guard lock(mutex_);
    kept_.insert(kept_.begin(), std::move(kept));
    if (kept_.size() > kMaxKept) kept_.pop_back();
  }

 private:
  static constexpr size_t kMaxKept = 4;
  struct Kept {
    Entries stored;
    Entries disk;
    Entries reconciled;
  };
  std::mutex mutex_;
  std::vector<std::shared_ptr<const Kept>> kept_;  // most recently used first
};

KeptReconciliations& kept_reconciliations() {
  static KeptReconciliations kept;
  return kept;
}

// reconcile_entries of a whole section's trees, answered from the kept ones when there are no hints.
Entries reconcile_top(const Entries& stored, const Entries& disk, const RenameHints& hints) {
  if (!no_hints(hints)) return reconcile_entries(stored, disk, {}, hints);
  if (std::optional<Entries> kept = kept_reconciliations().find(stored, disk)) return std::move(*kept);
  Entries out = reconcile_entries(stored, disk, {}, hints);
  kept_reconciliations().keep(stored, disk, out);
  return out;
}

}  // namespace

Entries reconcile_entries(const Entries& stored, const Entries& disk, std::string_view enclosing,
                          const RenameHints& hints) {
  std::set<std::string_view> disk_files;
  std::map<std::string_view, const Entries*> disk_folders;
  for (const Node& node : disk) {
    if (node.is_file()) disk_files.insert(node.name);
    else disk_folders[node.name] = &node.children;  // a repeated name: the last one wins
  }
  Entries out;
  std::set<std::string, std::less<>> files_done;
  std::set<std::string, std::less<>> folders_done;
  for (const Node& node : stored) {
    if (node.is_file()) {
      if (files_done.contains(node.name)) continue;
      if (disk_files.contains(node.name)) {
        out.push_back(Node::file(node.name));
        files_done.insert(node.name);
        continue;
      }
      std::string path = join(enclosing, node.name);
      if (auto rename = hints.renames.find(path); rename != hints.renames.end()) {
        const std::string& target = rename->second;
        size_t slash = target.rfind('/');
        std::string_view folder = slash == std::string::npos ? std::string_view() : std::string_view(target).substr(0, slash);
        std::string_view name = slash == std::string::npos ? std::string_view(target) : std::string_view(target).substr(slash + 1);
        if (folder == enclosing && disk_files.contains(name) && !files_done.contains(name)) {
          out.push_back(Node::file(std::string(name)));
          files_done.insert(std::string(name));
          continue;
        }
      }
      if (hints.keep_missing.contains(path)) {
        out.push_back(Node::file(node.name));
        files_done.insert(node.name);
      }
      continue;
    }
    if (folders_done.contains(node.name)) continue;
    auto folder = disk_folders.find(node.name);
    if (folder == disk_folders.end()) continue;  // gone with everything below it
    out.push_back(Node::volume(node.name, reconcile_entries(node.children, *folder->second,
                                                            join(enclosing, node.name), hints)));
    folders_done.insert(node.name);
  }
  for (const Node& node : disk) {
    if (node.is_file() || folders_done.contains(node.name)) continue;
    out.push_back(Node::volume(node.name, reconcile_entries({}, node.children, join(enclosing, node.name), hints)));
    folders_done.insert(node.name);
  }
  for (const Node& node : disk) {
    if (!node.is_file() || files_done.contains(node.name)) continue;
    out.push_back(Node::file(node.name));
    files_done.insert(node.name);
  }
  return out;
}

Result<SectionReconciliation> reconcile_section(std::string_view project_root, std::string_view section,
                                                std::string_view locale, const RenameHints& hints) {
  if (section == "worldview") {
    Entries disk = TRY(scan_section_tree(project_root, section, locale));
    std::vector<Damage> damage = TRY(list_worldview_damage(project_root, locale));
    SectionReconciliation out;
    if (!damage.empty()) {
      // Damaged map manifests count as empty maps; the caller's hints are not applied and
      // the absent previous tree keeps writers from overwriting anything.
      Entries stored = TRY(build_worldview_tree(project_root, true, locale));
      out.reconciled = reconcile_entries(stored, disk, {}, RenameHints{});
      return out;
    }
    Entries stored = TRY(build_worldview_tree(project_root, false, locale));
    out.reconciled = reconcile_entries(stored, disk, {}, hints);
    out.previous = std::move(stored);
    return out;
  }
  Entries disk = TRY(scan_section_tree(project_root, section, locale));
  SectionManifestLoad load = TRY(load_section_manifest(project_root, section));
  SectionReconciliation out;
  switch (load.state) {
    case SectionManifestLoad::State::Damaged:
      out.reconciled = reconcile_entries({}, disk, {}, RenameHints{});
      break;
    case SectionManifestLoad::State::Loaded:
      out.reconciled = reconcile_top(load.entries, disk, hints);
      out.previous = std::move(load.entries);
      break;
    case SectionManifestLoad::State::Missing:
      out.reconciled = reconcile_top({}, disk, hints);
      out.previous = Entries{};
      break;
  }
  return out;
}

Result<Entries> read_reconciled(std::string_view project_root, std::string_view section, std::string_view locale,
                                const RenameHints& hints) {
  SectionReconciliation reconciliation = TRY(reconcile_section(project_root, section, locale, hints));
  return std::move(reconciliation.reconciled);
}

}  // namespace data::manifest
