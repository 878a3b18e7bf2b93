// Finding reference works and their chapters: the work listing by metadata UUID, the safe
// work-path rule, the walk over a work's chapter files (links never followed), chapter reads,
// and the chapter order (work, volume order, number, then collation; catalogs within a folder).
#include "references/reference_works.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <compare>
#include <unordered_set>

#include "base/data_error.h"
#include "base/ids.h"
#include "base/text_order.h"
#include "base/utf8.h"
#include "file_mutation/document_read.h"
#include "file_write/relative_path.h"
#include "formats/text.h"
#include "references/catalog.h"
#include "references/reference_reads.h"

namespace data::references {
namespace {

namespace fs = std::filesystem;

// The folder part of a path inside a work ("" for the work's own chapters).
std::string_view folder_of(std::string_view relative) {
  // "vol1/part2/ch3.txt" gives "vol1/part2", and "ch3.txt" gives "". The result points into the
  // argument.
  size_t slash = relative.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
}

// The rank of every folder that holds one of a work's chapters (and of the folders above it)
// in volume order: the work itself first, then its volumes depth first, each followed by the
// volumes inside it, siblings in volume order; the order the volume listing shows.
std::unordered_map<std::string, size_t> volume_ranks(const fs::path& work_folder,
                                                     const std::vector<std::string>& relative,
                                                     const Collator& collator) {
  std::map<std::string, std::vector<std::string>, std::less<>> children;  // folder -> child names
  // Starts with the work's own folder, which is the root of the climb below and so is not listed
  // as a child of anything.
  std::unordered_set<std::string> known{""};
  for (const std::string& path : relative) {
    std::string_view folder = folder_of(path);
    // Climbs until it meets a folder already known, whose parents were recorded when it was first
    // seen. "a/b/1.txt" lists b under a and a under the root; a following "a/c/2.txt" lists c
    // under a and stops there. So a folder is listed once under its parent, however many chapters
    // it holds.
    while (!folder.empty() && known.insert(std::string(folder)).second) {
      std::string_view parent = folder_of(folder);
      std::string_view name = parent.empty() ? folder : folder.substr(parent.size() + 1);
      children[std::string(parent)].emplace_back(name);
      folder = parent;
    }
  }
  std::unordered_map<std::string, size_t> ranks;
  ranks.reserve(known.size());
  // `name` points into the lists in `children`, which must not change while the visit runs; `path`
  // is owned because it is built here.
  struct Child {
    std::string path;
    std::string_view name;
    unsigned __int128 key;
  };
  // A lambda cannot refer to itself by name, so it receives itself as `self` for the recursion.
  auto visit = [&](auto& self, const std::string& folder) -> void {
    // The rank is the number of folders visited before this one. With volumes A (holding A/x) and
    // B, in that order, the root gets 0, A gets 1, A/x gets 2 and B gets 3.
    ranks.emplace(folder, ranks.size());
    auto found = children.find(folder);
    if (found == children.end()) return;
    std::vector<Child> kids;
    for (const std::string& name : found->second) {
      std::string path = folder;
      if (!path.empty()) path += '/';
      path += name;
      // Read once per folder and kept, so the sort compares stored keys without going to the file
      // system, and a key cannot change in the middle of it.
      unsigned __int128 key = volume_creation_key(work_folder / path);
      kids.push_back(Child{std::move(path), name, key});
    }
    std::stable_sort(kids.begin(), kids.end(), [&](const Child& a, const Child& b) {
      return volume_precedes(collator, a.name, a.key, b.name, b.key);
    });
    for (const Child& kid : kids) self(self, kid.path);
  };
  visit(visit, "");
  return ranks;
}

}  // namespace

Result<std::optional<source::ReferenceDocument>> read_reference_document(const std::string& project_root,
                                                                        std::string_view work_path,
                                                                        const std::vector<ReferenceWork>& works) {
  using Out = std::optional<source::ReferenceDocument>;
  // An unsafe path, an unknown work and a file the reader does not find all give an empty result;
  // errors are kept for reads that fail.
  if (!is_safe_relative_path(work_path)) return Out();
  // The first segment is the work's id. A path without a slash is taken whole, as find then
  // returns npos.
  std::string_view id = work_path.substr(0, work_path.find('/'));
  auto work = std::find_if(works.begin(), works.end(), [&](const ReferenceWork& w) { return w.source_work_id == id; });
  if (work == works.end()) return Out();
  auto relative = resolve_reference_work_dir(work_path, works);
  if (!relative) return fail(DataError::rewrap("reference_read_failed", std::move(relative).error()));
  auto absolute = resolve_project_relative_path(project_root, *relative, true);
  if (!absolute) return fail(DataError::rewrap("reference_read_failed", std::move(absolute).error()));
  auto file = file_mutation::read_document_file(*absolute);
  if (!file) {
    // The encoding error keeps its own code so that callers can tell it from the general
    // "reference_read_failed" used for the rest.
    if (file.error().error_code == file_mutation::kDocumentEncodingInvalid) return fail(std::move(file).error());
    return fail(DataError::rewrap("reference_read_failed", std::move(file).error()));
  }
  if (!*file) return Out();
  source::ReferenceDocument doc;
  // Keeps the path as asked for, beginning with the work's id, and not the folder path it was
  // resolved to.
  doc.file_name = std::string(work_path);
  doc.title = title_from_file_name(work_path);
  doc.content = std::move((*file)->text);
  // Hashes the text as read into the document, so it must follow the move into doc.content.
  // source_hash is the first 16 characters of the same hash.
  doc.content_hash = sha256_hex(doc.content);
  doc.source_hash = doc.content_hash.substr(0, 16);
  doc.source_work_id = work->source_work_id;
  // The figure is a length in UTF-16 units, not a number of words: a character outside the basic
  // plane counts as 2.
  doc.word_count = utf16_len(doc.content);
  doc.mtime = (*file)->mtime_ms;
  return Out(std::move(doc));
}

unsigned __int128 volume_creation_key(const fs::path& folder) {
  // The largest possible key, so folders without a known creation time sort after those that have
  // one.
  constexpr unsigned __int128 kNone = ~static_cast<unsigned __int128>(0);
  struct statx sx {};
  // With AT_SYMLINK_NOFOLLOW a link is measured itself, not the folder it points to.
  if (::statx(AT_FDCWD, folder.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0) return kNone;
  // statx can succeed without giving a birth time, which the mask shows. A time before 1970 is
  // treated as unknown too, since a negative number would wrap when made unsigned.
  if (!(sx.stx_mask & STATX_BTIME) || sx.stx_btime.tv_sec < 0) return kNone;
  // Nanoseconds since 1970: 5 seconds and 7 nanoseconds give 5000000007. The 128-bit type leaves
  // room for multiplying any 64-bit count of seconds.
  return static_cast<unsigned __int128>(sx.stx_btime.tv_sec) * 1000000000u + sx.stx_btime.tv_nsec;
}

bool volume_precedes(const Collator& collator, std::string_view a_name, unsigned __int128 a_key,
                     std::string_view b_name, unsigned __int128 b_key) {
  // Names decide only when the keys are equal, which includes two folders whose creation time is
  // unknown.
  if (a_key != b_key) return a_key < b_key;
  return collator.compare(a_name, b_name) < 0;
}

Result<std::vector<std::string>> list_reference_chapters(const std::string& project_root,
                                                         const std::vector<ReferenceWork>& works,
                                                         std::string_view locale) {
  std::map<std::string, json::Value> records;
  for (const ReferenceWork& work : works) {
    // One catalog that fails to load fails the whole listing.
    std::optional<json::Value> catalog = TRY(catalog::load_catalog_for_work(project_root, work.folder_name));
    json::Object record;
    // A work without a catalog still gets a record, an empty one, and its chapters then keep the
    // order found from folders and numbers.
    if (catalog) record.insert("catalog", std::move(*catalog));
    records.insert_or_assign(work.source_work_id, json::Value(std::move(record)));
  }
  return list_reference_chapters_with_catalogs(project_root, works, records, locale);
}

Result<std::vector<std::string>> list_reference_chapters_with_catalogs(const std::string& project_root,
                                                                      const std::vector<ReferenceWork>& works,
                                                                      const std::map<std::string, json::Value>& records,
                                                                      std::string_view locale) {
  Collator collator = TRY(locale_collator(locale));
  std::string references = TRY(resolve_project_relative_path(project_root, "references", true));
  // A project without a "references" entry has no chapters, which is an empty list and not an
  // error.
  if (!TRY(lstat_reference_entry(references))) return std::vector<std::string>();
  // Each key is read once: the work's place, its folder's place in volume order, the number;
  // the collator decides only between chapters of one folder with equal numbers.
  struct Keyed {
    // The position in `works`, so the caller's order of works is the order of the result.
    size_t work;
    // The rank from volume_ranks, comparable only between chapters of the same work.
    size_t volume;
    double number;
    std::string entry;
  };
  std::vector<Keyed> keyed;
  for (size_t w = 0; w < works.size(); ++w) {
    const ReferenceWork& work = works[w];
    std::vector<std::string> relative;
    TRY(walk_reference_tree(work.path, "", relative));
    // Built from the same list that is looped over below, so it has a rank for each chapter's
    // folder and `at` finds one.
    std::unordered_map<std::string, size_t> ranks = volume_ranks(work.path, relative, collator);
    for (const std::string& path : relative) {
      std::string entry = work.source_work_id + "/" + path;
      // Braces evaluate their values from left to right, so the number is read from `entry` before
      // it is moved away. Parentheses would not promise that order.
      keyed.push_back(Keyed{w, ranks.at(std::string(folder_of(path))), chapter_number_key(entry), std::move(entry)});
    }
  }
  std::stable_sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
    if (a.work != b.work) return a.work < b.work;
    if (a.volume != b.volume) return a.volume < b.volume;
    // strong_order ranks every double, NaN included. A plain `<` would leave NaN unordered and
    // break what the sort requires of its comparison.
    auto keys = std::strong_order(a.number, b.number);
    if (keys != 0) return keys < 0;
    return collator.compare(a.entry, b.entry) < 0;
  });
  std::vector<std::string> entries;
  entries.reserve(keyed.size());
  // Only the strings are moved out. `keyed` keeps its work and volume values, and entries[i] must
  // go on matching keyed[i] until the positions are collected below.
  for (Keyed& k : keyed) entries.push_back(std::move(k.entry));

  std::map<std::string, double> table;  // "<sourceWorkId>/<fileName>" -> catalog order
  for (const ReferenceWork& work : works) {
    auto record = records.find(work.source_work_id);
    if (record == records.end()) continue;
    const json::Value* catalog = record->second.get("catalog");
    const json::Value* chapters = catalog && catalog->is_object() ? catalog->get("chapters") : nullptr;
    if (chapters == nullptr || !chapters->is_array()) continue;
    for (const json::Value& chapter : *chapters->as_array()) {
      const json::Value* file_name = chapter.get("fileName");
      if (file_name == nullptr || !file_name->as_string()) continue;
      std::string name(text::trim(*file_name->as_string()));
      // A catalog may name a file with or without the work's id: for work "w1", both "ch1.txt" and
      // "w1/ch1.txt" become "w1/ch1.txt", the form used in `entries`.
      std::string key = name.starts_with(work.source_work_id + "/") ? name : work.source_work_id + "/" + name;
      const json::Value* order = chapter.get("order");
      // A chapter without a numeric order counts as 0 and so comes ahead of those with positive
      // orders.
      double value = order && order->is_number() ? *order->as_f64() : 0;
      // If a catalog lists a file twice, the later row wins.
      table.insert_or_assign(std::move(key), value);
    }
  }
  // Catalogued files trade places only inside their own folder, so that a catalog never
  // interleaves two volumes again.
  std::map<std::pair<size_t, size_t>, std::vector<std::pair<size_t, double>>> positions;
  // Notes the slots held by catalogued chapters, in rising order, grouped by work and folder.
  // Chapters missing from the catalog are not collected and stay where they are.
  for (size_t i = 0; i < entries.size(); ++i)
    if (auto row = table.find(entries[i]); row != table.end())
      positions[{keyed[i].work, keyed[i].volume}].emplace_back(i, row->second);
  for (auto& [folder, slots] : positions) {
    std::vector<std::pair<std::string, double>> taken;
    // The names are moved out of their slots, sorted, and put back into the same slots. If slots
    // 4, 5 and 7 have orders 3, 1 and 2, slot 4 receives the name from 5, slot 5 the one from 7
    // and slot 7 the one from 4, while slot 6 is untouched.
    for (auto& [at, order] : slots) taken.emplace_back(std::move(entries[at]), order);
    std::stable_sort(taken.begin(), taken.end(), [&](const auto& a, const auto& b) {
      auto keys = std::strong_order(a.second, b.second);
      if (keys != 0) return keys < 0;
      return collator.compare(a.first, b.first) < 0;
    });
    for (size_t k = 0; k < slots.size(); ++k) entries[slots[k].first] = std::move(taken[k].first);
  }
  return entries;
}

const source::OperationRules kReadDocumentRules{source::Operation::ReadReferenceDocument, source::rule::never,
                                                source::rule::never, source::rule::always, source::rule::never,
                                                source::rule::never};
const source::OperationRules kResolveWorkRules{source::Operation::ResolveReferenceWork, source::rule::never,
                                               source::rule::never, source::rule::never, source::rule::never,
                                               source::rule::never};

const source::SourceOperation kReadDocumentOperation{
    .rules = &kReadDocumentRules,
    .record = &source::kRecordCodec<source::ReferenceLocator>,
    .without_store_route = {
        .run = [](const std::string& root, const source::SourceAction& action, const source::OperationSlots&) {
          return source::read_reference_document_value(source::read_reference_document_service().get(), root,
                                                       action.input_as<source::ReferenceLocator>()->file_name);
        },
        .filled = [](const source::SourceAction&, const source::OperationSlots&) {
          return static_cast<bool>(source::read_reference_document_service().get());
        },
    },
};
const source::SourceOperation kResolveWorkOperation{
    .rules = &kResolveWorkRules,
    .record = &source::kRecordCodec<source::ReferenceLocator>,
    .without_store = [](const std::string& root, const source::SourceAction& action) -> Result<json::Value> {
      const auto* locator = action.input_as<source::ReferenceLocator>();
      // An input of another type gives a null locator, which is turned into an error before it is
      // used.
      if (locator == nullptr) return fail(std::string(error_codes::kInvalidOperation));
      return json::Value(TRY(resolve_reference_work(root, locator->file_name)));
    },
};

void install_read_document(source::ReadReferenceDocument& read_document) {
  // Fills the slot only when it is empty, so a reader installed earlier stays in use.
  if (!read_document)
    read_document = [](const std::string& root,
                       const std::string& file_name) -> Result<std::optional<source::ReferenceDocument>> {
      // The works are listed anew for each read, so works added or removed since the last one are
      // taken into account.
      std::vector<ReferenceWork> works = TRY(list_reference_works(root));
      return read_reference_document(root, file_name, works);
    };
}

}  // namespace data::references
