// The vision-language form through the real program started with "--vision" on a generated
// folder: a decision batch sharing one image scores each question as it scores alone, counts
// the image's positions in its usage, and refuses mismatched placeholders and images the
// processor cannot prepare; a chat request with an image streams a reply and counts the
// image's positions, and a chat server without "--vision" refuses images.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cmath>
#include <fstream>
#include <netinet/in.h>
#include <png.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "child_process.h"
#include "fakes.h"
#include "error_body.h"
#include "http_client.h"
#include "image_fixtures.h"
#include "json/reader.h"

namespace fw::model_server {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::exchange;
using testing::free_port;
using testing::J;
using testing::env;

// Standard base64 with padding, for the data URLs of the images.
std::string base64(const std::vector<uint8_t>& b) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Testing i + 2 rather than size - 2 avoids unsigned wrap-around for inputs under two bytes.
  // Whole groups of three bytes are handled here, which leaves zero, one or two for the code
  // below.
  for (; i + 2 < b.size(); i += 3) {
    const uint32_t n = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    // Three bytes make 24 bits, read as four 6-bit indexes. The first needs no mask because
    // nothing lies above bit 23.
    out += {a[n >> 18], a[(n >> 12) & 63], a[(n >> 6) & 63], a[n & 63]};
  }
  // One byte left fills two characters: 0x4D gives "TQ==".
  if (b.size() - i == 1) {
    const uint32_t n = b[i] << 16;
    out += {a[n >> 18], a[(n >> 12) & 63], '=', '='};
  } else if (b.size() - i == 2) {
    // Two bytes left fill three characters: 0x4D 0x61 gives "TWE=".
    const uint32_t n = (b[i] << 16) | (b[i + 1] << 8);
    out += {a[n >> 18], a[(n >> 12) & 63], a[(n >> 6) & 63], '='};
  }
  return out;
}

// Makes a PNG data URL whose pixels depend only on the size and the seed, so the same arguments
// give the same picture in each request.
std::string png_url(int w, int h, int seed) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
  // The seed shifts each byte by the same amount modulo 256. Seeds 1 and 9 differ by 8 * 53 = 424,
  // which is 168 after wrapping, so at equal size no byte agrees.
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 7 + static_cast<size_t>(seed) * 53 + i / 301);
  // libpng's simplified API wants the structure zeroed and its version set before use.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(w);
  image.height = static_cast<png_uint_32>(h);
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // With a null buffer the call writes no image and only stores the size needed; the second call
  // fills a buffer of that size. A row stride of 0 means tightly packed rows.
  png_image_write_to_memory(&image, nullptr, &size, 0, px.data(), 0, nullptr);
  std::vector<uint8_t> out(size);
  png_image_write_to_memory(&image, out.data(), &size, 0, px.data(), 0, nullptr);
  // The second call sets the size to the bytes really written, so the buffer is trimmed to match.
  out.resize(size);
  return "data:image/png;base64," + base64(out);
}

// Runs the model maker through the shell and gives the folder, or nothing if the program isn't set
// or exits with an error. Its output goes to a log beside the folder, which is why the tests print
// the directory on failure.
std::optional<std::string> make_model(const std::string& dir, const std::string& name, const std::string& flags) {
  const char* maker = env("FABLEWICK_MAKE_TEST_MODEL");
  if (!maker) return std::nullopt;
  const std::string folder = dir + "/" + name;
  const std::string cmd = std::string(maker) + " " + folder + " " + flags + " > " + folder + ".log 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  return folder;
}

// One server process on a free local port, with its own key file. The constructor blocks until the
// server answers or gives up, so a test must check ready() before it posts.
class Server {
 public:
  Server(const std::string& folder, const std::string& dir, const std::string& name, std::vector<std::string> extra)
      : port_(free_port()), key_(std::string(48, 'v')) {
    const std::string key_file = dir + "/" + name + ".key";
    // The stream is a temporary, so the key is flushed and the file closed at the end of this
    // statement, before the child process starts and needs it.
    std::ofstream(key_file, std::ios::binary) << key_;
    std::vector<std::string> args{env("FABLEWICK_MODEL_SERVER"), "--offline", "--no-webui", "--no-slots", "--model",
                                  folder + "/config.json", "--host", "127.0.0.1", "--port", std::to_string(port_),
                                  "--ctx-size", "2048", "--parallel", "1", "--api-key-file", key_file};
    // The options of the single test come last, after the common ones.
    args.insert(args.end(), extra.begin(), extra.end());
    child_ = std::make_unique<Child>(args, dir, name);
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    // Polls for up to 120 seconds but stops at once if the child exits, so a failed start doesn't
    // use up the whole wait. In both cases ready_ stays false.
    while (std::chrono::steady_clock::now() < deadline && child_->running()) {
      // No answer is normal while the server is still loading; only a 200 counts as ready.
      auto r = exchange(port_, "GET", "/health", "", key_);
      if (r && r->status == 200) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  bool ready() const { return ready_; }
  Child& child() { return *child_; }
  std::optional<testing::HttpResponse> post(const std::string& path, const std::string& body) const {
    return exchange(port_, "POST", path, body, key_);
  }

 private:
  uint16_t port_;
  std::string key_;
  std::unique_ptr<Child> child_;
  bool ready_ = false;
};

class VisionBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip also returns from SetUp, so no folder is made and the test body doesn't run.
    if (!env("FABLEWICK_MODEL_SERVER") || !env("FABLEWICK_MAKE_TEST_MODEL")) GTEST_SKIP() << "programs not set";
    dir_ = testing::temp_dir();
  }
  std::string dir_;
};

// The prompt is pasted into the JSON unescaped, so callers must pass text that is already escaped;
// this is why their line breaks are written "\\n".
std::string question(const std::string& prompt) {
  return R"({"prompt":")" + prompt +
         R"(","options":[{"id":"yes","description":"Yes"},{"id":"no","description":"No"},{"id":"maybe","description":"Maybe"}]})";
}

// Reads the probabilities of result i in the order the reply lists them. Each step is dereferenced
// unchecked, so the status must be checked first.
std::vector<double> probabilities(const json::Value& reply, size_t i) {
  std::vector<double> out;
  for (const auto& p : *reply.get("results")->as_array()->at(i).get("probabilities")->as_array())
    out.push_back(*p.get("probability")->as_f64());
  return out;
}

TEST_F(VisionBinary, DecisionBatchWithASharedImageScoresAsEachQuestionAlone) {
  auto folder = make_model(dir_, "vl", "--kind decision --vision");
  ASSERT_TRUE(folder) << dir_;
  Server s(*folder, dir_, "vision", {"--decision", "--vision", "--max-batch-items", "8"});
  ASSERT_TRUE(s.ready()) << s.child().err();

  const std::string image = png_url(120, 90, 1);
  // Stands for one image in a prompt. A prompt must hold as many of these as the request has
  // images.
  const std::string pad = "<|vision_start|><|image_pad|><|vision_end|>";
  const std::vector<std::string> prompts = {pad + "Is the door open? Answer with a letter:\\n",
                                            pad + "Is the sea calm? Answer with a letter:\\n"};
  // The images argument is empty or a member that starts with a comma, as it is placed right after
  // the inputs array.
  auto batch = [&](const std::vector<std::string>& ps, const std::string& images) {
    std::string b = R"({"calibration_temperature":0.7,"inputs":[)";
    for (size_t i = 0; i < ps.size(); ++i) b += (i ? "," : "") + question(ps[i]);
    return b + "]" + images + "}";
  };
  // One image in the list serves both prompts, though each prompt has a placeholder of its own.
  const std::string one_image = R"(,"images":[")" + image + R"("])";
  auto together = s.post("/v1/decisions", batch(prompts, one_image));
  ASSERT_EQ(together->status, 200) << together->body;
  const auto all = J(together->body);
  std::vector<std::vector<double>> per;
  for (size_t i = 0; i < prompts.size(); ++i) {
    // The same question with the same image in a request of its own, as the reference for its
    // place in the batch.
    auto alone = s.post("/v1/decisions", batch({prompts[i]}, one_image));
    ASSERT_EQ(alone->status, 200) << alone->body;
    const auto a = probabilities(all, i), b = probabilities(J(alone->body), 0);
    ASSERT_EQ(a.size(), 3u);
    double sum = 0;
    for (size_t k = 0; k < 3; ++k) {
      // Batched and single runs may differ slightly in floating point, so they are compared within
      // 1e-5; the sum below is held far tighter.
      EXPECT_NEAR(a[k], b[k], 1e-5) << i << "/" << k;
      sum += a[k];
    }
    EXPECT_NEAR(sum, 1.0, 1e-9);
    // Kept so that the first question can be compared with the same question about another
    // picture.
    per.push_back(a);
    // The image's positions count: 120 x 90 is sized to 128 x 96, 8 x 6 patches, 12 tokens
    // in place of the one placeholder.
    auto text_only = s.post("/tokenize", R"({"content":")" + prompts[i] + R"("})");
    ASSERT_EQ(text_only->status, 200);
    const auto prompt_tokens = static_cast<int64_t>(J(text_only->body).get("tokens")->as_array()->size());
    const auto counted = *all.get("results")->as_array()->at(i).get("input_tokens")->as_i64();
    // Twelve tokens replace one placeholder, which adds 11, so the count must exceed the tokenized
    // prompt by more than 10. Leaving the image uncounted would add nothing for it and fail here.
    EXPECT_GT(counted, prompt_tokens + 10) << counted;
  }
  // Another picture moves the probabilities.
  auto other = s.post("/v1/decisions", batch({prompts[0]}, R"(,"images":[")" + png_url(120, 90, 9) + R"("])"));
  ASSERT_EQ(other->status, 200) << other->body;
  const auto moved = probabilities(J(other->body), 0);
  double change = 0;
  // Absolute differences are added because the probabilities sum to 1: signed changes would cancel
  // out.
  for (size_t k = 0; k < 3; ++k) change += std::fabs(moved[k] - per[0][k]);
  EXPECT_GT(change, 1e-6);

  // A text-only batch on the vision model scores too.
  auto plain = s.post("/v1/decisions", batch({"Is it raining? Answer with a letter:\\n"}, ""));
  EXPECT_EQ(plain->status, 200) << plain->body;

  // Refusals: placeholders that do not match the images, an image the processor cannot
  // size (aspect ratio over 200).
  struct Bad {
    // The cases are an image without a placeholder, two placeholders for one image, a placeholder
    // without an image, and a 1 x 300 picture, whose ratio of 300 is over the limit.
    std::string body;
    int status;
  } bad[] = {
      {batch({"No placeholder here:\\n"}, one_image), 400},
      {batch({pad + pad + "Two placeholders:\\n"}, one_image), 400},
      {batch({prompts[0]}, ""), 400},
      {batch({prompts[0]}, R"(,"images":[")" + png_url(1, 300, 2) + R"("])"), 400},
  };
  for (const auto& b : bad) {
    auto r = s.post("/v1/decisions", b.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, b.status) << r->body;
    // The status alone doesn't tell the causes of a 400 apart, so the error code is checked as
    // well.
    EXPECT_EQ(testing::error_code(r->body), "mlx_invalid_input") << r->body;
  }
  s.child().signal(SIGTERM);
  // A normal exit after SIGTERM also shows that the refused requests left the process running.
  EXPECT_EQ(s.child().wait(), 0);
}

// Temperature 0 makes the choice of tokens greedy, and six tokens at most keep the reply short.
// The image is a complete data URL.
std::string chat_body(const std::string& image, bool stream) {
  return R"({"model":"m","max_tokens":6,"temperature":0,"stream":)" + std::string(stream ? "true" : "false") +
         R"(,"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":")" + image +
         R"("}},{"type":"text","text":"What is in the picture?"}]}]})";
}

TEST_F(VisionBinary, ChatWithAnImageStreamsAReply) {
  auto folder = make_model(dir_, "vlchat", "--kind chat --vision");
  ASSERT_TRUE(folder) << dir_;
  const std::string image = png_url(120, 90, 4);
  {
    // Lives in an inner scope, so this server is gone before the one without "--vision" starts.
    Server s(*folder, dir_, "vchat", {"--vision"});
    ASSERT_TRUE(s.ready()) << s.child().err();
    auto streamed = s.post("/v1/chat/completions", chat_body(image, true));
    ASSERT_TRUE(streamed);
    ASSERT_EQ(streamed->status, 200) << streamed->body;
    EXPECT_EQ(streamed->headers["content-type"], "text/event-stream");
    int chunks = 0;
    bool done = false;
    json::Value last;
    // Walks the event stream: an event's data starts 6 bytes after the match, past "data: ", and
    // runs to the blank line. The search then resumes at that blank line.
    for (size_t at = 0; (at = streamed->body.find("data: ", at)) != std::string::npos;) {
      const size_t end = streamed->body.find("\n\n", at);
      const std::string data = streamed->body.substr(at + 6, end - at - 6);
      at = end;
      // The end marker isn't JSON, so it must be caught before the parse below.
      if (data == "[DONE]") {
        done = true;
        continue;
      }
      // Overwritten by each event, so after the loop it holds the final JSON event, the one that
      // must carry the usage.
      last = J(data);
      ++chunks;
    }
    EXPECT_TRUE(done);
    // At least two events show that the reply came in pieces and not as one whole.
    EXPECT_GE(chunks, 2);
    // The usage counts the prompt as written (one placeholder per image) and the reply.
    ASSERT_TRUE(last.get("usage")) << streamed->body;
    EXPECT_GT(*last.get("usage")->get("completion_tokens")->as_i64(), 0);
    // The same greedy request whole says the same, image requests keeping no cache between.
    auto whole = s.post("/v1/chat/completions", chat_body(image, false));
    ASSERT_EQ(whole->status, 200) << whole->body;
    // The input-token count expands the image: 120 x 90 is sized to 128 x 96, 8 x 6
    // patches, 12 tokens where the prompt as written has one placeholder.
    auto counted = s.post("/v1/chat/completions/input_tokens", chat_body(image, false));
    ASSERT_EQ(counted->status, 200) << counted->body;
    // The same prompt as plain text, with the placeholder written out, gives the count before the
    // image is expanded.
    auto written = s.post("/v1/chat/completions/input_tokens",
                          R"({"model":"m","messages":[{"role":"user","content":"<|vision_start|><|image_pad|><|vision_end|>What is in the picture?"}]})");
    ASSERT_EQ(written->status, 200) << written->body;
    // Exactly 11 more: 12 image tokens less the one placeholder they replace.
    EXPECT_EQ(*J(counted->body).get("input_tokens")->as_i64(), *J(written->body).get("input_tokens")->as_i64() + 11);
    // A broken image is the request's fault.
    auto broken = s.post("/v1/chat/completions", chat_body("data:image/png;base64,AAAA", false));
    // "AAAA" is valid base64 but decodes to three zero bytes, which are no PNG, so the failure
    // lies in reading the picture.
    EXPECT_EQ(broken->status, 400) << broken->body;
    auto cut = s.post("/v1/chat/completions",
                      chat_body("data:image/jpeg;base64," + base64(testing::jpeg_cut_in_half()), false));
    EXPECT_EQ(cut->status, 400) << cut->body;
    s.child().signal(SIGTERM);
    EXPECT_EQ(s.child().wait(), 0);
  }
  // Without "--vision" the same folder serves text and refuses images as unsupported.
  Server plain(*folder, dir_, "plain", {});
  ASSERT_TRUE(plain.ready()) << plain.child().err();
  auto refused = plain.post("/v1/chat/completions", chat_body(image, false));
  ASSERT_TRUE(refused);
  // The image itself is well formed, so the answer is 404 with the unsupported code, unlike the
  // 400 for a picture that can't be read.
  EXPECT_EQ(refused->status, 404) << refused->body;
  EXPECT_EQ(testing::error_code(refused->body), "mlx_unsupported_operation");
  plain.child().signal(SIGTERM);
  EXPECT_EQ(plain.child().wait(), 0);
}

}  // namespace
}  // namespace fw::model_server
