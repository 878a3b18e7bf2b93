// The pieces the reference-window plan, inspection and finalisation must agree on, against
// values worked out by hand (SHA-256 of the texts written out in full): the window content
// hash, the chapter vector digest, the work digest, the model check and the two vector ids.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/vector_context.h"
#include "vector_store/reference_ids.h"
#include "vector/reference_vector_finalize.h"

namespace data {
namespace {

namespace finalize = reference_vector_finalize;
using finalize::VectorDigestEntry;

TEST(ReferenceVectorDigests, GoldenValues) {
  struct Case {
    const char* name;
    std::string actual;
    std::string expected;
  };
  const std::string emoji_id = "\xF0\x9F\x98\x80x", private_id = "\xEE\x80\x80y";
  // Listed in UTF-8 order (U+E000 first); digested in UTF-16 order (the surrogate D83D first).
  std::vector<VectorDigestEntry> listed = {{private_id, "src", "sha256:bbbbbbbb", "m", "v1", 3},
                                           {emoji_id, "src", "sha256:aaaaaaaa", "m", std::nullopt, 3}};
  std::vector<VectorDigestEntry> reversed = {listed[1], listed[0]};
  std::optional<std::string> none, digest(std::string(64, 'f'));
  const std::vector<Case> cases = {
      {"window hash of no text", finalize::window_content_hash(""), "sha256:47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU"},
      {"window hash of UTF-8 text", finalize::window_content_hash("h\xC3\xA9llo\nworld"),
       "sha256:q65RhfGWPXp-pcpvI4wuKDFj-0-0ipH_Ur6QVdzxiHE"},
      {"digest of no entries", finalize::chapter_vector_digest("m", {}),
       "2e6f4c9739f7d56b1369da40e34036f77a100fc3ded277fc4dd13df59a3f33e6"},
      {"digest in UTF-16 order, null versionId", finalize::chapter_vector_digest("m", listed),
       "0579241fb21ec93534b745d1c60214291488f1754a99655e71936bdacdc3fcfe"},
      {"digest whatever the listing order", finalize::chapter_vector_digest("m", reversed),
       "0579241fb21ec93534b745d1c60214291488f1754a99655e71936bdacdc3fcfe"},
      {"model escaped in the digest text", finalize::chapter_vector_digest("q\"\n\x01", {}),
       "8d04c409990ec7d8e24ec2640bce2d019f0692efe5335dee2c7a8c404b0b0f9d"},
      {"work digest, one chapter without digest",
       finalize::work_digest({{"A/a.md", &none}, {"A/b.md", &digest}}),
       "7d042822a7efae11ad506a6a98388d9779de230e6080e066adce96a0a43bf647"},
      {"work digest of no chapters", finalize::work_digest({}),
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"chapter id", vector::reference_chapter_vector_id("abc", "abc/1.md"),
       "reference-chapter:iRyBgd_bk7wLBx8B9Be1p00SwdLeWs7uTHLa7-Cz-hw"},
      {"window id", vector::reference_window_vector_id("abc", "candidate-window-d119b00a0e758fb50ea81c18"),
       "reference-window:A3kPhr2cKbd-s_NOTNfHrtxAqq2-YkKHDgfuYJFTya0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
  // A versionId present instead of null is another digest.
  std::vector<VectorDigestEntry> with_version = listed;
  with_version[1].version_id = "v1";
  EXPECT_NE(finalize::chapter_vector_digest("m", with_version), cases[3].expected);
}

TEST(ReferenceVectorDigests, ModelCheck) {
  VectorContext context;
  context.scope.directory = "/tmp/x";
  EXPECT_EQ(finalize::check_embedding_model(context, "m").error().error_code, "local_data_vector_input_invalid");
  context.scope.embedding = request::EmbeddingSpace{"Model", 8};
  EXPECT_TRUE(finalize::check_embedding_model(context, "Model"));
  auto other = finalize::check_embedding_model(context, "model");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().error_code, "local_search.embedding_index_incompatible");
  EXPECT_EQ(other.error().details->dump(),
            R"({"expectedDim":8,"actualDim":8,"expectedModel":"model","foreignVectorCount":null})");
}

TEST(ReferenceVectorDigests, ChapterFileNames) {
  const std::string w = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    std::string name;
    bool ok;
  };
  const std::vector<Case> cases = {{w + "/a.md", true},          {w + "/", false},
                                   {w, false},                   {"other/" + w + ".md", false},
                                   {w + "/../a.md", false},       {w + "/.hidden.md", false},
                                   {w + "//a.md", false},        {w + "/" + std::string(463, 'x'), true},
                                   {w + "/" + std::string(464, 'x'), false}};
  for (const auto& c : cases) EXPECT_EQ(finalize::is_reference_chapter_file_name(w, c.name), c.ok) << c.name;
}

}  // namespace
}  // namespace data
