// The chapterOrganization move on a listing passed back: the selected items taken out, put at
// the target place, the new sequence checked complete and without duplicates, and the chapter
// tree rebuilt from it. Nothing is read from the project.
#include "outline/chapter_move.h"

#include <map>
#include <set>

namespace data::chapter_organization {
namespace {

// Selections are resolved to indexes in the snapshot's items, and copies are split into the items
// that stay and the items that move. The insertion index counts only the items that stay, so it is
// computed after the split, and the moved copies are spliced in there. The new flat sequence is
// checked against the snapshot's own ids before it is grouped by container and turned into nodes
// recursively. item_container gives both the sibling test and the grouping, so the two agree on
// what a volume directly holds.
const ItemVolume* as_volume(const Item& item) { return std::get_if<ItemVolume>(&item.value); }
const ItemChapter* as_chapter(const Item& item) { return std::get_if<ItemChapter>(&item.value); }

// The kinds must agree as well as the text: a chapter selection does not match a volume whose path
// equals its id.
bool matches(const Selection& selection, const Item& item) {
  if (const auto* s = std::get_if<SelectChapter>(&selection.value)) {
    const ItemChapter* c = as_chapter(item);
    return c != nullptr && c->chapter_id == s->chapter_id;
  }
  const auto& s = std::get<SelectVolume>(selection.value);
  const ItemVolume* v = as_volume(item);
  return v != nullptr && v->volume_path == s.volume_path;
}

std::string not_found_code(const Selection& selection) {
  return std::holds_alternative<SelectChapter>(selection.value) ? "chapter_not_found" : "volume_not_found";
}

std::string last_segment(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

using Lists = std::map<std::optional<std::string>, std::vector<const Item*>>;

// Keeps the order of each list. The recursion ends because a nested volume's path is longer than
// its container's, and a container without a list gives no nodes.
std::vector<Node> build_tree(const Lists& lists, const std::optional<std::string>& container) {
  std::vector<Node> out;
  auto it = lists.find(container);
  if (it == lists.end()) return out;
  for (const Item* item : it->second) {
    Node node;
    if (const ItemVolume* v = as_volume(*item)) {
      node.is_volume = true;
      node.name = last_segment(v->volume_path);
      node.children = build_tree(lists, v->volume_path);
    } else {
      node.id = as_chapter(*item)->chapter_id;
    }
    out.push_back(std::move(node));
  }
  return out;
}

}  // namespace

// A chapter names its container itself, while a volume's is cut from its path: "one/two" is in
// "one", and "one" is at the top level.
std::optional<std::string> item_container(const Item& item) {
  if (const ItemChapter* c = as_chapter(item)) return c->volume_path;
  const std::string& path = as_volume(item)->volume_path;
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return path.substr(0, slash);
}

Result<std::vector<Node>> execute(const Snapshot& snapshot, const MoveSpec& move) {
  const std::vector<Item>& items = snapshot.items;
  if (move.items.empty()) return fail("chapter_selection_invalid");
  std::vector<size_t> selected;
  std::vector<bool> is_selected(items.size(), false);
  for (const Selection& selection : move.items) {
    // items.size() stands for "not found", and the loop stops at the first match.
    size_t found = items.size();
    for (size_t i = 0; i < items.size() && found == items.size(); ++i)
      if (matches(selection, items[i])) found = i;
    if (found == items.size()) return fail(not_found_code(selection));
    if (is_selected[found]) return fail("chapter_selection_invalid");
    is_selected[found] = true;
    // Kept in request order, so the moved items land in the order the caller selected them, not in
    // listing order.
    selected.push_back(found);
  }

  const std::optional<std::string>& target = move.target_volume_path;
  if (target) {
    bool exists = false;
    for (const Item& item : items)
      if (const ItemVolume* v = as_volume(item); v && v->volume_path == *target) exists = true;
    if (!exists) return fail("volume_not_found");
  }
  // Moving a chapter rewrites its volume_path, but a volume's parent is part of its path, which
  // stays as it is. A volume can therefore only be reordered within its present parent.
  for (size_t i : selected)
    if (as_volume(items[i]) && item_container(items[i]) != target) return fail("volume_parent_change_not_supported");

  std::vector<Item> remaining;
  for (size_t i = 0; i < items.size(); ++i)
    if (!is_selected[i]) remaining.push_back(items[i]);
  std::vector<Item> moved;
  for (size_t i : selected) {
    Item copy = items[i];
    if (auto* c = std::get_if<ItemChapter>(&copy.value)) c->volume_path = target;
    moved.push_back(std::move(copy));
  }

  std::vector<size_t> siblings;
  for (size_t i = 0; i < remaining.size(); ++i)
    if (item_container(remaining[i]) == target) siblings.push_back(i);

  // Place for a container left without direct items: right after the target volume's own item, or
  // the end of the sequence for the top level.
  auto without_siblings = [&]() -> size_t {
    if (!target) return remaining.size();
    for (size_t i = 0; i < remaining.size(); ++i)
      if (const ItemVolume* v = as_volume(remaining[i]); v && v->volume_path == *target) return i + 1;
    return remaining.size();
  };
  // The anchor is looked up among the items that stay, so one that is itself being moved is
  // refused, as is one in another container.
  auto anchored = [&](const Selection& anchor, size_t offset) -> Result<size_t> {
    for (size_t i = 0; i < remaining.size(); ++i) {
      if (!matches(anchor, remaining[i])) continue;
      if (item_container(remaining[i]) != target) return fail("chapter_position_invalid");
      return i + offset;
    }
    return fail("chapter_position_invalid");
  };
  // With siblings at 2 and 5, start gives 2 and end gives 6. Landing between a volume and its
  // contents is harmless, since the tree depends only on the order within each container.
  size_t insert_at = 0;
  const auto& position = move.position.value;
  if (std::holds_alternative<PositionStart>(position)) {
    insert_at = siblings.empty() ? without_siblings() : siblings.front();
  } else if (std::holds_alternative<PositionEnd>(position)) {
    insert_at = siblings.empty() ? without_siblings() : siblings.back() + 1;
  } else if (const auto* before = std::get_if<PositionBefore>(&position)) {
    insert_at = TRY(anchored(before->item, 0));
  } else {
    insert_at = TRY(anchored(std::get<PositionAfter>(position).item, 1));
  }

  std::vector<Item> sequence(remaining.begin(), remaining.begin() + static_cast<std::ptrdiff_t>(insert_at));
  sequence.insert(sequence.end(), moved.begin(), moved.end());
  sequence.insert(sequence.end(), remaining.begin() + static_cast<std::ptrdiff_t>(insert_at), remaining.end());

  // Chapter ids come from the chapter records, not the items, so a snapshot whose two parts
  // disagree is refused.
  std::set<std::string> chapter_ids;
  for (const Chapter& c : snapshot.chapters) chapter_ids.insert(c.id);
  std::set<std::string> volume_paths;
  for (const Item& item : items)
    if (const ItemVolume* v = as_volume(item)) volume_paths.insert(v->volume_path);
  std::set<std::string> met_chapters;
  std::set<std::string> met_volumes;
  for (const Item& item : sequence) {
    if (const ItemVolume* v = as_volume(item)) {
      if (!volume_paths.contains(v->volume_path)) return fail("volume_not_found");
      if (!met_volumes.insert(v->volume_path).second) return fail("chapter_catalog_duplicate_volume");
      continue;
    }
    const ItemChapter* c = as_chapter(item);
    if (!chapter_ids.contains(c->chapter_id)) return fail("chapter_not_found");
    if (!met_chapters.insert(c->chapter_id).second) return fail("chapter_catalog_duplicate_id");
    if (c->volume_path && !volume_paths.contains(*c->volume_path)) return fail("volume_not_found");
  }
  // Each met id is known and met once, so comparing sizes is enough to show that none is missing.
  if (met_chapters.size() < chapter_ids.size() || met_volumes.size() < volume_paths.size())
    return fail("chapter_catalog_incomplete");

  // Each known container gets its list first, even if it stays empty, so a failed lookup below
  // means an unlisted parent: "a/b" without an item for "a".
  Lists lists;
  lists[std::nullopt];
  for (const std::string& path : met_volumes) lists[path];
  for (const Item& item : sequence) {
    auto it = lists.find(item_container(item));
    if (it == lists.end()) return fail("volume_parent_not_found");
    // The lists point into sequence, which must not change until the tree is built.
    it->second.push_back(&item);
  }
  return build_tree(lists, std::nullopt);
}

}  // namespace data::chapter_organization
