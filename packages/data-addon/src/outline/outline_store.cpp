// The "outlines/" folder: strict and tolerant reads of the volume and state files, the
// per-file read for other modules, the node list normalised into a two-level tree (a parent
// that names no node, or a cycle, makes a volume), its hash, and the save into a publication.
#include "outline/outline_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/clock.h"
#include "base/lossy_utf8.h"
#include "base/text_order.h"
#include "base/utf8.h"
#include "file_mutation/chapter_labels.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"
#include "formats/text.h"
#include "json/reader.h"
#include "json/writer.h"

namespace data::outline {
namespace {

// Turns the outline folder into a normalised node list and back. Reading lists the Markdown files,
// keeps those with the volume marker, parses them and passes all nodes through validate_structure,
// which the save path uses as well, so both sides work on the same tree shape. read_volumes stops
// at the first fault, while read_structure and read_outline_file record faulty files and carry on.
// Saving renders each volume into its own file and queues the changes in a publication the caller
// opened and has to finish. The functions share no state in memory.
std::string join(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string file_name_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool contains_volume_marker(std::string_view bytes) { return bytes.find(kVolumeMarkerText) != std::string_view::npos; }

// The view points into the given string, which has to outlive it.
Result<std::string_view> as_text(const std::string& bytes) {
  if (!utf8::is_valid(bytes)) return std::unexpected(DataError::from_utf8_error(error_codes::kProjectFileDamaged, utf8_error_text(bytes)));
  return std::string_view(bytes);
}

std::string lower_case(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

double number_of(const json::Value& v) { return v.as_f64().value_or(0.0); }

// IEEE 754 total order of two finite doubles (negative zero before positive zero).
bool total_less(double a, double b) {
  // Reads the bits as a signed integer and flips all but the sign bit of negative values, so
  // larger magnitudes sort lower. -0.0 becomes -1 and 0.0 becomes 0, which puts -0.0 first.
  auto key = [](double d) {
    auto bits = std::bit_cast<int64_t>(d);
    return bits < 0 ? bits ^ INT64_MAX : bits;
  };
  return key(a) < key(b);
}

// Creation time breaks ties in sortOrder. Nodes equal in both keep their earlier order, because
// the sorts that use this are stable.
bool sibling_less(const OutlineNode& a, const OutlineNode& b) {
  if (a.sort_order != b.sort_order) return a.sort_order < b.sort_order;
  return total_less(number_of(a.created_at), number_of(b.created_at));
}

}  // namespace

void sort_siblings(std::vector<const OutlineNode*>& nodes) {
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const OutlineNode* a, const OutlineNode* b) { return sibling_less(*a, *b); });
}

Labels localized_volume_chapter_labels(const std::string& root) {
  file_mutation::Numbering n = file_mutation::localized_volume_chapter_labels(root);
  return Labels{std::string(n.volume), std::string(n.chapter), std::string(n.separator)};
}

Result<std::string> outline_folder(const std::string& root) {
  return resolve_project_relative_path(root, "outlines", true);
}

void push_warning(std::vector<source::Warning>& warnings, const DataError& error, std::string_view path) {
  warnings.push_back({error.error_code, lossy_utf8(path)});
}

// False means that the folder does not exist, which callers treat as an empty outline. lstat does
// not follow links, so a link to a directory is refused just like a plain file of that name.
Result<bool> check_outline_dir(const std::string& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(DataError::from_io_error(error_codes::kIoFailed, errno));
  }
  if (!S_ISDIR(st.st_mode)) return fail(std::string(kStructureSymlink));
  TRY(file_write::create_private_dirs(folder, false));
  return true;
}

// Gives full paths in the directory's own order, which is not sorted. The folder has to exist,
// otherwise opendir fails.
Result<std::vector<std::string>> list_outline_files(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::unexpected(DataError::from_io_error(error_codes::kIoFailed, errno));
  std::vector<std::string> out;
  Result<void> status;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno tells them apart, so it has
    // to be cleared before each call.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) status = std::unexpected(DataError::from_io_error(error_codes::kIoFailed, errno));
      break;
    }
    std::string_view name = entry->d_name;
    if (name == kStateFileName || !name.ends_with(".md")) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      status = std::unexpected(DataError::from_io_error(error_codes::kIoFailed, errno));
      break;
    }
    // A link named like a volume file fails the whole listing, while a directory with such a name
    // is merely left out. The loop is left with break, not return, so that closedir still runs.
    if (S_ISLNK(st.st_mode)) {
      status = fail(std::string(kStructureSymlink));
      break;
    }
    if (S_ISREG(st.st_mode)) out.push_back(join(folder, name));
  }
  ::closedir(dir);
  if (!status) return std::unexpected(std::move(status).error());
  return out;
}

// An empty optional means that there is no state file; one that exists but cannot be understood is
// an error.
Result<std::optional<StateRecord>> read_state_file(const std::string& folder) {
  std::string path = join(folder, kStateFileName);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<StateRecord>();
    return std::unexpected(DataError::from_io_error(error_codes::kIoFailed, errno));
  }
  if (!S_ISREG(st.st_mode)) return fail(std::string(kStructureSymlink));
  auto bytes = TRY(file_write::read_file_limited(path, std::nullopt));
  if (!bytes) return std::optional<StateRecord>();
  std::string_view text = TRY(as_text(bytes->bytes));
  // Just the first line counts. Trailing carriage returns are dropped, so a file with CRLF line
  // ends reads the same.
  std::string_view line = text.substr(0, text.find('\n'));
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  json::Value payload = TRY(parse_marker_line(line, kStateKind));
  const json::Value* revision = payload.get("revision");
  if (revision == nullptr || !revision->is_number()) return fail(std::string(kInvalidRevision));
  double d = *revision->as_f64();
  // The revision has to be a whole number from 0 to 2^53 - 1, the range in which a double holds
  // each integer exactly: 3.0 is accepted, 3.5 and -1 are not. The check also makes the cast below
  // well defined.
  if (!std::isfinite(d) || d < 0 || d != std::floor(d) || d > static_cast<double>(kMaxSafeInteger))
    return fail(std::string(kInvalidRevision));
  StateRecord state;
  state.revision = static_cast<uint64_t>(d);
  const json::Value* updated = payload.get("updatedAt");
  // A missing or non-numeric updatedAt is read as 0 and does not make the state file invalid.
  state.updated_at = updated && updated->is_number() ? *updated : json::Value(uint64_t{0});
  return std::optional<StateRecord>(std::move(state));
}

// A pure check: the parsed nodes are dropped and only success or the first error comes back. A
// missing folder passes.
Result<void> read_volumes(const std::string& root) {
  std::string folder = TRY(outline_folder(root));
  if (!TRY(check_outline_dir(folder))) return {};
  auto state = TRY(read_state_file(folder));
  bool any_volume = false;
  for (const std::string& path : TRY(list_outline_files(folder))) {
    auto bytes = TRY(file_write::read_file_limited(path, std::nullopt));
    if (!bytes || !contains_volume_marker(bytes->bytes)) continue;
    std::string_view text = TRY(as_text(bytes->bytes));
    auto nodes = TRY(parse_volume_file(text));
    // The marker text occurs somewhere in the file, but the file does not parse as a volume.
    // read_structure ignores such a file; here it is an error.
    if (!nodes) return fail(std::string(kVolumeInvalid));
    any_volume = true;
  }
  // Volumes without a state file have no known revision, so they are refused; a folder without
  // volumes needs none.
  if (any_volume && !state) return fail(std::string(kStateMissing));
  return {};
}

// Problems with single files and with the state file become warnings. A failing folder check,
// listing or normalisation still ends the read.
Result<Structure> read_structure(const std::string& root, const std::string& locale,
                                 std::vector<source::Warning>& warnings) {
  std::string folder = TRY(outline_folder(root));
  if (!TRY(check_outline_dir(folder))) return Structure{};
  std::vector<OutlineNode> nodes;
  bool any_marker = false;
  for (const std::string& path : TRY(list_outline_files(folder))) {
    auto bytes = file_write::read_file_limited(path, std::nullopt);
    if (!bytes) {
      push_warning(warnings, bytes.error(), path);
      continue;
    }
    if (!*bytes || !contains_volume_marker((*bytes)->bytes)) continue;
    // Set before the text is checked, so a damaged volume file also leads to the warning about a
    // missing state file.
    any_marker = true;
    auto text = as_text((*bytes)->bytes);
    if (!text) {
      push_warning(warnings, text.error(), path);
      continue;
    }
    auto parsed = parse_volume_file(*text);
    if (!parsed) {
      push_warning(warnings, parsed.error(), path);
      continue;
    }
    if (*parsed) std::move((*parsed)->begin(), (*parsed)->end(), std::back_inserter(nodes));
  }
  Structure structure;
  std::string state_path = join(folder, kStateFileName);
  auto state = read_state_file(folder);
  if (!state) {
    push_warning(warnings, state.error(), state_path);
  } else if (*state) {
    structure.revision = (*state)->revision;
    structure.updated_at = (*state)->updated_at;
  } else if (any_marker) {
    push_warning(warnings, DataError(std::string(kStateMissing)), state_path);
  }
  std::vector<json::Value> values;
  values.reserve(nodes.size());
  for (const OutlineNode& n : nodes) values.push_back(node_to_json(n));
  // Not strict, so an outline on disk with deeper levels is flattened and still opens.
  structure.nodes = TRY(validate_structure(values, locale, false));
  return structure;
}

// Keeps the nodes grouped by file as they were parsed, with no normalising across files and no
// look at the state file. Unreadable or broken volume files are listed as damaged by their path
// relative to the project.
Result<OutlineFileListing> read_outline_file(const std::string& root) {
  std::string folder = TRY(outline_folder(root));
  OutlineFileListing listing;
  if (!TRY(check_outline_dir(folder))) return listing;
  for (const std::string& path : TRY(list_outline_files(folder))) {
    std::string relative = "outlines/" + lossy_utf8(file_name_of(path));
    auto bytes = file_write::read_file_limited(path, std::nullopt);
    if (!bytes) {
      listing.damaged.push_back(relative);
      continue;
    }
    if (!*bytes || !contains_volume_marker((*bytes)->bytes)) continue;
    if (!utf8::is_valid((*bytes)->bytes)) {
      listing.damaged.push_back(relative);
      continue;
    }
    auto parsed = parse_volume_file((*bytes)->bytes);
    if (!parsed) {
      listing.damaged.push_back(relative);
      continue;
    }
    if (*parsed) listing.files.emplace_back(relative, std::move(**parsed));
  }
  return listing;
}

// Brings any node list into the form the other functions rely on: unique ids, at most two levels,
// at most one final volume, sortOrder running from 0 among siblings, and a fixed order of the
// list. The steps build on each other, so their order matters.
Result<std::vector<OutlineNode>> validate_structure(const std::vector<json::Value>& values,
                                                    const std::string& locale, bool strict) {
  std::vector<OutlineNode> nodes;
  std::unordered_set<std::string> seen;
  for (const json::Value& value : values) {
    std::optional<OutlineNode> node = TRY(node_from_json(value));
    // Unusable values are dropped without an error, and of several nodes with the same id the
    // first one wins.
    if (!node || !seen.insert(node->id).second) continue;
    nodes.push_back(std::move(*node));
  }
  std::unordered_map<std::string, std::optional<std::string>> parent_of;
  for (const OutlineNode& n : nodes) parent_of[n.id] = n.parent_id;

  // Parents that name no node, and cycles, make the node a volume.
  for (OutlineNode& n : nodes) {
    if (!n.parent_id) continue;
    bool keep = true;
    if (!parent_of.contains(*n.parent_id)) {
      keep = false;
    } else {
      std::unordered_set<std::string> visited;
      // Climbs from the parent towards the root. Meeting the node itself means that it is part of
      // a cycle; meeting another id twice means that the climb ran into a cycle further up. The
      // visited set is what ends the loop in the second case.
      std::string current = *n.parent_id;
      for (;;) {
        if (current == n.id || !visited.insert(current).second) {
          keep = false;
          break;
        }
        auto it = parent_of.find(current);
        if (it == parent_of.end() || !it->second) break;
        current = *it->second;
      }
    }
    if (!keep) {
      n.parent_id.reset();
      // The map is updated at once, so later nodes see the broken link. If A and B name each other
      // and A comes first, A becomes a volume and B stays its child.
      parent_of[n.id].reset();
    }
  }

  // True for a node on the third level or deeper. It relies on the loop above having removed
  // cycles and unknown parents.
  auto parent_has_parent = [&](const OutlineNode& n) {
    if (!n.parent_id) return false;
    auto it = parent_of.find(*n.parent_id);
    return it != parent_of.end() && it->second.has_value();
  };
  bool deep = std::any_of(nodes.begin(), nodes.end(), parent_has_parent);
  if (deep && strict) return fail(std::string(kParentNotVolume));
  if (deep) {
    // Flattens the tree: the descendants of a volume become its direct children, in the order in
    // which a reader meets them. For a volume with A, A's child A1 and then B, the new positions
    // are A 0, A1 1 and B 2.
    std::map<std::string, std::vector<size_t>, std::less<>> children;
    for (size_t i = 0; i < nodes.size(); ++i)
      if (nodes[i].parent_id) children[*nodes[i].parent_id].push_back(i);
    for (auto& [_, list] : children)
      std::stable_sort(list.begin(), list.end(), [&](size_t a, size_t b) { return sibling_less(nodes[a], nodes[b]); });
    std::vector<std::pair<size_t, std::string>> assignments;  // node, volume
    std::vector<int64_t> orders(nodes.size(), 0);
    for (size_t v = 0; v < nodes.size(); ++v) {
      if (nodes[v].parent_id) continue;
      int64_t position = 0;
      std::vector<size_t> stack;
      auto push_children = [&](size_t of) {
        auto it = children.find(nodes[of].id);
        if (it == children.end()) return;
        // Pushed in reverse, so that the first child is on top of the stack and its own children
        // come before its next sibling. With cycles gone, the walk ends.
        for (auto c = it->second.rbegin(); c != it->second.rend(); ++c) stack.push_back(*c);
      };
      push_children(v);
      while (!stack.empty()) {
        size_t k = stack.back();
        stack.pop_back();
        assignments.emplace_back(k, nodes[v].id);
        orders[k] = position++;
        push_children(k);
      }
    }
    // Applied after the walk, so the whole walk works on the original parents and positions.
    for (auto& [k, volume] : assignments) {
      nodes[k].parent_id = volume;
      nodes[k].sort_order = orders[k];
    }
  }

  size_t finals = 0;
  for (const OutlineNode& n : nodes) {
    if (!n.final_volume) continue;
    // Runs after the parents are settled: a final node whose unknown parent was removed above
    // counts as a volume and passes. A final chapter or a second final volume is an error in both
    // modes.
    if (n.parent_id || ++finals > 1) return fail(std::string(kStructureInvalid));
  }

  std::map<std::string, std::vector<OutlineNode*>, std::less<>> groups;
  // The empty key collects the volumes. It cannot clash with a real parent, because nodes with an
  // empty id were dropped above. The groups point into nodes, so that list must not be reordered
  // until the numbering is done.
  for (OutlineNode& n : nodes) groups[n.parent_id.value_or(std::string())].push_back(&n);
  for (auto& [_, group] : groups) {
    std::stable_sort(group.begin(), group.end(),
                     [](const OutlineNode* a, const OutlineNode* b) { return sibling_less(*a, *b); });
    // Closes gaps and removes ties: sortOrder values 5, 5 and 9 become 0, 1 and 2.
    for (size_t i = 0; i < group.size(); ++i) group[i]->sort_order = static_cast<int64_t>(i);
  }

  Collator collator = TRY(locale_collator(locale));
  // Puts siblings next to each other, with the parent ids in the order of the given locale. The
  // list order, and with it the content hash, can therefore depend on the locale.
  std::stable_sort(nodes.begin(), nodes.end(), [&](const OutlineNode& a, const OutlineNode& b) {
    auto order = collator.compare(a.parent_id.value_or(std::string()), b.parent_id.value_or(std::string()));
    if (order != 0) return order < 0;
    return sibling_less(a, b);
  });
  return nodes;
}

// Covers the nodes in their list order with all their fields, updatedAt included, but neither the
// revision nor the numbering labels. Hashes are comparable only between lists that went through
// validate_structure with the same locale.
Result<std::string> content_hash(const std::vector<OutlineNode>& nodes) {
  json::Array array;
  array.reserve(nodes.size());
  for (const OutlineNode& n : nodes) array.push_back(node_to_json(n));
  return "sha256:" + sha256_hex(json::to_string(json::Value(std::move(array))));
}

Result<json::Value> structure_to_json(const std::string& root, const Structure& structure) {
  json::Array nodes;
  nodes.reserve(structure.nodes.size());
  for (const OutlineNode& n : structure.nodes) nodes.push_back(node_to_json(n));
  Labels labels = localized_volume_chapter_labels(root);
  json::Object numbering;
  numbering.insert("volume", json::Value(labels.volume));
  numbering.insert("chapter", json::Value(labels.chapter));
  numbering.insert("separator", json::Value(labels.separator));
  json::Object o;
  o.insert("revision", json::Value(structure.revision));
  o.insert("nodes", json::Value(std::move(nodes)));
  o.insert("updatedAt", structure.updated_at);
  o.insert("contentHash", json::Value(TRY(content_hash(structure.nodes))));
  o.insert("numbering", json::Value(std::move(numbering)));
  return json::Value(std::move(o));
}

// Expects nodes from a strict validate_structure. Changes go through the publication, so an error
// halfway leaves it to the caller to undo what was queued.
Result<void> save(const std::string& root, const Structure& structure, publication::Publication& pub) {
  std::string folder = TRY(outline_folder(root));
  // The folder has to be there before the listing further down, which fails on a missing one.
  if (!TRY(check_outline_dir(folder))) TRY(pub.create_directory(folder));
  std::vector<std::pair<std::string, std::string>> files;  // name, text
  files.emplace_back(std::string(kStateFileName), TRY(state_file_text(structure.revision, structure.updated_at)));

  // Holds pointers into structure.nodes, which stays unchanged for the whole call.
  ChildrenIndex children;
  std::vector<const OutlineNode*> volumes;
  for (const OutlineNode& n : structure.nodes) {
    if (n.parent_id)
      children[*n.parent_id].push_back(&n);
    else
      volumes.push_back(&n);
  }
  sort_siblings(volumes);
  for (auto& [_, group] : children) sort_siblings(group);

  std::vector<std::string> old_volume_files;
  std::set<std::string> reserved;
  for (const std::string& path : TRY(list_outline_files(folder))) {
    auto bytes = TRY(file_write::read_file_limited(path, std::nullopt));
    // Files with the marker are the previous volumes and may be overwritten or deleted. Other
    // Markdown files in the folder are kept, and their names are reserved in lower case, so that a
    // volume does not replace one on a file system that ignores case.
    if (bytes && contains_volume_marker(bytes->bytes))
      old_volume_files.push_back(file_name_of(path));
    else
      reserved.insert(lower_case(file_name_of(path)));
  }

  Labels labels = localized_volume_chapter_labels(root);
  // One counter for all volumes, so they have to be sorted before this loop; otherwise the chapter
  // numbers would follow the wrong order.
  uint64_t chapter_counter = 0;
  std::set<std::string> chosen;
  for (size_t i = 0; i < volumes.size(); ++i) {
    std::string label = file_mutation::format_number_label(labels.volume, i + 1);
    std::string stem = label + " " + text::sanitize_file_name(volumes[i]->title, 80, "_");
    std::string name = stem + ".md";
    // If "stem.md" is taken, "stem-2.md" and then "stem-3.md" are tried until a name is free.
    // Names of old volume files are not reserved, so a volume can keep its file.
    for (uint64_t n = 2; chosen.contains(name) || reserved.contains(lower_case(name)); ++n)
      name = stem + "-" + std::to_string(n) + ".md";
    chosen.insert(name);
    std::vector<std::string> blocks;
    TRY(render_node(*volumes[i], 0, label, labels, chapter_counter, children, blocks));
    files.emplace_back(name, join_blocks(blocks));
  }

  for (const std::string& old : old_volume_files)
    if (!chosen.contains(old)) TRY(pub.delete_file(join(folder, old)));
  for (const auto& [name, text] : files) {
    std::string path = join(folder, name);
    auto current = TRY(file_write::read_file_limited(path, std::nullopt));
    // A file that already has the wanted text is left out of the publication, so only volumes that
    // really differ are written.
    if (current && current->bytes == text) continue;
    TRY(pub.write_file(path, text, false));
  }
  return {};
}

}  // namespace data::outline
