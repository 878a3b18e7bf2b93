// Rewriting many chapters of a work at once: replacing every chapter by a new ordered list (the
// way an import reaches a work, with the staged source files moved into the work), and splitting
// one chapter into several with the later chapters renumbered. Both stage their files through
// the caller's publication, the many files of one step as one batch journalled with one flush.
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include "base/clock.h"
#include "base/content_hash.h"
#include "base/data_error.h"
#include "base/failpoint.h"
#include "base/project_files.h"
#include "base/utf8.h"
#include "file_mutation/document_read.h"
#include "file_write/probe.h"
#include "formats/text.h"
#include "publication/publication.h"
#include "reference_mutation/mutation.h"
#include "reference_files/work_files.h"
#include "references/work_reads.h"
#include "references/chapter_spans_cache.h"
#include "references/reference_import.h"
#include "references/reference_works.h"
#include "references/source_windows.h"
#include "sqlite/sqlite.h"

namespace data::reference_mutation {
namespace {

namespace fs = std::filesystem;

// Bounds the chapters of one import and also each single entry of source_chapter_counts, so the
// sum of those entries stays far below the uint64_t range.
constexpr size_t kMaxChapters = 100000;
constexpr size_t kMaxSegments = 100000;
// Marks a file name without a chapter number: split_chapter compares the result of
// chapter_number_of_file_name with it, and must do so before any arithmetic or ordering, since as
// a plain number it would count as later than every real chapter.
constexpr double kNoNumber = 9007199254740991.0;

DataError import_invalid() { return DataError(std::string("reference_import_invalid")); }
DataError content_conflict() { return DataError(std::string("reference_content_conflict")); }

// The text of a chapter given in the request; a staged chapter is resolved by the caller.
enum class Source { Markdown, Html, Staged };
// Exactly one of the three text fields may be set; none or two of them is refused. The plain_text
// flag is accepted only together with html, and a staged chapter only when the request carries a
// guard, so the Staged case in chapter_texts can dereference staged_guard without checking it.
Result<Source> source_of(const ImportChapter& chapter, bool guarded) {
  int given = int(chapter.markdown.has_value()) + int(chapter.html.has_value()) + int(chapter.staged_file_id.has_value());
  if (given != 1) return fail(import_invalid());
  if (chapter.plain_text && !chapter.html) return fail(import_invalid());
  if (chapter.markdown) return Source::Markdown;
  if (chapter.html) return Source::Html;
  if (!guarded) return fail(import_invalid());
  return Source::Staged;
}

// The staging folder as the guard saw it: the manifest's hash, its file list and every staged
// Markdown text, and the work's content when the import expects one.
Result<void> verify_guard(const std::string& root, const ReplaceChapters& in) {
  const Guard& guard = *in.staged_guard;
  reference_import::StagedManifest staged =
      TRY(reference_import::read_live_import_manifest(root, guard.import_id, in.source_work_id));
  // The sizes must agree before the loop, because it walks both lists with one index. The later
  // use of source_chapter_counts relies on this too: the counts are sized by the guard's list but
  // indexed by the position in the manifest.
  if (staged.manifest_hash != guard.manifest_hash || staged.manifest.files.size() != guard.files.size())
    return fail(content_conflict());
  // Files are compared position by position, so the same files in another order are a conflict as
  // well. A file whose parsing is still pending is refused before its draft is read.
  for (size_t i = 0; i < guard.files.size(); ++i) {
    const reference_import::FileMeta& file = staged.manifest.files[i];
    if (file.parse_pending() || file.file_id != guard.files[i].file_id) return fail(content_conflict());
    std::string text = TRY(reference_import::read_import_draft(root, guard.import_id, file));
    if (sha256_hex(text) != guard.files[i].content_hash) return fail(content_conflict());
  }
  // Checked only when the manifest recorded a hash. A snapshot without a text "contentHash" counts
  // as a conflict, not as a match.
  if (const auto& expected = staged.manifest.expected_content_hash) {
    json::Value snapshot = TRY(reference_work::management_snapshot(root, in.source_work_id, in.locale));
    const json::Value* hash = snapshot.get("contentHash");
    if (!hash || !hash->as_string() || *hash->as_string() != *expected) return fail(content_conflict());
  }
  return {};
}

// The texts of the chapters in input order.
Result<std::vector<std::string>> chapter_texts(const std::string& root, const ReplaceChapters& in) {
  std::vector<std::string> texts;
  texts.reserve(in.chapters.size());
  std::optional<reference_import::Manifest> manifest;
  // Several chapters may name the same staged file; the draft is then read and hashed once and its
  // text copied from here for the others.
  std::unordered_map<std::string, std::string> staged_texts;  // file id -> verified text
  for (const ImportChapter& chapter : in.chapters) {
    switch (TRY(source_of(chapter, in.staged_guard.has_value()))) {
      case Source::Markdown:
        texts.push_back(*chapter.markdown);
        break;
      case Source::Html:
        texts.push_back(TRY(reference_import::plain_text_from_html(*chapter.html, chapter.plain_text)));
        break;
      case Source::Staged: {
        const Guard& guard = *in.staged_guard;
        const std::string& id = *chapter.staged_file_id;
        if (auto known = staged_texts.find(id); known != staged_texts.end()) {
          texts.push_back(known->second);
          break;
        }
        // The manifest is loaded at the first staged chapter, so an import made up of Markdown and
        // HTML only never reads it.
        if (!manifest) {
          auto read = TRY(reference_import::read_import_manifest(root, guard.import_id, reference_import::Which::Manifest));
          if (!read) return fail(reference_import::expired_error());
          manifest = std::move(read->manifest);
        }
        // An id that the guard does not list is a malformed request, while an id that the guard
        // lists but the manifest lacks, or still has as pending, is a conflict.
        auto entry = std::ranges::find(guard.files, id, &FileGuard::file_id);
        if (entry == guard.files.end()) return fail(import_invalid());
        auto file = std::ranges::find_if(manifest->files, [&](const reference_import::FileMeta& f) {
          return f.file_id == id && !f.parse_pending();
        });
        if (file == manifest->files.end()) return fail(content_conflict());
        std::string text = TRY(reference_import::read_import_draft(root, guard.import_id, *file));
        // Hashes the draft again although verify_guard did so earlier: this is a separate read,
        // and this text is the one that gets written into the work.
        if (sha256_hex(text) != entry->content_hash) return fail(content_conflict());
        // The copy into texts has to come first, because the next statement moves the string into
        // the map.
        texts.push_back(text);
        staged_texts.emplace(id, std::move(text));
        break;
      }
    }
  }
  return texts;
}

std::string error_text(const DataError& error) {
  return error.message ? error.error_code + ":" + *error.message : error.error_code;
}

Result<void> exec(sqlite::Connection& db, const std::string& sql) {
  if (auto done = db.exec(sql); !done) return fail(sqlite::to_data_error(done.error()));
  return {};
}

// Prepares the chapter's span cache inside a savepoint; a failure is a warning, its rows undone.
Result<void> prepare_spans(sqlite::Connection& db, const std::string& work, const std::string& name,
                           const std::string& text, std::vector<std::string>& warnings) {
  // The savepoint confines a failed preparation to its own rows, so the rows of chapters prepared
  // before it remain. Only a failure of the savepoint statements themselves is returned to the
  // caller.
  TRY(exec(db, "SAVEPOINT reference_import_prepare"));
  auto prepared = cache::load_or_build_chapter_spans(db, cache::PrepareChapter{work, name, text, sha256_hex(text), true, true});
#ifdef FABLEWICK_FAILPOINTS
  if (prepared && failpoint::fires("reference_mutation.span_preparation_fails"))
    prepared = fail(DataError(std::string("reference_cache_invalid"), std::string("span preparation failed")));
#endif
  if (prepared) return exec(db, "RELEASE reference_import_prepare");
  // ROLLBACK TO undoes the rows but leaves the savepoint open in SQLite, so it needs the RELEASE
  // after it; otherwise each failed chapter would leave one more nested savepoint behind.
  TRY(exec(db, "ROLLBACK TO reference_import_prepare; RELEASE reference_import_prepare"));
  warnings.push_back(error_text(prepared.error()));
  return {};
}

// Moves the uploaded files into ".reference-files" and lists them in its ".files.json".
Result<void> keep_source_files(const std::string& root, const ReplaceChapters& in, const fs::path& folder,
                               publication::Publication& pub) {
  std::vector<StagedSourceFile> files = TRY(staged_source_files(root, in.staged_guard->import_id));
  if (files.empty()) return {};
  fs::path kept = folder / project_files::kImportedFilesFolderName;
  // An existing folder is refused rather than merged into, so the names in taken, which starts
  // empty, are the only ones the moved files have to avoid.
  if (TRY(file_write::probe_path(kept.string()))) return fail(std::string("project_file_exists"));
  TRY(pub.create_directory(kept));
  uint64_t now = now_unix_ms();
  std::vector<std::string> taken;
  json::Array entries;
  publication::PublicationBatch batch;
  for (const StagedSourceFile& file : files) {
    std::string name = unique_source_file_name(file.name, taken);
    // The path comes from the staging folder, so this takes the file out of it; replace_chapters
    // can remove that folder only after this batch is applied.
    batch.rename_path(file.path, kept / name, false, std::nullopt);
    json::Object entry;
    entry.insert("name", json::Value(name));
    const auto& counts = in.source_chapter_counts;
    // Uses file.index, the position in the manifest, not the position in files, which skips
    // entries without a source file. If only manifest entries 0 and 2 have one, the second file
    // here takes count 2, not count 1. Without counts the value is null.
    entry.insert("chapterCount", counts && file.index < counts->size() ? json::Value((*counts)[file.index]) : json::Value());
    entry.insert("importedAt", json::Value(now));
    if (file.images) entry.insert("images", json::Value(uint64_t{*file.images}));
    entries.push_back(json::Value(std::move(entry)));
  }
  TRY(pub.apply(std::move(batch)));
  return publish_json_file(pub, kept / project_files::kImportedFilesIndexName, json::Value(std::move(entries)));
}

}  // namespace

// Returns the entry names of one folder, subfolders included and in no particular order, without
// "." and "..". An error in the middle of the listing fails the whole call, so a caller never
// works on a partial list.
Result<std::vector<std::string>> collect_read_dir_entries(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return fail(DataError::from_io_error(error_codes::kIoFailed, errno));
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It
    // has to be cleared before each call, or a value left by earlier work would look like a read
    // error.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      // Saved before closedir, which may change errno itself.
      int error = errno;
      ::closedir(dir);
      if (error != 0) return fail(DataError::from_io_error(error_codes::kIoFailed, error));
      return names;
    }
    std::string_view raw(entry->d_name);
    if (raw == "." || raw == "..") continue;
    std::string name;
    // Names go through append_lossy, as split_chapter does for its own file name, so that the two
    // compare equal as strings.
    fw::utf8::append_lossy(name, raw);
    names.push_back(std::move(name));
  }
}

// Finds the uploaded originals by probing for "<file_id>.source" in the session folder. Entries
// without such a file are skipped, and the manifest position is kept in each result so that
// per-file counts can still be matched.
Result<std::vector<StagedSourceFile>> staged_source_files(const std::string& root, std::string_view import_id) {
  auto staged = TRY(reference_import::read_import_manifest(root, import_id, reference_import::Which::Manifest));
  if (!staged) return fail(reference_import::expired_error());
  fs::path dir = TRY(reference_import::session_dir(root, import_id));
  std::vector<StagedSourceFile> files;
  const auto& list = staged->manifest.files;
  for (size_t i = 0; i < list.size(); ++i) {
    fs::path path = dir / (list[i].file_id + ".source");
    if (TRY(file_write::probe_path(path.string()))) files.push_back({path.string(), list[i].name, i, list[i].images});
  }
  return files;
}

// Builds a name that is not yet in taken and records it there in lower case, so pass the same
// vector for all files that share a folder. "Notes.TXT" has the extension "txt"; a second file
// with the same stem and extension gets " (2)" before the dot, as in "Notes (2).txt", provided
// visible_file_title leaves the stem as it is.
std::string unique_source_file_name(std::string_view name, std::vector<std::string>& taken) {
  auto only_dots = [](std::string_view s) { return s.find_first_not_of('.') == std::string_view::npos; };
  size_t dot = name.rfind('.');
  std::string extension;
  std::string_view stem = name;
  if (dot != std::string_view::npos) {
    std::string_view before = name.substr(0, dot), after = name.substr(dot + 1);
    // Only a dot with something other than dots before it starts an extension. ".profile" and
    // "..txt" therefore stay whole as the stem, while "a.tar.gz" splits into "a.tar" and "gz".
    if (!before.empty() && !only_dots(before)) {
      stem = before;
      // Keeps at most ten ASCII letters and digits and drops everything else, so "t-x_t" becomes
      // "txt". If nothing remains, the name gets no extension and no dot.
      for (char c : after)
        if (extension.size() < 10 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
          extension += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
  }
  std::string safe = visible_file_title(stem);
  if (safe.empty()) safe = "file";
  auto with_extension = [&](std::string base) { return extension.empty() ? base : base + "." + extension; };
  std::string candidate = with_extension(safe);
  for (uint64_t n = 2;; ++n) {
    // Comparing in lower case makes "A.txt" and "a.txt" collide, which matters on file systems
    // that ignore case.
    std::string lowered = text::lower_case(candidate);
    if (std::ranges::find(taken, lowered) == taken.end()) {
      taken.push_back(std::move(lowered));
      return candidate;
    }
    // Built from safe each time, not from the last candidate, so the third equal name ends in
    // "(3)" and not in "(2) (3)". The loop ends because taken is finite and n grows.
    candidate = with_extension(safe + " (" + std::to_string(n) + ")");
  }
}

Result<Receipt> replace_chapters(sqlite::Connection& db, const std::string& root, ReplaceChapters in,
                                 publication::Publication& pub) {
  const std::string& work = in.source_work_id;
  if (in.chapters.empty() || in.chapters.size() > kMaxChapters) return fail(import_invalid());
  if (const auto& counts = in.source_chapter_counts) {
    // Counts need one entry per guarded file, and together they must account for every chapter of
    // the request: counts of 3 and 2 go with exactly five chapters.
    if (!in.staged_guard || counts->size() != in.staged_guard->files.size()) return fail(import_invalid());
    uint64_t total = 0;
    for (uint64_t c : *counts) {
      if (c > kMaxChapters) return fail(import_invalid());
      total += c;
    }
    if (total != in.chapters.size()) return fail(import_invalid());
  }
  fs::path folder = TRY(reference_work::require_work(root, work));
  if (in.staged_guard) TRY(verify_guard(root, in));
  // All texts are resolved and verified before clear_one_work below, so bad input or a changed
  // staging folder is refused while the old chapters are still in place.
  std::vector<std::string> texts = TRY(chapter_texts(root, in));

  Receipt receipt = TRY(clear_one_work(db, root, work, false, pub));
  // Clearing can leave the work without its folder, and the batch needs it to write into.
  if (!TRY(directory_exists(folder.string()))) TRY(pub.create_directory(folder));
  std::vector<std::string> names;
  names.reserve(texts.size());
  publication::PublicationBatch batch;
  for (size_t i = 0; i < texts.size(); ++i) {
    // Numbers follow the input order from 1, whatever the titles say.
    names.push_back(numbered_chapter_file_name(in.chapters[i].title, double(i + 1)));
    batch.write_file(folder / names.back(), texts[i], true);
  }
  TRY(pub.apply(std::move(batch)));
  // Runs after the files are applied and uses the same "work/name" key as other chapter paths.
  // Failures end up as warnings in the receipt, so an import can succeed with some span caches
  // missing.
  for (size_t i = 0; i < texts.size(); ++i)
    TRY(prepare_spans(db, work, work + "/" + names[i], texts[i], receipt.warnings));

  if (in.staged_guard) {
    // The source files must be moved out before the staging folder is removed, or they would be
    // deleted with it.
    TRY(keep_source_files(root, in, folder, pub));
    fs::path staging = TRY(reference_import::session_dir(root, in.staged_guard->import_id));
    TRY(pub.remove_path(staging));
  }
  receipt.changed = true;
  json::Object result;
  result.insert("ok", json::Value(true));
  result.insert("chaptersAdded", json::Value(static_cast<uint64_t>(texts.size())));
  receipt.result = json::Value(std::move(result));
  return receipt;
}

// Turns one chapter into k files numbered n to n+k-1 and shifts each later chapter by k-1.
// Splitting chapter 4 into three gives 4, 5 and 6, and the former chapter 5 becomes 7. The renames
// and writes go into a single batch; side records follow once it is applied.
Result<Receipt> split_chapter(sqlite::Connection& db, const std::string& root, Split in,
                              publication::Publication& pub) {
  const std::string& work = in.source_work_id;
  const size_t k = in.segments.size();
  if (k < 2 || k > kMaxSegments) return fail(std::string("reference_split_invalid"));
  TRY(ensure_reference_path_in_work(root, work, in.file_name));
  fs::path path = TRY(reference_work::reference_file_path(root, in.file_name));
  auto file = TRY(file_mutation::read_document_file(path.string()));
  if (!file) return fail(std::string("reference_not_found"));
  // The segments were cut from a particular text; if the file has changed since, writing them
  // would discard that change.
  if (sha256_hex(file->text) != in.expected_content_hash) return fail(content_conflict());
  Receipt receipt = Receipt::make(work, json::Value(), true);
  receipt.invalidated_chapters.push_back({work, in.file_name});

  fs::path folder = path.parent_path();
  std::string own;
  fw::utf8::append_lossy(own, path.filename().string());
  std::vector<std::string> entries = TRY(collect_read_dir_entries(folder.string()));
  std::vector<std::string> chapters;
  for (const std::string& name : entries)
    if (is_markdown_file_name(name)) chapters.push_back(name);

  publication::PublicationBatch batch;
  // Holds every entry of the folder, not just Markdown files, so a new part cannot take the name
  // of some other file or subfolder.
  std::unordered_set<std::string> taken(entries.begin(), entries.end());
  double n = chapter_number_of_file_name(own);
  // A chapter without a number gets the folder's next number for its first part, and no other
  // chapter has to move.
  if (n == kNoNumber) {
    n = TRY(next_chapter_number_in_folder(folder.string()));
  } else {
    std::vector<std::string> later;
    for (const std::string& name : chapters) {
      double number = chapter_number_of_file_name(name);
      // Strictly greater: other files that share the number n keep it, as do unnumbered ones.
      if (number != kNoNumber && number > n) later.push_back(name);
    }
    // The highest number moves first, so each target has already been vacated. With k = 2 and
    // equal titles, moving 5 to 6 before 6 has gone to 7 would hit an existing file.
    std::ranges::stable_sort(later, compare_chapter_numbers_descending);
    for (const std::string& old_name : later) {
      std::string new_name = numbered_chapter_file_name(references::title_from_file_name(old_name),
                                                        chapter_number_of_file_name(old_name) + double(k - 1));
      batch.rename_path(folder / old_name, folder / new_name, false, std::nullopt);
      // Keeps taken equal to the folder as it will be after the renames, which is what the new
      // parts must fit into.
      taken.erase(old_name);
      taken.insert(new_name);
      ChapterMove move{sibling_reference_path(in.file_name, old_name), sibling_reference_path(in.file_name, new_name)};
      TRY(cache::invalidate_chapter_caches(db, cache::ChapterInvalidation{work, move.from, true}));
      receipt.chapter_moves.push_back(std::move(move));
    }
  }
  std::vector<source_index::ChapterRename> renames;
  // At this point chapter_moves holds only the shifted chapters. The split chapter's own move is
  // added further down, so its windows are not renamed.
  for (const ChapterMove& move : receipt.chapter_moves) renames.push_back({move.from, move.to, std::nullopt});
  TRY(source_index::rename_chapter_windows(db, work, renames));

  // The original file is replaced or deleted by this batch, so a part may reuse its name.
  taken.erase(own);
  std::vector<std::string> names;
  for (size_t i = 0; i < k; ++i) {
    const std::string& title = in.segments[i].title;
    std::string candidate = numbered_chapter_file_name(title, n + double(i));
    // A taken name is tried again with " (1)" to " (99)" after the title and the same chapter
    // number; if all of them are taken, the split fails before the batch is applied.
    for (int j = 1; taken.contains(candidate); ++j) {
      if (j > 99) return fail(std::string("reference_split_file_name_exhausted"));
      candidate = numbered_chapter_file_name(title + " (" + std::to_string(j) + ")", n + double(i));
    }
    taken.insert(candidate);
    names.push_back(std::move(candidate));
  }
  // Counts down to 1 and leaves segment 0 to the branch below. The unsigned index cannot wrap,
  // since k is at least 2 and the loop stops before 0.
  for (size_t i = k - 1; i >= 1; --i) batch.write_file(folder / names[i], std::move(in.segments[i].body), true);
  // When the first part keeps the file name, the file is overwritten in place and no move is
  // recorded. Otherwise the part is a new file and the original is deleted. Both ways pass the
  // expected hash for the original file.
  if (names[0] == own) {
    batch.write_file_if_unchanged(path, std::move(in.segments[0].body), in.expected_content_hash);
  } else {
    batch.write_file(folder / names[0], std::move(in.segments[0].body), true);
    batch.delete_file(path, in.expected_content_hash);
    receipt.chapter_moves.push_back({in.file_name, sibling_reference_path(in.file_name, names[0])});
  }
  TRY(pub.apply(std::move(batch)));
  // Has to follow apply, because it opens each moved chapter under its new name. The order of
  // chapter_moves, highest number first, matters there as well.
  TRY(update_side_records_for_moves(root, work, receipt.chapter_moves, nullptr, pub, receipt.warnings));
  receipt.lost_evidence = TRY(cache::invalidate_chapter_caches(db, cache::ChapterInvalidation{work, in.file_name, false}));
  json::Array file_names;
  for (const std::string& name : names) file_names.push_back(json::Value(sibling_reference_path(in.file_name, name)));
  json::Object result;
  result.insert("ok", json::Value(true));
  result.insert("fileNames", json::Value(std::move(file_names)));
  receipt.result = json::Value(std::move(result));
  return receipt;
}

}  // namespace data::reference_mutation
