// The names of every special folder and file the data addon keeps inside a project: the
// recovery folders, the workspace, the marker and order files, the journal's own files and the
// prefixes of stage and temporary names. Each is written here once, built from one root per
// family, and these bytes are what projects already hold on disk: a name here never changes.
// Where code recognises one of its own names again (a crash leftover, a stage to settle), the
// parser beside the name's builder is the one test of its form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace data::project_files {

// ---- Building names at compile time ------------------------------------------------------
// A fixed text usable as a template argument, so that a name derived from a root is a
// constant with static storage, not a string built at each use.
template <std::size_t N>
struct FixedText {
  char bytes[N]{};
  consteval FixedText() = default;
  consteval FixedText(const char (&text)[N]) {
    for (std::size_t i = 0; i < N; ++i) bytes[i] = text[i];
  }
  constexpr std::string_view view() const { return {bytes, N - 1}; }
};

template <std::size_t... N>
consteval auto concat_text(const FixedText<N>&... parts) {
  FixedText<(N + ...) - sizeof...(N) + 1> out;
  std::size_t at = 0;
  ((
       [&] {
         for (std::size_t i = 0; i + 1 < N; ++i) out.bytes[at++] = parts.bytes[i];
       }()),
   ...);
  return out;
}

template <FixedText... Parts>
inline constexpr auto kConcat = concat_text(Parts...);

// ---- The common root ---------------------------------------------------------------------
// Every name the system makes for itself in a project begins with this; it is also the
// extension of a project's store file, and a name no custom folder may take.
inline constexpr FixedText kOwnPrefixText = ".fablewick";
inline constexpr std::string_view kOwnPrefix = kOwnPrefixText.view();
inline constexpr std::string_view kDatabaseExtension = kOwnPrefix;

// ---- Recovery: byte-exact copies kept before a repair, publications, audits -----------------
inline constexpr auto kRecoveryRootText = kConcat<kOwnPrefixText, "-recovery">;
inline constexpr std::string_view kRecoveryRoot = kRecoveryRootText.view();

// A folder directly below the recovery root ("<root>/<name>").
template <FixedText Name>
inline constexpr std::string_view kRecoveryFolder = kConcat<kRecoveryRootText, "/", Name>.view();

// The journals of file publications, one folder per publication id.
inline constexpr std::string_view kPublicationsFolder = kRecoveryFolder<"file-publications">;
inline constexpr std::string_view kPublicationJournalName = "journal.json";
// What a recovery could not put back (a journal's conflicting stage), kept with an audit line.
inline constexpr std::string_view kPublicationConflictsFolder = kRecoveryFolder<"publication-conflicts">;
// Copies of damaged files kept before they are repaired or replaced, one folder per family.
inline constexpr std::string_view kAudiobooksRecoveryFolder = kRecoveryFolder<"audiobooks">;
inline constexpr std::string_view kCanvasesRecoveryFolder = kRecoveryFolder<"canvases">;
inline constexpr std::string_view kDocumentTimesRecoveryFolder = kRecoveryFolder<"document-times">;
inline constexpr std::string_view kManifestsRecoveryFolder = kRecoveryFolder<"manifests">;
inline constexpr std::string_view kPlotlineRecoveryFolder = kRecoveryFolder<"plotline">;
inline constexpr std::string_view kReferencesRecoveryFolder = kRecoveryFolder<"references">;
inline constexpr std::string_view kVectorsRecoveryFolder = kRecoveryFolder<"vectors">;
inline constexpr auto kWorldviewSidecarsRecoveryText = kConcat<kRecoveryRootText, "/worldview-map-sidecars">;
inline constexpr std::string_view kWorldviewSidecarsRecoveryFolder = kWorldviewSidecarsRecoveryText.view();
inline constexpr std::string_view kWorldviewSidecarsAuditFile =
    kConcat<kWorldviewSidecarsRecoveryText, "/sidecar-quarantine-audit.jsonl">.view();
// Where a worldview deletion stages the files it removes.
inline constexpr std::string_view kFileDeleteStageFolder = kRecoveryFolder<"file-delete-stage">;
// The project health audit, one JSON line per repair (its name inside the recovery root).
inline constexpr std::string_view kHealthAuditFileName = "project-health-audit.jsonl";

// "<recovery root>/file-publications/<id>/journal.json", project-relative.
std::string publication_journal_path(std::string_view publication_id);
// The folder a clear of `label` moves its entries to: "<recovery root>/<label>-clear".
std::string clear_trash_folder(std::string_view label);

// ---- The workspace: caches, indexes, leases, sessions, staging ---------------------------
inline constexpr auto kWorkspaceRootText = kConcat<kOwnPrefixText, "-workspace">;
inline constexpr std::string_view kWorkspaceRoot = kWorkspaceRootText.view();

// Names inside the workspace folder (relative to it).
inline constexpr std::string_view kWorkspaceTmpDir = "tmp";
inline constexpr std::string_view kIndexesDir = "indexes";
inline constexpr std::string_view kStoreLockName = "local-data.lock";
inline constexpr std::string_view kTaskLeasesDir = "tmp/task-leases";
inline constexpr std::string_view kAgentSessionsDir = "sessions/agent";
inline constexpr std::string_view kVectorStoreDir = "indexes/lancedb";
inline constexpr std::string_view kVectorStorePreviousDir = "indexes/lancedb.previous";

// The same folders, project-relative.
template <FixedText Name>
inline constexpr std::string_view kWorkspaceFolder = kConcat<kWorkspaceRootText, "/", Name>.view();
inline constexpr std::string_view kWorkspaceTmpFolder = kWorkspaceFolder<"tmp">;
inline constexpr std::string_view kTaskLeasesFolder = kWorkspaceFolder<"tmp/task-leases">;
inline constexpr std::string_view kAgentSessionsFolder = kWorkspaceFolder<"sessions/agent">;
inline constexpr std::string_view kVectorStorePreviousFolder = kWorkspaceFolder<"indexes/lancedb.previous">;
inline constexpr std::string_view kAudioPreviewCacheFolder = kWorkspaceFolder<"cache/audio-preview">;

// A vector rebuild's staging folder in the workspace's tmp: the prefix and a digest of its
// embedding space.
inline constexpr std::string_view kVectorRebuildPrefix = "lancedb-rebuild-";
// A reference import's staging folder in the workspace's tmp: the prefix and its import id.
inline constexpr std::string_view kReferenceImportPrefix = "reference-import-";

// ---- Files beside a project's own ---------------------------------------------------------
// The marker of a section's root folder.
inline constexpr std::string_view kRootMarkerName = kConcat<kOwnPrefixText, "-root.json">.view();
// The order of a custom notes folder.
inline constexpr std::string_view kOrderFileName = kConcat<kOwnPrefixText, "-order.json">.view();
// A publication's journal while it is first written, and its checkpoint.
inline constexpr std::string_view kJournalInitializingName = kConcat<kOwnPrefixText, "-journal-initializing">.view();
inline constexpr std::string_view kJournalCheckpointName = kConcat<kOwnPrefixText, "-journal-checkpoint">.view();

// ---- Files beside the manuscript: sidecars, catalogs, run states ----------------------------
// A file `Name` in the folder `Folder` ("<folder>/<name>"), project-relative.
template <FixedText Folder, FixedText Name>
inline constexpr std::string_view kInFolder = kConcat<Folder, "/", Name>.view();

// Named alike in each section folder: its settings and its document times.
inline constexpr std::string_view kSectionSettingsName = ".settings.json";
inline constexpr std::string_view kDocumentTimesName = ".documents.json";

// The two canvases.
inline constexpr FixedText kCanvasText = ".canvas.json";
inline constexpr std::string_view kCanvasName = kCanvasText.view();
inline constexpr std::string_view kCharacterCanvasFile = kInFolder<"characters", kCanvasText>;
inline constexpr std::string_view kSceneCanvasFile = kInFolder<"scenes", kCanvasText>;

// The plotline file.
inline constexpr std::string_view kPlotlineFile = kInFolder<"plotlines", ".plotline.json">;

// The worldview index, and in each map folder its manifest and its visual sidecar.
inline constexpr std::string_view kWorldviewIndexName = ".worldview.yaml";
inline constexpr std::string_view kMapManifestName = ".map.yaml";
inline constexpr std::string_view kMapSidecarName = ".map.json";
// "worldviews/<folder>/.map.json" and "worldviews/<folder>/.map.yaml" for a map folder path.
std::string map_sidecar_path(std::string_view folder);
std::string map_manifest_path(std::string_view folder);

// The audiobooks folder's own files: the scripts' manifest, the block registry, the asset
// records and the voice library with its catalog.
inline constexpr FixedText kAudiobooksText = "audiobooks";
inline constexpr FixedText kAudioManifestText = ".audio.yaml";
inline constexpr FixedText kAudioBlocksText = ".audio-blocks.json";
inline constexpr FixedText kAudioRecordsText = ".audio.json";
inline constexpr FixedText kVoicesText = ".voices";
inline constexpr std::string_view kAudioManifestName = kAudioManifestText.view();
inline constexpr std::string_view kAudioBlocksName = kAudioBlocksText.view();
inline constexpr std::string_view kAudioRecordsName = kAudioRecordsText.view();
inline constexpr std::string_view kVoicesName = kVoicesText.view();
inline constexpr std::string_view kAudioManifestFile = kInFolder<kAudiobooksText, kAudioManifestText>;
inline constexpr std::string_view kAudioBlocksFile = kInFolder<kAudiobooksText, kAudioBlocksText>;
inline constexpr std::string_view kAudioRecordsFile = kInFolder<kAudiobooksText, kAudioRecordsText>;
inline constexpr auto kVoicesFolderText = kConcat<kAudiobooksText, "/", kVoicesText>;
inline constexpr std::string_view kVoicesFolder = kVoicesFolderText.view();
inline constexpr std::string_view kVoiceCatalogFile = kInFolder<kVoicesFolderText, "index.json">;

// A reference work's record files, in the work's folder.
inline constexpr std::string_view kReferenceWorkName = ".reference-work.json";
inline constexpr std::string_view kReferenceCatalogName = ".reference-catalog.json";
inline constexpr std::string_view kReferenceIdentitiesName = ".reference-identities.json";
inline constexpr std::string_view kReferenceUsageName = ".reference-usage.json";
inline constexpr std::string_view kReferenceProfileName = ".reference-profile.json";
inline constexpr std::string_view kReferenceSourceCacheName = ".reference-source-cache.json";
inline constexpr std::string_view kReferenceListCacheName = ".reference-list-cache.json";
inline constexpr std::string_view kReferenceProfileRunStateName = ".reference-profile-run-state.json";
inline constexpr std::string_view kReferenceIdentityRunStateName = ".reference-identity-run-state.json";
// The files a work was imported from, and their index inside that folder.
inline constexpr std::string_view kImportedFilesFolderName = ".reference-files";
inline constexpr std::string_view kImportedFilesIndexName = ".files.json";

// The outline's state file.
inline constexpr std::string_view kOutlineStateName = ".state.md";

// ---- Stage and temporary names, made beside the entry they stand in for --------------------
// An atomic write's temporary file: the prefix and six letters or digits.
inline constexpr std::string_view kWriteTempPrefix = kConcat<kOwnPrefixText, "-write-">.view();
inline constexpr std::size_t kWriteTempRandomLength = 6;
// An entry a publication moved aside for removal: the prefix and a canonical UUID.
inline constexpr std::string_view kDeletedStagePrefix = kConcat<kOwnPrefixText, "-deleted-">.view();
// A reference import's folder while it is built: the prefix and a canonical UUID.
inline constexpr std::string_view kImportStagePrefix = kConcat<kOwnPrefixText, "-import-stage-">.view();
// A chapter parked during a renumbering: the prefix, its position among those moved, ".tmp".
inline constexpr std::string_view kRenumberTempPrefix = kConcat<kOwnPrefixText, "-renumber-">.view();
// A custom note between two names of a change of letter case: the prefix, a ULID, ".tmp".
inline constexpr std::string_view kRenameTempPrefix = kConcat<kOwnPrefixText, "-rename-">.view();
inline constexpr std::string_view kTempSuffix = ".tmp";

std::string deleted_stage_name(std::string_view uuid);
std::string import_stage_name(std::string_view uuid);
std::string renumber_temp_name(std::size_t position);
std::string rename_temp_name(std::string_view ulid);
std::string vector_rebuild_name(std::string_view digest);

// The parsers back: the variable part of a name of that form, or nothing when `name` (a
// single name, no folder) does not have it.
// Six ASCII letters or digits after the write prefix.
std::optional<std::string_view> parse_write_temp_name(std::string_view name);
// A canonical UUID after the deleted-stage prefix.
std::optional<std::string_view> parse_deleted_stage_name(std::string_view name);
// A canonical UUID after the import-stage prefix.
std::optional<std::string_view> parse_import_stage_name(std::string_view name);
// Whatever follows the rebuild prefix (another space's rebuild is recognised by it alone).
std::optional<std::string_view> parse_vector_rebuild_name(std::string_view name);

}  // namespace data::project_files
