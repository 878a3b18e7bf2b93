// Power-loss simulation. A killed process keeps everything it wrote in the page cache, so the
// crash tests cannot see a flush that is missing; a power loss would. Here every write,
// truncation, flush, create, rename, link and unlink that the process makes inside the project
// folder is recorded (definitions of those calls in this executable win over the C library's,
// for our code and for SQLite's default VFS alike) into a model of what is durable
// (power_loss_model.h). Before every flush, and after the workload returned, the folder is
// rebuilt as a power loss could leave it, for every combination of surviving unflushed changes
// (sampled, seeded, where they are many), and opened: recovery runs, and the project must show
// the old state or the new one, and the new one once the change was acknowledged.
//
// SQLite's files are recorded like any other file: its log writes and flushes (WAL mode, the
// synchronous setting it runs with) reach the model through the same calls; its shared-memory
// index is left out, since it is rebuilt from the log when no process holds it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>

#include "power_loss_model.h"
#include "vector_store_support.h"
#include "project_crash_harness.h"
#include "project_seed_support.h"

#ifdef FABLEWICK_FAILPOINTS

#include "file_write/hash.h"
#include "file_write/write_leftovers.h"
#include "json/reader.h"
#include "modules.h"
#include "publication/publication.h"
#include "publication/publication_recovery.h"

namespace {

using data::power_loss::EntryChange;
using data::power_loss::FileChange;
using data::power_loss::Model;
namespace power_loss = data::power_loss;

std::recursive_mutex g_mu;
Model* g_model = nullptr;  // recording while set
std::string g_root;        // the tracked folder's path, for labels
std::vector<std::string> g_problems;
size_t g_fsyncs = 0, g_fdatasyncs = 0;
// Folders of a rebuilt state -> the identities they had when recorded (see FolderIdentities).
std::map<std::pair<dev_t, ino_t>, std::pair<dev_t, ino_t>> g_translate;

int translated(int rc, struct stat* st) {
  if (rc == 0 && S_ISDIR(st->st_mode) && !g_translate.empty()) {
    std::lock_guard lock(g_mu);
    if (auto found = g_translate.find({st->st_dev, st->st_ino}); found != g_translate.end()) {
      st->st_dev = found->second.first;
      st->st_ino = found->second.second;
    }
  }
  return rc;
}
int do_stat(int dir, const char* path, struct stat* st, int flags) {
  return translated(static_cast<int>(::syscall(SYS_newfstatat, dir, path, st, flags)), st);
}

std::optional<struct stat> stat_at(int dir, const char* name, bool follow) {
  struct stat st;
  if (::fstatat(dir, name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}
std::optional<struct stat> stat_fd(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return st;
}

// The model id of the folder holding dir/name and the last component of name.
int parent_of(int dir, const char* name, std::string& leaf) {
  std::string path(name ? name : "");
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  std::optional<struct stat> st;
  if (slash == std::string::npos) {
    leaf = path;
    st = dir == AT_FDCWD ? stat_at(AT_FDCWD, ".", true) : stat_fd(dir);
  } else {
    leaf = path.substr(slash + 1);
    st = stat_at(dir, slash == 0 ? "/" : path.substr(0, slash).c_str(), true);
  }
  return st ? g_model->id_of(*st) : -1;
}

std::string fd_label(int fd) {
  char buf[4096];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  std::string path = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "?";
  if (path.starts_with(g_root)) path = path.substr(std::min(path.size(), g_root.size() + 1));
  return path.empty() ? "." : path;
}

int do_open(int dir, const char* path, int flags, mode_t mode) {
  const bool unnamed = (flags & O_TMPFILE) == O_TMPFILE;
  if (!(flags & (O_CREAT | O_TRUNC)) && !unnamed) return static_cast<int>(::syscall(SYS_openat, dir, path, flags, mode));
  std::lock_guard lock(g_mu);
  if (!g_model) return static_cast<int>(::syscall(SYS_openat, dir, path, flags, mode));
  if (unnamed) {
    // A file without a name: in no folder until a link gives it one, so a power loss before
    // that leaves nothing of it. Only a tracked folder's files are tracked.
    int fd = static_cast<int>(::syscall(SYS_openat, dir, path, flags, mode));
    if (fd < 0) return fd;
    int saved = errno;
    auto folder = stat_at(dir, path, true);
    if (auto st = stat_fd(fd); st && folder && g_model->id_of(*folder) >= 0) g_model->add_inode(*st, false);
    errno = saved;
    return fd;
  }
  std::string leaf;
  int parent = parent_of(dir, path, leaf);
  bool existed = stat_at(dir, path, false).has_value();
  int fd = static_cast<int>(::syscall(SYS_openat, dir, path, flags, mode));
  if (fd < 0) return fd;
  int saved = errno;
  if (auto st = stat_fd(fd); st && S_ISREG(st->st_mode)) {
    if (!existed && parent >= 0) {
      int id = g_model->add_inode(*st, false);
      g_model->change_entries(parent, power_loss::entry(leaf, id));
    } else if (existed && (flags & O_TRUNC)) {
      if (int id = g_model->id_of(*st); id >= 0) g_model->write(id, FileChange::truncate(0));
    }
  }
  errno = saved;
  return fd;
}

void record_write(int fd, const void* buf, ssize_t written, std::optional<off_t> offset, off_t position_before,
                  int fl) {
  if (written <= 0) return;
  auto st = stat_fd(fd);
  if (!st || !S_ISREG(st->st_mode)) return;
  int id = g_model->id_of(*st);
  if (id < 0) return;
  uint64_t at = offset ? static_cast<uint64_t>(*offset)
                : (fl & O_APPEND) ? g_model->inode(id).live.size()
                                  : static_cast<uint64_t>(position_before);
  g_model->write(id, FileChange::write(at, std::string(static_cast<const char*>(buf), static_cast<size_t>(written))));
}

int do_flush(int fd, bool data_only) {
  {
    std::lock_guard lock(g_mu);
    if (g_model) {
      if (auto st = stat_fd(fd)) {
        if (int id = g_model->id_of(*st); id >= 0) {
          ++(data_only ? g_fdatasyncs : g_fsyncs);
          g_model->flush(id, std::string(data_only ? "fdatasync " : "fsync ") + fd_label(fd));
        }
      }
    }
  }
  return static_cast<int>(::syscall(data_only ? SYS_fdatasync : SYS_fsync, fd));
}

int do_rename(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  std::lock_guard lock(g_mu);
  if (!g_model) return static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
  std::string from_leaf, to_leaf;
  int from_parent = parent_of(from_dir, from, from_leaf);
  int to_parent = parent_of(to_dir, to, to_leaf);
  auto source = stat_at(from_dir, from, false);
  int rc = static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
  if (rc != 0 || !source) return rc;
  int saved = errno;
  int id = g_model->id_of(*source);
  if (flags & RENAME_EXCHANGE) g_problems.push_back("exchange rename not modelled");
  if (id < 0 && to_parent >= 0) g_problems.push_back(std::string("untracked file renamed in: ") + to);
  if (id >= 0 && from_parent == to_parent && from_parent >= 0) {
    g_model->change_entries(to_parent, power_loss::entries(to_leaf, id, from_leaf, -1));
  } else if (id >= 0 && from_parent >= 0 && to_parent >= 0) {
    g_model->rename_across(from_parent, from_leaf, to_parent, to_leaf, id);
  } else {
    if (to_parent >= 0 && id >= 0) g_model->change_entries(to_parent, power_loss::entry(to_leaf, id));
    if (from_parent >= 0) g_model->change_entries(from_parent, power_loss::entry(from_leaf, -1));
  }
  errno = saved;
  return rc;
}

int do_link(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  std::lock_guard lock(g_mu);
  if (!g_model) return static_cast<int>(::syscall(SYS_linkat, from_dir, from, to_dir, to, flags));
  std::string to_leaf;
  int to_parent = parent_of(to_dir, to, to_leaf);
  auto source = stat_at(from_dir, from, (flags & AT_SYMLINK_FOLLOW) != 0);
  int rc = static_cast<int>(::syscall(SYS_linkat, from_dir, from, to_dir, to, flags));
  if (rc != 0 || !source || to_parent < 0) return rc;
  int saved = errno;
  int id = g_model->id_of(*source);
  if (id < 0) g_problems.push_back(std::string("untracked file linked in: ") + to);
  else g_model->change_entries(to_parent, power_loss::entry(to_leaf, id));
  errno = saved;
  return rc;
}

int do_unlink(int dir, const char* name, int flags) {
  std::lock_guard lock(g_mu);
  if (!g_model) return static_cast<int>(::syscall(SYS_unlinkat, dir, name, flags));
  std::string leaf;
  int parent = parent_of(dir, name, leaf);
  int rc = static_cast<int>(::syscall(SYS_unlinkat, dir, name, flags));
  if (rc == 0 && parent >= 0) {
    int saved = errno;
    g_model->change_entries(parent, power_loss::entry(leaf, -1));
    errno = saved;
  }
  return rc;
}

int do_mkdir(int dir, const char* name, mode_t mode) {
  std::lock_guard lock(g_mu);
  if (!g_model) return static_cast<int>(::syscall(SYS_mkdirat, dir, name, mode));
  std::string leaf;
  int parent = parent_of(dir, name, leaf);
  int rc = static_cast<int>(::syscall(SYS_mkdirat, dir, name, mode));
  if (rc == 0 && parent >= 0) {
    int saved = errno;
    if (auto st = stat_at(dir, name, false)) g_model->change_entries(parent, power_loss::entry(leaf, g_model->add_inode(*st, true)));
    errno = saved;
  }
  return rc;
}

ssize_t do_write(int fd, const void* buf, size_t n, std::optional<off_t> offset) {
  std::unique_lock lock(g_mu, std::defer_lock);
  off_t before = 0;
  int fl = 0;
  if (g_model) {
    lock.lock();
    if (!offset) before = ::lseek(fd, 0, SEEK_CUR);
    fl = ::fcntl(fd, F_GETFL);
  }
  ssize_t written = offset ? ::syscall(SYS_pwrite64, fd, buf, n, *offset) : ::syscall(SYS_write, fd, buf, n);
  if (g_model && lock.owns_lock()) {
    int saved = errno;
    record_write(fd, buf, written, offset, before, fl);
    errno = saved;
  }
  return written;
}

int do_chmod(int fd, mode_t mode) {
  std::lock_guard lock(g_mu);
  int rc = static_cast<int>(::syscall(SYS_fchmod, fd, mode));
  if (rc == 0 && g_model)
    if (auto st = stat_fd(fd))
      if (int id = g_model->id_of(*st); id >= 0) g_model->inode(id).mode = mode & 07777;
  return rc;
}

int do_truncate(int fd, off_t length) {
  std::lock_guard lock(g_mu);
  int rc = static_cast<int>(::syscall(SYS_ftruncate, fd, length));
  if (rc == 0 && g_model) {
    if (auto st = stat_fd(fd); st && S_ISREG(st->st_mode))
      if (int id = g_model->id_of(*st); id >= 0) g_model->write(id, FileChange::truncate(static_cast<uint64_t>(length)));
  }
  return rc;
}

mode_t mode_arg(int flags, va_list ap) { return (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0; }

}  // namespace

extern "C" {
int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return do_open(AT_FDCWD, path, flags, mode);
}
int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return do_open(AT_FDCWD, path, flags, mode);
}
int openat(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return do_open(dir, path, flags, mode);
}
int openat64(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return do_open(dir, path, flags, mode);
}
ssize_t write(int fd, const void* buf, size_t n) { return do_write(fd, buf, n, std::nullopt); }
ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) { return do_write(fd, buf, n, offset); }
ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t offset) { return do_write(fd, buf, n, offset); }
int fchmod(int fd, mode_t mode) __THROW { return do_chmod(fd, mode); }
int ftruncate(int fd, off_t length) __THROW { return do_truncate(fd, length); }
int ftruncate64(int fd, off64_t length) __THROW { return do_truncate(fd, length); }
int fsync(int fd) { return do_flush(fd, false); }
int fdatasync(int fd) { return do_flush(fd, true); }
int rename(const char* from, const char* to) __THROW { return do_rename(AT_FDCWD, from, AT_FDCWD, to, 0); }
int renameat(int fd1, const char* from, int fd2, const char* to) __THROW { return do_rename(fd1, from, fd2, to, 0); }
int renameat2(int fd1, const char* from, int fd2, const char* to, unsigned flags) __THROW {
  return do_rename(fd1, from, fd2, to, flags);
}
int link(const char* from, const char* to) __THROW { return do_link(AT_FDCWD, from, AT_FDCWD, to, 0); }
int linkat(int fd1, const char* from, int fd2, const char* to, int flags) __THROW {
  return do_link(fd1, from, fd2, to, flags);
}
int unlink(const char* path) __THROW { return do_unlink(AT_FDCWD, path, 0); }
int unlinkat(int dir, const char* path, int flags) __THROW { return do_unlink(dir, path, flags); }
int rmdir(const char* path) __THROW { return do_unlink(AT_FDCWD, path, AT_REMOVEDIR); }
int mkdir(const char* path, mode_t mode) __THROW { return do_mkdir(AT_FDCWD, path, mode); }
int mkdirat(int dir, const char* path, mode_t mode) __THROW { return do_mkdir(dir, path, mode); }
int fstat(int fd, struct stat* st) __THROW { return translated(static_cast<int>(::syscall(SYS_fstat, fd, st)), st); }
int fstat64(int fd, struct stat64* st) __THROW { return fstat(fd, reinterpret_cast<struct stat*>(st)); }
int fstatat(int dir, const char* path, struct stat* st, int flags) __THROW { return do_stat(dir, path, st, flags); }
int fstatat64(int dir, const char* path, struct stat64* st, int flags) __THROW {
  return do_stat(dir, path, reinterpret_cast<struct stat*>(st), flags);
}
int stat(const char* path, struct stat* st) __THROW { return do_stat(AT_FDCWD, path, st, 0); }
int stat64(const char* path, struct stat64* st) __THROW {
  return do_stat(AT_FDCWD, path, reinterpret_cast<struct stat*>(st), 0);
}
int lstat(const char* path, struct stat* st) __THROW { return do_stat(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW); }
int lstat64(const char* path, struct stat64* st) __THROW {
  return do_stat(AT_FDCWD, path, reinterpret_cast<struct stat*>(st), AT_SYMLINK_NOFOLLOW);
}
}

namespace data {
namespace {

namespace fs = std::filesystem;
using power_loss::Tree;
using testing::get;
using testing::put;

// A change under test: how to set the project up, the change itself, how the project is
// opened after a crash (recovery runs there) and what of it must be old or new.
struct Workload {
  std::function<bool(const fs::path&)> seed, change, open;
  std::function<std::string(const fs::path&)> observe;
  // The change is the recovery that opening runs anyway: the state before it opens as the
  // state after it, and what is checked is that every cut opens as that state.
  bool recovery_is_the_change = false;
  // Reordered cuts drawn per flush point besides the prefix cuts (power_loss_model.h).
  size_t reordered = 0;
};

size_t g_leftovers = 0;  // atomic-write temporary files seen in opened states

struct Figures {
  size_t points = 0, states = 0, fsyncs = 0, fdatasyncs = 0;
};

std::string tree_text(const Tree& tree) {
  std::string out;
  for (const auto& [path, bytes] : tree) out += path + "\n" + bytes + "\n\x1f";
  return out;
}

std::string first_difference(const Tree& a, const Tree& b) {
  for (const auto& [path, bytes] : a)
    if (auto found = b.find(path); found == b.end() || found->second != bytes) return path;
  for (const auto& [path, bytes] : b)
    if (!a.contains(path)) return path;
  return "";
}

// Paths and sizes of a state, with the text of small files (journals, backups).
std::string listing(const Tree& tree) {
  std::string out;
  for (const auto& [path, bytes] : tree) {
    out += path + (bytes == "<dir>" ? std::string("/") : " (" + std::to_string(bytes.size()) + " bytes)");
    if (bytes != "<dir>" && bytes.size() < 2000 && !path.starts_with("project.sqlite")) out += ": " + bytes;
    out += "\n";
  }
  return out;
}

// Records `change` over a seeded project, then opens every simulated power-loss state.
Figures simulate(const Workload& work, unsigned seed_value, size_t enumerate_up_to, size_t samples) {
  Figures figures;
  testing::TempProject project;
  test::TestTmpDir scratch;
  EXPECT_TRUE(work.seed(project.root));
  const Tree before = Model::read_tree(project.root);

  Model model;
  model.scan(project.root);
  const power_loss::State scanned = model.live_state();
  const auto& modes_before = scanned.modes;
  {
    std::lock_guard lock(g_mu);
    g_problems.clear();
    g_fsyncs = g_fdatasyncs = 0;
    g_root = project.root.string();
    g_model = &model;
  }
  bool changed = work.change(project.root);
  {
    std::lock_guard lock(g_mu);
    g_model = nullptr;
    figures.fsyncs = g_fsyncs;
    figures.fdatasyncs = g_fdatasyncs;
  }
  EXPECT_TRUE(changed);
  model.end("after the change returned");
  EXPECT_TRUE(g_problems.empty()) << g_problems.front();
  // The model must know every change the workload made.
  const Tree after = Model::read_tree(project.root);
  EXPECT_EQ(model.live_tree(), after) << "model and disk differ at " << first_difference(model.live_tree(), after);

  size_t serial = 0;
  auto open_state = [&](const Tree& tree, const power_loss::FolderIdentities& folders,
                        const std::map<std::string, mode_t>& modes) {
    fs::path root = fs::path(scratch.path()) / std::to_string(serial++);
    Model::materialise(tree, modes, root);
    for (const auto& [rel, identity] : folders) {
      struct stat st;
      if (::lstat((rel.empty() ? root : root / rel).c_str(), &st) == 0) g_translate[{st.st_dev, st.st_ino}] = identity;
    }
    std::string seen = work.open(root) ? work.observe(root) : "<open failed>";
    g_translate.clear();
    fs::remove_all(root);
    return seen;
  };
  const std::string old_state = open_state(before, scanned.folders, modes_before), new_state = open_state(after, {}, model.live_state().modes);
  if (work.recovery_is_the_change) EXPECT_EQ(old_state, new_state);
  else EXPECT_NE(old_state, new_state);

  std::mt19937 rng(seed_value);
  std::unordered_map<std::string, std::string> seen;  // state -> what opening it showed
  const auto& points = model.points();
  figures.points = points.size();
  // Under FABLEWICK_CRASH_SHARD=i/n the states of every n-th flush point are opened, so that
  // CTest runs a long simulation as n entries. Every point's states are still drawn, so the
  // seeded sampling is the same in every shard as in a whole run.
  const crash_harness::CrashShard shard = crash_harness::crash_shard();
  for (size_t p = 0; p < points.size(); ++p) {
    const bool acknowledged = p + 1 == points.size();
    const auto states = model.states(points[p], enumerate_up_to, samples, rng, work.reordered);
    if (!shard.takes(p)) continue;
    for (const power_loss::State& state : states) {
      const Tree& tree = state.tree;
      std::string key = tree_text(tree);
      auto found = seen.find(key);
      if (found == seen.end()) {
        found = seen.emplace(std::move(key), open_state(tree, state.folders, state.modes)).first;
        ++figures.states;
      }
      const std::string& shown = found->second;
      if (acknowledged) {
        EXPECT_EQ(shown, new_state) << "acknowledged change lost; crash " << points[p].label;
      } else {
        EXPECT_TRUE(shown == old_state || shown == new_state)
            << "crash before " << points[p].label << " (point " << p << ") shows\n"
            << shown << "\nold:\n" << old_state << "\nnew:\n" << new_state << "\nfiles of the state:\n"
            << listing(tree);
      }
      if (::testing::Test::HasFailure()) return figures;
    }
  }
  return figures;
}

// Seeded sampling keeps the run short; the seed is printed with the figures.
constexpr unsigned kSeed = 20240611;
constexpr size_t kEnumerateUpTo = 48;
constexpr size_t kSamples = 16;

void report(const char* name, const Figures& f) {
  std::printf(
      "[ power loss ] %s: %zu flushes (%zu fsync, %zu fdatasync), %zu flush boundaries, %zu states opened "
      "(seed %u), %zu write leftovers seen\n",
      name, f.fsyncs + f.fdatasyncs, f.fsyncs, f.fdatasyncs, f.points, f.states, kSeed, g_leftovers);
  g_leftovers = 0;
}

std::string rows(const fs::path& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(st); ++c) {
          const unsigned char* text = sqlite3_column_text(st, c);
          out += text ? reinterpret_cast<const char*>(text) : "NULL";
          out += "|";
        }
        out += "\n";
      }
    } else {
      out = std::string("<") + sqlite3_errmsg(db) + ">";
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// The project's files. An atomic write's temporary file is not part of the project: a power
// loss may keep its name while losing the journal entry that would let recovery remove it
// (it is counted, and shown only when something else differs).
std::string files_text(const fs::path& root) {
  std::string out;
  for (const auto& [path, bytes] : crash_harness::tree_of(root)) {
    if (file_write::is_write_leftover_name(fs::path(path).filename().string())) {
      ++g_leftovers;
      continue;
    }
    out += path + "\n" + bytes + "\n";
  }
  return out;
}

std::string pending(const fs::path& root) {
  auto names = publication::inspect_pending_publications(root);
  if (!names) return "pending: <unreadable>\n";
  return "pending: " + std::to_string(names->size()) + "\n";
}

bool open_project(const fs::path& root) {
  std::string reply = crash_harness::execute(root, R"({"operation":"open","createIfMissing":false})");
  if (reply != R"({"ok":true,"value":null})") std::fprintf(stderr, "open: %s\n", reply.c_str());
  return reply == R"({"ok":true,"value":null})";
}

using crash_harness::create_project;

std::string file_mutation(const std::string& operation, const std::string& input) {
  return R"({"operation":"source","action":{"operation":"fileMutation","input":{"operation":")" + operation +
         R"(","input":)" + input + "}}}";
}

const std::string kId = "01HZZZZZZZZZZZZZZZZZZZZZZA";

std::string save_command(const std::string& content) {
  return file_mutation("saveDocument", R"({"section":"chapters","documentId":")" + kId + R"(","content":)" + content +
                                           R"(,"locale":"en"})");
}

// A chapter saved with a new body and a new title: the file is renamed, its times recorded and
// its cache row moved, all in one bound publication. Without the new title (`retitle` off) it
// is the everyday save: the chapter and its times file journalled together, nothing renamed.
Workload save_workload(bool retitle = true) {
  Workload w;
  w.seed = [](const fs::path& root) {
    put(root / "chapters/Chapter 1 Dawn.md",
        "---\nid: " + kId + "\nnumber: 'Chapter 1'\n---\n\n# Chapter 1: Dawn\n\nOld text.\n");
    if (!create_project(root)) return false;
    return crash_harness::execute(root, save_command(R"({"kind":"markdown"})")).starts_with(R"({"ok":true)");
  };
  w.change = [retitle](const fs::path& root) {
    std::string content = retitle ? R"({"kind":"html","html":"<h1>Dusk</h1><p>New text.</p>"})"
                                  : R"({"kind":"markdown","markdown":"New text."})";
    return crash_harness::execute(root, save_command(content)).find(R"("changed":true)") != std::string::npos;
  };
  w.open = open_project;
  w.observe = [](const fs::path& root) {
    std::string times = get(root / "chapters/.documents.json").value_or("");
    std::string out = files_text(root) + pending(root);
    for (const char* body : {"Dawn\nOld text.", "Dusk\nNew text.", "Dawn\nNew text."})
      out += std::string("times hold ") + body + ": " +
             (times.find(sha256_hex(std::string(body))) != std::string::npos ? "yes" : "no") + "\n";
    return out + rows(root / "project.sqlite", "SELECT id, filename, title FROM chapter_cache ORDER BY id");
  };
  return w;
}

// A replace across three chapters: their new texts and the times file journalled in one batch,
// their cache rows and full-text rows committed with the binding of that one publication.
Workload book_replace_workload() {
  static const std::vector<std::string> ids = {"01HZZZZZZZZZZZZZZZZZZZZZZA", "01HZZZZZZZZZZZZZZZZZZZZZZB",
                                               "01HZZZZZZZZZZZZZZZZZZZZZZC"};
  static const std::vector<std::string> titles = {"Dawn", "Noon", "Dusk"};
  Workload w;
  w.seed = [](const fs::path& root) {
    for (size_t k = 0; k < ids.size(); ++k)
      put(root / ("chapters/0" + std::to_string(k + 1) + ".md"),
          "---\nid: " + ids[k] + "\n---\n\n# " + titles[k] + "\n\nShe spoke quietly.\n");
    if (!create_project(root)) return false;
    return crash_harness::execute(
               root, R"({"operation":"source","action":{"operation":"scanner","input":{"locale":"en","action":{"operation":"indexJob",)"
                     R"("input":{"job":{"operation":"full_scan","sections":["chapters"]}}}}}})")
        .starts_with(R"({"ok":true)");
  };
  w.change = [](const fs::path& root) {
    return crash_harness::execute(
               root, R"({"operation":"source","action":{"operation":"search","input":{"operation":"replace","input":)"
                     R"({"query":"quietly","replacement":"softly","options":{"scope":["chapter"]},"locale":"en"}}}})")
               .find(R"("touched":3,"errors":[])") != std::string::npos;
  };
  w.open = open_project;
  w.observe = [](const fs::path& root) {
    std::string times = get(root / "chapters/.documents.json").value_or("");
    std::string out = files_text(root) + pending(root);
    for (size_t k = 0; k < ids.size(); ++k)
      for (const char* word : {"quietly", "softly"}) {
        std::string body = titles[k] + "\nShe spoke " + word + ".";
        out += "times hold " + body + ": " + (times.find(sha256_hex(body)) != std::string::npos ? "yes" : "no") + "\n";
      }
    return out + rows(root / "project.sqlite", "SELECT id, filename, content_hash FROM chapter_cache ORDER BY id") +
           rows(root / "project.sqlite", "SELECT doc_id, body FROM search_index_fts ORDER BY doc_id");
  };
  return w;
}

// `count` chapters, then a chapter restored in front of them: all are renumbered and renamed.
Workload renumber_workload(size_t count = 5) {
  Workload w;
  w.seed = [count](const fs::path& root) {
    if (!create_project(root)) return false;
    for (size_t k = 0; k < count; ++k) {
      std::string title(1, static_cast<char>('A' + k % 26));
      if (k >= 26) title += std::to_string(k / 26);
      std::string reply = crash_harness::execute(
          root, file_mutation("createDocument", std::string(R"({"section":"chapters","title":")") + title +
                                                    R"(","defaultTitle":"Chapter","palette":[],"locale":"en"})"));
      if (!reply.starts_with(R"({"ok":true)")) return false;
    }
    return true;
  };
  w.change = [](const fs::path& root) {
    return crash_harness::execute(root, file_mutation("restoreDocument",
                                                      R"({"section":"chapters","title":"Prologue","frontmatter":{"id":")" +
                                                          kId + R"("},"markdown":"First.","sortOrder":0,"locale":"en"})"))
        .starts_with(R"({"ok":true)");
  };
  w.open = open_project;
  w.observe = [](const fs::path& root) {
    return files_text(root) + pending(root) +
           rows(root / "project.sqlite", "SELECT id, filename, title FROM chapter_cache ORDER BY id");
  };
  return w;
}

std::string document_history(const std::string& operation, const std::string& input) {
  return R"({"operation":"source","action":{"operation":"documentHistory","input":{"operation":")" + operation +
         R"(","input":)" + input + "}}}";
}

// The value of an ok reply, or null.
json::Value reply_value(const std::string& reply) {
  auto parsed = json::parse(reply);
  const json::Value* value = parsed ? parsed->get("value") : nullptr;
  return value ? *value : json::Value();
}

// The deletion plan of the chapter titled "B", its files taken away as the plan lists, as a host
// does before it finishes the deletion; null when there is no such plan.
json::Value plan_deletion_of_chapter_b(const fs::path& root) {
  std::string id = rows(root / "project.sqlite", "SELECT id FROM chapter_cache WHERE title='B'");
  if (id.size() < 2) return {};
  id.resize(id.size() - 2);  // the row's "|\n"
  json::Value plan = reply_value(crash_harness::execute(
      root, document_history("prepareDelete", R"({"section":"chapters","docIds":[")" + id + R"("],"locale":"en"})")));
  const json::Value* paths = plan.get("deletion") ? plan.get("deletion")->get("relativePaths") : nullptr;
  if (paths == nullptr || paths->as_array() == nullptr || paths->as_array()->empty()) return {};
  for (const json::Value& path : *paths->as_array()) fs::remove(root / *path.as_string());
  return plan;
}

// The reply value of finishing the deletion a plan (its JSON text) describes.
json::Value finish_deletion(const fs::path& root, const std::string& plan) {
  return reply_value(
      crash_harness::execute(root, document_history("finishDelete", R"({"plan":)" + plan + R"(,"locale":"en"})")));
}

// Four chapters, the second deleted through the history steps; the change restores it, which
// writes it back and renumbers the two after it.
Workload history_restore_workload() {
  auto receipt = std::make_shared<std::string>();
  Workload w = renumber_workload(4);
  w.seed = [seed = w.seed, receipt](const fs::path& root) {
    if (!seed(root)) return false;
    json::Value plan = plan_deletion_of_chapter_b(root);
    if (plan.is_null()) return false;
    json::Value done = finish_deletion(root, plan.dump());
    if (done.get("receipt") == nullptr) return false;
    *receipt = done.get("receipt")->dump();
    return true;
  };
  w.change = [receipt](const fs::path& root) {
    return crash_harness::execute(
               root, document_history("restore", R"({"section":"chapters","receipt":)" + *receipt + R"(,"locale":"en"})"))
        .starts_with(R"({"ok":true)");
  };
  return w;
}

// Four chapters, the host having taken away the second's file as its deletion plan lists; the
// change finishes the deletion, which renumbers the two after it and records the deletion.
Workload finish_delete_workload() {
  auto plan = std::make_shared<std::string>();
  Workload w = renumber_workload(4);
  w.seed = [seed = w.seed, plan](const fs::path& root) {
    if (!seed(root)) return false;
    json::Value planned = plan_deletion_of_chapter_b(root);
    if (planned.is_null()) return false;
    *plan = planned.dump();
    return true;
  };
  w.change = [plan](const fs::path& root) { return finish_deletion(root, *plan).get("receipt") != nullptr; };
  return w;
}

// A publication bound to a database transaction: writes, a delete, a rename, a new file in a
// new folder, and a row update committed with the binding.
Workload bound_publication_workload() {
  Workload w;
  w.seed = [](const fs::path& root) {
    put(root / "chapters/a.md", "A-old");
    put(root / "chapters/b.md", "B-old");
    put(root / "chapters/c.md", "C-old");
    put(root / "chapters/.documents.json", "{\"a.md\":1}");
    sqlite3* db = nullptr;
    sqlite3_open((root / "project.sqlite").c_str(), &db);
    int rc = sqlite3_exec(db,
                          "PRAGMA journal_mode=WAL;"
                          "CREATE TABLE file_publications(id TEXT PRIMARY KEY);"
                          "CREATE TABLE docs(id TEXT PRIMARY KEY, body TEXT);"
                          "INSERT INTO docs VALUES('a','old');",
                          nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return rc == SQLITE_OK;
  };
  w.change = [](const fs::path& root) {
    auto run = [&]() -> Result<void> {
      auto pub = TRY(publication::Publication::open(root));
      TRY(pub.write_file(root / "chapters/a.md", "A-new", false));
      TRY(pub.write_file(root / "chapters/.documents.json", "{\"a.md\":2}", false));
      TRY(pub.delete_file(root / "chapters/b.md"));
      TRY(pub.rename_path(root / "chapters/c.md", root / "chapters/c-renamed.md", false, std::nullopt));
      TRY(pub.create_directory(root / "extra"));
      TRY(pub.write_file(root / "extra/e.md", "E", true));
      sqlite3* db = nullptr;
      sqlite3_open((root / "project.sqlite").c_str(), &db);
      sqlite3_exec(db, "BEGIN IMMEDIATE; UPDATE docs SET body='new' WHERE id='a'", nullptr, nullptr, nullptr);
      auto bound = pub.bind_database(db);
      int rc = bound ? sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) : SQLITE_ERROR;
      if (rc == SQLITE_OK) {
        auto released = publication::Publication::release_database_row(std::move(pub), db);
        if (!released) rc = SQLITE_ERROR;
      }
      sqlite3_close(db);
      if (rc != SQLITE_OK) return fail("the bound publication failed");
      return {};
    };
    return run().has_value();
  };
  w.open = [](const fs::path& root) {
    sqlite3* db = nullptr;
    sqlite3_open((root / "project.sqlite").c_str(), &db);
    auto recovered = publication::recover_publications(root, db);
    sqlite3_close(db);
    if (!recovered) std::fprintf(stderr, "recovery: %s\n", recovered.error().error_code.c_str());
    return recovered.has_value();
  };
  w.observe = [](const fs::path& root) {
    std::string out = files_text(root) + pending(root);
    out += "times: " + get(root / "chapters/.documents.json").value_or("<missing>") + "\n";
    return out + rows(root / "project.sqlite", "SELECT id, body FROM docs");
  };
  return w;
}

std::string reference_import(const std::string& operation, const std::string& input) {
  return R"({"operation":"source","action":{"operation":"referenceImport","input":{"operation":")" + operation +
         R"(","input":)" + input + "}}}";
}

// A staged import's append: the staged Markdown and the draft that lists it, in one batch.
Workload import_append_workload() {
  static const std::string kImport = R"({"importId":"6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f")";
  Workload w;
  w.seed = [](const fs::path& root) {
    put(root / "references/Work/.reference-work.json",
        R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","title":"Work","createdAt":1,"order":0})");
    if (!create_project(root)) return false;
    return crash_harness::execute(root, reference_import("begin", kImport + R"(,"sourceWorkId":"0f8fad5b-d9cb-469f-a165-70867728950e","autoSplit":false,"now":1700000000000})"))
        .starts_with(R"({"ok":true)");
  };
  w.change = [](const fs::path& root) {
    return crash_harness::execute(
               root, reference_import("append", kImport + R"(,"file":{"fileId":"file-1","name":"book.md","title":"Book","warnings":[],"contentSize":0},"markdown":"# One\n\nThe lantern by the river.\n"})"))
        .starts_with(R"({"ok":true)");
  };
  w.open = open_project;
  // The staging folder lies under the workspace folder, which the project listing leaves out.
  w.observe = [](const fs::path& root) {
    std::string out = files_text(root) + pending(root);
    fs::path staging = root / ".fablewick-workspace/tmp";
    if (fs::exists(staging))
      for (const auto& [path, bytes] : crash_harness::tree_of(staging)) {
        if (file_write::is_write_leftover_name(fs::path(path).filename().string())) continue;
        out += "staged " + path + "\n" + bytes + "\n";
      }
    return out;
  };
  return w;
}

// A staged import's begin with nothing to sweep: the folder with its draft is built under a
// stage name and renamed into place.
Workload import_begin_workload() {
  Workload w = import_append_workload();
  w.seed = [](const fs::path& root) {
    put(root / "references/Work/.reference-work.json",
        R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","title":"Work","createdAt":1,"order":0})");
    return create_project(root);
  };
  w.change = [](const fs::path& root) {
    return crash_harness::execute(root, reference_import("begin", R"({"importId":"6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f",)"
                                                                  R"("sourceWorkId":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
                                                                  R"("autoSplit":false,"now":1700000000000})"))
        .starts_with(R"({"ok":true)");
  };
  return w;
}

// A staged import's append of a text large enough to be hashed on a second thread while the
// journal is started.
Workload import_large_append_workload() {
  Workload w = import_append_workload();
  w.change = [](const fs::path& root) {
    std::string text;
    while (text.size() < 300 * 1024) text += "The lantern by the river. ";
    return crash_harness::execute(
               root, reference_import("append", R"({"importId":"6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f",)"
                                                R"("file":{"fileId":"file-1","name":"book.md","title":"Book",)"
                                                R"("warnings":[],"contentSize":0},"markdown":")" + text + "\"}"))
        .starts_with(R"({"ok":true)");
  };
  return w;
}

// A staged import's finish: the draft renamed to the manifest.
Workload import_finish_workload() {
  Workload w = import_append_workload();
  w.seed = [seed = w.seed, append = w.change](const fs::path& root) { return seed(root) && append(root); };
  w.change = [](const fs::path& root) {
    return crash_harness::execute(root, reference_import("finish", R"({"importId":"6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f"})"))
        .starts_with(R"({"ok":true)");
  };
  return w;
}

// One batch journalled with a single append: a file replaced, one created, one deleted, one
// moved aside, and a rename chain (c.md to a temporary name to c-final.md); then a single write
// of the chain's end, which must settle the batch's unflushed names before its entry is
// journalled; all bound to a database transaction.
Workload batch_workload() {
  Workload w = bound_publication_workload();
  w.seed = [seed = w.seed](const fs::path& root) {
    put(root / "chapters/d.md", "D-old");
    return seed(root);
  };
  w.change = [](const fs::path& root) {
    auto run = [&]() -> Result<void> {
      auto pub = TRY(publication::Publication::open(root));
      publication::PublicationBatch batch;
      batch.write_file(root / "chapters/a.md", "A-new", false);
      batch.write_file_if_unchanged(root / "chapters/.documents.json", "{\"a.md\":2}", sha256_hex("{\"a.md\":1}"));
      batch.write_file(root / "chapters/n.md", "N", true);
      batch.delete_file(root / "chapters/b.md", sha256_hex("B-old"));
      batch.rename_path(root / "chapters/c.md", root / "chapters/.c.tmp", false, std::nullopt);
      batch.rename_path(root / "chapters/.c.tmp", root / "chapters/c-final.md", false, std::nullopt);
      batch.move_aside(root / "chapters/d.md", sha256_hex("D-old"), false);
      TRY(pub.apply(std::move(batch)));
      TRY(pub.write_file(root / "chapters/c-final.md", "C-new", false));
      sqlite3* db = nullptr;
      sqlite3_open((root / "project.sqlite").c_str(), &db);
      sqlite3_exec(db, "BEGIN IMMEDIATE; UPDATE docs SET body='new' WHERE id='a'", nullptr, nullptr, nullptr);
      auto bound = pub.bind_database(db);
      int rc = bound ? sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) : SQLITE_ERROR;
      if (rc == SQLITE_OK) {
        auto released = publication::Publication::release_database_row(std::move(pub), db);
        if (!released) rc = SQLITE_ERROR;
      }
      sqlite3_close(db);
      if (rc != SQLITE_OK) return fail("the batch publication failed");
      return {};
    };
    return run().has_value();
  };
  return w;
}

std::string plotline_mutation(const std::string& action) {
  return R"({"operation":"source","action":{"operation":"plotline","input":{"operation":"mutate","input":{"action":)" +
         action + "}}}}";
}

// A lane of five beats renamed: its five bodies move to the new lane folder through temporary
// names and the plotline file is rewritten, all in one batch bound to the database
// transaction; the emptied old folder goes after the commit.
Workload plotline_lane_rename_workload() {
  Workload w;
  w.seed = [](const fs::path& root) {
    if (!create_project(root)) return false;
    std::vector<std::string> steps = {R"({"operation":"addLane","input":{"id":"a","name":"Old","color":"#fff"}})"};
    for (int i = 0; i < 5; ++i) {
      const std::string n = std::to_string(i);
      steps.push_back(R"({"operation":"addBeat","input":{"id":"b)" + n + R"(","laneId":"a","title":"T)" + n +
                      R"(","description":"body )" + n + R"("}})");
    }
    for (const std::string& step : steps)
      if (!crash_harness::execute(root, plotline_mutation(step)).starts_with(R"({"ok":true)")) return false;
    return true;
  };
  w.change = [](const fs::path& root) {
    return crash_harness::execute(root, plotline_mutation(R"({"operation":"updateLane","input":{"id":"a","name":"New"}})"))
        .starts_with(R"({"ok":true)");
  };
  w.open = open_project;
  w.observe = [](const fs::path& root) { return files_text(root) + pending(root); };
  return w;
}

// A side lane with two beats deleted through its selection: both bodies are removed while they
// hold the bytes inspected, the plotline file is rewritten, the emptied folder goes after the commit.
Workload plotline_lane_deletion_workload() {
  static const std::string kTarget = R"({"kind":"plotlineLane","laneId":"s"})";
  Workload w = plotline_lane_rename_workload();
  w.seed = [](const fs::path& root) {
    if (!create_project(root)) return false;
    for (const char* step : {R"({"operation":"addLane","input":{"id":"a","name":"Main","color":"#fff"}})",
                             R"({"operation":"addLane","input":{"id":"s","name":"Side","color":"#abc","parentLaneId":"a"}})",
                             R"({"operation":"addBeat","input":{"id":"m1","laneId":"a","title":"M1","description":"body m1"}})",
                             R"({"operation":"addBeat","input":{"id":"s1","laneId":"s","title":"S1","description":"body s1"}})",
                             R"({"operation":"addBeat","input":{"id":"s2","laneId":"s","title":"S2","description":"body s2"}})"})
      if (!crash_harness::execute(root, plotline_mutation(step)).starts_with(R"({"ok":true)")) return false;
    return true;
  };
  w.change = [](const fs::path& root) {
    const std::string inspected = crash_harness::execute(
        root, R"({"operation":"source","action":{"operation":"plotline","input":{"operation":"inspectSelection",)"
              R"("input":{"target":)" + kTarget + "}}}}");
    auto parsed = json::parse(inspected);
    const json::Value* value = parsed ? parsed->get("value") : nullptr;
    if (!value || !value->get("scopeHash")) return false;
    return crash_harness::execute(root, plotline_mutation(R"({"operation":"deleteSelection","input":{"target":)" + kTarget +
                                                          R"(,"expectedScopeHash":)" + value->get("scopeHash")->dump() + "}}"))
        .starts_with(R"({"ok":true)");
  };
  return w;
}

std::string create_chapter(const std::string& title) {
  return file_mutation("createDocument", R"({"section":"chapters","title":")" + title +
                                             R"(","defaultTitle":"Chapter","palette":[],"locale":"en"})");
}

// Two reference chapters' spans cut and cached, then a chapter created, in one session as the
// host keeps it (the log stays open, so only the first write of the session starts a log). A
// cache row's commit makes no flush of its own (`cache_flushes` counts the flushes the second one
// made), so a power loss may take the rows, but never the chapter created after them (whose commit
// flushes the log, and the rows with it) nor the one made before, and a row that survives is the
// row written.
Workload spans_cache_workload(std::shared_ptr<size_t> cache_flushes) {
  static const std::string kWork = "0b9f3c52-8f0e-4f36-9d55-1f3c2a4b5c6d";
  static const std::string kRowsSql =
      "SELECT chapter_file_name, content_hash, spans_json FROM reference_candidate_chapter_spans ORDER BY 1";
  auto written = std::make_shared<std::vector<std::string>>();
  Workload w;
  w.seed = [](const fs::path& root) {
    return create_project(root) && crash_harness::execute(root, create_chapter("Alpha")).starts_with(R"({"ok":true)");
  };
  w.change = [cache_flushes, written](const fs::path& root) {
    SessionState session(std::make_shared<Runtime>(1));
    auto run = [&](const std::string& command) {
      return execute_with_retry(session, R"({"scope":)" + crash_harness::scope_of(root) + R"(,"command":)" + command + "}",
                                std::nullopt);
    };
    auto prepare = [&](int n) {
      std::string text = "# Harbour " + std::to_string(n) +
                         "\n\nRain fell on the harbour all night. Nobody slept.\n\nAt dawn the boats were gone.";
      return run(R"({"operation":"source","action":{"operation":"referenceCache","input":{"operation":"prepareChapter",)"
                 R"("input":{"sourceWorkId":")" + kWork + R"(","fileName":")" + kWork + "/000" + std::to_string(n) +
                 R"(.md","content":)" + json::Value(text).dump() + R"(,"contentHash":"h1"}}}})")
                 .find(R"("cacheWritten":true)") != std::string::npos;
    };
    if (!prepare(1)) return false;
    size_t before = 0;
    {
      std::lock_guard lock(g_mu);
      before = g_fsyncs + g_fdatasyncs;
    }
    if (!prepare(2)) return false;
    {
      std::lock_guard lock(g_mu);
      *cache_flushes = g_fsyncs + g_fdatasyncs - before;
    }
    std::string rows_now = rows(root / "project.sqlite", kRowsSql);
    written->clear();
    for (size_t at = 0, end; (end = rows_now.find('\n', at)) != std::string::npos; at = end + 1)
      written->push_back(rows_now.substr(at, end + 1 - at));
    if (written->size() != 2) return false;
    return run(create_chapter("Beta")).starts_with(R"({"ok":true)");
  };
  w.open = open_project;
  w.observe = [written](const fs::path& root) {
    std::string rows_now = rows(root / "project.sqlite", kRowsSql), cache = "written or none";
    for (size_t at = 0, end; (end = rows_now.find('\n', at)) != std::string::npos; at = end + 1)
      if (std::find(written->begin(), written->end(), rows_now.substr(at, end + 1 - at)) == written->end())
        cache = "other: " + rows_now;
    return files_text(root) + pending(root) +
           rows(root / "project.sqlite", "SELECT filename, title FROM chapter_cache ORDER BY filename") +
           "integrity: " + rows(root / "project.sqlite", "PRAGMA integrity_check") + "cache rows: " + cache + "\n";
  };
  return w;
}

// A chapter's sync plan (its chunk rows cut and written) run twice, then a chapter created, in
// one session. The plan's commit makes no flush of its own (`plan_flushes` counts the flushes
// of the second plan), so a power loss may take the chunk rows (sync all lists the chapter
// again), but never the chapter created after them nor the one planned, and rows that survive
// are the rows written.
Workload chapter_plan_workload(std::shared_ptr<size_t> plan_flushes) {
  static const std::string kRowsSql =
      "SELECT c.chapter_id, chunk_index, char_start, char_end, plain_text, token_count, v.source_hash FROM "
      "chapter_chunks c LEFT JOIN chapter_chunk_sources v ON v.chapter_id=c.chapter_id ORDER BY 1, 2";
  auto written = std::make_shared<std::string>();
  Workload w;
  w.seed = [](const fs::path& root) {
    put(root / "chapters/Chapter 1 Alpha.md",
        "---\nid: " + kId + "\nnumber: 'Chapter 1'\n---\n\n# Alpha\n\nRain fell on the harbour. Nobody slept.\n");
    return create_project(root) &&
           crash_harness::execute(root, R"({"operation":"source","action":{"operation":"scanner","input":{"locale":"en",)"
                                        R"("action":{"operation":"indexJob","input":{"job":{"operation":"full_scan",)"
                                        R"("sections":["chapters"]}}}}}})")
               .starts_with(R"({"ok":true)");
  };
  w.change = [plan_flushes, written](const fs::path& root) {
    SessionState session(std::make_shared<Runtime>(1));
    auto run = [&](const std::string& command) {
      return execute_with_retry(session, R"({"scope":)" + crash_harness::scope_of(root) + R"(,"command":)" + command + "}",
                                std::nullopt);
    };
    auto plan = [&] {
      return run(R"({"operation":"project","action":{"operation":"chapterSyncPlan","input":{"chapterId":")" + kId +
                 R"("}}})")
                 .find(R"("chunks":1,)") != std::string::npos;
    };
    if (!plan()) return false;
    size_t before = 0;
    {
      std::lock_guard lock(g_mu);
      before = g_fsyncs + g_fdatasyncs;
    }
    if (!plan()) return false;
    {
      std::lock_guard lock(g_mu);
      *plan_flushes = g_fsyncs + g_fdatasyncs - before;
    }
    *written = rows(root / "project.sqlite", kRowsSql);
    if (written->empty()) return false;
    return run(create_chapter("Beta")).starts_with(R"({"ok":true)");
  };
  w.open = open_project;
  w.observe = [written](const fs::path& root) {
    std::string now = rows(root / "project.sqlite", kRowsSql);
    return files_text(root) + pending(root) +
           rows(root / "project.sqlite", "SELECT filename, title FROM chapter_cache ORDER BY filename") +
           "integrity: " + rows(root / "project.sqlite", "PRAGMA integrity_check") +
           "chunk rows: " + (now.empty() || now == *written ? "none or as written" : "other: " + now) + "\n";
  };
  return w;
}

// The project's vectors folder as a vector scope (model "m", 4 wide).
std::string vector_scope(const fs::path& root) {
  return R"({"kind":"vectors","directory":)" +
         json::Value((root / ".fablewick-workspace/indexes/lancedb").string()).dump() +
         R"(,"embedding":{"model":"m","dim":4}})";
}

std::string project_action(const std::string& operation, const std::string& input) {
  return R"({"operation":"project","action":{"operation":")" + operation + R"(","input":)" + input + "}}";
}

// The vectors the store lists, a line each (after their version and ":" with `versions`), or the
// reply between angle brackets when it lists none.
std::string listed_vectors(const fs::path& root, bool versions) {
  SessionState session(std::make_shared<Runtime>(1));
  std::string reply = execute_with_retry(
      session,
      R"({"scope":)" + vector_scope(root) +
          R"(,"command":{"operation":"vector","action":{"operation":"listChunks","input":{"includeVectors":true}}}})",
      std::nullopt);
  auto parsed = json::parse(reply);
  const json::Value* hits = parsed ? parsed->get("value") : nullptr;
  if (!hits || !hits->as_array()) return "<" + reply + ">";
  std::string out;
  for (const json::Value& hit : *hits->as_array()) {
    if (versions) {
      const json::Value* version = hit.get("metadata")->get("sourceRef")->get("versionId");
      out += (version ? version->dump() : "-") + ":";
    }
    out += hit.get("vector")->dump() + "\n";
  }
  return out;
}

// A synced chapter renumbered (its version changes, none of its chunk texts) and synced again:
// a plan, then a commit whose store write keeps every vector and makes no flush of its own, then
// a chapter created. The first commit flushes the rows its plan cut; `commit_flushes` counts the
// flushes of the commit repeated after it, which finds its rows flushed and the store's vectors
// kept: none. A power loss may set the chapter's vectors back to their previous version, never
// ahead of its rows; sync all then lists the chapter; every vector keeps its bytes, and
// neither database is damaged.
Workload chapter_resync_workload(std::shared_ptr<size_t> commit_flushes) {
  static const auto chapter = [](int number) {
    return "---\nid: " + kId + "\nnumber: 'Chapter " + std::to_string(number) +
           "'\n---\n\n# Alpha\n\nRain fell on the harbour. Nobody slept.\n";
  };
  static const auto plan = [](const fs::path& root) {
    return project_action("chapterSyncPlan", R"({"chapterId":")" + kId + R"(","model":"m","vectorScope":)" +
                                          vector_scope(root) + "}");
  };
  static const auto commit = [](const fs::path& root, const std::string& hash, const std::string& items) {
    return project_action("chapterSyncCommit", R"({"chapterId":")" + kId + R"(","sourceHash":)" + json::Value(hash).dump() +
                                            R"(,"model":"m","vectorScope":)" + vector_scope(root) +
                                            R"(,"items":)" + items + "}");
  };
  static const auto scan = [](const fs::path& root) {
    return crash_harness::execute(root, R"({"operation":"source","action":{"operation":"scanner","input":{"locale":"en",)"
                                        R"("action":{"operation":"indexJob","input":{"job":{"operation":"full_scan",)"
                                        R"("sections":["chapters"]}}}}}})")
        .starts_with(R"({"ok":true)");
  };
  static const auto source_hash = [](const std::string& reply) -> std::string {
    auto parsed = json::parse(reply);
    const json::Value* value = parsed ? parsed->get("value") : nullptr;
    const json::Value* hash = value ? value->get("sourceHash") : nullptr;
    return hash && hash->as_string() ? *hash->as_string() : "";
  };
  // The chapter's vectors as the store lists them: "<version>:<vector>" a line each.
  static const auto vectors = [](const fs::path& root) { return listed_vectors(root, true); };
  struct Versions {
    std::string old_hash, new_hash, old_vectors;
  };
  auto known = std::make_shared<Versions>();
  Workload w;
  w.seed = [known](const fs::path& root) {
    put(root / "chapters/Chapter 1 Alpha.md", chapter(1));
    if (!create_project(root) || !scan(root) ||
        !crash_harness::execute(root, R"({"operation":"models","action":{"operation":"initializeProjectEmbedding",)"
                                      R"("input":{"modelId":"m","updatedAt":1}}})")
             .starts_with(R"({"ok":true)"))
      return false;
    known->old_hash = source_hash(crash_harness::execute(root, plan(root)));
    if (crash_harness::execute(root, commit(root, known->old_hash, R"([{"chunkIndex":0,"embedding":[1,2,3,4]}])")) !=
        R"({"ok":true,"value":{"chunks":1,"embedded":true}})")
      return false;
    known->old_vectors = vectors(root);
    // Renumbered by a chapter moved in front of it, and scanned: rows and vectors are behind.
    put(root / "chapters/Chapter 1 Alpha.md", chapter(2));
    return scan(root);
  };
  w.change = [commit_flushes, known](const fs::path& root) {
    SessionState session(std::make_shared<Runtime>(1));
    auto run = [&](const std::string& command) {
      return execute_with_retry(session, R"({"scope":)" + crash_harness::scope_of(root) + R"(,"command":)" + command + "}",
                                std::nullopt);
    };
    const std::string planned = run(plan(root));
    known->new_hash = source_hash(planned);
    if (planned.find(R"("batches":[])") == std::string::npos || known->new_hash == known->old_hash) return false;
    // Committed twice, as a host repeating its commit would: the first write of the session
    // starts the store's log afresh (its header and folder are flushed once), the second is
    // counted.
    const std::string committed = R"({"ok":true,"value":{"chunks":1,"embedded":true}})";
    if (run(commit(root, known->new_hash, "[]")) != committed) return false;
    size_t before = 0;
    {
      std::lock_guard lock(g_mu);
      before = g_fsyncs + g_fdatasyncs;
    }
    if (run(commit(root, known->new_hash, "[]")) != committed) return false;
    {
      std::lock_guard lock(g_mu);
      *commit_flushes = g_fsyncs + g_fdatasyncs - before;
    }
    return run(create_chapter("Beta")).starts_with(R"({"ok":true)");
  };
  w.open = open_project;
  w.observe = [known](const fs::path& root) {
    const std::string rows_at = rows(root / "project.sqlite",
                                     "SELECT DISTINCT v.source_hash FROM chapter_chunks c JOIN chapter_chunk_sources v "
                                     "ON v.chapter_id=c.chapter_id WHERE c.chapter_id='" + kId + "'");
    const std::string stored = vectors(root);
    const std::string listed = crash_harness::execute(
        root, project_action("chapterSyncAll", R"({"model":"m","vectorScope":)" + vector_scope(root) + "}"));
    const bool rows_new = rows_at == known->new_hash + "|\n", rows_old = rows_at == known->old_hash + "|\n";
    std::string new_vectors = known->old_vectors;
    for (size_t at = 0; (at = new_vectors.find(known->old_hash, at)) != std::string::npos;)
      new_vectors.replace(at, known->old_hash.size(), known->new_hash);
    const bool vectors_new = stored == new_vectors, vectors_old = stored == known->old_vectors;
    // (Beta, never synced, is listed once it exists.)
    const bool chapter_listed = listed.find('"' + kId + '"') != std::string::npos;
    const bool consistent = listed.starts_with(R"({"ok":true)") && (rows_new || rows_old) &&
                            (vectors_new || vectors_old) && !(vectors_new && rows_old) &&
                            chapter_listed != (rows_new && vectors_new);
    const std::string table = (root / ".fablewick-workspace/indexes/lancedb").string();
    std::string store_integrity;
    for (const auto& entry : fs::directory_iterator(table))
      if (entry.path().extension() == ".vtable") store_integrity += rows(entry.path() / "table.sqlite", "PRAGMA integrity_check");
    return files_text(root) + pending(root) +
           rows(root / "project.sqlite", "SELECT filename, title FROM chapter_cache ORDER BY filename") +
           "integrity: " + rows(root / "project.sqlite", "PRAGMA integrity_check") + "store integrity: " + store_integrity +
           "chapter: " +
           (consistent ? std::string("rows and vectors of a version each, vectors never ahead, listed when behind")
                       : "rows " + rows_at + " vectors " + stored + " listed " + listed) +
           "\n";
  };
  return w;
}

// A scene moved on the scene canvas: the tree rebuilt from the scene documents, the canvas file
// replaced through its own publication.
Workload scene_update_workload() {
  Workload w;
  w.seed = [](const fs::path& root) {
    put(root / "scenes/Port.md", "---\nid: port\n---\n# Port\n");
    put(root / "scenes/Quay.md", "---\nid: quay\nparentLocation: port\n---\n# Quay\n");
    put(root / "scenes/.canvas.json",
        R"({"data":{"revision":2,"updatedAt":1,"scenes":[{"id":"port","title":"Port","parentId":null,)"
        R"("position":{"x":10,"y":20},"links":[],"children":[]}]}})");
    return crash_harness::open_and_reconcile(root, "scene");
  };
  w.change = [](const fs::path& root) {
    return crash_harness::execute(
               root, R"({"operation":"source","action":{"operation":"canvas","input":{"operation":"updateScene",)"
                     R"("input":{"action":{"type":"scenePosition","sourceId":"port","position":{"x":7,"y":8}},)"
                     R"("locale":"en"}}}})")
        .starts_with(R"({"ok":true)");
  };
  w.open = open_project;
  w.observe = [](const fs::path& root) { return files_text(root) + pending(root); };
  return w;
}

// Whether a copy of `bytes` is kept anywhere under the recovery folder, and whether every copy
// the recovery audit lists ("quarantineRelativePaths") exists.
std::string kept_copies(const fs::path& root, const std::string& bytes) {
  bool found = false;
  const fs::path recovery = root / ".fablewick-recovery";
  if (fs::exists(recovery))
    for (const auto& entry : fs::recursive_directory_iterator(recovery))
      if (entry.is_regular_file() && get(entry.path()) == bytes) found = true;
  std::string missing;
  const std::string audit = get(recovery / "project-health-audit.jsonl").value_or("");
  for (size_t at = 0, end; (end = audit.find('\n', at)) != std::string::npos; at = end + 1) {
    auto line = json::parse(audit.substr(at, end - at));
    const json::Value* copies = line ? line->get("quarantineRelativePaths") : nullptr;
    if (copies == nullptr || copies->as_array() == nullptr) continue;
    for (const json::Value& copy : *copies->as_array())
      if (copy.as_string() && !fs::is_regular_file(root / *copy.as_string())) missing += " " + *copy.as_string();
  }
  return std::string("old text kept: ") + (found ? "yes" : "no") + "\naudited copies missing:" + missing + "\n";
}

// A chapter save killed before its publication row was written, and the chapter edited by
// another program before the project is opened again: the open's recovery cannot take the
// file back, so it sets the backup (the only copy of the old text) aside under the conflicts
// folder, which does not exist yet, says so in its audit, and removes the backup. The change
// is that open; every cut must keep the old text somewhere and every copy the audit names.
Workload recovery_set_aside_workload() {
  auto old_text = std::make_shared<std::string>();
  Workload w = save_workload(false);
  w.seed = [seed = w.seed, save = w.change, old_text](const fs::path& root) {
    const fs::path chapter = root / "chapters/Chapter 1 Dawn.md";
    if (!seed(root)) return false;
    *old_text = get(chapter).value_or("");
    if (!crash_harness::killed_at({"publication.bind.before_insert", 0}, [&] { return save(root); })) return false;
    const std::string saved = get(chapter).value_or("");
    if (saved == *old_text || fs::exists(root / ".fablewick-recovery/publication-conflicts")) return false;
    put(chapter, saved + "An outside edit.\n");
    return true;
  };
  w.change = open_project;
  w.observe = [old_text](const fs::path& root) {
    return files_text(root) + pending(root) + kept_copies(root, *old_text);
  };
  w.recovery_is_the_change = true;
  return w;
}

// The first chapter sync of a project whose vectors folder does not exist yet: the scope makes
// the folder chain, the store its table, the commit writes a vector; then a chapter is created.
// Once the commit was acknowledged, every cut keeps the vector (the chapter created after it
// shows the commit was acknowledged), and no cut shows a vector other than the one written.
Workload first_vector_sync_workload() {
  static const auto vectors = [](const fs::path& root) {
    if (!fs::exists(root / ".fablewick-workspace/indexes/lancedb")) return std::string("<no store>");
    return listed_vectors(root, false);
  };
  Workload w;
  w.seed = [](const fs::path& root) {
    put(root / "chapters/Chapter 1 Alpha.md",
        "---\nid: " + kId + "\nnumber: 'Chapter 1'\n---\n\n# Alpha\n\nRain fell on the harbour. Nobody slept.\n");
    if (!create_project(root) ||
        !crash_harness::execute(root, R"({"operation":"source","action":{"operation":"scanner","input":{"locale":"en",)"
                                      R"("action":{"operation":"indexJob","input":{"job":{"operation":"full_scan",)"
                                      R"("sections":["chapters"]}}}}}})")
             .starts_with(R"({"ok":true)") ||
        !crash_harness::execute(root, R"({"operation":"models","action":{"operation":"initializeProjectEmbedding",)"
                                      R"("input":{"modelId":"m","updatedAt":1}}})")
             .starts_with(R"({"ok":true)"))
      return false;
    return !fs::exists(root / ".fablewick-workspace/indexes/lancedb");
  };
  w.change = [](const fs::path& root) {
    SessionState session(std::make_shared<Runtime>(1));
    auto run = [&](const std::string& command) {
      return execute_with_retry(session, R"({"scope":)" + crash_harness::scope_of(root) + R"(,"command":)" + command + "}",
                                std::nullopt);
    };
    auto planned = json::parse(run(project_action("chapterSyncPlan", R"({"chapterId":")" + kId +
                                                                  R"(","model":"m","vectorScope":)" +
                                                                  vector_scope(root) + "}")));
    const json::Value* value = planned ? planned->get("value") : nullptr;
    const json::Value* hash = value ? value->get("sourceHash") : nullptr;
    if (!hash || !hash->as_string()) return false;
    if (run(project_action("chapterSyncCommit", R"({"chapterId":")" + kId + R"(","sourceHash":)" + hash->dump() +
                                             R"(,"model":"m","vectorScope":)" + vector_scope(root) +
                                             R"(,"items":[{"chunkIndex":0,"embedding":[1,2,3,4]}]})")) !=
        R"({"ok":true,"value":{"chunks":1,"embedded":true}})")
      return false;
    return run(create_chapter("Beta")).starts_with(R"({"ok":true)");
  };
  w.open = open_project;
  w.observe = [](const fs::path& root) {
    const std::string stored = vectors(root);
    // The store keeps [1,2,3,4] normalised.
    const bool written = stored == "[0.18257418274879456,0.3651483654975891,0.547722578048706,0.7302967309951782]\n";
    const bool none = stored.empty() || stored == "<no store>";
    bool beta = false;
    for (const auto& [path, bytes] : crash_harness::tree_of(root)) beta = beta || path.find("Beta") != std::string::npos;
    const bool consistent = (written || none) && (!beta || written);
    return files_text(root) + pending(root) + "integrity: " + rows(root / "project.sqlite", "PRAGMA integrity_check") +
           "vectors: " + (consistent ? std::string("none or as written, kept once acknowledged") : stored) + "\n";
  };
  return w;
}

// The bulk store write: a vector scope of 1,024 floats, upserts through execute with the float32
// payload. 2,048 records are 8 MiB of vectors, enough for the store to write them under its
// rollback journal; the one record after them takes the table back to WAL.
std::string bulk_scope(const fs::path& root) {
  return R"({"kind":"vectors","directory":)" +
         json::Value((root / ".fablewick-workspace/indexes/lancedb").string()).dump() +
         R"(,"embedding":{"model":"m","dim":1024}})";
}

constexpr int kBulkRows = 2048;

bool bulk_upsert(SessionState& session, const fs::path& root, int from, int n) {
  std::string chunks;
  std::vector<float> payload;
  for (int i = from; i < from + n; ++i) {
    const std::string id = "b" + std::to_string(i);
    chunks += std::string(chunks.empty() ? "" : ",") + R"({"id":")" + id +
              R"(","sourceRef":{"kind":"novel.chapter","id":"c1"},"chunk":{"id":")" + id +
              R"(","sourceRef":{"kind":"novel.chapter","id":"c1"},"ordinal":)" + std::to_string(i) +
              R"(,"sourceRange":[0,1,"byte"],"chapterRanges":[{"chapterId":"c1","sourceRange":[0,1,"byte"]}],"contentHash":"sha256:abcdefgh","charLength":1,)"
              R"("byteLength":1,"createdAt":1},"text":"text )" + id +
              R"(","vector":[],"embeddingModel":"m","embeddingDim":1024,"metadata":{"section":"chapters"},"updatedAt":1})";
    for (int k = 0; k < 1024; ++k) payload.push_back(k == i % 1024 ? 2.0f + static_cast<float>(i) : 0.25f);
  }
  const std::string reply = execute_with_retry(
      session,
      R"({"scope":)" + bulk_scope(root) +
          R"(,"command":{"operation":"vector","action":{"operation":"upsertChunks","input":{"chunks":[)" + chunks +
          "]}}}}",
      std::span<const float>(payload));
  return reply == R"({"ok":true,"value":{"upserted":)" + std::to_string(n) + "}}";
}

// The stored blocks' numbers, norms and values (not their versions, which carry the time), and
// the ids listed: what tells one state of the store from another.
std::string bulk_store(const fs::path& root) {
  // Listed through the store first, which rolls back what a cut commit left.
  SessionState session(std::make_shared<Runtime>(1));
  const std::string listed = execute_with_retry(
      session,
      R"({"scope":)" + bulk_scope(root) +
          R"(,"command":{"operation":"vector","action":{"operation":"listChunks","input":{}}}})",
      std::nullopt);
  auto parsed = json::parse(listed);
  const json::Value* hits = parsed ? parsed->get("value") : nullptr;
  if (!hits || !hits->as_array()) return "<" + listed.substr(0, 300) + ">";
  std::string out = std::to_string(hits->as_array()->size()) + " listed";
  for (const json::Value& hit : *hits->as_array()) out += " " + hit.get("id")->dump();
  const fs::path database = root / ".fablewick-workspace/indexes/lancedb/local_search_chunks_v1.vtable/table.sqlite";
  sqlite3* db = nullptr;
  uint64_t digest = 1469598103934665603ull;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT b.block, b.norms, d.vectors FROM vector_blocks b JOIN vector_data d USING (block) "
                               "ORDER BY b.block", -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        digest = (digest ^ static_cast<uint64_t>(sqlite3_column_int64(st, 0))) * 1099511628211ull;
        for (int c : {1, 2}) {
          const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(st, c));
          for (int i = 0; i < sqlite3_column_bytes(st, c); ++i) digest = (digest ^ bytes[i]) * 1099511628211ull;
        }
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out + "\nblocks " + std::to_string(digest);
}

// A project's store holding one record; then 2,048 records in one upsert, one more in another,
// and a chapter created. Every cut shows the store as seeded, after the bulk upsert, or after
// both, block for block as when no power was lost; once the chapter exists, both upserts are
// kept.
Workload bulk_vector_upsert_workload() {
  // The store's states without a power loss, from a run of the same requests.
  static const std::vector<std::string> states = [] {
    testing::TempProject project;
    std::vector<std::string> out;
    SessionState session(std::make_shared<Runtime>(1));
    if (!create_project(project.root) || !bulk_upsert(session, project.root, 0, 1)) return out;
    out.push_back(bulk_store(project.root));
    if (!bulk_upsert(session, project.root, 1, kBulkRows)) return out;
    out.push_back(bulk_store(project.root));
    if (!bulk_upsert(session, project.root, kBulkRows + 1, 1)) return out;
    out.push_back(bulk_store(project.root));
    return out;
  }();
  Workload w;
  w.seed = [](const fs::path& root) {
    SessionState session(std::make_shared<Runtime>(1));
    return states.size() == 3 && create_project(root) && bulk_upsert(session, root, 0, 1);
  };
  w.change = [](const fs::path& root) {
    SessionState session(std::make_shared<Runtime>(1));
    if (!bulk_upsert(session, root, 1, kBulkRows) || !bulk_upsert(session, root, kBulkRows + 1, 1)) return false;
    return execute_with_retry(session, R"({"scope":)" + crash_harness::scope_of(root) + R"(,"command":)" +
                                           create_chapter("Beta") + "}",
                              std::nullopt)
        .starts_with(R"({"ok":true)");
  };
  w.open = open_project;
  w.observe = [](const fs::path& root) {
    const std::string stored = bulk_store(root);
    const auto at = std::find(states.begin(), states.end(), stored);
    bool beta = false;
    for (const auto& [path, bytes] : crash_harness::tree_of(root)) beta = beta || path.find("Beta") != std::string::npos;
    const bool consistent = at != states.end() && (!beta || at == states.end() - 1);
    std::string files;
    for (const auto& [path, bytes] : crash_harness::tree_of(root))
      if (path.find("indexes/lancedb") == std::string::npos) files += path + "\n";
    return files + "vectors: " + (consistent ? std::string("a state of the store, both upserts once acknowledged")
                                             : stored.substr(0, 400)) +
           "\nintegrity: " +
           rows(root / ".fablewick-workspace/indexes/lancedb/local_search_chunks_v1.vtable/table.sqlite",
                "PRAGMA integrity_check");
  };
  return w;
}

// The chunk table of a project whose first chapter sync stored [1,2,3,4] (normalised), and how
// a listing of its vectors reads that vector.
fs::path synced_chunk_table(const fs::path& root) {
  return root / ".fablewick-workspace/indexes/lancedb/local_search_chunks_v1.vtable/table.sqlite";
}
constexpr std::string_view kSyncedVector =
    "[0.18257418274879456,0.3651483654975891,0.547722578048706,0.7302967309951782]\n";

// A project after its first chapter sync whose chunk table `make_old` then rewrites as tables
// were made before: the first request that opens the table moves it on. That move is the
// recovery opening runs anyway, so every cut opens as the moved table: the synced vector listed
// as written, what `moved` reads of the table, and a whole database.
Workload table_moved_on_open_workload(std::function<bool(const fs::path& database)> make_old,
                                      std::function<std::string(const fs::path& root)> moved) {
  Workload w;
  const Workload synced = first_vector_sync_workload();
  w.seed = [synced, make_old](const fs::path& root) {
    return synced.seed(root) && synced.change(root) && make_old(synced_chunk_table(root));
  };
  w.change = [](const fs::path& root) { return !listed_vectors(root, false).starts_with("<"); };
  w.open = open_project;
  w.recovery_is_the_change = true;
  w.observe = [moved](const fs::path& root) {
    const std::string stored = listed_vectors(root, false);
    return "vectors: " + (stored == kSyncedVector ? std::string("as written") : stored) + "\n" + moved(root) +
           "\nintegrity: " + rows(synced_chunk_table(root), "PRAGMA integrity_check");
  };
  return w;
}

// A chunk table of one vector per row, as tables were made before the block layout: moved to
// blocks in one commit, after a copy of the old database went to the recovery folder; every
// copy kept is the old database byte for byte.
Workload vector_layout_move_workload() {
  static std::string seeded;
  return table_moved_on_open_workload(
      [](const fs::path& database) {
        if (!vector_store::testing::move_to_row_layout(database.string())) return false;
        std::ifstream in(database, std::ios::binary);
        seeded.assign(std::istreambuf_iterator<char>(in), {});
        return !seeded.empty();
      },
      [](const fs::path& root) {
        std::string copies;
        const fs::path kept = root / ".fablewick-recovery/vectors";
        if (fs::exists(kept))
          for (const auto& e : fs::directory_iterator(kept)) {
            if (e.path().filename().string().starts_with(".fablewick-write-")) continue;  // never renamed into place
            std::ifstream in(e.path(), std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), {});
            if (bytes != seeded) copies += " differs: " + e.path().filename().string();
          }
        return "copies:" + (copies.empty() ? std::string(" exact") : copies);
      });
}

// A chunk table whose source index is by source id alone, as tables were made before it went
// by row range: the index replaced in one commit; every cut opens with the new one.
Workload source_index_move_workload() {
  return table_moved_on_open_workload(
      [](const fs::path& database) {
        return vector_store::testing::move_to_source_id_index(database.string()) &&
               vector_store::testing::source_indexes(database.string()) == "chunks_source_id ";
      },
      [](const fs::path& root) {
        return "source index: " + vector_store::testing::source_indexes(synced_chunk_table(root).string());
      });
}

std::string document_structure(const std::string& input) {
  return R"({"operation":"source","action":{"operation":"documentStructure","input":{"operation":"reorder","input":)" +
         input + "}}}";
}

// Three numbered chapters, the last moved to the front: every chapter gets a new number, file
// name and heading in one publication.
Workload chapter_reorder_workload() {
  Workload w;
  w.seed = [](const fs::path& root) {
    put(root / "chapters/Chapter 1 Dawn.md", "---\nid: c1\nnumber: 'Chapter 1'\n---\n\n# Chapter 1: Dawn\n\nA.\n");
    put(root / "chapters/Chapter 2 Noon.md", "---\nid: c2\nnumber: 'Chapter 2'\n---\n\n# Chapter 2: Noon\n\nB.\n");
    put(root / "chapters/Chapter 3 Dusk.md", "---\nid: c3\nnumber: 'Chapter 3'\n---\n\n# Chapter 3: Dusk\n\nC.\n");
    put(root / "chapters/.chapters.yaml",
        "items:\n  - file: Chapter 1 Dawn.md\n  - file: Chapter 2 Noon.md\n  - file: Chapter 3 Dusk.md\n");
    return crash_harness::open_and_reconcile(root, "chapters");
  };
  w.change = [](const fs::path& root) {
    const std::string reply = crash_harness::execute(
        root, document_structure(R"({"section":"chapters","tree":[{"kind":"chapter","chapterId":"c3"},)"
                                 R"({"kind":"chapter","chapterId":"c1"},{"kind":"chapter","chapterId":"c2"}],)"
                                 R"("locale":"en"})"));
    return reply.starts_with(R"({"ok":true,"value":{"ok":true)") && fs::exists(root / "chapters/Chapter 1 Dusk.md");
  };
  w.open = open_project;
  w.observe = [](const fs::path& root) {
    return files_text(root) + pending(root) +
           rows(root / "project.sqlite", "SELECT id, filename, title FROM chapter_cache ORDER BY id");
  };
  return w;
}

// The first scene of a project: its folder, its file and the scene canvas made by one create.
Workload first_scene_workload() {
  Workload w;
  w.seed = [](const fs::path& root) { return create_project(root) && !fs::exists(root / "scenes/.canvas.json"); };
  w.change = [](const fs::path& root) {
    return crash_harness::execute(root, file_mutation("createDocument", R"({"section":"scene","title":"Port",)"
                                                                        R"("defaultTitle":"Scene","palette":["#123456"],"locale":"en"})"))
        .starts_with(R"({"ok":true)");
  };
  w.open = open_project;
  w.observe = [](const fs::path& root) {
    return files_text(root) + pending(root) +
           rows(root / "project.sqlite", "SELECT filename, title FROM scene_cache ORDER BY filename");
  };
  return w;
}

TEST(PowerLoss, SaveIsOldOrNewAfterAPowerLossAtEveryFlush) {
  install_modules();
  auto figures = simulate(save_workload(), kSeed, kEnumerateUpTo, kSamples);
  report("save", figures);
}

TEST(PowerLoss, SaveWithoutRenameIsOldOrNewAfterAPowerLossAtEveryFlush) {
  install_modules();
  auto figures = simulate(save_workload(false), kSeed, kEnumerateUpTo, kSamples);
  report("save without rename", figures);
}

TEST(PowerLoss, BookReplaceIsOldOrNewAfterAPowerLossAtEveryFlush) {
  install_modules();
  auto figures = simulate(book_replace_workload(), kSeed, kEnumerateUpTo, kSamples);
  report("book replace", figures);
}

TEST(PowerLoss, RenumberingFiveChaptersIsOldOrNewAfterAPowerLossAtEveryFlush) {
  install_modules();
  auto figures = simulate(renumber_workload(), kSeed, kEnumerateUpTo, kSamples);
  report("renumbering of five chapters", figures);
}

TEST(PowerLoss, RenumberingManyChaptersIsOldOrNewAfterAPowerLossAtEveryFlush) {
  install_modules();
  auto figures = simulate(renumber_workload(24), kSeed, kEnumerateUpTo, kSamples);
  report("renumbering of 24 chapters", figures);
}

TEST(PowerLoss, HistoryRestoreOfAChapterIsOldOrNewAfterAPowerLossAtEveryFlush) {
  install_modules();
  auto figures = simulate(history_restore_workload(), kSeed, kEnumerateUpTo, kSamples);
  report("history restore of a chapter with renumbering", figures);
}

TEST(PowerLoss, FinishingAChapterDeletionIsOldOrNewAfterAPowerLossAtEveryFlush) {
  install_modules();
  auto figures = simulate(finish_delete_workload(), kSeed, kEnumerateUpTo, kSamples);
  report("finishing a chapter's deletion with renumbering", figures);
}

TEST(PowerLoss, BatchWithRenameChainIsOldOrNewAfterAPowerLossAtEveryFlush) {
  auto figures = simulate(batch_workload(), kSeed, kEnumerateUpTo, kSamples);
  report("batch with a rename chain", figures);
}

TEST(PowerLoss, ImportAppendIsOldOrNewAfterAPowerLossAtEveryFlush) {
  install_modules();
  auto figures = simulate(import_append_workload(), kSeed, kEnumerateUpTo, kSamples);
  report("import append", figures);
}

TEST(PowerLoss, ImportBeginAndFinishAreOldOrNewAfterAPowerLossAtEveryFlush) {
  install_modules();
  report("import begin", simulate(import_begin_workload(), kSeed, kEnumerateUpTo, kSamples));
  report("import finish", simulate(import_finish_workload(), kSeed, kEnumerateUpTo, kSamples));
  report("import append of 300 KB", simulate(import_large_append_workload(), kSeed, kEnumerateUpTo, kSamples));
}

TEST(PowerLoss, BoundPublicationIsOldOrNewAfterAPowerLossAtEveryFlush) {
  auto figures = simulate(bound_publication_workload(), kSeed, kEnumerateUpTo, kSamples);
  report("bound publication", figures);
}

TEST(PowerLoss, PlotlineLaneRenameIsOldOrNewAfterAPowerLossAtEveryFlush) {
  install_modules();
  auto figures = simulate(plotline_lane_rename_workload(), kSeed, kEnumerateUpTo, kSamples);
  report("plotline lane rename with five beats", figures);
}

TEST(PowerLoss, PlotlineLaneDeletionIsOldOrNewAfterAPowerLossAtEveryFlush) {
  install_modules();
  auto figures = simulate(plotline_lane_deletion_workload(), kSeed, kEnumerateUpTo, kSamples);
  report("plotline deletion of a lane with two beats", figures);
}

TEST(PowerLoss, SceneCanvasUpdateIsOldOrNewAfterAPowerLossAtEveryFlush) {
  install_modules();
  auto figures = simulate(scene_update_workload(), kSeed, kEnumerateUpTo, kSamples);
  report("scene canvas update", figures);
}

TEST(PowerLoss, SpansCacheRowCommitsWithoutAFlushAndNeverCostsAnotherCommit) {
  install_modules();
  auto cache_flushes = std::make_shared<size_t>(99);
  auto figures = simulate(spans_cache_workload(cache_flushes), kSeed, kEnumerateUpTo, kSamples);
  EXPECT_EQ(*cache_flushes, 0u);
  report("two spans cache rows, then a chapter created", figures);
}

TEST(PowerLoss, ChapterPlanCommitsWithoutAFlushAndNeverCostsAnotherCommit) {
  install_modules();
  auto plan_flushes = std::make_shared<size_t>(99);
  auto figures = simulate(chapter_plan_workload(plan_flushes), kSeed, kEnumerateUpTo, kSamples);
  EXPECT_EQ(*plan_flushes, 0u);
  report("a chapter's sync plan, then a chapter created", figures);
}

TEST(PowerLoss, ChapterResyncKeepingEveryVectorOnFlushedRowsMakesNoFlush) {
  install_modules();
  auto commit_flushes = std::make_shared<size_t>(99);
  auto figures = simulate(chapter_resync_workload(commit_flushes), kSeed, kEnumerateUpTo, kSamples);
  EXPECT_EQ(*commit_flushes, 0u);
  report("a renumbered chapter's plan and commit, then a chapter created", figures);
}

TEST(PowerLoss, RecoverySettingABackupAsideIntoANewConflictsFolderKeepsItAfterAPowerLossAtEveryFlush) {
  install_modules();
  auto figures = simulate(recovery_set_aside_workload(), kSeed, kEnumerateUpTo, kSamples);
  report("recovery setting a backup aside into a new conflicts folder", figures);
}

TEST(PowerLoss, FirstChapterSyncIntoANewVectorsFolderKeepsItsVectorAfterAPowerLossAtEveryFlush) {
  install_modules();
  auto figures = simulate(first_vector_sync_workload(), kSeed, kEnumerateUpTo, kSamples);
  report("first chapter sync into a new vectors folder, then a chapter created", figures);
}

TEST(PowerLoss, MovingAChunkTableToBlocksOnOpenKeepsItsVectorsAfterAPowerLossAtEveryFlush) {
  install_modules();
  auto figures = simulate(vector_layout_move_workload(), kSeed, kEnumerateUpTo, kSamples);
  report("a chunk table of one vector per row moved to blocks on open", figures);
}

TEST(PowerLoss, MovingAChunkTablesSourceIndexOnOpenKeepsItsVectorsAfterAPowerLossAtEveryFlush) {
  install_modules();
  auto figures = simulate(source_index_move_workload(), kSeed, kEnumerateUpTo, kSamples);
  report("a chunk table's index by source id alone moved to the one by row range on open", figures);
}

TEST(PowerLoss, BulkVectorUpsertUnderTheRollbackJournalIsOldOrNewAfterAPowerLossAtEveryFlush) {
  install_modules();
  auto figures = simulate(bulk_vector_upsert_workload(), kSeed, kEnumerateUpTo, kSamples);
  report("2,048 vectors upserted, one more, then a chapter created", figures);
}

// Appends made without their own flush may reach the disk out of order until the next flush
// (the journal's Intent before its binding, a bound commit and the clean-up records after it;
// the database's log): the reordered cuts keep any subset of each file's unflushed writes.
constexpr size_t kReordered = 24;

// The bulk upsert writes its vectors into the database file before its rows, under a journal
// flushed just before: a power loss that keeps any subset of those unflushed pages (and of the
// journal's after its last flush) still finds the store as seeded or as written.
TEST(PowerLoss, BulkVectorUpsertIsOldOrNewAfterAPowerLossThatReordersUnflushedWrites) {
  install_modules();
  Workload w = bulk_vector_upsert_workload();
  w.reordered = kReordered;
  report("2,048 vectors upserted, one more, then a chapter created, writes reordered",
         simulate(w, kSeed, kEnumerateUpTo, kSamples));
}

TEST(PowerLoss, ChapterReorderIsOldOrNewAfterAPowerLossThatReordersUnflushedWrites) {
  install_modules();
  Workload w = chapter_reorder_workload();
  w.reordered = kReordered;
  report("chapter reorder with renumbering, writes reordered", simulate(w, kSeed, kEnumerateUpTo, kSamples));
}

// Twelve chapters renumbered: the new files' flushes are issued together from several threads,
// so a power loss can find any of them flushed and the rest not.
TEST(PowerLoss, RenumberingManyChaptersIsOldOrNewAfterAPowerLossThatReordersUnflushedWrites) {
  install_modules();
  Workload w = renumber_workload(12);
  w.reordered = kReordered;
  report("renumbering of 12 chapters, writes reordered", simulate(w, kSeed, kEnumerateUpTo, kSamples));
}

TEST(PowerLoss, PlotlineLaneRenameIsOldOrNewAfterAPowerLossThatReordersUnflushedWrites) {
  install_modules();
  Workload w = plotline_lane_rename_workload();
  w.reordered = kReordered;
  report("plotline lane rename with five beats, writes reordered", simulate(w, kSeed, kEnumerateUpTo, kSamples));
}

TEST(PowerLoss, FirstSceneIsOldOrNewAfterAPowerLossThatReordersUnflushedWrites) {
  install_modules();
  Workload w = first_scene_workload();
  w.reordered = kReordered;
  report("first scene of a project, writes reordered", simulate(w, kSeed, kEnumerateUpTo, kSamples));
}

TEST(PowerLoss, ChapterMovedThenResyncedIsOldOrNewAfterAPowerLossThatReordersUnflushedWrites) {
  install_modules();
  auto commit_flushes = std::make_shared<size_t>(99);
  Workload w = chapter_resync_workload(commit_flushes);
  w.reordered = kReordered;
  report("a moved chapter's plan and commit, then a chapter created, writes reordered",
         simulate(w, kSeed, kEnumerateUpTo, kSamples));
}

// The model itself assumes no more than "durable only what was flushed, a folder entry only
// once its folder is flushed": each case records a few changes and looks at every state a
// power loss at the end could leave.
TEST(PowerLossModel, KeepsOnlyWhatWasFlushedAndFolderEntriesOnlyOnceTheirFolderIs) {
  test::TestTmpDir dir;
  ino_t next_inode = 1'000'000;
  const auto fake = [&](bool folder) {
    struct stat st {};
    st.st_dev = 1;
    st.st_ino = next_inode++;
    st.st_mode = folder ? (S_IFDIR | 0700) : (S_IFREG | 0600);
    return st;
  };
  const auto end_states = [](Model& model) {
    model.end("end");
    std::mt19937 rng(kSeed);
    std::vector<Tree> trees;
    for (const auto& state : model.states(model.points().back(), kEnumerateUpTo, kSamples, rng, kReordered))
      trees.push_back(state.tree);
    return trees;
  };
  const auto any = [](const std::vector<Tree>& trees, const std::function<bool(const Tree&)>& test) {
    return std::any_of(trees.begin(), trees.end(), test);
  };
  {
    // A folder made, a file written and flushed in it, the folder flushed, its parent never:
    // a power loss may drop the folder with the flushed file.
    Model model;
    model.scan(dir.path());
    const int made = model.add_inode(fake(true), true);
    model.change_entries(model.root(), power_loss::entry("new", made));
    const int file = model.add_inode(fake(false), false);
    model.change_entries(made, power_loss::entry("f", file));
    model.write(file, FileChange::write(0, "text"));
    model.flush(file, "fsync new/f");
    model.flush(made, "fsync new");
    const auto trees = end_states(model);
    EXPECT_TRUE(any(trees, [](const Tree& t) { return !t.contains("new") && !t.contains("new/f"); }));
    EXPECT_FALSE(any(trees, [](const Tree& t) { return t.contains("new/f") && t.at("new/f") != "text"; }));
  }
  {
    // A file renamed from one durable folder to another, only the folder it left flushed: the
    // new name is not durable, and the file is at one of its names, never both or neither.
    Model model;
    model.scan(dir.path());
    const int from = model.add_inode(fake(true), true), to = model.add_inode(fake(true), true);
    model.change_entries(model.root(), power_loss::entry("from", from));
    model.change_entries(model.root(), power_loss::entry("to", to));
    model.flush(model.root(), "fsync .");
    const int file = model.add_inode(fake(false), false);
    model.change_entries(from, power_loss::entry("f", file));
    model.write(file, FileChange::write(0, "text"));
    model.flush(file, "fsync from/f");
    model.flush(from, "fsync from");
    model.rename_across(from, "f", to, "f", file);
    model.flush(from, "fsync from");
    const auto trees = end_states(model);
    EXPECT_TRUE(any(trees, [](const Tree& t) { return t.contains("from/f") && !t.contains("to/f"); }));
    EXPECT_FALSE(any(trees, [](const Tree& t) { return t.contains("from/f") == t.contains("to/f"); }));
    // Once the folder that gained the name is flushed, the rename is durable.
    model.flush(to, "fsync to");
    EXPECT_FALSE(any(end_states(model), [](const Tree& t) { return !t.contains("to/f") || t.contains("from/f"); }));
  }
  {
    // Two appends after the last flush: a reordered cut may keep the second without the first,
    // leaving a hole of zeros.
    Model model;
    model.scan(dir.path());
    const int file = model.add_inode(fake(false), false);
    model.change_entries(model.root(), power_loss::entry("log", file));
    model.write(file, FileChange::write(0, "head"));
    model.flush(file, "fsync log");
    model.flush(model.root(), "fsync .");
    model.write(file, FileChange::write(4, "one"));
    model.write(file, FileChange::write(7, "two"));
    const auto trees = end_states(model);
    EXPECT_TRUE(any(trees, [](const Tree& t) { return t.at("log") == std::string("head") + std::string(3, '\0') + "two"; }));
    EXPECT_FALSE(any(trees, [](const Tree& t) { return !t.at("log").starts_with("head"); }));
  }
}

}  // namespace
}  // namespace data

#endif  // FABLEWICK_FAILPOINTS
