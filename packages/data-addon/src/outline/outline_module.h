// What the outline module serves of the source family: the descriptors of organization,
// outlineStructure and chapterOrganization, read by the routing, which owns the slots.
#pragma once

#include <string>

#include "base/data_error.h"
#include "json/value.h"
#include "base/shared_names.h"
#include "outline/chapter_listing.h"
#include "request/source_action.h"
#include "session/source_operation.h"

namespace data {
struct ProjectContext;
}

namespace data::outline {

// The three operations as this module serves them: their plan rules, input decoders and
// handlers. organization works on the store; outlineStructure parses volumes from its input
// alone, saves with the store and reads and locates without it; chapterOrganization moves on
// its input alone and lists without the store (through the routing's chapter listing, which
// chapter_organization::read_chapters fills). Their decoders and handlers are put back whenever the
// table is installed.
extern const source::SourceOperation kOrganizationOperation;
extern const source::SourceOperation kOutlineStructureOperation;
extern const source::SourceOperation kChapterOrganizationOperation;

}  // namespace data::outline
