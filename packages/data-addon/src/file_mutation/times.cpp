// The section's document-times file: the lenient read (a damaged or unwritten form kept
// aside, then rewritten), the few last texts kept with their maps, the times resolved for a
// document, and the rewrite planned against what is on disk for the caller's publication.
#include "file_mutation/times.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "base/clock.h"
#include "base/ids.h"
#include "base/json_equal.h"
#include "base/utf8_error.h"
#include "file_mutation/section_paths.h"
#include "file_write/atomic.h"
#include "file_write/errors.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"
#include "json/reader.h"
#include "store/database_recovery.h"

namespace data::file_mutation {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// A time member: a finite, non-negative whole number up to 2^53 - 1 (12.0 counts as whole);
// anything else reads as 0.
uint64_t time_member(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return 0;
  if (auto u = v->as_u64()) return *u <= kMaxTime ? *u : 0;
  if (!v->is_float()) return 0;
  double d = *v->as_f64();
  if (!std::isfinite(d) || d < 0 || d != std::trunc(d) || d > static_cast<double>(kMaxTime)) return 0;
  return static_cast<uint64_t>(d);
}

void append_escaped(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 15];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

bool valid_entry(const std::string& id, const TimesEntry& e) {
  return is_valid_document_id(id) && e.created_at <= kMaxTime && e.updated_at <= kMaxTime && is_body_hash(e.body_hash);
}

bool valid_observation(const TimesObservation& o) {
  return is_valid_document_id(o.document_id) && is_body_hash(o.body_hash) && o.changed_at <= kMaxTime &&
         o.created_at <= kMaxTime && o.updated_at <= kMaxTime &&
         (!o.previous_body_hash || is_body_hash(*o.previous_body_hash));
}

// The ULID time of an id, when it is one.
std::optional<uint64_t> ulid_time(std::string_view id) {
  if (id.size() != 26 || id[0] < '0' || id[0] > '7') return std::nullopt;
  uint64_t time = 0;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    size_t digit = kCrockford.find(c);
    if (digit == std::string_view::npos) return std::nullopt;
    if (i < 10) time = (time << 5) | digit;
  }
  return time;
}

// Keeps the original bytes of a times file that reading is about to rewrite, and names the
// copy in the project health audit log.
Result<void> keep_original(const std::string& root, std::string_view folder, std::string_view bytes) {
  TRY(database::keep_copy_before_repair(root, document_times_relative_path(folder), kSalvageFolder, folder, "json",
                                        bytes, "salvage_document_times"));
  return {};
}

// Whether the bytes hold exactly what they read as (up to spacing, member order and one
// byte-order mark): replacing them then loses nothing.
bool reads_exactly(std::string_view bytes, const TimesMap& map) {
  if (bytes.starts_with(kBom)) bytes.remove_prefix(kBom.size());
  // The store's own text (what it writes every time) reads as its map by construction.
  if (auto own = serialize_times(map); own && *own == bytes) return true;
  auto stored = json::parse(bytes);
  return stored && json_equal(*stored, times_value(map));
}

// The last few times texts read, with the map each reads as and whether it reads exactly:
// listings and saves read the same file again and again, and parsing its thousands of
// entries was most of every read. Both are functions of the exact text alone; a hit costs a
// comparison of the text and a copy of the map. Bounded in number and bytes.
struct KeptText {
  std::string text;
  TimesMap map;
  std::optional<bool> exact;
};
constexpr size_t kKeptTexts = 4;
constexpr size_t kKeptTextBytes = size_t{32} << 20;
std::mutex kept_texts_mutex;
std::vector<KeptText> kept_texts;  // the most recent last

KeptText* kept_text_locked(std::string_view text) {
  for (KeptText& kept : kept_texts)
    if (kept.text == text) return &kept;
  return nullptr;
}

void keep_text_locked(std::string_view text, TimesMap map) {
  if (text.size() > kKeptTextBytes / kKeptTexts) return;
  if (kept_texts.size() >= kKeptTexts) kept_texts.erase(kept_texts.begin());
  kept_texts.push_back(KeptText{std::string(text), std::move(map), std::nullopt});
}

// parse_times(text), from what was kept when the same text was read before.
TimesMap parse_times_kept(std::string_view text) {
  {
    std::lock_guard lock(kept_texts_mutex);
    if (const KeptText* kept = kept_text_locked(text)) return kept->map;
  }
  TimesMap map = parse_times(text);
  std::lock_guard lock(kept_texts_mutex);
  if (kept_text_locked(text) == nullptr) keep_text_locked(text, map);
  return map;
}

// reads_exactly(bytes, map), from what was kept when the same text read as the same map.
bool reads_exactly_kept(std::string_view bytes, const TimesMap& map) {
  {
    std::lock_guard lock(kept_texts_mutex);
    if (const KeptText* kept = kept_text_locked(bytes); kept && kept->exact && kept->map == map) return *kept->exact;
  }
  const bool exact = reads_exactly(bytes, map);
  std::lock_guard lock(kept_texts_mutex);
  if (KeptText* kept = kept_text_locked(bytes); kept && kept->map == map) kept->exact = exact;
  return exact;
}

}  // namespace

bool is_body_hash(std::string_view text) noexcept {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool is_valid_document_id(std::string_view id) noexcept {
  return !id.empty() && utf8::is_valid(id) && utf8::utf16_length(id) <= kMaxIdUnits;
}

uint64_t whole_ms(double ms) noexcept {
  if (!(ms > 0)) return 0;
  double floored = std::floor(ms);
  if (floored >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(floored);
}

TimesMap parse_times(std::string_view text) {
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  TimesMap map;
  auto value = json::parse(text, json::ReadOptions{json::DuplicateKeys::KeepAll});
  if (!value) return map;
  const json::Value* documents = value->is_object() ? value->get("documents") : nullptr;
  // A repeated "documents" key: the plain reading keeps the later one.
  if (const json::Object* top = value->as_object()) {
    for (const auto& m : *top)
      if (m.key == "documents") documents = &m.value;
  }
  const json::Object* members = documents ? documents->as_object() : nullptr;
  if (members == nullptr) return map;
  for (const auto& m : *members) {
    if (!is_valid_document_id(m.key) || !m.value.is_object()) continue;
    const json::Value* hash = nullptr;
    const json::Value* created = nullptr;
    const json::Value* updated = nullptr;
    for (const auto& f : *m.value.as_object()) {
      if (f.key == "bodyHash") hash = &f.value;
      if (f.key == "createdAt") created = &f.value;
      if (f.key == "updatedAt") updated = &f.value;
    }
    const std::string* h = hash ? hash->as_string() : nullptr;
    if (h == nullptr || !is_body_hash(*h)) continue;
    map.insert_or_assign(m.key, TimesEntry{time_member(created), time_member(updated), *h});
  }
  return map;
}

Result<std::string> serialize_times(const TimesMap& map) {
  if (map.empty()) return std::string("{\n  \"documents\": {}\n}\n");
  std::string out = "{\n  \"documents\": {\n";
  bool first = true;
  for (const auto& [id, e] : map) {
    if (!valid_entry(id, e)) return fail(std::string(kTimesDamaged), std::string(kInvalidTimesEntry));
    if (!first) out += ",\n";
    first = false;
    out += "    ";
    append_escaped(out, id);
    out += ": {\"createdAt\":" + std::to_string(e.created_at) + ",\"updatedAt\":" + std::to_string(e.updated_at) +
           ",\"bodyHash\":";
    append_escaped(out, e.body_hash);
    out += "}";
  }
  out += "\n  }\n}\n";
  return out;
}

json::Value times_value(const TimesMap& map) {
  json::Object documents;
  for (const auto& [id, e] : map) {
    json::Object entry;
    entry.insert("createdAt", json::Value(e.created_at));
    entry.insert("updatedAt", json::Value(e.updated_at));
    entry.insert("bodyHash", json::Value(e.body_hash));
    documents.insert(id, json::Value(std::move(entry)));
  }
  json::Object top;
  top.insert("documents", json::Value(std::move(documents)));
  return json::Value(std::move(top));
}

std::string document_times_relative_path(std::string_view folder) {
  return std::string(folder) + "/" + std::string(kTimesFileName);
}

Result<std::string> document_times_path(std::string_view root, std::string_view section) {
  std::string folder = TRY(section_folder(section));
  return resolve_project_relative_path(root, document_times_relative_path(folder), false);
}

Result<std::string> canonical_root(std::string_view root) {
  return canonical_project_root(root);
}

namespace {

// What the outermost live TimesReadScope remembers, by (root, section).
struct TimesMemory {
  std::map<std::pair<std::string, std::string>, std::optional<CheckedTimes>, std::less<>> files;
};
thread_local TimesMemory* remembered = nullptr;

std::pair<std::string, std::string> memory_key(std::string_view root, std::string_view section) {
  return {std::string(root), std::string(section)};
}

void remember(std::string_view root, std::string_view section, std::optional<CheckedTimes> times) {
  if (remembered != nullptr) remembered->files.insert_or_assign(memory_key(root, section), std::move(times));
}

// Before any write of a times file: the same file may be remembered under another spelling
// of the root, so nothing remembered is kept.
void forget_all() {
  if (remembered != nullptr) remembered->files.clear();
}

}  // namespace

TimesReadScope::TimesReadScope() {
  if (remembered == nullptr) {
    remembered = new TimesMemory();
    owner_ = true;
  }
}

TimesReadScope::~TimesReadScope() {
  if (owner_) {
    delete remembered;
    remembered = nullptr;
  }
}

void TimesReadScope::forget() { forget_all(); }

bool TimesReadScope::active() noexcept { return remembered != nullptr; }

Result<std::optional<CheckedTimes>> read_times_checked(std::string_view root, std::string_view section) {
  if (remembered != nullptr)
    if (auto it = remembered->files.find(memory_key(root, section)); it != remembered->files.end()) return it->second;
  std::string path = TRY(document_times_path(root, section));
  auto read = TRY(file_write::read_file_limited(path, kTimesFileLimit));
  std::optional<CheckedTimes> out;
  if (read) {
    out = CheckedTimes{std::move(path), std::move(read->bytes), {}};
    if (utf8::is_valid(out->bytes)) out->map = parse_times_kept(out->bytes);
  }
  remember(root, section, out);
  return out;
}

Result<TimesMap> read_times(std::string_view root, std::string_view section) {
  std::string folder = TRY(section_folder(section));
  auto checked = TRY(read_times_checked(root, section));
  if (!checked) return TimesMap{};
  const std::string& path = checked->path;
  const std::string& bytes = checked->bytes;
  TimesMap map = std::move(checked->map);
  if (reads_exactly_kept(bytes, map)) return map;
  forget_all();
  std::string croot = TRY(canonical_root(root));
  TRY(keep_original(croot, folder, bytes));
  std::string text = TRY(serialize_times(map));
  TRY(publication::publish_project_file(croot, path, bytes, text));
  return map;
}

ResolvedTimes parse_ulid_time(const std::optional<std::string>& id, double mtime_ms, double birth_ms) {
  ResolvedTimes out;
  out.updated_at = whole_ms(mtime_ms);
  std::optional<uint64_t> time = id ? ulid_time(*id) : std::nullopt;
  if (time && *time != 0 && mtime_ms >= static_cast<double>(*time)) {
    out.created_at = *time;
  } else if (birth_ms > 0 && birth_ms < mtime_ms) {
    out.created_at = whole_ms(birth_ms);
  } else {
    out.created_at = whole_ms(mtime_ms);
  }
  return out;
}

ResolvedTimes lookup_entry(const TimesMap* map, const std::optional<std::string>& id, std::string_view body_hash,
                           double mtime_ms, double birth_ms) {
  if (map != nullptr && id) {
    if (auto it = map->find(*id); it != map->end()) {
      const TimesEntry& e = it->second;
      return {e.created_at, e.body_hash == body_hash ? e.updated_at : whole_ms(mtime_ms)};
    }
  }
  return parse_ulid_time(id, mtime_ms, birth_ms);
}

Result<TimesMap> merge_observations(const TimesMap& map, std::span<const TimesObservation> observations,
                                    const std::optional<std::vector<std::string>>& keep) {
  TimesMap out;
  for (const auto& [id, e] : map) {
    if (keep && std::find(keep->begin(), keep->end(), id) == keep->end()) continue;
    out.emplace(id, e);
  }
  for (const TimesObservation& o : observations) {
    if (!valid_observation(o)) return fail(std::string(kTimesDamaged), std::string(kInvalidTimesObservation));
    uint64_t creation = 0, kept_update = 0;
    std::string previous;
    if (auto it = out.find(o.document_id); it != out.end()) {
      creation = it->second.created_at;
      previous = it->second.body_hash;
      kept_update = it->second.updated_at;
    } else {
      creation = o.created_at;
      previous = o.previous_body_hash.value_or(o.body_hash);
      kept_update = o.updated_at;
    }
    TimesEntry entry = previous == o.body_hash ? TimesEntry{creation, kept_update, previous}
                                               : TimesEntry{creation, o.changed_at, o.body_hash};
    out.insert_or_assign(o.document_id, std::move(entry));
  }
  return out;
}

namespace {

// The times file's rewrite from `expected` to `updated`, checked against what is on disk: a
// missing file must be expected empty (then it is created), a present one must read as
// `expected` (then it is replaced only while it still holds the bytes read); a file that reads
// as less than it holds is kept aside first. The caller stages the write.
struct TimesRewrite {
  std::string path;
  std::string text;
  std::optional<std::string> replaced_hash;  // none: the file is created
  std::optional<file_write::FileBytes> replaced;  // the file read to check it, when there
};

Result<TimesRewrite> plan_times_rewrite(std::string_view root, std::string_view section, const TimesMap& expected,
                                        const TimesMap& updated) {
  // Whatever happens below, the file is read again by whoever needs it next, unless the
  // write goes through and its text is remembered.
  forget_all();
  TimesRewrite out;
  out.path = TRY(document_times_path(root, section));
  auto read = TRY(file_write::read_file_limited(out.path, kTimesFileLimit));
  if (!read) {
    if (!expected.empty()) return fail(std::string(kTimesSourceChanged));
    out.text = TRY(serialize_times(updated));
    return out;
  }
  if (!utf8::is_valid(read->bytes))
    return fail(DataError::from_utf8_string_error(kTimesDamaged, utf8_error_text(read->bytes)));
  if (parse_times(read->bytes) != expected) return fail(std::string(kTimesSourceChanged));
  out.text = TRY(serialize_times(updated));
  if (!reads_exactly(read->bytes, expected))
    TRY(keep_original(TRY(canonical_root(root)), TRY(section_folder(section)), read->bytes));
  out.replaced_hash = sha256_hex(read->bytes);
  out.replaced = std::move(*read);
  return out;
}

}  // namespace

Result<void> check_document_times_source(std::string_view root, std::string_view section, const TimesMap& expected,
                                         const TimesMap& updated, publication::Publication& pub) {
  TimesRewrite rewrite = TRY(plan_times_rewrite(root, section, expected, updated));
  if (rewrite.replaced_hash)
    TRY(pub.write_file_if_unchanged(rewrite.path, rewrite.text, *rewrite.replaced_hash));
  else
    TRY(pub.write_file(rewrite.path, rewrite.text, true));
  remember(root, section, CheckedTimes{std::move(rewrite.path), std::move(rewrite.text), updated});
  return {};
}

Result<TimesMap> observe_document(std::string_view root, std::string_view section,
                                  std::span<const TimesObservation> observations,
                                  const std::optional<std::vector<std::string>>& keep, publication::Publication& pub) {
  TRY(merge_observations(TimesMap{}, observations, std::nullopt));
  TimesMap current = TRY(read_times(root, section));
  TimesMap updated = TRY(merge_observations(current, observations, keep));
  if (updated == current) return updated;
  TRY(check_document_times_source(root, section, current, updated, pub));
  return updated;
}

Result<PlannedTimes> plan_document_times(std::string_view root, std::string_view section,
                                         std::span<const TimesObservation> observations,
                                         publication::PublicationBatch& batch) {
  TRY(merge_observations(TimesMap{}, observations, std::nullopt));
  TimesMap current = TRY(read_times(root, section));
  PlannedTimes out;
  out.map = TRY(merge_observations(current, observations, std::nullopt));
  if (out.map == current) return out;
  TimesRewrite rewrite = TRY(plan_times_rewrite(root, section, current, out.map));
  if (rewrite.replaced_hash)
    batch.write_file_if_unchanged(rewrite.path, rewrite.text, *rewrite.replaced_hash, std::nullopt,
                                  std::move(rewrite.replaced));
  else
    batch.write_file(rewrite.path, rewrite.text, true);
  out.written = CheckedTimes{std::move(rewrite.path), std::move(rewrite.text), out.map};
  return out;
}

void remember_times_written(std::string_view root, std::string_view section, CheckedTimes written) {
  remember(root, section, std::move(written));
}

Result<TimesMap> write_times(std::string_view root, std::string_view section,
                             std::span<const TimesObservation> observations,
                             const std::optional<std::vector<std::string>>& keep) {
  std::string croot = TRY(canonical_root(root));
  auto pub = TRY(publication::Publication::open(croot));
  auto observed = observe_document(croot, section, observations, keep, pub);
  if (!observed) {
    Result<void> undo = pub.rollback_to(pub.opening_savepoint());
    if (undo && pub.journal_started) undo = pub.discard();
    if (undo) return fail(std::move(observed).error());
    json::Object details;
    details.insert("operation", observed.error().to_value());
    details.insert("recovery", undo.error().to_value());
    return fail(DataError(std::string(kTimesRecoveryFailed), std::nullopt, json::Value(std::move(details))));
  }
  TRY(publication::Publication::commit(std::move(pub)));
  return std::move(*observed);
}

}  // namespace data::file_mutation
