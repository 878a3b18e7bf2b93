// The source operations of the document reader and the section manifests: readDocument,
// readDocumentSource, documentInspect, documents, hasClearableSectionContent and manifest,
// installed into the source handler slots.
#pragma once

#include "session/source_operation_rules.h"

namespace data::source {

// The plan rules of the operations above: documents works on the store and may share a read;
// the three document reads may run under shared read without it; manifest flattens on its
// input alone; documentInspect inspects its texts alone.
extern const OperationRules kDocumentsRules;
extern const OperationRules kHasClearableSectionContentRules;
extern const OperationRules kReadDocumentRules;
extern const OperationRules kReadDocumentSourceRules;
extern const OperationRules kManifestRules;
extern const OperationRules kDocumentInspectRules;

// Registers the second-level decoders of documents and manifest and fills the handler slots
// of the operations above (slots already filled are left as they are).
void install_documents_route();

}  // namespace data::source
