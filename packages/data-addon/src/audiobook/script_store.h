// The files beside the scripts in "audiobooks": the manifest ".audio.yaml" (the ordered list
// of scripts) and the block registry ".audio-blocks.json" (each block's durable id with a
// fingerprint of its content), script paths, and block identity across edits. Reads never
// fail on damaged content (invalid entries are dropped, unreadable text reads as empty); a
// read that repairs a stored file keeps its original bytes under the recovery folder first,
// and never repairs under shared read.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audiobook/script_text.h"
#include "base/data_error.h"
#include "base/project_files.h"
#include "json/value.h"
#include "publication/publication.h"

namespace data::audio {

inline constexpr std::string_view kScriptFolder = "audiobooks";
inline constexpr std::string_view kManifestFile = project_files::kAudioManifestFile;
inline constexpr std::string_view kRegistryFile = project_files::kAudioBlocksFile;
inline constexpr std::string_view kRecoveryFolder = project_files::kAudiobooksRecoveryFolder;
inline constexpr std::string_view kRepairAuditAction = "repair_audiobook_file";
inline constexpr std::string_view kScriptFileInvalid = "audio_script_file_invalid";
inline constexpr std::string_view kManifestSerializeFailed = "manifest_serialize_failed";

struct Summary {
  std::string id;
  std::string title;
  std::string file;
  std::string relative_path;
  std::optional<std::string> source_chapter_id;
  std::optional<std::string> source_chapter_title;
  double created_at = 0;
  double updated_at = 0;
  json::Value to_value() const;
  bool operator==(const Summary&) const = default;
};
json::Value summaries_to_json(const std::vector<Summary>& summaries);

struct Anchor {
  std::string id;
  std::string type;
  std::optional<std::string> character;
  std::string text_hash;
  double ordinal = 0;
  bool operator==(const Anchor&) const = default;
};
struct RegistryDoc {
  double updated_at = 0;
  std::vector<Anchor> blocks;
  bool operator==(const RegistryDoc&) const = default;
};
struct Registry {
  std::map<std::string, RegistryDoc> docs;  // sorted by the bytes of the script id
  bool operator==(const Registry&) const = default;
};

// Paths.
Result<std::string> resolve_script_path(std::string_view root, std::string_view relative_path);
struct ScriptFile {
  std::string text;
  double mtime_ms = 0;
  double birth_ms = 0;
};
Result<std::optional<ScriptFile>> read_script_file(std::string_view root, std::string_view relative_path);

// Manifest.
struct ManifestRead {
  std::vector<Summary> items;
  std::string path;
  // The stored bytes when the stored text is not in normal form (the rewrite mark).
  std::optional<std::string> rewrite;
  bool exists = false;
};
Result<ManifestRead> read_audio_manifest(std::string_view root);
Result<std::vector<Summary>> write_audio_manifest_if_changed(std::string_view root, bool repair);
Result<std::string> encode_audio_manifest(const std::vector<Summary>& items);
Result<void> stage_audio_manifest(publication::Publication& pub, std::string_view root,
                                  const std::vector<Summary>& items);

// Registry.
struct RegistryRead {
  Registry registry;
  std::string path;
  std::optional<std::string> stored;  // the bytes when the file exists
  // The stored bytes are the registry's normal form, read in one pass: nothing to rewrite.
  bool canonical = false;
};
// The lenient read of stored registry bytes: entries that are not valid are dropped.
Registry registry_from_bytes(std::string_view bytes);
// The registry when `bytes` are exactly its normal form (the text stage_blocks_registry
// writes, or a repair's, which ends in a line feed), read without a general parse; none for
// any other text, which the lenient read takes.
std::optional<Registry> registry_from_canonical_text(std::string_view bytes);
Result<RegistryRead> read_blocks_registry(std::string_view root);
Result<Registry> write_blocks_registry_if_changed(std::string_view root);
// write_blocks_registry_if_changed, shared: a registry read before from the same bytes is
// taken as it is, not parsed again (the caller copies it to change it).
Result<std::shared_ptr<const Registry>> shared_blocks_registry(std::string_view root);
json::Value registry_json_value(const Registry& registry);
// Stages the registry's file in `pub`; the registry is then kept with the staged bytes for
// shared_blocks_registry, when the read of those bytes gives this very registry: the read
// after a save finds the file as the save wrote it, and parsing it again took longer than the
// rest of that read.
Result<void> stage_blocks_registry(publication::Publication& pub, std::string_view root, Registry registry);
// Whether the lenient read of the registry's normal form gives the registry back unchanged:
// every entry one that read keeps as it stands.
bool registry_reads_back(const Registry& registry);
// Whether the stored registry differs from its normal form (a stored text that is not JSON
// differs).
bool registry_needs_rewrite(const RegistryRead& read);

// Block identity.
// With `hashes`, it receives block_text_hash of every block, in order, for
// collect_block_entries to take instead of fingerprinting each block again.
std::vector<Block> assign_block_ids(std::vector<Block> blocks, const std::vector<Anchor>& anchors,
                                    std::vector<TextHash>* hashes = nullptr);
// The same with the fingerprints already taken: `hashes` holds block_text_digest of every
// block, in order (or nothing when there are no anchors).
// With `in_place`, it receives whether every block took the anchor at its own place, the
// anchors being as many as the blocks: then the registry's entries are already current exactly
// when every anchor's ordinal is its place (see entries_in_place).
std::vector<Block> assign_block_ids_by(std::vector<Block> blocks, const std::vector<Anchor>& anchors,
                                       const std::vector<TextHash>& hashes, bool* in_place = nullptr);
bool collect_block_entries(Registry& registry, const std::string& script_id, const std::vector<Block>& blocks,
                           const std::vector<TextHash>* hashes = nullptr);
// block_entries_current for blocks that took their ids in place from `anchors` (the script's
// entries; assign_block_ids_by told so): their ids, kinds, characters and fingerprints were
// compared as they were taken, so only the ordinals are left to compare.
bool entries_in_place(const std::vector<Anchor>& anchors);
// Whether collect_block_entries would leave the registry as it is.
bool block_entries_current(const Registry& registry, const std::string& script_id, const std::vector<Block>& blocks,
                           const std::vector<TextHash>* hashes = nullptr);

// The script document reply: {"ok": true, "doc": {"summary", "content", "blocks"}, "contentHash"}.
json::Value summarize_speech_parts(const Summary& summary, std::string_view text, const std::vector<Block>& blocks);

}  // namespace data::audio

namespace data::audio_blocks {
// The registry file text, without a final line feed.
Result<std::string> write_pretty_json(const audio::Registry& registry);
}  // namespace data::audio_blocks
