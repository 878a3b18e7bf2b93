// The walk of the "references" tree (folders and single-link plain files only, at most 50,000
// entries), strict or collecting every problem for the health report, each error naming its
// entry. Reads metadata only.
#include "reference_files/tree_check.h"

#include <sys/stat.h>

#include <cerrno>

#include <filesystem>
#include <set>
#include <system_error>

#include "base/utf8.h"
#include "file_write/errors.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"
#include "reference_files/work_metadata.h"

namespace data::reference_work {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPathInvalid = "reference_path_invalid";
constexpr std::string_view kTooLarge = "reference_tree_too_large";

DataError io_error(const std::error_code& ec, const std::string& path) {
  return with_path_details(DataError::from_io_error(error_codes::kIoFailed, ec), path);
}

// One walk; `collect` chooses between stopping at the first problem and recording it.
Result<void> walk(const std::string& folder, uint64_t& budget, std::vector<DataError>* collect) {
  // In strict mode this returns the error; in collecting mode it stores the error and returns
  // success. That is why callers test the result: `if (!r) return r` ends the walk only in strict
  // mode.
  auto problem = [&](DataError error) -> Result<void> {
    if (collect == nullptr) return std::unexpected(std::move(error));
    collect->push_back(std::move(error));
    return {};
  };
  auto exists = file_write::probe_path(folder);
  if (!exists) return problem(with_path_details(exists.error(), folder));
  // A folder that does not exist is an empty tree, not a problem.
  if (!*exists) return {};
  // A folder refused here is reported once under its own path and is not listed, so nothing below
  // it is visited.
  if (auto checked = file_write::create_private_dirs(folder, false); !checked)
    return problem(with_path_details(DataError::rewrap(kPathInvalid, checked.error()), folder));
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return problem(io_error(ec, folder));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      if (auto r = problem(io_error(ec, folder)); !r) return r;
      break;  // the listing cannot go on past a failed read
    }
    std::string path = it->path().string();
    // Returned directly instead of through `problem`, so running out of budget ends a collecting
    // walk too. The budget is shared by reference with nested folders and each entry takes one,
    // whatever its kind: with 2 left, a third entry is the one refused.
    if (budget == 0) return std::unexpected(with_path_details(DataError(std::string(kTooLarge)), path));
    --budget;
    struct stat st{};
    // lstat does not follow links, so a symbolic link is seen as a link and ends in the last
    // branch below, even if it points to a plain file or a folder.
    if (::lstat(path.c_str(), &st) != 0) {
      if (auto r = problem(io_error(std::error_code(errno, std::generic_category()), path)); !r) return r;
      continue;
    }
    if (S_ISREG(st.st_mode)) {
      // Being a regular file is not enough: the identity check can still refuse it, and its error
      // is rewrapped so that callers see the path code with this entry's path.
      if (auto identity = file_write::regular_file_identity(path); !identity) {
        if (auto r = problem(with_path_details(DataError::rewrap(kPathInvalid, identity.error()), path)); !r) return r;
      }
    } else if (S_ISDIR(st.st_mode)) {
      if (auto r = walk(path, budget, collect); !r) return r;
    } else {
      // Whatever is neither a plain file nor a folder lands here, such as links, sockets and
      // pipes.
      if (auto r = problem(with_path_details(DataError(std::string(kPathInvalid)), path)); !r) return r;
    }
  }
  return {};
}

// Null when the error has no details, no "path" or a path that is not a string. The pointer leads
// into `error` and is valid only while that error lives unchanged.
const std::string* path_of(const DataError& error) {
  if (!error.details) return nullptr;
  const json::Value* path = error.details->get("path");
  return path ? path->as_string() : nullptr;
}

// Whether `inner` is `outer` or lies below it, component by component.
bool covers(const fs::path& outer, const fs::path& inner) {
  // Works on the text of the paths without touching the disk. Whole components are compared, so
  // "/p/references" covers "/p/references/w1", but "/p/ref" does not.
  auto o = outer.lexically_normal(), i = inner.lexically_normal();
  auto oi = o.begin(), ii = i.begin();
  for (; oi != o.end(); ++oi, ++ii) {
    if (oi->empty()) continue;
    if (ii == i.end() || *oi != *ii) return false;
  }
  return true;
}

// Turns an error into a record of the report. `default_path` is used only when the error does not
// name a path itself.
json::Value describe_problem(const std::string& root, const std::string& default_path, const DataError& error) {
  const std::string* given = path_of(error);
  std::string absolute = given ? *given : default_path;
  json::Value relative;
  std::error_code ec;
  fs::path rel = fs::path(absolute).lexically_relative(root);
  // relativePath stays null when no relative form exists, when the path lies outside the root or
  // when it is not valid UTF-8. With root "/p", "/p/references/w1" gives "references/w1", while
  // "/q/x" gives "../q/x" and so null.
  if (!rel.empty() && *rel.begin() != ".." && utf8::is_valid(rel.string())) {
    std::string text = rel.generic_string();
    for (char& c : text)
      if (c == '\\') c = '/';
    relative = json::Value(text);
  }
  json::Object record;
  // A path that is not valid UTF-8 is reported as an empty string, which keeps invalid bytes out
  // of the JSON; the record itself is still added.
  record.insert("absolutePath", json::Value(utf8::is_valid(absolute) ? absolute : std::string()));
  record.insert("relativePath", std::move(relative));
  record.insert("reason", json::Value("read_failed"));
  record.insert("message", json::Value(error.message ? error.error_code + ":" + *error.message : error.error_code));
  return json::Value(std::move(record));
}

}  // namespace

// Replaces whatever details the error carried, so the path given last is the one that path_of
// finds.
DataError with_path_details(DataError error, const std::string& path) {
  json::Object details;
  details.insert("path", json::Value(path));
  error.details = json::Value(std::move(details));
  return error;
}

Result<std::string> resolve_references_root(const std::string& project_root) {
  auto resolved = resolve_project_relative_path(project_root, "references", true);
  // The error names the "references" folder, so the health report treats the whole folder as
  // reported and gives no count.
  if (!resolved)
    return fail(with_path_details(DataError::rewrap(kPathInvalid, resolved.error()),
                                  (fs::path(project_root) / "references").string()));
  return resolved;
}

Result<void> walk_tree_strict(const std::string& folder, uint64_t& budget) { return walk(folder, budget, nullptr); }

Result<void> walk_tree_collecting(const std::string& folder, uint64_t& budget, std::vector<DataError>& problems) {
  return walk(folder, budget, &problems);
}

// Each call starts with a full budget, and the first problem found is the error returned.
Result<void> check_reference_tree(const std::string& project_root) {
  std::string folder = TRY(resolve_references_root(project_root));
  uint64_t budget = kTreeBudget;
  return walk_tree_strict(folder, budget);
}

// Follows `inner_path` one component at a time. For "notes/a.md" it first requires "notes" to be a
// folder, then "a.md" to be a plain file. A missing entry or a folder and file in each other's
// place answers false; links, other kinds of entry and refused files are errors.
Result<bool> check_reference_file(const std::string& work_folder, std::string_view inner_path) {
  std::string path = work_folder;
  size_t start = 0;
  while (true) {
    size_t slash = inner_path.find('/', start);
    bool last = slash == std::string_view::npos;
    if (!path.empty() && path.back() != '/') path += '/';
    path += inner_path.substr(start, last ? std::string_view::npos : slash - start);
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
      // ENOTDIR is treated like ENOENT: a parent that is not a folder also means there is no such
      // file.
      if (errno == ENOENT || errno == ENOTDIR) return false;
      return fail(io_error(std::error_code(errno, std::generic_category()), path));
    }
    if (S_ISDIR(st.st_mode)) {
      if (last) return false;
    } else if (S_ISREG(st.st_mode)) {
      if (!last) return false;
      if (auto identity = file_write::regular_file_identity(path); !identity)
        return fail(with_path_details(DataError::rewrap(kPathInvalid, identity.error()), path));
      return true;
    } else {
      return fail(with_path_details(DataError(std::string(kPathInvalid)), path));
    }
    // Reached only for a folder that is not the last component, so `slash` is a real position here
    // and never npos.
    start = slash + 1;
  }
}

// Runs in two passes: the walk collects problems in the whole tree, then the works directly under
// "references" are read and counted. The second pass goes on after most problems so that one
// report can name several, but the count is given only if neither pass found any.
Result<json::Value> health_report(const std::string& root) {
  const std::string display = (fs::path(root) / "references").string();
  std::vector<DataError> problems;
  bool too_large = false;
  if (auto folder = resolve_references_root(root)) {
    uint64_t budget = kTreeBudget;
    // A collecting walk fails only when the budget runs out, so any error here means the tree is
    // too large. The problems gathered before that point are kept and reported with it.
    if (auto walked = walk_tree_collecting(*folder, budget, problems); !walked) {
      problems.push_back(walked.error());
      too_large = true;
    }
  } else {
    problems.push_back(folder.error());
  }
  json::Array records;
  std::vector<fs::path> reported;
  for (const DataError& problem : problems) {
    records.push_back(describe_problem(root, display, problem));
    // Remembered so that the second pass can skip works whose folder or metadata already has a
    // record.
    if (const std::string* p = path_of(problem)) reported.push_back(*p);
  }
  // Moves `records` out, so it can be called only once; every use is a return statement.
  auto answer = [&](std::optional<uint64_t> count) {
    json::Object out;
    out.insert("sourceWorkCount", count ? json::Value(*count) : json::Value());
    out.insert("errors", json::Value(std::move(records)));
    return json::Value(std::move(out));
  };
  for (const fs::path& p : reported)
    if (covers(p, display)) too_large = true;  // the folder itself (or above) is reported
  if (too_large) return answer(std::nullopt);

  // Problems from the walk already rule out a count, but the works are still read below to find
  // further ones.
  bool clean = problems.empty();
  uint64_t count = 0;
  auto record = [&](const std::string& default_path, const DataError& error) {
    records.push_back(describe_problem(root, default_path, error));
    clean = false;
  };
  auto resolved = resolve_project_relative_path(root, "references", true);
  if (!resolved) {
    record(display, resolved.error());
    return answer(std::nullopt);
  }
  auto present = file_write::probe_path(*resolved);
  if (!present) {
    record(display, present.error());
    return answer(std::nullopt);
  }
  if (*present) {
    std::set<std::string> ids;
    std::error_code ec;
    fs::directory_iterator it(*resolved, ec);
    if (ec) record(display, DataError::from_io_error(error_codes::kIoFailed, ec));
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      // Names starting with a dot are not works. One that is not valid UTF-8 is let through, so
      // that it can be reported below if it holds metadata.
      if (!name.empty() && name[0] == '.' && utf8::is_valid(name)) continue;
      std::error_code kind_ec;
      // symlink_status does not follow links, so a link to a folder is not taken for a work.
      bool directory = it->symlink_status(kind_ec).type() == fs::file_type::directory;
      if (kind_ec) {
        record(display, DataError::from_io_error(error_codes::kIoFailed, kind_ec));
        break;
      }
      if (!directory) continue;
      fs::path meta = it->path() / std::string(reference_list::kMetadataFileName);
      bool covered = false;
      // Covers a problem at the work folder, above it or at its metadata file. A problem with
      // another file, such as "w1/a.md", does not match, so the metadata of "w1" is still read.
      for (const fs::path& p : reported) covered = covered || covers(p, it->path()) || covers(p, meta);
      if (covered) continue;
      auto exists = file_write::probe_path(meta.string());
      if (!exists) {
        record(meta.string(), exists.error());
        continue;
      }
      // A folder without a metadata file is neither counted nor a problem.
      if (!*exists) continue;
      if (!utf8::is_valid(name)) {
        record(meta.string(), DataError(std::string("reference_path_not_utf8")));
        continue;
      }
      if (auto folder = resolve_project_relative_path(root, "references/" + name, false); !folder) {
        record(meta.string(), folder.error());
        continue;
      }
      auto metadata = reference_list::read_work_metadata(root, it->path());
      // This refusal ends the report with an error instead of becoming a record, so it is not
      // presented as a damaged work.
      if (!metadata && metadata.error().error_code == file_write::kSharedReadWriteRefused)
        return std::unexpected(metadata.error());
      if (!metadata) {
        if (metadata.error().error_code == reference_list::kMetadataInvalid) {
          // The file may have gone since the first probe. If it no longer exists, the work is
          // passed over without a record, as if it had never had metadata.
          auto again = file_write::probe_path(meta.string());
          if (!again) record(meta.string(), again.error());
          else if (*again) record(meta.string(), metadata.error());
        } else {
          record(meta.string(), metadata.error());
        }
        continue;
      }
      const json::Value* id = metadata->get("id");
      std::string text = id && id->as_string() ? *id->as_string() : std::string();
      // Ids must be unique: the first work with an id is counted and a later one is reported. A
      // missing or non-string id becomes "", so two such works collide as well.
      if (!ids.insert(text).second) {
        record(meta.string(), DataError(std::string(reference_list::kMetadataInvalid)));
        continue;
      }
      ++count;
    }
    if (ec) record(display, DataError::from_io_error(error_codes::kIoFailed, ec));
  }
  // Three good works and one bad one give null, not 3, so a number always stands for a tree
  // without reported problems.
  return answer(clean ? std::optional<uint64_t>(count) : std::nullopt);
}

}  // namespace data::reference_work
