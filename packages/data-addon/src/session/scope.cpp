// Scope paths: validation, canonical forms and the lock-file rule.
#include "session/scope.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "file_write/errors.h"
#include "file_write/probe.h"
#include "base/text_order.h"

namespace data::scope {

namespace {

using file_write::kPathInvalid;

// Parent and last component of an absolute path, or "local_data_path_invalid" when it has
// none ("/", or a last component "..").
Result<file_write::ParentAndName> parent_and_name(std::string_view path) {
  auto split = file_write::split_parent(path);
  if (!split) return fail(kPathInvalid);
  return split;
}

std::string join(std::string_view base, std::string_view name) {
  std::string out(base);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace

namespace {

// What one walk found: the resolved path or its failure. A check after the walk that finds a
// folder of the chain missing means it vanished after its status was read (another request
// renamed it away: a vector folder swap renames "lancedb" aside and puts another in its
// place), so the walk is not settled and starts again; any other failure is the path's own.
struct Walk {
  Result<std::string> resolved;
  bool settled = true;
};

Result<Walk> walk_and_resolve(std::string_view path) {
  // Walk up to the deepest entry that exists, remembering the missing names.
  std::string existing(path);
  std::vector<std::string> missing;
  struct stat st;
  for (;;) {
    if (::lstat(existing.c_str(), &st) == 0) break;
    if (errno != ENOENT) return file_write::fail_errno();
    auto split = TRY(parent_and_name(existing));
    missing.push_back(std::move(split.name));
    existing = std::move(split.parent);
  }
  if (S_ISLNK(st.st_mode)) return fail(kPathInvalid);

  // Every folder from "/" down to the entry (or its folder) must be a real folder.
  Result<void> checked = S_ISDIR(st.st_mode)
                             ? file_write::create_private_dirs(existing, false)
                             : file_write::create_private_dirs(TRY(parent_and_name(existing)).parent, false);
  if (!checked) {
    const bool vanished = errno == ENOENT;
    return Walk{std::unexpected(std::move(checked).error()), !vanished};
  }

  char* resolved = ::realpath(existing.c_str(), nullptr);
  if (!resolved) {
    const bool vanished = errno == ENOENT;
    return Walk{file_write::fail_errno(), !vanished};
  }
  std::string out(resolved);
  std::free(resolved);
  // The chain was checked link-free just before, so its resolution is its own text; anything
  // else means a folder on it was swapped for a link in between, and the text realpath found
  // names the link's target. That walk is not settled: the next one sees the chain as it is.
  std::string lexical = std::filesystem::path(existing).lexically_normal().string();
  if (lexical.size() > 1 && lexical.back() == '/') lexical.pop_back();
  if (out != lexical) return Walk{fail(kPathInvalid), false};
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) out = join(out, *it);
  return Walk{std::move(out)};
}

}  // namespace

Result<std::string> canonicalize_scope_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return fail(scope_invalid_error());
  if (path.find('\0') != std::string_view::npos) return fail(kPathInvalid);
  // Each unsettled walk saw an entry vanish; a later walk meets it back or missing. The bound
  // only keeps a folder renamed in a tight loop from holding a request forever.
  constexpr int kWalks = 1000;
  for (int walk = 1;; ++walk) {
    Walk found = TRY(walk_and_resolve(path));
    if (found.settled || walk == kWalks) return std::move(found.resolved);
  }
}

Result<std::string> canonical_store_path(const ScopeLocation& scope) {
  if (scope.kind == ScopeKind::Vectors) return canonicalize_scope_path(scope.path);
  return canonicalize_scope_path(TRY(store_path_for_scope(scope)));
}

Result<std::string> sibling_lock_path(std::string_view path) {
  auto split = file_write::split_parent(path);
  if (!split) return fail(scope_invalid_error());
  if (!is_valid_utf8(split->name)) return fail(scope_invalid_error());
  return join(split->parent, "." + split->name + std::string(kLockFileSuffix));
}

Result<std::string> store_lock_path(const ScopeLocation& scope) {
  if (const auto root = TRY(project_root_for_scope(scope)))
    return join(join(*root, kWorkspaceDirName), kStoreLockName);
  return sibling_lock_path(TRY(canonical_store_path(scope)));
}

}  // namespace data::scope

namespace data {

using scope::ScopeKind;

Result<std::string> store_path_for_scope(const scope::ScopeLocation& location) {
  switch (location.kind) {
    case ScopeKind::Project: return location.path;
    case ScopeKind::Application: return path_join_owned(location.path, std::string(scope::kAgentSessionsDb));
    case ScopeKind::Models: return path_join_owned(location.path, std::string(scope::kModelStateDb));
    case ScopeKind::Diagnostics: return path_join_owned(location.path, std::string(scope::kDiagnosticsDb));
    case ScopeKind::Vectors: break;
  }
  return fail(scope_invalid_error());
}

Result<std::optional<std::string>> project_root_for_scope(const scope::ScopeLocation& location) {
  switch (location.kind) {
    case ScopeKind::Project: {
      if (location.path.empty() || location.path.front() != '/') return fail(scope_invalid_error());
      auto split = file_write::split_parent(location.path);
      if (!split) return fail(scope_invalid_error());
      return std::optional<std::string>(TRY(scope::canonicalize_scope_path(split->parent)));
    }
    case ScopeKind::Vectors: {
      std::string dir = TRY(scope::canonicalize_scope_path(location.path));
      // From the folder itself towards "/": the first ".fablewick-workspace" marks the root.
      for (;;) {
        auto split = file_write::split_parent(dir);
        if (!split) return std::optional<std::string>();
        if (split->name == scope::kWorkspaceDirName) return std::optional<std::string>(std::move(split->parent));
        dir = std::move(split->parent);
      }
    }
    default: return std::optional<std::string>();
  }
}

}  // namespace data
