// Manifest and block registry: lenient reads, normal forms, repairs that keep the stored
// bytes first, and the staged writes of the script operations. The manifest is stored as
// pretty JSON text in a ".yaml" file: a text that reads as JSON is taken as such (so the
// kinds of its numbers are kept), any other text is read as YAML.
#include "audiobook/script_store.h"

#include <cmath>
#include <filesystem>
#include <set>
#include <unordered_map>

#include "base/clock.h"
#include "base/ids.h"
#include "formats/text.h"
#include "base/shared_read_mode.h"
#include "file_mutation/document_read.h"
#include "file_write/errors.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"
#include "formats/yaml.h"
#include "json/reader.h"
#include "json/writer.h"
#include "manifest/manifest_files.h"
#include "store/database_recovery.h"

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

bool id_length_ok(const std::string& text) {
  size_t units = utf16_length(text);
  return units >= 1 && units <= 200;
}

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

bool is_hex64(const std::string& text) {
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
  if (!publication::json_equal(manifest_value(out.items), stored)) {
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

Result<RegistryRead> read_blocks_registry(std::string_view root) {
  RegistryRead out;
  out.path = TRY(resolve_script_path(root, kRegistryFile));
  auto read = TRY(file_write::read_file_limited(out.path, std::nullopt));
  if (!read) return out;
  out.registry = registry_from_bytes(read->bytes);
  out.stored = std::move(read->bytes);
  return out;
}

bool registry_needs_rewrite(const RegistryRead& read) {
  if (!read.stored) return false;
  // A registry this module wrote is its canonical text byte for byte: that is told by one
  // comparison instead of parsing the whole file a second time (it is read on every
  // identified script read).
  std::string canonical;
  json::write_pretty(registry_json_value(read.registry), canonical);
  if (canonical == *read.stored) return false;
  auto stored = json::parse(*read.stored);
  return !stored || !publication::json_equal(*stored, registry_json_value(read.registry));
}

Result<Registry> write_blocks_registry_if_changed(std::string_view root) {
  RegistryRead read = TRY(read_blocks_registry(root));
  if (registry_needs_rewrite(read)) {
    TRY(keep_before_repair(root, kRegistryFile, "audio-blocks", "json", *read.stored));
    TRY(publication::write_json_file_if_changed(TRY(canonical_root_of(root)), read.path, *read.stored,
                                                registry_json_value(read.registry)));
  }
  return std::move(read.registry);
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

Result<void> stage_blocks_registry(publication::Publication& pub, std::string_view root, const Registry& registry) {
  std::string path = TRY(resolve_script_path(root, kRegistryFile));
  std::string bytes = TRY(audio_blocks::write_pretty_json(registry));
  TRY(pub.write_file(path, bytes, false));
  return {};
}

namespace {

// The content of a block or anchor as the content match compares it: type, trimmed character
// (absent when empty) and fingerprint, each length-prefixed so that no two differ only in
// where one ends.
std::string content_key(std::string_view type, const std::optional<std::string>& character, std::string_view hash) {
  std::string key;
  key.reserve(type.size() + hash.size() + (character ? character->size() : 0) + 24);
  key.append(std::to_string(type.size())).append(":").append(type);
  if (character)
    key.append(std::to_string(character->size())).append(":").append(*character);
  else
    key.append("-");
  key.append(hash);
  return key;
}

}  // namespace

// Each anchor is found through an index rather than by walking the list for every block: the
// anchors of one content in list order (the content match takes them in that order, and only
// it marks them used before the position match), and the anchors of each 1-based position that
// a block can have, in list order.
std::vector<Block> assign_block_ids(std::vector<Block> blocks, const std::vector<Anchor>& anchors,
                                    std::vector<std::string>* hashes) {
  if (hashes != nullptr) {
    hashes->clear();
    hashes->reserve(blocks.size());
    for (const Block& block : blocks) hashes->push_back(block_text_hash(block));
  }
  std::vector<bool> used(anchors.size(), false);
  std::vector<std::optional<std::string>> matched(blocks.size());
  struct Queue {
    std::vector<size_t> anchors;
    size_t next = 0;
  };
  std::unordered_map<std::string, Queue> by_content;
  by_content.reserve(anchors.size());
  for (size_t a = 0; a < anchors.size(); ++a)
    by_content[content_key(anchors[a].type, anchors[a].character, anchors[a].text_hash)].anchors.push_back(a);
  for (size_t b = 0; b < blocks.size(); ++b) {
    if (by_content.empty()) break;
    std::optional<std::string> character;
    if (blocks[b].character) {
      std::string_view trimmed = trim(*blocks[b].character);
      if (!trimmed.empty()) character = std::string(trimmed);
    }
    auto at = by_content.find(
        content_key(blocks[b].type, character, hashes != nullptr ? (*hashes)[b] : block_text_hash(blocks[b])));
    if (at == by_content.end() || at->second.next == at->second.anchors.size()) continue;
    size_t a = at->second.anchors[at->second.next++];
    used[a] = true;
    matched[b] = anchors[a].id;
  }
  // Positions 1 to the number of blocks; an ordinal that is no such whole number matches none.
  std::vector<std::vector<size_t>> by_position(blocks.size() + 1);
  for (size_t a = 0; a < anchors.size(); ++a) {
    double ordinal = anchors[a].ordinal;
    if (!(ordinal >= 1 && ordinal <= static_cast<double>(blocks.size()))) continue;
    size_t position = static_cast<size_t>(ordinal);
    if (static_cast<double>(position) == ordinal) by_position[position].push_back(a);
  }
  for (size_t b = 0; b < blocks.size(); ++b) {
    if (matched[b]) continue;
    if (anchors.empty()) continue;
    for (size_t a : by_position[b + 1]) {
      if (used[a]) continue;
      used[a] = true;
      matched[b] = anchors[a].id;
      break;
    }
    if (!matched[b]) matched[b] = "script-block-" + new_ulid();
  }
  for (size_t b = 0; b < blocks.size(); ++b)
    if (matched[b]) blocks[b].id = std::move(*matched[b]);
  return blocks;
}

bool collect_block_entries(Registry& registry, const std::string& script_id, const std::vector<Block>& blocks,
                           const std::vector<std::string>* hashes) {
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
    anchor.text_hash = hashes != nullptr && i < hashes->size() ? (*hashes)[i] : block_text_hash(blocks[i]);
    anchor.ordinal = static_cast<double>(i + 1);
    anchors.push_back(std::move(anchor));
  }
  auto found = registry.docs.find(script_id);
  if (found != registry.docs.end() && found->second.blocks == anchors) return false;
  if (found == registry.docs.end() && blocks.empty()) return false;
  RegistryDoc& doc = registry.docs[script_id];
  doc.updated_at = static_cast<double>(now_unix_ms());
  doc.blocks = std::move(anchors);
  return true;
}

json::Value summarize_speech_parts(const Summary& summary, std::string_view text, const std::vector<Block>& blocks) {
  json::Array items;
  for (const Block& block : blocks) {
    json::Value value = block_to_json(block);
    if (block.type != "music" && block.type != "sfx") {
      std::vector<std::string> hashes = speech_part_hashes(block);
      json::Object* o = value.as_object();
      if (hashes.size() >= 2) o->insert("speechPartCount", json::Value(static_cast<uint64_t>(hashes.size())));
      json::Array list;
      for (std::string& h : hashes) list.push_back(json::Value(std::move(h)));
      o->insert("speechTextHashes", json::Value(std::move(list)));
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
