// Package rules, SKILL.md parsing, folder walking and identity stamping.
#include "tool_package/package.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/utf8.h"
#include "front_matter/yaml.h"
#include "unicode_text/unicode_text.h"

namespace library {

using fw::json::Value;

// Checks packages held in memory, reads them from folders, splits SKILL.md into front matter and
// body, and stamps an id and a creation time into it. Folder reading and stamping both end in
// validate_package_files, which sorts the files by path as well as checking them, so their order
// does not depend on the directory. Stamping parses SKILL.md, edits the parsed metadata and
// renders the text again. The first broken rule ends the work with one error code.
Status validate_package_files(Files& files) {
  if (files.empty() || files.size() > kMaxFiles) return fail(ErrorCode::tool_package_too_large);
  std::set<std::string> lowered_files;
  // Maps each lowered path prefix to its first spelling. "Docs/a.md" and "docs/b.md" differ as
  // files, but their folders would merge where case is ignored, so the second spelling is refused.
  std::map<std::string, std::string> prefix_spelling;
  size_t total = 0;
  for (const auto& file : files) {
    TRY(is_safe_relative_path(file.path));
    if (!lowered_files.insert(text::lower(file.path)).second) return fail(ErrorCode::tool_package_invalid);
    // Visits each prefix from the left: "a/b/c.md" gives "a", "a/b" and "a/b/c.md". On the last
    // turn `slash` is npos, so substr returns the whole path.
    for (size_t pos = 0;;) {
      const size_t slash = file.path.find('/', pos);
      const std::string prefix = file.path.substr(0, slash);
      auto [it, inserted] = prefix_spelling.emplace(text::lower(prefix), prefix);
      if (!inserted && it->second != prefix) return fail(ErrorCode::tool_package_invalid);
      if (slash == std::string::npos) break;
      pos = slash + 1;
    }
    if (file.content.size() > kMaxFileBytes) return fail(ErrorCode::tool_package_too_large);
    total += file.content.size();
  }
  if (total > kMaxPackageBytes) return fail(ErrorCode::tool_package_too_large);
  for (const auto& file : files) {
    // Refuses a path used both as file and as folder, such as "a" beside "a/b.md". This needs a
    // second pass because "a" may come later in the list. The test for slash > 0 keeps slash - 1
    // from wrapping around.
    for (size_t slash = file.path.rfind('/'); slash != std::string::npos && slash > 0;
         slash = file.path.rfind('/', slash - 1)) {
      if (lowered_files.contains(text::lower(file.path.substr(0, slash)))) return fail(ErrorCode::tool_package_invalid);
    }
  }
  std::stable_sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
  return {};
}

namespace {

// Allows 1 to 64 characters: lower-case ASCII letters, digits and single inner hyphens.
// "pdf-tools-2" passes; "-pdf", "pdf--tools" and "Pdf" do not.
bool valid_name_chars(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '-' || name.back() == '-') return false;
  if (name.find("--") != std::string_view::npos) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

}  // namespace

Result<SkillDocument> parse_skill_document(const Files& files) {
  const SourceFile* skill = nullptr;
  for (const auto& f : files) {
    // The match is exact and at the top level: "skill.md" or "docs/SKILL.md" does not count.
    if (f.path == "SKILL.md") {
      skill = &f;
      break;
    }
  }
  if (!skill) return fail(ErrorCode::tool_package_invalid);
  std::string_view text = skill->content;
  // A UTF-8 byte order mark is dropped first, as it would hide the opening "---" from the test
  // below.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (text.starts_with("---\n")) {
    text.remove_prefix(4);
  } else if (text.starts_with("---\r\n")) {
    text.remove_prefix(5);
  } else {
    return fail(ErrorCode::tool_package_invalid);
  }
  const size_t lf = text.find("\n---\n");
  const size_t crlf = text.find("\r\n---\r\n");
  if (lf == std::string_view::npos && crlf == std::string_view::npos) return fail(ErrorCode::tool_package_invalid);
  // The earlier closing line wins, so a later "---" stays part of the body. It need not use the
  // same line ending as the opening one.
  const bool use_lf = crlf == std::string_view::npos || (lf != std::string_view::npos && lf < crlf);
  const size_t at = use_lf ? lf : crlf;
  const std::string_view yaml_text = text.substr(0, at);
  if (yaml_text.size() > kMaxFrontMatterBytes) return fail(ErrorCode::tool_package_too_large);
  SkillDocument doc;
  // Skips the closing line with its line breaks, 5 bytes for LF and 7 for CRLF. In "name:
  // x\n---\nBody" the match is at 7, so the body starts at 12.
  doc.body = std::string(text.substr(at + (use_lf ? 5 : 7)));
  auto front = yaml::parse_single_document(yaml_text);
  if (!front) return fail(ErrorCode::tool_package_invalid);
  const Value* name = front->get("name");
  if (!name || !name->is_string() || !valid_name_chars(*name->as_string())) {
    return fail(ErrorCode::tool_package_invalid);
  }
  TRY(is_safe_relative_path(*name->as_string()));
  const Value* description = front->get("description");
  if (!description || !description->is_string() || text::is_blank(*description->as_string())) {
    return fail(ErrorCode::tool_package_invalid);
  }
  if (text::is_blank(doc.body)) return fail(ErrorCode::tool_package_invalid);
  doc.front_matter = std::move(*front);
  return doc;
}

namespace {

ErrorCode read_code(const fw::fs::Error& e) {
  switch (e.kind) {
    case fw::fs::Kind::unsafe_path:
    case fw::fs::Kind::not_regular:
    case fw::fs::Kind::multiple_links: return ErrorCode::tool_package_unsafe_path;
    case fw::fs::Kind::too_large: return ErrorCode::tool_package_too_large;
    case fw::fs::Kind::changed: return ErrorCode::tool_conflict;
    default: return ErrorCode::tool_library_damaged;
  }
}

// Appends every file below dir (whose path relative to the package is prefix) to files;
// counter counts every entry met at every level.
Status walk_package_folder(int dir, const std::string& prefix, Files& files, size_t& counter) {
  auto names = fw::fs::list_dir(dir);
  if (!names) return fail(ErrorCode::tool_library_damaged);
  for (const auto& name : *names) {
    // The counter is shared by all levels and includes folders, so a tree of many empty folders
    // also meets the limit, which the file count alone would not notice.
    if (++counter > kMaxFolderEntries) return fail(ErrorCode::tool_package_too_large);
    std::string rel = prefix + name;
    if (!fw::utf8::is_valid(rel)) return fail(ErrorCode::tool_package_unsafe_path);
    // On systems where a backslash may be part of a name, "a\b" is checked and recorded as "a/b",
    // while the entry is still opened by its real name. A clash with a real "a/b" is found by
    // validate_package_files.
    std::replace(rel.begin(), rel.end(), '\\', '/');
    TRY(is_safe_relative_path(rel));
    auto st = fw::fs::stat_at(dir, name, false);
    if (!st) return fail(ErrorCode::tool_library_damaged);
    if (S_ISDIR(st->st_mode)) {
      auto sub = fw::fs::make_dirs_at(dir, name);  // opens without creating: the folder exists
      if (!sub) return fail(sub.error().kind == fw::fs::Kind::unsafe_path ? ErrorCode::tool_package_unsafe_path
                                                                          : ErrorCode::tool_library_damaged);
      TRY(walk_package_folder(sub->get(), rel + "/", files, counter));
      continue;
    }
    if (S_ISLNK(st->st_mode)) return fail(ErrorCode::tool_package_unsafe_path);
    if (files.size() >= kMaxFiles) return fail(ErrorCode::tool_package_too_large);
    auto file = fw::fs::open_regular_at(dir, name);
    if (!file) return fail(read_code(file.error()));
    auto bytes = fw::fs::read_limited(file->get(), kMaxFileBytes);
    if (!bytes) return fail(read_code(bytes.error()));
    // Packages hold text only: one file that is not valid UTF-8 fails the whole read.
    if (!fw::utf8::is_valid(*bytes)) return fail(ErrorCode::tool_package_invalid);
    files.push_back(SourceFile{std::move(rel), std::move(*bytes)});
  }
  return {};
}

}  // namespace

Result<Files> read_package_folder(std::string_view folder) {
  TRY(ensure_safe_root_path(folder));
  auto dir = fw::fs::open_dir(folder, host_walk(), false);
  if (!dir) {
    if (dir.error().kind == fw::fs::Kind::unsafe_path) return fail(ErrorCode::tool_package_unsafe_path);
    return fail(ErrorCode::tool_library_damaged);
  }
  Files files;
  size_t counter = 0;
  TRY(walk_package_folder(dir->get(), "", files, counter));
  TRY(validate_package_files(files));
  return files;
}

// The YAML text must end with a line break, or the closing "---" would not stand on its own line
// and parsing would miss it. The fences use LF; the body is appended unchanged.
Result<std::string> render_front_matter(const Value& front_matter, std::string_view body) {
  auto yaml_text = yaml::write_block(front_matter);
  if (!yaml_text) return fail(ErrorCode::tool_package_invalid);
  std::string out = "---\n";
  out += *yaml_text;
  out += "---\n";
  out += body;
  return out;
}

Status stamp_package_identity(Files& files, std::string_view id, uint64_t created_at) {
  auto doc = TRY(parse_skill_document(files));
  auto& front = *doc.front_matter.as_object();
  Value* metadata = front.find("metadata");
  // A `metadata` that is missing or not an object is replaced by an empty one. The pointer leads
  // into doc.front_matter, so the edits below appear in the rendered text.
  if (!metadata || !metadata->is_object()) metadata = &front.insert("metadata", Value::object());
  const std::string created = std::to_string(created_at);
  const Value* have_id = metadata->get("fablewick-id");
  const Value* have_created = metadata->get("created-at");
  // When both values already match, SKILL.md keeps its exact bytes; rendering again could alter
  // its layout and with it the content hash. The time is compared as decimal text, so a
  // `created-at` stored as a number is rewritten.
  if (have_id && have_id->is_string() && *have_id->as_string() == id && have_created && have_created->is_string() &&
      *have_created->as_string() == created) {
    return validate_package_files(files);
  }
  metadata->as_object()->insert("fablewick-id", std::string(id));
  metadata->as_object()->insert("created-at", created);
  const std::string content = TRY(render_front_matter(doc.front_matter, doc.body));
  for (auto& f : files) {
    if (f.path == "SKILL.md") {
      f.content = content;
      break;
    }
  }
  // Checked again because the stamp may have pushed SKILL.md or the package over a size limit.
  return validate_package_files(files);
}

}  // namespace library
