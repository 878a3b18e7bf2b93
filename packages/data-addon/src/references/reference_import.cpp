// The staged import's operations (begin, append, finish, discard, reads, snapshot,
// writeParsed) and the staging manifest's form. A begin builds its folder under a stage name
// and renames it into place; every later writing step goes through one publication.
#include "references/reference_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <future>
#include <system_error>

#include "base/base64.h"
#include "base/clock.h"
#include "base/data_error.h"
#include "base/failpoint.h"
#include "base/ids.h"
#include "base/project_files.h"
#include "base/shared_read_mode.h"
#include "base/spread.h"
#include "base/utf8.h"
#include "decode/alternatives.h"
#include "file_mutation/document_read.h"
#include "file_write/atomic.h"
#include "file_write/errors.h"
#include "file_write/hash.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"
#include "formats/commonmark_writer.h"
#include "formats/html_markdown.h"
#include "formats/text.h"
#include "json/reader.h"
#include "json/writer.h"
#include "references/reference_works.h"
#include "request/text_hashes.h"
#include "request/source_nested_operations.h"

namespace data::reference_import {
namespace {

namespace fs = std::filesystem;
using publication::Publication;

constexpr std::string_view kTmp = project_files::kWorkspaceTmpFolder;
constexpr uint64_t kMaxSafeInteger = 9007199254740991ULL;

std::string warning_text(const DataError& error) {
  return error.message ? error.error_code + ":" + *error.message : error.error_code;
}

json::Value string_array(const std::vector<std::string>& texts) {
  json::Array out;
  for (const std::string& text : texts) out.push_back(json::Value(text));
  return json::Value(std::move(out));
}

json::Value ok_reply() {
  json::Object reply;
  reply.insert("ok", json::Value(true));
  return json::Value(std::move(reply));
}

const json::Value* member(const json::Value& object, std::string_view key) { return object.get(key); }

std::optional<uint64_t> whole_number(const json::Value* v) {
  if (v == nullptr || !v->is_integer()) return std::nullopt;
  return v->as_u64();
}

bool text_within(const json::Value* v, size_t max_units) {
  if (v == nullptr || v->as_string() == nullptr) return false;
  size_t units = utf8::utf16_length(*v->as_string());
  return units > 0 && units <= max_units;
}

// One import warning: an object tagged by "code" whose other keys are exactly the variant's.
bool warning_is_valid(const json::Value& warning) {
  const json::Object* object = warning.as_object();
  if (object == nullptr) return false;
  const json::Value* code = member(warning, "code");
  if (code == nullptr || code->as_string() == nullptr) return false;
  const std::string& name = *code->as_string();
  auto keys_are = [&](std::initializer_list<std::string_view> keys) {
    size_t seen = 0;
    for (const auto& [key, value] : *object) {
      (void)value;
      if (key == "code") continue;
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) return false;
      ++seen;
    }
    return seen == keys.size();
  };
  if (name == "pdf_page_without_text") {
    if (!keys_are({"page"})) return false;
    auto page = whole_number(member(warning, "page"));
    return page && *page >= 1 && *page <= 2000;
  }
  if (name == "epub_section_without_text") return keys_are({"chapter"}) && text_within(member(warning, "chapter"), 500);
  if (name == "docx_conversion") return keys_are({"detail"}) && text_within(member(warning, "detail"), 2000);
  if (name == "document_capacity_truncated") {
    if (!keys_are({"unit", "processed", "total"})) return false;
    const json::Value* unit = member(warning, "unit");
    auto processed = whole_number(member(warning, "processed"));
    auto total = whole_number(member(warning, "total"));
    if (unit == nullptr || unit->as_string() == nullptr || !processed || !total) return false;
    return (*unit->as_string() == "page" || *unit->as_string() == "section") && *processed < *total &&
           *total <= kMaxSafeInteger;
  }
  return false;
}

bool valid_file_id(std::string_view id, size_t* number = nullptr) {
  if (!id.starts_with("file-")) return false;
  std::string_view digits = id.substr(5);
  if (digits.empty() || digits.size() > 3 || digits[0] == '0') return false;
  size_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || n < 1 || n > kMaxFiles) return false;
  if (number) *number = n;
  return true;
}

std::string expected_file_id(size_t position) { return "file-" + std::to_string(position); }

const FileMeta* find_file(const std::vector<FileMeta>& files, std::string_view file_id) {
  for (const FileMeta& file : files)
    if (file.file_id == file_id) return &file;
  return nullptr;
}

// Commits a writing step's publication, or takes it back when the body failed.
Result<json::Value> finish_publication(Result<json::Value> body, Publication&& pub) {
  if (!body) {
    if (auto aborted = Publication::abort(std::move(pub)); !aborted) return std::unexpected(aborted.error());
    return body;
  }
  std::vector<std::string> warnings = TRY(Publication::commit(std::move(pub)));
  json::Value reply = std::move(*body);
  if (json::Object* object = reply.as_object()) object->insert("warnings", string_array(warnings));
  return reply;
}

Result<void> write_manifest_file(Publication& pub, const fs::path& path, const Manifest& manifest) {
  TRY(pub.write_file(path, serialize_manifest(manifest), false));
  return {};
}

// The raw input of a staged file: its source bytes while it needs parsing, else its Markdown.
Result<std::string> read_input_bytes(const std::string& dir, const FileMeta& file) {
  std::string name = file.file_id + (file.parse_pending() ? ".source" : ".md");
  auto read = TRY(file_write::read_file_limited((fs::path(dir) / name).string(), kSourceLimit));
  if (!read) return fail(expired_error());
  return std::move(read->bytes);
}

std::optional<std::string> base64_source(std::string_view text, DataError& error) {
  // A canonical text of more than the limit decodes to more than the limit bytes.
  if (text.size() / 4 * 3 > kSourceLimit + 2) {
    error = DataError(std::string("document_input_too_large"));
    return std::nullopt;
  }
  auto decoded = decode_base64(text);
  if (!decoded) {
    error = expired_error();
    return std::nullopt;
  }
  if (decoded->size() > kSourceLimit) {
    error = DataError(std::string("document_input_too_large"));
    return std::nullopt;
  }
  return std::move(*decoded);
}

// ---------------------------------------------------------------- writing operations

// A begin's folder is built under a name of this form beside the staging folders and renamed
// into place whole. The ".fablewick-" names of the workspace are the system's own, so one left
// by a cut begin is never taken for an import; the next begin removes it.
bool is_begin_stage_name(std::string_view name) { return project_files::parse_import_stage_name(name).has_value(); }

// Removes the folders cut begins left: each held at most its draft, so only a real folder
// holding nothing but a regular "draft.json" goes; anything else stays as it is. Nothing rests
// on these removals being durable, so nothing is flushed.
void remove_begin_stages(const std::string& tmp) {
  std::error_code ec;
  fs::directory_iterator it(tmp, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path stage = it->path();
    if (!is_begin_stage_name(stage.filename().string())) continue;
    struct stat st{};
    if (::lstat(stage.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const fs::path draft = stage / "draft.json";
    if (::lstat(draft.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(draft.c_str());
    if (::rmdir(stage.c_str()) == 0) FABLEWICK_FAILPOINT("reference_import.begin.stage_removed");
  }
}

// Something at the staging folder: "project_file_exists" for a real folder, the chain check's
// failure otherwise.
Result<void> refuse_existing(const std::string& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(DataError::from_io_error(error_codes::kIoFailed, errno));
  }
  TRY(file_write::create_private_dirs(dir, false));
  return fail(file_write::kFileExists);
}

// The new staging folder with its draft, made under a stage name and renamed into place: a
// crash leaves no folder or the whole one. Three flushes: the draft's bytes, the stage's entry
// for it, and the rename.
Result<void> create_staging_folder(const std::string& tmp, const std::string& dir, const std::string& draft) {
  TRY(refuse_existing(dir));
  const fs::path stage = fs::path(tmp) / project_files::import_stage_name(new_uuid_v4());
  if (::mkdir(stage.c_str(), 0777) != 0) return fail(DataError::from_io_error(error_codes::kIoFailed, errno));
  FABLEWICK_FAILPOINT("reference_import.begin.stage_made");
  auto built = [&]() -> Result<void> {
    const fs::path path = stage / "draft.json";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(DataError::from_io_error(error_codes::kIoFailed, errno));
    file_write::UniqueFd owned(fd);
    TRY(file_write::write_all(fd, draft));
    FABLEWICK_FAILPOINT("reference_import.begin.draft_written");
    // Flush: the draft's bytes, then its name, before the folder can appear under its own.
    TRY(file_write::full_flush(fd));
    file_write::sync_directory(stage.string());
    FABLEWICK_FAILPOINT("reference_import.begin.before_rename");
    TRY(file_write::rename_no_replace(stage.string(), dir, true));
    return {};
  }();
  if (!built) {
    ::unlink((stage / "draft.json").c_str());
    ::rmdir(stage.c_str());
    return built;
  }
  FABLEWICK_FAILPOINT("reference_import.begin.after_rename");
  // Flush: the folder's new name, before the begin is answered.
  file_write::sync_directory(tmp);
  return {};
}

Result<json::Value> begin(const std::string& root, const BeginInput& input) {
  TRY(references::require_listed_work(root, input.source_work_id));
  std::string dir = TRY(session_dir(root, input.import_id));
  std::string tmp = fs::path(dir).parent_path().string();
  TRY(file_write::create_private_dirs(tmp, true));
  Manifest manifest{input.import_id, input.source_work_id, input.auto_split, input.expected_content_hash, {}};
  const std::string draft = serialize_manifest(manifest);
  std::vector<fs::path> stale = TRY(stale_sessions(tmp, input.now));
  if (stale.empty()) {
    // Nothing to sweep: the new folder alone, without a publication of its own.
    if (shared_read_mode()) return fail(file_write::kSharedReadWriteRefused);
    remove_begin_stages(tmp);
    TRY(parse_manifest(draft, input.import_id, false));
    TRY(create_staging_folder(tmp, dir, draft));
    json::Value reply = ok_reply();
    reply.as_object()->insert("warnings", json::Value::array());
    return reply;
  }
  Publication pub = TRY(Publication::open(fs::path(root)));
  auto swept = sweep_stale_sessions(pub, tmp, input.now);
  if (!swept) {
    (void)Publication::abort(std::move(pub));
    return std::unexpected(swept.error());
  }
  Result<json::Value> body = [&]() -> Result<json::Value> {
    remove_begin_stages(tmp);
    TRY(pub.create_directory(dir));
    TRY(parse_manifest(draft, input.import_id, false));
    TRY(write_manifest_file(pub, fs::path(dir) / "draft.json", manifest));
    return ok_reply();
  }();
  json::Value reply = TRY(finish_publication(std::move(body), std::move(pub)));
  if (json::Object* object = reply.as_object())
    if (json::Value* warnings = object->find("warnings"))
      if (json::Array* list = warnings->as_array())
        for (const std::string& text : *swept) list->push_back(json::Value(text));
  return reply;
}

// Takes the input by value: the manuscript's bytes move into the staged file.
Result<json::Value> append(const std::string& root, AppendInput input) {
  std::optional<StagedManifest> staged = TRY(read_import_manifest(root, input.import_id, Which::Draft));
  if (!staged) return fail(expired_error());
  Manifest draft = std::move(staged->manifest);
  if (draft.files.size() >= kMaxFiles || !is_valid_file_meta(input.file) ||
      input.file.file_id != expected_file_id(draft.files.size() + 1) || (input.markdown && input.html) ||
      (!input.markdown && !input.html && !input.source_base64) || (input.plain_text && !input.html))
    return fail(expired_error());
  std::string dir = TRY(session_dir(root, input.import_id));
  // The Markdown is staged as given; only an HTML input makes a new text. A large Markdown
  // text comes aside from the decoder, its hash under way.
  std::optional<std::string> text;
  const HashedText* aside = input.markdown_aside.get();
  std::shared_future<std::string> text_hash;
  if (input.html)
    text = TRY(plain_text_from_html(*input.html, input.plain_text));
  else if (aside != nullptr && aside->sha256.valid())
    text_hash = aside->sha256;
  else if (aside != nullptr)
    text = aside->bytes();
  else if (input.markdown)
    text = std::move(input.markdown);
  std::optional<std::string> bytes;
  if (input.source_base64) {
    DataError error;
    bytes = base64_source(*input.source_base64, error);
    if (!bytes) return fail(std::move(error));
  }
  // A large converted text is hashed on a second thread while this one counts it and makes
  // the journal's folder.
  if (text && text->size() >= kHashAsideBytes) {
    text_hash = beside<std::string>([&text] { return file_write::content_sha256_hex(*text); }).share();
  }
  // The text is not moved or changed until its hash is in.
  struct JoinHash {
    std::shared_future<std::string>& hash;
    ~JoinHash() {
      if (hash.valid()) hash.wait();
    }
  } join_hash{text_hash};
  const std::string* staged_text_bytes = aside != nullptr ? &aside->bytes() : text ? &*text : nullptr;
  const fs::path staged_text = fs::path(dir) / (input.file.file_id + ".md");
  // A large text is counted on another thread while this one writes it.
  std::future<uint64_t> counted;
  if (staged_text_bytes != nullptr && text_hash.valid())
    counted = beside<uint64_t>([staged_text_bytes] { return char_count(*staged_text_bytes); });
  FileMeta entry = input.file;
  if (staged_text_bytes == nullptr) {
    entry.content_size = 0;
    entry.needs_parsing = true;
  }
  Publication pub = TRY(Publication::open(fs::path(root)));
  Result<json::Value> body = [&]() -> Result<json::Value> {
    // While the hash is still being taken, the journal's folder is made and flushed first, on a
    // device with nothing queued: behind the text's writeback that small flush would wait for
    // the whole text. The journal itself later starts holding the batch's entries, in one flush.
    if (text_hash.valid()) TRY(pub.make_journal_folder());
    // Then a large text is written to a temporary file without a name beside its place (a
    // crash before the journal holds its entry leaves nothing) and its writeback started: the
    // device writes the text while the hash is taken, not after. Where no such file can be made
    // the text is written in the batch's turn as before.
    std::shared_ptr<file_write::PreparedWrite> prepared;
    if (staged_text_bytes != nullptr && text_hash.valid() && !shared_read_mode()) {
      file_write::WriteOptions options{.create_only = true, .expected_hash = std::nullopt, .mode = {}};
      options.sync_parent = false;
      if (auto early = file_write::prepare_unnamed_write(staged_text.string(), *staged_text_bytes, options);
          early && *early)
        prepared = std::make_shared<file_write::PreparedWrite>(std::move(**early));
    }
    if (staged_text_bytes != nullptr)
      entry.content_size = counted.valid() ? counted.get() : char_count(*staged_text_bytes);
    draft.files.push_back(std::move(entry));
    // A hash still under way leaves time to flush the text meanwhile. A hash already in leaves
    // the text's writeback to go on under the journal's and the backups' work: the batch flushes
    // the text in its turn, before the link that names it.
    if (prepared && text_hash.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      TRY(prepared->flush());
    // The staged file and the draft that lists it, journalled together.
    publication::PublicationBatch batch;
    if (staged_text_bytes != nullptr && text_hash.valid() && prepared) {
      batch.write_file_prepared(staged_text, text_hash.get(), std::move(prepared));
    } else if (staged_text_bytes != nullptr && text_hash.valid()) {
      std::string hash = text_hash.get();
      // The request runs its action once: the text is taken over, unless a copy of the
      // input shares its holder.
      if (aside != nullptr && !aside->shared && input.markdown_aside.use_count() == 1)
        text = std::move(const_cast<HashedText*>(aside)->text);
      else if (aside != nullptr)
        text = aside->bytes();
      batch.write_file_hashed(staged_text, std::move(*text), true, std::move(hash));
    } else if (text) {
      batch.write_file(staged_text, std::move(*text), true);
    }
    if (bytes) batch.write_file(fs::path(dir) / (input.file.file_id + ".source"), std::move(*bytes), true);
    batch.write_file(fs::path(dir) / "draft.json", serialize_manifest(draft), false);
    TRY(pub.apply(std::move(batch)));
    return ok_reply();
  }();
  return finish_publication(std::move(body), std::move(pub));
}

Result<json::Value> finish(const std::string& root, const ImportIdInput& input) {
  std::string dir = TRY(session_dir(root, input.import_id));
  std::optional<StagedManifest> staged = TRY(read_import_manifest(root, input.import_id, Which::Draft));
  if (!staged) return fail(expired_error());
  TRY(parse_manifest(serialize_manifest(staged->manifest), input.import_id, true));
  if (shared_read_mode()) return fail(file_write::kSharedReadWriteRefused);
  // One rename inside one folder: a crash leaves the draft or the manifest, never both or
  // neither, so no publication is needed to take it back.
  const fs::path draft = fs::path(dir) / "draft.json";
  const fs::path manifest = fs::path(dir) / "manifest.json";
  struct stat st{};
  if (::lstat(manifest.c_str(), &st) == 0) return fail(file_write::kFileExists);
  FABLEWICK_FAILPOINT("reference_import.finish.before_rename");
  TRY(file_write::rename_no_replace(draft.string(), manifest.string(), false));
  FABLEWICK_FAILPOINT("reference_import.finish.after_rename");
  // Flush: the manifest's name, before the finish is answered.
  file_write::sync_directory(dir);
  json::Object reply;
  reply.insert("manifest", manifest_to_value(staged->manifest));
  reply.insert("warnings", json::Value::array());
  return json::Value(std::move(reply));
}

Result<json::Value> discard(const std::string& root, const ImportIdInput& input) {
  std::string dir = TRY(session_dir(root, input.import_id));
  if (!TRY(file_write::probe_path(dir))) {
    json::Value reply = ok_reply();
    reply.as_object()->insert("warnings", json::Value::array());
    return reply;
  }
  Publication pub = TRY(Publication::open(fs::path(root)));
  Result<json::Value> body = [&]() -> Result<json::Value> {
    TRY(pub.remove_path(dir));
    return ok_reply();
  }();
  return finish_publication(std::move(body), std::move(pub));
}

// ---------------------------------------------------------------- reading operations

// The manifest with the sizes of its parsed files taken from their current texts; the first
// read failure is returned.
Result<Manifest> refreshed(const std::string& root, Manifest manifest) {
  for (FileMeta& file : manifest.files) {
    if (file.parse_pending()) continue;
    file.content_size = char_count(TRY(read_import_draft(root, manifest.import_id, file)));
  }
  return manifest;
}

Result<json::Value> read(const std::string& root, const ReadInput& input) {
  TRY(session_dir(root, input.import_id));
  std::optional<StagedManifest> staged = TRY(read_import_manifest(root, input.import_id, Which::Manifest));
  json::Object reply;
  auto null_manifest = [&](json::Value warnings) {
    reply.insert("manifest", json::Value());
    reply.insert("warnings", std::move(warnings));
    return json::Value(std::move(reply));
  };
  if (!staged) return null_manifest(json::Value::array());
  auto manifest = refreshed(root, std::move(staged->manifest));
  if (!manifest) return null_manifest(string_array({warning_text(manifest.error())}));
  if (input.source_work_id && *input.source_work_id != manifest->source_work_id)
    return null_manifest(json::Value::array());
  reply.insert("manifest", manifest_to_value(*manifest));
  reply.insert("warnings", json::Value::array());
  return json::Value(std::move(reply));
}

Result<json::Value> snapshot(const std::string& root, const SnapshotInput& input) {
  StagedManifest staged;
  if (input.source_work_id) {
    staged = TRY(read_live_import_manifest(root, input.import_id, *input.source_work_id));
  } else {
    auto found = TRY(read_import_manifest(root, input.import_id, Which::Manifest));
    if (!found) return fail(expired_error());
    staged = std::move(*found);
  }
  json::Array files;
  for (FileMeta& file : staged.manifest.files) {
    json::Object entry;
    entry.insert("fileId", json::Value(file.file_id));
    if (file.parse_pending()) {
      entry.insert("markdown", json::Value());
      entry.insert("contentHash", json::Value());
    } else {
      std::string text = TRY(read_import_draft(root, input.import_id, file));
      file.content_size = char_count(text);
      entry.insert("contentHash", json::Value(sha256_hex(text)));
      bool wanted = !input.file_ids || std::find(input.file_ids->begin(), input.file_ids->end(), file.file_id) !=
                                           input.file_ids->end();
      entry.insert("markdown", wanted ? json::Value(std::move(text)) : json::Value());
    }
    files.push_back(json::Value(std::move(entry)));
  }
  json::Object reply;
  reply.insert("manifest", manifest_to_value(staged.manifest));
  reply.insert("manifestHash", json::Value(staged.manifest_hash));
  reply.insert("files", json::Value(std::move(files)));
  return json::Value(std::move(reply));
}

Result<json::Value> read_file(const std::string& root, const ReadFileInput& input) {
  auto staged = read_live_import_manifest(root, input.import_id, input.source_work_id);
  if (!staged) {
    if (staged.error().error_code == kExpired) return error_result_json_value("expired");
    return std::unexpected(staged.error());
  }
  const FileMeta* file = find_file(staged->manifest.files, input.file_id);
  if (file == nullptr) return error_result_json_value("file_not_found");
  if (file->parse_pending()) return error_result_json_value(file->images ? "images_pending" : "parse_required");
  std::string text = TRY(read_import_draft(root, input.import_id, *file));
  uint64_t total = char_count(text);
  if (input.offset > total) return error_result_json_value("offset_out_of_range");
  if (input.limit < 1 || input.limit > 100'000) return fail(std::string(error_codes::kLocalDataInvalidInput));
  std::string content = char_window(text, input.offset, input.limit);
  uint64_t n = char_count(content);
  json::Object value;
  value.insert("fileId", json::Value(file->file_id));
  value.insert("name", json::Value(file->name));
  value.insert("contentSize", json::Value(total));
  value.insert("content", json::Value(std::move(content)));
  value.insert("nextContentOffset", input.offset + n < total ? json::Value(input.offset + n) : json::Value());
  json::Object reply;
  reply.insert("ok", json::Value(true));
  reply.insert("value", json::Value(std::move(value)));
  return json::Value(std::move(reply));
}

Result<json::Value> read_manuscript(const std::string& root, const ReadManuscriptInput& input) {
  StagedManifest staged = TRY(read_live_import_manifest(root, input.import_id, input.source_work_id));
  const FileMeta* file = find_file(staged.manifest.files, input.file_id);
  if (file == nullptr) return fail(file_not_found_error());
  std::string dir = TRY(session_dir(root, input.import_id));
  std::string bytes = TRY(read_input_bytes(dir, *file));
  json::Object reply;
  reply.insert("manifestHash", json::Value(staged.manifest_hash));
  reply.insert("inputHash", json::Value(sha256_hex(bytes)));
  reply.insert("bytesBase64", json::Value(encode_base64(bytes)));
  return json::Value(std::move(reply));
}

Result<json::Value> write_parsed(const std::string& root, const WriteParsedInput& input) {
  StagedManifest staged = TRY(read_live_import_manifest(root, input.import_id, input.source_work_id));
  if (input.manifest_hash != staged.manifest_hash || input.markdown.has_value() == input.html.has_value() ||
      (input.plain_text && !input.html) || (input.warnings && !warnings_are_valid(*input.warnings)))
    return fail(expired_error());
  std::string text = input.html ? TRY(plain_text_from_html(*input.html, input.plain_text)) : *input.markdown;
  Manifest manifest = std::move(staged.manifest);
  auto found = std::find_if(manifest.files.begin(), manifest.files.end(),
                            [&](const FileMeta& f) { return f.file_id == input.file_id; });
  if (found == manifest.files.end()) return fail(file_not_found_error());
  std::string dir = TRY(session_dir(root, input.import_id));
  std::string bytes = TRY(read_input_bytes(dir, *found));
  if (sha256_hex(bytes) != input.input_hash) return fail(expired_error());
  found->content_size = char_count(text);
  found->needs_parsing = false;
  if (input.warnings) found->warnings = *input.warnings;
  Publication pub = TRY(Publication::open(fs::path(root)));
  Result<json::Value> body = [&]() -> Result<json::Value> {
    TRY(pub.write_file(fs::path(dir) / (input.file_id + ".md"), text, false));
    TRY(write_manifest_file(pub, fs::path(dir) / "manifest.json", manifest));
    json::Object reply;
    reply.insert("manifest", manifest_to_value(manifest));
    return json::Value(std::move(reply));
  }();
  return finish_publication(std::move(body), std::move(pub));
}

constexpr const auto& kOperations = source::names::kReferenceImport;

}  // namespace

DataError expired_error() { return DataError(std::string(kExpired)); }
DataError file_not_found_error() { return DataError(std::string(kFileNotFound)); }

Result<std::string> session_dir(const std::string& root, std::string_view import_id) {
  if (!parse_uuid(import_id)) return fail(expired_error());
  return resolve_project_relative_path(root, std::string(kTmp) + "/" + std::string(kSessionPrefix) + std::string(import_id),
                                       true);
}

bool is_content_hash(std::string_view text) noexcept {
  if (text.size() != 71 || !text.starts_with("sha256:")) return false;
  return std::all_of(text.begin() + 7, text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool warnings_are_valid(const std::vector<json::Value>& warnings) {
  return std::all_of(warnings.begin(), warnings.end(), warning_is_valid);
}

bool is_valid_file_meta(const FileMeta& file) {
  return valid_file_id(file.file_id) && warnings_are_valid(file.warnings) &&
         (!file.images || (*file.images >= 1 && *file.images <= 2000)) && !file.name.empty() &&
         file.content_size <= kMaxSafeInteger;
}

json::Value manifest_to_value(const Manifest& manifest) {
  json::Object out;
  out.insert("importId", json::Value(manifest.import_id));
  out.insert("sourceWorkId", json::Value(manifest.source_work_id));
  if (manifest.auto_split) out.insert("autoSplit", json::Value(*manifest.auto_split));
  if (manifest.expected_content_hash) out.insert("expectedContentHash", json::Value(*manifest.expected_content_hash));
  json::Array files;
  for (const FileMeta& file : manifest.files) {
    json::Object entry;
    entry.insert("fileId", json::Value(file.file_id));
    entry.insert("name", json::Value(file.name));
    entry.insert("title", json::Value(file.title));
    if (file.needs_parsing) entry.insert("needsParsing", json::Value(*file.needs_parsing));
    if (file.images) entry.insert("images", json::Value(static_cast<uint64_t>(*file.images)));
    json::Array warnings(file.warnings.begin(), file.warnings.end());
    entry.insert("warnings", json::Value(std::move(warnings)));
    entry.insert("contentSize", json::Value(file.content_size));
    files.push_back(json::Value(std::move(entry)));
  }
  out.insert("files", json::Value(std::move(files)));
  return json::Value(std::move(out));
}

std::string serialize_manifest(const Manifest& manifest) { return json::to_string(manifest_to_value(manifest)); }

Result<Manifest> parse_manifest(std::string_view bytes, std::string_view import_id, bool require_files) {
  auto parsed = json::parse(bytes, json::ReadOptions{json::DuplicateKeys::KeepAll});
  if (!parsed) return fail(expired_error());
  auto decoded = decode::from_value<Manifest>(*parsed);
  if (!decoded) return fail(expired_error());
  Manifest manifest = std::move(*decoded);
  uint64_t work_chars = char_count(manifest.source_work_id);
  if (manifest.import_id != import_id || work_chars == 0 || work_chars > 500 || manifest.files.size() > kMaxFiles ||
      (require_files && manifest.files.empty()))
    return fail(expired_error());
  for (size_t k = 0; k < manifest.files.size(); ++k)
    if (!is_valid_file_meta(manifest.files[k]) || manifest.files[k].file_id != expected_file_id(k + 1))
      return fail(expired_error());
  if (manifest.expected_content_hash && !is_content_hash(*manifest.expected_content_hash)) return fail(expired_error());
  return manifest;
}

Result<std::optional<StagedManifest>> read_import_manifest(const std::string& root, std::string_view import_id,
                                                           Which which) {
  std::string dir = TRY(session_dir(root, import_id));
  std::string path = (fs::path(dir) / (which == Which::Manifest ? "manifest.json" : "draft.json")).string();
  auto read = TRY(file_write::read_file_limited(path, kManifestLimit));
  if (!read) return std::optional<StagedManifest>();
  Manifest manifest = TRY(parse_manifest(read->bytes, import_id, which == Which::Manifest));
  std::string hash = sha256_hex(serialize_manifest(manifest));
  return std::optional<StagedManifest>(StagedManifest{std::move(manifest), std::move(hash)});
}

Result<StagedManifest> read_live_import_manifest(const std::string& root, std::string_view import_id,
                                                 std::string_view source_work_id) {
  std::optional<StagedManifest> staged = TRY(read_import_manifest(root, import_id, Which::Manifest));
  if (!staged || staged->manifest.source_work_id != source_work_id) return fail(expired_error());
  return std::move(*staged);
}

Result<std::string> read_import_draft(const std::string& root, std::string_view import_id, const FileMeta& file) {
  std::string dir = TRY(session_dir(root, import_id));
  auto document = TRY(file_mutation::read_document_file((fs::path(dir) / (file.file_id + ".md")).string()));
  if (!document) return fail(expired_error());
  return std::move(document->text);
}

Result<std::string> plain_text_from_html(std::string_view html, const std::optional<std::string>& plain_text) {
  std::string markdown = TRY(html_markdown::html_to_markdown(html));
  std::string_view trimmed = text::trim(markdown);
  if (!trimmed.empty()) return markdown_format::format_markdown(trimmed);
  return plain_text.value_or(std::string());
}

uint64_t char_count(std::string_view text) noexcept { return utf8::scalar_count(text); }

std::string char_window(std::string_view text, uint64_t offset, uint64_t limit) {
  size_t at = 0;
  for (uint64_t skipped = 0; at < text.size() && skipped < offset; ++skipped) at += utf8::decode(text, at).len;
  size_t end = at;
  for (uint64_t taken = 0; end < text.size() && taken < limit; ++taken) end += utf8::decode(text, end).len;
  return std::string(text.substr(at, end - at));
}

Result<std::vector<fs::path>> stale_sessions(const std::string& tmp, uint64_t now) {
  // A clock far ahead must not sweep young imports: the earlier of the two times counts.
  uint64_t reference = std::min(now, now_unix_ms());
  std::vector<fs::path> stale;
  std::error_code ec;
  fs::directory_iterator it(tmp, ec);
  if (ec) return fail(DataError::from_io_error(error_codes::kIoFailed, ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(DataError::from_io_error(error_codes::kIoFailed, ec));
    std::string name = it->path().filename().string();
    if (name.size() < kSessionPrefix.size() || !name.starts_with(kSessionPrefix)) continue;
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0) return fail(DataError::from_io_error(error_codes::kIoFailed, errno));
    if (!S_ISDIR(st.st_mode)) continue;
    if (st.st_mtim.tv_sec < 0) continue;
    uint64_t mtime = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
    uint64_t age = reference > mtime ? reference - mtime : 0;
    if (age <= kStaleAfterMs) continue;
    stale.push_back(it->path());
  }
  return stale;
}

Result<std::vector<std::string>> sweep_stale_sessions(Publication& pub, const std::string& tmp, uint64_t now) {
  std::vector<std::string> warnings;
  for (const fs::path& path : TRY(stale_sessions(tmp, now)))
    if (auto removed = pub.remove_path(path); !removed) warnings.push_back(warning_text(removed.error()));
  return warnings;
}

// The typed input the decoder left in the action, read in place (an append carries the
// whole manuscript); decoded again from the buffered input when no decoder ran.
template <class T>
Result<json::Value> with_input(const source::NestedAction& action,
                               Result<json::Value> (*run)(const std::string&, const T&), const std::string& root) {
  if (const T* typed = std::any_cast<T>(&action.decoded)) return run(root, *typed);
  return run(root, TRY(source::input_of<T>(action)));
}

Result<json::Value> run_action(const std::string& root, const source::NestedAction& action) {
  using source::input_of;
  std::string_view name = action.name;
  if (name == "begin") return begin(root, TRY(input_of<BeginInput>(action)));
  if (name == "append") {
    // The request owns its action and runs it once, so the decoded manuscript is taken over
    // rather than copied (5 MB of Markdown is one copy and its page faults less).
    if (auto* typed = std::any_cast<AppendInput>(&const_cast<std::any&>(action.decoded)))
      return append(root, std::move(*typed));
    return append(root, TRY(input_of<AppendInput>(action)));
  }
  if (name == "finish") return finish(root, TRY(input_of<ImportIdInput>(action)));
  if (name == "read") return read(root, TRY(input_of<ReadInput>(action)));
  if (name == "snapshot") return snapshot(root, TRY(input_of<SnapshotInput>(action)));
  if (name == "readFile") return read_file(root, TRY(input_of<ReadFileInput>(action)));
  if (name == "readManuscript") return read_manuscript(root, TRY(input_of<ReadManuscriptInput>(action)));
  if (name == "writeParsed") return with_input<WriteParsedInput>(action, &write_parsed, root);
  return discard(root, TRY(input_of<ImportIdInput>(action)));
}

decode::DecodeResult<std::any> decode_action_input(size_t index, const json::Value* input) {
  if (input == nullptr) return decode::refuse(decode::missing_input());
  switch (index) {
    case 0: return decode::as<std::any, BeginInput>(*input);
    case 1: {
      // A long Markdown text held shared by the buffered input is hashed from there at once,
      // while the request goes on.
      std::shared_ptr<const std::string> shared;
      if (const json::Value* markdown = input->get("markdown")) shared = markdown->shared_text();
      std::shared_future<std::string> early;
      if (shared && shared->size() >= kHashAsideBytes) {
        // Taken while the request was read, when its reader followed the text.
        if (request::TextHashes* hashes = request::current_text_hashes()) early = hashes->hash_of(shared);
        if (!early.valid())
          early = beside<std::string>([shared] { return file_write::content_sha256_hex(*shared); }).share();
      }
      // The decoder reads a copy of the input whose Markdown is the empty text (the copy shares
      // every other long text), and the typed input takes the shared text: no 5 MB copy. A
      // buffered input with repeated keys is decoded as it is, for the decoder's refusal.
      const json::Object* members = input->as_object();
      if (early.valid() && members != nullptr && !members->has_repeated_keys()) {
        json::Value trimmed = *input;
        *trimmed.as_object()->find("markdown") = json::Value(std::string());
        auto decoded = decode::from_value<AppendInput>(trimmed);
        if (decoded && decoded->markdown && decoded->markdown->empty()) {
          auto aside = std::make_shared<HashedText>();
          aside->shared = std::move(shared);
          aside->sha256 = std::move(early);
          decoded->markdown_aside = std::move(aside);
          return decode::as_any(std::move(decoded));
        }
        // A refusal is the one of the input as it came.
      }
      auto decoded = decode::from_value<AppendInput>(*input);
      if (decoded && decoded->markdown && decoded->markdown->size() >= kHashAsideBytes) {
        // The hash is taken while the request goes on to be read and planned.
        auto aside = std::make_shared<HashedText>();
        aside->text = std::move(*decoded->markdown);
        decoded->markdown.emplace();
        const HashedText* held = aside.get();
        // The early hash is of the same text only when the decoder took it from that member.
        if (early.valid() && *shared == aside->text)
          aside->sha256 = std::move(early);
        else
          aside->sha256 = beside<std::string>([held] { return file_write::content_sha256_hex(held->text); }).share();
        decoded->markdown_aside = std::move(aside);
      }
      if (early.valid()) early.wait();
      return decode::as_any(std::move(decoded));
    }
    case 2: return decode::as<std::any, ImportIdInput>(*input);
    case 3: return decode::as<std::any, ReadInput>(*input);
    case 4: return decode::as<std::any, SnapshotInput>(*input);
    case 5: return decode::as<std::any, ReadFileInput>(*input);
    case 6: return decode::as<std::any, ReadManuscriptInput>(*input);
    case 7: return decode::as<std::any, WriteParsedInput>(*input);
    default: return decode::as<std::any, ImportIdInput>(*input);
  }
}

// Every operation works on the project folder alone; the writers publish files, so none
// runs under shared read.
const source::OperationRules kSourceRules = {source::Operation::ReferenceImport, source::rule::never,
                                             source::rule::never, source::rule::never, source::rule::never,
                                             source::rule::never};

static_assert(std::size(kOperations) == 9);

const source::SourceOperation kSourceOperation{
    .rules = &kSourceRules,
    .decoder = &decode_action_input,
    .decoder_step = source::SourceOperation::DecoderStep::WithHandlers,
    .without_store = &source::run_nested_without_store<run_action>,
    .slot_fill = source::SourceOperation::Fill::Always,
    // An append's long Markdown is hashed while its request is still being read.
    .on_install = [] { request::hash_texts_of("markdown"); },
};

}  // namespace data::reference_import
