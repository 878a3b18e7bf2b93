// The tree hash of a folder walked from verified folder
// descriptors (a link swapped in during the walk is refused, never followed).
#include "file_write/hash.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "file_write/errors.h"
#include "file_write/internal.h"
#include "file_write/probe.h"
#include "base/sha256.h"
#include "base/utf8.h"
#include "base/shared_names.h"

namespace data::file_write {

using namespace detail;

namespace {

// Texts remembered with their digests, oldest first, so that a hit is an exact match. Only
// texts of a size worth remembering are kept: smaller ones hash faster than they compare,
// larger ones are not kept in memory.
struct RememberedDigests {
  static constexpr size_t kSmallest = 1024;
  static constexpr size_t kLargest = kHashMemoLargest;
  static bool worth_keeping(std::string_view bytes) { return bytes.size() >= kSmallest && bytes.size() <= kLargest; }
  struct Entry {
    std::string bytes;
    std::string hex;
  };
  std::vector<Entry> entries;

  // The digest of exactly these bytes, if remembered.
  const std::string* find(std::string_view bytes) const {
    for (const Entry& e : entries)
      if (e.bytes.size() == bytes.size() && std::string_view(e.bytes) == bytes) return &e.hex;
    return nullptr;
  }
  // Keeps the bytes with their digest, the oldest dropped past `most`; the bytes dropped.
  size_t add(std::string_view bytes, std::string hex, size_t most) {
    size_t dropped = 0;
    if (entries.size() == most) {
      dropped = entries.front().bytes.size();
      entries.erase(entries.begin());
    }
    entries.push_back(Entry{std::string(bytes), std::move(hex)});
    return dropped;
  }
};

// The digests a HashMemoScope remembers: the last few texts.
struct HashMemory {
  static constexpr size_t kEntries = 8;
  RememberedDigests digests;
};
thread_local HashMemory* hash_memory = nullptr;

}  // namespace

std::string content_sha256_hex(std::string_view bytes) {
  HashMemory* memory = hash_memory;
  if (memory == nullptr || !RememberedDigests::worth_keeping(bytes)) return sha256_hex(bytes);
  if (const std::string* known = memory->digests.find(bytes)) return *known;
  std::string hex = sha256_hex(bytes);
  memory->digests.add(bytes, hex, HashMemory::kEntries);
  return hex;
}

bool hash_memo_active() noexcept { return hash_memory != nullptr; }

HashMemoScope::HashMemoScope() {
  if (hash_memory == nullptr) {
    hash_memory = new HashMemory();
    owner_ = true;
  }
}

HashMemoScope::~HashMemoScope() {
  if (owner_) {
    delete hash_memory;
    hash_memory = nullptr;
  }
}

namespace {

// The texts remembered by name. Two a name, so that a text and the one it became are both met
// again when the change is taken back.
struct NamedHashes {
  static constexpr size_t kPerName = 2;
  std::mutex mutex;
  std::unordered_map<std::string, RememberedDigests> by_name;
  size_t bytes = 0;
};
NamedHashes& named_hashes() {
  static NamedHashes* hashes = new NamedHashes();
  return *hashes;
}

}  // namespace

std::string named_content_sha256_hex(std::string_view name, std::string_view bytes) {
  if (!RememberedDigests::worth_keeping(bytes)) return sha256_hex(bytes);
  NamedHashes& hashes = named_hashes();
  const std::string key(name);
  {
    std::lock_guard lock(hashes.mutex);
    auto it = hashes.by_name.find(key);
    if (it != hashes.by_name.end())
      if (const std::string* known = it->second.find(bytes)) return *known;
  }
  // Hashed outside the lock: another thread's texts are not held up by this one.
  std::string hex = sha256_hex(bytes);
  std::lock_guard lock(hashes.mutex);
  const size_t adding = key.size() + bytes.size();
  if (hashes.bytes + adding > kNamedHashesBytes) {
    hashes.by_name.clear();
    hashes.bytes = 0;
  }
  // (A remembered text is never empty: a dropped one takes its name's share with it.)
  const size_t dropped = hashes.by_name[key].add(bytes, hex, NamedHashes::kPerName);
  hashes.bytes = hashes.bytes + adding - (dropped != 0 ? key.size() + dropped : 0);
  return hex;
}

void forget_named_hashes() {
  NamedHashes& hashes = named_hashes();
  std::lock_guard lock(hashes.mutex);
  hashes.by_name.clear();
  hashes.bytes = 0;
}

size_t named_hash_count() {
  NamedHashes& hashes = named_hashes();
  std::lock_guard lock(hashes.mutex);
  size_t count = 0;
  for (const auto& [name, texts] : hashes.by_name) count += texts.entries.size();
  return count;
}

Result<std::optional<std::string>> file_sha256_hex(std::string_view path) {
  auto digest = TRY(hash_file_checked(path));
  if (!digest) return std::optional<std::string>();
  return std::optional<std::string>(std::move(digest->sha256_hex));
}

namespace {

void feed_u64_le(Sha256& sha, uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  sha.update(b, sizeof b);
}

uint8_t hex_value(char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); }

Result<void> walk_tree(int dir_fd, std::string& rel, Sha256& sha, const TreeWalkVisitor* visit) {
  auto names = TRY(list_directory(dir_fd));
  std::sort(names.begin(), names.end());  // std::string compares as unsigned bytes
  for (const auto& name : names) {
    if (!utf8::is_valid(name)) return fail(kPublicationDamaged);
    const size_t parent_len = rel.size();
    rel += '/';
    rel += name;
    feed_u64_le(sha, rel.size());
    sha.update(rel);
    struct stat st;
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno();
    if (S_ISDIR(st.st_mode)) {
      sha.update("d");
      UniqueFd sub(::openat(dir_fd, name.c_str(), kDirAnchorFlags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) {
        if (errno == ELOOP || errno == ENOTDIR) return fail(kPathInvalid);
        return fail_errno();
      }
      TRY(walk_tree(sub.get(), rel, sha, visit));
      if (visit) (*visit)(TreeWalkEntry{TreeWalkEntry::Kind::Directory, rel, {}});
    } else {
      const auto digest = TRY(hash_file_at(dir_fd, name));
      if (!digest) return fail(kPublicationChanged);
      sha.update("f");
      feed_u64_le(sha, static_cast<uint64_t>(digest->status.st_size));
      uint8_t raw[32];
      for (size_t i = 0; i < 32; ++i)
        raw[i] = static_cast<uint8_t>(hex_value(digest->sha256_hex[2 * i]) << 4 | hex_value(digest->sha256_hex[2 * i + 1]));
      sha.update(raw, sizeof raw);
      if (visit) (*visit)(TreeWalkEntry{TreeWalkEntry::Kind::File, rel, digest->sha256_hex});
    }
    rel.resize(parent_len);
  }
  return {};
}

Result<std::string> hash_tree(std::string_view path, const TreeWalkVisitor* visit) {
  const UniqueFd root = TRY(open_private_dirs(path, false));
  Sha256 sha;
  std::string rel;
  TRY(walk_tree(root.get(), rel, sha, visit));
  return hex_lower(sha.finish());
}

}  // namespace

Result<std::string> hash_path_tree(std::string_view path) { return hash_tree(path, nullptr); }

Result<std::string> hash_path_tree_visit(std::string_view path, const TreeWalkVisitor& visit) {
  return hash_tree(path, &visit);
}

}  // namespace data::file_write
