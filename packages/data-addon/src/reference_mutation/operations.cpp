// The engine: each operation checks its input and the state on disk, stages its file changes
// through the caller's publication, brings the side records and the derived database rows in
// step, and answers its receipt. A soft refusal stages nothing; a DataError is undone by the
// caller, so no operation cleans up after itself.
#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include "base/clock.h"
#include "base/content_hash.h"
#include "base/data_error.h"
#include "base/ids.h"
#include "base/project_files.h"
#include "file_mutation/document_read.h"
#include "file_write/hash.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"
#include "formats/html_markdown.h"
#include "formats/text.h"
#include "publication/publication.h"
#include "reference_mutation/mutation.h"
#include "references/cleaning_source.h"
#include "reference_files/work_files.h"
#include "references/work_reads.h"
#include "references/catalog.h"
#include "references/chapter_spans_cache.h"
#include "references/reference_works.h"
#include "references/source_windows.h"
#include "session/family_registry.h"

namespace data::reference_mutation {
namespace {

namespace fs = std::filesystem;

// Checked before the patch reads any file or touches any row.
constexpr size_t kMaxPatchItems = 100000;
// Applies to the selection as sent, so a name or id given twice counts twice here although it is
// deleted once.
constexpr size_t kMaxDeleteTargets = 500;
constexpr std::string_view kUsageFileName = project_files::kReferenceUsageName;

// Holds references only and lives for one call of apply or clear_one_work. Staged file changes go
// through pub and row changes through db, so undoing an operation takes both.
struct Ctx {
  sqlite::Connection& db;
  const std::string& root;
  publication::Publication& pub;
};

json::Value ok_result() {
  json::Object o;
  o.insert("ok", json::Value(true));
  return json::Value(std::move(o));
}

json::Value ok_with(std::string_view key, json::Value value) {
  json::Object o;
  o.insert("ok", json::Value(true));
  o.insert(std::string(key), std::move(value));
  return json::Value(std::move(o));
}

std::string trimmed(std::string_view text) { return std::string(text::trim_white_space(text)); }

Result<std::string> references_folder(const std::string& root) {
  return resolve_project_relative_path(root, "references", true);
}

// A missing file is an empty optional and not an error, which lets each caller choose its answer:
// save and duplicate refuse softly with not_found, patch fails as a content conflict.
Result<std::optional<std::string>> read_text(const std::string& path) {
  auto file = TRY(file_mutation::read_document_file(path));
  if (!file) return std::optional<std::string>();
  return std::optional<std::string>(std::move(file->text));
}

// The listed works, read once for an operation that resolves many chapter names.
struct Works {
  // A snapshot from the moment it was filled. The checks below compare against it and do not list
  // the works again, which keeps loops over many names cheap.
  std::vector<references::ReferenceWork> list;
  // As ensure_reference_path_in_work.
  Result<void> check_owner(std::string_view work, std::string_view path) const {
    // The first segment is the work id. For the work "w1", "w2/a.md" gives reference_not_found if
    // w2 is listed and reference_work_not_found if it is not; a name without a slash belongs to no
    // work.
    size_t slash = path.find('/');
    if (slash == std::string_view::npos) return fail(std::string("reference_work_not_found"));
    std::string_view id = path.substr(0, slash);
    for (const references::ReferenceWork& w : list)
      if (w.source_work_id == id) {
        if (id != work) return fail(std::string("reference_not_found"));
        return {};
      }
    return fail(std::string("reference_work_not_found"));
  }
  // As reference_work::reference_file_path.
  Result<std::string> path_of(const std::string& root, std::string_view name) const {
    std::string relative = TRY(references::resolve_reference_work_dir(name, list));
    return resolve_project_relative_path(root, relative, true);
  }
};

// Whether a real folder is at the path (a file there is no folder; links are refused).
Result<bool> is_folder(const std::string& path) {
  if (!TRY(file_write::probe_path(path))) return false;
  std::error_code error;
  // symlink_status does not follow a link, so a link to a folder is not reported as a folder. When
  // the status cannot be read, the answer is false and not an error.
  return fs::is_directory(fs::symlink_status(path, error));
}

// Whether a regular chapter file is at the path.
Result<bool> is_file(const std::string& path) {
  if (!TRY(file_write::probe_path(path))) return false;
  std::error_code error;
  // A folder that bears a chapter's name answers false here, so a caller does not go on to delete
  // it as a file.
  return fs::is_regular_file(fs::symlink_status(path, error));
}

// Drops the chapter's candidate caches and its source windows; the identities that lost windows.
Result<std::vector<std::string>> drop_chapter_caches(Ctx& ctx, const std::string& work, const std::string& name) {
  // Acts on the database connection directly and not through the publication. The returned ids are
  // what the delete operations report as lost evidence.
  return cache::invalidate_chapter_caches(ctx.db, cache::ChapterInvalidation{work, name, false});
}

// ---- create, save, duplicate -----------------------------------------------------------

Result<Receipt> create(Ctx& ctx, Create in) {
  const std::string& work = in.source_work_id;
  // The ownership check works on a file path, so a placeholder name is appended to the volume:
  // "w1/vol" is tested as a file inside it. The placeholder itself is not written here.
  std::string probe = in.volume_path ? join_reference_path(*in.volume_path, kPlaceholderFileName)
                                     : std::string(kPlaceholderFileName);
  TRY(ensure_reference_path_in_work(ctx.root, work, probe));
  std::string folder;
  if (in.volume_path) {
    folder = TRY(reference_work::reference_file_path(ctx.root, *in.volume_path));
    // A volume has to exist already; create does not make one, and nothing has been staged at this
    // point.
    if (!TRY(is_folder(folder))) return Receipt::soft(work, "write_failed");
  } else {
    folder = TRY(references_folder(ctx.root));
    // The folder has to exist before the numbering below, because next_chapter_number_in_folder
    // fails on a folder it cannot open. It is made directly, not staged through the publication.
    TRY(file_write::create_private_dirs(folder, true));
  }
  // The fallback title is worked out even when the caller gives a title, so an error there fails
  // the call in both cases. A title of white space alone counts as not given.
  std::string base = in.default_title ? trimmed(*in.default_title) : std::string();
  if (base.empty()) base = "New chapter";
  std::string default_title = TRY(next_numbered_title(folder, base));
  std::string title = in.title ? trimmed(*in.title) : std::string();
  if (title.empty()) title = default_title;
  double number = TRY(next_chapter_number_in_folder(folder));
  std::string file = numbered_chapter_file_name(title, number);
  // Without a volume path the reference is the bare file name, as the file then lies directly in
  // the references folder.
  std::string name = in.volume_path ? join_reference_path(*in.volume_path, file) : file;
  std::string path = (fs::path(folder) / file).string();
  TRY(ctx.pub.write_file(path, "", true));
  json::Value entry = TRY(chapter_document_json(ctx.root, work, name, "", path, false));
  Receipt receipt = Receipt::make(work, ok_with("chapter", std::move(entry)), true);
  // The new chapter is empty and has no chapter it was copied from, hence the empty text and
  // std::nullopt; duplicate passes its source here instead.
  TRY(carry_cleaning_hash(ctx.root, work, name, "", std::nullopt, ctx.pub, receipt.warnings));
  return receipt;
}

Result<Receipt> save(Ctx& ctx, Save in) {
  const std::string& work = in.source_work_id;
  // Only a request with neither field is refused. An empty string is still content, and saving it
  // empties the chapter.
  if (!in.content && !in.content_html) return fail(std::string(error_codes::kInvalidRequest));
  std::string text = TRY(html_markdown::content_to_markdown(in.content, in.content_html));
  TRY(ensure_reference_path_in_work(ctx.root, work, in.file_name));
  std::string path = TRY(reference_work::reference_file_path(ctx.root, in.file_name));
  std::optional<std::string> on_disk = TRY(read_text(path));
  if (!on_disk) return Receipt::soft(work, "not_found");
  // The hash is taken from the text read just above, and the staged writes below name it as the
  // expected state, so a file that changes after this read is not silently overwritten.
  std::string disk_hash = sha256_hex(*on_disk);
  std::string new_hash = sha256_hex(text);
  // The caller's hash is optional. Without it the save replaces whatever text is on disk at this
  // moment; with it, a chapter edited since the caller loaded it answers save_conflict.
  if (in.expected_content_hash && *in.expected_content_hash != disk_hash) return Receipt::soft(work, "save_conflict");

  fs::path folder = fs::path(path).parent_path();
  std::string current_file = fs::path(path).filename().string();
  std::string current_title = references::title_from_file_name(in.file_name);
  std::string title = trimmed(in.title);
  if (title.empty()) title = current_title;
  std::string new_file = current_file;
  // An unchanged or blank title keeps the file name exactly as it is, even one without a number. A
  // changed title keeps the number: chapter 3 stays chapter 3 under its new name.
  if (title != current_title) {
    double number = chapter_number_of_file_name(current_file);
    // The literal is the answer of chapter_number_of_file_name for a name without a number. Such a
    // chapter gets the next number of its folder when it is retitled.
    if (number == 9007199254740991.0) number = TRY(next_chapter_number_in_folder(folder.string()));
    new_file = TRY(reindex_name_if_changed(folder.string(), current_file, title, number));
  }
  std::string new_name = sibling_reference_path(in.file_name, new_file);
  std::string new_path = (folder / new_file).string();
  // Decided by file name and not by title: if two titles lead to the same file name, the chapter
  // is rewritten in place.
  bool renamed = new_file != current_file;
  bool staged = true;
  // A rename is a new file plus a deletion of the old one, which is tied to the hash read earlier,
  // so an old file that has changed in the meantime is not removed.
  if (renamed) {
    TRY(ctx.pub.write_file(new_path, text, true));
    TRY(ctx.pub.delete_file_if_unchanged(path, disk_hash));
  } else if (new_hash == disk_hash) {
    // Same name and same text: the receipt says unchanged, and the early return below leaves side
    // records, windows and caches alone.
    staged = false;
  } else {
    TRY(ctx.pub.write_file_if_unchanged(path, text, disk_hash));
  }
  json::Value entry = TRY(chapter_document_json(ctx.root, work, new_name, text, new_path, true));
  Receipt receipt = Receipt::make(work, ok_with("chapter", std::move(entry)), staged);
  if (!staged) return receipt;
  receipt.invalidated_chapters.push_back({work, in.file_name});
  // Holds the text as it was before this save, under the old name, since the steps above have
  // already staged its replacement or deletion.
  TextMap texts{{in.file_name, *on_disk}};
  // Without a rename the move has the same name on both sides. It still goes to the side records
  // because the text changed, but it is not listed in the receipt's chapter_moves.
  TRY(update_side_records_for_moves(ctx.root, work, {ChapterMove{in.file_name, new_name}}, &texts, ctx.pub,
                                    receipt.warnings));
  if (renamed) {
    receipt.chapter_moves.push_back({in.file_name, new_name});
    // The same text under a new name: its windows still stand, under the new name.
    if (new_hash == disk_hash)
      TRY(source_index::rename_chapter_windows(ctx.db, work, {{in.file_name, new_name, disk_hash}}));
  }
  // Has to follow the window rename above. Dropping by the old name first would delete the very
  // windows that are to be carried over to the new name.
  TRY(drop_chapter_caches(ctx, work, in.file_name));
  return receipt;
}

Result<Receipt> duplicate(Ctx& ctx, Duplicate in) {
  const std::string& work = in.source_work_id;
  TRY(ensure_reference_path_in_work(ctx.root, work, in.file_name));
  std::string path = TRY(reference_work::reference_file_path(ctx.root, in.file_name));
  std::optional<std::string> text = TRY(read_text(path));
  if (!text) return Receipt::soft(work, "not_found");
  std::string folder = fs::path(path).parent_path().string();
  // The copy is numbered after the highest chapter of the folder, not next to its source: copying
  // chapter 2 of 5 gives chapter 6.
  double number = TRY(next_chapter_number_in_folder(folder));
  std::string title = references::title_from_file_name(in.file_name) + " " + in.title_suffix;
  // No current name is passed, because the copy has none: every file already in the folder counts
  // as taken.
  std::string file = TRY(reindex_name_if_changed(folder, std::nullopt, title, number));
  std::string name = sibling_reference_path(in.file_name, file);
  std::string new_path = (fs::path(folder) / file).string();
  TRY(ctx.pub.write_file(new_path, *text, true));
  // Clears the rows under the copy's name, not the source's, so that nothing kept from an earlier
  // chapter of that name is taken for the copy. The source keeps its caches.
  TRY(drop_chapter_caches(ctx, work, name));
  json::Value entry = TRY(chapter_document_json(ctx.root, work, name, *text, new_path, false));
  Receipt receipt = Receipt::make(work, ok_with("chapter", std::move(entry)), true);
  // Names the source chapter and its text, so the cleaning hash can be carried from there to the
  // copy.
  TRY(carry_cleaning_hash(ctx.root, work, name, *text, std::make_pair(in.file_name, *text), ctx.pub,
                          receipt.warnings));
  return receipt;
}

// ---- delete ----------------------------------------------------------------------------------

// Removes the receipt entries of the named chapters from record[key]["chapterHashes"].
bool drop_cleaning_chapter_hashes(json::Value& record, std::string_view key, std::string_view prefix,
                                  const std::unordered_set<std::string>& names) {
  // Each step yields null when a level is missing or has another type, so a record without a
  // receipt answers false and is left as it is.
  json::Object* o = record.as_object();
  json::Value* receipt = o ? o->find(key) : nullptr;
  json::Object* fields = receipt ? receipt->as_object() : nullptr;
  json::Value* hashes = fields ? fields->find("chapterHashes") : nullptr;
  json::Object* map = hashes ? hashes->as_object() : nullptr;
  if (map == nullptr) return false;
  // Keys are gathered first and removed afterwards, because removing from the map while walking it
  // would disturb the loop. They are relative to the work: with prefix "w1", the key "vol/a.md"
  // stands for "w1/vol/a.md".
  std::vector<std::string> gone;
  for (const auto& m : *map)
    if (names.contains(std::string(prefix) + "/" + m.key)) gone.push_back(m.key);
  for (const std::string& k : gone) map->shift_remove(k);
  // Tells the caller whether the record has to be published again; an untouched record is not
  // rewritten.
  return !gone.empty();
}

// Settles every soft refusal before the first change is staged, so a refused request leaves files
// and rows untouched. After that it stages the catalog, the usage file and then the chapters one
// by one.
Result<Receipt> remove_chapters(Ctx& ctx, Delete in) {
  const std::string& work = in.source_work_id;
  fs::path folder = TRY(reference_work::require_work(ctx.root, work));
  fs::path catalog_path = folder / std::string(catalog::kCatalogFileName);
  std::optional<json::Value> catalog = TRY(read_optional_json_file(catalog_path.string()));
  // A work without a catalog can still have files deleted. A catalog that exists but does not
  // validate stops the deletion, as its entries could not be filtered reliably.
  if (catalog && !catalog::validate_catalog(*catalog)) return Receipt::soft(work, "write_failed");

  auto* by_files = std::get_if<DeleteFiles>(&in.selection.value);
  auto* by_catalog = std::get_if<DeleteCatalog>(&in.selection.value);
  // The selection holds one of the two alternatives, so exactly one pointer is set, and the code
  // below relies on that when it tests just one of them.
  size_t count = by_files ? by_files->file_names.size() : by_catalog->chapter_ids.size();
  if (count == 0 || count > kMaxDeleteTargets) return Receipt::soft(work, "reference_invalid_delete_target");

  if (by_catalog) {
    if (!catalog) return Receipt::soft(work, "not_found");
    // The hash ties the chosen ids to the catalog the caller saw; a catalog changed since then
    // answers catalog_conflict.
    if (by_catalog->expected_catalog_hash &&
        TRY(content_hash_of_json(*catalog)) != *by_catalog->expected_catalog_hash)
      return Receipt::soft(work, "catalog_conflict");
  } else if (by_files->expected_content_hash) {
    json::Value snapshot = TRY(reference_work::management_snapshot(ctx.root, work, "en"));
    const json::Value* hash = snapshot.get("contentHash");
    // A snapshot without a text hash counts as a conflict too: the deletion goes on only when the
    // match is proven.
    if (!hash || !hash->as_string() || *hash->as_string() != *by_files->expected_content_hash)
      return Receipt::soft(work, "reference_content_conflict");
  }

  // Targets, each once, in the order given.
  std::vector<std::string> targets;
  // target_set finds repeats and serves the lookups below, while targets keeps the order.
  // selected_ids stays empty when the caller selects by file.
  std::unordered_set<std::string> target_set, selected_ids;
  std::vector<std::string> names;
  if (by_catalog) {
    for (const std::string& id : by_catalog->chapter_ids) {
      const json::Value* found = nullptr;
      if (const json::Array* chapters = catalog->get("chapters") ? catalog->get("chapters")->as_array() : nullptr)
        for (const json::Value& entry : *chapters)
          if (const json::Value* eid = entry.get("id"); eid && eid->as_string() && *eid->as_string() == id) {
            found = &entry;
            break;
          }
      const json::Value* file = found ? found->get("fileName") : nullptr;
      // One unknown id, or one entry without a file name, refuses the whole selection; there is no
      // partial deletion.
      if (!file || !file->as_string()) return Receipt::soft(work, "not_found");
      selected_ids.insert(id);
      names.push_back(*file->as_string());
    }
  } else {
    names = by_files->file_names;
  }
  Works works{TRY(references::list_reference_works(ctx.root))};
  for (const std::string& name : names) {
    // The length test comes first because name[work.size()] would otherwise read past the end. The
    // slash after the id keeps "w10/a.md" from passing as a chapter of "w1".
    bool owned = name.size() > work.size() && name.starts_with(work) && name[work.size()] == '/' &&
                 references::is_safe_relative_path(name) && is_markdown_file_name(name);
    if (owned) owned = works.check_owner(work, name).has_value();
    // Only a selection by file requires the file to exist. A catalog entry may name a chapter that
    // is not on disk, and then just its entry and its rows are removed.
    if (owned && by_files) {
      auto path = works.path_of(ctx.root, name);
      owned = path.has_value();
      if (owned) owned = TRY(is_file(*path));
    }
    if (!owned) return Receipt::soft(work, "not_found");
    if (target_set.insert(name).second) targets.push_back(name);
  }

  size_t removed_entries = 0;
  if (catalog) {
    bool changed = false;
    if (json::Value* chapters = catalog->as_object()->find("chapters"); chapters && chapters->as_array()) {
      json::Array& list = *chapters->as_array();
      size_t before = list.size();
      std::erase_if(list, [&](const json::Value& entry) {
        return !keep_catalog_chapter(selected_ids, true, target_set, entry);
      });
      // Can exceed the number of targets, since several catalog entries may fall to the same file
      // name.
      removed_entries = before - list.size();
      changed = removed_entries > 0;
    }
    // The call stands left of || on purpose: with changed first, a removed entry would
    // short-circuit the expression and the cleaning hashes of the deleted chapters would stay
    // behind.
    changed = drop_cleaning_chapter_hashes(*catalog, "cleaning", work, target_set) || changed;
    if (changed) {
      // Written only after a real change, so a deletion that does not concern the catalog leaves
      // its time and its hash as they were.
      catalog->as_object()->insert("updatedAt", json::Value(now_unix_ms()));
      TRY(publish_json_file(ctx.pub, catalog_path, *catalog));
    }
  }
  fs::path usage_path = folder / std::string(kUsageFileName);
  if (std::optional<json::Value> usage = TRY(read_optional_json_file(usage_path.string()));
      usage && drop_cleaning_chapter_hashes(*usage, "localCleaningReceipt", work, target_set))
    TRY(publish_json_file(ctx.pub, usage_path, *usage));

  Receipt receipt = Receipt::make(work, ok_result(), true);
  uint64_t deleted = 0;
  for (const std::string& name : targets) {
    std::string path = TRY(works.path_of(ctx.root, name));
    // Asked again because targets taken from the catalog were not checked for a file. Missing ones
    // are not counted as deleted, but their caches are still dropped below.
    if (TRY(is_file(path))) {
      TRY(ctx.pub.delete_file(path));
      ++deleted;
    }
    for (std::string& id : TRY(drop_chapter_caches(ctx, work, name))) receipt.lost_evidence.push_back(std::move(id));
    receipt.removed_file_names.push_back(name);
  }
  json::Object result;
  result.insert("ok", json::Value(true));
  // The larger of the two counts covers both directions: one file without a catalog entry gives
  // max(1, 0) = 1, two files with three entries give max(2, 3) = 3.
  result.insert("affectedChapterCount", json::Value(static_cast<uint64_t>(std::max(targets.size(), removed_entries))));
  result.insert("deletedFileCount", json::Value(deleted));
  // Computed from the catalog in memory after the edits, so a caller can send it as the expected
  // hash of its next deletion. It is null for a work without a catalog.
  result.insert("catalogHash", catalog ? json::Value(TRY(content_hash_of_json(*catalog))) : json::Value());
  receipt.result = json::Value(std::move(result));
  return receipt;
}

// ---- volumes ---------------------------------------------------------------------------------

Result<Receipt> create_volume(Ctx& ctx, CreateVolume in) {
  const std::string& work = in.source_work_id;
  auto cleaned = validate_volume_name(in.name);
  // The refusal code of the name check becomes the soft code of the receipt as it stands: "empty"
  // or "invalid".
  if (auto* code = std::get_if<std::string_view>(&cleaned)) return Receipt::soft(work, *code);
  const std::string& name = std::get<std::string>(cleaned);
  std::string probe = in.parent_volume_path ? join_reference_path(*in.parent_volume_path, kPlaceholderFileName)
                                            : std::string(kPlaceholderFileName);
  TRY(ensure_reference_path_in_work(ctx.root, work, probe));
  std::string parent;
  if (in.parent_volume_path) {
    parent = TRY(reference_work::reference_file_path(ctx.root, *in.parent_volume_path));
    if (!TRY(is_folder(parent))) return Receipt::soft(work, "not_found");
  } else {
    parent = TRY(references_folder(ctx.root));
    TRY(file_write::create_private_dirs(parent, true));
  }
  fs::path target = fs::path(parent) / name;
  if (TRY(is_folder(target.string()))) return Receipt::soft(work, "exists");
  TRY(ctx.pub.create_directory(target));
  // Answers the cleaned name, which may differ from the one asked for: " Part 1 " is created and
  // reported as "Part 1".
  return Receipt::make(work, ok_with("name", json::Value(name)), true);
}

// The volume's folder, or a soft code: "not_found" when it is no folder. `top` tells whether the
// path names the work's own folder.
struct Volume {
  std::string path;
  std::string reference;  // the trimmed volume path
  bool top = false;
};
Result<std::variant<Volume, std::string_view>> resolve_volume(Ctx& ctx, const std::string& work,
                                                              std::string_view volume_path) {
  Volume v;
  v.reference = trimmed(volume_path);
  // Ownership is tested before the path is resolved and looked up, so a volume of another work
  // ends in an error and not in not_found.
  TRY(ensure_reference_path_in_work(ctx.root, work, join_reference_path(v.reference, kPlaceholderFileName)));
  v.path = TRY(reference_work::reference_file_path(ctx.root, v.reference));
  if (!TRY(is_folder(v.path))) return std::variant<Volume, std::string_view>(std::string_view("not_found"));
  fs::path top = TRY(reference_work::require_work(ctx.root, work));
  std::error_code error;
  // The comparison of names settles the plain case. fs::equivalent also recognises the work's
  // folder when the path is spelled differently but leads to the same place.
  v.top = v.reference == work || fs::equivalent(top, v.path, error);
  return std::variant<Volume, std::string_view>(std::move(v));
}

Result<Receipt> rename_volume(Ctx& ctx, RenameVolume in) {
  const std::string& work = in.source_work_id;
  auto cleaned = validate_volume_name(in.new_last_segment);
  if (auto* code = std::get_if<std::string_view>(&cleaned)) return Receipt::soft(work, *code);
  const std::string& name = std::get<std::string>(cleaned);
  auto resolved = TRY(resolve_volume(ctx, work, in.volume_path));
  if (auto* code = std::get_if<std::string_view>(&resolved)) return Receipt::soft(work, *code);
  const Volume& volume = std::get<Volume>(resolved);
  // The work's own folder is named after the work's title; it is no volume to rename.
  if (volume.top) return Receipt::soft(work, "not_found");
  fs::path folder(volume.path);
  // Must precede the probe below, which would find the volume's own folder under that name and
  // answer "exists".
  if (folder.filename().string() == name) return Receipt::make(work, ok_result(), false);
  fs::path target = folder.parent_path() / name;
  // Looks for an entry of either kind, so a plain file with the new name blocks the rename as
  // well.
  if (TRY(file_write::probe_path(target.string()))) return Receipt::soft(work, "exists");
  std::string new_reference = sibling_reference_path(volume.reference, name);
  std::vector<std::string> files;
  // The files are listed while the folder still has its old path; after the rename there would be
  // nothing to walk there.
  TRY(collect_chapter_files(folder, "", files));
  TRY(ctx.pub.rename_path(folder, target, true, std::nullopt));
  Receipt receipt = Receipt::make(work, ok_result(), true);
  std::vector<source_index::ChapterRename> renames;
  for (const std::string& file : files) {
    // The part below the volume stays the same: with "w1/old" renamed to "new",
    // "w1/old/sub/001-a.md" moves to "w1/new/sub/001-a.md".
    ChapterMove move{join_reference_path(volume.reference, file), join_reference_path(new_reference, file)};
    // Filled before the move is handed to the receipt, because std::move leaves its strings
    // unspecified. No content hash is given, since the renamed files are not read here.
    renames.push_back({move.from, move.to, std::nullopt});
    receipt.chapter_moves.push_back(std::move(move));
  }
  // The texts are passed as null because a rename leaves them unchanged. The windows are then
  // carried to the new names and the chapter caches are not dropped.
  TRY(update_side_records_for_moves(ctx.root, work, receipt.chapter_moves, nullptr, ctx.pub, receipt.warnings));
  TRY(source_index::rename_chapter_windows(ctx.db, work, renames));
  return receipt;
}

Result<Receipt> delete_volume(Ctx& ctx, DeleteVolume in) {
  const std::string& work = in.source_work_id;
  auto resolved = TRY(resolve_volume(ctx, work, in.volume_path));
  if (auto* code = std::get_if<std::string_view>(&resolved)) return Receipt::soft(work, *code);
  const Volume& volume = std::get<Volume>(resolved);
  // A whole work goes only through the work deletion, which also clears its database rows and
  // vectors; this operation removes volumes inside it.
  if (volume.top) return Receipt::soft(work, "reference_invalid_delete_target");
  fs::path folder(volume.path);
  std::vector<std::string> files;
  // Listed before the folder is moved aside, since the loop below needs the names to drop rows and
  // fill the receipt.
  TRY(collect_chapter_files(folder, "", files));
  // Comes before hashing, so that the hash covers a tree already checked to hold regular entries.
  TRY(file_write::ensure_tree_regular(folder.string()));
  std::string hash = TRY(file_write::hash_path_tree(folder.string()));
  // A sibling of the volume, so the move stays within the same parent folder; the fresh id keeps
  // it apart from any other entry there.
  fs::path aside = folder.parent_path() / (".reference-mutation-" + new_uuid_v4());
  // Moved aside with its hash: the publication's commit removes it, a rollback moves it back.
  TRY(ctx.pub.rename_path(folder, aside, true, hash));
  Receipt receipt = Receipt::make(work, ok_result(), true);
  for (const std::string& file : files) {
    std::string name = join_reference_path(volume.reference, file);
    for (std::string& id : TRY(drop_chapter_caches(ctx, work, name))) receipt.lost_evidence.push_back(std::move(id));
    receipt.removed_file_names.push_back(std::move(name));
  }
  return receipt;
}

// ---- clear -----------------------------------------------------------------------------------

// The catalog a work keeps when its source is kept; none when the catalog lacks what it needs.
std::optional<json::Value> fresh_catalog_for_kept_source(const std::optional<json::Value>& catalog) {
  if (!catalog) return std::nullopt;
  const json::Value* url = catalog->get("sourceUrl");
  const json::Value* mode = catalog->get("downloadMode");
  const json::Value* created = catalog->get("createdAt");
  // The address and mode must be strings and the creation time an unsigned integer. If one is
  // missing or of another type, no catalog is kept at all, not a partial one.
  if (!url || !url->as_string() || !mode || !mode->as_string() || !created || !created->as_u64()) return std::nullopt;
  json::Object o;
  o.insert("sourceUrl", *url);
  o.insert("downloadMode", *mode);
  o.insert("discoveryStatus", json::Value("generating"));
  o.insert("createdAt", json::Value(*created->as_u64()));
  o.insert("updatedAt", json::Value(now_unix_ms()));
  // The chapter list starts empty because the chapters are being cleared, while the source fields
  // and createdAt are carried over from the old catalog.
  o.insert("chapters", json::Value::array());
  if (const json::Value* title = catalog->get("title"); title && title->as_string()) o.insert("title", *title);
  return json::Value(std::move(o));
}

// The old catalog is read first, then the files are moved to a stage, then the kept catalog and a
// new usage file are written. The receipt names chapters only, although other files are moved too.
Result<Receipt> clear_work(Ctx& ctx, const std::string& work, bool keep_source) {
  json::Object counted;
  counted.insert("ok", json::Value(true));
  counted.insert("cleared", json::Value(uint64_t{0}));
  Receipt receipt = Receipt::make(work, json::Value(std::move(counted)), false);
  fs::path folder = TRY(reference_work::require_work(ctx.root, work));
  // Runs before the folder is looked at, so a work whose folder is gone still loses its candidate
  // rows; the receipt then says unchanged with zero cleared.
  TRY(reference_cache::clear_candidate_tables(ctx.db, work));
  std::error_code error;
  fs::file_status status = fs::symlink_status(folder, error);
  // A folder that does not exist is no failure here and is answered just below; another error,
  // such as a denied access, ends the operation.
  if (error && error != std::errc::no_such_file_or_directory)
    return fail(DataError::from_io_error(error_codes::kIoFailed, error));
  if (!fs::exists(status)) return receipt;
  TRY(file_write::create_private_dirs(folder.string(), false));

  std::optional<json::Value> fresh;
  // Read while the old catalog is still in place. The result is held in memory and published after
  // the moves.
  if (keep_source)
    fresh = fresh_catalog_for_kept_source(
        TRY(read_optional_json_file((folder / std::string(catalog::kCatalogFileName)).string())));
  std::vector<std::string> files, folders;
  TRY(collect_work_entries(folder, "", files, folders));
  fs::path imported = folder / project_files::kImportedFilesFolderName;
  bool has_imported = TRY(directory_exists(imported.string()));
  if (has_imported) TRY(file_write::ensure_tree_regular(imported.string()));

  if (!files.empty()) {
    fs::path stage = folder / (".reference-clear-" + new_uuid_v4());
    TRY(ctx.pub.create_directory(stage));
    // Every move journalled by one append and one flush (a work of thousands of chapters is
    // cleared before each re-import). Each file moves with its hash: the commit removes it from
    // the stage, a rollback or the recovery moves it back.
    publication::PublicationBatch moves;
    for (size_t i = 0; i < files.size(); ++i) {
      fs::path from = folder / files[i];
      // No hash means that the file vanished between the listing and this point, so the clear
      // stops and does not journal a move that cannot happen.
      std::optional<std::string> hash = TRY(file_write::file_sha256_hex(from.string()));
      if (!hash) return fail(std::string("project_source_changed"));
      // The index serves as the name in the stage because file names may repeat across volumes:
      // "vol1/001-a.md" and "vol2/001-a.md" become "0" and "1" and do not collide.
      moves.rename_path(from, stage / std::to_string(i), false, std::move(*hash));
      // Other files move as well but are not reported, so the final count is one of chapters:
      // three chapters and a catalog give cleared 3.
      if (is_markdown_file_name(files[i])) receipt.removed_file_names.push_back(join_reference_path(work, files[i]));
    }
    if (has_imported) {
      std::string hash = TRY(file_write::hash_path_tree(imported.string()));
      moves.rename_path(imported, stage / project_files::kImportedFilesFolderName, true, std::move(hash));
    }
    TRY(ctx.pub.apply(std::move(moves)));
    // Scheduled after the moves, as the stage is only empty once the commit has removed the files
    // moved into it.
    TRY(ctx.pub.schedule_empty_directory_removal(stage));
    receipt.changed = true;
  }
  if (fresh) {
    // Comes after the batch, so that the new catalog does not stand at a path from which the old
    // one is still to be moved.
    TRY(publish_json_file(ctx.pub, folder / std::string(catalog::kCatalogFileName), *fresh));
    receipt.changed = true;
  }
  json::Object usage;
  usage.insert("breakdownModelCalls", json::Value(uint64_t{0}));
  // The usage file is replaced as a whole, even if the folder held no files, so a cleaning receipt
  // stored in the old one does not survive.
  TRY(publish_json_file(ctx.pub, folder / std::string(kUsageFileName), json::Value(std::move(usage))));
  // Emptied folders go at the commit, inner ones first; one that still holds something stays.
  for (const std::string& sub : folders) TRY(ctx.pub.schedule_empty_directory_removal(folder / sub));
  // The count set at the start was zero. The key is written again now that the list of removed
  // chapters is complete.
  receipt.result.as_object()->insert("cleared", json::Value(static_cast<uint64_t>(receipt.removed_file_names.size())));
  return receipt;
}

Result<Receipt> clear(Ctx& ctx, Clear in) {
  if (in.source_work_id) return clear_work(ctx, *in.source_work_id, in.keep_source);
  Receipt total = Receipt::make(std::nullopt, json::Value(), false);
  // The works are cleared one after another under the same publication. An error in one ends the
  // whole call and leaves the undoing of the earlier ones to the caller.
  for (const references::ReferenceWork& work : TRY(references::list_reference_works(ctx.root))) {
    // Only the changed flag and the removed names are merged; the single count in each receipt is
    // dropped, and the total is counted anew from the merged names.
    Receipt one = TRY(clear_work(ctx, work.source_work_id, in.keep_source));
    total.changed = total.changed || one.changed;
    for (std::string& name : one.removed_file_names) total.removed_file_names.push_back(std::move(name));
  }
  json::Object result;
  result.insert("ok", json::Value(true));
  result.insert("cleared", json::Value(static_cast<uint64_t>(total.removed_file_names.size())));
  total.result = json::Value(std::move(result));
  return total;
}

// ---- patch -----------------------------------------------------------------------------------

DataError patch_invalid_error() { return DataError(std::string("reference_patch_invalid")); }

// Conflicts and invalid input are errors here, not soft receipts, so a patch takes effect as a
// whole or is undone by the caller. An empty item list is valid and answers an empty chapters
// array.
Result<Receipt> patch(Ctx& ctx, Patch in) {
  if (in.items.size() > kMaxPatchItems) return fail(patch_invalid_error());
  // With a cleaning source the patch is bound to one work: the locale is needed to load that work
  // again, and an item of another work would not be covered by the snapshot.
  if (in.cleaning_source) {
    if (!in.cleaning_locale) return fail(patch_invalid_error());
    const json::Value* source_work = in.cleaning_source->get("sourceWorkId");
    if (!source_work || !source_work->as_string()) return fail(patch_invalid_error());
    for (const PatchChapter& item : in.items)
      if (item.source_work_id != *source_work->as_string()) return fail(patch_invalid_error());
    // The caller computed its edits from this snapshot: the work must still be exactly that.
    std::optional<reference_cleaning::CleaningSource> now =
        TRY(reference_cleaning::load_work_for_cleaning(ctx.root, *source_work->as_string(), *in.cleaning_locale));
    if (!now || reference_cleaning::serialize_chapter_hash_snapshot(*now) != *in.cleaning_source)
      return fail(std::string("reference_content_conflict"));
  }
  // First pass: each item is checked and read before the first change. A stale hash in the last
  // item thus stops the patch while nothing is staged.
  std::unordered_set<std::string> seen;
  std::vector<std::pair<std::string, std::string>> read;  // path, text
  read.reserve(in.items.size());
  Works works;
  if (!in.items.empty()) works.list = TRY(references::list_reference_works(ctx.root));
  for (const PatchChapter& item : in.items) {
    // A repeated chapter is refused, not merged, because both edits would rest on the same earlier
    // text and the second would not know of the first.
    if (!seen.insert(item.file_name).second) return fail(patch_invalid_error());
    TRY(works.check_owner(item.source_work_id, item.file_name));
    std::string path = TRY(works.path_of(ctx.root, item.file_name));
    std::optional<std::string> text = TRY(read_text(path));
    // A missing file is treated like a changed one: in both cases the caller's edit rests on a
    // text that is no longer there.
    if (!text || sha256_hex(*text) != item.expected_content_hash)
      return fail(std::string("reference_content_conflict"));
    read.emplace_back(std::move(path), std::move(*text));
  }
  Receipt receipt = Receipt::make(std::nullopt, json::Value(), false);
  json::Array chapters;
  for (size_t i = 0; i < in.items.size(); ++i) {
    const PatchChapter& item = in.items[i];
    // The text from the first pass, at the same index as its item. It serves below as the old
    // state, both for the comparison and for the expected hash of the write.
    const auto& [path, text] = read[i];
    // Done for each item, also when its content turns out equal to the file. The ids are reported
    // per chapter as identityIds in the result.
    std::vector<std::string> identities = TRY(drop_chapter_caches(ctx, item.source_work_id, item.file_name));
    // Absent content means deletion, while an empty string is a rewrite to an empty chapter. The
    // deletion goes through remove_chapters, so the catalog and the usage file are cleaned as
    // well.
    if (!item.content) {
      Receipt nested = TRY(remove_chapters(ctx, Delete{item.source_work_id, {DeleteFiles{{item.file_name}, {}}}}));
      const json::Value* ok = nested.result.get("ok");
      // TRY above lets a soft refusal pass as a success, so it is turned into an error here;
      // otherwise the patch would report a chapter as removed that still exists.
      if (!ok || ok->as_bool() != std::optional<bool>(true)) return fail(std::string("reference_write_failed"));
      receipt.removed_file_names.push_back(item.file_name);
      receipt.invalidated_chapters.push_back({item.source_work_id, item.file_name});
      receipt.changed = true;
    } else if (*item.content != text) {
      // The write expects the text read in the first pass, so a change made to the file between
      // the two passes is not overwritten.
      TRY(ctx.pub.write_file_if_unchanged(path, *item.content, sha256_hex(text)));
      receipt.invalidated_chapters.push_back({item.source_work_id, item.file_name});
      receipt.changed = true;
    }
    if (in.update_side_records) {
      TextMap texts{{item.file_name, text}};
      // Both sides of the move carry the same name, since a patch changes texts and not names. The
      // map holds the text from before the patch.
      TRY(update_side_records_for_moves(ctx.root, item.source_work_id, {ChapterMove{item.file_name, item.file_name}},
                                        &texts, ctx.pub, receipt.warnings));
    }
    json::Object entry;
    entry.insert("sourceWorkId", json::Value(item.source_work_id));
    entry.insert("fileName", json::Value(item.file_name));
    json::Array ids;
    for (std::string& id : identities) ids.push_back(json::Value(std::move(id)));
    entry.insert("identityIds", json::Value(std::move(ids)));
    chapters.push_back(json::Value(std::move(entry)));
  }
  receipt.result = ok_with("chapters", json::Value(std::move(chapters)));
  if (in.cleaning_source) {
    // The work as it stands once the rewrites are staged, for the caller's next receipt.
    const std::string& work = *in.cleaning_source->get("sourceWorkId")->as_string();
    std::optional<reference_cleaning::CleaningSource> after =
        TRY(reference_cleaning::load_work_for_cleaning(ctx.root, work, *in.cleaning_locale));
    // If the work can no longer be loaded, the field is set to null and not left out, so the
    // caller can tell this from a patch without a cleaning source.
    receipt.cleaning_source = after ? reference_cleaning::serialize_chapter_hash_snapshot(*after) : json::Value();
  }
  return receipt;
}

}  // namespace

// Clears one work inside a publication that the caller already holds, without building an Action.
// It is the same path that clear takes for a single work.
Result<Receipt> clear_one_work(sqlite::Connection& connection, const std::string& root, const std::string& work,
                               bool keep_source, publication::Publication& pub) {
  Ctx ctx{connection, root, pub};
  return clear_work(ctx, work, keep_source);
}

Result<Receipt> apply(sqlite::Connection& connection, const std::string& root, Action action,
                      publication::Publication& pub) {
  Ctx ctx{connection, root, pub};
  // The action is moved into the visit, so each operation owns its input and may take strings out
  // of it.
  return std::visit(
      [&](auto&& in) -> Result<Receipt> {
        using T = std::decay_t<decltype(in)>;
        // The last branch is a plain else for DeleteVolume, so a new action type needs a branch of
        // its own before it. replace_chapters and split_chapter take the plain arguments because
        // Ctx is private to this file.
        if constexpr (std::is_same_v<T, Clear>) return clear(ctx, std::move(in));
        else if constexpr (std::is_same_v<T, ReplaceChapters>) return replace_chapters(connection, root, std::move(in), pub);
        else if constexpr (std::is_same_v<T, Patch>) return patch(ctx, std::move(in));
        else if constexpr (std::is_same_v<T, Split>) return split_chapter(connection, root, std::move(in), pub);
        else if constexpr (std::is_same_v<T, Create>) return create(ctx, std::move(in));
        else if constexpr (std::is_same_v<T, Save>) return save(ctx, std::move(in));
        else if constexpr (std::is_same_v<T, Delete>) return remove_chapters(ctx, std::move(in));
        else if constexpr (std::is_same_v<T, Duplicate>) return duplicate(ctx, std::move(in));
        else if constexpr (std::is_same_v<T, CreateVolume>) return create_volume(ctx, std::move(in));
        else if constexpr (std::is_same_v<T, RenameVolume>) return rename_volume(ctx, std::move(in));
        else return delete_volume(ctx, std::move(in));
      },
      std::move(action));
}

}  // namespace data::reference_mutation
