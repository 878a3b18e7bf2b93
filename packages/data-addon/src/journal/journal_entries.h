// Undo and cleanup entries of a publication journal: how one staged change is taken back,
// and what may be deleted only after the commit point. Entries are plain values; their JSON
// form is fixed (kind first, declared member order, nulls written) because it is hashed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/data_error.h"
#include "journal/journal_json.h"

namespace data::journal {

// Device and inode of a directory stage, as recorded in the journal. The file primitives'
// identity converts to this at the boundary.
struct Identity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const Identity&) const = default;
};
std::string identity_json_text(const Identity& id);
// Object {"device","inode"} (no other or repeated member) or the array [device, inode].
bool read_identity(const JNode& node, Identity& out, std::string& error);

namespace undo {
struct File {
  std::string path;
  std::optional<std::string> before;
  std::optional<std::string> after;
  std::optional<std::string> backup;
  bool operator==(const File&) const = default;
};
struct Rename {
  std::string from;
  std::string to;
  std::string hash;
  bool directory = false;
  bool operator==(const Rename&) const = default;
};
struct NewDirectory {
  std::string path;
  std::string stage;
  Identity identity;
  bool operator==(const NewDirectory&) const = default;
};
struct RemovedEmptyDirectory {
  std::string path;
  bool operator==(const RemovedEmptyDirectory&) const = default;
};
// Bytes of a file written over in place, the file keeping its inode and length: `old_bytes`
// stood at `offset` and `new_bytes` (as long) replace them; `before` and `after` are the whole
// file's SHA-256 either side. The journal holds the old bytes, so no backup file is kept. In
// JSON the two ranges are lower-case hex (they may cut a UTF-8 sequence).
struct Overwrite {
  std::string path;
  uint64_t offset = 0;
  std::string old_bytes;
  std::string new_bytes;
  std::string before;
  std::string after;
  bool operator==(const Overwrite&) const = default;
};
}  // namespace undo
using Undo = std::variant<undo::File, undo::Rename, undo::NewDirectory, undo::RemovedEmptyDirectory, undo::Overwrite>;

namespace cleanup {
struct Directory {
  std::string path;
  std::string hash;
  bool operator==(const Directory&) const = default;
};
struct File {
  std::string path;
  std::string hash;
  bool operator==(const File&) const = default;
};
struct EmptyDirectory {
  std::string path;
  bool operator==(const EmptyDirectory&) const = default;
};
}  // namespace cleanup
using Cleanup = std::variant<cleanup::Directory, cleanup::File, cleanup::EmptyDirectory>;

const std::string& cleanup_path(const Cleanup& entry);

// Full JSON form (used inside Intent records).
void append_undo_json(std::string& out, const Undo& entry);
void append_cleanup_json(std::string& out, const Cleanup& entry);
std::string undo_entries_to_json(const Undo* first, size_t count);
std::string cleanup_entries_to_json(const Cleanup* first, size_t count);

// Compact form (used inside snapshots).
void append_compact_undo(std::string& out, const Undo& entry);
void append_compact_cleanup(std::string& out, const Cleanup& entry);
bool read_compact_undo(const JNode& node, Undo& out, std::string& error);
bool read_compact_cleanup(const JNode& node, Cleanup& out, std::string& error);

// Readers of the full form; the error is "local_data_invalid_json" with the reader's text.
Result<Undo> read_undo_entry(const JNode& node);
Result<Cleanup> read_cleanup_entry(const JNode& node);
Result<std::vector<Undo>> read_undo_entries(const JNode& array);
Result<std::vector<Cleanup>> read_cleanup_entries(const JNode& array);

}  // namespace data::journal
