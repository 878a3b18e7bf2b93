// What the outline module serves of the source family: the handlers of outlineStructure
// and chapterOrganization move, handed to the routing, which owns the slots.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/data_error.h"
#include "json/value.h"
#include "base/shared_names.h"
#include "outline/chapter_listing.h"
#include "request/source_action.h"
#include "session/source_operation_rules.h"

namespace data {
struct ProjectContext;
}

namespace data::outline {

struct SourceSlots {
  source::Operation operation;
  std::function<Result<json::Value>(const source::SourceAction&)> plain;
  std::function<Result<json::Value>(const std::string& root, const source::SourceAction&)> without_store;
  std::function<Result<json::Value>(ProjectContext&, const source::SourceAction&)> with_store;
};

struct OutlineModule {
  std::vector<SourceSlots> slots;  // one entry per operation
  source::ReadChapters read_chapters;
};

// The plan rules of the three operations: organization works on the store; outlineStructure
// parses volumes from its input alone, saves with the store and reads and locates without it;
// chapterOrganization moves on its input alone and lists without the store.
extern const source::OperationRules kOrganizationRules;
extern const source::OperationRules kOutlineStructureRules;
extern const source::OperationRules kChapterOrganizationRules;

// Registers the module's input decoders and returns its handlers.
OutlineModule install_outline_module();

}  // namespace data::outline
