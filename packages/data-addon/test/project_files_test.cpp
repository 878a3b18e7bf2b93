// The names of a project's special folders and files, byte for byte as projects already hold
// them on disk, and the parsers of the names with a variable part: each takes back exactly
// what its builder makes, and refuses the near misses a user's file could have.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/project_files.h"

namespace data {
namespace {

namespace pf = project_files;

// The expected bytes are written out in full, never built from another constant, so a change to a
// shared piece such as the recovery root fails in the rows of the folders below it instead of
// moving both sides together. A change here means that folders and files already on disk go by a
// different name from the one the code looks for.
TEST(ProjectFiles, EveryNameKeepsItsStoredBytes) {
  // Both members are views, which is fine for string literals and for constants of static
  // lifetime. A name built at run time would need an owning string, as in the tables further down.
  struct Case {
    std::string_view name, bytes;
  };
  // Two constants may share their bytes, as the first two rows do: one is a prefix and the other a
  // file extension, so each keeps its own row and can change without the other. The temporary
  // vector lives until the loop ends, so c stays valid in the body.
  for (const Case& c : std::vector<Case>{
           {pf::kOwnPrefix, ".fablewick"},
           {pf::kDatabaseExtension, ".fablewick"},
           {pf::kRecoveryRoot, ".fablewick-recovery"},
           {pf::kPublicationsFolder, ".fablewick-recovery/file-publications"},
           {pf::kPublicationJournalName, "journal.json"},
           {pf::kPublicationConflictsFolder, ".fablewick-recovery/publication-conflicts"},
           {pf::kAudiobooksRecoveryFolder, ".fablewick-recovery/audiobooks"},
           {pf::kCanvasesRecoveryFolder, ".fablewick-recovery/canvases"},
           {pf::kDocumentTimesRecoveryFolder, ".fablewick-recovery/document-times"},
           {pf::kManifestsRecoveryFolder, ".fablewick-recovery/manifests"},
           {pf::kPlotlineRecoveryFolder, ".fablewick-recovery/plotline"},
           {pf::kReferencesRecoveryFolder, ".fablewick-recovery/references"},
           {pf::kVectorsRecoveryFolder, ".fablewick-recovery/vectors"},
           {pf::kWorldviewSidecarsRecoveryFolder, ".fablewick-recovery/worldview-map-sidecars"},
           {pf::kWorldviewSidecarsAuditFile,
            ".fablewick-recovery/worldview-map-sidecars/sidecar-quarantine-audit.jsonl"},
           {pf::kFileDeleteStageFolder, ".fablewick-recovery/file-delete-stage"},
           {pf::kHealthAuditFileName, "project-health-audit.jsonl"},
           {pf::kWorkspaceRoot, ".fablewick-workspace"},
           {pf::kWorkspaceTmpDir, "tmp"},
           {pf::kIndexesDir, "indexes"},
           {pf::kStoreLockName, "local-data.lock"},
           {pf::kTaskLeasesDir, "tmp/task-leases"},
           {pf::kAgentSessionsDir, "sessions/agent"},
           {pf::kVectorStoreDir, "indexes/lancedb"},
           {pf::kVectorStorePreviousDir, "indexes/lancedb.previous"},
           {pf::kWorkspaceTmpFolder, ".fablewick-workspace/tmp"},
           {pf::kTaskLeasesFolder, ".fablewick-workspace/tmp/task-leases"},
           {pf::kAgentSessionsFolder, ".fablewick-workspace/sessions/agent"},
           {pf::kVectorStorePreviousFolder, ".fablewick-workspace/indexes/lancedb.previous"},
           {pf::kAudioPreviewCacheFolder, ".fablewick-workspace/cache/audio-preview"},
           {pf::kVectorRebuildPrefix, "lancedb-rebuild-"},
           {pf::kReferenceImportPrefix, "reference-import-"},
           {pf::kRootMarkerName, ".fablewick-root.json"},
           {pf::kOrderFileName, ".fablewick-order.json"},
           {pf::kJournalInitializingName, ".fablewick-journal-initializing"},
           {pf::kJournalCheckpointName, ".fablewick-journal-checkpoint"},
           {pf::kSectionSettingsName, ".settings.json"},
           {pf::kDocumentTimesName, ".documents.json"},
           {pf::kCanvasName, ".canvas.json"},
           {pf::kCharacterCanvasFile, "characters/.canvas.json"},
           {pf::kSceneCanvasFile, "scenes/.canvas.json"},
           {pf::kPlotlineFile, "plotlines/.plotline.json"},
           {pf::kWorldviewIndexName, ".worldview.yaml"},
           {pf::kMapManifestName, ".map.yaml"},
           {pf::kMapSidecarName, ".map.json"},
           {pf::kAudioManifestName, ".audio.yaml"},
           {pf::kAudioBlocksName, ".audio-blocks.json"},
           {pf::kAudioRecordsName, ".audio.json"},
           {pf::kVoicesName, ".voices"},
           {pf::kAudioManifestFile, "audiobooks/.audio.yaml"},
           {pf::kAudioBlocksFile, "audiobooks/.audio-blocks.json"},
           {pf::kAudioRecordsFile, "audiobooks/.audio.json"},
           {pf::kVoicesFolder, "audiobooks/.voices"},
           {pf::kVoiceCatalogFile, "audiobooks/.voices/index.json"},
           {pf::kReferenceWorkName, ".reference-work.json"},
           {pf::kReferenceCatalogName, ".reference-catalog.json"},
           {pf::kReferenceIdentitiesName, ".reference-identities.json"},
           {pf::kReferenceUsageName, ".reference-usage.json"},
           {pf::kReferenceProfileName, ".reference-profile.json"},
           {pf::kReferenceSourceCacheName, ".reference-source-cache.json"},
           {pf::kReferenceListCacheName, ".reference-list-cache.json"},
           {pf::kReferenceProfileRunStateName, ".reference-profile-run-state.json"},
           {pf::kReferenceIdentityRunStateName, ".reference-identity-run-state.json"},
           {pf::kImportedFilesFolderName, ".reference-files"},
           {pf::kImportedFilesIndexName, ".files.json"},
           {pf::kOutlineStateName, ".state.md"},
           {pf::kWriteTempPrefix, ".fablewick-write-"},
           {pf::kDeletedStagePrefix, ".fablewick-deleted-"},
           {pf::kImportStagePrefix, ".fablewick-import-stage-"},
           {pf::kRenumberTempPrefix, ".fablewick-renumber-"},
           {pf::kRenameTempPrefix, ".fablewick-rename-"},
       }) {
    // Compared with the size, so that a name losing or gaining a byte (a stray NUL) fails too.
    EXPECT_EQ(std::string(c.name), std::string(c.bytes));
    // The expected name is added to the message because the rows share one assertion, whose line
    // number does not tell which row failed.
    EXPECT_EQ(c.name.size(), c.bytes.size()) << c.bytes;
  }
}

// Here the fixed part of the expected text is a literal rather than the prefix constant, so a
// builder that picks the wrong prefix or loses its suffix shows up even when the constants are
// right.
TEST(ProjectFiles, NamesWithAVariablePartKeepTheirStoredForm) {
  // The id has the shape the stage name parsers accept: 36 characters, lower-case hex digits in
  // groups of 8, 4, 4, 4 and 12 with dashes between them.
  const std::string id = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  // The id becomes a folder of its own under the publications folder, and the journal inside it
  // has the same fixed name for every id.
  EXPECT_EQ(pf::publication_journal_path(id),
            ".fablewick-recovery/file-publications/3f2504e0-4f89-41d3-9a0c-0305e82c3301/journal.json");
  // The argument lands in the middle of the name: "references" becomes "references-clear",
  // directly under the recovery root and apart from the recovery folder called "references".
  EXPECT_EQ(pf::clear_trash_folder("references"), ".fablewick-recovery/references-clear");
  EXPECT_EQ(pf::deleted_stage_name(id), ".fablewick-deleted-" + id);
  EXPECT_EQ(pf::import_stage_name(id), ".fablewick-import-stage-" + id);
  // The number is written in plain decimal without padding, so 0 gives "0" and 12 gives "12".
  EXPECT_EQ(pf::renumber_temp_name(0), ".fablewick-renumber-0.tmp");
  EXPECT_EQ(pf::renumber_temp_name(12), ".fablewick-renumber-12.tmp");
  // The id is copied as given, upper case included, and this name ends in ".tmp", unlike the
  // deleted and import stage names.
  EXPECT_EQ(pf::rename_temp_name("01HZX3K9QW8N4V2M7T5R6Y1B0C"), ".fablewick-rename-01HZX3K9QW8N4V2M7T5R6Y1B0C.tmp");
  EXPECT_EQ(pf::vector_rebuild_name("0123456789abcdef01234567"), "lancedb-rebuild-0123456789abcdef01234567");
  // The map folder may be nested and may hold spaces. Both the slash and the space pass through
  // unescaped, and the result starts at "worldviews" with no leading slash.
  EXPECT_EQ(pf::map_sidecar_path("Northern Realm/Coast"), "worldviews/Northern Realm/Coast/.map.json");
  EXPECT_EQ(pf::map_manifest_path("Northern Realm/Coast"), "worldviews/Northern Realm/Coast/.map.yaml");
}

using Parser = std::optional<std::string_view> (*)(std::string_view);

// The write prefix has no builder among the calls here, so its row joins the prefix and six
// characters by hand. That sample mixes lower case, upper case and digits to show that all three
// kinds are accepted.
TEST(ProjectFiles, EachParserTakesBackWhatItsBuilderMakes) {
  const std::string id = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  struct Case {
    const char* what;
    Parser parse;
    // The name is an owning string because the parser returns a view, which may point into its
    // argument. Held in the table, the name outlives the comparison below.
    std::string name;
    std::string_view part;
  };
  for (const Case& c : std::vector<Case>{
           {"write", pf::parse_write_temp_name, std::string(pf::kWriteTempPrefix) + "aZ09xY", "aZ09xY"},
           {"deleted", pf::parse_deleted_stage_name, pf::deleted_stage_name(id), id},
           {"import", pf::parse_import_stage_name, pf::import_stage_name(id), id},
           {"rebuild", pf::parse_vector_rebuild_name, pf::vector_rebuild_name("0123456789abcdef01234567"),
            "0123456789abcdef01234567"},
           // Another space's staging folder is recognised by its prefix alone.
           {"rebuild", pf::parse_vector_rebuild_name, "lancedb-rebuild-", ""},
       }) {
    std::optional<std::string_view> part = c.parse(c.name);
    // This stops the test before an empty optional is dereferenced. A present but empty part is a
    // success: "lancedb-rebuild-" must give "", which is not the same as no match.
    ASSERT_TRUE(part.has_value()) << c.what << ": " << c.name;
    EXPECT_EQ(*part, c.part) << c.what;
  }
}

// Most rows are wrong in one respect, so a refusal can be put down to that one rule. The whole
// name has to match: a folder in front or ".md" behind is enough to refuse it.
TEST(ProjectFiles, ParsersRefuseNamesOfAnotherForm) {
  const std::string id = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  struct Case {
    const char* what;
    Parser parse;
    // Several names are put together at run time from id or by the other kind's builder, so the
    // row must own its text.
    std::string name;
  };
  // The write rows keep the other conditions satisfied: "abc-de" has the right six characters but
  // holds a dash, and "abcd" followed by the two bytes of one accented letter is six bytes long,
  // so a check of length alone would let both through. Likewise id.substr(1) leaves 35 characters
  // of otherwise valid id, and the swapped prefixes carry a complete one.
  for (const Case& c : std::vector<Case>{
           {"write: five letters", pf::parse_write_temp_name, ".fablewick-write-abcde"},
           {"write: seven letters", pf::parse_write_temp_name, ".fablewick-write-abcdefg"},
           {"write: not a letter", pf::parse_write_temp_name, ".fablewick-write-abc-de"},
           {"write: not ASCII", pf::parse_write_temp_name, ".fablewick-write-abcd\xc3\xa9"},
           {"write: another prefix", pf::parse_write_temp_name, ".fablewick-wrote-abcdef"},
           {"write: in a folder", pf::parse_write_temp_name, "a/.fablewick-write-abcdef"},
           {"deleted: upper case", pf::parse_deleted_stage_name, ".fablewick-deleted-3F2504E0-4F89-41D3-9A0C-0305E82C3301"},
           {"deleted: short", pf::parse_deleted_stage_name, ".fablewick-deleted-" + id.substr(1)},
           {"deleted: a suffix", pf::parse_deleted_stage_name, ".fablewick-deleted-" + id + ".md"},
           {"deleted: bare prefix", pf::parse_deleted_stage_name, ".fablewick-deleted-"},
           {"deleted: import prefix", pf::parse_deleted_stage_name, pf::import_stage_name(id)},
           {"import: deleted prefix", pf::parse_import_stage_name, pf::deleted_stage_name(id)},
           {"import: no dashes", pf::parse_import_stage_name, ".fablewick-import-stage-3f2504e04f8941d39a0c0305e82c3301"},
           {"import: session folder", pf::parse_import_stage_name, "reference-import-" + id},
           {"rebuild: live store", pf::parse_vector_rebuild_name, "lancedb"},
           {"rebuild: previous store", pf::parse_vector_rebuild_name, "lancedb.previous"},
           {"rebuild: another prefix", pf::parse_vector_rebuild_name, "lancedb-rebuilt-0123"},
       }) {
    // The expectation does not stop the loop, so one run reports every row that is wrongly
    // accepted.
    EXPECT_FALSE(c.parse(c.name).has_value()) << c.what;
  }
}

}  // namespace
}  // namespace data
