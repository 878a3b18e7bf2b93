// The kept prints are found by the script file's whole bytes, compared in full: the key is the
// one input the prints are made of, so no edit can reach a stale entry. A few scripts are kept,
// the most recently read first; an entry is shared, never changed once made. A script not kept
// is matched block by block with the most recent one, each block by its whole content.
#include "audiobook/script_prints.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "base/shared_names.h"
#include "vector_store/thread_pool.h"

namespace data::audio {
namespace {

// Blocks per piece of work handed to a pool thread, and the fewest blocks for which the pool
// is used (on a busy machine a pool thread that loses its core holding a piece costs more than
// the pool saves a shorter script).
constexpr size_t kPieceBlocks = 1024;
constexpr size_t kPoolBlocks = 8 * kPieceBlocks;

// Scripts whose prints are kept: each costs its text, its blocks' contents (about the text
// again), about 100 bytes a block and, once its reply is written, that reply's blocks (several
// times the text). Past the first, scripts are kept only while their texts and contents stay
// within kKeptBytes together.
constexpr size_t kKeptScripts = 4;
constexpr size_t kKeptBytes = size_t{8} << 20;

struct Kept {
  std::string text;
  std::shared_ptr<const ScriptPrints> prints;
};

std::mutex kept_mutex;
std::vector<Kept> kept;  // most recent first

size_t kept_bytes(const Kept& k) { return k.text.size() + k.prints->keys.size(); }

void put_length(size_t length, std::string& out) {
  const auto n = static_cast<uint32_t>(length);
  char bytes[sizeof n];
  std::memcpy(bytes, &n, sizeof n);
  out.append(bytes, sizeof n);
}

void put_field(std::string_view field, std::string& out) {
  put_length(field.size(), out);
  out.append(field);
}

// A block's whole content, every field led by its length, so that two keys are equal exactly
// when the blocks' contents are.
void put_key(const Block& block, std::string& out) {
  put_field(block.type, out);
  out.push_back(block.character ? '\1' : '\0');
  if (block.character) put_field(*block.character, out);
  put_length(block.effects.size(), out);
  for (const std::string& effect : block.effects) put_field(effect, out);
  put_field(block.text, out);
}

// For each block of `now`, a block of `before` with the same content, or kNoBlock. The blocks
// before and after an edit are matched in place (their ids are most likely the same as well);
// those between, by content wherever they are.
std::vector<uint32_t> same_blocks(const ScriptPrints& now, const ScriptPrints& before) {
  const size_t n = now.key_ends.size(), m = before.key_ends.size();
  std::vector<uint32_t> block_of(n, ScriptPrints::kNoBlock);
  size_t head = 0;
  while (head < n && head < m && now.key_of(head) == before.key_of(head)) {
    block_of[head] = static_cast<uint32_t>(head);
    ++head;
  }
  size_t tail = 0;
  while (tail < n - head && tail < m - head && now.key_of(n - 1 - tail) == before.key_of(m - 1 - tail)) {
    block_of[n - 1 - tail] = static_cast<uint32_t>(m - 1 - tail);
    ++tail;
  }
  if (head + tail == n || head + tail == m) return block_of;
  std::unordered_map<std::string_view, uint32_t> by_key;
  by_key.reserve(m - head - tail);
  for (size_t j = head; j < m - tail; ++j) by_key.emplace(before.key_of(j), static_cast<uint32_t>(j));
  for (size_t i = head; i < n - tail; ++i)
    if (auto found = by_key.find(now.key_of(i)); found != by_key.end()) block_of[i] = found->second;
  return block_of;
}

std::mutex kept_parse_mutex;
std::optional<KeptParse> kept_parse;

}  // namespace

std::optional<KeptParse> take_kept_parse() {
  std::lock_guard lock(kept_parse_mutex);
  std::optional<KeptParse> out = std::move(kept_parse);
  kept_parse.reset();
  return out;
}

void keep_parse(KeptParse kept) {
  std::optional<KeptParse> dropped;  // freed after the lock is let go
  std::lock_guard lock(kept_parse_mutex);
  dropped = std::move(kept_parse);
  kept_parse.reset();
  if (kept.text.size() <= kKeptParseText) kept_parse = std::move(kept);
}

bool is_spoken(const Block& block) { return block.type != "music" && block.type != "sfx"; }

std::shared_ptr<ScriptPrints> take_script_prints(std::string_view stored_text, const std::vector<Block>& blocks,
                                                 const ScriptPrints* before) {
  auto made = std::make_shared<ScriptPrints>();
  ScriptPrints& out = *made;
  size_t key_bytes = 0;
  for (const Block& block : blocks) key_bytes += block.type.size() + block.text.size() + 16;
  out.keys.reserve(key_bytes);
  out.key_ends.reserve(blocks.size());
  for (const Block& block : blocks) {
    put_key(block, out.keys);
    out.key_ends.push_back(out.keys.size());
  }
  std::vector<uint32_t> block_of;
  if (before != nullptr) block_of = same_blocks(out, *before);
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
      if (!block_of.empty() && block_of[i] != ScriptPrints::kNoBlock) {
        const uint32_t j = block_of[i];
        out.content[i] = before->content[j];
        std::span<const std::array<uint8_t, 32>> kept_parts = before->parts_of(j);
        parts.insert(parts.end(), kept_parts.begin(), kept_parts.end());
        out.first_part[i + 1] = static_cast<uint32_t>(kept_parts.size());
        continue;
      }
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
  if (before != nullptr) {
    std::lock_guard lock(before->written_mutex_);
    if (before->written_ != nullptr)
      out.before_ =
          std::make_shared<const ScriptPrints::Before>(ScriptPrints::Before{before->written_, std::move(block_of)});
  }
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
  before_ = nullptr;
}

std::shared_ptr<const ScriptPrints::Before> ScriptPrints::written_before() const {
  std::lock_guard lock(written_mutex_);
  return before_;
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
  std::shared_ptr<const ScriptPrints> before;
  {
    std::lock_guard lock(kept_mutex);
    if (!kept.empty()) before = kept.front().prints;
  }
  std::shared_ptr<const ScriptPrints> made = take_script_prints(stored_text, blocks, before.get());
  before = nullptr;
  std::lock_guard lock(kept_mutex);
  std::erase_if(kept, [&](const Kept& k) { return k.text == stored_text; });
  kept.insert(kept.begin(), Kept{std::string(stored_text), made});
  size_t bytes = kept_bytes(kept.front());
  size_t keep = 1;
  while (keep < kept.size() && keep < kKeptScripts && bytes + kept_bytes(kept[keep]) <= kKeptBytes)
    bytes += kept_bytes(kept[keep++]);
  kept.resize(keep);
  return made;
}

}  // namespace data::audio
