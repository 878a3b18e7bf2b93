// Staged import of reference files: the host uploads an import in several steps into a
// staging folder of the project's workspace (".fablewick-workspace/tmp/reference-import-<id>")
// and the files wait there until the reference work management applies them to a work.
// "draft.json" holds the manifest while files are added, "manifest.json" once the import is
// finished; "<fileId>.md" holds a staged Markdown text and "<fileId>.source" the raw bytes of
// a document the host still has to convert. Every writing step changes the folder inside
// one publication, so a crash leaves it old or new. Every unusable state of an import is
// "reference_import_expired".
#pragma once

#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "base/project_files.h"
#include "base/shared_names.h"
#include "decode/decode.h"
#include "json/value.h"
#include "publication/publication.h"
#include "request/source_action.h"
#include "session/source_operation.h"

namespace data::reference_import {

inline constexpr std::string_view kExpired = "reference_import_expired";
inline constexpr std::string_view kFileNotFound = "reference_import_file_not_found";
inline constexpr std::string_view kSessionPrefix = project_files::kReferenceImportPrefix;
inline constexpr uint64_t kManifestLimit = 4'194'304;
inline constexpr uint64_t kSourceLimit = 52'428'800;
inline constexpr size_t kMaxFiles = 100;
inline constexpr uint64_t kStaleAfterMs = 604'800'000;
// Staged texts from this size on are hashed on a second thread (below it a thread costs more
// than it saves).
inline constexpr size_t kHashAsideBytes = 256 * 1024;

struct FileMeta {
  std::string file_id;
  std::string name;
  std::string title;
  std::optional<bool> needs_parsing;
  std::optional<uint32_t> images;
  std::vector<json::Value> warnings;
  uint64_t content_size = 0;
  static constexpr auto json_record() {
    return decode::record<FileMeta>("FileMeta", decode::field("fileId", &FileMeta::file_id),
                                    decode::field("name", &FileMeta::name), decode::field("title", &FileMeta::title),
                                    decode::field("needsParsing", &FileMeta::needs_parsing),
                                    decode::field("images", &FileMeta::images),
                                    decode::field("warnings", &FileMeta::warnings),
                                    decode::field("contentSize", &FileMeta::content_size));
  }
  bool parse_pending() const noexcept { return needs_parsing.value_or(false); }
};

struct Manifest {
  std::string import_id;
  std::string source_work_id;
  std::optional<bool> auto_split;
  std::optional<std::string> expected_content_hash;
  std::vector<FileMeta> files;
  static constexpr auto json_record() {
    return decode::record<Manifest>("Manifest", decode::field("importId", &Manifest::import_id),
                                    decode::field("sourceWorkId", &Manifest::source_work_id),
                                    decode::field("autoSplit", &Manifest::auto_split),
                                    decode::field("expectedContentHash", &Manifest::expected_content_hash),
                                    decode::field("files", &Manifest::files));
  }
};

struct StagedManifest {
  Manifest manifest;
  std::string manifest_hash;  // sha256_hex of the serialised parsed manifest
};

enum class Which { Draft, Manifest };

// --- records of the action ---
struct BeginInput {
  std::string import_id, source_work_id;
  bool auto_split = false;
  std::optional<std::string> expected_content_hash;
  uint64_t now = 0;
  static constexpr auto json_record() {
    return decode::record<BeginInput>("Begin", decode::field("importId", &BeginInput::import_id),
                                      decode::field("sourceWorkId", &BeginInput::source_work_id),
                                      decode::field("autoSplit", &BeginInput::auto_split),
                                      decode::field("expectedContentHash", &BeginInput::expected_content_hash),
                                      decode::field("now", &BeginInput::now));
  }
};
// A large Markdown text of an append, taken out of the decoded input by the decoder, with its
// SHA-256 (for the journal) taken on a second thread meanwhile: the rest of the request's
// reading and the append's checks run while it hashes. The text is not changed until the hash
// is in; the last holder waits for it before the text goes.
struct HashedText {
  std::string text;
  // The text as the buffered input holds it, when the decoder read it from there without a
  // copy (`text` is then empty). Shared texts are never changed while shared.
  std::shared_ptr<const std::string> shared;
  std::shared_future<std::string> sha256;
  const std::string& bytes() const { return shared ? *shared : text; }
  HashedText() = default;
  HashedText(const HashedText&) = delete;
  HashedText& operator=(const HashedText&) = delete;
  ~HashedText() {
    if (sha256.valid()) sha256.wait();
  }
};

struct AppendInput {
  std::string import_id;
  FileMeta file;
  std::optional<std::string> markdown, html, plain_text, source_base64;
  // Set by the decoder for a Markdown text of kHashAsideBytes or more: `markdown` is then the
  // empty text and the text is here. Not a field of the input.
  std::shared_ptr<const HashedText> markdown_aside;
  static constexpr auto json_record() {
    return decode::record<AppendInput>("Append", decode::field("importId", &AppendInput::import_id),
                                       decode::field("file", &AppendInput::file),
                                       decode::field("markdown", &AppendInput::markdown),
                                       decode::field("html", &AppendInput::html),
                                       decode::field("plainText", &AppendInput::plain_text),
                                       decode::field("sourceBase64", &AppendInput::source_base64));
  }
};
struct ImportIdInput {
  std::string import_id;
  static constexpr auto json_record() {
    return decode::record<ImportIdInput>("Finish", decode::field("importId", &ImportIdInput::import_id));
  }
};
struct ReadInput {
  std::string import_id;
  std::optional<std::string> source_work_id;
  static constexpr auto json_record() {
    return decode::record<ReadInput>("Read", decode::field("importId", &ReadInput::import_id),
                                     decode::field("sourceWorkId", &ReadInput::source_work_id));
  }
};
struct SnapshotInput {
  std::string import_id;
  std::optional<std::string> source_work_id;
  std::optional<std::vector<std::string>> file_ids;
  static constexpr auto json_record() {
    return decode::record<SnapshotInput>("Snapshot", decode::field("importId", &SnapshotInput::import_id),
                                         decode::field("sourceWorkId", &SnapshotInput::source_work_id),
                                         decode::field("fileIds", &SnapshotInput::file_ids));
  }
};
struct ReadFileInput {
  std::string import_id, source_work_id, file_id;
  uint64_t offset = 0, limit = 0;
  static constexpr auto json_record() {
    return decode::record<ReadFileInput>("ReadFile", decode::field("importId", &ReadFileInput::import_id),
                                         decode::field("sourceWorkId", &ReadFileInput::source_work_id),
                                         decode::field("fileId", &ReadFileInput::file_id),
                                         decode::field("offset", &ReadFileInput::offset),
                                         decode::field("limit", &ReadFileInput::limit));
  }
};
struct ReadManuscriptInput {
  std::string import_id, source_work_id, file_id;
  static constexpr auto json_record() {
    return decode::record<ReadManuscriptInput>("ReadManuscript",
                                               decode::field("importId", &ReadManuscriptInput::import_id),
                                               decode::field("sourceWorkId", &ReadManuscriptInput::source_work_id),
                                               decode::field("fileId", &ReadManuscriptInput::file_id));
  }
};
struct WriteParsedInput {
  std::string import_id, source_work_id, file_id, manifest_hash, input_hash;
  std::optional<std::string> markdown, html, plain_text;
  std::optional<std::vector<json::Value>> warnings;
  static constexpr auto json_record() {
    using W = WriteParsedInput;
    return decode::record<W>("WriteParsed", decode::field("importId", &W::import_id),
                             decode::field("sourceWorkId", &W::source_work_id), decode::field("fileId", &W::file_id),
                             decode::field("manifestHash", &W::manifest_hash),
                             decode::field("inputHash", &W::input_hash), decode::field("markdown", &W::markdown),
                             decode::field("html", &W::html), decode::field("plainText", &W::plain_text),
                             decode::field("warnings", &W::warnings));
  }
};

// The second-level decoder of the action (operation index in the order begin, append,
// finish, read, snapshot, readFile, readManuscript, writeParsed, discard).
decode::DecodeResult<std::any> decode_action_input(size_t index, const json::Value* input);

// --- staging area services ---
DataError expired_error();
DataError file_not_found_error();
// The staging folder of an import id in any UUID spelling, kept as written; "expired" for a
// text that is no UUID. The folder need not exist.
Result<std::string> session_dir(const std::string& root, std::string_view import_id);
Result<Manifest> parse_manifest(std::string_view bytes, std::string_view import_id, bool require_files);
bool is_valid_file_meta(const FileMeta& file);
bool is_content_hash(std::string_view text) noexcept;
bool warnings_are_valid(const std::vector<json::Value>& warnings);
std::string serialize_manifest(const Manifest& manifest);
json::Value manifest_to_value(const Manifest& manifest);
Result<std::optional<StagedManifest>> read_import_manifest(const std::string& root, std::string_view import_id,
                                                           Which which);
Result<StagedManifest> read_live_import_manifest(const std::string& root, std::string_view import_id,
                                                 std::string_view source_work_id);
Result<std::string> read_import_draft(const std::string& root, std::string_view import_id, const FileMeta& file);
// The staged text of an HTML input: its Markdown trimmed and formatted, or the plain text
// when the HTML holds no content.
Result<std::string> plain_text_from_html(std::string_view html, const std::optional<std::string>& plain_text);
// Number of Unicode scalar values of a UTF-8 text.
uint64_t char_count(std::string_view text) noexcept;
// The characters at positions offset .. offset + limit - 1 (fewer at the end).
std::string char_window(std::string_view text, uint64_t offset, uint64_t limit);
// The staging folders of `tmp` older than seven days, by the rule of sweep_stale_sessions.
Result<std::vector<std::filesystem::path>> stale_sessions(const std::string& tmp, uint64_t now);
// Removes, inside the publication, the staging folders of `tmp` older than seven days. Age is
// measured against the earlier of `now` and the system clock, so a clock ahead of the real
// one never sweeps a young import. A failed removal is a warning text.
Result<std::vector<std::string>> sweep_stale_sessions(publication::Publication& pub, const std::string& tmp,
                                                      uint64_t now);

// The handler of "referenceImport" (project root, decoded action).
Result<json::Value> run_action(const std::string& root, const source::NestedAction& action);

// The operation as this module serves it: its plan rules, input decoder and handlers.
extern const source::SourceOperation kSourceOperation;

}  // namespace data::reference_import
