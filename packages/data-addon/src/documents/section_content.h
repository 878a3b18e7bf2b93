// Whether a section holds anything a user made, asked before the host offers to clear it:
// document files, non-empty asset folders, canvas content; the section's own bookkeeping
// files (manifest, document times, root markers) never count.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "decode/decode.h"
#include "json/value.h"

namespace data::document {

// The full paths of a directory's entries (links not followed) except the ignored names; a
// missing directory gives none. Failures: "local_data_io_failed".
Result<std::vector<std::string>> list_directory_entries(const std::string& directory,
                                                        const std::vector<std::string_view>& ignored);

// Whether one entry of a section folder counts as content ("_assets" only when it holds
// something besides ".DS_Store").
Result<bool> entry_counts_as_content(const std::string& entry);

// Whether the canvas file of "characters" or "scene" holds nodes, relationships or scenes.
Result<bool> section_has_clearable_content(const std::string& canvas_path, std::string_view section);

// hasClearableSectionContent for "chapters", "characters", "scene", "worldview" or "audio".
Result<bool> has_clearable_section_content(std::string_view project_root, std::string_view section);

// The hasClearableSectionContent input: {"section": name}, the name also as {name: null}.
enum class ClearableSection : uint8_t { Chapters, Characters, Scene, Worldview, Audio };
inline constexpr std::string_view kClearableSections[] = {"chapters", "characters", "scene", "worldview", "audio"};
decode::DecodeResult<ClearableSection> visit_clearable_section(std::string_view name);

struct HasClearableSectionContent {
  ClearableSection section = ClearableSection::Chapters;
};
decode::DecodeResult<HasClearableSectionContent> decode_clearable_section_input(const json::Value& input);
// {"section": name}, the name written as text whatever form it came in.
json::Value clearable_section_input_to_value(const HasClearableSectionContent& input);

}  // namespace data::document
