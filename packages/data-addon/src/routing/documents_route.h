// The source operations of the document reader and the section manifests: readDocument,
// readDocumentSource, documentInspect, documents, hasClearableSectionContent and manifest,
// installed into the source handler slots.
#pragma once

namespace data::source {

// Registers the second-level decoders of documents and manifest and fills the handler slots
// of the operations above (slots already filled are left as they are).
void install_documents_route();

}  // namespace data::source
