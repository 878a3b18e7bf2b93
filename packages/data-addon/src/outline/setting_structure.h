// The organization action: how the documents of a setting section (characters, scene,
// worldview) are arranged in folders, as a folder list and a document list with a structure
// hash, one depth-first page of both enriched from the document files, and the assert that
// refuses when the arrangement changed since the caller read it. Writes nothing.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "decode/decode.h"
#include "json/value.h"
#include "base/shared_names.h"
#include "sqlite/sqlite.h"

namespace data::organization {

inline constexpr std::string_view kStructureInvalid = "setting_structure_invalid";
inline constexpr std::string_view kStructureTooLarge = "fablewick_agent.setting_structure_too_large";
inline constexpr std::string_view kStructureConflict = "fablewick_agent.setting_structure_conflict";
inline constexpr size_t kMaxFolders = 5000;
inline constexpr size_t kMaxDocuments = 10000;
inline constexpr uint64_t kMaxOffset = 15000;
inline constexpr uint64_t kMaxLimit = 100;

struct ReadInput {
  std::string section;
  std::string locale;
  static constexpr auto json_record() {
    return decode::struct_variant<ReadInput>("Action::Read", decode::field("section", &ReadInput::section),
                                             decode::field("locale", &ReadInput::locale));
  }
};
struct AssertInput {
  std::string section;
  std::string locale;
  std::string expected_structure_hash;
  static constexpr auto json_record() {
    return decode::struct_variant<AssertInput>("Action::Assert", decode::field("section", &AssertInput::section),
                                               decode::field("locale", &AssertInput::locale),
                                               decode::field("expectedStructureHash", &AssertInput::expected_structure_hash));
  }
};
struct PageInput {
  std::string section;
  std::string locale;
  std::optional<uint64_t> offset;
  std::optional<uint64_t> limit;
  static constexpr auto json_record() {
    return decode::struct_variant<PageInput>("Action::Page", decode::field("section", &PageInput::section),
                                             decode::field("locale", &PageInput::locale),
                                             decode::field("offset", &PageInput::offset).expect("u64"),
                                             decode::field("limit", &PageInput::limit).expect("u64"));
  }
};
struct HashInput {
  std::string section;
  std::string locale;
  static constexpr auto json_record() {
    return decode::struct_variant<HashInput>("Action::Hash", decode::field("section", &HashInput::section),
                                             decode::field("locale", &HashInput::locale));
  }
};

// The organization input decoder (by operation index: read, assert, page, hash).
decode::DecodeResult<std::any> decode_organization_input(size_t index, const json::Value* input);

struct Folder {
  std::string path;
  std::optional<std::string> parent_path;
  uint64_t order = 0;
};
struct Document {
  std::string document_id;
  std::string title;
  std::optional<std::string> folder_path;
  uint64_t order = 0;
};
struct SettingStructure {
  std::vector<Folder> folders;
  std::vector<Document> documents;
  std::string structure_hash;
};

// The section's document tree as the documents export gives it: folders as {"kind":
// "volume", "name", "items"}, documents as {"kind": "chapter", "chapter": {"id", "title",
// ...}}.
using ExportEntry = std::function<Result<json::Value>(sqlite::Connection& store, const std::string& root,
                                                      std::string_view section, std::string_view locale)>;

// The documents module's export of the section (its cached documents in manifest order).
Result<json::Value> document_export_entry(sqlite::Connection& store, const std::string& root, std::string_view section,
                                          std::string_view locale);

Result<SettingStructure> build_structure(const ExportEntry& export_entry, sqlite::Connection& store,
                                         const std::string& root, std::string_view section, std::string_view locale);
// Every folder followed by its whole content, depth first, siblings by their order.
Result<std::vector<json::Value>> flatten_structure(const SettingStructure& structure);

Result<json::Value> execute(const ExportEntry& export_entry, sqlite::Connection& store, const std::string& root,
                            size_t operation, const std::any& input);

}  // namespace data::organization
