// The source operations of the document reader and the section manifests: readDocument,
// readDocumentSource, documentInspect, documents, hasClearableSectionContent and manifest,
// described here for the routing's list.
#pragma once

#include "session/source_operation.h"

namespace data::source {

// The operations above: documents works on the store and may share a read; the three
// document reads may run under shared read without it; manifest flattens on its input alone;
// documentInspect inspects its texts alone (through the inspection the route installs).
extern const SourceOperation kDocumentsOperation;
extern const SourceOperation kHasClearableSectionContentOperation;
extern const SourceOperation kReadDocumentOperation;
extern const SourceOperation kReadDocumentSourceOperation;
extern const SourceOperation kManifestOperation;
extern const SourceOperation kDocumentInspectOperation;

// Fills the inspection of one document text when it is empty.
void install_documents_route();

}  // namespace data::source
