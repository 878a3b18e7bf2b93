// The writer's notes as a tree: path and name rules, folder listings (folders by creation
// time, the first of two case-equal names wins), the per-folder order file's text, and the
// walk that loads every note for the search. Reads only.
#include "custom_notes/custom_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <unordered_map>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/project_files.h"
#include "base/utf8.h"
#include "base/utf8_error.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"
#include "formats/text.h"
#include "json/reader.h"

namespace data::custom {
namespace fs = std::filesystem;

namespace {

// Entries are compared with an already lower-cased name, so a new entry must be written in lower
// case or it will not match.
constexpr std::string_view kReserved[] = {
    ".git",      "scene",     "audio",     "scenes",    "agents",     "outline",    "_assets",
    "settings",  "chapters",  "outlines",  "plotline",  "plotlines",  "worldview",  "reference",
    ".ds_store", "worldviews", "characters", "references", "audiobooks", project_files::kOwnPrefix};

// Same set as JavaScript's trim: it includes the no-break space and U+FEFF, but not U+0085 or the
// zero-width space U+200B. `trim` depends on it at both ends.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// Decodes one scalar at `i` (the text is valid UTF-8 or the byte reads as itself).
char32_t scalar_at(std::string_view s, size_t i, size_t& len) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  // A sequence cut off by the end of the text, a stray continuation byte or a lead byte from 0xF8
  // up is read as a single byte. The length is therefore at least 1, and a caller's loop moves on.
  if (i + len > s.size() || b >= 0xF8 || (b >= 0x80 && b < 0xC0)) {
    len = 1;
    return b;
  }
  // The lead byte gives its low bits and each following byte adds six. For U+3000, stored as E3 80
  // 80, c starts at 3, becomes 0xC0, then 0x3000.
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}


// Creation time in nanoseconds, when the file system reports it.
std::optional<__int128> birth_time(const std::string& absolute) {
  struct statx sx{};
  // A failed call counts as "no time" instead of an error, so the folder is still listed, after
  // those that have a time.
  if (::statx(AT_FDCWD, absolute.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0) return std::nullopt;
  // statx can succeed without filling in the creation time; the returned mask tells whether the
  // field holds one.
  if ((sx.stx_mask & STATX_BTIME) == 0) return std::nullopt;
  // Widened before the multiplication, since 64-bit seconds times 10^9 may not fit in 64 bits.
  return static_cast<__int128>(sx.stx_btime.tv_sec) * 1000000000 + sx.stx_btime.tv_nsec;
}

struct Listed {
  std::string name;
  EntryKind kind;
};

// The entries of a folder; none when it is missing. Types come from the listing itself; an
// entry's status is read only when the file system reports no type.
Result<std::optional<std::vector<Listed>>> read_entries(const std::string& absolute) {
  DIR* dir = ::opendir(absolute.c_str());
  if (dir == nullptr) {
    // ENOENT alone means "missing"; a path that is not a directory, or one without read
    // permission, is reported as an I/O error.
    if (errno == ENOENT) return std::optional<std::vector<Listed>>();
    return fail(DataError::from_io_error(error_codes::kIoFailed, errno));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, &::closedir);
  std::vector<Listed> out;
  while (true) {
    // readdir returns null both at the end and on failure, and sets errno only on failure. Without
    // this reset an old errno would turn a normal end into an error.
    errno = 0;
    struct dirent* d = ::readdir(dir);
    if (d == nullptr) {
      if (errno != 0) return fail(DataError::from_io_error(error_codes::kIoFailed, errno));
      break;
    }
    std::string_view raw(d->d_name);
    if (raw == "." || raw == "..") continue;
    unsigned char type = d->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(DataError::from_io_error(error_codes::kIoFailed, errno));
      // Whatever is not a link, folder or regular file is given one stand-for-all type, DT_FIFO,
      // which becomes Other below.
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_FIFO;
    }
    EntryKind kind = type == DT_LNK   ? EntryKind::Symlink
                     : type == DT_DIR ? EntryKind::Directory
                     : type == DT_REG ? EntryKind::File
                                      : EntryKind::Other;
    std::string name;
    // The name has to be copied here, because d_name belongs to the directory stream and the next
    // readdir may overwrite it.
    utf8::append_lossy(name, raw);
    out.push_back({std::move(name), kind});
  }
  return std::optional<std::vector<Listed>>(std::move(out));
}

// The tie rule is a parameter because the root compares UTF-16 code units while nested folders use
// the locale's collator. Times 5, none, 3 come out as 3, 5, none.
template <class Tie>
void sort_folders(std::vector<TimedFolder>& folders, Tie tie_less) {
  std::stable_sort(folders.begin(), folders.end(), [&](const TimedFolder& a, const TimedFolder& b) {
    if (a.time.has_value() != b.time.has_value()) return a.time.has_value();
    if (a.time && *a.time != *b.time) return *a.time < *b.time;
    return tie_less(a.node.name, b.node.name);
  });
}

}  // namespace

bool is_reserved_root_name(std::string_view name) {
  std::string l = lower(name);
  return std::find(std::begin(kReserved), std::end(kReserved), l) != std::end(kReserved);
}

std::string lower(std::string_view text) { return text::lower_case(text); }

std::string trim(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end) {
    size_t len = 0;
    if (!is_space(scalar_at(text, begin, len))) break;
    begin += len;
  }
  // Works backwards: steps over continuation bytes (10xxxxxx) to the start of the last character,
  // then decodes it. For "a" followed by U+3000, end is 4, start goes from 3 back to 1, and end
  // becomes 1.
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t len = 0;
    char32_t c = scalar_at(text, start, len);
    // The decoded character must finish exactly at `end`; otherwise the tail is malformed and is
    // kept as it is.
    if (start + len != end || !is_space(c)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

// Accepts only notes directly inside "settings". The folder name and the ".md" ending are
// case-sensitive, but the two excluded names are matched in any case: "settings/ideas.md" passes,
// while "settings/Story.md" and "settings/a/b.md" do not.
bool is_custom_settings_document(const std::vector<std::string_view>& parts) {
  if (parts.size() != 2 || parts[0] != "settings") return false;
  std::string_view name = parts[1];
  if (name.size() <= 2 || !name.ends_with(".md") || name.starts_with('.')) return false;
  std::string l = lower(name);
  return l != "story.md" && l != "agents.md";
}

// The first segment decides, with the settings notes as the exception: "Scenes/a.md" and
// "settings" alone are reserved, "settings/ideas.md" is not.
bool is_reserved_path(std::string_view path) {
  auto parts = split_path_segments(path);
  return is_reserved_root_name(parts.front()) && !is_custom_settings_document(parts);
}

bool is_valid_name(std::string_view name) {
  if (name.empty() || name.starts_with('.')) return false;
  // The length 10 is needed because the set starts with a NUL. Built from the bare literal, the
  // view would be empty and no character would be refused. Keep it in step with the set.
  return name.find_first_of(std::string_view("\0\\/:*?\"<>|", 10)) == std::string_view::npos;
}

Result<std::string> resolve_custom_path(std::string_view root, std::string_view path) {
  if (path.empty() || path.starts_with('/') || path.find('\0') != std::string_view::npos ||
      path.find('\\') != std::string_view::npos)
    return fail(std::string("invalid"));
  // The dot test covers "." and ".." as well as hidden names, so a path cannot climb out of the
  // root by its segments.
  for (std::string_view part : split_path_segments(path))
    if (part.empty() || part.starts_with('.') || part == "_assets") return fail(std::string("invalid"));
  return resolve_project_relative_path(root, path, true);
}

Result<std::optional<EntryKind>> entry_metadata(const std::string& absolute) {
  struct stat st{};
  if (::lstat(absolute.c_str(), &st) != 0) {
    // Only ENOENT reads as missing. A path that goes through a file, such as "a.md/b", gives
    // ENOTDIR and fails.
    if (errno == ENOENT) return std::optional<EntryKind>();
    return fail(DataError::from_io_error(error_codes::kIoFailed, errno));
  }
  if (S_ISLNK(st.st_mode)) return std::optional<EntryKind>(EntryKind::Symlink);
  if (S_ISDIR(st.st_mode)) return std::optional<EntryKind>(EntryKind::Directory);
  if (S_ISREG(st.st_mode)) return std::optional<EntryKind>(EntryKind::File);
  return std::optional<EntryKind>(EntryKind::Other);
}

Result<std::string> utf8_text(std::string bytes) {
  // `collect_custom_documents` looks for this exact code to skip the note instead of stopping, so
  // the two strings must stay equal.
  if (!utf8::is_valid(bytes))
    return fail(DataError::from_utf8_error("document_encoding_invalid", utf8_error_text(bytes)));
  return bytes;
}

Result<std::optional<std::string>> read_order_file(const std::string& absolute_folder) {
  auto read = TRY(file_write::read_file_limited((fs::path(absolute_folder) / kOrderFileName).string(), std::nullopt));
  if (!read) return std::optional<std::string>();
  std::string text;
  // Invalid bytes do not fail the read here, unlike in `utf8_text`; whether the order is usable is
  // left to `parse_order_file`.
  utf8::append_lossy(text, read->bytes);
  return std::optional<std::string>(std::move(text));
}

std::optional<std::vector<std::string>> parse_order_file(const std::optional<std::string>& text) {
  // No file is a valid empty order, distinct from nullopt for a damaged one: `insert_into_order`
  // gives up on damage but starts a new order when the file is absent.
  if (!text) return std::vector<std::string>{};
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value* files = parsed->get("files");
  if (files == nullptr || !files->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const json::Value& v : *files->as_array()) {
    // One entry that is not a string makes the whole order damaged; no partial list is returned.
    if (!v.is_string()) return std::nullopt;
    out.push_back(*v.as_string());
  }
  return out;
}

std::string encode_order_file(const std::vector<std::string>& names) {
  if (names.empty()) return "{\n  \"files\": []\n}\n";
  std::string out = "{\n  \"files\": [\n";
  for (size_t i = 0; i < names.size(); ++i) {
    // dump() adds the quotes and escapes, so a name with special characters still reads back
    // through `parse_order_file`.
    out += "    " + json::Value(names[i]).dump();
    out += i + 1 < names.size() ? ",\n" : "\n";
  }
  out += "  ]\n}\n";
  return out;
}

void sort_names_by_collator(std::vector<std::string>& names, const Collator& collator) {
  std::stable_sort(names.begin(), names.end(),
                   [&](const std::string& a, const std::string& b) { return collator.less(a, b); });
}

std::string child_path(std::string_view parent, std::string_view name) {
  // An empty parent stands for the root. Joining it with a slash would give a leading "/", which
  // `resolve_custom_path` refuses.
  if (parent.empty()) return std::string(name);
  return std::string(parent) + "/" + std::string(name);
}

// Rebuilds the order from the files present and puts the new name last. With order [b.md,
// gone.md], siblings [a.md, B.md, c.md] and new name d.md, the result is [B.md, a.md, c.md, d.md].
std::optional<std::vector<std::string>> insert_into_order(const std::optional<std::string>& raw,
                                                          std::vector<std::string> siblings,
                                                          const std::string& new_name, const Collator& collator) {
  auto order = parse_order_file(raw);
  if (!order) return std::nullopt;
  std::string new_lower = lower(new_name);
  // The caller may pass siblings that already include the new file; removing it here keeps it from
  // being listed twice.
  std::erase_if(siblings, [&](const std::string& s) { return lower(s) == new_lower; });
  std::vector<std::string> out;
  for (const std::string& entry : *order) {
    std::string l = lower(entry);
    auto found = std::find_if(siblings.begin(), siblings.end(), [&](const std::string& s) { return lower(s) == l; });
    if (found == siblings.end()) continue;
    out.push_back(std::move(*found));
    // A matched sibling is used up, so a repeated order entry finds nothing and is dropped. The
    // spelling kept is the sibling's, not the order file's.
    siblings.erase(found);
  }
  sort_names_by_collator(siblings, collator);
  for (std::string& s : siblings) out.push_back(std::move(s));
  out.push_back(new_name);
  return out;
}

std::optional<std::vector<std::string>> rename_in_order(const std::vector<std::string>& order,
                                                        std::string_view old_name, std::string_view new_name) {
  std::string old_lower = lower(old_name);
  // Nullopt here means the old name is not listed and the order needs no change, not that it is
  // damaged.
  if (std::none_of(order.begin(), order.end(), [&](const std::string& e) { return lower(e) == old_lower; }))
    return std::nullopt;
  std::vector<std::string> out;
  std::vector<std::string> seen;
  for (const std::string& entry : order) {
    std::string value = lower(entry) == old_lower ? std::string(new_name) : entry;
    std::string l = lower(value);
    // If the new name is already listed, the earlier position wins: renaming a.md to c.md in
    // [a.md, b.md, c.md] gives [c.md, b.md].
    if (std::find(seen.begin(), seen.end(), l) != seen.end()) continue;
    seen.push_back(std::move(l));
    out.push_back(std::move(value));
  }
  return out;
}

namespace {

// The listing of a folder already resolved to `absolute`. Its sub-folders were seen in this
// listing as directories (no links) with valid names, so their resolution is the join.
Result<std::vector<Node>> list_folder_at(const std::string& path, const std::string& absolute,
                                         const Collator& collator) {
  auto entries = TRY(read_entries(absolute));
  if (!entries) return std::vector<Node>{};
  std::vector<TimedFolder> folders;
  std::vector<Node> files;
  const bool settings = path == "settings";
  for (Listed& entry : *entries) {
    // Skipping links also keeps the recursion below from following one back to a parent folder.
    if (entry.kind == EntryKind::Symlink || entry.kind == EntryKind::Other || entry.name.starts_with('.') ||
        entry.name == "_assets")
      continue;
    std::string child = path + "/" + entry.name;
    if (settings) {
      // The settings folder is listed flat, in line with `is_custom_settings_document`, which
      // accepts no deeper path.
      if (entry.kind == EntryKind::Directory) continue;
      if (!is_custom_settings_document({"settings", entry.name})) continue;
    }
    if (entry.kind == EntryKind::Directory) {
      Node node{true, entry.name, child, TRY(list_folder_at(child, absolute + "/" + entry.name, collator))};
      folders.push_back({std::move(node), birth_time(absolute + "/" + entry.name)});
    } else if (entry.name.ends_with(".md")) {
      files.push_back(Node{false, entry.name, child, {}});
    }
  }
  sort_folders(folders, [&](const std::string& a, const std::string& b) { return collator.less(a, b); });
  auto by_name = [&](const Node& a, const Node& b) { return collator.less(a.name, b.name); };
  // A damaged order file counts as empty, so the notes fall back to collator order; a failed read
  // still fails the listing.
  auto order = parse_order_file(TRY(read_order_file(absolute))).value_or(std::vector<std::string>{});
  std::vector<Node> ordered_files;
  if (!order.empty()) {
    // Of two names that differ only in case, the first in listing order takes the entry.
    std::unordered_map<std::string, size_t> index;
    for (size_t i = 0; i < files.size(); ++i) index.emplace(lower(files[i].name), i);
    std::vector<bool> taken(files.size(), false);
    for (const std::string& entry : order) {
      auto found = index.find(lower(entry));
      if (found == index.end()) continue;
      taken[found->second] = true;
      ordered_files.push_back(std::move(files[found->second]));
      // Erased because the node has been moved out; a second entry for the same name would
      // otherwise add an empty node.
      index.erase(found);
    }
    std::vector<Node> rest;
    // Files the order does not mention follow the ordered ones, sorted by name: order [b.md] over
    // a.md, b.md, c.md gives b.md, a.md, c.md.
    for (size_t i = 0; i < files.size(); ++i)
      if (!taken[i]) rest.push_back(std::move(files[i]));
    std::stable_sort(rest.begin(), rest.end(), by_name);
    for (Node& n : rest) ordered_files.push_back(std::move(n));
  } else {
    std::stable_sort(files.begin(), files.end(), by_name);
    ordered_files = std::move(files);
  }
  std::vector<Node> out;
  for (TimedFolder& f : folders) out.push_back(std::move(f.node));
  for (Node& n : ordered_files) out.push_back(std::move(n));
  return out;
}

}  // namespace

Result<std::vector<Node>> list_folder(const std::string& root, const std::string& path, const Collator& collator) {
  std::string absolute = TRY(resolve_custom_path(root, path));
  return list_folder_at(path, absolute, collator);
}

void sort_root_folders(std::vector<TimedFolder>& folders) {
  sort_folders(folders, [](const std::string& a, const std::string& b) { return compare_utf16_code_units(a, b) < 0; });
}

Result<std::vector<Node>> list_custom_tree(const std::string& root, std::string_view locale) {
  Collator collator = TRY(locale_collator(locale));
  auto entries = TRY(read_entries(root));
  if (!entries) return std::vector<Node>{};
  std::vector<TimedFolder> folders;
  for (Listed& entry : *entries) {
    // Notes lying directly in the root are not listed; only folders count at this level.
    if (entry.kind != EntryKind::Directory || entry.name.starts_with('.')) continue;
    // Only the exact spelling "settings" is let through; "Settings" lower-cases to a reserved name
    // and is skipped.
    if (entry.name != "settings" && is_reserved_root_name(entry.name)) continue;
    folders.push_back({Node{true, entry.name, entry.name, {}}, birth_time(root + "/" + entry.name)});
  }
  sort_root_folders(folders);
  std::vector<Node> out;
  for (TimedFolder& f : folders) {
    f.node.children = TRY(list_folder(root, f.node.path, collator));
    out.push_back(std::move(f.node));
  }
  return out;
}

json::Value nodes_to_json(const std::vector<Node>& nodes) {
  json::Array out;
  for (const Node& n : nodes) {
    json::Object o;
    o.insert("kind", json::Value(n.folder ? "folder" : "file"));
    o.insert("name", json::Value(n.name));
    o.insert("path", json::Value(n.path));
    // A folder has "children" even when empty, as []; a file has no such key.
    if (n.folder) o.insert("children", nodes_to_json(n.children));
    out.push_back(json::Value(std::move(o)));
  }
  return json::Value(std::move(out));
}

Result<void> collect_custom_documents(const std::string& root, const std::vector<Node>& nodes,
                                      json::Array& documents, json::Array& skipped) {
  for (const Node& n : nodes) {
    if (n.folder) {
      TRY(collect_custom_documents(root, n.children, documents, skipped));
      continue;
    }
    // Resolved afresh for each note, so the path checks apply at reading time and not just when
    // the tree was listed.
    std::string absolute = TRY(resolve_custom_path(root, n.path));
    auto read = TRY(file_write::read_file_limited(absolute, std::nullopt));
    // A note that has gone since the listing is left out without an entry in `skipped`.
    if (!read) continue;
    auto text = utf8_text(std::move(read->bytes));
    if (!text) {
      if (text.error().error_code != "document_encoding_invalid") return std::unexpected(std::move(text).error());
      json::Object s;
      s.insert("section", json::Value("customFile"));
      s.insert("relativePath", json::Value(n.path));
      s.insert("errorCode", json::Value("document_encoding_invalid"));
      skipped.push_back(json::Value(std::move(s)));
      continue;
    }
    std::string markdown = std::move(*text);
    // Removes one final newline at most: "a\n\n" becomes "a\n".
    if (markdown.ends_with('\n')) markdown.pop_back();
    std::string title = n.name.ends_with(".md") ? n.name.substr(0, n.name.size() - 3) : n.name;
    json::Object d;
    d.insert("relativePath", json::Value(n.path));
    d.insert("title", json::Value(std::move(title)));
    d.insert("markdown", json::Value(std::move(markdown)));
    documents.push_back(json::Value(std::move(d)));
  }
  return {};
}

}  // namespace data::custom
