// Placing a new document file in a section: its file name (free in its folder), its place in
// the section manifest, for a chapter its number label, and the create-only write of the file,
// all staged in the caller's publication. Other chapters, the database and the caches are the
// caller's to update afterwards.
#pragma once

#include <optional>
#include <string>

#include "base/data_error.h"
#include "file_mutation/manifest_tree.h"
#include "json/value.h"
#include "publication/publication.h"

namespace data::file_mutation {

// A document being brought back rather than created.
struct RestoreSource {
  std::optional<double> sort_order;   // wanted position among all documents of the section
  std::optional<std::string> file_name;
  std::string raw_markdown;           // written byte for byte when file_name is given
};

struct PlacementRequest {
  std::string root, section, title;
  std::optional<std::string> folder_path;
  std::string body;
  json::Value front_matter;  // completed in place ("id", "number")
  std::optional<RestoreSource> restore;
  std::string locale;
};

// {"filename", "relativePath", "frontmatter", "publishedHash"}.
Result<json::Value> place_document_file(PlacementRequest& request, publication::Publication& publication);

// Documents brought back under their recorded file names, many in a row: the section manifest
// is checked and read once, each document placed as place_document_file would place it after
// the ones before, and the manifest staged once at the end. Until `finish` the manifest on disk
// does not list the placed files.
class RestoredPlacement {
 public:
  static Result<RestoredPlacement> begin(const std::string& root, const std::string& section,
                                         const std::string& locale);
  // The request names this placement's root, section and locale and a restore with its file name.
  Result<json::Value> place(PlacementRequest& request, publication::Publication& publication);
  Result<void> finish(publication::Publication& publication);

 private:
  std::string root_, section_, locale_;
  Tree before_, tree_;
};

// Stages the creation of every missing folder above `path` (an absolute file path).
Result<void> ensure_parent_folders(const std::string& path, publication::Publication& publication);

}  // namespace data::file_mutation
