// The voice catalog "audiobooks/.voices/index.json": the voice records of a project and the
// bindings of script roles and characters to them. Every read rebuilds the library in its
// normal form (invalid records and bindings dropped, members in canonical order) and, when
// the stored file differs, keeps its bytes under the recovery folder and rewrites it. The
// audio clear empties the bindings; the clearable-content check asks whether any exist.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/data_error.h"
#include "base/project_files.h"
#include "json/value.h"
#include "publication/publication.h"
#include "session/source_operation_rules.h"

namespace data::voice {

inline constexpr std::string_view kCatalogFile = project_files::kVoiceCatalogFile;
inline constexpr uint64_t kCatalogByteLimit = 33'554'432;

// Value checks; an absent member counts as null.
std::optional<std::string> bounded_text(const json::Value* value, size_t minimum, size_t maximum, bool trim);
std::optional<std::string> valid_uuid_text(const json::Value* value);
std::optional<std::string> valid_sha256_text(const json::Value* value);
std::optional<int64_t> integer_in_range(const json::Value* value, double minimum, double maximum);
std::optional<std::string> valid_web_url(const json::Value* value);

std::optional<json::Value> normalize_voice(const json::Value& record);
json::Value normalize_voice_catalog(const json::Value& value);

struct CatalogRead {
  json::Value library;
  std::optional<std::string> bytes;  // what the file holds now; none without a file
};
Result<CatalogRead> read_voice_catalog(std::string_view root);
Result<std::string> serialize_voice_catalog(const json::Value& library);
Result<void> write_voice_catalog(std::string_view root, const std::optional<std::string>& read_before,
                                 const json::Value& library, publication::Publication& pub);
Result<bool> catalog_value_has_bindings(const json::Value& value);
Result<bool> voice_catalog_has_bindings(std::string_view root);
Result<void> clear_voice_bindings(std::string_view root, publication::Publication& pub);

// How the router plans the voice operation (describe and copy need no project).
extern const source::OperationRules kSourceRules;

}  // namespace data::voice
