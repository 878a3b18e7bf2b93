// The value rules of the audio settings document: lenient normalisation of any stored JSON
// value into a well-formed document (never fails, only repairs), and the yes-or-no check
// that replace input must pass so that nothing stored needs repair on its next read.
#pragma once

#include <string_view>
#include <vector>

#include "audio_settings/document.h"

namespace library::audio_settings {

// A JSON string of at most max_units UTF-16 units, empty only when allowed, without
// characters U+0000-U+001F and U+007F-U+009F.
bool is_valid_text_value(const Value& value, bool allow_empty, size_t max_units);
bool is_valid_text(std::string_view text, bool allow_empty, size_t max_units);
bool is_locale_key(std::string_view text);
bool is_engine_id(std::string_view text);
bool is_valid_speech(std::string_view execution, double speed);

Settings normalize_settings(const Value& value);

bool is_valid_name_list(const std::vector<std::string>& list, bool accept_narrator);
bool is_valid_settings(const Settings& settings);

}  // namespace library::audio_settings
