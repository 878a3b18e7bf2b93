// YAML for SKILL.md front matter: libyaml events typed by our own rules (YAML 1.2 core
// schema for plain scalars; quoted scalars are strings) into an ordered JSON value, and
// the reverse through libyaml's emitter in block style. Anchors and aliases are refused,
// so a small front matter can never expand into a large value; repeated keys are refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace library::yaml {

// Exactly one document; nullopt for an empty stream, a second document or any error.
std::optional<fw::json::Value> parse_single_document(std::string_view text);

// Block-style text of a mapping, ending with a line feed; strings that would read back as
// another type are quoted. nullopt when the value cannot be written.
std::optional<std::string> write_block(const fw::json::Value& mapping);

}  // namespace library::yaml
