// The kept prints are found by the script file's whole bytes, compared in full: the key is the
// one input the prints are made of, so no edit can reach a stale entry. A few scripts are kept,
// the most recently read first; an entry is shared, never changed once made.
#include "audiobook/script_prints.h"

#include <algorithm>
#include <mutex>

#include "base/shared_names.h"
#include "vector_store/thread_pool.h"

namespace data::audio {
namespace {

// Blocks per piece of work handed to a pool thread, and the fewest blocks for which the pool
// is used (on a busy machine a pool thread that loses its core holding a piece costs more than
// the pool saves a shorter script).
constexpr size_t kPieceBlocks = 1024;
constexpr size_t kPoolBlocks = 8 * kPieceBlocks;

// Scripts whose prints are kept: each costs its text, about 100 bytes a block and, once its
// reply is written, that reply's blocks (several times the text). Past the first, scripts are
// kept only while their texts stay within kKeptBytes together.
constexpr size_t kKeptScripts = 4;
constexpr size_t kKeptBytes = size_t{8} << 20;

struct Kept {
  std::string text;
  std::shared_ptr<const ScriptPrints> prints;
};

std::mutex kept_mutex;
std::vector<Kept> kept;  // most recent first

}  // namespace

bool is_spoken(const Block& block) { return block.type != "music" && block.type != "sfx"; }

std::shared_ptr<ScriptPrints> take_script_prints(std::string_view stored_text, const std::vector<Block>& blocks) {
  auto made = std::make_shared<ScriptPrints>();
  ScriptPrints& out = *made;
  out.content.resize(blocks.size());
  out.first_part.assign(blocks.size() + 1, 0);
  const size_t grain = blocks.size() < kPoolBlocks ? std::max<size_t>(blocks.size(), 1) : kPieceBlocks;
  const size_t pieces = (blocks.size() + grain - 1) / grain;
  std::vector<std::vector<std::array<uint8_t, 32>>> piece_parts(pieces);
  // Each piece counts its blocks' digests into first_part[i + 1]; the counts become offsets
  // once all are in.
  vector_store::pool::parallel_pieces(blocks.size(), grain, [&](size_t begin, size_t end) {
    std::vector<std::array<uint8_t, 32>>& parts = piece_parts[begin / grain];
    parts.clear();
    for (size_t i = begin; i < end; ++i) {
      out.content[i] = block_text_digest(blocks[i]);
      out.first_part[i + 1] = is_spoken(blocks[i]) ? static_cast<uint32_t>(speech_part_digests(blocks[i], parts)) : 0;
    }
  });
  size_t total = 0;
  for (const auto& parts : piece_parts) total += parts.size();
  out.parts.reserve(total);
  for (const auto& parts : piece_parts) out.parts.insert(out.parts.end(), parts.begin(), parts.end());
  for (size_t i = 0; i < blocks.size(); ++i) out.first_part[i + 1] += out.first_part[i];
  out.content_hash = sha256_tagged_hex(stored_text);
  return made;
}

std::shared_ptr<const WrittenBlocks> ScriptPrints::written_for(const std::vector<Block>& blocks) const {
  std::shared_ptr<const WrittenBlocks> written;
  {
    std::lock_guard lock(written_mutex_);
    written = written_;
  }
  if (written == nullptr || written->ids.size() != blocks.size()) return nullptr;
  for (size_t i = 0; i < blocks.size(); ++i)
    if (written->ids[i] != blocks[i].id) return nullptr;
  return written;
}

void ScriptPrints::keep_written(std::shared_ptr<const WrittenBlocks> written) const {
  std::lock_guard lock(written_mutex_);
  written_ = std::move(written);
}

std::shared_ptr<const ScriptPrints> script_prints(std::string_view stored_text, const std::vector<Block>& blocks) {
  {
    std::lock_guard lock(kept_mutex);
    auto found = std::find_if(kept.begin(), kept.end(), [&](const Kept& k) { return k.text == stored_text; });
    if (found != kept.end()) {
      std::rotate(kept.begin(), found, found + 1);
      if (kept.front().prints->content.size() == blocks.size()) return kept.front().prints;
    }
  }
  std::shared_ptr<const ScriptPrints> made = take_script_prints(stored_text, blocks);
  std::lock_guard lock(kept_mutex);
  std::erase_if(kept, [&](const Kept& k) { return k.text == stored_text; });
  kept.insert(kept.begin(), Kept{std::string(stored_text), made});
  size_t bytes = kept.front().text.size();
  size_t keep = 1;
  while (keep < kept.size() && keep < kKeptScripts && bytes + kept[keep].text.size() <= kKeptBytes)
    bytes += kept[keep++].text.size();
  kept.resize(keep);
  return made;
}

}  // namespace data::audio
