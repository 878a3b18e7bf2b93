// The fingerprints an identified read takes of a script: each block's content fingerprint,
// each block's speech part digests and the tagged hash of the script file. They follow from
// the file's bytes alone, so the last few scripts' are kept by those bytes: a script read again
// unchanged is compared, not hashed again. A script read after an edit takes the prints of each
// block whose content is, in full, that of a block of the last script read, from that script's
// prints: a block's prints follow from its own content alone. Beside them, the parse of the
// script read last, for the next read to take whole or, after an edit, in part.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audiobook/script_text.h"

namespace data::audio {

// The "blocks" array of an identified reply as written for one set of block ids: every byte
// of it follows from the script's bytes and those ids.
struct WrittenBlocks {
  std::vector<std::string> ids;
  std::vector<size_t> ends;  // block i is text[ends[i - 1] + 1, ends[i]) (from 0 for the first)
  std::string text;

  std::string_view block(size_t i) const {
    const size_t begin = i == 0 ? 0 : ends[i - 1] + 1;
    return std::string_view(text).substr(begin, ends[i] - begin);
  }
};

struct ScriptPrints;

// The prints of `blocks`, which are parse_script_blocks(stored_text): those of a block of the
// same content in `before` copied from there, the rest taken fresh.
std::shared_ptr<ScriptPrints> take_script_prints(std::string_view stored_text, const std::vector<Block>& blocks,
                                                 const ScriptPrints* before = nullptr);

struct ScriptPrints {
  std::vector<TextHash> content;                // block_text_digest of each block
  std::vector<std::array<uint8_t, 32>> parts;   // speech_part_digests of each spoken block, in order
  std::vector<uint32_t> first_part;             // block i's digests are [first_part[i], first_part[i + 1])
  std::string content_hash;                     // sha256_tagged_hex of the script file

  std::span<const std::array<uint8_t, 32>> parts_of(size_t block) const {
    return std::span(parts).subspan(first_part[block], first_part[block + 1] - first_part[block]);
  }

  // Each block's content in full (type, character, effects, text, each with its length), one
  // after another: block i's is keys[key_ends[i - 1], key_ends[i]).
  std::string keys;
  std::vector<size_t> key_ends;
  std::string_view key_of(size_t block) const {
    const size_t begin = block == 0 ? 0 : key_ends[block - 1];
    return std::string_view(keys).substr(begin, key_ends[block] - begin);
  }

  // The blocks written last for this script, when they were written with the ids of `blocks`.
  std::shared_ptr<const WrittenBlocks> written_for(const std::vector<Block>& blocks) const;
  void keep_written(std::shared_ptr<const WrittenBlocks> written) const;

  // The blocks written last for the script these prints were partly taken from, and for each
  // block here the block of that script of the same content (kNoBlock: none). Dropped once
  // blocks are written for this script.
  static constexpr uint32_t kNoBlock = UINT32_MAX;
  struct Before {
    std::shared_ptr<const WrittenBlocks> written;
    std::vector<uint32_t> block_of;
  };
  std::shared_ptr<const Before> written_before() const;

 private:
  friend std::shared_ptr<ScriptPrints> take_script_prints(std::string_view, const std::vector<Block>&,
                                                          const ScriptPrints*);
  mutable std::mutex written_mutex_;
  mutable std::shared_ptr<const WrittenBlocks> written_;
  mutable std::shared_ptr<const Before> before_;
};

// Whether a block's speech parts are fingerprinted (music and effects are not spoken).
bool is_spoken(const Block& block);

// The prints of `blocks`, kept from an earlier read of the very same bytes when there is one.
std::shared_ptr<const ScriptPrints> script_prints(std::string_view stored_text, const std::vector<Block>& blocks);

// The parse of the script read last, kept with its whole bytes: parsing a long script is the
// largest part of reading it. A reader takes it (it is moved out, so two readers never share
// it; the one who finds it gone parses) and gives back its own once done, with whatever ids
// it gave the blocks: they are the blocks parse_script gives those bytes but for their ids, so
// they stand for the parse only where every id is given again (by assign_block_ids_by with
// anchors). Only one script's parse is kept, and only a script within kKeptParseText bytes.
inline constexpr size_t kKeptParseText = size_t{8} << 20;
// With the parse, the script's text as rendered under `title` and where each block's line ends
// in it: the rendering follows from the blocks' contents and the title alone.
struct KeptParse {
  std::string text;
  ScriptParse parse;
  std::string title;
  std::string rendered;
  std::vector<size_t> rendered_ends;
};
std::optional<KeptParse> take_kept_parse();
void keep_parse(KeptParse kept);

}  // namespace data::audio
