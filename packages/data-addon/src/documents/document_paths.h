// documentPaths: project-relative paths resolved to typed targets, and targets described
// back as paths. Read-only: section documents are found in the section caches, folders and
// setting documents by their names alone, reference works, chapters and volumes through the
// reference work listing, audiobook scripts through the audio manifest. Plotline beats
// belong to an owner outside this build and are refused by name.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/data_error.h"
#include "base/shared_names.h"
#include "decode/decode.h"
#include "decode/kept.h"
#include "json/value.h"
#include "references/reference_works.h"
#include "request/source_action.h"
#include "sqlite/sqlite.h"
#include "session/source_operation.h"

namespace data {
struct ProjectContext;
}

namespace data::document_paths {

// A documentPaths describe target, tagged by "kind".
struct PathTarget {
  struct Document {
    std::string section, document_id;
    static constexpr auto json_record() {
      return decode::struct_variant<Document>("Target::Document", decode::field("section", &Document::section),
                                              decode::field("documentId", &Document::document_id));
    }
    bool operator==(const Document&) const = default;
  };
  struct Folder {
    std::string section, folder_path;
    static constexpr auto json_record() {
      return decode::struct_variant<Folder>("Target::Folder", decode::field("section", &Folder::section),
                                            decode::field("folderPath", &Folder::folder_path));
    }
    bool operator==(const Folder&) const = default;
  };
  struct PlotlineBeat {
    std::string beat_id;
    static constexpr auto json_record() {
      return decode::struct_variant<PlotlineBeat>("Target::PlotlineBeat", decode::field("beatId", &PlotlineBeat::beat_id));
    }
    bool operator==(const PlotlineBeat&) const = default;
  };
  struct AudioScript {
    std::string script_id;
    static constexpr auto json_record() {
      return decode::struct_variant<AudioScript>("Target::AudioScript", decode::field("scriptId", &AudioScript::script_id));
    }
    bool operator==(const AudioScript&) const = default;
  };
  struct Setting {
    std::string document_id;
    static constexpr auto json_record() {
      return decode::struct_variant<Setting>("Target::Setting", decode::field("documentId", &Setting::document_id));
    }
    bool operator==(const Setting&) const = default;
  };
  struct ReferenceWork {
    std::string source_work_id;
    static constexpr auto json_record() {
      return decode::struct_variant<ReferenceWork>("Target::ReferenceWork",
                                                   decode::field("sourceWorkId", &ReferenceWork::source_work_id));
    }
    bool operator==(const ReferenceWork&) const = default;
  };
  struct ReferenceChapter {
    std::string file_name;
    static constexpr auto json_record() {
      return decode::struct_variant<ReferenceChapter>("Target::ReferenceChapter",
                                                      decode::field("fileName", &ReferenceChapter::file_name));
    }
    bool operator==(const ReferenceChapter&) const = default;
  };
  struct ReferenceVolume {
    std::string volume_path;
    static constexpr auto json_record() {
      return decode::struct_variant<ReferenceVolume>("Target::ReferenceVolume",
                                                     decode::field("volumePath", &ReferenceVolume::volume_path));
    }
    bool operator==(const ReferenceVolume&) const = default;
  };
  std::variant<Document, Folder, PlotlineBeat, AudioScript, Setting, ReferenceWork, ReferenceChapter, ReferenceVolume>
      value;
  static constexpr std::string_view kKinds[] = {"document",      "folder",        "plotlineBeat",     "audioScript",
                                                "setting",       "referenceWork", "referenceChapter", "referenceVolume"};
  static constexpr auto json_union() { return decode::internally_tagged<PathTarget>("Target", "kind", kKinds); }
  bool operator==(const PathTarget&) const = default;
};
// The describe list, which must be a sequence, decoded (the field decoder of the input).
decode::Status decode_describe_field(const json::Value& value, decode::Kept<std::vector<PathTarget>>& out);

// The documentPaths input: the paths to resolve and the targets to describe.
struct DocumentPathsInput {
  std::vector<std::string> resolve;
  decode::Kept<std::vector<PathTarget>> describe{json::Value(json::Array{}), {}};
  static constexpr auto json_record() {
    using R = DocumentPathsInput;
    return decode::record<R>("Action", decode::field("resolve", &R::resolve).with_default(),
                             decode::field("describe", &R::describe).with(&decode_describe_field).with_default());
  }
};


// At least 3 bytes, ending in ".md" in any ASCII case.
bool has_markdown_extension(std::string_view text);

// What one request looks up on first need and reuses: the project root and its reference
// work listing. Without it, reference paths and targets cannot be answered.
struct LookupState {
  std::string project_root;
  std::optional<std::vector<references::ReferenceWork>> works;
  // The audiobook scripts whose files exist: (script id, project-relative path).
  std::optional<std::vector<std::pair<std::string, std::string>>> scripts;
  // The plotline configuration, read once per request.
  std::optional<json::Value> plotline;
};

// The target of a path; none when it names nothing known.
Result<std::optional<PathTarget>> resolve_path(sqlite::Connection& connection, std::string_view path,
                                                       LookupState* state = nullptr);
// The path of a target; none when it names nothing known.
Result<std::optional<std::string>> describe_target(sqlite::Connection& connection, const PathTarget& target,
                                                   LookupState* state = nullptr);

json::Value target_to_value(const PathTarget& target);

Result<json::Value> execute(sqlite::Connection& connection, const DocumentPathsInput& input,
                            const std::string& project_root = {});

// The operation as this module serves it: its plan rules, input decoder and handlers.
extern const source::SourceOperation kSourceOperation;

}  // namespace data::document_paths
