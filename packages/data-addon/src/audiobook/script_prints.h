// The fingerprints an identified read takes of a script: each block's content fingerprint,
// each block's speech part digests and the tagged hash of the script file. They follow from
// the file's bytes alone, so the last few scripts' are kept by those bytes: a script read again
// unchanged is compared, not hashed again, and any edit (one byte) misses.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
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
  std::string text;
};

struct ScriptPrints {
  std::vector<TextHash> content;                // block_text_digest of each block
  std::vector<std::array<uint8_t, 32>> parts;   // speech_part_digests of each spoken block, in order
  std::vector<uint32_t> first_part;             // block i's digests are [first_part[i], first_part[i + 1])
  std::string content_hash;                     // sha256_tagged_hex of the script file

  std::span<const std::array<uint8_t, 32>> parts_of(size_t block) const {
    return std::span(parts).subspan(first_part[block], first_part[block + 1] - first_part[block]);
  }

  // The blocks written last for this script, when they were written with the ids of `blocks`.
  std::shared_ptr<const WrittenBlocks> written_for(const std::vector<Block>& blocks) const;
  void keep_written(std::shared_ptr<const WrittenBlocks> written) const;

 private:
  mutable std::mutex written_mutex_;
  mutable std::shared_ptr<const WrittenBlocks> written_;
};

// Whether a block's speech parts are fingerprinted (music and effects are not spoken).
bool is_spoken(const Block& block);

// The prints of `blocks`, which are parse_script_blocks(stored_text), taken fresh.
std::shared_ptr<ScriptPrints> take_script_prints(std::string_view stored_text, const std::vector<Block>& blocks);

// The same, kept from an earlier read of the very same bytes when there is one.
std::shared_ptr<const ScriptPrints> script_prints(std::string_view stored_text, const std::vector<Block>& blocks);

}  // namespace data::audio
