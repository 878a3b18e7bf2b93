// Inspection, preservation and removal of a damaged project database, the byte-exact copies a
// read keeps before it repairs a project file, and the project health audit log that names
// every file set aside. Nothing here runs SQL on the project.
//
// Invariants this file keeps:
//   1. A damaged database file (or companion) is removed only after a byte-exact copy of it is
//      flushed beside it under the host's ".corrupt-" name and the recovery has its line in the
//      audit log; nothing is created in its place (database_family_test:
//      GarbageDatabaseIsPreservedAuditedAndNeverSilentlyReplaced).
//   2. Recovery acts only on the files the host was shown and confirmed: the fresh report must
//      equal the expected one (member order aside), the rebuild must be authorized, and the
//      files must not change from the snapshot taken before the copies until the removal
//      ("project_database_recovery_source_changed"). "-shm" changes whenever another
//      connection looks at the database, so the inspection leaves it out of that comparison.
//   3. A copy never lands on an existing file: copies are created exclusively, and a failure
//      removes the copies made so far and leaves the originals and the log untouched
//      (ExistingCopyTargetFailsAndCleansUp).
//   4. Every file call is made relative to a folder opened through the file primitives'
//      verified folder walk, without following links, on regular files of one link: a folder
//      swapped for a link meanwhile is never read or written through.
//   5. The audit log is replaced whole through a flushed temporary file, and only when it did
//      not change since it was read ("project_health_audit_changed").
//   6. A kept copy is written once: a step repeated after a crash that finds its copy already
//      there with the same bytes adds no second one (keep_recovery_copy).
//
// The steps of a recovery ("prepare"), in order, and the function that takes each:
//   1. inspect_database_files      the report, refused unless it equals the expected one
//   2. input.authorized_rebuild    refused without the host's confirmation
//   3. close_own_connection        this session's own connection closes first
//   4. file_states                 the snapshot the rest acts on
//   5. checked_backup_location     the copy's name: the database's folder, "<name>.corrupt-"
//   6. preserve_damaged_files      each present file copied and flushed, the snapshot checked
//                                  again, the folder flushed
//   7. append_recovery_audit       the "recover_corrupt_database" line; on failure step 6's
//                                  copies are removed (remove_preserved_copies)
//   8. file_states                 must still equal step 4's snapshot
//   9. unlinkat, sync_dir          the damaged files removed, their folder flushed
#include "store/database_recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "base/json_equal.h"
#include "base/lossy_utf8.h"
#include "store/database.h"
#include "file_write/atomic.h"
#include "file_write/errors.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"
#include "base/clock.h"
#include "base/failpoint.h"
#include "base/ids.h"
#include "base/utf8.h"
#include "base/shared_names.h"
#include "json/reader.h"
#include "store/sqlite_folder_vfs.h"
#include "store/store_kept_files.h"

namespace data::database {
namespace {

using file_write::UniqueFd;

constexpr size_t kCopyChunk = 8192;
constexpr size_t kMaxTempAttempts = 65536;
constexpr std::string_view kShmTimes = "sqlite-coordination";

// Components of a path with empty and "." components dropped: "/a//b/./c" is a, b, c.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") out.emplace_back(part);
    i = j + 1;
  }
  return out;
}

struct Location {
  std::string parent;
  std::string name;
};

// The folder and file name of a database (or backup) path; none without a parent.
std::optional<Location> split_location(const std::string& path) {
  std::filesystem::path p(path);
  std::string parent = p.parent_path().string();
  std::string name = p.filename().string();
  if (parent.empty() || name.empty() || name == "." || name == "..") return std::nullopt;
  return Location{std::move(parent), std::move(name)};
}

std::string u128_text(unsigned __int128 n) {
  if (n == 0) return "0";
  std::string out;
  while (n > 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  }
  return out;
}

Result<FileState> state_from_stat(const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return fail(file_write::kFileInvalid);
  if (st.st_mtim.tv_sec < 0) return fail(file_write::kFileInvalid);
  FileState state;
  state.identity = FileIdentity::from_stat(st).debug_text();
  state.size = std::to_string(static_cast<uint64_t>(st.st_size));
  unsigned __int128 ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1'000'000'000u +
                         static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
  state.modified = u128_text(ns);
  state.changed = std::to_string(static_cast<int64_t>(st.st_ctim.tv_sec)) + ":" +
                  std::to_string(static_cast<int64_t>(st.st_ctim.tv_nsec));
  return state;
}

Result<std::optional<FileState>> file_state_at(int dir_fd, const std::string& name) {
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<FileState>();
    return file_write::fail_errno();
  }
  return std::optional<FileState>(TRY(state_from_stat(st)));
}

// Opens `name` in the folder read-only, never following a link, and requires a regular file
// with exactly one link. O_NONBLOCK keeps a FIFO planted at the name from blocking the open.
Result<UniqueFd> open_single_link_at(int dir_fd, const std::string& name) {
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return fail(file_write::kFileInvalid);
    return file_write::fail_errno();
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return file_write::fail_errno();
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return fail(file_write::kFileInvalid);
  return fd;
}

// Flushes the folder itself (an O_PATH anchor cannot be synced, so "." is opened first).
Result<void> sync_dir(int dir_fd) {
  UniqueFd fd(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return file_write::fail_errno();
  return file_write::full_flush(fd.get());
}

Result<std::string> read_all(int fd) {
  std::string out;
  char buffer[kCopyChunk];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return file_write::fail_errno();
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

// Whether the first 16 bytes are the SQLite file header; a short file or a read error is
// damage, not a failure of the inspection.
bool has_sqlite_header(int fd) {
  static constexpr char kHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
  char buffer[16];
  size_t got = 0;
  while (got < sizeof buffer) {
    ssize_t n = ::pread(fd, buffer + got, sizeof buffer - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    got += static_cast<size_t>(n);
  }
  return std::memcmp(buffer, kHeader, sizeof kHeader) == 0;
}

json::Value state_value(const std::optional<FileState>& state, bool coordination) {
  if (!state) return json::Value();
  json::Object o;
  o.insert("identity", state->identity);
  o.insert("size", state->size);
  o.insert("modified", coordination ? std::string(kShmTimes) : state->modified);
  o.insert("changed", coordination ? std::string(kShmTimes) : state->changed);
  return json::Value(std::move(o));
}

// The database file, "-wal" and "-journal" agree; "-shm" is SQLite's coordination file and
// changes whenever another connection touches the database, so it is not compared.
bool same_content_files(const Snapshot& a, const Snapshot& b) {
  for (size_t i = 0; i < a.size(); ++i) {
    if (i == kShmIndex) continue;
    if (a[i] != b[i]) return false;
  }
  return true;
}

std::string random_alnum(size_t count) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string bytes(count, '\0');
  fill_random(std::as_writable_bytes(std::span<char>(bytes.data(), bytes.size())));
  for (char& c : bytes) c = kChars[static_cast<unsigned char>(c) % (sizeof kChars - 1)];
  return bytes;
}

DataError with_cleanup_error(DataError error, const DataError& cleanup) {
  json::Object details;
  details.insert("cleanupError", cleanup.to_value());
  return std::move(error).with_details(json::Value(std::move(details)));
}

// The backup path lies in the database's own folder (compared component by component).
bool same_folder(const Location& a, const Location& b) { return components(a.parent) == components(b.parent); }

Result<Location> checked_backup_location(const Location& database, const std::optional<std::string>& backup_path,
                                         bool check_name) {
  if (!backup_path) return fail(std::string(kPreservationPathInvalid));
  auto backup = split_location(*backup_path);
  if (!backup || !same_folder(*backup, database)) return fail(std::string(kPreservationPathInvalid));
  if (check_name) {
    std::string prefix = lossy_utf8(database.name) + std::string(kCorruptInfix);
    if (!lossy_utf8(backup->name).starts_with(prefix)) return fail(std::string(kPreservationPathInvalid));
  }
  return std::move(*backup);
}

Result<Location> database_location(const std::string& database_path) {
  auto location = split_location(database_path);
  if (!location) return fail(scope_invalid_error());
  return std::move(*location);
}

}  // namespace

Result<void> check_database_location(const std::string& database_path) {
  Location location = TRY(database_location(database_path));
  TRY(file_write::create_private_dirs(location.parent, false));
  TRY(check_database_companions(database_path));
  return {};
}

Result<std::optional<FileState>> file_state(const std::string& path) {
  auto location = split_location(path);
  if (!location) return fail(scope_invalid_error());
  UniqueFd dir = TRY(file_write::open_private_dirs(location->parent, false));
  return file_state_at(dir.get(), location->name);
}

Result<Snapshot> file_states(const std::string& database_path) {
  Location location = TRY(database_location(database_path));
  UniqueFd dir = TRY(file_write::open_private_dirs(location.parent, false));
  Snapshot snapshot;
  for (size_t i = 0; i < kDatabaseFileSuffixes.size(); ++i) {
    snapshot[i] = TRY(file_state_at(dir.get(), location.name + std::string(kDatabaseFileSuffixes[i])));
  }
  return snapshot;
}

Result<json::Value> inspect_database_files(const std::string& database_path) {
  TRY(check_database_location(database_path));
  Location location = TRY(database_location(database_path));
  Snapshot first = TRY(file_states(database_path));
  json::Value reason;
  if (!first[0]) {
    reason = "missing";
  } else {
    UniqueFd dir = TRY(file_write::open_private_dirs(location.parent, false));
    auto file = TRY(kept_files::descriptor_at(dir.get(), location.name));
    if (!file) reason = "missing";
    else if (!has_sqlite_header(file->get())) reason = "corrupt";
  }
  Snapshot second = TRY(file_states(database_path));
  // A report that the host may confirm must come from files that stood still.
  if (!reason.is_null() && !same_content_files(first, second)) return fail(std::string(kRecoverySourceChanged));
  json::Array files;
  for (size_t i = 0; i < second.size(); ++i) files.push_back(state_value(second[i], i == kShmIndex));
  json::Object report;
  report.insert("reason", std::move(reason));
  report.insert("files", json::Value(std::move(files)));
  return json::Value(std::move(report));
}

Result<void> remove_preserved_copies(const std::string& backup_path, const std::vector<std::string>& suffixes) {
  json::Array errors;
  auto location = split_location(backup_path);
  Result<UniqueFd> dir = location ? file_write::open_private_dirs(location->parent, false)
                                  : Result<UniqueFd>(std::unexpected(scope_invalid_error()));
  for (const std::string& suffix : suffixes) {
    if (!dir) {
      errors.push_back(json::Value(dir.error().message.value_or(dir.error().error_code)));
      continue;
    }
    std::string name = location->name + suffix;
    if (::unlinkat(dir->get(), name.c_str(), 0) != 0) {
      errors.push_back(json::Value(file_write::io_error(errno).message.value_or("")));
    }
  }
  if (errors.empty()) return {};
  json::Object details;
  details.insert("errors", json::Value(std::move(errors)));
  return fail(DataError(std::string(kBackupCleanupFailed), std::nullopt, json::Value(std::move(details))));
}

Result<std::vector<std::string>> preserve_damaged_files(const std::string& database_path,
                                                        const std::string& backup_path, const Snapshot& snapshot) {
  Location database = TRY(database_location(database_path));
  Location backup = TRY(checked_backup_location(database, backup_path, false));
  std::vector<std::string> created;
  auto copy_all = [&]() -> Result<void> {
    UniqueFd dir = TRY(file_write::open_private_dirs(database.parent, false));
    for (size_t i = 0; i < snapshot.size(); ++i) {
      if (!snapshot[i]) continue;
      std::string suffix(kDatabaseFileSuffixes[i]);
      std::string copy_name = backup.name + suffix;
      // An existing target is someone else's file: it is neither used nor removed.
      UniqueFd out(::openat(dir.get(), copy_name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!out) return file_write::fail_errno();
      created.push_back(suffix);
      // Read through the kept descriptor: connections of other sessions may still hold
      // locks on these files.
      auto in = TRY(kept_files::descriptor_at(dir.get(), database.name + suffix));
      if (!in) return fail(std::string(kRecoverySourceChanged));
      char buffer[kCopyChunk];
      off_t offset = 0;
      for (;;) {
        ssize_t n = ::pread(in->get(), buffer, sizeof buffer, offset);
        if (n < 0) {
          if (errno == EINTR) continue;
          return file_write::fail_errno();
        }
        if (n == 0) break;
        offset += n;
        TRY(file_write::write_all(out.get(), std::string_view(buffer, static_cast<size_t>(n))));
      }
      TRY(file_write::full_flush(out.get()));
    }
    Snapshot after = TRY(file_states(database_path));
    if (after != snapshot) return fail(std::string(kRecoverySourceChanged));
    TRY(sync_dir(dir.get()));
    return {};
  };
  if (auto copied = copy_all(); !copied) {
    DataError error = std::move(copied).error();
    if (auto removed = remove_preserved_copies(backup_path, created); !removed) {
      error = with_cleanup_error(std::move(error), removed.error());
    }
    return fail(std::move(error));
  }
  return created;
}

Result<void> append_recovery_audit(const std::string& database_path, const std::string& backup_path,
                                   const std::vector<std::string>& suffixes, int64_t now) {
  Location database = TRY(database_location(database_path));
  auto backup = split_location(backup_path);
  if (!backup) return fail(std::string(kPreservationPathInvalid));
  std::string database_name = lossy_utf8(database.name);
  std::string backup_name = lossy_utf8(backup->name);
  std::vector<KeptFile> files;
  for (const std::string& suffix : suffixes) files.push_back({database_name + suffix, backup_name + suffix});
  json::Object entry = recovery_audit_entry("recover_corrupt_database", now, files, {});
  return append_health_audit(database.parent, json::Value(std::move(entry)));
}

Result<bool> keep_recovery_copy(const std::string& project_root, std::string_view copy_relative_path,
                                std::string_view bytes) {
  std::string prefix = std::string(kRecoveryDirName) + "/";
  if (!copy_relative_path.starts_with(prefix) || copy_relative_path.size() == prefix.size())
    return fail(std::string(file_write::kPathInvalid));
  std::string path = TRY(resolve_project_relative_path(project_root, copy_relative_path, true));
  file_write::WriteOptions options;
  options.create_only = true;
  options.mode = 0600;
  auto written = file_write::write_file_guarded(path, bytes, options);
  if (written) return true;
  if (written.error().error_code != file_write::kFileExists) return fail(std::move(written).error());
  // Read one byte past the expected size at most: a larger file is simply another file.
  auto present = file_write::read_file_limited(path, static_cast<uint64_t>(bytes.size()));
  if (present && *present && (*present)->bytes == bytes) return false;
  if (!present && present.error().error_code != file_write::kFileTooLarge) return fail(std::move(present).error());
  return fail(std::move(written).error());
}

json::Object recovery_audit_entry(std::string_view action, int64_t created_at_ms, const std::vector<KeptFile>& files,
                                  const std::vector<std::string>& error_codes) {
  json::Array relative, quarantine, listed, codes;
  for (const KeptFile& file : files) {
    relative.push_back(json::Value(file.relative_path));
    quarantine.push_back(json::Value(file.copy_relative_path));
    json::Object pair;
    pair.insert("relativePath", file.relative_path);
    pair.insert("quarantineRelativePath", file.copy_relative_path);
    listed.push_back(json::Value(std::move(pair)));
  }
  for (const std::string& code : error_codes) codes.push_back(json::Value(code));
  json::Object entry;
  entry.insert("id", new_uuid_v4());
  entry.insert("createdAtMs", static_cast<long long>(created_at_ms));
  entry.insert("action", std::string(action));
  entry.insert("ok", true);
  entry.insert("changed", true);
  entry.insert("relativePaths", json::Value(std::move(relative)));
  entry.insert("targetRelativePaths", json::Value::array());
  entry.insert("quarantineRelativePaths", json::Value(std::move(quarantine)));
  entry.insert("errorCodes", json::Value(std::move(codes)));
  entry.insert("errors", json::Value::array());
  entry.insert("files", json::Value(std::move(listed)));
  return entry;
}

Result<std::string> keep_copy_before_repair(const std::string& project_root, std::string_view relative_path,
                                            std::string_view copy_folder, std::string_view stem,
                                            std::string_view extension, std::string_view bytes,
                                            std::string_view action) {
  uint64_t now = now_unix_ms();
  std::string copy_rel = std::string(copy_folder) + "/" + std::string(stem) + "-" + std::to_string(now) + "-" +
                         new_uuid_v4().substr(0, 8) + "." + std::string(extension);
  TRY(keep_recovery_copy(project_root, copy_rel, bytes));
  std::vector<KeptFile> kept{{std::string(relative_path), copy_rel}};
  TRY(append_health_audit(project_root,
                          json::Value(recovery_audit_entry(action, static_cast<int64_t>(now), kept, {}))));
  return copy_rel;
}

namespace {

// The log is rewritten through a temporary file of this form beside it.
constexpr std::string_view kAuditTemporaryPrefix = ".tmp";
constexpr size_t kAuditTemporaryRandom = 6;

bool is_audit_temporary_name(std::string_view name) {
  if (name.size() != kAuditTemporaryPrefix.size() + kAuditTemporaryRandom || !name.starts_with(kAuditTemporaryPrefix))
    return false;
  for (char c : name.substr(kAuditTemporaryPrefix.size()))
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

// Removes the temporaries of earlier rewrites that a killed process left before their rename:
// only a regular file of one link, owned by this user, in the mode 0600 it was created with,
// under exactly that name. Nothing else writes such a name into the recovery folder, and a
// rewrite runs under the project's command lock. Not flushed: one that comes back after a
// power loss is removed again by the next rewrite.
Result<void> sweep_audit_temporaries(int dir_fd) {
  // The folder's descriptor may be a path anchor: the listing opens the folder itself.
  int listing_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return file_write::fail_errno();
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return file_write::fail_errno();
  }
  std::unique_ptr<DIR, int (*)(DIR*)> owned(listing, ::closedir);
  std::vector<std::string> leftovers;
  while (const dirent* entry = ::readdir(listing))
    if (is_audit_temporary_name(entry->d_name)) leftovers.emplace_back(entry->d_name);
  for (const std::string& name : leftovers) {
    struct stat st;
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0600)
      continue;
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) return file_write::fail_errno();
  }
  return {};
}

// Two audit lines that say the same thing: equal but for their own id and time.
bool same_audit_line(const json::Value& a, const json::Value& b) {
  auto without_stamp = [](const json::Value& line) {
    json::Value copy = line;
    if (json::Object* o = copy.as_object()) {
      o->shift_remove("id");
      o->shift_remove("createdAtMs");
    }
    return copy;
  };
  return json_equal(without_stamp(a), without_stamp(b));
}

bool holds_audit_line(std::string_view text, const json::Value& entry) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (auto line = json::parse(text.substr(start, end - start)); line && same_audit_line(*line, entry)) return true;
    start = end + 1;
  }
  return false;
}

Result<void> rewrite_health_audit(const std::string& project_root, const json::Value& entry, bool once) {
  std::string recovery = (std::filesystem::path(project_root) / std::string(kRecoveryDirName)).string();
  UniqueFd dir = TRY(file_write::open_private_dirs(recovery, true));
  TRY(sweep_audit_temporaries(dir.get()));
  const std::string log_name(kHealthAuditFileName);
  auto before = TRY(file_state_at(dir.get(), log_name));
  std::string text;
  if (before) {
    UniqueFd log = TRY(open_single_link_at(dir.get(), log_name));
    text = TRY(read_all(log.get()));
    if (once && holds_audit_line(text, entry)) return {};
    if (!text.empty() && text.back() != '\n') text.push_back('\n');
  }
  entry.dump_to(text);
  text.push_back('\n');

  std::string temp_name;
  UniqueFd temp;
  for (size_t attempt = 0; attempt < kMaxTempAttempts && !temp; ++attempt) {
    temp_name = std::string(kAuditTemporaryPrefix) + random_alnum(kAuditTemporaryRandom);
    temp.reset(::openat(dir.get(), temp_name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!temp && errno != EEXIST) return file_write::fail_errno();
  }
  if (!temp) return fail(file_write::kIoFailed, "too many temporary files exist");
  auto discard = [&](DataError error) -> Result<void> {
    temp.reset();
    ::unlinkat(dir.get(), temp_name.c_str(), 0);
    return fail(std::move(error));
  };
  if (auto written = file_write::write_all(temp.get(), text); !written) return discard(std::move(written).error());
  if (auto flushed = file_write::full_flush(temp.get()); !flushed) return discard(std::move(flushed).error());
  FABLEWICK_FAILPOINT("health_audit.before_rename");
  auto after = file_state_at(dir.get(), log_name);
  if (!after) return discard(std::move(after).error());
  if (*after != before) return discard(DataError(std::string(kHealthAuditChanged)));
  if (::renameat(dir.get(), temp_name.c_str(), dir.get(), log_name.c_str()) != 0) {
    return discard(file_write::io_error(errno));
  }
  temp.reset();
  TRY(sync_dir(dir.get()));
  return {};
}

}  // namespace

Result<void> append_health_audit(const std::string& project_root, const json::Value& entry) {
  return rewrite_health_audit(project_root, entry, false);
}

Result<void> append_health_audit_once(const std::string& project_root, const json::Value& entry) {
  return rewrite_health_audit(project_root, entry, true);
}

Result<json::Value> recover_project_database(const std::string& database_path, const PrepareInput& input,
                                             const std::function<Result<void>()>& close_own_connection) {
  json::Value report = TRY(inspect_database_files(database_path));
  if (!json_equal(report, input.expected)) return fail(std::string(kRecoverySourceChanged));
  auto reply = [] {
    json::Object o;
    o.insert("warnings", json::Value::array());
    return json::Value(std::move(o));
  };
  const json::Value* reason = report.get("reason");
  if (!reason || !reason->is_string()) return reply();
  if (!input.authorized_rebuild) return fail(std::string(kConfirmationRequired));
  // This session's own connection goes first, so nothing of ours writes the files while
  // they are copied and removed.
  if (close_own_connection) TRY(close_own_connection());
  Snapshot before = TRY(file_states(database_path));
  Location database = TRY(database_location(database_path));
  TRY(checked_backup_location(database, input.backup_path, true));
  const std::string& backup_path = *input.backup_path;
  std::vector<std::string> suffixes = TRY(preserve_damaged_files(database_path, backup_path, before));
  if (auto audited = append_recovery_audit(database_path, backup_path, suffixes, input.now); !audited) {
    DataError error = std::move(audited).error();
    if (auto removed = remove_preserved_copies(backup_path, suffixes); !removed) {
      error = with_cleanup_error(std::move(error), removed.error());
    }
    return fail(std::move(error));
  }
  Snapshot after = TRY(file_states(database_path));
  if (after != before) return fail(std::string(kRecoverySourceChanged));
  UniqueFd dir = TRY(file_write::open_private_dirs(database.parent, false));
  for (const std::string& suffix : suffixes) {
    std::string name = database.name + suffix;
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0) return file_write::fail_errno();
  }
  TRY(sync_dir(dir.get()));
  return reply();
}

Result<sqlite::Connection> open_read_only(const std::string& database_path) {
  Location location = TRY(database_location(database_path));
  TRY(file_write::create_private_dirs(location.parent, false));
  TRY(check_database_companions(database_path));
  // SQLite reaches the files only through the verified folder (see sqlite_folder_vfs.h).
  UniqueFd dir = TRY(file_write::open_private_dirs(location.parent, false));
  auto held = TRY(sqlite::folder_vfs::hold_folder(location.parent, dir.get(), location.name));
  auto connection = sqlite::Connection::open(
      held.name, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, sqlite::folder_vfs::kName);
  if (!connection) return fail(sqlite::to_data_error(connection.error()));
  connection->keep_until_closed(std::make_shared<sqlite::folder_vfs::FolderHold>(std::move(held.hold)));
  if (auto timeout = connection->set_busy_timeout(kStoreBusyTimeoutMs); !timeout) {
    return fail(sqlite::to_data_error(timeout.error()));
  }
  return std::move(*connection);
}

}  // namespace data::database
