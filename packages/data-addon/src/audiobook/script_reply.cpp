// Each block is written once, its speech parts fingerprinted as it is written. A long script's
// blocks are written in pieces across the worker pool, each piece into a text of its own, and
// the pieces joined in order: every piece is the same bytes whichever thread writes it.
#include "audiobook/script_reply.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/spare_text.h"
#include "json/writer.h"
#include "vector_store/thread_pool.h"

namespace data::audio {
namespace {

// Blocks per piece: enough that a piece outweighs handing it to a thread (a few microseconds),
// few enough that a long script spreads over the pool. A script of fewer pieces than
// kPoolPieces is written on the caller alone: on a busy machine a pool thread that loses its
// core holding a piece costs more than the few milliseconds the pool saves such a script.
constexpr size_t kPieceBlocks = 1024;
constexpr size_t kPoolPieces = 8;

// The length is the one asked for, not the one handed to the writing function: when the text
// grows, the standard library of GCC 12 hands over its whole new capacity as that length, and
// returning it kept bytes never written.
void put_hex_string(const std::array<uint8_t, 32>& digest, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t at = out.size();
  const size_t size = at + 2 + 2 * digest.size();
  out.resize_and_overwrite(size, [&](char* p, size_t) {
    p += at;
    *p++ = '"';
    for (uint8_t b : digest) {
      *p++ = kHex[b >> 4];
      *p++ = kHex[b & 0x0F];
    }
    *p = '"';
    return size;
  });
}

// One element of "blocks": block_to_json's members, then the speech part fingerprints.
void put_block(const Block& block, const ScriptPrints* prints, size_t index, std::vector<std::array<uint8_t, 32>>& digests,
               std::string& out) {
  out.append("{\"id\":");
  json::write_string(block.id, out);
  out.append(",\"type\":");
  json::write_string(block.type, out);
  out.append(",\"character\":");
  if (block.character)
    json::write_string(*block.character, out);
  else
    out.append("null");
  if (!block.effects.empty()) {
    out.append(",\"effects\":[");
    for (size_t i = 0; i < block.effects.size(); ++i) {
      if (i > 0) out.push_back(',');
      json::write_string(block.effects[i], out);
    }
    out.push_back(']');
  }
  out.append(",\"text\":");
  json::write_string(block.text, out);
  if (is_spoken(block)) {
    std::span<const std::array<uint8_t, 32>> parts;
    if (prints != nullptr) {
      parts = prints->parts_of(index);
    } else {
      digests.clear();
      speech_part_digests(block, digests);
      parts = digests;
    }
    if (parts.size() >= 2) {
      out.append(",\"speechPartCount\":");
      json::write_u64(parts.size(), out);
    }
    out.append(",\"speechTextHashes\":[");
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) out.push_back(',');
      put_hex_string(parts[i], out);
    }
    out.push_back(']');
  }
  out.push_back('}');
}

// The blocks [begin, end), separated by commas. Each block is written into a small text first
// and appended from there: the string writer asks for room twice the length of the text it
// writes to and marks the end of it, which in a text of megabytes touches a page far ahead
// at every string.
void put_blocks(const std::vector<Block>& blocks, const ScriptPrints* prints, size_t begin, size_t end,
                std::string& out, size_t* ends) {
  std::vector<std::array<uint8_t, 32>> digests;
  std::string block_text;
  for (size_t i = begin; i < end; ++i) {
    if (i > begin) out.push_back(',');
    block_text.clear();
    put_block(blocks[i], prints, i, digests, block_text);
    out.append(block_text);
    if (ends != nullptr) ends[i] = out.size();
  }
}

// Room for a block beyond its text: the keys, an id, a type and a character, one fingerprint.
constexpr size_t kBlockBytes = 200;

// The blocks, separated by commas, appended to `out`: a long script's in pieces across the pool.
// With `ends` (one a block), where each block ends in `out`.
void write_blocks(const std::vector<Block>& blocks, const ScriptPrints* prints, std::string& out,
                  size_t* ends = nullptr) {
  const size_t pieces = (blocks.size() + kPieceBlocks - 1) / kPieceBlocks;
  if (pieces < kPoolPieces) {
    put_blocks(blocks, prints, 0, blocks.size(), out, ends);
    return;
  }
  std::vector<std::string> written(pieces);
  vector_store::pool::parallel_pieces(blocks.size(), kPieceBlocks, [&](size_t begin, size_t end) {
    std::string& piece = written[begin / kPieceBlocks];
    size_t room = (end - begin) * kBlockBytes;
    for (size_t i = begin; i < end; ++i) room += blocks[i].text.size();
    piece.reserve(room);
    put_blocks(blocks, prints, begin, end, piece, ends);
  });
  size_t total = out.size() + pieces + 128;
  for (const std::string& piece : written) total += piece.size();
  out.reserve(total);
  for (size_t i = 0; i < pieces; ++i) {
    if (i > 0) out.push_back(',');
    const size_t at = out.size();
    out.append(written[i]);
    if (ends != nullptr)
      for (size_t b = i * kPieceBlocks; b < std::min(blocks.size(), (i + 1) * kPieceBlocks); ++b) ends[b] += at;
  }
}

// The blocks as write_blocks writes them, each block of the same content and id as one written
// for the script read before copied from there: its bytes follow from its content and id alone.
// None when too few blocks are found there for copying to beat writing across the pool.
bool copy_blocks(const std::vector<Block>& blocks, const ScriptPrints& prints, const ScriptPrints::Before& before,
                 std::string& out, size_t* ends) {
  const WrittenBlocks& written = *before.written;
  auto same = [&](size_t i) {
    const uint32_t j = before.block_of[i];
    return j != ScriptPrints::kNoBlock && written.ids[j] == blocks[i].id;
  };
  size_t fresh = 0;
  for (size_t i = 0; i < blocks.size(); ++i) fresh += same(i) ? 0 : 1;
  if (fresh > blocks.size() / 8) return false;
  std::vector<std::array<uint8_t, 32>> digests;
  std::string block_text;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) out.push_back(',');
    if (same(i)) {
      out.append(written.block(before.block_of[i]));
    } else {
      block_text.clear();
      put_block(blocks[i], &prints, i, digests, block_text);
      out.append(block_text);
    }
    ends[i] = out.size();
  }
  return true;
}

// The reply with the speech part digests and the file's hash of `prints`, or taken here
// without them.
std::string write_reply(const Summary& summary, std::string_view text, std::string_view stored_text,
                        const std::vector<Block>& blocks, const ScriptPrints* prints, std::string_view head) {
  // A long reply goes to the host, which gives its text back once done with it: the text is
  // taken from those given back.
  std::string out = spare_text::take(head.size() + text.size() + 256 + blocks.size() * kBlockBytes + text.size());
  out.append(head);
  out.append("{\"ok\":true,\"doc\":{\"summary\":");
  json::write_value(summary.to_value(), out);
  out.append(",\"content\":");
  json::write_string(text, out);
  out.append(",\"blocks\":[");
  std::shared_ptr<const WrittenBlocks> written_before = prints != nullptr ? prints->written_for(blocks) : nullptr;
  if (written_before != nullptr) {
    out.append(written_before->text);
  } else if (prints != nullptr) {
    // Written apart and kept, for a read of the same script with the same ids to copy.
    auto written = std::make_shared<WrittenBlocks>();
    written->ids.reserve(blocks.size());
    for (const Block& block : blocks) written->ids.push_back(block.id);
    written->ends.resize(blocks.size());
    std::shared_ptr<const ScriptPrints::Before> before = prints->written_before();
    if (before != nullptr) written->text.reserve(before->written->text.size() + 4096);
    else written->text.reserve(blocks.size() * kBlockBytes + text.size());
    if (before == nullptr || !copy_blocks(blocks, *prints, *before, written->text, written->ends.data()))
      write_blocks(blocks, prints, written->text, written->ends.data());
    before = nullptr;
    out.append(written->text);
    prints->keep_written(std::move(written));
  } else {
    write_blocks(blocks, prints, out);
  }
  out.append("]},\"contentHash\":");
  json::write_string(prints != nullptr ? prints->content_hash : sha256_tagged_hex(stored_text), out);
  out.push_back('}');
  return out;
}

}  // namespace

std::string write_identified_reply(const Summary& summary, std::string_view text, std::string_view stored_text,
                                   const std::vector<Block>& blocks, std::string_view head) {
  return write_reply(summary, text, stored_text, blocks, nullptr, head);
}

std::string write_identified_reply(const Summary& summary, std::string_view text, const std::vector<Block>& blocks,
                                   const ScriptPrints& prints, std::string_view head) {
  return write_reply(summary, text, {}, blocks, &prints, head);
}

}  // namespace data::audio
