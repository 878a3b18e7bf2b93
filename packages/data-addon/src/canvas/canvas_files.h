// What the two canvas files share: their pretty text form, the JSON equality their guards use,
// and the read and staged write of the stored text. A canvas file is written only through the
// caller's publication, so it changes together with whatever else the caller stages.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/data_error.h"
#include "json/value.h"
#include "publication/publication.h"

namespace data::canvas {

// Two-space indented JSON text followed by one "\n", members in insertion order.
std::string pretty_text(const json::Value& value);

// The stored text of a project file, whole; none when it is absent. Bytes that are not UTF-8:
// "document_encoding_invalid" with details {"path": the path}.
Result<std::optional<std::string>> read_text_file(const std::string& absolute_path);

// The project root with every link resolved, as publications want it.
Result<std::string> canonical_root(std::string_view project_root);

// The parsed text, or null when it is not one JSON value.
json::Value parse_or_null(std::string_view text);

// Keeps a byte-exact copy of a stored canvas under the project's recovery folder, with its
// audit line, before the canvas is replaced by a form that may drop what the writer put
// there (a repair by a read, or a save over text that is not JSON).
Result<void> keep_before_replacing(std::string_view project_root, std::string_view relative_path,
                                   std::string_view bytes);

// A canonical canvas shared between the reads and writes that know it, never changed.
using SharedCanvas = std::shared_ptr<const json::Value>;

// The canonical canvas stored at `relative_path` (the empty canvas, `normalise(null)`, when
// it is absent). A stored text that is not UTF-8 JSON reads as the empty canvas and is left
// as it is; one that is JSON but not canonical is kept aside and rewritten canonically.
// `canonical_bytes`, when given, receives the stored bytes when they were read as they are
// and their JSON is the canonical canvas (none otherwise), so that a writer reading the file
// again can tell that the bytes it finds still hold that canvas without parsing them.
Result<json::Value> read_canvas_file(std::string_view root, std::string_view relative_path,
                                     json::Value (*normalise)(const json::Value&),
                                     std::optional<std::string>* canonical_bytes = nullptr,
                                     bool* damaged = nullptr);
// The same read answering the canvas shared: a remembered canvas is not copied. `bytes_sha256`
// and `content_hash`, when given, receive the SHA-256 of the bytes read and the content hash of
// the canvas when they were remembered with those bytes (none otherwise). `damaged`, when
// given, is set when a stored text was read as the empty canvas because it is not UTF-8 JSON.
Result<SharedCanvas> read_shared_canvas_file(std::string_view root, std::string_view relative_path,
                                             json::Value (*normalise)(const json::Value&),
                                             std::optional<std::string>* canonical_bytes = nullptr,
                                             std::optional<std::string>* bytes_sha256 = nullptr,
                                             std::optional<std::string>* content_hash = nullptr,
                                             bool* damaged = nullptr);

// The canonical canvases of the stored texts this process read or wrote last, one per canvas
// kind (`normalise`), keyed by their exact bytes: a read of the same bytes takes the value
// (and its content hash, once taken) instead of parsing, cleaning and comparing again.
// `remember_canvas` is given bytes whose read is known to answer `canonical` exactly (a
// canonical canvas in its pretty text form), `content_hash` when it is the content hash of
// `canonical`, and `bytes_sha256` when it is the SHA-256 of `bytes`.
void remember_canvas(json::Value (*normalise)(const json::Value&), std::string bytes, SharedCanvas canonical,
                     std::optional<std::string> content_hash = std::nullopt,
                     std::optional<std::string> bytes_sha256 = std::nullopt);
// The content hash of `canvas`, read as `bytes` of that kind: the remembered one when those
// are the bytes remembered, else taken (and remembered with them).
Result<std::string> canvas_content_hash(json::Value (*normalise)(const json::Value&), const json::Value& canvas,
                                        const std::optional<std::string>& bytes);
// Forgets every remembered canvas (tests compare remembered and fresh reads).
void forget_canvases();

// Stages `text` at the canvas path: create-only when `stored` is none (a folder missing on the
// way is created through the publication too), else guarded by the SHA-256 of `stored`. A
// stored text that is not JSON is kept aside first: the save is what replaces it. With
// `stored_is_json`, the caller has already parsed `stored` as JSON and it is not parsed again.
// With `known`, the caller has hashed `text` (and perhaps `stored`) already, and the stored
// file is compared with `stored` byte for byte rather than hashed again for the journal.
struct KnownDigests {
  std::optional<std::string> stored;  // the SHA-256 of `stored`, when taken before
  std::string text;                   // the SHA-256 of `text`
};
Result<void> stage_canvas_text(publication::Publication& pub, std::string_view root, std::string_view relative_path,
                               const std::string& absolute_path, const std::optional<std::string>& stored,
                               std::string_view text, bool stored_is_json = false,
                               const KnownDigests* known = nullptr);

// Runs `stage` (given the canonical root and a publication) in a publication of its own,
// committed when it succeeds and undone when it fails; used by the canvases' own saves.
template <class Staged = json::Value, class Stage>
Result<Staged> in_own_publication(std::string_view project_root, Stage&& stage) {
  const std::string root = TRY(canonical_root(project_root));
  publication::Publication pub = TRY(publication::Publication::open(root));
  Result<Staged> staged = stage(root, pub);
  if (!staged) {
    auto undone = pub.rollback_to(pub.opening_savepoint());
    if (!undone) return fail(std::move(undone).error());
    if (pub.journal_started) TRY(pub.discard());
    return staged;
  }
  TRY(publication::Publication::commit(std::move(pub)));
  return staged;
}

}  // namespace data::canvas
