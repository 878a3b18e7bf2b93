// The log health inspection. Order matters only for the folder chain: a part of the log
// folder path that is not a folder ends the inspection at once, since nothing below it can
// be trusted to be the project's.
#include "agent_session/session_health.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "agent_session/session_log.h"
#include "agent_session/session_queries.h"
#include "base/project_files.h"
#include "file_write/probe.h"
#include "store/database_recovery.h"
#include "store/schema.h"

namespace data::agent_session {
namespace {

constexpr std::string_view kDatabaseExtension = project_files::kDatabaseExtension;

bool has_database_extension(const std::string& name) {
  // The text after the last dot of the name, the dot not being the first character.
  size_t dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.substr(dot) == kDatabaseExtension;
}

// The paths of the folder's entries with the extension "fablewick"; unreadable entries are
// skipped and an unlistable folder has none.
std::vector<std::string> project_database_candidates(const std::string& folder) {
  std::vector<std::string> found;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return found;
  while (const dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (has_database_extension(name)) found.push_back(folder + "/" + name);
  }
  ::closedir(dir);
  return found;
}

struct Inspection {
  std::string root;
  json::Array issues;

  void add(const std::string& path, std::string_view reason) {
    json::Object issue;
    issue.insert("relativePath", json::Value(relative_path_text(root, path)));
    issue.insert("reason", json::Value(std::string(reason)));
    issues.emplace_back(std::move(issue));
  }
};

// "<id>.jsonl" -> log_bytes of every session, or none when the database cannot serve.
std::optional<std::map<std::string, int64_t>> read_sessions(const std::string& database_file,
                                                            sqlite::Connection* given) {
  std::optional<sqlite::Connection> opened;
  sqlite::Connection* connection = given;
  if (connection == nullptr) {
    auto read_only = database::open_read_only(database_file);
    if (!read_only) return std::nullopt;
    opened.emplace(std::move(*read_only));
    connection = &*opened;
  }
  auto matches = schema::schema_matches(*connection, StoreKind::Project);
  if (!matches || !*matches) return std::nullopt;
  auto rows = query_row_objects(*connection, "SELECT id,log_bytes FROM novel_agent_sessions");
  if (!rows) return std::nullopt;
  std::map<std::string, int64_t> sessions;
  for (const json::Value& row : *rows) {
    const json::Value* id = row.get("id");
    const json::Value* bytes = row.get("log_bytes");
    std::optional<int64_t> log_bytes = bytes ? bytes->as_i64() : std::nullopt;
    if (!id || !id->as_string() || !is_uuid_text(*id->as_string()) || !log_bytes || *log_bytes < 0 ||
        *log_bytes > kMaxLogBytes) {
      return std::nullopt;
    }
    sessions.emplace(*id->as_string() + std::string(kLogExtension), *log_bytes);
  }
  return sessions;
}

enum class FolderState { Present, Missing, Stop };

FolderState check_folder_chain(Inspection& inspection, const std::string& log_folder) {
  std::string part = inspection.root;
  for (std::string_view component : {project_files::kWorkspaceRoot, std::string_view("sessions"), std::string_view("agent")}) {
    part += "/";
    part += component;
    struct stat st {};
    if (::lstat(part.c_str(), &st) != 0) {
      if (errno == ENOENT) return FolderState::Missing;
      inspection.add(log_folder, "log_unreadable");
      return FolderState::Stop;
    }
    if (!S_ISDIR(st.st_mode)) {
      inspection.add(part, "log_invalid");
      return FolderState::Stop;
    }
  }
  return FolderState::Present;
}

// The size of a log folder entry opened as a log is opened (no link followed, identity
// checked); none when it cannot serve as a log. O_NONBLOCK keeps a FIFO from stalling us.
std::optional<int64_t> entry_size(const std::string& path) {
  file_write::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  if (!check_file_identity(fd.get(), path)) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace

std::string relative_path_text(const std::string& root, const std::string& path) {
  std::string text = path;
  if (!root.empty() && path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
      path[root.size()] == '/') {
    text = path.substr(root.size() + 1);
  } else if (path == root) {
    text.clear();
  }
  std::string out;
  utf8::append_lossy(out, text);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

json::Value inspect_health(const std::string& database_path, const std::string& parent_folder,
                           sqlite::Connection* connection) {
  Inspection inspection;
  std::string database_file = database_path;
  // A path with the project database's extension, or naming a file that is no folder, is
  // the database itself; a folder is a project root whose one database is looked for.
  struct stat st {};
  const bool names_file = ::lstat(database_path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  if (names_file || has_database_extension(std::filesystem::path(database_path).filename().string())) {
    inspection.root = parent_folder;
  } else {
    inspection.root = database_path;
    auto candidates = project_database_candidates(database_path);
    if (candidates.size() == 1) database_file = candidates.front();
  }
  const std::string log_folder = inspection.root + "/" + std::string(project_files::kAgentSessionsFolder);

  auto sessions = read_sessions(database_file, connection);
  if (!sessions) inspection.add(database_file, "database_unavailable");

  std::set<std::string> seen;
  FolderState folder = check_folder_chain(inspection, log_folder);
  if (folder == FolderState::Stop) {
    json::Object reply;
    reply.insert("checkedSessions", json::Value(static_cast<unsigned long long>(sessions ? sessions->size() : 0)));
    reply.insert("issues", json::Value(std::move(inspection.issues)));
    return json::Value(std::move(reply));
  }
  if (folder == FolderState::Present) {
    DIR* dir = ::opendir(log_folder.c_str());
    if (dir == nullptr) {
      inspection.add(log_folder, "log_unreadable");
    } else {
      for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
          if (errno != 0) inspection.add(log_folder, "log_unreadable");
          break;
        }
        std::string raw = entry->d_name;
        if (raw == "." || raw == "..") continue;
        std::string name;
        utf8::append_lossy(name, raw);
        seen.insert(name);
        const std::string path = log_folder + "/" + raw;
        auto size = entry_size(path);
        if (!size) {
          inspection.add(path, "log_invalid");
          continue;
        }
        if (!sessions) continue;
        auto found = sessions->find(name);
        if (found == sessions->end()) {
          inspection.add(path, "orphan_log");
        } else if (*size < found->second) {
          inspection.add(path, "log_truncated");
        }
      }
      ::closedir(dir);
    }
  }
  if (sessions) {
    for (const auto& [name, log_bytes] : *sessions) {
      if (log_bytes > 0 && !seen.contains(name)) inspection.add(log_folder + "/" + name, "log_missing");
    }
  }
  json::Object reply;
  reply.insert("checkedSessions", json::Value(static_cast<unsigned long long>(sessions ? sessions->size() : 0)));
  reply.insert("issues", json::Value(std::move(inspection.issues)));
  return json::Value(std::move(reply));
}

}  // namespace data::agent_session
