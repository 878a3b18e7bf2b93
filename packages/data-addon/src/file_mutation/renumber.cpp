// renumber_chapters: every changing chapter moved to a temporary name in one batch (but those
// whose new name no other chapter stands in the way of), the new texts as long as the old
// written over in place in a second, then every chapter given its final name (and the others
// their new text) in a third, with the index updated once per renamed chapter, all in the
// caller's publication and transaction.
#include "file_mutation/renumber.h"

#include "base/project_files.h"
#include "file_mutation/document_read.h"
#include "file_mutation/field_references.h"
#include "file_mutation/front_matter.h"
#include "file_mutation/section_paths.h"
#include "file_mutation/chapter_labels.h"
#include "file_mutation/manifest_tree.h"
#include "file_mutation/write_services.h"
#include "file_mutation/times_operations.h"
#include "file_mutation/write.h"
#include "formats/document_file.h"
#include "formats/format_write.h"
#include "formats/text.h"
#include "file_write/hash.h"
#include "file_write/errors.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"

#include <cstring>
#include <map>
#include <set>

namespace data::file_mutation {
namespace {

struct MovedAside {
  FlatEntry entry;
  // `body` trimmed, `raw_body` as parsed: the text written is compared with the one read on it.
  std::string label, title, body, raw_body, source, source_hash, temporary;
  // Its path and folder now, and its fields with the new number, from which the new heading
  // and file name are made (the id is the one read).
  std::string path, folder;
  json::Value fields;
  // The new text, its hash, and whether it went over the old one in place at the temporary name.
  std::string text, text_hash;
  bool overwritten = false;
  // The new text as markdown::parse_document reads it, when the rendering read it back.
  std::optional<markdown::ParsedDocument> read_back;
};

// The longest run of changed bytes written over in place: a number and a heading, with the
// front matter lines between them. A text that differs further is written whole.
constexpr size_t kLargestOverwrite = 4096;

// The one range in which two texts of one length differ, when there is one short enough to be
// written over in place: [first, last) with every byte outside it the same.
std::optional<std::pair<size_t, size_t>> changed_range(std::string_view from, std::string_view to) {
  if (from.size() != to.size()) return std::nullopt;
  size_t first = 0;
  while (first < from.size() && from[first] == to[first]) ++first;
  if (first == from.size()) return std::nullopt;
  // From the end a block at a time first: the changed range of a renumbered chapter lies near
  // its start, so nearly all of the text is the same tail.
  constexpr size_t kBlock = 64;
  size_t last = from.size();
  while (last - first >= kBlock && std::memcmp(from.data() + last - kBlock, to.data() + last - kBlock, kBlock) == 0)
    last -= kBlock;
  while (last > first && from[last - 1] == to[last - 1]) --last;
  if (last - first > kLargestOverwrite) return std::nullopt;
  return std::make_pair(first, last);
}

// The content hash of a chapter's text, remembered under the chapter's id when it has one.
std::string text_hash_of(const json::Value& front_matter, std::string_view text) {
  const json::Value* id = front_matter.get("id");
  if (id == nullptr || !id->is_string() || id->as_string()->empty()) return sha256_hex(text);
  return file_write::named_content_sha256_hex("chapter text " + *id->as_string(), text);
}

}  // namespace

Result<RenumberResult> renumber_chapters(ProjectContext& context, const std::string& root, const std::string& locale,
                                         publication::Publication& pub, bool full_check) {
  RenumberResult result;
  // Every chapter read, moved and written lies in one of the section's few folders: each is
  // walked to once for the whole renumbering.
  file_write::WalkedFolderScope walked;
  auto stored = TRY(required_service(write_services().stored_manifest, "renumberChapters"));
  auto write_manifest = TRY(required_service(write_services().write_manifest, "renumberChapters"));
  std::optional<Tree> tree = TRY((*stored)(root, "chapters"));
  if (!tree) return result;
  // The project language is read once for the whole renumbering.
  const Numbering labels = localized_volume_chapter_labels(root);
  const std::string_view template_label = labels.chapter;
  std::vector<FlatEntry> entries = flatten_tree("chapters", *tree);

  // Phase 1: every chapter that changes moves aside under a temporary name, but one whose new
  // name is free and wanted by no other (see below). The moves are journalled together, with
  // one flush, and their folders flushed once before the commit.
  std::vector<MovedAside> moved;
  // Each of the section's few folders is resolved once for the whole renumbering.
  std::map<std::optional<std::string>, std::string> folders;
  publication::PublicationBatch aside;
  for (const FlatEntry& entry : entries) {
    std::string label = format_number_label(template_label, entry.index + 1);
    if (!full_check && entry.file_name.starts_with(label + " ")) continue;
    std::optional<std::string_view> folder_view;
    if (entry.folder_path) folder_view = *entry.folder_path;
    std::string path = TRY(section_file_path(root, "chapters", folder_view, entry.file_name));
    auto file = TRY(read_document_file(path));
    if (!file) {
      result.missing.push_back(entry.relative_path);
      continue;
    }
    auto parsed = TRY(markdown::parse_document(file->text));
    std::string raw_body = std::move(parsed.body);
    parsed.body = std::string(text::trim(raw_body));
    const json::Value* number = parsed.fields.get("number");
    const bool numbered = number && number->is_string() && !number->as_string()->empty() && *number->as_string() == label;
    // The fields read, given the new number (the rest, the id among them, as read).
    json::Value fields = parsed.fields.is_object() ? std::move(parsed.fields) : json::Value(json::Object());
    fields.as_object()->insert("number", json::Value(label));
    auto known_folder = folders.find(entry.folder_path);
    if (known_folder == folders.end())
      known_folder = folders.emplace(entry.folder_path, TRY(section_path(root, "chapters", folder_view))).first;
    std::string folder = known_folder->second;
    if (full_check && numbered) {
      std::string wanted = TRY(free_path_segment(folder, chapter_file_name(fields, parsed.title), entry.file_name));
      if (wanted == entry.file_name) continue;
    }
    // The bytes just read are hashed once: the publication's checks of this file, at its name
    // and at the names it moves to, take that hash while the file shows the status it was read
    // under. Under the chapter's id, the text a renumbering wrote (which its undo reads back)
    // and the text it replaced (which the undo writes again) are answered from memory.
    std::string source_hash = text_hash_of(fields, file->text);
    pub.witness_file(path, file->status, source_hash);
    moved.push_back(MovedAside{entry, label, std::move(parsed.title), std::move(parsed.body), std::move(raw_body),
                               std::move(file->text), std::move(source_hash), {}, path, std::move(folder),
                               std::move(fields), {}, {}, false, std::nullopt});
  }
  if (moved.empty()) return result;
  // A chapter keeps its name until its final one when that name is free now, no other chapter
  // of the renumbering wants it, and none wants the name it leaves: then the names it is given
  // below are those it would get through a temporary one, and it is renamed once instead of
  // twice. The others (two trading places, two of one title) go through a temporary name.
  // Names are compared folded to lower case, as a folder that ignores case would.
  {
    auto folded = [](std::string name) {
      for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      return name;
    };
    std::vector<std::string> wanted_names;
    std::map<std::pair<std::string, std::string>, size_t> wanted_by;  // (folder, folded name) -> chapters
    for (const MovedAside& chapter : moved) {
      wanted_names.push_back(chapter_file_name(chapter.fields, chapter.title));
      ++wanted_by[{chapter.folder, folded(wanted_names.back())}];
    }
    for (size_t k = 0; k < moved.size(); ++k) {
      MovedAside& chapter = moved[k];
      const bool direct = wanted_by[{chapter.folder, folded(wanted_names[k])}] == 1 &&
                          !wanted_by.contains({chapter.folder, folded(chapter.entry.file_name)}) &&
                          is_valid_path_segment(wanted_names[k]) &&
                          TRY(free_path_segment(chapter.folder, wanted_names[k], std::nullopt)) == wanted_names[k];
      if (direct) {
        chapter.temporary = chapter.path;
      } else {
        // The temporary name is resolved only for a chapter that takes one.
        std::optional<std::string_view> folder_view;
        if (chapter.entry.folder_path) folder_view = *chapter.entry.folder_path;
        chapter.temporary =
            TRY(section_file_path(root, "chapters", folder_view, project_files::renumber_temp_name(k)));
        aside.rename_path(chapter.path, chapter.temporary, false, std::nullopt);
      }
    }
  }
  TRY(pub.apply(std::move(aside)));

  // The new texts. One as long as the old that differs in one short range (every chapter but
  // those whose number gains a digit) is written over in place at the name it has now (its
  // temporary name, or its old one), in one group of its own between the two passes of
  // renames: the file keeps its inode, and the journal holds the range's old bytes instead of
  // a backup or a new file. Its folder holds a temporary name durably before the group is
  // journalled (the publication settles the names it put in place first), so a power loss
  // never leaves those bytes under another name.
  publication::PublicationBatch overwrites;
  for (MovedAside& chapter : moved) {
    const json::Value* id = chapter.fields.get("id");
    if (!id || !id->is_string() || id->as_string()->empty()) return fail(std::string(kMissingDocumentId));
    std::string heading = chapter_heading(labels, chapter.fields, chapter.title);
    json::Object patch;
    patch.insert("number", json::Value(chapter.label));
    json::Value patch_value(std::move(patch));
    markdown::ParsedDocument read_back;
    auto rendered =
        TRY(format_write::render_document(chapter.source, *id->as_string(), heading, &patch_value, &read_back));
    if (rendered) chapter.read_back = std::move(read_back);
    // When the front matter cannot be patched line by line the document is written anew,
    // with its body trimmed: a renumbering never adds a trailing blank line.
    chapter.text =
        rendered ? std::move(*rendered) : TRY(write_front_matter_fields(chapter.fields, heading, chapter.body, chapter.source));
    chapter.text_hash = text_hash_of(chapter.fields, chapter.text);
    if (auto range = changed_range(chapter.source, chapter.text)) {
      const auto [first, last] = *range;
      overwrites.overwrite(chapter.temporary, first, chapter.source.substr(first, last - first),
                           chapter.text.substr(first, last - first), chapter.source_hash, chapter.text_hash);
      chapter.overwritten = true;
    }
  }
  TRY(pub.apply(std::move(overwrites)));

  // Phase 2: the final names and texts, and the temporary files moved aside for removal after
  // the commit (a move keeps no backup copy), again journalled together. The writes go first
  // in the batch so that their flushes are issued together. Names are chosen against the
  // folder as it is, so one the batch already holds sends the batch out first.
  publication::PublicationBatch writes, asides;
  auto send_finals = [&]() -> Result<void> {
    for (publication::BatchChange& change : asides.changes) writes.changes.push_back(std::move(change));
    asides = {};
    TRY(pub.apply(std::move(writes)));
    writes = {};
    return {};
  };
  std::set<std::string> planned;
  Tree edited = *tree;
  std::vector<PathMove> moves;
  // The chapters whose new text keeps the title and body of the old one; the others (a front
  // matter written anew with its body trimmed) are synchronised in full.
  std::vector<RelabeledDocument> relabeled;
  std::vector<PathMove> others;
  for (MovedAside& chapter : moved) {
    const json::Value* id = chapter.fields.get("id");
    std::string text = std::move(chapter.text);
    std::optional<std::string_view> folder_view;
    if (chapter.entry.folder_path) folder_view = *chapter.entry.folder_path;
    const std::string& folder = chapter.folder;
    const json::Value& fields = chapter.fields;
    std::string name = TRY(free_path_segment(folder, chapter_file_name(fields, chapter.title), std::nullopt));
    std::string final_path = TRY(section_file_path(root, "chapters", folder_view, name));
    if (planned.contains(final_path)) {
      TRY(send_finals());
      planned.clear();
      name = TRY(free_path_segment(folder, chapter_file_name(fields, chapter.title), std::nullopt));
      final_path = TRY(section_file_path(root, "chapters", folder_view, name));
    }
    planned.insert(final_path);
    std::string text_hash = std::move(chapter.text_hash);
    // The rendering's own reading of the new text, or a reading of the text written anew.
    Result<markdown::ParsedDocument> reread = chapter.read_back
                                                  ? Result<markdown::ParsedDocument>(std::move(*chapter.read_back))
                                                  : markdown::parse_document(text);
    const bool same_body = reread && reread->title == chapter.title && reread->body == chapter.raw_body;
    std::string source_hash = chapter.source_hash;
    if (chapter.overwritten) {
      // Already the new text: only its final name is left.
      asides.rename_path(chapter.temporary, final_path, false, std::nullopt);
    } else {
      // Hashed once: the journal's entry takes the hash just made.
      writes.write_file_hashed(final_path, std::move(text), true, text_hash);
      // The temporary file holds the bytes read in phase 1; a file changed between that read
      // and its move aside fails the batch instead of losing the change.
      asides.move_aside(chapter.temporary, source_hash, false);
    }
    // By position: a name may be listed twice on the way, when this chapter takes the name
    // that a chapter still to come is listed under (two chapters of one title trading places).
    rename_file_at(edited, chapter.entry.index, name);
    std::string to_path = TRY(check_path_segment("chapters", folder_view, name));
    PathMove move{*id->as_string(), to_path, chapter.entry.folder_path};
    if (same_body)
      relabeled.push_back(RelabeledDocument{move, chapter.entry.relative_path, std::move(source_hash), text_hash,
                                            chapter.title, std::move(chapter.body)});
    else
      others.push_back(move);
    result.changed.push_back(
        RenumberedChapter{chapter.entry.relative_path, to_path, std::move(text_hash), *id->as_string(), final_path});
    moves.push_back(std::move(move));
  }
  TRY(send_finals());
  TRY((*write_manifest)(root, "chapters", edited, locale, pub));
  // Only number, heading and file name changed: the body's records move with the file.
  if (const auto& relabel = installed_relabeled_documents_sync()) {
    TRY(relabel(context.connection, root, "chapters", relabeled, others, locale, pub));
    return result;
  }
  // One listing of the section for every renamed chapter: one per chapter makes a renumbering
  // of a long book quadratic. Every moved chapter is synchronised right after at its new path,
  // which replaces its full-text rows anyway.
  if (const auto& moved_sync = installed_moved_documents_sync()) {
    DeferredSearchRows deferred;
    TRY(update_search_paths_before_sync(context.connection, "chapters", moves, deferred));
    std::vector<std::string> paths;
    for (const PathMove& move : moves) paths.push_back(move.relative_path);
    TRY(moved_sync(context.connection, root, "chapters", paths, locale, pub, deferred));
    return result;
  }
  TRY(update_search_paths(context.connection, "chapters", moves));
  if (const auto& batch = installed_documents_sync()) {
    std::vector<std::string> paths;
    for (const PathMove& move : moves) paths.push_back(move.relative_path);
    TRY(batch(context.connection, root, "chapters", paths, locale, pub, {}));
    return result;
  }
  const auto& sync = installed_document_sync();
  if (!sync) return fail(unsupported_operation("source", "fileMutation.renumberChapters"));
  for (const PathMove& move : moves)
    TRY(sync(context.connection, root, "chapters", move.relative_path, locale, pub, nullptr, nullptr));
  return result;
}

}  // namespace data::file_mutation
