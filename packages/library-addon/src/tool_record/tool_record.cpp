// ToolRecord built from a package's files on every read (its content hash over the file-list
// text), the record order of a listing, and a package's newest modification time.
#include "tool_record/tool_record.h"

#include <sys/stat.h>

#include "json/writer.h"
#include "tool_package/package.h"
#include "unicode_text/unicode_text.h"

namespace library {

// Accepts digits only: "+42" gives 42 and "007" gives 7, while "", "+" and "-1" give nothing.
std::optional<uint64_t> parse_decimal(std::string_view s, bool below_2_53) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v at 1844674407370955161, a next digit of 5
    // still fits and gives UINT64_MAX, but 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // 9007199254740991 passes and 9007199254740992 does not; up to there a double holds every
  // integer exactly.
  if (below_2_53 && v >= (uint64_t{1} << 53)) return std::nullopt;
  return v;
}

// The package hash is taken over these exact bytes, so a change in spacing, key order or file
// order changes it, and journals written earlier would no longer match.
std::string file_list_text(const Files& files) {
  std::string out = "[";
  for (size_t i = 0; i < files.size(); ++i) {
    if (i) out += ',';
    out += "{\"path\":";
    fw::json::write_string(files[i].path, out);
    out += ",\"content\":";
    fw::json::write_string(files[i].content, out);
    out += '}';
  }
  out += ']';
  return out;
}

Result<Value> build_tool_record(const Files& files, uint64_t updated) {
  const auto doc = TRY(parse_skill_document(files));
  const Value* metadata = doc.front_matter.get("metadata");
  if (!metadata || !metadata->is_object()) return fail(ErrorCode::tool_package_invalid);
  // The id must be 1 to 80 bytes long; it is copied into the record unchanged.
  const Value* id = metadata->get("fablewick-id");
  if (!id || !id->is_string() || id->as_string()->empty() || id->as_string()->size() > 80) {
    return fail(ErrorCode::tool_package_invalid);
  }
  const Value* created_text = metadata->get("created-at");
  if (!created_text || !created_text->is_string()) return fail(ErrorCode::tool_package_invalid);
  const auto created = parse_decimal(*created_text->as_string(), true);
  if (!created) return fail(ErrorCode::tool_package_invalid);
  const Value* slug = doc.front_matter.get("name");
  if (!slug || !slug->is_string()) return fail(ErrorCode::tool_package_invalid);
  const Value* display_value = metadata->get("display-name");
  // The slug stands in only when the display name is absent or not a string. A blank display name
  // is not replaced; it fails below.
  const std::string display =
      display_value && display_value->is_string() ? *display_value->as_string() : *slug->as_string();
  if (text::is_blank(display) || text::code_points(display) > 200) return fail(ErrorCode::tool_package_invalid);

  fw::json::Array entries;
  for (const auto& f : files) {
    fw::json::Object entry;
    entry.insert("content", f.content);
    entry.insert("contentHash", content_hash(f.content));
    entry.insert("path", f.path);
    entry.insert("size", static_cast<uint64_t>(f.content.size()));
    entries.emplace_back(std::move(entry));
  }
  fw::json::Object record;
  // Covers paths and contents but no times, so a package that was merely touched keeps its hash
  // and still matches in the transaction's comparisons.
  record.insert("contentHash", content_hash(file_list_text(files)));
  record.insert("createdAt", *created);
  // Dereferenced without a check: parse_skill_document promises a valid description.
  record.insert("description", *doc.front_matter.get("description"));
  record.insert("files", std::move(entries));
  record.insert("id", *id);
  record.insert("name", display);
  record.insert("slug", *slug);
  // Keeps updatedAt from falling before createdAt: updated 1000 with created 1500 gives 1500.
  record.insert("updatedAt", std::max(updated, *created));
  return Value(std::move(record));
}

// Takes the newest time among the listed files only; folder times do not count, and an empty list
// gives 0.
Result<uint64_t> latest_modification_ms(std::string_view folder, const Files& files) {
  auto dir = fw::fs::open_dir(folder, host_walk(), false);
  if (!dir) return fail(ErrorCode::tool_library_damaged);
  uint64_t latest = 0;
  for (const auto& f : files) {
    const size_t slash = f.path.rfind('/');
    // Declared per file so that the subfolder's descriptor stays open until stat_at has used it;
    // top-level files use the package folder's own.
    fw::fs::Fd sub;
    int parent = dir->get();
    if (slash != std::string::npos) {
      auto opened = fw::fs::open_dir(join_path(folder, f.path.substr(0, slash)), host_walk(), false);
      if (!opened) return fail(ErrorCode::tool_library_damaged);
      sub = std::move(*opened);
      parent = sub.get();
    }
    auto st = fw::fs::stat_at(parent, slash == std::string::npos ? f.path : f.path.substr(slash + 1), true);
    // A time before 1970 is refused because the unsigned conversion below would turn it into a
    // huge value.
    if (!st || st->st_mtim.tv_sec < 0) return fail(ErrorCode::tool_library_damaged);
    const uint64_t ms =
        static_cast<uint64_t>(st->st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st->st_mtim.tv_nsec) / 1000000;
    latest = std::max(latest, ms);
  }
  return latest;
}

// Besides reading files, times and record, this requires the folder's name to equal the slug in
// SKILL.md, so a package under a different folder name is invalid.
Result<std::pair<Value, Files>> read_tool_package(std::string_view folder) {
  Files files = TRY(read_package_folder(folder));
  const uint64_t updated = TRY(latest_modification_ms(folder, files));
  Value record = TRY(build_tool_record(files, updated));
  std::string_view last = folder;
  while (last.size() > 1 && last.back() == '/') last.remove_suffix(1);
  // For "/lib/my-tool/" the trailing slash is already gone and "my-tool" remains. Without any
  // slash, rfind gives npos, and adding 1 wraps to 0, keeping the whole text.
  last = last.substr(last.rfind('/') + 1);
  const Value* slug = record.get("slug");
  if (!slug || !slug->is_string() || *slug->as_string() != last) return fail(ErrorCode::tool_package_invalid);
  return std::pair<Value, Files>{std::move(record), std::move(files)};
}

Result<Value> read_tool_record(std::string_view folder) {
  auto package = TRY(read_tool_package(folder));
  return std::move(package.first);
}

std::optional<uint64_t> record_created_at(const Value& record) {
  const Value* v = record.get("createdAt");
  return v ? v->as_u64() : std::nullopt;
}

bool tool_record_order(const Value& a, const Value& b) {
  const auto ca = record_created_at(a);
  const auto cb = record_created_at(b);
  // With different times, a record lacking one comes first. Equal times, or both missing, fall
  // through to the id.
  if (ca != cb) return !ca || (cb && *ca < *cb);
  const Value* ia = a.get("id");
  const Value* ib = b.get("id");
  const std::string* sa = ia ? ia->as_string() : nullptr;
  const std::string* sb = ib ? ib->as_string() : nullptr;
  // Two records without an id compare as equal, which keeps this a valid ordering for sorting.
  if (!sa || !sb) return !sa && sb;
  return *sa < *sb;
}

// Works in place and leaves sizes and hashes, so the package hash still describes the contents
// removed. A record of another shape is left unchanged.
void strip_file_contents(Value& record) {
  auto* obj = record.as_object();
  if (!obj) return;
  Value* files = obj->find("files");
  if (!files || !files->is_array()) return;
  for (auto& f : *files->as_array()) {
    if (auto* fo = f.as_object()) fo->shift_remove("content");
  }
}

}  // namespace library
