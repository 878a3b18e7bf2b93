// The image pipeline on a tiny generated folder, with stand-in picture codecs: stage order,
// output size, the seed, the order of its checks, padding, tiling and cancellation.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "image/pipeline.h"
#include "image/test_image_folders.h"
#include "image/text_encoder.h"
#include "json/reader.h"
#include "image_test_folder.h"
#include "test_util.h"

using namespace fw::runtime;
using namespace fw::runtime::image;

namespace {

// Runs FluxImagePipeline from prompt to encoded output on a generated 4-bit model folder, with
// hooks in place of the picture decoder and encoder so that results compare as raw values. The
// tests get their pipelines from open(), which passes hooks() and a seed, and the encoder hook
// reports the output's shape through a Seen that the test owns. The model folder is shared and
// must stay unchanged, so a test that needs another layout copies the tokenizer into its own
// TempDir. Calls on one pipeline depend on their order: a second generate() with the same
// arguments gives another picture.
const fw::runtime::testing::ImageTestFolder& folder() { return fw::runtime::testing::image_test_folder<4>(); }

// The "picture" is its width and height as two bytes; the "PNG" is the output's shape and
// its values, so equal bytes mean equal pixels.
struct Seen {
  std::vector<int64_t> shape;
};
// The encoder hook keeps the raw pointer, so a Seen passed here must outlive the pipeline's last
// generate(). With null the shape is simply not recorded.
PipelineHooks hooks(Seen* seen = nullptr) {
  PipelineHooks h;
  h.decode_reference = [](std::span<const uint8_t> b) -> Result<Array> {
    // A picture is exactly two bytes, which makes any other length a simple way to provoke a
    // decoding failure.
    if (b.size() != 2) return fail(kErrImageInvalidInput, "not a picture");
    // Each byte counts units of 16 pixels, width first, while the array puts height before width:
    // bytes {3, 2} become shape {1, 3, 32, 48}.
    Array a({1, 3, b[1] * 16, b[0] * 16});
    for (int64_t i = 0; i < a.numel(); ++i) a[i] = static_cast<float>(i % 7) / 7.0f - 0.5f;
    return a;
  };
  h.encode_png = [seen](const Array& a, int64_t w, int64_t h) -> Result<std::vector<uint8_t>> {
    // Recorded before the shape check, so an empty shape after a run means that the encoder was
    // not called at all.
    if (seen) seen->shape = a.shape;
    if (a.shape != std::vector<int64_t>{1, 3, h, w}) return fail(kErrImageInvalidOutput, "shape");
    // Four bytes per value: the output is a bit-for-bit copy of the floats, so comparing two
    // results is an exact comparison without any rounding.
    std::vector<uint8_t> out(static_cast<size_t>(a.numel()) * 4);
    std::memcpy(out.data(), a.ptr(), out.size());
    return out;
  };
  return h;
}

std::unique_ptr<FluxImagePipeline> open(std::optional<uint64_t> seed = 7, Seen* seen = nullptr,
                                        const std::filesystem::path& root = folder().dir.path) {
  auto p = FluxImagePipeline::open(root, hooks(seen), seed);
  EXPECT_TRUE(p) << (p ? "" : p.error().message);
  return p ? std::move(*p) : nullptr;
}

TEST(ImagePipeline, GeneratesAndEditsWithTheirStages) {
  Seen seen;
  auto p = open(7, &seen);
  std::vector<std::string> stages;
  auto record = [&](std::string_view s) { stages.emplace_back(s); };
  auto png = p->generate("a lighthouse at dusk", 128, 64, std::nullopt, record);
  ASSERT_TRUE(png) << png.error().message;
  // generate() takes width then height, 128 and 64, while the shape lists height first.
  EXPECT_EQ(seen.shape, (std::vector<int64_t>{1, 3, 64, 128}));
  EXPECT_EQ(stages, (std::vector<std::string>{"image_text_encoding", "image_denoising", "image_denoising_1",
                                              "image_denoising_2", "image_denoising_3", "image_denoising_4",
                                              "image_decoding", "image_ready"}));
  ASSERT_EQ(p->last_timings().steps.size(), 4u);

  // The same seed gives the same picture; the next draw of the generator another.
  auto again = open(7)->generate("a lighthouse at dusk", 128, 64, std::nullopt, [](std::string_view) {});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *png);
  // Prompt and size are the same as in the first call on p, so the difference can come only from
  // the generator having moved on.
  auto next = p->generate("a lighthouse at dusk", 128, 64, std::nullopt, [](std::string_view) {});
  ASSERT_TRUE(next);
  EXPECT_NE(*next, *png);

  // An edit with a reference of another size and shape than the output.
  stages.clear();
  const std::vector<uint8_t> picture{3, 2};  // 48 x 32
  auto edit = p->generate("make it night", 64, 128, std::span<const uint8_t>(picture), record);
  ASSERT_TRUE(edit) << edit.error().message;
  EXPECT_EQ(seen.shape, (std::vector<int64_t>{1, 3, 128, 64}));
  ASSERT_GE(stages.size(), 2u);
  // The reference stage follows the text encoding directly and is the one addition to the eight
  // stages above, hence nine.
  EXPECT_EQ(stages[1], "image_reference_encoding");
  EXPECT_EQ(stages.size(), 9u);
}

TEST(ImagePipeline, ChecksComeInOrderBeforeAnyWeightIsRead) {
  // A folder with the tokenizer only: whatever fails before a network loads fails the same.
  fw::runtime::testing::TempDir bare;
  std::filesystem::copy(folder().dir.path / "tokenizer", bare.path / "tokenizer");
  auto p = open(1, nullptr, bare.path);
  auto none = [](std::string_view) {};
  // 600 words make 3,000 bytes, far below the 256,000 byte limit, so this prompt gets past the
  // length check in bytes and fails on its token count.
  const std::string long_prompt = [] {
    std::string s;
    for (int i = 0; i < 600; ++i) s += " word";
    return s;
  }();
  const std::vector<uint8_t> bad_picture{1};
  // The long prompt also has the bad width 100 and must still report the prompt, which fixes the
  // order of those two checks. The last row has valid input throughout and so gets as far as the
  // missing weights, where the code changes to kErrIo.
  struct Case {
    const char* what;
    std::string prompt;
    int64_t w, h;
    bool with_bad_picture;
    std::string_view code;
  } cases[] = {
      {"blank prompt", " \n\t \r\n", 64, 64, false, kErrImageInvalidInput},
      {"over 256,000 bytes", std::string(256'001, 'a'), 64, 64, false, kErrImageInvalidInput},
      {"513 tokens and a bad size", long_prompt, 100, 64, false, kErrPromptTooLong},
      {"width 2112", "x", 2112, 64, false, kErrImageInvalidInput},
      {"height 32", "x", 64, 32, false, kErrImageInvalidInput},
      {"width 100", "x", 100, 64, false, kErrImageInvalidInput},
      {"a bad picture", "x", 64, 64, true, kErrImageInvalidInput},
      {"no text encoder", "x", 64, 2048, false, kErrIo},
  };
  for (const auto& c : cases) {
    auto r = c.with_bad_picture ? p->generate(c.prompt, c.w, c.h, std::span<const uint8_t>(bad_picture), none)
                                : p->generate(c.prompt, c.w, c.h, std::nullopt, none);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code, c.code) << c.what << ": " << r.error().message;
  }
  // The bare prompt's template tokens are what tokens() answers.
  auto ids = p->tokens("x");
  ASSERT_TRUE(ids);
  EXPECT_GT(ids->size(), 1u);
}

TEST(ImagePipeline, PaddingSideFromTheTokenizerConfiguration) {
  auto right = open();
  const std::vector<int32_t> ids{11, 12, 13};
  auto [in_r, mask_r] = right->padded(ids);
  ASSERT_EQ(in_r.size(), 512u);
  EXPECT_EQ((std::vector<int64_t>(in_r.begin(), in_r.begin() + 3)), (std::vector<int64_t>{11, 12, 13}));
  // Index 2 holds the last of the three ids and index 3 the first pad, so these two lines pin the
  // edge of the mask.
  EXPECT_EQ(mask_r[2], 1);
  EXPECT_EQ(mask_r[3], 0);
  const std::vector<int32_t> full(512, 5);
  EXPECT_EQ(right->padded(full).second, std::vector<int64_t>(512, 1));

  fw::runtime::testing::TempDir left_dir;
  std::filesystem::copy(folder().dir.path / "tokenizer", left_dir.path / "tokenizer");
  const auto cfg_path = left_dir.path / "tokenizer" / "tokenizer_config.json";
  // The extra parentheses keep this from being read as a function declaration. The temporary
  // stream lives until the end of the statement, long enough for the whole file to be read.
  std::string text((std::istreambuf_iterator<char>(std::ifstream(cfg_path).rdbuf())), {});
  auto cfg = fw::json::parse(text);
  ASSERT_TRUE(cfg);
  cfg->as_object()->insert("padding_side", "left");
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // pipeline is opened on it.
  std::ofstream(cfg_path, std::ios::trunc) << cfg->dump();
  auto left = open(1, nullptr, left_dir.path);
  ASSERT_TRUE(left->padding_left());
  auto [in_l, mask_l] = left->padded(ids);
  EXPECT_EQ((std::vector<int64_t>(in_l.end() - 3, in_l.end())), (std::vector<int64_t>{11, 12, 13}));
  // Three ids at the end of 512 places begin at index 509, so 508 is the last pad.
  EXPECT_EQ(mask_l[508], 0);
  EXPECT_EQ(mask_l[509], 1);

  // A pad token the tokenizer does not know refuses the pipeline.
  cfg->as_object()->insert("pad_token", "<no such token>");
  std::ofstream(cfg_path, std::ios::trunc) << cfg->dump();
  // Called directly, because the open() helper would record the expected refusal as a test
  // failure.
  auto refused = FluxImagePipeline::open(left_dir.path, hooks());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, kErrImageInvalidInput);
}

TEST(ImagePipeline, TallPicturesDecodeInTilesAndCancellationStopsBetweenSteps) {
  Seen seen;
  auto p = open(3, &seen);
  auto tall = p->generate("a tower", 64, 2048, std::nullopt, [](std::string_view) {});
  ASSERT_TRUE(tall) << tall.error().message;
  EXPECT_EQ(seen.shape, (std::vector<int64_t>{1, 3, 2048, 64}));

  std::atomic<bool> cancel{false};
  std::vector<std::string> stages;
  // The tall run left its shape here; without clearing it the last check could not tell whether
  // the cancelled run reached the encoder.
  seen.shape.clear();
  auto r = p->generate("a tower", 64, 64, std::nullopt,
                       [&](std::string_view s) {
                         stages.emplace_back(s);
                         if (s == "image_denoising_1") cancel = true;
                       },
                       &cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, kErrCancelled);
  EXPECT_EQ(stages.back(), "image_denoising_1");
  EXPECT_TRUE(seen.shape.empty());
}

}  // namespace
