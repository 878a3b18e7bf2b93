// The second-level operation names of the source operations that carry one, in each owner's
// declaration order: hosts may send a position instead of a name, and refusals list the
// names in this order. The request decoder frames second-level actions with these lists
// before any owner has installed its decoder, so they live in this tier; the owner modules
// read their names from here (the format module's list, a tier below, is its own), so a
// name is written once. The "Optional" lists name the operations that may come without
// "input".
#pragma once

#include <span>
#include <string_view>

#include "formats/format_actions.h"
#include "request/source_operations.h"

namespace data::source::names {

// A name's place in the array is the number a host may send and the index handed to the owner's
// decoder, so "assets" is 0, "list" is 6 and "reorder" is 16. Add new names at the end: one put
// before "list" would make a stored 6 mean something else. A dropped comma also shifts positions,
// since adjacent literals join: "title" "expand" becomes the single name "titleexpand". The
// internal forms inspectManifest and inspectRegistry stay out of this list, because a name listed
// here could be asked for by a request.
inline constexpr std::string_view kAudio[] = {
    "assets", "clear",   "prepareMutation", "commitMutation", "title",  "expand",
    "list",   "read",    "readIdentified",  "save",           "rename", "setSource",
    "create", "convert", "prepareDelete",   "delete",         "reorder"};
// These are names, not positions, so the order here carries no meaning. Each must repeat an entry
// of kAudio letter for letter; a misspelt one still compiles but no longer marks the intended
// operation.
inline constexpr std::string_view kAudioOptional[] = {"clear", "list"};
inline constexpr std::string_view kVoice[] = {"readSnapshot", "readReference", "describe",
                                              "copy",         "publish",       "bindings"};
inline constexpr std::string_view kVoiceOptional[] = {"readSnapshot"};
// Trash work is split over two first-level operations: "prepareTrash" is position 8 here, while
// "finishTrash" is position 2 of kCustomHistory. Moving a name between the two lists changes the
// operation a host must send it under.
inline constexpr std::string_view kCustom[] = {"list",   "read",    "save",         "createFolder", "createFile",
                                               "rename", "reorder", "deletionHash", "prepareTrash"};
inline constexpr std::string_view kCustomHistory[] = {"mutate", "replay", "finishTrash"};
inline constexpr std::string_view kPlotlineBody[] = {"allHaveText", "read", "prepareSave", "save"};
// Only "allHaveText" may omit its input; "read", "prepareSave" and "save" of the same operation
// must carry one.
inline constexpr std::string_view kPlotlineBodyOptional[] = {"allHaveText"};
inline constexpr std::string_view kPlotline[] = {"parse", "read", "inspectSelection", "prepareMutation", "mutate"};
inline constexpr std::string_view kSearch[] = {"search", "replace"};
inline constexpr std::string_view kOrganization[] = {"read", "assert", "page", "hash"};
// Framed under Operation::OutlineStructure, whose first-level name is "outlineStructure"; the
// shorter name of this list is never sent.
inline constexpr std::string_view kOutline[] = {"read", "save", "historyAssert", "locate", "parseVolumes"};
// These names are looked up one level deeper than the others: the operation's input is a
// ScannerRequest holding "locale" and "action", and it is that "action" which carries a name from
// here.
inline constexpr std::string_view kScanner[] = {"indexJob",      "list",      "get",        "remove",        "coverage",
                                                "rebuildSearch", "reconcile", "syncInline", "syncIdentities"};
inline constexpr std::string_view kDocuments[] = {
    "export", "list", "get", "readSource", "lookup", "checkpointIdentities", "imageTargets"};
inline constexpr std::string_view kChapterOrganization[] = {"read", "page", "move"};
inline constexpr std::string_view kDocumentStructure[] = {"reorder",      "moveDocument",      "createFolder",
                                                          "renameFolder", "deleteEmptyFolder", "validateMaps"};
inline constexpr std::string_view kDocumentDelete[] = {"clearSection", "inspect", "prepare", "finish"};
// Names are unique only within one list. "prepareDelete" is position 1 here, 14 in kAudio and 11
// in kReferenceWork, so neither a name nor a position means anything without its first-level
// operation.
inline constexpr std::string_view kDocumentHistory[] = {"verifyDeleteSource", "prepareDelete", "finishDelete",
                                                        "compensateDelete", "restore"};
inline constexpr std::string_view kMentions[] = {"backlinks", "candidates", "chapterCharacters"};
// "backlinks" is left out, so it is the one mentions operation that has to come with an input.
inline constexpr std::string_view kMentionsOptional[] = {"candidates", "chapterCharacters"};
inline constexpr std::string_view kManifest[] = {"readReconciled", "loadAndReconcile", "write",
                                                 "listDamage",     "flatten",          "reconcileAndWrite"};
// The internal form inspectManuscripts is absent on purpose: the project snapshot builds it in
// code with NestedAction::kInternal as its index, and it has no position here. The positions run
// from 0 for "inspectSettingsInitialization" to 17 for "writeDocument".
inline constexpr std::string_view kFileMutation[] = {"inspectSettingsInitialization",
                                                     "initializeSettings",
                                                     "readSettings",
                                                     "saveSettings",
                                                     "readTimes",
                                                     "saveCreatedAt",
                                                     "normalizeFilenames",
                                                     "syncTimes",
                                                     "ensureSection",
                                                     "createMissingProjectFile",
                                                     "readSource",
                                                     "createDocument",
                                                     "copyDocument",
                                                     "patchChapterMeta",
                                                     "saveFields",
                                                     "saveDocument",
                                                     "restoreDocument",
                                                     "writeDocument"};
// A scene canvas read has no entry, because it is sent as a null input and named by kSceneRead.
// Position 0 is therefore "write", unlike kCharacter and kCanvas, where 0 is "read".
inline constexpr std::string_view kScene[] = {"write"};
inline constexpr std::string_view kCharacter[] = {"read", "write"};
inline constexpr std::string_view kCharacterOptional[] = {"read"};
// "read" needs an input here, although the character and worldview operations accept theirs
// without one: the canvas row in kNestedFrames has an empty optional list.
inline constexpr std::string_view kCanvas[] = {"read", "updateCharacter", "saveScene", "updateScene"};
inline constexpr std::string_view kWorldview[] = {
    "read",        "assert",        "init",     "clear",           "mutate",
    "serviceRead", "serviceUpdate", "recreate", "listQuarantines", "installAsset"};
// "serviceRead" is a separate operation from "read" and is not covered by this list. "clear" needs
// an input here too, while the audio "clear" does not.
inline constexpr std::string_view kWorldviewOptional[] = {"read", "assert", "init"};
inline constexpr std::string_view kReferenceCache[] = {"prepareChapter", "readSelection", "writeSelection",
                                                       "deleteSelection"};
inline constexpr std::string_view kReferenceSourceIndex[] = {"replaceIdentities", "publishChapters", "hydrateIdentity",
                                                             "prepareDocuments"};
inline constexpr std::string_view kReferenceMutation[] = {
    "clear",  "replaceChapters", "split",        "create",       "save",
    "delete", "duplicate",       "createVolume", "renameVolume", "deleteVolume"};
// The twelve names take positions 0 to 11. "clear" (8) and "clearCheckpoint" (10) are different
// operations with "write" between them.
inline constexpr std::string_view kReferenceIdentities[] = {"read",   "list",   "snapshot",        "summaries",
                                                            "create", "update", "merge",           "delete",
                                                            "clear",  "write",  "clearCheckpoint", "edits"};
// "commit" and "release" also occur in kReferenceProfile, at 3 and 4 instead of 1 and 2, so
// positions cannot be carried over from one list to the other.
inline constexpr std::string_view kReferenceRun[] = {"read", "commit", "release"};
inline constexpr std::string_view kReferenceList[] = {"workspace", "sourceWorks", "workMeta"};
inline constexpr std::string_view kReferenceCleaning[] = {"plan", "applyRemoval", "commitReceipt"};
inline constexpr std::string_view kReferenceRepair[] = {"scan", "applyFixes"};
inline constexpr std::string_view kReferenceWork[] = {
    "identityWork", "identitySource", "validateRoot", "managementSnapshot", "readChapter", "resolveLocation",
    "resolvePaths", "create",         "rename",       "prepareClearWorks",  "clearWorks",  "prepareDelete",
    "delete"};
inline constexpr std::string_view kReferenceUsage[] = {"add", "settle", "preparation", "writePause"};
inline constexpr std::string_view kReferenceCatalog[] = {"recordDownload", "normalizeEntries",  "read",
                                                         "write",          "normalizeOrder",    "refresh",
                                                         "make",           "preserveDownloads", "mergePages"};
inline constexpr std::string_view kReferenceImport[] = {
    "begin", "append", "finish", "read", "snapshot", "readFile", "readManuscript", "writeParsed", "discard"};
inline constexpr std::string_view kReferencePreparation[] = {"vectorGate", "workIds", "status", "evidenceSource"};
inline constexpr std::string_view kReferenceProfile[] = {"read",      "status",      "archive", "commit", "release",
                                                         "saveCards", "saveCompose", "publish", "clear"};
// A single name still gets an array, so that the row in kNestedFrames can view it as a span and
// frame it like the longer lists; its only valid position is 0.
inline constexpr std::string_view kProjectHealth[] = {"inspect"};
inline constexpr std::string_view kWatch[] = {"fileChanged", "fileRemoved"};

}  // namespace data::source::names

namespace data::source {

// The framing of one operation's second-level action: its names, those that may come
// without "input", and whether {name: {}} also names the operation.
struct NestedFrame {
  // The key to find a row by. A row's place is not the operation's number: record operations have
  // no row, so DocumentEdit (11) is skipped and row 11 holds ChapterOrganization, which is
  // operation 12. A default-built frame also says Audio, so tell a missing frame by its empty
  // `operations`, not by this field.
  Operation operation = Operation::Audio;
  // A view, not a copy: it must point at storage that lasts as long as the program, as the
  // constexpr arrays above do. Its length is taken from the array, so a name added there needs no
  // count changed here.
  std::span<const std::string_view> operations;
  // A subset of `operations`, by name. Empty means that every operation of the row must come with
  // "input"; such rows write {} because C++ has no zero-length arrays to name instead.
  std::span<const std::string_view> input_optional;
  // When true, {"readTimes": {}} is accepted as naming "readTimes", beside the usual {"operation":
  // "readTimes", ...}. Set for FileMutation, ReferenceSourceIndex and ReferenceMutation; the other
  // rows leave it false.
  bool name_from_empty_object = false;
};

// One row per operation that carries a second-level action (the scanner's sits inside its
// Request), in the order of the operations.
inline constexpr NestedFrame kNestedFrames[] = {
    {Operation::Audio, names::kAudio, names::kAudioOptional, false},
    {Operation::Voice, names::kVoice, names::kVoiceOptional, false},
    {Operation::Custom, names::kCustom, {}, false},
    {Operation::CustomHistory, names::kCustomHistory, {}, false},
    {Operation::PlotlineBody, names::kPlotlineBody, names::kPlotlineBodyOptional, false},
    {Operation::Plotline, names::kPlotline, {}, false},
    {Operation::Search, names::kSearch, {}, false},
    {Operation::Organization, names::kOrganization, {}, false},
    {Operation::OutlineStructure, names::kOutline, {}, false},
    {Operation::Scanner, names::kScanner, {}, false},
    {Operation::Documents, names::kDocuments, {}, false},
    {Operation::ChapterOrganization, names::kChapterOrganization, {}, false},
    {Operation::DocumentStructure, names::kDocumentStructure, {}, false},
    {Operation::DocumentDelete, names::kDocumentDelete, {}, false},
    {Operation::DocumentHistory, names::kDocumentHistory, {}, false},
    {Operation::Mentions, names::kMentions, names::kMentionsOptional, false},
    {Operation::Format, web_source::kFormatOperations, {}, false},
    {Operation::Manifest, names::kManifest, {}, false},
    {Operation::FileMutation, names::kFileMutation, {}, true},
    {Operation::Scene, names::kScene, {}, false},
    {Operation::Character, names::kCharacter, names::kCharacterOptional, false},
    {Operation::Canvas, names::kCanvas, {}, false},
    {Operation::Worldview, names::kWorldview, names::kWorldviewOptional, false},
    {Operation::ReferenceCache, names::kReferenceCache, {}, false},
    {Operation::ReferenceSourceIndex, names::kReferenceSourceIndex, {}, true},
    {Operation::ReferenceMutation, names::kReferenceMutation, {}, true},
    {Operation::ReferenceIdentities, names::kReferenceIdentities, {}, false},
    {Operation::ReferenceRun, names::kReferenceRun, {}, false},
    {Operation::ReferenceList, names::kReferenceList, {}, false},
    {Operation::ReferenceCleaning, names::kReferenceCleaning, {}, false},
    {Operation::ReferenceRepair, names::kReferenceRepair, {}, false},
    {Operation::ReferenceWork, names::kReferenceWork, {}, false},
    {Operation::ReferenceUsage, names::kReferenceUsage, {}, false},
    {Operation::ReferenceCatalog, names::kReferenceCatalog, {}, false},
    {Operation::ReferenceImport, names::kReferenceImport, {}, false},
    {Operation::ReferencePreparation, names::kReferencePreparation, {}, false},
    {Operation::ReferenceProfile, names::kReferenceProfile, {}, false},
    {Operation::ProjectHealth, names::kProjectHealth, {}, false},
    {Operation::Watch, names::kWatch, {}, false},
};

}  // namespace data::source
