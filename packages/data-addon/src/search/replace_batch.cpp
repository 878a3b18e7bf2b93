// The documents a replace rewrites in one cached section, published together. The new texts
// are made as the writer ("writeDocument") makes them; the files and the section's times file
// are journalled in one batch (one journal append and one flush, the backups flushed once, each
// folder flushed once), and the projection of every document runs in one transaction to which
// the publication is bound, so its commit is the commit of the whole replace of the section.
// What each document needs on its own (its file read again, the hashes of its new text, the
// rendering of its body) is worked out on the search threads, so that the serial part keeps
// only the publication and the database.
#include "search/replace_batch.h"

#include <sys/stat.h>
#include <time.h>

#include <span>
#include <system_error>
#include <thread>

#include "file_mutation/chapter_labels.h"
#include "file_mutation/field_references.h"
#include "file_mutation/front_matter.h"
#include "file_mutation/observe.h"
#include "file_mutation/section_paths.h"
#include "file_mutation/times.h"
#include "file_mutation/times_operations.h"
#include "file_mutation/write.h"
#include "file_write/errors.h"
#include "file_write/hash.h"
#include "file_write/probe.h"
#include "formats/document_content.h"
#include "formats/document_file.h"
#include "formats/text.h"
#include "publication/publication.h"
#include "session/family_registry.h"
#include "vector_store/thread_pool.h"

namespace data::search {
namespace {

using publication::Publication;

// What is worked out for one write ahead of the serial part, each write on its own: its file
// read again (none when it is missing, unreadable or no longer the text that was read), the
// hashes of the new text and the rendering of its body (none when the renderer refuses it: the
// index sync then renders it and fails as it always does).
struct WriteFacts {
  std::optional<file_mutation::DocumentFile> current;
  std::string content_hash, body_hash;
  std::optional<markdown::RenderedText> rendered;
};

void read_and_hash(const PlannedDocumentWrite& write, WriteFacts& out) {
  auto read = file_mutation::read_document_file(write.path);
  if (read && *read && file_write::content_sha256_hex((*read)->text) == write.expected_hash)
    out.current = std::move(**read);
  out.content_hash = file_write::content_sha256_hex(write.text);
  out.body_hash = file_mutation::title_body_hash(write.parsed_title, write.parsed_body);
}

// The bodies rendered on the search threads while the calling thread publishes the files: the
// inline passes of the Markdown parser run one at a time (formats/markdown.cpp), so the
// renderings of a few hundred chapters take about as long as their publication, and the two
// overlap. Waited for (also when the publication fails) before anything reads a rendering or
// the writes go away. Each rendering is written only into its own write's facts.
class BackgroundRenderings {
 public:
  BackgroundRenderings(const std::vector<const PlannedDocumentWrite*>& writes, const std::vector<WriteFacts*>& facts)
      : writes_(writes), facts_(facts) {
    try {
      thread_ = std::jthread([this] { render_all(); });
    } catch (const std::system_error&) {
      // No thread to be had: rendered on this thread when waited for.
    }
  }
  ~BackgroundRenderings() { wait(); }
  BackgroundRenderings(const BackgroundRenderings&) = delete;
  BackgroundRenderings& operator=(const BackgroundRenderings&) = delete;

  void wait() {
    if (thread_.joinable()) thread_.join();
    else if (!done_) render_all();
  }

 private:
  void render_all() noexcept {
    done_ = true;
    try {
      vector_store::pool::parallel_pieces(writes_.size(), 1, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i)
          if (auto rendered = markdown::render_text(writes_[i]->body)) facts_[i]->rendered = std::move(*rendered);
      });
    } catch (...) {
      // Out of memory: a write left without its rendering is rendered by the index sync.
    }
  }

  const std::vector<const PlannedDocumentWrite*>& writes_;
  const std::vector<WriteFacts*>& facts_;
  bool done_ = false;
  std::jthread thread_;
};

// One write whose file still holds what was read: the bytes read now serve as its backup.
struct CheckedWrite {
  const PlannedDocumentWrite* write = nullptr;
  WriteFacts* facts = nullptr;
  file_mutation::DocumentFile current;
};

BatchFailure taken_back(DataError failure, const Result<void>& undone) {
  if (undone) return BatchFailure{std::move(failure), false};
  return BatchFailure{file_mutation::mutation_may_have_occurred(file_mutation::recovery_failed_error(
                          std::move(failure), undone, file_mutation::kSaveRecoveryFailed)),
                      true};
}

}  // namespace

std::optional<PlannedDocumentWrite> plan_document_write(ProjectContext& context, const std::string& root,
                                                        const std::string& section, const ReplacedDocument& doc) {
  const file_mutation::LocatedDocument& current = doc.current;
  const json::Value* id_value = current.frontmatter.is_object() ? current.frontmatter.get("id") : nullptr;
  if (id_value == nullptr || !id_value->is_string() || id_value->as_string()->empty()) return std::nullopt;
  const std::string id = *id_value->as_string();
  // The writer takes the file at the path only while it holds this id.
  if (!current.id || *current.id != id) return std::nullopt;
  json::Value front_matter = current.frontmatter;
  if (section == "characters") {
    front_matter.as_object()->shift_remove("color");
    front_matter.as_object()->shift_remove("relationships");
  }
  std::string heading = file_mutation::chapter_heading(root, front_matter, doc.title);
  auto text = file_mutation::write_front_matter_fields(front_matter, heading, doc.markdown, current.raw);
  if (!text) return std::nullopt;
  auto parsed = markdown::parse_document(*text);
  if (!parsed) return std::nullopt;
  const json::Value* parsed_id = parsed->fields.is_object() ? parsed->fields.get("id") : nullptr;
  if (parsed_id == nullptr || !(*parsed_id == *id_value)) return std::nullopt;
  if (!file_mutation::check_field_references(context.connection, root, section, front_matter, &current.frontmatter,
                                             id))
    return std::nullopt;
  // A new title that gives another file name: the writer renames the file.
  if (doc.title != current.title && file_mutation::chapter_file_name(front_matter, doc.title) != current.filename)
    return std::nullopt;
  auto folder = file_mutation::section_folder(section);
  if (!folder) return std::nullopt;
  auto relative = file_mutation::check_path_segment(*folder, current.volume_path, current.filename);
  auto path = file_mutation::section_file_path(root, section, current.volume_path, current.filename);
  if (!relative || !path) return std::nullopt;
  PlannedDocumentWrite out;
  out.id = id;
  out.path = std::move(*path);
  out.relative_path = std::move(*relative);
  out.expected_hash = current.hash;
  out.parsed_body = std::string(text::trim(parsed->body));
  out.body_changed = text::trim(current.markdown) != out.parsed_body;
  out.text = std::move(*text);
  out.parsed_title = std::move(parsed->title);
  out.body = std::move(parsed->body);
  return out;
}

std::expected<PublishedBatch, BatchFailure> publish_document_writes(ProjectContext& context, const std::string& root,
                                                                    const std::string& section,
                                                                    const std::string& locale,
                                                                    const std::vector<PlannedDocumentWrite>& writes) {
  auto failed = [](DataError error) { return std::unexpected(BatchFailure{std::move(error), false}); };
  file_mutation::OneSaveScope reused_across_steps(root);
  PublishedBatch out;

  // Every file read again and every new text hashed first, on the search threads.
  std::vector<WriteFacts> facts(writes.size());
  vector_store::pool::parallel_pieces(writes.size(), 8, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) read_and_hash(writes[i], facts[i]);
  });

  // Each file read again: one that moved on since the replace read it is the writer's, which
  // refuses it as it refuses any stale write.
  std::vector<CheckedWrite> checked;
  for (size_t i = 0; i < writes.size(); ++i) {
    if (!facts[i].current) {
      out.left.push_back(writes[i].index);
      continue;
    }
    checked.push_back(CheckedWrite{&writes[i], &facts[i], std::move(*facts[i].current)});
  }
  if (checked.empty()) return out;

  // The times of every document, observed as one save observes its own, recorded in one rewrite
  // of the times file. All files take one modification time, fixed now, so that the times file
  // recording it is journalled with them before any is written.
  auto map = file_mutation::read_times(root, section);
  if (!map) return failed(std::move(map).error());
  struct timespec modified {};
  if (::clock_gettime(CLOCK_REALTIME, &modified) != 0) return failed(file_write::fail_errno().error());
  struct stat as_written {};
  as_written.st_mtim = modified;
  const uint64_t changed_at = file_mutation::whole_ms(file_mtime_ms(as_written));
  std::vector<file_mutation::TimesObservation> observations;
  for (CheckedWrite& c : checked) {
    file_mutation::TimesObservation observation;
    observation.document_id = c.write->id;
    observation.body_hash = c.facts->body_hash;
    observation.changed_at = changed_at;
    if (map->contains(c.write->id)) {
      observation.created_at = changed_at;
      observation.updated_at = changed_at;
    } else {
      auto old = file_mutation::body_facts(c.current.text);
      if (!old) return failed(std::move(old).error());
      file_mutation::ResolvedTimes times =
          file_mutation::parse_ulid_time(old->id, c.current.mtime_ms, c.current.birth_ms);
      observation.previous_body_hash = std::move(old->body_hash);
      observation.created_at = times.created_at;
      observation.updated_at = times.updated_at;
    }
    observations.push_back(std::move(observation));
  }

  std::vector<const PlannedDocumentWrite*> rendered_writes;
  std::vector<WriteFacts*> rendered_facts;
  for (const CheckedWrite& c : checked) {
    rendered_writes.push_back(c.write);
    rendered_facts.push_back(c.facts);
  }
  BackgroundRenderings renderings(rendered_writes, rendered_facts);

  auto opened = Publication::open(root);
  if (!opened) return failed(std::move(opened).error());
  Publication pub = std::move(*opened);
  auto staged = [&]() -> Result<void> {
    // The projection binds the publication to its transaction: announced now, the binding
    // rides on the batch's journal flush.
    TRY(pub.announce_binding(context.connection.get()));
    publication::PublicationBatch batch;
    for (CheckedWrite& c : checked) {
      std::string expected = c.write->expected_hash;
      std::string checked_bytes = c.current.text;
      batch.write_file_if_unchanged(c.write->path, c.write->text, expected, modified,
                                    file_write::FileBytes{std::move(c.current.text), c.current.status});
      batch.known_before[batch.size() - 1] = std::move(checked_bytes);
      batch.known_after[batch.size() - 1] = c.facts->content_hash;
    }
    // A times file that cannot be recorded does not stop the writes, as it does not stop a save.
    auto planned = file_mutation::plan_document_times(root, section, observations, batch);
    TRY(pub.apply(std::move(batch)));
    if (planned && planned->written) file_mutation::remember_times_written(root, section, std::move(*planned->written));
    return {};
  }();
  if (!staged) {
    auto undone = Publication::abort(std::move(pub));
    file_mutation::TimesReadScope::forget();
    return std::unexpected(taken_back(std::move(staged).error(), undone));
  }

  // The projection of every document, in one transaction committed with the binding.
  renderings.wait();
  auto projected = [&]() -> Result<void> {
    auto transaction = TRY(file_mutation::begin_transaction(context));
    const file_mutation::SyncDocumentsAfterWrite& sync_all = file_mutation::installed_documents_sync();
    if (sync_all) {
      // Each text as written, so that the sync reads and hashes again only a file that is no
      // longer the one written.
      std::vector<std::string> paths;
      std::vector<file_mutation::WrittenDocument> texts;
      paths.reserve(checked.size());
      texts.reserve(checked.size());
      for (const CheckedWrite& c : checked) {
        const PlannedDocumentWrite& w = *c.write;
        const WriteFacts& f = *c.facts;
        paths.push_back(w.relative_path);
        texts.push_back(file_mutation::WrittenDocument{w.text, modified, f.content_hash, f.body_hash, w.parsed_title,
                                                       w.parsed_body, f.rendered ? &*f.rendered : nullptr});
      }
      TRY(sync_all(context.connection, root, section, paths, locale, pub, texts));
    } else {
      const file_mutation::SyncDocumentAfterWrite& sync = file_mutation::installed_document_sync();
      if (!sync) return fail(unsupported_operation("source", "scanner.syncAfterWrite"));
      for (const CheckedWrite& c : checked) {
        const PlannedDocumentWrite& w = *c.write;
        const WriteFacts& f = *c.facts;
        const file_mutation::WrittenDocument written{w.text,        modified,      f.content_hash,
                                                     f.body_hash,   w.parsed_title, w.parsed_body};
        TRY(sync(context.connection, root, section, w.relative_path, locale, pub, f.rendered ? &*f.rendered : nullptr,
                 &written));
      }
    }
    for (const CheckedWrite& c : checked)
      TRY(file_mutation::mark_document_derivatives_stale(context.connection, section, c.write->id,
                                                         c.write->body_changed));
    TRY(pub.bind_database(context.connection.get()));
    TRY(transaction.commit());
    return {};
  }();
  if (!projected) {
    auto undone = Publication::abort(std::move(pub));
    file_mutation::TimesReadScope::forget();
    return std::unexpected(taken_back(std::move(projected).error(), undone));
  }

  for (const CheckedWrite& c : checked) {
    json::Object result;
    result.insert("filename", json::Value(c.write->relative_path));
    result.insert("contentHash", json::Value(c.facts->content_hash));
    result.insert("bodyChanged", json::Value(c.write->body_changed));
    out.written.emplace_back(c.write->index, json::Value(std::move(result)));
  }
  auto finished = Publication::release_database_row(std::move(pub), context.connection.get());
  if (!finished) out.after_commit = file_mutation::mutation_may_have_occurred(std::move(finished).error());
  return out;
}

}  // namespace data::search
