// The real model-server program in image mode over a tiny generated image model: the image
// model list, a generation and an edit answering PNGs of the requested size, the request
// checks over HTTP, the stages of a generation in its diagnostics, the busy rule shared
// with "/tokenize", and a weights folder damaged while the server runs.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <sstream>
#include <fstream>
#include <future>
#include <thread>

#include "child_process.h"
#include "fakes.h"
#include "error_body.h"
#include "http_client.h"
#include "image_fixtures.h"
#include "images/image_pixels.h"
#include "images/images.h"
#include "json/reader.h"

namespace fw::model_server {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::exchange;
using testing::free_port;
using testing::J;
using testing::env;
using testing::RawClient;

// Width and height from a PNG's header chunk, after checking the signature.
std::optional<std::pair<uint32_t, uint32_t>> png_size(const json::Value& reply) {
  const auto* data = reply.get("data");
  if (!data || !data->as_array() || data->as_array()->size() != 1) return std::nullopt;
  const auto* b64 = (*data->as_array())[0].get("b64_json");
  std::vector<uint8_t> png;
  if (!b64 || !b64->as_string() || !decode_base64(*b64->as_string(), png) || png.size() < 24 ||
      std::memcmp(png.data(), "\x89PNG\r\n\x1a\n", 8) != 0)
    return std::nullopt;
  auto be = [&](size_t at) { return (uint32_t(png[at]) << 24) | (uint32_t(png[at + 1]) << 16) | (uint32_t(png[at + 2]) << 8) | png[at + 3]; };
  return std::pair{be(16), be(20)};
}

std::string body(const std::string& size, const std::string& extra = "") {
  return R"({"prompt":"a red kite over the sea","n":1,"size":")" + size + R"(","output_format":"png")" + extra + "}";
}

class ImageBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env("FABLEWICK_MODEL_SERVER") || !env("FABLEWICK_MAKE_TEST_MODEL")) GTEST_SKIP() << "programs not given";
    dir_ = testing::temp_dir();
    key_ = std::string(40, 'q');
    std::ofstream(dir_ + "/key", std::ios::binary) << key_;
    model_ = dir_ + "/image";
    const std::string cmd = std::string(env("FABLEWICK_MAKE_TEST_MODEL")) + " " + model_ + " --kind image > " + dir_ + "/make.log 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    port_ = free_port();
    child_ = std::make_unique<Child>(
        std::vector<std::string>{env("FABLEWICK_MODEL_SERVER"), "--offline", "--no-webui", "--no-slots", "--image", "--model",
                                 model_, "--host", "127.0.0.1", "--port", std::to_string(port_), "--ctx-size", "512",
                                 "--parallel", "1", "--api-key-file", dir_ + "/key"},
        dir_, "server");
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline && child_->running()) {
      auto r = exchange(port_, "GET", "/health", "", key_);
      if (r && r->status == 200) return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "the server did not start: " << child_->err();
  }
  std::optional<testing::HttpResponse> post(const std::string& path, const std::string& b) {
    return exchange(port_, "POST", path, b, key_);
  }
  std::string dir_, key_, model_;
  uint16_t port_ = 0;
  std::unique_ptr<Child> child_;
};

TEST_F(ImageBinary, GeneratesEditsChecksAndRefusesWhileBusy) {
  auto models = exchange(port_, "GET", "/v1/models", "", key_);
  ASSERT_TRUE(models);
  EXPECT_EQ(J(models->body), J(R"({"object":"list","data":[{"id":"flux.2-klein-4b","object":"model"}]})"));

  auto gen = post("/v1/images/generations", body("128x64"));
  ASSERT_TRUE(gen);
  ASSERT_EQ(gen->status, 200) << gen->body.substr(0, 200);
  EXPECT_EQ(png_size(J(gen->body)), (std::pair<uint32_t, uint32_t>{128, 64}));
  EXPECT_TRUE(J(gen->body).get("created")->is_integer());

  // An edit with a reference PNG of another size.
  std::vector<float> values(3 * 24 * 40, 0.25f);
  const auto reference = png_bytes({1, 3, 24, 40}, values, 40, 24);
  ASSERT_TRUE(reference);
  const std::string image = R"(,"image":{"b64_json":")" + encode_base64(*reference) + R"(","mime_type":"image/png"})";
  auto edit = post("/v1/images/edits", body("64x128", image));
  ASSERT_TRUE(edit);
  ASSERT_EQ(edit->status, 200) << edit->body.substr(0, 200);
  EXPECT_EQ(png_size(J(edit->body)), (std::pair<uint32_t, uint32_t>{64, 128}));

  struct Case {
    const char* path;
    std::string body;
    int status;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"/v1/images/generations", R"({"prompt":"a kite","n":2,"size":"128x64","output_format":"png"})", 400, "mlx_invalid_input"},
      {"/v1/images/generations", body("128X64"), 400, "mlx_invalid_input"},
      {"/v1/images/generations", body("128x64", R"(,"style":"vivid")"), 400, "mlx_invalid_input"},
      {"/v1/images/generations", body("128x64", image), 400, "mlx_invalid_input"},
      {"/v1/images/generations", body("500x512"), 400, "mlx_invalid_input"},
      {"/v1/images/generations", R"({"prompt":"  \n ","n":1,"size":"64x64","output_format":"png"})", 400, "mlx_invalid_input"},
      {"/v1/images/generations", "[1]", 400, "mlx_invalid_input"},
      {"/v1/images/edits", body("64x64"), 400, "mlx_invalid_input"},
      {"/v1/images/edits", body("64x64", R"(,"image":{"b64_json":"not base64!","mime_type":"image/png"})"), 400, "mlx_invalid_input"},
      {"/v1/images/edits", body("64x64", R"(,"image":{"b64_json":"aGVsbG8=","mime_type":"image/png"})"), 400, "mlx_invalid_input"},
      {"/v1/images/edits", body("64x64", R"(,"image":{"b64_json":")" + encode_base64(testing::jpeg_cut_in_half()) + R"(","mime_type":"image/jpeg"})"), 400, "mlx_invalid_input"},
      {"/v1/chat/completions", R"({"messages":[]})", 404, "mlx_unsupported_operation"},
      {"/detokenize", R"({"tokens":[1]})", 404, "mlx_unsupported_operation"},
      {"/tokenize", R"({"content":5})", 400, "mlx_invalid_input"},
  };
  for (const auto& c : cases) {
    auto r = post(c.path, c.body);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path << " " << c.body.substr(0, 120);
    EXPECT_EQ(testing::error_code(r->body), c.code) << c.path << " " << c.body.substr(0, 120);
  }
  {
    RawClient over(port_);
    ASSERT_TRUE(over.send("POST /v1/images/edits HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + key_ +
                          "\r\nContent-Length: 12582913\r\n\r\n{"));
    auto r = over.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
  }
  auto tokens = post("/tokenize", R"({"content":"kite","extra":1})");
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->status, 200);
  EXPECT_TRUE(J(tokens->body).get("tokens")->as_array());

  // The first generation's stages, in order, from its diagnostics.
  std::vector<std::string> stages;
  std::string first_id;
  std::istringstream log(child_->err());
  for (std::string line; std::getline(log, line);) {
    if (!line.starts_with("mlx_runtime_diagnostic ")) continue;
    const auto v = J(line.substr(23));
    if (!v.get("operation") || *v.get("operation")->as_string() != "image") continue;
    if (first_id.empty()) first_id = *v.get("requestId")->as_string();
    if (*v.get("requestId")->as_string() != first_id || *v.get("event")->as_string() != "progress") continue;
    stages.push_back(*v.get("stage")->as_string());
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"image_text_encoding", "image_denoising", "image_denoising", "image_denoising",
                                              "image_denoising", "image_denoising", "image_decoding", "image_ready"}));

  // A long generation holds the runtime: once its denoising has begun, a tokenize call and a
  // second generation are refused at once, and the first still answers its picture.
  auto long_one = std::async(std::launch::async, [&] {
    RawClient c(port_);
    c.send(testing::request("POST", "/v1/images/generations", body("1024x1024"), key_));
    return c.read(std::chrono::seconds(300));
  });
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  bool denoising = false;
  while (!denoising && std::chrono::steady_clock::now() < deadline) {
    const std::string err = child_->err();
    denoising = err.find(R"("stage":"image_denoising")", err.rfind(R"("stage":"image_text_encoding")")) != std::string::npos &&
                err.rfind(R"("stage":"image_text_encoding")") > err.rfind(R"("stage":"image_ready")");
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(denoising);
  auto busy_tokenize = post("/tokenize", R"({"content":"kite"})");
  ASSERT_TRUE(busy_tokenize);
  EXPECT_EQ(busy_tokenize->status, 409);
  EXPECT_EQ(testing::error_code(busy_tokenize->body), "mlx_busy");
  auto busy_gen = post("/v1/images/generations", body("64x64"));
  ASSERT_TRUE(busy_gen);
  EXPECT_EQ(busy_gen->status, 409);
  auto first = long_one.get();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);
  EXPECT_EQ(png_size(J(first->body)), (std::pair<uint32_t, uint32_t>{1024, 1024}));

  // Weights are read per request: a transformer index that no longer says 4 bits fails the
  // next request with the asset code, its reason in the log.
  {
    const std::string index = model_ + "/transformer/model.safetensors.index.json";
    std::string text = testing::read_file(index);
    const auto at = text.find(R"("quantization_level":"4")");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 24, R"("quantization_level":"8")");
    std::ofstream(index, std::ios::trunc) << text;
  }
  auto damaged = post("/v1/images/generations", body("64x64"));
  ASSERT_TRUE(damaged);
  EXPECT_EQ(damaged->status, 500);
  EXPECT_EQ(testing::error_code(damaged->body), "mlx_image_asset_invalid");
  child_->signal(SIGTERM);
  EXPECT_EQ(child_->wait(), 0);
  const std::string err = child_->err();
  EXPECT_NE(err.find("mlx_image_asset_invalid"), std::string::npos);
  EXPECT_NE(err.find("weight_index"), std::string::npos);
  EXPECT_EQ(err.find(key_), std::string::npos);
}

TEST_F(ImageBinary, AClosedConnectionCancelsTheGenerationAndFreesTheRuntime) {
  {
    RawClient c(port_);
    ASSERT_TRUE(c.send(testing::request("POST", "/v1/images/generations", body("1024x1024"), key_)));
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (child_->err().find(R"("stage":"image_denoising")") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    ASSERT_NE(child_->err().find(R"("stage":"image_denoising")"), std::string::npos);
  }  // the client goes away mid-denoising
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  std::optional<testing::HttpResponse> r;
  do {
    std::this_thread::sleep_for(20ms);
    r = post("/tokenize", R"({"content":"kite"})");
  } while (r && r->status == 409 && std::chrono::steady_clock::now() < deadline);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  child_->signal(SIGTERM);
  EXPECT_EQ(child_->wait(), 0);
  const std::string err = child_->err();
  EXPECT_NE(err.find(R"("event":"cancelled")"), std::string::npos);
  EXPECT_EQ(err.find(R"("stage":"image_decoding")"), std::string::npos) << "cancelled before decoding";
}

}  // namespace
}  // namespace fw::model_server
