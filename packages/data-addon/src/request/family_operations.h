// The operation names, in family order, of the command families whose decoders are not part
// of this build (project, session, vector). Their actions are still checked at decoding: an
// operation outside the list is refused as an unknown variant (and a position number beyond
// it as an index out of range) before any scope is looked at, as the family's own decoder
// would refuse it.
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
