// Content and tree hashes, the guard values compared before every destructive step: the plain
// content hash (64 lower-case hex digits of SHA-256), the tagged form ("sha256:" + that), and
// the tree hash of a folder, which covers names, nesting, kinds, sizes and contents but not
// times, permissions or the folder's own name.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/data_error.h"

namespace data::file_write {

// The content hash of a file with the checks of hash_file_checked; none when the file or its
// parent folder is missing.
Result<std::optional<std::string>> file_sha256_hex(std::string_view path);

// SHA-256 of bytes (64 lower-case hex digits). While a HashMemoScope is alive on this thread,
// the digests of larger texts are remembered, and the same bytes hashed again in the scope
// (a save hashes the document it replaces and then reads that file again; it hashes the text
// it writes and then reads it back) are answered from memory after a full comparison of the
// bytes, never on a guess.
std::string content_sha256_hex(std::string_view bytes);
// Whether a HashMemoScope is alive on this thread, and the largest text it remembers.
bool hash_memo_active() noexcept;
inline constexpr uint64_t kHashMemoLargest = 4 * 1024 * 1024;

class HashMemoScope {
 public:
  HashMemoScope();
  ~HashMemoScope();
  HashMemoScope(const HashMemoScope&) = delete;
  HashMemoScope& operator=(const HashMemoScope&) = delete;

 private:
  bool owner_ = false;
};

// SHA-256 of a text that the process meets again and again under one name (a chapter a
// renumbering reads and rewrites, whose undo reads the new text back and writes the old one
// again): the last two texts hashed under each name are remembered with their bytes, process
// wide, and the same bytes met again under that name are answered from memory after a full
// comparison, never on a guess. Bounded: past kNamedHashesBytes remembered it starts over.
std::string named_content_sha256_hex(std::string_view name, std::string_view bytes);
inline constexpr size_t kNamedHashesBytes = size_t{64} << 20;
// Forgets every remembered text; the number of texts remembered (for tests).
void forget_named_hashes();
size_t named_hash_count();

// One entry met by a tree walk, in walk order. `rel` is "/" + the path below the hashed folder
// ("/a", "/a/b"). A file is reported right after its content was hashed (`sha256_hex` set); a
// folder after everything beneath it was walked (`sha256_hex` empty).
struct TreeWalkEntry {
  enum class Kind { File, Directory };
  Kind kind;
  std::string_view rel;
  std::string_view sha256_hex;
};
using TreeWalkVisitor = std::function<void(const TreeWalkEntry&)>;

// The tree hash of a folder: SHA-256 (64 lower-case hex digits) of the stream that feeds, for
// each entry in ascending byte order of names, depth first: the length of its rel as 8 bytes
// little-endian, the rel, then "d" and the folder's own entries, or "f", the size as 8 bytes
// little-endian and the 32 digest bytes. An empty folder hashes as the empty stream.
// Refusals: "local_data_path_invalid" (the folder or a folder above it is not a real folder),
// "project_file_publication_damaged" (a name that is not UTF-8), "project_database_file_invalid"
// (a link, special or multiply linked file inside), "project_file_changed" (a file changed while
// read), "project_file_publication_changed" (a file vanished after the listing),
// "local_data_io_failed".
Result<std::string> hash_path_tree(std::string_view path);
// The same walk, reporting every entry to `visit` (the cleanup listing of a folder that is to
// be deleted: files before the folder that holds them). On failure the entries reported so far
// are of no use.
Result<std::string> hash_path_tree_visit(std::string_view path, const TreeWalkVisitor& visit);

}  // namespace data::file_write
