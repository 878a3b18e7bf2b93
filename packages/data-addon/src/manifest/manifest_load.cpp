// Loading section manifests and scanning section folders into entry trees, with the kept
// listings, scans, parsed texts and loads that answer a repeated read while the status they
// were read under has settled and not changed. A non-canonical manifest is rewritten after
// its bytes are kept aside; a damaged one is reported, never read as empty.
#include "manifest/manifest_load.h"

#include "base/data_error.h"
#include "base/json_equal.h"
#include "manifest/worldview.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/settled_status.h"
#include "base/text_order.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"
#include "formats/yaml.h"
#include "publication/publication.h"
#include "store/database_recovery.h"

namespace data::manifest {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string invalid_utf8_message(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = utf8::sequence_length(bytes, i);
    if (n == 0) break;
    i += n;
  }
  return "invalid utf-8 sequence at byte index " + std::to_string(i);
}

struct ListedEntry {
  std::string name;
  mode_t type;  // the S_IFMT bits of the entry's own (unfollowed) status
  bool operator==(const ListedEntry&) const = default;
};

// The S_IFMT bits of a listed entry's type, or 0 when the listing does not tell.
mode_t listed_type(unsigned char d_type) {
  switch (d_type) {
    case DT_REG: return S_IFREG;
    case DT_DIR: return S_IFDIR;
    case DT_LNK: return S_IFLNK;
    case DT_FIFO: return S_IFIFO;
    case DT_SOCK: return S_IFSOCK;
    case DT_CHR: return S_IFCHR;
    case DT_BLK: return S_IFBLK;
    default: return 0;
  }
}

// What was read from a path, kept with the status the path had: it answers again only while
// the path's status is exactly the kept one (the caller keeps only what it read while that
// status was settled, base/settled_status.h). Bounded: past the limit it starts over.
template <typename T>
class KeptByStatus {
 public:
  std::optional<T> find(const std::string& path, const struct stat& status) {
    std::lock_guard lock(mutex_);
    auto found = kept_.find(path);
    if (found == kept_.end() || !same_status(found->second.status, status)) return std::nullopt;
    return found->second.value;
  }
  void keep(const std::string& path, const struct stat& status, const T& value) {
    std::lock_guard lock(mutex_);
    if (kept_.size() >= kMaxKept && !kept_.contains(path)) kept_.clear();
    kept_.insert_or_assign(path, Kept{status, value});
  }
  void clear() {
    std::lock_guard lock(mutex_);
    kept_.clear();
  }

 private:
  static constexpr size_t kMaxKept = 64;
  struct Kept {
    struct stat status;
    T value;
  };
  std::mutex mutex_;
  std::map<std::string, Kept, std::less<>> kept_;
};

// Folder listings kept by the status of the folder they were read from: an entry added,
// removed, renamed or replaced changes the folder's status, so a folder whose status is
// exactly the kept one, settled when that listing began, lists as it did then.
using KeptListings = KeptByStatus<std::vector<ListedEntry>>;

KeptListings& kept_listings() {
  static KeptListings kept;
  return kept;
}

// The entries of a folder with the type of their own (unfollowed) status, taken from the
// listing where it tells and asked for otherwise; none when the folder does not exist.
Result<std::optional<std::vector<ListedEntry>>> list_folder(const std::string& path) {
  const int64_t began = look_began_ns();
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::vector<ListedEntry>>();
    return fail(DataError::from_io_error(error_codes::kIoFailed, errno));
  }
  // The status of the folder opened, before its entries are read: a change while they are
  // read leaves the folder with another status than the one kept.
  struct stat status {};
  const bool known = ::fstat(fd, &status) == 0;
  if (known)
    if (std::optional<std::vector<ListedEntry>> kept = kept_listings().find(path, status)) {
      ::close(fd);
      return kept;
    }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    return fail(DataError::from_io_error(error_codes::kIoFailed, err));
  }
  std::vector<ListedEntry> out;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      int err = errno;
      if (err != 0) {
        ::closedir(dir);
        return fail(DataError::from_io_error(error_codes::kIoFailed, err));
      }
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    ListedEntry listed{std::string(name), listed_type(entry->d_type)};
    if (listed.type == 0) {
      struct stat status;
      if (::fstatat(::dirfd(dir), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        int err = errno;
        ::closedir(dir);
        return fail(DataError::from_io_error(error_codes::kIoFailed, err));
      }
      listed.type = status.st_mode & S_IFMT;
    }
    out.push_back(std::move(listed));
  }
  ::closedir(dir);
  if (known && status_settled(status, began)) kept_listings().keep(path, status, out);
  return std::optional<std::vector<ListedEntry>>(std::move(out));
}

bool ends_with_md(std::string_view name) { return name.size() >= 3 && name.ends_with(".md"); }

// The entries of the folders without subfolders scanned last, by path and locale, with the
// listing they came from: the entries depend on the listing and the locale's order alone, so a
// folder listed again exactly as before (names, types and their order) is not sorted again.
class KeptScans {
 public:
  std::optional<Entries> find(const std::string& path, std::string_view locale,
                              const std::vector<ListedEntry>& listing) {
    std::lock_guard lock(mutex_);
    auto found = kept_.find(path);
    if (found == kept_.end() || found->second.locale != locale || found->second.listing != listing)
      return std::nullopt;
    return found->second.entries;
  }
  void keep(const std::string& path, std::string_view locale, const std::vector<ListedEntry>& listing,
            const Entries& entries) {
    std::lock_guard lock(mutex_);
    if (kept_.size() >= kMaxKept && !kept_.contains(path)) kept_.clear();
    kept_.insert_or_assign(path, Kept{std::string(locale), listing, entries});
  }

 private:
  static constexpr size_t kMaxKept = 64;
  struct Kept {
    std::string locale;
    std::vector<ListedEntry> listing;
    Entries entries;
  };
  std::mutex mutex_;
  std::map<std::string, Kept, std::less<>> kept_;
};

KeptScans& kept_scans() {
  static KeptScans kept;
  return kept;
}

Result<Entries> scan_folder(std::string_view project_root, const std::string& relative, const Collator*& collator,
                            std::optional<Collator>& collator_slot, std::string_view locale) {
  std::string path = TRY(resolve_project_relative_path(project_root, relative, true));
  auto listed = TRY(list_folder(path));
  // What the entries are made of: the listed documents and folders in listing order (hidden
  // names and the assets folder are passed over below, whatever else changes beside them).
  std::vector<ListedEntry> shown;
  bool leaf = listed.has_value();
  if (listed) {
    for (const ListedEntry& entry : *listed) {
      if (entry.name.starts_with('.') || entry.name == "_assets") continue;
      if (S_ISDIR(entry.type)) leaf = false;
      if (S_ISDIR(entry.type) || ends_with_md(entry.name)) shown.push_back(entry);
    }
  }
  if (leaf)
    if (std::optional<Entries> kept = kept_scans().find(path, locale, shown)) return std::move(*kept);
  Entries volumes;
  Entries files;
  if (listed) {
    for (ListedEntry& entry : *listed) {
      std::string name;
      utf8::append_lossy(name, entry.name);
      if (name.starts_with('.') || name == "_assets") continue;
      if (S_ISDIR(entry.type)) {
        Entries children = TRY(scan_folder(project_root, relative + "/" + entry.name, collator, collator_slot, locale));
        volumes.push_back(Node::volume(std::move(name), std::move(children)));
      } else if (ends_with_md(entry.name)) {
        if (S_ISLNK(entry.type)) return fail(std::string(error_codes::kPathInvalid));
        files.push_back(Node::file(std::move(name)));
      }
    }
  }
  if (!listed) return Entries{};
  if (collator == nullptr) {
    collator_slot.emplace(TRY(locale_collator(locale)));
    collator = &*collator_slot;
  }
  auto by_name = [&](const Node& a, const Node& b) { return collator->less(a.name, b.name); };
  std::stable_sort(volumes.begin(), volumes.end(), by_name);
  std::stable_sort(files.begin(), files.end(), by_name);
  for (Node& file : files) volumes.push_back(std::move(file));
  if (leaf) kept_scans().keep(path, locale, shown, volumes);
  return volumes;
}

Result<void> collect_unusable(std::string_view project_root, const std::string& relative, const std::string& shown,
                              std::vector<std::string>& out) {
  std::string path = TRY(resolve_project_relative_path(project_root, relative, true));
  auto listed = TRY(list_folder(path));
  if (!listed) return {};
  for (ListedEntry& entry : *listed) {
    std::string name;
    utf8::append_lossy(name, entry.name);
    if (name.starts_with('.') || name == "_assets") continue;
    bool folder = S_ISDIR(entry.type);
    if (!folder && !ends_with_md(entry.name)) continue;
    if (!utf8::is_valid(entry.name)) {
      out.push_back(shown + "/" + name);
      continue;
    }
    if (folder) TRY(collect_unusable(project_root, relative + "/" + entry.name, shown + "/" + name, out));
  }
  return {};
}

}  // namespace

Result<std::vector<std::string>> unusable_section_names(std::string_view project_root, std::string_view section) {
  std::string folder(TRY(section_kind(section)));
  std::vector<std::string> out;
  TRY(collect_unusable(project_root, folder, folder, out));
  std::sort(out.begin(), out.end());
  return out;
}

std::string error_text(const DataError& error) {
  std::string out = error.error_code;
  if (error.message) out += ":" + *error.message;
  return out;
}

namespace {

// The values of the manifest texts parsed last: the value of a text depends on the text alone,
// so a manifest read again unchanged (every listing of a section reads its manifest) is taken
// from here instead of being parsed again. A few texts, each of bounded size, are kept.
class ParsedManifests {
 public:
  std::optional<json::Value> find(std::string_view text) {
    std::lock_guard lock(mutex_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if ((*it)->text != text) continue;
      std::shared_ptr<const Kept> found = *it;
      kept_.erase(it);
      kept_.insert(kept_.begin(), found);
      return found->value;
    }
    return std::nullopt;
  }
  void keep(std::string_view text, const json::Value& value) {
    if (text.size() > kMaxText) return;
    auto kept = std::make_shared<const Kept>(Kept{std::string(text), value});
    std::lock_guard lock(mutex_);
    kept_.insert(kept_.begin(), std::move(kept));
    if (kept_.size() > kMaxKept) kept_.pop_back();
  }

 private:
  static constexpr size_t kMaxKept = 8;
  static constexpr size_t kMaxText = 1 << 20;
  struct Kept {
    std::string text;
    json::Value value;
  };
  std::mutex mutex_;
  std::vector<std::shared_ptr<const Kept>> kept_;  // most recently used first
};

ParsedManifests& parsed_manifests() {
  static ParsedManifests kept;
  return kept;
}

}  // namespace

Result<ManifestRead> read_manifest_value(const std::string& path) {
  ManifestRead out;
  auto read = file_write::read_file_limited(path, std::nullopt);
  if (!read) {
    if (read.error().error_code == error_codes::kIoFailed) {
      out.state = ManifestRead::State::Damaged;
      out.damage = error_text(read.error());
      return out;
    }
    return fail(std::move(read).error());
  }
  if (!*read) return out;
  out.content.raw = std::move((*read)->bytes);
  std::string_view text = out.content.raw;
  if (!utf8::is_valid(text)) {
    out.state = ManifestRead::State::Damaged;
    out.damage = "document_encoding_invalid:" + invalid_utf8_message(text);
    return out;
  }
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  if (std::optional<json::Value> kept = parsed_manifests().find(text)) {
    out.state = ManifestRead::State::Present;
    out.content.value = std::move(*kept);
    return out;
  }
  auto parsed = yaml::parse_front_matter_yaml(text);
  if (!parsed) {
    out.state = ManifestRead::State::Damaged;
    out.damage = error_text(parsed.error());
    return out;
  }
  out.state = ManifestRead::State::Present;
  out.content.value = yaml::to_json_value(*parsed);
  parsed_manifests().keep(text, out.content.value);
  return out;
}

Result<void> rewrite_if_changed(std::string_view project_root, const std::string& path, const ManifestContent& content,
                                const json::Value& canonical) {
  if (json_equal(content.value, canonical)) return {};
  std::string text = manifest_json_bytes(canonical);
  // The canonical form drops what the reader cannot use, which may be a hand edit the user
  // wants back: the file as it was is kept first.
  std::string root = TRY(canonical_project_root(project_root));
  std::string relative = std::filesystem::path(path).lexically_relative(root).generic_string();
  if (relative.empty() || relative.starts_with("..")) relative = std::filesystem::path(path).filename().string();
  std::string stem = relative;
  for (char& c : stem)
    if (c == '/') c = '_';
  while (stem.starts_with('.') || stem.starts_with('_')) stem.erase(0, 1);
  if (stem.ends_with(".yaml")) stem.resize(stem.size() - 5);
  TRY(database::keep_copy_before_repair(root, relative, kRecoveryCopyFolder, stem, "yaml", content.raw,
                                   "preserve_manifest_before_rewrite"));
  return publication::publish_project_file(std::filesystem::path(root), path, content.raw, text);
}

Result<SectionManifestLoad> read_section_state(std::string_view project_root, std::string_view section) {
  if (section == "worldview") {
    // The index's own entries; the map manifests have their own check.
    WorldviewLoad index = TRY(read_worldview_index(project_root, Rewrite::Never));
    SectionManifestLoad out;
    if (index.state == WorldviewLoad::State::Damaged) {
      out.state = SectionManifestLoad::State::Damaged;
      out.damage = std::move(index.damage);
    } else if (index.state == WorldviewLoad::State::Present) {
      out.state = SectionManifestLoad::State::Loaded;
      out.entries = item_entries(index.canonical.get("items"));
    }
    return out;
  }
  std::string path = TRY(section_manifest_path(project_root, section));
  ManifestRead read = TRY(read_manifest_value(path));
  SectionManifestLoad out;
  if (read.state == ManifestRead::State::Missing) return out;
  if (read.state == ManifestRead::State::Damaged) {
    out.state = SectionManifestLoad::State::Damaged;
    out.damage = std::move(read.damage);
    return out;
  }
  out.state = SectionManifestLoad::State::Loaded;
  out.entries = section_entries(read.content.value.get("items"));
  return out;
}

namespace {

// The load itself: read, canonical entries, a rewrite of what was not canonical.
Result<SectionManifestLoad> load_section_manifest_file(std::string_view project_root, const std::string& path);

// The section manifests loaded last, each with the status of the file it was read from: a
// manifest whose file still has that status (a regular file, both times settled before it was
// read, the same status after the load, so not rewritten by it) loads as it did, rewriting
// nothing, since a load rewrites only what it found not canonical.
using KeptLoads = KeptByStatus<SectionManifestLoad>;

KeptLoads& kept_loads() {
  static KeptLoads kept;
  return kept;
}

}  // namespace

void forget_kept_manifest_loads() {
  kept_loads().clear();
  kept_listings().clear();
}

Result<SectionManifestLoad> load_section_manifest(std::string_view project_root, std::string_view section) {
  // The worldview manifests have a form of their own (worldview.h).
  if (section == "worldview") return fail(std::string(kInvalidProjectSection));
  std::string path = TRY(section_manifest_path(project_root, section));
  const int64_t began = look_began_ns();
  struct stat before {};
  const bool regular = ::lstat(path.c_str(), &before) == 0 && S_ISREG(before.st_mode);
  if (regular)
    if (std::optional<SectionManifestLoad> kept = kept_loads().find(path, before)) return std::move(*kept);
  SectionManifestLoad loaded = TRY(load_section_manifest_file(project_root, path));
  struct stat after {};
  if (regular && loaded.state == SectionManifestLoad::State::Loaded && status_settled(before, began) &&
      ::lstat(path.c_str(), &after) == 0 && same_status(before, after))
    kept_loads().keep(path, before, loaded);
  return loaded;
}

namespace {

Result<SectionManifestLoad> load_section_manifest_file(std::string_view project_root, const std::string& path) {
  ManifestRead read = TRY(read_manifest_value(path));
  SectionManifestLoad out;
  switch (read.state) {
    case ManifestRead::State::Missing: return out;
    case ManifestRead::State::Damaged:
      out.state = SectionManifestLoad::State::Damaged;
      out.damage = std::move(read.damage);
      return out;
    case ManifestRead::State::Present: break;
  }
  out.state = SectionManifestLoad::State::Loaded;
  out.entries = section_entries(read.content.value.get("items"));
  json::Object canonical;
  canonical.insert("items", section_items_json(out.entries));
  TRY(rewrite_if_changed(project_root, path, read.content, json::Value(std::move(canonical))));
  return out;
}

}  // namespace

Result<Entries> scan_section_tree(std::string_view project_root, std::string_view section, std::string_view locale) {
  std::string_view folder = TRY(section_kind(section));
  const Collator* collator = nullptr;
  std::optional<Collator> slot;
  return scan_folder(project_root, std::string(folder), collator, slot, locale);
}

Result<void> load_checked(std::string_view project_root, std::string_view section, std::string_view locale) {
  bool damaged = false;
  if (section == "worldview") {
    damaged = !TRY(list_worldview_damage(project_root, locale)).empty();
  } else {
    SectionManifestLoad load = TRY(load_section_manifest(project_root, section));
    damaged = load.state == SectionManifestLoad::State::Damaged;
  }
  if (damaged) {
    json::Object details;
    details.insert("section", json::Value(std::string(section)));
    return fail(DataError(std::string(kManifestDamaged), std::nullopt, json::Value(std::move(details))));
  }
  return {};
}

}  // namespace data::manifest
