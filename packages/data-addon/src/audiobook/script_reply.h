// The identified script reply written straight into its text. A long script's reply is
// several times the script (each block with its id and fingerprints); a tree of it costs more
// to build, write and free than the rest of the read. The text is the one the tree of
// summarize_speech_parts gives when written compact, byte for byte: callers parse its keys.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "audiobook/script_prints.h"
#include "audiobook/script_store.h"
#include "audiobook/script_text.h"

namespace data::audio {

// The compact text of summarize_speech_parts(summary, text, blocks) with its "contentHash"
// replaced by the tagged hash of `stored_text` (the script file as read), after `head`.
std::string write_identified_reply(const Summary& summary, std::string_view text, std::string_view stored_text,
                                   const std::vector<Block>& blocks, std::string_view head = {});
// The same with the fingerprints of the script already taken: `prints` are those of `blocks`
// (their speech parts) and of the script file (the "contentHash").
std::string write_identified_reply(const Summary& summary, std::string_view text, const std::vector<Block>& blocks,
                                   const ScriptPrints& prints, std::string_view head = {});

}  // namespace data::audio
