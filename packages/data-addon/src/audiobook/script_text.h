// The text side of audiobook scripts: blocks parsed from script text and rendered back,
// titles, block fingerprints and the cutting of block texts into speech parts. Pure text
// functions: they touch no file, keep no state beyond the compiled patterns, and never fail
// (a pattern that hits its match limit counts as no match).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "base/shared_names.h"
#include "json/value.h"

namespace data::audio {

struct Block {
  std::string id;
  std::string type;
  std::optional<std::string> character;
  std::vector<std::string> effects;
  std::string text;
  bool operator==(const Block&) const = default;
};

// {"id", "type", "character" (null when absent), "effects" (left out when empty), "text"}.
json::Value block_to_json(const Block& block);

// Trim with the one trim set of the subsystem (U+FEFF included, U+0085 not).
std::string_view trim(std::string_view text);
// Every run of white space or U+FEFF replaced by one space.
std::string collapse_white_space(std::string_view text);
size_t utf16_length(std::string_view text);

std::string role_key(std::string_view text);
std::string strip_front_matter(std::string_view text);
std::vector<Block> parse_script_blocks(std::string_view text);

// parse_script_blocks with where each block begins, so that the parse of an edited script can
// be taken from the parse before the edit for the lines the edit left as they were.
struct ScriptParse {
  std::vector<Block> blocks;
  // In the tagged layout: where the line that began each block begins in the text, and whether
  // it is a role line (a block begun by a role line takes nothing from the lines before it).
  std::vector<size_t> starts;
  std::vector<bool> begun_by_role;
  size_t body = 0;  // where the text past its front matter begins
  bool tagged = false;
};
ScriptParse parse_script(std::string_view text);
// The parse of `text` taken from `before`, the parse of `before_text` (its blocks' ids as
// they may have been given since): the blocks of the lines before the last role line that
// the edit left in place and of those from the first role line after it are taken over, the
// lines between parsed. Exactly parse_script(text) but for the ids of the blocks taken over;
// none when that cannot be told (another layout, another front matter).
// With `splice`, it receives which blocks were taken over as they were: blocks [0, head) are
// blocks [0, head) of `before`, and blocks [tail, end) are blocks [before_tail, end) of it.
struct ScriptSplice {
  size_t head = 0;
  size_t tail = 0;
  size_t before_tail = 0;
};
std::optional<ScriptParse> reparse_script(std::string_view text, std::string_view before_text, ScriptParse&& before,
                                          ScriptSplice* splice = nullptr);
std::string render_script_text(std::string_view title, const std::vector<Block>& blocks);
// The same with where each block's line ends in the text (one a block).
std::string render_script_text(std::string_view title, const std::vector<Block>& blocks, std::vector<size_t>& ends);
// The same taken from `before`, the rendering under the same title of the blocks a splice took
// from (`before_ends` its ends): the lines of the blocks taken over are copied, the others
// written. A block's line follows from its content alone.
std::string rerender_script_text(std::string_view title, const std::vector<Block>& blocks, std::string_view before,
                                 const std::vector<size_t>& before_ends, const ScriptSplice& splice,
                                 std::vector<size_t>& ends);
std::optional<std::string> script_title(std::string_view text, size_t max_length);
Block make_block(std::string type, std::optional<std::string> character, std::string_view text);
Result<std::string> unique_script_title(const std::vector<std::string>& existing, std::optional<std::string_view> name,
                                        std::optional<std::string_view> kept);

// The content fingerprint of a block: sha256 hex of {"type","character","text"} compact.
std::string block_text_hash(const Block& block);
// The same 64 hex digits held in place: taken for every block of a script on each identified
// read, without an allocation per block.
struct TextHash {
  std::array<char, 64> hex{};
  std::string_view view() const noexcept { return {hex.data(), hex.size()}; }
  bool operator==(const TextHash&) const = default;
};
TextHash block_text_digest(const Block& block);

// The speech parts of each block, in order; a block of one part keeps its id, the parts of
// a longer one are numbered "<id>-1", "<id>-2"...
std::vector<Block> split_speech_parts(const std::vector<Block>& blocks);
// sha256 hex of each trimmed speech part of one block.
std::vector<std::string> speech_part_hashes(const Block& block);
// The same fingerprints as digests, appended to `out`; returns how many.
size_t speech_part_digests(const Block& block, std::vector<std::array<uint8_t, 32>>& out);

// The pieces of the regular-expression layer the voice catalog shares.
bool matches_voice_id(std::string_view text);
bool matches_voice_locale(std::string_view text);

}  // namespace data::audio
