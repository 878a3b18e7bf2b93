// Task leases over lock files, with the process-wide registries that let one process take a
// lease twice without a second lock (two descriptors of one process would conflict).
#include "locks/task_lease.h"

#include <sys/stat.h>

#include <cerrno>

#include "file_write/errors.h"
#include "file_write/hash.h"
#include "file_write/probe.h"
#include "base/ids.h"
#include "base/text_order.h"

namespace data::task_lease {

namespace {

using command_locks::LockFile;
using command_locks::LockMode;

// A registry: a map behind a mutex, broken for good once an operation failed abnormally
// while holding it.
template <class Value>
struct Registry {
  std::mutex mu;
  bool broken = false;
  std::map<std::string, Value> entries;
};

struct ProjectOpenEntry {
  LockFile lock;
  size_t uses;
};

Registry<LockFile>& leases() {
  static auto* r = new Registry<LockFile>;
  return *r;
}
Registry<LockFile>& repository_holds() {
  static auto* r = new Registry<LockFile>;
  return *r;
}
Registry<ProjectOpenEntry>& project_opens() {
  static auto* r = new Registry<ProjectOpenEntry>;
  return *r;
}

std::unexpected<DataError> broken_registry() {
  return fail(kTaskLeaseFailed, "the task lease registry is unusable after an earlier failure");
}

// Runs `body` with the registry locked; an exception thrown inside breaks the registry.
template <class Value, class Body>
auto with_registry(Registry<Value>& registry, Body&& body) -> decltype(body(registry.entries)) {
  std::lock_guard lock(registry.mu);
  if (registry.broken) return broken_registry();
  try {
    return body(registry.entries);
  } catch (...) {
    registry.broken = true;
    return broken_registry();
  }
}

// Registry keys compare component by component: "//" and "." components make no difference.
std::string registry_key(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::string(path);
  std::string out;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    const size_t j = std::min(path.find('/', i), path.size());
    const std::string_view c = path.substr(i, j - i);
    if (!c.empty() && c != ".") {
      out += '/';
      out += c;
    }
    i = j;
  }
  return out.empty() ? "/" : out;
}

}  // namespace

std::string name(std::string_view lease_folder, std::string_view kind, std::string_view key) {
  const auto digest = sha256_digest(key);
  std::string file(kind);
  file += '-';
  file += hex_lower(std::span<const uint8_t>(digest.data(), 16));
  file += ".lock";
  return path_join_owned(lease_folder, std::move(file));
}

bool RegistryGuard::holds(std::string_view lease_path) const {
  return leases_->contains(registry_key(lease_path));
}

Result<RegistryGuard> lock_registry() {
  auto& r = leases();
  std::unique_lock lock(r.mu);
  if (r.broken) return broken_registry();
  return RegistryGuard(std::move(lock), &r.entries);
}

Result<bool> try_acquire(std::string_view lease_folder, std::string_view kind, std::string_view key) {
  const std::string path = name(lease_folder, kind, key);
  return with_registry(leases(), [&](auto& entries) -> Result<bool> {
    const std::string reg_key = registry_key(path);
    if (entries.contains(reg_key)) return true;
    TRY(file_write::create_private_dirs(lease_folder, true));
    auto lock = TRY(command_locks::lock_file(path, LockMode::TryExclusive));
    if (!lock) return false;
    entries.insert_or_assign(reg_key, std::move(*lock));
    return true;
  });
}

Result<bool> is_held(std::string_view lease_folder, std::string_view kind, std::string_view key) {
  const std::string path = name(lease_folder, kind, key);
  if (path.find('\0') != std::string::npos) return fail(file_write::kIoFailed, "file name contained an unexpected NUL byte");
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return file_write::fail_errno();
  }
  // Locks belong to descriptors: a lease this process holds through a registry also makes
  // this probe fail, so it reads as held.
  auto probe = TRY(command_locks::lock_file(path, LockMode::TryExclusive));
  return !probe.has_value();
}

Result<void> release(std::string_view lease_folder, std::string_view kind, std::string_view key) {
  const std::string path = name(lease_folder, kind, key);
  std::optional<LockFile> taken;
  TRY(with_registry(leases(), [&](auto& entries) -> Result<void> {
    auto node = entries.extract(registry_key(path));
    if (!node.empty()) taken.emplace(std::move(node.mapped()));
    return {};
  }));
  return {};  // `taken` closes the descriptor here, outside the registry mutex
}

Result<std::string> acquire_project_open(std::string_view lease_folder) {
  std::string path = name(lease_folder, kProjectOpen, kProjectKey);
  TRY(with_registry(project_opens(), [&](auto& entries) -> Result<void> {
    const std::string reg_key = registry_key(path);
    if (auto it = entries.find(reg_key); it != entries.end()) {
      ++it->second.uses;
      return {};
    }
    TRY(file_write::create_private_dirs(lease_folder, true));
    auto lock = TRY(command_locks::lock_file(path, LockMode::Shared));
    if (!lock) return fail(kTaskLeaseFailed);
    entries.emplace(reg_key, ProjectOpenEntry{std::move(*lock), 1});
    return {};
  }));
  return path;
}

void release_project_open(std::string_view lease_path) noexcept {
  std::optional<LockFile> last;
  (void)with_registry(project_opens(), [&](auto& entries) -> Result<void> {
    auto it = entries.find(registry_key(lease_path));
    if (it != entries.end() && --it->second.uses == 0) {
      last.emplace(std::move(it->second.lock));
      entries.erase(it);
    }
    return {};
  });
}

Result<std::string> hold_repository(std::string_view lease_folder, bool exclusive) {
  TRY(file_write::create_private_dirs(lease_folder, true));
  // The file lock is taken before the registry mutex, so a hold that waits for another process
  // does not block other users of the registry.
  auto lock = TRY(command_locks::lock_file(name(lease_folder, kAgentCheckpoint, kRepositoryKey),
                                           exclusive ? LockMode::Exclusive : LockMode::Shared));
  if (!lock) return fail(kTaskLeaseFailed);
  std::string id = new_uuid_v4();
  std::optional<LockFile> replaced;
  TRY(with_registry(repository_holds(), [&](auto& entries) -> Result<void> {
    if (auto it = entries.find(id); it != entries.end()) replaced.emplace(std::move(it->second));
    entries.insert_or_assign(id, std::move(*lock));
    return {};
  }));
  return id;
}

Result<void> release_repository_hold(std::string_view hold_id) {
  std::optional<LockFile> taken;
  TRY(with_registry(repository_holds(), [&](auto& entries) -> Result<void> {
    auto node = entries.extract(std::string(hold_id));
    if (!node.empty()) taken.emplace(std::move(node.mapped()));
    return {};
  }));
  return {};
}

}  // namespace data::task_lease
