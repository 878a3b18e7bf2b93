// The chapter listing of "chapters": the reconciled manifest tree walked depth first into
// volume and chapter items, one record per chapter document, and their structure hash. Reads
// the project folder only.
#include "outline/chapter_catalog.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>

#include "base/folder_watch.h"
#include "base/settled_status.h"
#include "documents/document_reader.h"
#include "file_mutation/times.h"
#include "file_write/probe.h"
#include "json/writer.h"
#include "manifest/manifest_load.h"
#include "manifest/reconcile.h"
#include "vector_store/thread_pool.h"

namespace data::chapter_organization {

namespace {

// The listing as the walk makes it: the reconciled tree, the times, the facts of each file.
Result<source::ChapterListing> build_listing(const std::string& project_root, const std::string& locale,
                                             const source::ChapterWindow& window) {
  manifest::Entries entries = TRY(manifest::read_reconciled(project_root, "chapters", locale, {}));
  document_times::TimesMap times = TRY(document_times::read(project_root, "chapters"));
  document::FolderPaths folders(project_root);
  CatalogBuild build;
  build.folders = &folders;
  build.window = window;
  for (std::string& path : TRY(manifest::unusable_section_names(project_root, "chapters")))
    build.unusable.insert(std::move(path));
  TRY(walk_catalog_tree(project_root, entries, std::nullopt, times, build));
  source::ChapterListing listing;
  listing.skipped_paths = std::move(build.skipped);
  listing.structure_hash = structure_hash(build.items, build.chapters);
  listing.items = std::move(build.items);
  listing.chapters = std::move(build.chapters);
  return listing;
}

// ---- Listings kept between calls --------------------------------------------------------
// A page shows a few chapters, yet the structure hash and the id checks need the whole book,
// and the walk that makes them (manifest, folder scan, times, each file's kept facts) costs
// the same for a page of ten as for the read. So the last listings made are kept with the
// status of everything they were made of: the section folder and each volume folder (their
// entries), the manifest and the times file (or their absence), and every chapter file. While
// each of these still has the status it had, and had it settled before the listing was made
// (base/settled_status.h), the listing is answered again. One status call per chapter file
// remains: an edit in place changes no folder's status.
//
// Where the kernel can tell of changes, everything witnessed is watched too
// (base/folder_watch.h): the section folder and each volume folder, for their entries and for
// themselves, and each file, for writes through whatever name and for new links to it. While
// no event came for any of them, and the section folder found from the root the run holds is
// the one watched, nothing the listing was made of can have changed, and the listing is
// answered without a status call per file. Anything short of that (no watch could be made, an
// event, a queue overflow, a forked child) leaves the status checks above to decide, as where
// nothing is watched at all.
//
// The watches never replace the settled rule: a listing is kept only when every status it was
// made of had settled when the walk began, and each watch (added once the listing is kept, see
// watch_later) comes before the status it guards is taken again and found equal to the settled
// one, so a change before the watch shows in that status and a change after it raises an
// event. Writes through a shared memory map
// raise no event, which is why the rule still applies where a file was fresh when the listing
// was made: a file being written through a map while it is listed has times too fresh, and the
// listing is then not kept at all but made again at every call. A map made before the listing
// and written through only after it was kept is the one change the watches cannot tell; the
// statuses would (the kernel moves the file's times at the first write to each clean page).
constexpr size_t kFromRoot = SIZE_MAX;
struct WitnessFolder {
  size_t parent = kFromRoot;  // an earlier folder's place, or the root
  std::string name;
  struct stat status {};
};
struct WitnessFile {
  size_t folder = 0;
  std::string name;
  std::optional<struct stat> status;  // none: missing
};
struct KeptCatalog {
  std::string root, locale;
  uint64_t epoch = 0;                  // of the kept listing facts it was made under
  std::vector<WitnessFolder> folders;  // the section folder first, each after its parent
  std::vector<WitnessFile> files;      // the manifest, the times file, then the chapters
  std::shared_ptr<const source::ChapterListing> listing;  // every chapter's record whole
  // The folders and files, each watched since before its status was taken.
  folder_watch::WatchSet watch;
  // False once watching was tried and failed: the statuses alone decide for this listing.
  bool watchable = true;
  // Set once this catalog was handed to be watched (the catalog kept in its place once it is
  // watched has it clear, so that it is watched afresh when its watches fall short).
  std::unique_ptr<std::atomic<bool>> watch_asked = std::make_unique<std::atomic<bool>>(false);

  // The same catalog with no watches: to be kept again with others.
  KeptCatalog unwatched_copy() const {
    KeptCatalog copy;
    copy.root = root;
    copy.locale = locale;
    copy.epoch = epoch;
    copy.folders = folders;
    copy.files = files;
    copy.listing = listing;
    return copy;
  }
};
constexpr size_t kKeptCatalogs = 4;
std::atomic<uint64_t> kept_answers{0};
std::atomic<uint64_t> watched_answers{0};
std::function<void()> after_walk_for_tests;
// Never destroyed: the thread that watches kept listings may still be at work at exit.
std::mutex& kept_catalogs_mutex = *new std::mutex;
std::vector<std::shared_ptr<const KeptCatalog>>& kept_catalogs =
    *new std::vector<std::shared_ptr<const KeptCatalog>>;  // the most recent last

std::shared_ptr<const KeptCatalog> find_kept_catalog(const std::string& root, const std::string& locale,
                                                     uint64_t epoch) {
  std::lock_guard lock(kept_catalogs_mutex);
  for (const auto& kept : kept_catalogs)
    if (kept->root == root && kept->locale == locale && kept->epoch == epoch) return kept;
  return nullptr;
}

// A kept catalog found no longer true: the next calls do not check it again.
void drop_catalog(const std::shared_ptr<const KeptCatalog>& catalog) {
  std::lock_guard lock(kept_catalogs_mutex);
  std::erase(kept_catalogs, catalog);
}

// `fresh` in place of `old` where `old` is still kept (a concurrent call may have replaced or
// dropped it meanwhile: then nothing changes).
void replace_catalog(const std::shared_ptr<const KeptCatalog>& old, std::shared_ptr<const KeptCatalog> fresh) {
  std::lock_guard lock(kept_catalogs_mutex);
  for (auto& kept : kept_catalogs)
    if (kept == old) {
      kept = std::move(fresh);
      return;
    }
}

void keep_catalog(std::shared_ptr<const KeptCatalog> catalog) {
  std::lock_guard lock(kept_catalogs_mutex);
  std::erase_if(kept_catalogs, [&](const auto& kept) {
    return kept->root == catalog->root && kept->locale == catalog->locale;
  });
  if (kept_catalogs.size() >= kKeptCatalogs) kept_catalogs.erase(kept_catalogs.begin());
  kept_catalogs.push_back(std::move(catalog));
}

file_write::UniqueFd open_folder_at(int dir, const std::string& name) {
  return file_write::UniqueFd(::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The status of the entry `name` of a folder as a witness: a regular file's, or none when it
// is missing. False for anything that cannot witness its content (a link, a folder, a failed
// call).
bool file_witness(int dir, const std::string& name, std::optional<struct stat>& out) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    out.reset();
    return errno == ENOENT;
  }
  out = st;
  return S_ISREG(st.st_mode);
}

// A catalog being witnessed: the folders opened so far, in the order of its folders.
struct CatalogDraft {
  KeptCatalog catalog;
  std::vector<file_write::UniqueFd> open;
};

// Before the walk: the section folder, its manifest and its times file, each settled as of
// `began`; none when one is not (a listing made now is then not kept).
std::optional<CatalogDraft> begin_witness(int root_fd, int64_t began) {
  CatalogDraft draft;
  WitnessFolder section{kFromRoot, "chapters", {}};
  file_write::UniqueFd fd = open_folder_at(root_fd, section.name);
  if (!fd || ::fstat(fd.get(), &section.status) != 0 || !status_settled(section.status, began)) return std::nullopt;
  draft.catalog.folders.push_back(std::move(section));
  draft.open.push_back(std::move(fd));
  auto manifest_path = manifest::section_manifest_relative_path("chapters");
  if (!manifest_path) return std::nullopt;
  for (std::string name : {manifest_path->substr(manifest_path->rfind('/') + 1), std::string(document_times::kFileName)}) {
    WitnessFile file{0, std::move(name), std::nullopt};
    if (!file_witness(draft.open[0].get(), file.name, file.status)) return std::nullopt;
    if (file.status && !status_settled(*file.status, began)) return std::nullopt;
    draft.catalog.files.push_back(std::move(file));
  }
  return draft;
}

// After the walk: every volume folder and chapter file of the listing, each settled as of
// `began` (so none changed while the walk read it). False when one is not, or the listing
// passed names over (their folders are not witnessed).
bool finish_witness(CatalogDraft& draft, const source::ChapterListing& listing, int64_t began) {
  if (!listing.skipped_paths.empty()) return false;
  // A folder's place by its path under the section folder ("" for the section folder).
  std::unordered_map<std::string_view, size_t> places{{std::string_view(), 0}};
  auto split = [](std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::pair{std::string_view(), path}
                                           : std::pair{path.substr(0, slash), path.substr(slash + 1)};
  };
  for (const source::OrganizationItem& item : listing.items) {
    if (item.kind != source::OrganizationItem::Kind::Volume || !item.volume_path) continue;
    const auto [parent_path, name] = split(*item.volume_path);
    auto parent = places.find(parent_path);
    if (parent == places.end()) return false;
    WitnessFolder folder{parent->second, std::string(name), {}};
    file_write::UniqueFd fd = open_folder_at(draft.open[parent->second].get(), folder.name);
    if (!fd || ::fstat(fd.get(), &folder.status) != 0 || !status_settled(folder.status, began)) return false;
    places.emplace(*item.volume_path, draft.catalog.folders.size());
    draft.catalog.folders.push_back(std::move(folder));
    draft.open.push_back(std::move(fd));
  }
  constexpr std::string_view kSectionPrefix = "chapters/";
  draft.catalog.files.reserve(draft.catalog.files.size() + listing.chapters.size());
  for (const source::ChapterRecord& record : listing.chapters) {
    if (!std::string_view(record.path).starts_with(kSectionPrefix)) return false;
    const auto [folder_path, name] = split(std::string_view(record.path).substr(kSectionPrefix.size()));
    auto folder = places.find(folder_path);
    if (folder == places.end()) return false;
    WitnessFile file{folder->second, std::string(name), std::nullopt};
    if (!file_witness(draft.open[folder->second].get(), file.name, file.status) || !file.status ||
        !status_settled(*file.status, began))
      return false;
    draft.catalog.files.push_back(std::move(file));
  }
  return true;
}

// True while no event came for anything of the catalog and the section folder under the
// root this run holds is still the one watched (a root or section folder put in place of the
// watched one raises no event on it).
bool watched_unchanged(const KeptCatalog& kept, int root_fd) {
  if (!kept.watchable || !kept.watch.unchanged()) return false;
  struct stat st {};
  return ::fstatat(root_fd, kept.folders[0].name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_status(st, kept.folders[0].status);
}

// True while everything the catalog was made of has the status it had then. With `arm`, each
// folder and file is watched (into `arm`) before its status is taken.
bool still_as_kept(const KeptCatalog& kept, int root_fd, folder_watch::WatchSet* arm = nullptr) {
  std::vector<file_write::UniqueFd> open;
  open.reserve(kept.folders.size());
  for (const WitnessFolder& folder : kept.folders) {
    file_write::UniqueFd fd = open_folder_at(folder.parent == kFromRoot ? root_fd : open[folder.parent].get(), folder.name);
    struct stat st {};
    if (!fd) return false;
    if (arm != nullptr) arm->add(fd.get());
    if (::fstat(fd.get(), &st) != 0 || !same_status(st, folder.status)) return false;
    open.push_back(std::move(fd));
  }
  std::optional<struct stat> now;
  for (const WitnessFile& file : kept.files) {
    if (arm != nullptr && file.status) arm->add_file(open[file.folder].get(), file.name.c_str());
    if (!file_witness(open[file.folder].get(), file.name, now) || now.has_value() != file.status.has_value() ||
        (now && !same_status(*now, *file.status)))
      return false;
  }
  return true;
}

// ---- Watching kept listings ------------------------------------------------------------
// A listing is watched on a thread of its own, from the first call that answers it again: a
// watch costs a few microseconds (a path looked up through /proc), some 1.5 ms for a book of
// 300 chapters, which the call that kept it would otherwise pay, and the call that made it
// (the first read after open among them) measurably pays even on another thread. Until then
// the statuses decide, as they do for a listing that cannot be watched. Each watch
// is added before the status it guards is taken again and compared with the settled one the
// listing was kept with, so whatever changed before the watch shows in that status, and
// whatever changed after raises an event.
struct WatchJob {
  std::weak_ptr<const KeptCatalog> catalog;
  file_write::UniqueFd root;  // the root folder the listing was witnessed from
};
struct Watching {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<WatchJob> jobs;
  size_t busy = 0;  // jobs taken and not yet done
  bool started = false;
};
// Never destroyed (the thread outlives static teardown); a forked child, which has no such
// thread, starts from a new one.
std::atomic<Watching*> watching{nullptr};

void watch_catalog(const std::shared_ptr<const KeptCatalog>& kept, int root_fd) {
  folder_watch::WatchSet watch;
  if (!still_as_kept(*kept, root_fd, &watch)) return;  // changed: the next call drops it
  auto fresh = std::make_shared<KeptCatalog>(kept->unwatched_copy());
  fresh->watchable = watch.unchanged();
  if (fresh->watchable) fresh->watch = std::move(watch);
  replace_catalog(kept, std::move(fresh));
}

void run_watching(Watching* w) {
  std::unique_lock lock(w->mutex);
  for (;;) {
    w->changed.wait(lock, [&] { return !w->jobs.empty(); });
    WatchJob job = std::move(w->jobs.front());
    w->jobs.pop_front();
    ++w->busy;
    lock.unlock();
    if (auto kept = job.catalog.lock()) watch_catalog(kept, job.root.get());
    job = WatchJob{};
    lock.lock();
    --w->busy;
    w->changed.notify_all();
  }
}

Watching& watching_now() {
  static const bool registered = [] {
    watching.store(new Watching, std::memory_order_release);
    return ::pthread_atfork(nullptr, nullptr, [] { watching.store(new Watching, std::memory_order_release); }) == 0;
  }();
  (void)registered;
  return *watching.load(std::memory_order_acquire);
}

// Hands a kept catalog to be watched, once; nothing where it cannot be watched.
void watch_later(const std::shared_ptr<const KeptCatalog>& kept, int root_fd) {
  if (!kept->watchable || kept->watch_asked->exchange(true, std::memory_order_relaxed)) return;
  file_write::UniqueFd root(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (!root) return;
  Watching& w = watching_now();
  std::lock_guard lock(w.mutex);
  if (!w.started) {
    try {
      std::thread(run_watching, &w).detach();
    } catch (const std::system_error&) {
      return;  // no thread: the statuses go on deciding
    }
    w.started = true;
  }
  w.jobs.push_back(WatchJob{kept, std::move(root)});
  w.changed.notify_all();
}

}  // namespace

void wait_for_watches_for_tests() {
  Watching& w = watching_now();
  std::unique_lock lock(w.mutex);
  w.changed.wait(lock, [&] { return w.jobs.empty() && w.busy == 0; });
}

Result<std::shared_ptr<const source::ChapterListing>> read_chapters(const std::string& project_root,
                                                                    const std::string& locale,
                                                                    const source::ChapterWindow& window) {
  // Kept listings are witnessed from the root folder this run holds, and never inside a save,
  // whose reads of the times answer what it staged rather than what the file holds.
  const int root_fd = file_mutation::TimesReadScope::active() ? -1 : file_write::held_root_descriptor(project_root);
  if (root_fd < 0) return std::make_shared<const source::ChapterListing>(TRY(build_listing(project_root, locale, window)));
  const uint64_t epoch = document::kept_listing_facts_epoch();
  if (auto kept = find_kept_catalog(project_root, locale, epoch)) {
    if (watched_unchanged(*kept, root_fd)) {
      kept_answers.fetch_add(1, std::memory_order_relaxed);
      watched_answers.fetch_add(1, std::memory_order_relaxed);
      return kept->listing;
    }
    // Not known unchanged by its watches (not watched yet, or no longer: an overflow, a
    // forked child, an event that changed nothing the listing shows): by the statuses, and
    // watched afresh meanwhile.
    if (still_as_kept(*kept, root_fd)) {
      kept_answers.fetch_add(1, std::memory_order_relaxed);
      watch_later(kept, root_fd);
      return kept->listing;
    }
    drop_catalog(kept);
  }
  const int64_t began = look_began_ns();
  std::optional<CatalogDraft> draft = begin_witness(root_fd, began);
  auto listing = std::make_shared<const source::ChapterListing>(TRY(build_listing(project_root, locale, window)));
  if (after_walk_for_tests) after_walk_for_tests();
  if (draft && finish_witness(*draft, *listing, began)) {
    // A kept listing answers any page, so one made for a window is made again whole: once for
    // each settled state of the book, where making every listing whole would cost every call
    // while a change is fresh.
    std::shared_ptr<const source::ChapterListing> whole = listing;
    if (window.offset != 0 || window.limit < listing->items.size()) {
      auto again = build_listing(project_root, locale, source::ChapterWindow{});
      if (!again) return listing;
      whole = std::make_shared<const source::ChapterListing>(std::move(*again));
    }
    draft->catalog.root = project_root;
    draft->catalog.locale = locale;
    draft->catalog.epoch = epoch;
    draft->catalog.listing = std::move(whole);
    keep_catalog(std::make_shared<const KeptCatalog>(std::move(draft->catalog)));
  }
  return listing;
}

uint64_t kept_listing_answers() { return kept_answers.load(std::memory_order_relaxed); }
uint64_t kept_listing_watched_answers() { return watched_answers.load(std::memory_order_relaxed); }
void set_after_walk_for_tests(std::function<void()> action) { after_walk_for_tests = std::move(action); }

namespace {

// A chapter file of the walk, placed before its facts are known.
struct PlacedChapter {
  size_t item = 0;  // its item in the build
  std::string relative;
};

// The walk's layout: volumes, skipped names and chapter places in walk order. False when the
// walk stops at the item limit (after the chapters placed before it).
bool lay_out(const manifest::Entries& entries, const std::optional<std::string>& parent, CatalogBuild& build,
             std::vector<PlacedChapter>& placed) {
  for (const manifest::Node& entry : entries) {
    if (build.items.size() >= kMaxItems) return false;
    if (!entry.is_file()) {
      std::string path = parent ? *parent + "/" + entry.name : entry.name;
      if (build.unusable.contains("chapters/" + path)) {
        build.skipped.push_back("chapters/" + path);
        continue;
      }
      source::OrganizationItem volume;
      volume.kind = source::OrganizationItem::Kind::Volume;
      volume.volume_path = path;
      build.items.push_back(std::move(volume));
      if (!lay_out(entry.children, path, build, placed)) return false;
      continue;
    }
    std::string relative = "chapters/" + (parent ? *parent + "/" : std::string()) + entry.name;
    if (build.unusable.contains(relative)) {
      build.skipped.push_back(relative);
      continue;
    }
    source::OrganizationItem chapter;
    chapter.kind = source::OrganizationItem::Kind::Chapter;
    chapter.volume_path = parent;
    placed.push_back({build.items.size(), std::move(relative)});
    build.items.push_back(std::move(chapter));
  }
  return true;
}

// Files to read at once before the pool is worth waking: each read is some tens of
// microseconds, a hand-over to the pool about as much.
constexpr size_t kPooledReadsFrom = 8;

}  // namespace

Result<void> walk_catalog_tree(std::string_view project_root, const manifest::Entries& entries,
                               const std::optional<std::string>& parent, const document_times::TimesMap& times,
                               CatalogBuild& build) {
  std::vector<PlacedChapter> placed;
  const bool whole = lay_out(entries, parent, build, placed);
  // Only what the listing shows: nothing rendered, and a file unchanged since an earlier
  // listing is not read again. The others (all of them in a fresh process) are read across
  // the pool, each by the same reader; the answers are taken in walk order below, so the
  // first failure is the one a walk file by file meets.
  using Facts = Result<std::optional<document::ListingFacts>>;
  std::vector<std::optional<Facts>> facts(placed.size());
  std::vector<size_t> unread;
  for (size_t i = 0; i < placed.size(); ++i) {
    if (build.folders != nullptr)
      if (auto kept = document::kept_listing_facts(placed[i].relative, "chapters", &times, *build.folders,
                                                   build.window.holds(placed[i].item))) {
        facts[i].emplace(std::optional<document::ListingFacts>(std::move(*kept)));
        continue;
      }
    unread.push_back(i);
  }
  auto read_one = [&](size_t i, document::FolderPaths* folders) {
    facts[i].emplace(document::read_listing_facts(project_root, placed[i].relative, "chapters", &times, folders));
  };
  if (unread.size() >= kPooledReadsFrom && vector_store::pool::width() > 1) {
    const size_t pieces = std::min(unread.size() / 4, vector_store::pool::width());
    const size_t grain = (unread.size() + pieces - 1) / pieces;
    // The root folder this run holds (its walks start there) is held by every piece too, so
    // that all the files come from that one folder.
    const std::optional<std::string> held_root = file_write::held_root_path(project_root);
    const int held_root_fd = held_root ? file_write::held_root_descriptor(project_root) : -1;
    vector_store::pool::parallel_pieces(unread.size(), grain, [&](size_t begin, size_t end) {
      std::optional<file_write::RootWalkScope> root_walks;
      if (held_root_fd >= 0) root_walks.emplace(*held_root, file_write::UniqueFd(::fcntl(held_root_fd, F_DUPFD_CLOEXEC, 0)));
      // The folders are resolved per piece: a resolution is not shared between threads.
      std::optional<document::FolderPaths> own;
      if (build.folders != nullptr) own.emplace(project_root);
      for (size_t k = begin; k < end; ++k) read_one(unread[k], own ? &*own : nullptr);
    });
  } else {
    for (size_t i : unread) read_one(i, build.folders);
  }
  build.chapters.reserve(build.chapters.size() + placed.size());
  for (size_t i = 0; i < placed.size(); ++i) {
    auto document = TRY(std::move(*facts[i]));
    if (!document) return fail("chapter_catalog_file_unreadable");
    if (!document->id) return fail("chapter_catalog_missing_id");
    if (!build.seen_ids.insert(*document->id).second) return fail("chapter_catalog_duplicate_id");
    build.items[placed[i].item].chapter_id = *document->id;
    source::ChapterRecord record{std::move(*document->id), std::move(placed[i].relative), std::move(document->title),
                                 std::string(), 0};
    if (build.window.holds(placed[i].item)) {
      record.content_hash = "sha256:" + document->hash;
      record.updated_at = document->updated_at;
    }
    build.chapters.push_back(std::move(record));
  }
  if (!whole) return fail("chapter_catalog_too_large");
  return {};
}

namespace {

// The last structure hash with what it was taken of: a page of a book whose arrangement and
// titles have not changed since the last listing hashes nothing.
struct KeptStructure {
  std::vector<source::OrganizationItem> items;
  std::vector<std::pair<std::string, std::string>> chapters;  // id, title
  std::string hash;
};
std::mutex kept_structure_mutex;
KeptStructure kept_structure;

bool same_structure(const KeptStructure& kept, const std::vector<source::OrganizationItem>& items,
                    const std::vector<source::ChapterRecord>& chapters) {
  if (kept.items.size() != items.size() || kept.chapters.size() != chapters.size()) return false;
  for (size_t i = 0; i < items.size(); ++i)
    if (kept.items[i].kind != items[i].kind || kept.items[i].chapter_id != items[i].chapter_id ||
        kept.items[i].volume_path != items[i].volume_path)
      return false;
  for (size_t i = 0; i < chapters.size(); ++i)
    if (kept.chapters[i].first != chapters[i].id || kept.chapters[i].second != chapters[i].title) return false;
  return true;
}

std::string hash_structure(const std::vector<source::OrganizationItem>& items,
                           const std::vector<source::ChapterRecord>& chapters) {
  json::Array item_values;
  item_values.reserve(items.size());
  for (const source::OrganizationItem& item : items) {
    json::Object o;
    if (item.kind == source::OrganizationItem::Kind::Volume) {
      o.insert("kind", json::Value("volume"));
      o.insert("volumePath", json::Value(item.volume_path.value_or(std::string())));
    } else {
      o.insert("kind", json::Value("chapter"));
      o.insert("chapterId", json::Value(item.chapter_id));
      o.insert("volumePath", item.volume_path ? json::Value(*item.volume_path) : json::Value(nullptr));
    }
    item_values.push_back(json::Value(std::move(o)));
  }
  json::Array chapter_values;
  chapter_values.reserve(chapters.size());
  for (const source::ChapterRecord& c : chapters) {
    json::Object o;
    o.insert("id", json::Value(c.id));
    o.insert("title", json::Value(c.title));
    chapter_values.push_back(json::Value(std::move(o)));
  }
  json::Object text;
  text.insert("items", json::Value(std::move(item_values)));
  text.insert("chapters", json::Value(std::move(chapter_values)));
  return "sha256:" + sha256_hex(json::to_string(json::Value(std::move(text))));
}

}  // namespace

std::string structure_hash(const std::vector<source::OrganizationItem>& items,
                           const std::vector<source::ChapterRecord>& chapters) {
  {
    std::lock_guard lock(kept_structure_mutex);
    if (!kept_structure.hash.empty() && same_structure(kept_structure, items, chapters)) return kept_structure.hash;
  }
  KeptStructure fresh;
  fresh.hash = hash_structure(items, chapters);
  fresh.items = items;
  fresh.chapters.reserve(chapters.size());
  for (const source::ChapterRecord& c : chapters) fresh.chapters.emplace_back(c.id, c.title);
  std::string hash = fresh.hash;
  std::lock_guard lock(kept_structure_mutex);
  kept_structure = std::move(fresh);
  return hash;
}

}  // namespace data::chapter_organization
