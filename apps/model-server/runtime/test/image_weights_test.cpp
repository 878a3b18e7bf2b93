// The image weights loader on crafted copies of a tiny generated 4-bit folder: the index
// and shard cross-checks, the key rewrite and the module checks each refuse with their
// reason, and a missing shard file is passed on as a read failure, not a reason.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

#include "image/binder.h"
#include "image/test_image_folders.h"
#include "image/text_encoder.h"
#include "image/transformer.h"
#include "image/vae.h"
#include "json/value.h"
#include "image_test_folder.h"
#include "test_util.h"
#include "weights/safetensors.h"

using namespace fw::runtime;
using namespace fw::runtime::image;

namespace {

// Writes altered copies of the generated model's component folders and checks that the loaders
// refuse them with an exact code and reason. tensors_of() reads a component into memory, a case
// edits those tensors or the Component around them, and Component::write() lays everything out
// again as shards, index and configuration for the loader to open. The transformer cases start
// from a fresh copy of the same tensors and a new temporary folder, so edits never add up. The key
// rewrite is tested on its own, without files.
const fw::runtime::testing::ImageTestFolder& folder() { return fw::runtime::testing::image_test_folder<4>(); }

// The bytes are copied out of the store, so the tensors can be edited freely and outlive the
// store, which is local to this function.
std::vector<TensorToWrite> tensors_of(const std::filesystem::path& dir) {
  std::vector<TensorToWrite> all;
  auto store = WeightStore::open(dir);
  EXPECT_TRUE(store);
  for (const auto& [name, t] : (*store)->tensors()) {
    const auto* b = static_cast<const uint8_t*>(t.data);
    all.push_back({name, t.dtype, t.shape, std::vector<uint8_t>(b, b + t.nbytes)});
  }
  return all;
}

// One crafted component folder: its tensors, which shard each goes to (default
// "0.safetensors"), the index as written (edited by the case) and each shard's metadata.
struct Component {
  std::vector<TensorToWrite> tensors;
  // Keyed by the name in the checkpoint, before any rewrite to a module path.
  std::map<std::string, std::string> shard_of;
  std::map<std::string, std::string> shard_metadata{{"quantization_level", "4"}};
  // Called by write() when the shards are already on disk and the index is not, so an edit may
  // change the files as well as the index. Left empty, it is skipped.
  std::function<void(fw::json::Object& index)> edit_index;

  // Returns void because ASSERT_TRUE needs that. A failed assertion leaves only this method: the
  // failure is recorded and the calling test goes on.
  void write(const std::filesystem::path& dir, const std::filesystem::path& config_from) const {
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(config_from / "config.json", dir / "config.json",
                               std::filesystem::copy_options::overwrite_existing);
    std::map<std::string, std::vector<TensorToWrite>> shards;
    fw::json::Object map;
    for (const auto& t : tensors) {
      auto it = shard_of.find(t.name);
      const std::string shard = it == shard_of.end() ? "0.safetensors" : it->second;
      shards[shard].push_back(t);
      // The index entry and the shard list come from the same choice, so index and files agree
      // unless edit_index makes them differ.
      map.insert(t.name, shard);
    }
    for (const auto& [name, list] : shards)
      if (name.find('/') == std::string::npos) {
        // A shard name with a folder part is left out here and appears in the index only. Its
        // folder does not exist, and the loader is expected to refuse the name itself.
        ASSERT_TRUE(write_safetensors(dir / name, list, shard_metadata));
      }
    fw::json::Object meta;
    meta.insert("quantization_level", "4");
    fw::json::Object index;
    index.insert("metadata", std::move(meta));
    index.insert("weight_map", std::move(map));
    if (edit_index) edit_index(index);
    std::ofstream(dir / "model.safetensors.index.json") << fw::json::Value(std::move(index)).dump();
  }
};

// Removes all tensors of that name; a name that is not there changes nothing and is not reported.
void drop(std::vector<TensorToWrite>& v, const std::string& name) {
  std::erase_if(v, [&](const TensorToWrite& t) { return t.name == name; });
}
// The reference points into the vector, so a later push_back may invalidate it: finish the edit
// first or take a copy. An unknown name records a failure and falls back to the first tensor,
// which needs a list that is not empty.
TensorToWrite& tensor(std::vector<TensorToWrite>& v, const std::string& name) {
  for (auto& t : v)
    if (t.name == name) return t;
  ADD_FAILURE() << name;
  return v.front();
}

TEST(ImageWeights, RewriteTablesMapCheckpointNamesOntoModulePaths) {
  // In the vae rows named lists turn into positions. Under a down block resnets.1 becomes 0.1, and
  // the up block's upsampler becomes 1; in the middle block attentions.0 becomes 1 and resnets.1
  // becomes 2. The scales and biases rows show that a quantised layer's extra tensors get the
  // module path form its weight gets. With the table none a name passes through unchanged.
  struct Case {
    KeyRewrite table;
    const char* from;
    const char* to;
  } cases[] = {
      {KeyRewrite::transformer, "single_transformer_blocks.3.attn.to_qkv_mlp_proj.weight", "singleTransformerBlocks.3.attn.toQkvMlp.weight"},
      {KeyRewrite::transformer, "transformer_blocks.0.attn.to_out.0.scales", "transformerBlocks.0.attn.toOut.scales"},
      {KeyRewrite::transformer, "transformer_blocks.1.ff.linear_in.weight", "transformerBlocks.1.ff.activation.proj.weight"},
      {KeyRewrite::transformer, "transformer_blocks.1.ff_context.linear_out.biases", "transformerBlocks.1.ffContext.linearOut.biases"},
      {KeyRewrite::transformer, "time_guidance_embed.linear_2.weight", "timeGuidanceEmbed.timestepEmbedder.linear2.weight"},
      {KeyRewrite::transformer, "norm_out.linear.weight", "normOut.linear.weight"},
      {KeyRewrite::vae, "encoder.down_blocks.2.resnets.1.conv_shortcut.weight", "encoder.downBlocks.2.0.1.convShortcut.weight"},
      {KeyRewrite::vae, "decoder.up_blocks.0.upsamplers.0.conv.bias", "decoder.upBlocks.0.1.conv.bias"},
      {KeyRewrite::vae, "decoder.mid_block.attentions.0.to_out.0.weight", "decoder.midBlock.1.toOut.weight"},
      {KeyRewrite::vae, "encoder.mid_block.resnets.1.norm1.weight", "encoder.midBlock.2.norm1.weight"},
      {KeyRewrite::vae, "post_quant_conv.weight", "postQuantConv.weight"},
      {KeyRewrite::vae, "bn.running_var", "latentBatchNorm.runningVar"},
      {KeyRewrite::none, "layers.0.self_attn.q_proj.weight", "layers.0.self_attn.q_proj.weight"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_key(c.table, c.from), c.to) << c.from;
}

TEST(ImageWeights, CraftedCheckpointsAreRefusedWithTheirReason) {
  const auto src = folder().dir.path / "transformer";
  // Read once and never edited; the cases work on copies of it.
  const auto base = tensors_of(src);
  using Edit = std::function<void(Component&, const std::filesystem::path& dir)>;
  // The edit gets the folder that will be written, which does not exist yet at that moment. The
  // reason is compared with the whole error message, not with a part of it.
  struct Case {
    const char* what;
    Edit edit;
    const char* reason;
  };
  // The edits use the checkpoint name, while the reasons name the rewritten module path, here
  // transformerBlocks.0.attn.toQ.
  const std::string q = "transformer_blocks.0.attn.to_q";
  const Case cases[] = {
      {"no level in the index", [](Component& c, auto&) { c.edit_index = [](auto& i) { i.insert("metadata", fw::json::Object{}); }; },
       "weight_index"},
      {"level 8 in the index",
       [](Component& c, auto&) {
         c.edit_index = [](auto& i) { i.insert("metadata", fw::json::Object{{"quantization_level", "8"}}); };
       },
       "weight_index"},
      {"empty weight map", [](Component& c, auto&) { c.edit_index = [](auto& i) { i.insert("weight_map", fw::json::Object{}); }; },
       "weight_index"},
      {"2001 entries",
       [](Component& c, auto&) {
         c.edit_index = [](auto& i) {
           fw::json::Object map;
           // The names are all different, so the map really holds 2001 entries instead of
           // collapsing into fewer.
           for (int k = 0; k < 2001; ++k) map.insert("t" + std::to_string(k), "0.safetensors");
           i.insert("weight_map", std::move(map));
         };
       },
       "weight_index"},
      {"letters before the extension", [&](Component& c, auto&) { c.shard_of["proj_out.weight"] = "a1.safetensors"; },
       "weight_shard_path"},
      {"a folder part", [&](Component& c, auto&) { c.shard_of["proj_out.weight"] = "x/1.safetensors"; }, "weight_shard_path"},
      {"a shard linked into another folder",
       [&](Component& c, const std::filesystem::path& dir) {
         // Gives this tensor a shard of its own under an acceptable file name, so the name check
         // passes and the refusal has to come from where the link leads.
         c.shard_of["proj_out.weight"] = "7.safetensors";
         // Written as usual, then moved next door and linked back.
         c.edit_index = [dir](auto&) {
           std::filesystem::create_directories(dir.parent_path() / "elsewhere");
           std::filesystem::rename(dir / "7.safetensors", dir.parent_path() / "elsewhere" / "7.safetensors");
           std::filesystem::create_symlink(dir.parent_path() / "elsewhere" / "7.safetensors", dir / "7.safetensors");
         };
       },
       "weight_shard_outside_asset"},
      {"a shard without its level", [](Component& c, auto&) { c.shard_metadata.clear(); }, "weight_shard_index_mismatch"},
      {"a key the index gives another shard",
       [](Component& c, auto&) {
         c.edit_index = [](auto& i) {
           // A copy of the map is edited and then inserted whole, which keeps the other entries as
           // they were.
           fw::json::Object map = *i.find("weight_map")->as_object();
           // Shard 0 still holds this tensor while the index now places it in 1.safetensors. That
           // file is never written, yet the expected reason is the mismatch and not a read
           // failure.
           map.insert("proj_out.weight", "1.safetensors");
           map.insert("spare", "1.safetensors");
           i.insert("weight_map", std::move(map));
         };
       },
       "weight_shard_index_mismatch"},
      {"two names for one module path",
       [](Component& c, auto&) {
         // Taken by value, since push_back may move the vector's storage. Both names rewrite to
         // transformerBlocks.0.attn.toOut.weight, which is the collision.
         auto t = tensor(c.tensors, "transformer_blocks.0.attn.to_out.0.weight");
         t.name = "transformer_blocks.0.attn.to_out.weight";
         c.tensors.push_back(t);
       },
       "weight_mapping_collision"},
      {"scales without biases", [&](Component& c, auto&) { drop(c.tensors, q + ".biases"); },
       "quantized_weight_missing_transformerBlocks.0.attn.toQ"},
      {"f32 scales",
       [&](Component& c, auto&) {
         auto& s = tensor(c.tensors, q + ".scales");
         s.dtype = DType::F32;
         // F32 takes twice the bytes of the two-byte type it replaces. Resizing keeps shape, type
         // and length consistent, so the file itself is well formed and the type of the scales is
         // what gets refused.
         s.bytes.resize(s.bytes.size() * 2);
       },
       "quantized_shape_transformerBlocks.0.attn.toQ"},
      {"packed words of 8-bit values",
       [&](Component& c, auto&) {
         auto& w = tensor(c.tensors, q + ".weight");
         // Packed values share 32-bit words: 64 values take 8 words at 4 bits and 16 words at 8
         // bits. Doubling the second dimension together with the bytes therefore looks like 8-bit
         // packing in a valid file.
         w.shape[1] *= 2;
         w.bytes.resize(w.bytes.size() * 2);
       },
       "quantized_shape_transformerBlocks.0.attn.toQ"},
      {"a quantised norm",
       [](Component& c, auto&) {
         // Four U32 words are 16 bytes. The reference is used up before the two push_back calls
         // below, which may invalidate it.
         auto& t = tensor(c.tensors, "transformer_blocks.0.attn.norm_q.weight");
         t.dtype = DType::U32;
         t.shape = {4};
         t.bytes.resize(16);
         c.tensors.push_back({"transformer_blocks.0.attn.norm_q.scales", DType::BF16, {1}, std::vector<uint8_t>(2)});
         c.tensors.push_back({"transformer_blocks.0.attn.norm_q.biases", DType::BF16, {1}, std::vector<uint8_t>(2)});
       },
       "quantized_module_transformerBlocks.0.attn.normQ"},
      {"a bias on a layer without one",
       [&](Component& c, auto&) { c.tensors.push_back({q + ".bias", DType::BF16, {64}, std::vector<uint8_t>(128)}); },
       "linear_bias_transformerBlocks.0.attn.toQ"},
      {"a missing tensor", [](Component& c, auto&) { drop(c.tensors, "transformer_blocks.0.attn.norm_k.weight"); },
       "model_weight_keys missing=transformerBlocks.0.attn.normK.weight unused="},
      {"an unknown key", [](Component& c, auto&) { c.tensors.push_back({"extra.weight", DType::F32, {1}, std::vector<uint8_t>(4)}); },
       "model_weight_keys missing= unused=extra.weight"},
      {"a wrong shape",
       [](Component& c, auto&) {
         auto& t = tensor(c.tensors, "single_transformer_blocks.1.attn.norm_q.weight");
         // Halving the length and adding a dimension of 2 keeps the number of values, so the bytes
         // still fit and the shape alone is wrong.
         t.shape = {t.shape[0] / 2, 2};
       },
       "model_weight_shape_singleTransformerBlocks.1.attn.normQ.weight"},
      {"a wrong element type",
       [](Component& c, auto&) { tensor(c.tensors, "single_transformer_blocks.1.attn.norm_k.weight").dtype = DType::F16; },
       "model_weight_shape_singleTransformerBlocks.1.attn.normK.weight"},
  };
  for (const auto& c : cases) {
    fw::runtime::testing::TempDir tmp;
    const auto dir = tmp.path / "transformer";
    Component comp{base, {}, {{"quantization_level", "4"}}, {}};
    c.edit(comp, dir);
    comp.write(dir, src);
    auto r = Transformer::load(dir);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code, kErrImageAssetInvalid) << c.what << ": " << r.error().message;
    // All cases share one error code, so the exact reason is what shows that the intended check
    // refused the folder.
    EXPECT_EQ(r.error().message, c.reason) << c.what;
  }

  // The same folder unedited loads; a shard the index names but that is not there is a read
  // failure passed on as such.
  {
    // This control shows that write() produces a folder that loads, so the refusals above come
    // from the edits and not from the way the copies are made.
    fw::runtime::testing::TempDir tmp;
    Component comp{base, {}, {{"quantization_level", "4"}}, {}};
    comp.write(tmp.path / "transformer", src);
    EXPECT_TRUE(Transformer::load(tmp.path / "transformer"));
    comp.shard_of["proj_out.weight"] = "1.safetensors";
    comp.write(tmp.path / "t2", src);
    // The index and both shards were written in agreement, and then one file is removed. That is
    // what separates this case from the mismatch above and gives kErrIo.
    std::filesystem::remove(tmp.path / "t2" / "1.safetensors");
    auto r = Transformer::load(tmp.path / "t2");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, kErrIo) << r.error().message;
  }
}

TEST(ImageWeights, AutoencoderStatisticsAndCancellation) {
  const auto src = folder().dir.path / "vae";
  fw::runtime::testing::TempDir tmp;
  Component comp{tensors_of(src), {}, {{"quantization_level", "4"}}, {}};
  auto& mean = tensor(comp.tensors, "bn.running_mean");
  // Sixty-four values of two bytes are 128 bytes, so the tensor stays consistent in the file and
  // the refusal concerns the statistics themselves.
  mean.shape = {64};
  mean.bytes.resize(128);
  comp.write(tmp.path / "vae", src);
  auto r = Autoencoder::load(tmp.path / "vae");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "vae_batch_norm_stats");

  // A cancelled load stops before reading anything.
  std::atomic<bool> cancel{true};
  auto c = TextEncoder::load(folder().dir.path / "text_encoder", &cancel);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().code, kErrCancelled);
  // The same folder loads without the flag, so the refusal above came from the cancellation.
  EXPECT_TRUE(TextEncoder::load(folder().dir.path / "text_encoder"));
}

}  // namespace
