// Manifest and block registry: lenient reads, normal forms, repairs that keep the stored
// bytes first, and the staged writes of the script operations. The manifest is stored as
// pretty JSON text in a ".yaml" file: a text that reads as JSON is taken as such (so the
// kinds of its numbers are kept), any other text is read as YAML.
#include "audiobook/script_store.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

#include "base/clock.h"
#include "base/ids.h"
#include "base/json_equal.h"
#include "formats/text.h"
#include "base/shared_read_mode.h"
#include "file_mutation/document_read.h"
#include "file_write/errors.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"
#include "formats/yaml.h"
#include "json/plain_bytes.h"
#include "json/reader.h"
#include "json/writer.h"
#include "manifest/manifest_files.h"
#include "store/database_recovery.h"
#include "vector_store/thread_pool.h"

namespace data::audio {
namespace {

constexpr double kMaxSafeInteger = 9007199254740991.0;
constexpr std::string_view kBom = "\xEF\xBB\xBF";

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

const std::string* string_at(const json::Value& object, std::string_view key) {
  const json::Value* v = object.get(key);
  return v != nullptr ? v->as_string() : nullptr;
}

bool id_length_ok_view(std::string_view text) {
  size_t units = utf16_length(text);
  return units >= 1 && units <= 200;
}
bool id_length_ok(const std::string& text) { return id_length_ok_view(text); }

// A non-negative whole number not above 2^53 - 1.
std::optional<double> whole_time(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  std::optional<double> d = v->as_f64();
  if (!d || !std::isfinite(*d) || *d < 0 || *d != std::trunc(*d) || *d > kMaxSafeInteger) return std::nullopt;
  return *d;
}

std::string_view skip_boms(std::string_view text) {
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return text;
}

// The stored manifest as a JSON value: null for text that is neither UTF-8 nor readable.
json::Value manifest_value_of(std::string_view bytes) {
  if (!utf8::is_valid(bytes)) return json::Value();
  if (auto as_json = json::parse(skip_boms(bytes))) return std::move(*as_json);
  auto parsed = yaml::parse_front_matter_yaml(bytes);
  if (!parsed) return json::Value();
  std::string_view rest = skip_boms(bytes);
  // An empty text is no document at all, not the empty mapping the front-matter reader gives.
  if (text::trim(rest).empty()) return json::Value();
  return yaml::to_json_value(*parsed);
}

std::optional<Summary> summary_from_json(const json::Value& item, std::set<std::string>& ids,
                                         std::set<std::string>& files) {
  const std::string* id = string_at(item, "id");
  if (id == nullptr || !id_length_ok(*id)) return std::nullopt;
  const std::string* file = string_at(item, "file");
  if (file == nullptr || !is_valid_path_segment(*file)) return std::nullopt;
  if (ids.contains(*id) || files.contains(*file)) return std::nullopt;
  ids.insert(*id);
  files.insert(*file);
  Summary out;
  out.id = *id;
  out.file = *file;
  const std::string* title = string_at(item, "title");
  if (title != nullptr && !title->empty()) {
    out.title = *title;
  } else {
    out.title = file->ends_with(".md") ? file->substr(0, file->size() - 3) : *file;
  }
  out.relative_path = std::string(kScriptFolder) + "/" + *file;
  if (const std::string* s = string_at(item, "sourceChapterId")) out.source_chapter_id = *s;
  if (const std::string* s = string_at(item, "sourceChapterTitle")) out.source_chapter_title = *s;
  out.created_at = whole_time(item.get("createdAt")).value_or(0);
  out.updated_at = whole_time(item.get("updatedAt")).value_or(0);
  return out;
}

json::Value manifest_value(const std::vector<Summary>& items) {
  json::Object o;
  o.insert("items", summaries_to_json(items));
  return json::Value(std::move(o));
}

json::Value anchor_value(const Anchor& anchor) {
  json::Object o;
  o.insert("id", json::Value(anchor.id));
  o.insert("type", json::Value(anchor.type));
  o.insert("character", optional_text(anchor.character));
  o.insert("textHash", json::Value(anchor.text_hash));
  o.insert("ordinal", json::Value(anchor.ordinal));
  return json::Value(std::move(o));
}

bool is_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

std::optional<Anchor> anchor_from_json(const json::Value& element, size_t position, std::set<std::string>& ids) {
  const std::string* id = string_at(element, "id");
  if (id == nullptr || !id_length_ok(*id)) return std::nullopt;
  const std::string* type = string_at(element, "type");
  if (type == nullptr || !(*type == "sfx" || *type == "music" || *type == "action" || *type == "dialogue" ||
                           *type == "narration"))
    return std::nullopt;
  const std::string* hash = string_at(element, "textHash");
  if (hash == nullptr || !is_hex64(*hash)) return std::nullopt;
  if (ids.contains(*id)) return std::nullopt;
  ids.insert(*id);
  Anchor out;
  out.id = *id;
  out.type = *type;
  if (const std::string* c = string_at(element, "character")) out.character = *c;
  out.text_hash = *hash;
  std::optional<double> ordinal = whole_time(element.get("ordinal"));
  out.ordinal = ordinal && *ordinal > 0 ? *ordinal : static_cast<double>(position + 1);
  return out;
}

}  // namespace

Registry registry_from_bytes(std::string_view bytes) {
  Registry registry;
  if (!utf8::is_valid(bytes)) return registry;
  auto parsed = json::parse(skip_boms(bytes));
  if (!parsed) return registry;
  const json::Value* docs = parsed->get("docs");
  if (docs == nullptr || !docs->is_object()) return registry;
  for (const auto& member : *docs->as_object()) {
    if (!id_length_ok(member.key) || !member.value.is_object()) continue;
    RegistryDoc doc;
    if (const json::Value* blocks = member.value.get("blocks"); blocks != nullptr && blocks->is_array()) {
      std::set<std::string> ids;
      const json::Array& list = *blocks->as_array();
      for (size_t i = 0; i < list.size(); ++i)
        if (auto anchor = anchor_from_json(list[i], i, ids)) doc.blocks.push_back(std::move(*anchor));
    }
    doc.updated_at = whole_time(member.value.get("updatedAt")).value_or(0);
    registry.docs[member.key] = std::move(doc);
  }
  return registry;
}

namespace {

// A reader of the one text this module writes for a registry (write_pretty over
// registry_json_value): it walks the bytes once, checking every one against that layout, and
// builds the registry as it goes, without the tree of a general parse or a second text to
// compare with. The registry is read on every identified script read, and a file this module
// wrote is always in that form. Any other text (another spacing or order, an escape, a number
// in another form, an entry the lenient read would drop or change) gives none, and the lenient
// read decides, so a registry read here is one the lenient read gives too, with nothing to
// rewrite.
class CanonicalRegistryReader {
 public:
  explicit CanonicalRegistryReader(std::string_view bytes) : text_(bytes) {}

  std::optional<Registry> read() {
    Registry registry;
    if (!literal("{\n  \"docs\": ")) return std::nullopt;
    if (!literal("{}")) {
      if (!literal("{\n")) return std::nullopt;
      const std::string* previous = nullptr;
      do {
        std::string_view key;
        if (!literal("    ") || !string(key) || !literal(": {\n      \"updatedAt\": ")) return std::nullopt;
        if (!id_length_ok_view(key)) return std::nullopt;
        // The map's order, one entry per id: an unsorted or repeated key is not the normal form.
        if (previous != nullptr && !(*previous < key)) return std::nullopt;
        RegistryDoc doc;
        if (!whole(doc.updated_at) || !literal(",\n      \"blocks\": ") || !blocks(doc.blocks) ||
            !literal("\n    }"))
          return std::nullopt;
        auto at = registry.docs.emplace_hint(registry.docs.end(), std::string(key), std::move(doc));
        previous = &at->first;
      } while (literal(",\n"));
      if (!literal("\n  }")) return std::nullopt;
    }
    // A repair writes the same text with a final line feed.
    if (!literal("\n}") || !(at_ == text_.size() || (literal("\n") && at_ == text_.size()))) return std::nullopt;
    return registry;
  }

 private:
  bool literal(std::string_view expected) {
    if (text_.substr(at_, expected.size()) != expected) return false;
    at_ += expected.size();
    return true;
  }

  // A string the writer copies as it stands: no quote, backslash, control character or byte
  // that is not well-formed UTF-8 inside.
  bool string(std::string_view& out) {
    if (!literal("\"")) return false;
    size_t end = text_.find('"', at_);
    if (end == std::string_view::npos) return false;
    out = text_.substr(at_, end - at_);
    if (json::detail::text_run(out, 0) != out.size()) return false;
    at_ = end + 1;
    return true;
  }

  // A whole number from 0 to 2^53 - 1 as the writer puts a double: its digits without a
  // leading zero, then ".0".
  bool whole(double& out) {
    size_t start = at_;
    uint64_t value = 0;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9' && at_ - start < 17) {
      value = value * 10 + static_cast<uint64_t>(text_[at_] - '0');
      ++at_;
    }
    size_t digits = at_ - start;
    if (digits == 0 || (digits > 1 && text_[start] == '0')) return false;
    if (static_cast<double>(value) > kMaxSafeInteger || !literal(".0")) return false;
    out = static_cast<double>(value);
    return true;
  }

  bool blocks(std::vector<Anchor>& out) {
    if (literal("[]")) return true;
    if (!literal("[\n")) return false;
    std::vector<std::string_view> ids;
    do {
      std::string_view id, type, hash;
      std::optional<std::string_view> character;
      double ordinal = 0;
      if (!literal("        {\n          \"id\": ") || !string(id) ||
          !literal(",\n          \"type\": ") || !string(type) || !literal(",\n          \"character\": "))
        return false;
      if (!literal("null")) {
        std::string_view named;
        if (!string(named)) return false;
        character = named;
      }
      if (!literal(",\n          \"textHash\": ") || !string(hash) || !literal(",\n          \"ordinal\": ") ||
          !whole(ordinal) || !literal("\n        }"))
        return false;
      // What anchor_from_json would drop or change.
      if (!id_length_ok_view(id) || !known_type(type) || !is_hex64(hash) || ordinal <= 0) return false;
      ids.push_back(id);
      Anchor anchor;
      anchor.id = std::string(id);
      anchor.type = std::string(type);
      if (character) anchor.character = std::string(*character);
      anchor.text_hash = std::string(hash);
      anchor.ordinal = ordinal;
      out.push_back(std::move(anchor));
    } while (literal(",\n"));
    // Every id once (the lenient read keeps only the first of a repeated one): ids in
    // increasing order are told at once, any others sorted first.
    if (!std::is_sorted(ids.begin(), ids.end(), std::less_equal<>())) {
      std::sort(ids.begin(), ids.end());
      if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) return false;
    }
    return literal("\n      ]");
  }

  static bool known_type(std::string_view type) {
    return type == "sfx" || type == "music" || type == "action" || type == "dialogue" || type == "narration";
  }

  std::string_view text_;
  size_t at_ = 0;
};

// Keeps the stored bytes of a file a read is about to rewrite; a repair is a write, so it is
// refused under shared read (the request then runs again with exclusive access).
Result<void> keep_before_repair(std::string_view root, std::string_view relative, std::string_view stem,
                                std::string_view extension, std::string_view bytes) {
  if (shared_read_mode()) return fail(std::string(file_write::kSharedReadWriteRefused));
  TRY(database::keep_copy_before_repair(std::string(root), relative, kRecoveryFolder, stem, extension, bytes,
                                        kRepairAuditAction));
  return {};
}

Result<std::filesystem::path> canonical_root_of(std::string_view root) {
  return std::filesystem::path(TRY(canonical_project_root(root)));
}

}  // namespace

json::Value Summary::to_value() const {
  json::Object o;
  o.insert("id", json::Value(id));
  o.insert("title", json::Value(title));
  o.insert("file", json::Value(file));
  o.insert("relativePath", json::Value(relative_path));
  o.insert("sourceChapterId", optional_text(source_chapter_id));
  o.insert("sourceChapterTitle", optional_text(source_chapter_title));
  o.insert("createdAt", json::Value(created_at));
  o.insert("updatedAt", json::Value(updated_at));
  return json::Value(std::move(o));
}

json::Value summaries_to_json(const std::vector<Summary>& summaries) {
  json::Array out;
  out.reserve(summaries.size());
  for (const Summary& s : summaries) out.push_back(s.to_value());
  return json::Value(std::move(out));
}

std::optional<Registry> registry_from_canonical_text(std::string_view bytes) {
  return CanonicalRegistryReader(bytes).read();
}

Result<std::string> resolve_script_path(std::string_view root, std::string_view relative_path) {
  if (relative_path != kScriptFolder && !relative_path.starts_with("audiobooks/"))
    return fail(std::string(kScriptFileInvalid));
  return resolve_project_relative_path(root, relative_path, true);
}

Result<std::optional<ScriptFile>> read_script_file(std::string_view root, std::string_view relative_path) {
  std::string path = TRY(resolve_script_path(root, relative_path));
  auto file = TRY(file_mutation::read_document_file(path));
  if (!file) return std::optional<ScriptFile>();
  return std::optional<ScriptFile>(ScriptFile{std::move(file->text), file->mtime_ms, file->birth_ms});
}

Result<ManifestRead> read_audio_manifest(std::string_view root) {
  ManifestRead out;
  out.path = TRY(resolve_script_path(root, kManifestFile));
  auto read = TRY(file_write::read_file_limited(out.path, std::nullopt));
  if (!read) return out;
  out.exists = true;
  std::string& bytes = read->bytes;
  json::Value stored = manifest_value_of(bytes);
  std::set<std::string> ids;
  std::set<std::string> files;
  if (const json::Value* items = stored.get("items"); items != nullptr && items->is_array()) {
    for (const json::Value& item : *items->as_array())
      if (auto summary = summary_from_json(item, ids, files)) out.items.push_back(std::move(*summary));
  }
  if (!json_equal(manifest_value(out.items), stored)) {
    std::string encoded = TRY(encode_audio_manifest(out.items));
    if (encoded != bytes) out.rewrite = std::move(bytes);
  }
  return out;
}

Result<std::vector<Summary>> write_audio_manifest_if_changed(std::string_view root, bool repair) {
  ManifestRead read = TRY(read_audio_manifest(root));
  if (repair && read.rewrite) {
    std::string encoded = TRY(encode_audio_manifest(read.items));
    TRY(keep_before_repair(root, kManifestFile, "audio-manifest", "yaml", *read.rewrite));
    TRY(publication::publish_project_file(TRY(canonical_root_of(root)), read.path, *read.rewrite, encoded));
  }
  return std::move(read.items);
}

Result<std::string> encode_audio_manifest(const std::vector<Summary>& items) {
  return manifest::manifest_json_bytes(manifest_value(items));
}

Result<void> stage_audio_manifest(publication::Publication& pub, std::string_view root,
                                  const std::vector<Summary>& items) {
  std::string path = TRY(resolve_script_path(root, kManifestFile));
  std::string encoded = TRY(encode_audio_manifest(items));
  TRY(pub.write_file(path, encoded, false));
  return {};
}

namespace {

// The registry of the stored bytes (none: no file), read from its normal form when it is in it.
RegistryRead registry_read_of(std::string path, std::optional<std::string> bytes) {
  RegistryRead out;
  out.path = std::move(path);
  if (!bytes) return out;
  if (auto canonical = registry_from_canonical_text(*bytes)) {
    out.registry = std::move(*canonical);
    out.canonical = true;
  } else {
    out.registry = registry_from_bytes(*bytes);
  }
  out.stored = std::move(bytes);
  return out;
}

// Writes the registry's normal form over a stored text that differs from it, the stored bytes
// kept aside first.
Result<void> repair_registry_if_needed(std::string_view root, const RegistryRead& read) {
  if (!registry_needs_rewrite(read)) return {};
  TRY(keep_before_repair(root, kRegistryFile, "audio-blocks", "json", *read.stored));
  TRY(publication::write_json_file_if_changed(TRY(canonical_root_of(root)), read.path, *read.stored,
                                              registry_json_value(read.registry)));
  return {};
}

}  // namespace

Result<RegistryRead> read_blocks_registry(std::string_view root) {
  std::string path = TRY(resolve_script_path(root, kRegistryFile));
  auto read = TRY(file_write::read_file_limited(path, std::nullopt));
  return registry_read_of(std::move(path), read ? std::optional<std::string>(std::move(read->bytes)) : std::nullopt);
}

bool registry_needs_rewrite(const RegistryRead& read) {
  if (!read.stored || read.canonical) return false;
  // A registry this module wrote is its canonical text byte for byte: that is told by one
  // comparison instead of parsing the whole file a second time.
  std::string canonical;
  json::write_pretty(registry_json_value(read.registry), canonical);
  if (canonical == *read.stored) return false;
  auto stored = json::parse(*read.stored);
  return !stored || !json_equal(*stored, registry_json_value(read.registry));
}

Result<Registry> write_blocks_registry_if_changed(std::string_view root) {
  RegistryRead read = TRY(read_blocks_registry(root));
  TRY(repair_registry_if_needed(root, read));
  return std::move(read.registry);
}

namespace {

// The last registry read whole from its normal form, with the bytes it was read from: a
// script read with its identities reads the registry each time, and at tens of thousands of
// blocks parsing it took longer than matching the blocks. Equal bytes give an equal registry,
// whichever project they came from. The file is compared with those bytes as it is read, so
// an unchanged registry (megabytes at that size) is never held twice.
struct LastRegistry {
  std::mutex mu;
  std::shared_ptr<const std::string> bytes;
  std::shared_ptr<const Registry> registry;
};

LastRegistry& last_registry() {
  static auto* last = new LastRegistry();
  return *last;
}

}  // namespace

Result<std::shared_ptr<const Registry>> shared_blocks_registry(std::string_view root) {
  std::string path = TRY(resolve_script_path(root, kRegistryFile));
  LastRegistry& last = last_registry();
  std::shared_ptr<const std::string> last_bytes;
  std::shared_ptr<const Registry> last_read;
  {
    std::lock_guard lock(last.mu);
    last_bytes = last.bytes;
    last_read = last.registry;
  }
  if (last_read && TRY(file_write::file_equals_checked(path, *last_bytes)).value_or(false)) return last_read;
  auto read = TRY(file_write::read_file_limited(path, std::nullopt));
  RegistryRead out =
      registry_read_of(std::move(path), read ? std::optional<std::string>(std::move(read->bytes)) : std::nullopt);
  TRY(repair_registry_if_needed(root, out));
  auto shared = std::make_shared<const Registry>(std::move(out.registry));
  if (out.canonical) {
    auto bytes = std::make_shared<const std::string>(std::move(*out.stored));
    std::lock_guard lock(last.mu);
    last.bytes = std::move(bytes);
    last.registry = shared;
  }
  return shared;
}

json::Value registry_json_value(const Registry& registry) {
  json::Object docs;
  for (const auto& [id, doc] : registry.docs) {
    json::Object entry;
    entry.insert("updatedAt", json::Value(doc.updated_at));
    json::Array blocks;
    for (const Anchor& anchor : doc.blocks) blocks.push_back(anchor_value(anchor));
    entry.insert("blocks", json::Value(std::move(blocks)));
    docs.insert(id, json::Value(std::move(entry)));
  }
  json::Object o;
  o.insert("docs", json::Value(std::move(docs)));
  return json::Value(std::move(o));
}

namespace {

bool kept_as_written(double d) {
  return std::isfinite(d) && !std::signbit(d) && d == std::trunc(d) && d <= kMaxSafeInteger;
}

}  // namespace

bool registry_reads_back(const Registry& registry) {
  std::set<std::string_view> ids;
  for (const auto& [script_id, doc] : registry.docs) {
    if (!utf8::is_valid(script_id) || !id_length_ok(script_id) || !kept_as_written(doc.updated_at)) return false;
    ids.clear();
    for (const Anchor& anchor : doc.blocks) {
      const std::string& type = anchor.type;
      // The writer writes a text that is not UTF-8 as another text.
      if (!utf8::is_valid(anchor.id) || (anchor.character && !utf8::is_valid(*anchor.character))) return false;
      if (!id_length_ok(anchor.id) || !is_hex64(anchor.text_hash) || !kept_as_written(anchor.ordinal) ||
          anchor.ordinal == 0 ||
          !(type == "sfx" || type == "music" || type == "action" || type == "dialogue" || type == "narration") ||
          !ids.insert(anchor.id).second)
        return false;
    }
  }
  return true;
}

Result<void> stage_blocks_registry(publication::Publication& pub, std::string_view root, Registry registry) {
  std::string path = TRY(resolve_script_path(root, kRegistryFile));
  std::string bytes = TRY(audio_blocks::write_pretty_json(registry));
  TRY(pub.write_file(path, bytes, false));
  // Kept only when the bytes are what a read would take as they are; until the publication is
  // finished the file is not these bytes, and a read compares them with the file first.
  if (!registry_reads_back(registry)) return {};
  auto kept_bytes = std::make_shared<const std::string>(std::move(bytes));
  auto kept = std::make_shared<const Registry>(std::move(registry));
  LastRegistry& last = last_registry();
  std::lock_guard lock(last.mu);
  last.bytes = std::move(kept_bytes);
  last.registry = std::move(kept);
  return {};
}

namespace {

constexpr size_t kNoAnchor = static_cast<size_t>(-1);

// The anchors after the common run, by content (type, trimmed character, fingerprint): each
// content's first anchor still to be taken, the rest chained in list order through
// `next_of_content`. Open addressing over one array of slots, found by the fingerprint itself
// (a SHA-256 in hex spreads its first sixteen digits evenly): a node-based map made one
// allocation per anchor, and its lookups walked nodes strewn over the heap, so that at 50,000
// anchors it took twenty times as long as at 5,000.
class ContentIndex {
 public:
  ContentIndex(const std::vector<Anchor>& anchors, size_t from, std::vector<size_t>& next_of_content)
      : anchors_(anchors) {
    const size_t count = anchors.size() - from;
    if (count == 0) return;
    slots_.resize(std::bit_ceil(std::max<size_t>(16, count * 2)));
    mask_ = slots_.size() - 1;
    for (size_t a = anchors.size(); a-- > from;) {
      const Anchor& anchor = anchors[a];
      std::optional<std::string_view> character;
      if (anchor.character) character = *anchor.character;
      Slot& slot = find_slot(anchor.type, character, anchor.text_hash);
      if (slot.key == kNoAnchor) {
        slot.key = a;
      } else {
        next_of_content[a] = slot.head;
      }
      slot.head = a;
    }
  }

  bool empty() const noexcept { return slots_.empty(); }

  // The first anchor still to be taken of a block's content, in the index's slot (kNoAnchor
  // when the content has none left); nullptr when no anchor has that content.
  size_t* head(std::string_view type, std::optional<std::string_view> character, std::string_view hash) {
    Slot& slot = find_slot(type, character, hash);
    return slot.key == kNoAnchor ? nullptr : &slot.head;
  }

 private:
  struct Slot {
    uint64_t tag = 0;
    size_t key = kNoAnchor;  // an anchor of the slot's content; none: the slot is free
    size_t head = kNoAnchor;
  };

  static uint64_t tag_of(std::string_view hash) noexcept {
    uint64_t h;
    if (hash.size() >= 16) {
      uint64_t a, b;
      std::memcpy(&a, hash.data(), 8);
      std::memcpy(&b, hash.data() + 8, 8);
      h = a ^ (b * 0x9e3779b97f4a7c15ULL);
    } else {
      h = std::hash<std::string_view>{}(hash);
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
  }

  // The slot of the content, or the free slot where it would go.
  Slot& find_slot(std::string_view type, std::optional<std::string_view> character, std::string_view hash) {
    const uint64_t tag = tag_of(hash);
    for (size_t i = tag & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.key == kNoAnchor) {
        slot.tag = tag;
        return slot;
      }
      if (slot.tag != tag) continue;
      const Anchor& key = anchors_[slot.key];
      if (key.text_hash == hash && key.type == type && key.character.has_value() == character.has_value() &&
          (!character || *key.character == *character))
        return slot;
    }
  }

  const std::vector<Anchor>& anchors_;
  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

std::optional<std::string_view> trimmed_character(const Block& block) {
  if (!block.character) return std::nullopt;
  std::string_view trimmed = trim(*block.character);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Blocks fingerprinted per piece of work handed to a pool thread, and the fewest blocks for
// which the pool is used (on a busy machine a pool thread that loses its core holding a piece
// costs more than the pool saves a shorter script).
constexpr size_t kHashPieceBlocks = 1024;
constexpr size_t kPoolHashBlocks = 8 * kHashPieceBlocks;

}  // namespace

// Each anchor is found through an index rather than by walking the list for every block: the
// anchors of one content in list order (the content match takes them in that order, and only
// it marks them used before the position match), and the anchors of each 1-based position that
// a block can have, in list order. Both are chains through one array of anchor positions, so
// the index costs no allocation per anchor.
std::vector<Block> assign_block_ids(std::vector<Block> blocks, const std::vector<Anchor>& anchors,
                                    std::vector<TextHash>* hashes) {
  std::vector<TextHash> own_hashes;
  std::vector<TextHash>& block_hashes = hashes != nullptr ? *hashes : own_hashes;
  block_hashes.clear();
  if (hashes != nullptr || !anchors.empty()) {
    // Each fingerprint stands alone: a long script's are taken in pieces across the pool.
    block_hashes.resize(blocks.size());
    const size_t grain = blocks.size() < kPoolHashBlocks ? blocks.size() : kHashPieceBlocks;
    vector_store::pool::parallel_pieces(blocks.size(), grain, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) block_hashes[i] = block_text_digest(blocks[i]);
    });
  }
  return assign_block_ids_by(std::move(blocks), anchors, block_hashes);
}

std::vector<Block> assign_block_ids_by(std::vector<Block> blocks, const std::vector<Anchor>& anchors,
                                       const std::vector<TextHash>& block_hashes, bool* in_place) {
  // Where the blocks begin as the anchors do, content for content, block i takes anchor i: no
  // anchor before it is left for that content, and the one at i is the next. The indexes below
  // are built over the anchors after that run only (those of the run are used), so a script
  // read again unchanged is matched without them.
  size_t same = 0;
  while (same < anchors.size() && same < blocks.size()) {
    const Anchor& anchor = anchors[same];
    std::optional<std::string_view> character = trimmed_character(blocks[same]);
    if (anchor.type != blocks[same].type || anchor.text_hash != block_hashes[same].view() ||
        anchor.character.has_value() != character.has_value() || (character && *anchor.character != *character))
      break;
    ++same;
  }
  const bool all_in_place = same == anchors.size() && same == blocks.size();
  if (in_place != nullptr) *in_place = all_in_place;
  // Every block took its anchor in the run: nothing is left for the indexes to find.
  if (all_in_place) {
    for (size_t b = 0; b < blocks.size(); ++b) blocks[b].id = anchors[b].id;
    return blocks;
  }
  std::vector<bool> used(anchors.size(), false);
  std::vector<size_t> matched(blocks.size(), kNoAnchor);
  for (size_t i = 0; i < same; ++i) {
    used[i] = true;
    matched[i] = i;
  }
  std::vector<size_t> next_of_content(anchors.size(), kNoAnchor);
  ContentIndex first_of_content(anchors, same, next_of_content);
  if (!first_of_content.empty()) {
    for (size_t b = same; b < blocks.size(); ++b) {
      size_t* head = first_of_content.head(blocks[b].type, trimmed_character(blocks[b]), block_hashes[b].view());
      if (head == nullptr || *head == kNoAnchor) continue;
      size_t a = *head;
      *head = next_of_content[a];
      used[a] = true;
      matched[b] = a;
    }
  }
  // Positions 1 to the number of blocks; an ordinal that is no such whole number matches none.
  std::vector<size_t> first_at_position(blocks.size() + 1, kNoAnchor);
  std::vector<size_t> next_at_position(anchors.size(), kNoAnchor);
  for (size_t a = anchors.size(); a-- > same;) {
    double ordinal = anchors[a].ordinal;
    if (!(ordinal >= 1 && ordinal <= static_cast<double>(blocks.size()))) continue;
    size_t position = static_cast<size_t>(ordinal);
    if (static_cast<double>(position) != ordinal) continue;
    next_at_position[a] = first_at_position[position];
    first_at_position[position] = a;
  }
  for (size_t b = 0; b < blocks.size(); ++b) {
    if (matched[b] != kNoAnchor || anchors.empty()) continue;
    for (size_t a = first_at_position[b + 1]; a != kNoAnchor; a = next_at_position[a]) {
      if (used[a]) continue;
      used[a] = true;
      matched[b] = a;
      break;
    }
    if (matched[b] == kNoAnchor) blocks[b].id = "script-block-" + new_ulid();
  }
  for (size_t b = 0; b < blocks.size(); ++b)
    if (matched[b] != kNoAnchor) blocks[b].id = anchors[matched[b]].id;
  return blocks;
}

namespace {

// Whether the registry's entries already say what collect_block_entries would record, told
// field by field without making the new entries (a read of an unchanged script changes
// nothing).
bool entries_match(const std::vector<Anchor>& stored, const std::vector<Block>& blocks,
                   const std::vector<TextHash>* hashes) {
  if (stored.size() != blocks.size()) return false;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const Anchor& anchor = stored[i];
    std::optional<std::string_view> character = trimmed_character(blocks[i]);
    if (anchor.id != blocks[i].id || anchor.type != blocks[i].type || anchor.ordinal != static_cast<double>(i + 1) ||
        anchor.character.has_value() != character.has_value() || (character && *anchor.character != *character))
      return false;
    if (hashes != nullptr && i < hashes->size() ? anchor.text_hash != (*hashes)[i].view()
                                                : anchor.text_hash != block_text_hash(blocks[i]))
      return false;
  }
  return true;
}

}  // namespace

bool entries_in_place(const std::vector<Anchor>& anchors) {
  for (size_t i = 0; i < anchors.size(); ++i)
    if (anchors[i].ordinal != static_cast<double>(i + 1)) return false;
  return true;
}

bool block_entries_current(const Registry& registry, const std::string& script_id, const std::vector<Block>& blocks,
                           const std::vector<TextHash>* hashes) {
  auto found = registry.docs.find(script_id);
  if (found == registry.docs.end()) return blocks.empty();
  return entries_match(found->second.blocks, blocks, hashes);
}

bool collect_block_entries(Registry& registry, const std::string& script_id, const std::vector<Block>& blocks,
                           const std::vector<TextHash>* hashes) {
  if (block_entries_current(registry, script_id, blocks, hashes)) return false;
  std::vector<Anchor> anchors;
  anchors.reserve(blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    Anchor anchor;
    anchor.id = blocks[i].id;
    anchor.type = blocks[i].type;
    if (blocks[i].character) {
      std::string_view trimmed = trim(*blocks[i].character);
      if (!trimmed.empty()) anchor.character = std::string(trimmed);
    }
    anchor.text_hash =
        hashes != nullptr && i < hashes->size() ? std::string((*hashes)[i].view()) : block_text_hash(blocks[i]);
    anchor.ordinal = static_cast<double>(i + 1);
    anchors.push_back(std::move(anchor));
  }
  RegistryDoc& doc = registry.docs[script_id];
  doc.updated_at = static_cast<double>(now_unix_ms());
  doc.blocks = std::move(anchors);
  return true;
}

json::Value summarize_speech_parts(const Summary& summary, std::string_view text, const std::vector<Block>& blocks) {
  json::Array items;
  items.reserve(blocks.size());
  for (const Block& block : blocks) {
    json::Value value = block_to_json(block);
    if (block.type != "music" && block.type != "sfx") {
      std::vector<std::string> hashes = speech_part_hashes(block);
      json::Object* o = value.as_object();
      // Keys block_to_json never writes.
      if (hashes.size() >= 2) o->append_new("speechPartCount", json::Value(static_cast<uint64_t>(hashes.size())));
      json::Array list;
      list.reserve(hashes.size());
      for (std::string& h : hashes) list.push_back(json::Value(std::move(h)));
      o->append_new("speechTextHashes", json::Value(std::move(list)));
    }
    items.push_back(std::move(value));
  }
  json::Object doc;
  doc.insert("summary", summary.to_value());
  doc.insert("content", json::Value(std::string(text)));
  doc.insert("blocks", json::Value(std::move(items)));
  json::Object out;
  out.insert("ok", json::Value(true));
  out.insert("doc", json::Value(std::move(doc)));
  out.insert("contentHash", json::Value(sha256_tagged_hex(text)));
  return json::Value(std::move(out));
}

}  // namespace data::audio

namespace data::audio_blocks {

Result<std::string> write_pretty_json(const audio::Registry& registry) {
  std::string out;
  json::write_pretty(audio::registry_json_value(registry), out);
  return out;
}

}  // namespace data::audio_blocks
