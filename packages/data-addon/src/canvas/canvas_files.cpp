// The canvas file text: read (non-JSON text kept for repair), canonical forms remembered by
// their bytes, content hashes, and the staged write, which keeps replaced bytes that are not
// JSON aside first.
#include "canvas/canvas_files.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include "base/content_hash.h"
#include "base/json_equal.h"
#include "base/project_files.h"
#include "base/sha256.h"
#include "base/utf8.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"
#include "json/reader.h"
#include "json/writer.h"
#include "store/database_recovery.h"

namespace data::canvas {

std::string pretty_text(const json::Value& value) {
  std::string out;
  json::write_pretty(value, out);
  out += '\n';
  return out;
}

// A missing file is a success holding an empty optional, so callers can tell "no file yet" from a
// read error. Bytes that are not valid UTF-8 fail with `document_encoding_invalid` and the path in
// its details.
Result<std::optional<std::string>> read_text_file(const std::string& absolute_path) {
  auto file = TRY(file_write::read_file_limited(absolute_path, std::nullopt));
  if (!file) return std::optional<std::string>();
  if (!utf8::is_valid(file->bytes)) {
    json::Object details;
    details.insert("path", json::Value(absolute_path));
    return fail(DataError("document_encoding_invalid", std::nullopt, json::Value(std::move(details))));
  }
  return std::optional<std::string>(std::move(file->bytes));
}

Result<std::string> canonical_root(std::string_view project_root) {
  return canonical_project_root(project_root);
}

// Text that fails to parse and text that is literally `null` give the same result here, so a
// caller that must tell them apart has to parse for itself.
json::Value parse_or_null(std::string_view text) {
  auto parsed = json::parse(text);
  return parsed ? std::move(*parsed) : json::Value();
}

Result<void> keep_before_replacing(std::string_view project_root, std::string_view relative_path,
                                   std::string_view bytes) {
  const std::string root = TRY(canonical_root(project_root));
  // The name of the kept copy is the relative path flattened into one segment:
  // "./canvas//scene.json" loses its extension, becomes "--canvas--scene", then "-canvas-scene"
  // once runs of dashes collapse, and "canvas-scene" after the leading dash goes.
  std::string stem(relative_path);
  if (stem.ends_with(".json")) stem.resize(stem.size() - 5);
  for (char& c : stem)
    if (c == '/' || c == '.') c = '-';
  while (stem.find("--") != std::string::npos) stem.erase(stem.find("--"), 1);
  while (stem.starts_with('-')) stem.erase(0, 1);
  TRY(database::keep_copy_before_repair(root, relative_path, project_files::kCanvasesRecoveryFolder, stem, "json", bytes,
                                        "preserve_canvas_before_rewrite"));
  return {};
}

namespace {

// One remembered canvas, keyed by its normalising function, so equal bytes read under another
// normaliser never match. `content_hash` and `bytes_sha256` describe this entry's `bytes` and must
// be replaced together with them.
struct Remembered {
  json::Value (*normalise)(const json::Value&) = nullptr;
  std::string bytes;
  SharedCanvas canonical;
  std::optional<std::string> content_hash;
  std::optional<std::string> bytes_sha256;  // the SHA-256 of `bytes`, when this process took it
};

std::mutex remembered_mutex;
std::vector<Remembered> remembered;  // one per canvas kind

// The caller must hold `remembered_mutex` for as long as it uses the returned pointer: adding an
// entry may move the vector's storage, and `forget_canvases` destroys the entries.
Remembered* remembered_for(json::Value (*normalise)(const json::Value&)) {
  for (Remembered& entry : remembered)
    if (entry.normalise == normalise) return &entry;
  return nullptr;
}

// The canonical canvas remembered for exactly these bytes, if any, and the bytes' SHA-256 when
// remembered with them.
SharedCanvas recall_canvas(json::Value (*normalise)(const json::Value&), const std::string& bytes,
                           std::optional<std::string>* bytes_sha256, std::optional<std::string>* content_hash) {
  std::lock_guard lock(remembered_mutex);
  const Remembered* entry = remembered_for(normalise);
  // The whole byte strings are compared, not digests. On a miss the out parameters keep what the
  // caller put in them.
  if (entry == nullptr || entry->bytes != bytes) return nullptr;
  if (bytes_sha256 != nullptr) *bytes_sha256 = entry->bytes_sha256;
  if (content_hash != nullptr) *content_hash = entry->content_hash;
  return entry->canonical;
}

}  // namespace

// Each normaliser has a single entry, so remembering new bytes drops the previous ones. A digest
// that is not passed is cleared, since the old one belonged to the old bytes.
void remember_canvas(json::Value (*normalise)(const json::Value&), std::string bytes, SharedCanvas canonical,
                     std::optional<std::string> content_hash, std::optional<std::string> bytes_sha256) {
  SharedCanvas replaced;  // released outside the lock
  std::string replaced_bytes;
  // The lock is declared after the two `replaced` locals, so it is destroyed before them; moving
  // it up would free a possibly large canvas while other threads wait.
  std::lock_guard lock(remembered_mutex);
  Remembered* entry = remembered_for(normalise);
  if (entry == nullptr) entry = &remembered.emplace_back();
  entry->normalise = normalise;
  replaced_bytes = std::exchange(entry->bytes, std::move(bytes));
  replaced = std::exchange(entry->canonical, std::move(canonical));
  entry->content_hash = std::move(content_hash);
  entry->bytes_sha256 = std::move(bytes_sha256);
}

// When `bytes` are given, `canvas` must be the canvas they hold: a remembered hash is returned
// without looking at `canvas`. Without `bytes` the hash is computed on every call.
Result<std::string> canvas_content_hash(json::Value (*normalise)(const json::Value&), const json::Value& canvas,
                                        const std::optional<std::string>& bytes) {
  if (bytes) {
    std::lock_guard lock(remembered_mutex);
    const Remembered* entry = remembered_for(normalise);
    if (entry != nullptr && entry->content_hash && entry->bytes == *bytes) return *entry->content_hash;
  }
  // Hashing runs without the lock, so another thread may replace or clear the entry meanwhile.
  // That is why the entry is looked up and its bytes compared again before the hash is stored.
  std::string hash = TRY(content_hash_of_json(canvas));
  if (bytes) {
    std::lock_guard lock(remembered_mutex);
    Remembered* entry = remembered_for(normalise);
    if (entry != nullptr && entry->bytes == *bytes) entry->content_hash = hash;
  }
  return hash;
}

// Canvases already handed out stay valid, because their holders share ownership.
void forget_canvases() {
  std::lock_guard lock(remembered_mutex);
  remembered.clear();
}

// A missing file and an unparsable one both yield the normalised null value; only `damaged` tells
// them apart. `canonical_bytes` is filled only when the file already held the canonical value, and
// the two digests only when the bytes were remembered along with them.
Result<SharedCanvas> read_shared_canvas_file(std::string_view root, std::string_view relative_path,
                                             json::Value (*normalise)(const json::Value&),
                                             std::optional<std::string>* canonical_bytes,
                                             std::optional<std::string>* bytes_sha256,
                                             std::optional<std::string>* content_hash, bool* damaged) {
  if (damaged != nullptr) *damaged = false;
  if (canonical_bytes != nullptr) canonical_bytes->reset();
  if (bytes_sha256 != nullptr) bytes_sha256->reset();
  if (content_hash != nullptr) content_hash->reset();
  const std::string path = TRY(resolve_project_relative_path(root, relative_path, true));
  auto file = TRY(file_write::read_file_limited(path, std::nullopt));
  if (!file) return std::make_shared<const json::Value>(normalise(json::Value()));
  // Bytes read or written before as a canonical canvas are that canvas again.
  if (SharedCanvas known = recall_canvas(normalise, file->bytes, bytes_sha256, content_hash)) {
    if (canonical_bytes != nullptr) *canonical_bytes = std::move(file->bytes);
    return known;
  }
  // Text that is not UTF-8 JSON stays as it is for repair; the save that replaces it keeps
  // its bytes first (`stage_canvas_text`).
  std::optional<json::Value> parsed;
  if (utf8::is_valid(file->bytes))
    if (auto value = json::parse(file->bytes)) parsed = std::move(*value);
  if (!parsed) {
    if (damaged != nullptr) *damaged = true;
    return std::make_shared<const json::Value>(normalise(json::Value()));
  }
  auto canonical = std::make_shared<const json::Value>(normalise(*parsed));
  // Values are compared, not text, so a file that differs only in whitespace counts as canonical
  // and is left alone. Otherwise the old bytes are kept first and the file is then rewritten; if
  // keeping them fails, the file is not touched. A rewritten canvas is not remembered, and
  // `canonical_bytes` stays empty.
  if (!json_equal(*parsed, *canonical)) {
    // The `canvas::` qualifier is needed because the local variable hides the function of the same
    // name, even in its own initialiser.
    const std::string canonical_root = TRY(canvas::canonical_root(root));
    TRY(keep_before_replacing(canonical_root, relative_path, file->bytes));
    TRY(publication::write_json_file_if_changed(canonical_root, path, file->bytes, *canonical));
  } else if (canonical_bytes != nullptr) {
    // The bytes are copied into the memory here because the caller receives the originals; the
    // last branch can move them.
    remember_canvas(normalise, file->bytes, canonical);
    *canonical_bytes = std::move(file->bytes);
  } else {
    remember_canvas(normalise, std::move(file->bytes), canonical);
  }
  return canonical;
}

Result<json::Value> read_canvas_file(std::string_view root, std::string_view relative_path,
                                     json::Value (*normalise)(const json::Value&),
                                     std::optional<std::string>* canonical_bytes, bool* damaged) {
  SharedCanvas canvas =
      TRY(read_shared_canvas_file(root, relative_path, normalise, canonical_bytes, nullptr, nullptr, damaged));
  // The caller gets a value of its own to change, as the shared one is const and may be the
  // remembered canvas.
  return json::Value(*canvas);
}

Result<void> stage_canvas_text(publication::Publication& pub, std::string_view root, std::string_view relative_path,
                               const std::string& absolute_path, const std::optional<std::string>& stored,
                               std::string_view text, bool stored_is_json, const KnownDigests* known) {
  if (stored) {
    // `stored_is_json` spares a parse when the caller already knows the answer; false only means
    // that the text is checked here. The copy must succeed before the replacing write is staged.
    if (!stored_is_json && !json::parse(*stored)) TRY(keep_before_replacing(root, relative_path, *stored));
    if (known == nullptr) {
      // The write is conditioned on the digest of the bytes read earlier, not on a fresh read of
      // the file.
      TRY(pub.write_file_if_unchanged(absolute_path, text, sha256_hex(*stored)));
      return {};
    }
    // Each byte hashed once: the stored bytes' digest when taken before, the new text's as given.
    const std::string stored_sha256 = known->stored ? *known->stored : sha256_hex(*stored);
    TRY(pub.write_file_if_unchanged_known(absolute_path, text, stored_sha256, *stored, known->text));
    return {};
  }
  const std::filesystem::path parent = std::filesystem::path(absolute_path).parent_path();
  // With nothing stored, the folder may be missing too, so its creation is staged ahead of the
  // file that goes into it.
  if (!TRY(file_write::probe_path(parent.string()))) TRY(pub.create_directory(parent));
  TRY(pub.write_file(absolute_path, text, true));
  return {};
}

}  // namespace data::canvas
