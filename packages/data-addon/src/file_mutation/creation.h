// The operations that add a document file to a section: createDocument, copyDocument and
// restoreDocument. Each places the file in one publication, renumbers the chapters when the
// section is "chapters", refreshes the section cache and reads the document back, with every
// database change in one transaction bound to that publication.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "base/data_error.h"
#include "file_mutation/input.h"
#include "json/value.h"
#include "session/project_context.h"

namespace data::file_mutation {

Result<json::Value> create_document(ProjectContext& context, const std::string& root, const CreateDocumentInput& input);
Result<json::Value> copy_document(ProjectContext& context, const std::string& root, const CopyDocumentInput& input);
Result<json::Value> restore_document(ProjectContext& context, const std::string& root,
                                     const RestoreDocumentInput& input);

// The default title followed by the next free number among `titles` (trimmed): bare default
// titles count as 1 each, numbered ones contribute their number.
std::string numbered_default_title(std::string_view default_title, const std::vector<std::string>& titles);

// The "color" of every canvas node whose colour is a string, in node order.
std::vector<std::string> canvas_node_colors(const json::Value& nodes);

// A palette colour not among `used` (trimmed, compared in lower case), picked at random; any
// palette colour when all are used; "color_palette_empty" for an empty palette.
Result<std::string> pick_palette_color(const std::vector<std::string>& palette, const std::vector<std::string>& used,
                                       std::mt19937& random);

}  // namespace data::file_mutation
