// The 48 operation names of the source family. Their order is the declaration order of the
// source Action: hosts may send the position instead of the name, and refusals list the
// names in this order, so the table must never be reordered.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "decode/decode.h"

namespace data::source {

enum class Operation : uint8_t {
  Audio, Voice, Custom, CustomHistory, PlotlineBody, Plotline, Search, Organization, OutlineStructure, Scanner,
  Documents, DocumentEdit, ChapterOrganization, DocumentStructure, DocumentDelete, HasClearableSectionContent,
  DocumentHistory, Mentions, DocumentPaths, ReadDocument, ReadReferenceDocument, ResolveReferenceWork,
  ReadBeatDescription, Format, Manifest, FileMutation, Scene, Character, Canvas, Worldview, ReferenceCache,
  ReferenceSourceIndex, ReferenceMutation, ReferenceIdentities, ReferenceRun, ReferenceList, ReferenceCleaning,
  ReferenceRepair, ReferenceWork, ReferenceUsage, ReferenceCatalog, ReferenceImport, ReferencePreparation,
  ReferenceProfile, ProjectHealth, DocumentInspect, Watch, ReadDocumentSource,
};

inline constexpr size_t kOperationCount = 48;

inline constexpr std::array<std::string_view, kOperationCount> kOperationNames = {
    "audio",          "voice",
    "custom",         "customHistory",
    "plotlineBody",   "plotline",
    "search",         "organization",
    "outlineStructure", "scanner",
    "documents",      "documentEdit",
    "chapterOrganization", "documentStructure",
    "documentDelete", "hasClearableSectionContent",
    "documentHistory", "mentions",
    "documentPaths",  "readDocument",
    "readReferenceDocument", "resolveReferenceWork",
    "readBeatDescription", "format",
    "manifest",       "fileMutation",
    "scene",          "character",
    "canvas",         "worldview",
    "referenceCache", "referenceSourceIndex",
    "referenceMutation", "referenceIdentities",
    "referenceRun",   "referenceList",
    "referenceCleaning", "referenceRepair",
    "referenceWork",  "referenceUsage",
    "referenceCatalog", "referenceImport",
    "referencePreparation", "referenceProfile",
    "projectHealth",  "documentInspect",
    "watch",          "readDocumentSource",
};

constexpr std::string_view operation_name(Operation op) { return kOperationNames[static_cast<size_t>(op)]; }

// The index of a name given as text; whole, case-sensitive match. Anything else is
// "unknown variant `<name>`, expected one of `audio`, ..., `readDocumentSource`".
decode::DecodeResult<size_t> visit_source_operation(std::string_view name);
// The same for a name handed over as raw bytes; an unmatched name is quoted with one U+FFFD
// for each byte of a sequence that is not well-formed UTF-8, a truncated one included.
decode::DecodeResult<size_t> visit_source_operation_bytes(std::span<const uint8_t> bytes);

}  // namespace data::source
