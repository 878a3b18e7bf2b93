// The text form of a manuscript document as the file mutations write it: a front-matter
// block of the known fields in a fixed order, the title heading and the body. Keys the writer
// does not know (a writer's own "pov: first") are carried over from the text being rewritten,
// after the known ones, so a save never drops them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "json/value.h"

namespace data::file_mutation {

inline constexpr std::string_view kFieldIdentityMismatch = "document_field_identity_mismatch";

// "---", one line per known field, the kept entries of `rewritten` (below), "---", "\n\n# ",
// title, "\n\n", body, "\n". Fails only with "document_field_identity_mismatch" when "id" is
// not a non-empty string.
//
// `rewritten` is the text the document had, empty for a new document. The entries of its
// front matter under keys the writer does not know follow the known lines in their order: as
// the lines they were written with when those read back as the same values, else as their
// JSON form; an entry that neither form reads back (none seen so far) is left out.
Result<std::string> write_front_matter_fields(const json::Value& fields, std::string_view title,
                                              std::string_view body, std::string_view rewritten = {});

// The string elements of fields[key] as single-quoted scalars; none when the key is absent,
// not an array or an empty array.
std::optional<std::vector<std::string>> quoted_string_list(const json::Value& fields, std::string_view key);

// A float with four decimals, trailing zeros and then a trailing point removed, negative
// zero written 0 (the pin coordinates).
std::string format_pin_coordinate(double value);

}  // namespace data::file_mutation
