// The two per-script walks of the audiobook scripts at 1x, 10x and 100x input, each next to its
// bare work in the same run: cutting one long block into speech parts against one decode of its
// characters and one copy of its bytes, and taking block ids back from the registry's anchors
// against fingerprinting every block once. Both should grow linearly with their input. Beside
// them, the identified reply written straight into its text and the same reply through a tree.
#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "audiobook/script_reply.h"
#include "audiobook/script_store.h"
#include "audiobook/script_text.h"
#include "base/utf8.h"

namespace {

using namespace data;
using audio::Anchor;
using audio::Block;

// About `bytes` bytes of sentences of a few words, with a line of Japanese now and then so
// that the walk meets multi-byte characters and other terminators.
std::string long_text(size_t bytes) {
  static const char* kWords[] = {"the", "lantern", "river", "quietly", "stone", "whisper", "harbor", "amber",
                                 "ledger", "falcon", "morning", "under", "across", "silver", "wind", "ash"};
  std::mt19937 rng(11);
  std::string out;
  out.reserve(bytes + 64);
  int sentence = 0;
  while (out.size() < bytes) {
    if (++sentence % 9 == 0) {
      out += "\xE5\xB7\x9D\xE3\x81\xAF\xE9\x9D\x99\xE3\x81\x8B\xE3\x81\xA0\xE3\x80\x82 ";  // 川は静かだ。
      continue;
    }
    int words = 6 + static_cast<int>(rng() % 14);
    for (int w = 0; w < words; ++w) {
      out += kWords[rng() % 16];
      out += w + 1 < words ? " " : ". ";
    }
  }
  return out;
}

const std::string& text_of(size_t bytes) {
  static std::map<size_t, std::string> made;
  auto& slot = made[bytes];
  if (slot.empty()) slot = long_text(bytes);
  return slot;
}

void BM_AudiobookSplitSpeechParts(benchmark::State& state) {
  const std::string& text = text_of(static_cast<size_t>(state.range(0)));
  std::vector<Block> blocks{audio::make_block("narration", std::string("NARRATOR"), text)};
  size_t parts = 0;
  for (auto _ : state) {
    std::vector<Block> out = audio::split_speech_parts(blocks);
    parts = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["parts"] = static_cast<double>(parts);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_AudiobookSplitSpeechParts)->Arg(64 << 10)->Arg(640 << 10)->Arg(6400 << 10)->Unit(benchmark::kMillisecond);

// The bare work of the cut: every character decoded once with its UTF-16 units counted, and
// the bytes copied once.
void BM_BareDecodeAndCopyBlockText(benchmark::State& state) {
  const std::string& text = text_of(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    size_t units = 0;
    for (size_t i = 0; i < text.size();) {
      utf8::Decoded d = utf8::decode(text, i);
      units += utf8::utf16_units(d.cp);
      i += d.len;
    }
    std::string copy(text);
    benchmark::DoNotOptimize(units);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_BareDecodeAndCopyBlockText)->Arg(64 << 10)->Arg(640 << 10)->Arg(6400 << 10)->Unit(benchmark::kMillisecond);

// `count` blocks of a script just parsed (provisional ids) and the anchors its registry holds:
// every tenth block was edited since (it finds its anchor by position), and a run of repeated
// lines gives several anchors one fingerprint.
struct Script {
  std::vector<Block> blocks;
  std::vector<Anchor> anchors;
};

const Script& script_of(size_t count) {
  static std::map<size_t, Script> made;
  Script& s = made[count];
  if (!s.blocks.empty()) return s;
  for (size_t i = 0; i < count; ++i) {
    std::string text = i % 50 < 3 ? "Yes." : "Line " + std::to_string(i) + " of the script, as it was read.";
    Block block = audio::make_block(i % 7 == 0 ? "dialogue" : "narration",
                                    i % 7 == 0 ? std::optional<std::string>("ANNA") : std::nullopt, text);
    Anchor anchor;
    anchor.id = "script-block-" + std::to_string(i);
    anchor.type = block.type;
    anchor.character = block.character;
    anchor.text_hash = audio::block_text_hash(block);
    anchor.ordinal = static_cast<double>(i + 1);
    s.anchors.push_back(std::move(anchor));
    if (i % 10 == 5) block.text += " Edited.";
    block.id = "script-line-" + std::to_string(i);
    s.blocks.push_back(std::move(block));
  }
  return s;
}

void BM_AudiobookAssignBlockIds(benchmark::State& state) {
  const Script& s = script_of(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::vector<Block> out = audio::assign_block_ids(s.blocks, s.anchors);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["blocks"] = static_cast<double>(s.blocks.size());
}
BENCHMARK(BM_AudiobookAssignBlockIds)->Arg(500)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);

// The bare work of taking ids back: the blocks copied and each one fingerprinted once.
void BM_BareFingerprintEveryBlock(benchmark::State& state) {
  const Script& s = script_of(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::vector<Block> copy = s.blocks;
    for (const Block& block : copy) benchmark::DoNotOptimize(audio::block_text_hash(block));
  }
  state.counters["blocks"] = static_cast<double>(s.blocks.size());
}
BENCHMARK(BM_BareFingerprintEveryBlock)->Arg(500)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);

// The identified reply of a script, written straight into its text, against the tree of the
// same reply built, written compact and freed.
void identified_reply(benchmark::State& state, bool tree) {
  const Script& s = script_of(static_cast<size_t>(state.range(0)));
  const audio::Summary summary{"doc", "Night", "Night.md", "audiobooks/Night.md", std::nullopt, std::nullopt, 1, 2};
  const std::string text = audio::render_script_text(summary.title, s.blocks);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string reply;
    if (tree) {
      json::Value value = audio::summarize_speech_parts(summary, text, s.blocks);
      value.as_object()->insert("contentHash", json::Value(sha256_tagged_hex(text)));
      reply = value.dump();
    } else {
      reply = audio::write_identified_reply(summary, text, text, s.blocks);
    }
    bytes = reply.size();
    benchmark::DoNotOptimize(reply.data());
  }
  state.counters["blocks"] = static_cast<double>(s.blocks.size());
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}
void BM_AudiobookIdentifiedReply(benchmark::State& state) { identified_reply(state, false); }
void BM_AudiobookIdentifiedReplyTree(benchmark::State& state) { identified_reply(state, true); }
BENCHMARK(BM_AudiobookIdentifiedReply)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AudiobookIdentifiedReplyTree)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
