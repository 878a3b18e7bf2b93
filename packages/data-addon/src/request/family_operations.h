// The operation names, in family order, of the project, session and vector families. A
// family whose decoder is not registered is still checked against its list at decoding: an
// operation outside it is refused as an unknown variant (and a position number beyond it as
// an index out of range) before any scope is looked at, as the family's own decoder would.
// The session store's decoder reads its names from here too.
#pragma once

#include <span>
#include <string_view>

namespace data::request {

inline constexpr std::string_view kProjectOperations[] = {
    "stats",          "timelineQuery",        "chapterEvidence",      "chapterSyncPlan",   "chapterSyncCommit",
    "chapterSyncAll", "chapterIndexCoverage", "syncAuthorEvidence",   "evidenceRetrieve",  "evidenceChunks",
    "evidenceVectorPlan", "evidenceVectorCommit", "factsQuery",       "factsChapterState", "factsRecord",
    "factsEnd",       "factsDeprecate",       "factsEdit",            "factsRevert",       "knowledgeTopicRename",
    "knowledgeTopicMerge", "graphQuery",      "graphUpsert",          "digestQuery",       "conflictQuery",
    "conflictResolve", "conflictDismiss"};

inline constexpr std::string_view kSessionOperations[] = {
    "create",         "list",            "digests",          "read",             "recoverRead",
    "memoryRead",     "update",          "bindTab",          "deleteMany",       "composerSave",
    "composerDelete", "continuationRead", "turnBegin",       "pausedTurnsRead",  "turnClosePaused",
    "turnCheckpoint", "turnPause",       "turnResume",       "turnFinish",       "runCheckpointRead",
    "runRelease",     "sdkRead",         "sdkWrite",         "forkSourceRead",   "forkPublish",
    "healthInspect"};

inline constexpr std::string_view kVectorOperations[] = {
    "initialize",           "optimize",                 "upsertChunks",           "searchSimilarChunks",
    "listChunks",           "commitReferenceWindows",   "finalizeReferenceWindows", "inspectReferenceWindows",
    "planReferenceWindows", "deleteMatchingChunks",     "deleteReferenceChapters"};

static_assert(std::size(kProjectOperations) == 27 && std::size(kSessionOperations) == 26 &&
              std::size(kVectorOperations) == 11);

}  // namespace data::request
