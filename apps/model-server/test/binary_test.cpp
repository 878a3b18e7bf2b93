// The real model-server program: the self-test, command-line refusals, and a server started
// on a free loopback port over fixture model folders made by the runtime's generator; and
// the process under hostile connections (huge header fields, descriptors running out,
// clients trickling when SIGTERM arrives, a handler that throws).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "child_process.h"
#include "fakes.h"
#include "error_body.h"
#include "http_client.h"
#include "json/reader.h"

namespace fw::model_server {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::exchange;
using testing::free_port;
using testing::J;
using testing::RawClient;

const char* program() {
  const char* p = std::getenv("FABLEWICK_MODEL_SERVER");
  return p && *p ? p : nullptr;
}

class Binary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!program()) GTEST_SKIP() << "FABLEWICK_MODEL_SERVER is not set";
    dir_ = testing::temp_dir();
    key_ = std::string(48, 'z');
    key_file_ = dir_ + "/key";
    std::ofstream(key_file_, std::ios::binary) << key_;
  }
  std::vector<std::string> line(const std::string& model, std::vector<std::string> extra, uint16_t port) {
    std::vector<std::string> a{program(), "--offline", "--no-webui", "--no-slots", "--model", model, "--host",
                               "127.0.0.1", "--port", std::to_string(port), "--ctx-size", "2048", "--parallel", "1",
                               "--api-key-file", key_file_};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  std::string dir_, key_, key_file_;
};

TEST_F(Binary, ProbePrintsOneLineAndReadsNothingElse) {
  Child ok({program(), "--probe"}, dir_, "probe");
  EXPECT_EQ(ok.wait(), 0);
  EXPECT_EQ(ok.out(), "mlx_metal_ok\n");
  Child extra({program(), "--probe", "--offline"}, dir_, "probe2");
  EXPECT_NE(extra.wait(), 0);
  EXPECT_EQ(extra.out(), "");
}

TEST_F(Binary, RefusedCommandLinesAndLoadFailuresEndWithoutServing) {
  const uint16_t port = free_port();
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const std::vector<Case> cases = {
      {{program()}, "invalid command line"},
      {line("/x/config.json", {"--temp", "nan"}, port), "invalid command line"},
      {[&] {
         auto a = line("/x/config.json", {}, port);
         a.back() = dir_ + "/missing-key";
         return a;
       }(), "key file"},
      {line(dir_ + "/no-model/config.json", {}, port), "model load failed"},
  };
  for (const auto& c : cases) {
    Child child(c.args, dir_, "refused");
    const auto status = child.wait();
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    EXPECT_NE(child.err().find(c.says), std::string::npos) << child.err();
    EXPECT_EQ(child.err().find(key_), std::string::npos) << "the credential never reaches the log";
    EXPECT_EQ(child.out(), "");
    if (std::string_view(c.says) == "model load failed") {
      EXPECT_NE(child.err().find(R"("event":"failed","failure":"load_failed")"), std::string::npos) << child.err();
    }
  }
  EXPECT_FALSE(exchange(port, "GET", "/health", "", key_));
}

// A refusal names the rule that failed (never the value that broke it) with the same exit
// status; "--help" prints the usage and exits 0; a taken port fails before any model load.
TEST_F(Binary, StartUpSaysWhatIsWrong) {
  const uint16_t port = free_port();
  const std::string newline_key = dir_ + "/newline-key";
  std::ofstream(newline_key, std::ios::binary) << key_ << "\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  const std::vector<Case> cases = {
      {line("/x/config.json", {}, 0), 2, "model-server: invalid command line: --port: 0 is outside 1..65535\n"},
      {[&] {
         auto a = line("/x/config.json", {}, port);
         a.back() = newline_key;
         return a;
       }(),
       2, "model-server: invalid command line: --api-key-file: the key ends in white space (write it without a trailing newline)\n"},
      {line("x/config.json", {}, port), 2, "model-server: invalid command line: --model: must be an absolute path\n"},
      {line("/x/config.json", {"--secret-looking-value"}, port), 2,
       "model-server: invalid command line: argument 16: not a flag of this program (see --help)\n"},
  };
  for (const auto& c : cases) {
    Child child(c.args, dir_, "says");
    EXPECT_EQ(child.wait(), std::optional<int>(c.status));
    EXPECT_EQ(child.err(), c.says);
    EXPECT_EQ(child.out(), "");
  }
  for (const auto& help : std::vector<std::vector<std::string>>{{program(), "--help"}, line("/x/config.json", {"-h"}, port)}) {
    Child child(help, dir_, "help");
    EXPECT_EQ(child.wait(), std::optional<int>(0));
    EXPECT_TRUE(child.out().starts_with("usage: model-server --probe\n")) << child.out();
    EXPECT_NE(child.out().find("--api-key-file"), std::string::npos);
    EXPECT_EQ(child.err(), "");
  }
  // The port is held by another listener: the bind fails, and the model (missing here,
  // which a load would report) is never loaded.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  Child taken(line(dir_ + "/no-model/config.json", {}, port), dir_, "taken");
  EXPECT_EQ(taken.wait(), std::optional<int>(1));
  EXPECT_NE(taken.err().find("Address already in use"), std::string::npos) << taken.err();
  EXPECT_EQ(taken.err().find("model load failed"), std::string::npos) << taken.err();
  ::close(holder);
}

// The fixture model writer the build configured, or none.
const char* fixture_writer() {
  const char* maker = std::getenv("FABLEWICK_MAKE_TEST_MODEL");
  return maker && *maker ? maker : nullptr;
}

// A fixture model folder made by the configured writer, or none when the writer fails.
std::optional<std::string> fixture(const std::string& dir, const char* kind) {
  const char* maker = fixture_writer();
  if (!maker) return std::nullopt;
  const std::string folder = dir + "/" + kind;
  const std::string cmd = std::string(maker) + " " + folder + " --kind " + kind + " > " + folder + ".log 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  return folder + "/config.json";
}

// A server over a fixture model, ready once /health answers.
class Running {
 public:
  Running(Binary& t, const std::vector<std::string>& args, const std::string& dir, uint16_t port, const std::string& key,
          std::optional<rlim_t> open_files = std::nullopt)
      : child_(args, dir, "server", {.open_files = open_files}), port_(port) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline && child_.running()) {
      auto r = exchange(port_, "GET", "/health", "", key);
      if (r && r->status == 200) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    (void)t;
  }
  bool ready() const { return ready_; }
  Child& child() { return child_; }

 private:
  Child child_;
  uint16_t port_;
  bool ready_ = false;
};

// Skips only where no writer is configured; a configured writer that fails fails the test.
#define NEED_FIXTURE(var, kind)                                                              \
  if (!fixture_writer()) GTEST_SKIP() << "FABLEWICK_MAKE_TEST_MODEL is not set";             \
  auto var = fixture(dir_, kind);                                                            \
  ASSERT_TRUE(var) << "the fixture writer could not make a " kind " model (see " << dir_ << "/" kind ".log)"

TEST_F(Binary, ChatModeServesAuthLimitsTokensAndStopsOnSigterm) {
  NEED_FIXTURE(model, "chat");
  const uint16_t port = free_port();
  Running s(*this, line(*model, {}, port), dir_, port, key_);
  ASSERT_TRUE(s.ready()) << s.child().err();

  EXPECT_EQ(exchange(port, "GET", "/health", "", std::nullopt)->status, 401);
  auto models = exchange(port, "GET", "/v1/models", "", key_);
  EXPECT_EQ(models->status, 404);
  EXPECT_EQ(testing::error_code(models->body), "mlx_unsupported_operation");

  {
    RawClient c(port);
    ASSERT_TRUE(c.send("POST /v1/decisions HTTP/1.1\r\nHost: x\r\nContent-Length: 31457280\r\n\r\n" +
                       std::string(65536, 'x')));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
  }
  struct Limit {
    const char* path;
    size_t limit;
  };
  for (const Limit& l : {Limit{"/v1/decisions", 25'165'824}, Limit{"/tokenize", 4'194'304},
                         Limit{"/detokenize", 4'194'304}, Limit{"/v1/embeddings", 4'194'304},
                         Limit{"/v1/chat/completions/input_tokens", 4'194'304}, Limit{"/v1/chat/completions", 4'194'304}}) {
    RawClient fixed(port);
    ASSERT_TRUE(fixed.send(std::string("POST ") + l.path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + key_ +
                           "\r\nContent-Length: " + std::to_string(l.limit + 1) + "\r\n\r\n{"));
    auto r = fixed.read();
    ASSERT_TRUE(r) << l.path;
    EXPECT_EQ(r->status, 413) << l.path;
    RawClient chunked(port);
    std::thread sender([&] {
      chunked.send(std::string("POST ") + l.path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + key_ +
                   "\r\nTransfer-Encoding: chunked\r\n\r\n");
      for (size_t sent = 0; sent <= l.limit; sent += 1 << 20)
        if (!chunked.send("100000\r\n" + std::string(1 << 20, ' ') + "\r\n")) break;
    });
    r = chunked.read();
    sender.join();
    ASSERT_TRUE(r) << l.path;
    EXPECT_EQ(r->status, 413) << l.path;
  }

  // The fixture carries the real Qwen3 tokenizer.
  auto t = exchange(port, "POST", "/tokenize", R"({"content":"Hello world"})", key_);
  ASSERT_EQ(t->status, 200) << t->body;
  EXPECT_EQ(J(t->body), J(R"({"tokens":[9707,1879]})"));
  auto d = exchange(port, "POST", "/detokenize", R"({"tokens":[9707,1879]})", key_);
  ASSERT_EQ(d->status, 200) << d->body;
  EXPECT_EQ(J(d->body), J(R"({"content":"Hello world"})"));
  EXPECT_EQ(exchange(port, "POST", "/detokenize", R"({"tokens":[-1]})", key_)->status, 400);

  s.child().signal(SIGTERM);
  EXPECT_EQ(s.child().wait(), 0) << s.child().err();
  EXPECT_EQ(s.child().out(), "");
  const std::string log = s.child().err();
  EXPECT_NE(log.find("mlx_runtime_diagnostic "), std::string::npos);
  EXPECT_NE(log.find("mlx_memory_snapshot stage=loaded"), std::string::npos);
  EXPECT_EQ(log.find(key_), std::string::npos);

  // A folder without the image tower: a vision start-up fails at load instead of serving
  // the text model under that name.
  Child vision(line(*model, {"--vision"}, port), dir_, "vision");
  EXPECT_EQ(vision.wait(), 1);
  EXPECT_NE(vision.err().find("model load failed"), std::string::npos) << vision.err();
}

TEST_F(Binary, EmbeddingModeAnswersUnitVectors) {
  NEED_FIXTURE(model, "embedding");
  const uint16_t port = free_port();
  Running s(*this, line(*model, {"--embedding", "--max-batch-items", "4"}, port), dir_, port, key_);
  ASSERT_TRUE(s.ready()) << s.child().err();
  auto r = exchange(port, "POST", "/v1/embeddings", R"({"input":["The lighthouse keeper","waited"]})", key_);
  ASSERT_EQ(r->status, 200) << r->body;
  auto v = J(r->body);
  const auto& data = *v.get("data")->as_array();
  ASSERT_EQ(data.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(data[i].get("index")->as_i64(), static_cast<int64_t>(i));
    double norm = 0;
    for (const auto& x : *data[i].get("embedding")->as_array()) norm += *x.as_f64() * *x.as_f64();
    EXPECT_NEAR(norm, 1.0, 1e-4);
  }
  EXPECT_EQ(*v.get("usage")->get("prompt_tokens"), *v.get("usage")->get("total_tokens"));
  // One text is a batch of one; a format outside "float" and "base64" is refused.
  auto one = exchange(port, "POST", "/v1/embeddings", R"({"input":"one"})", key_);
  EXPECT_EQ(one->status, 200);
  EXPECT_EQ(J(one->body).get("data")->as_array()->size(), 1u);
  EXPECT_EQ(exchange(port, "POST", "/v1/embeddings", R"({"input":"one","encoding_format":"int8"})", key_)->status, 400);
  EXPECT_EQ(exchange(port, "POST", "/v1/embeddings", R"({"input":["a","b","c","d","e"]})", key_)->status, 400);
  EXPECT_EQ(exchange(port, "POST", "/v1/chat/completions/input_tokens", R"({"messages":[]})", key_)->status, 404);
  s.child().signal(SIGTERM);
  EXPECT_EQ(s.child().wait(), 0);

  // Without its tokenizer the folder fails at the tokenizer stage, before the model.
  const std::string folder = model->substr(0, model->size() - std::string("/config.json").size());
  ASSERT_EQ(std::rename((folder + "/tokenizer.json").c_str(), (folder + "/tokenizer.json.away").c_str()), 0);
  Child broken(line(*model, {"--embedding", "--max-batch-items", "4"}, port), dir_, "broken");
  EXPECT_EQ(broken.wait(), 1);
  EXPECT_NE(broken.err().find(R"("event":"failed","failure":"load_failed")"), std::string::npos) << broken.err();
  EXPECT_EQ(broken.err().find(R"("stage":"model")"), std::string::npos) << broken.err();
}

TEST_F(Binary, DecisionModeSharedPrefixScoresEqualScoringAlone) {
  NEED_FIXTURE(model, "decision");
  const uint16_t port = free_port();
  Running s(*this, line(*model, {"--decision", "--max-batch-items", "8"}, port), dir_, port, key_);
  ASSERT_TRUE(s.ready()) << s.child().err();
  auto q = [](const std::string& prompt) {
    return R"({"prompt":")" + prompt +
           R"(","options":[{"id":"yes","description":"Yes"},{"id":"no","description":"No"},{"id":"maybe","description":"Maybe"}]})";
  };
  // Each prompt ends in ":\n" so that the option letter stays a token of its own.
  const std::vector<std::string> prompts = {"Is the door open? Answer with a letter:\\n",
                                            "Is the door shut? Answer with a letter:\\n",
                                            "Does the tide turn at night? Answer:\\n"};
  std::string batch = R"({"calibration_temperature":0.5,"inputs":[)";
  for (size_t i = 0; i < prompts.size(); ++i) batch += (i ? "," : "") + q(prompts[i]);
  batch += "]}";
  auto together = exchange(port, "POST", "/v1/decisions", batch, key_);
  ASSERT_EQ(together->status, 200) << together->body;
  const auto all = J(together->body);
  for (size_t i = 0; i < prompts.size(); ++i) {
    auto alone = exchange(port, "POST", "/v1/decisions",
                          R"({"calibration_temperature":0.5,"inputs":[)" + q(prompts[i]) + "]}", key_);
    ASSERT_EQ(alone->status, 200) << alone->body;
    const auto one = J(alone->body);
    const auto& a = *all.get("results")->as_array()->at(i).get("probabilities")->as_array();
    const auto& b = *one.get("results")->as_array()->at(0).get("probabilities")->as_array();
    ASSERT_EQ(a.size(), 3u);
    double sum = 0;
    for (size_t k = 0; k < 3; ++k) {
      EXPECT_NEAR(*a[k].get("probability")->as_f64(), *b[k].get("probability")->as_f64(), 1e-5) << i << "/" << k;
      sum += *a[k].get("probability")->as_f64();
    }
    EXPECT_NEAR(sum, 1.0, 1e-9);
  }
  // Validation answers.
  for (auto bad : {R"({"inputs":[],"calibration_temperature":1})", R"({"inputs":[{"prompt":"p","options":[]}],"calibration_temperature":1})",
                   R"({"calibration_temperature":1})"})
    EXPECT_EQ(exchange(port, "POST", "/v1/decisions", bad, key_)->status, 400) << bad;
  EXPECT_EQ(exchange(port, "POST", "/v1/decisions",
                     R"({"inputs":[)" + q("p") + R"(],"calibration_temperature":1,"images":["x"]})", key_)
                ->status,
            404);
  s.child().signal(SIGINT);
  EXPECT_EQ(s.child().wait(), 0);
}

// The same start-up over the test fakes, so the process's own behaviour (load, bind,
// diagnostics, signals) is checked whatever state the runtime is in.
TEST_F(Binary, StartUpServingAndGracefulStopOverFakes) {
  const char* fake = std::getenv("FABLEWICK_MODEL_SERVER_FAKE");
  if (!fake || !*fake) GTEST_SKIP() << "FABLEWICK_MODEL_SERVER_FAKE is not set";
  const uint16_t port = free_port();
  auto args = line("/fake/config.json", {"--embedding", "--max-batch-items", "4"}, port);
  args[0] = fake;
  Running s(*this, args, dir_, port, key_);
  ASSERT_TRUE(s.ready()) << s.child().err();
  EXPECT_EQ(exchange(port, "GET", "/health", "", "not-the-key")->status, 401);
  auto t = exchange(port, "POST", "/tokenize", R"({"content":"Hi"})", key_);
  EXPECT_EQ(J(t->body), J(R"({"tokens":[74,107]})"));

  // A second server on the same port fails to bind before it loads anything, and ends with
  // a failure.
  Child second(args, dir_, "second");
  const auto status = second.wait();
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_EQ(second.err().find("mlx_runtime_diagnostic "), std::string::npos) << "no model load began";
  EXPECT_NE(second.err().find("Address already in use"), std::string::npos) << second.err();

  // An idle keep-alive connection does not hold the shutdown up.
  RawClient idle(port);
  ASSERT_TRUE(idle.send(testing::request("GET", "/health", "", key_)));
  ASSERT_TRUE(idle.read());
  s.child().signal(SIGTERM);
  EXPECT_EQ(s.child().wait(), 0);
  EXPECT_TRUE(idle.closed_by_peer());
  const std::string log = s.child().err();
  // Load diagnostics: started (tokenizer), progress (model), memory line, progress (ready), completed.
  const auto started = log.find(R"("event":"started")");
  const auto model = log.find(R"("stage":"model")");
  const auto memory = log.find("mlx_memory_snapshot stage=loaded");
  const auto ready = log.find(R"("stage":"ready")");
  const auto completed = log.find(R"("event":"completed")");
  ASSERT_NE(completed, std::string::npos) << log;
  EXPECT_LT(started, model);
  EXPECT_LT(model, memory);
  EXPECT_LT(memory, ready);
  EXPECT_LT(ready, completed);
  EXPECT_EQ(log.find(key_), std::string::npos);
}

// The status of an answer, 0 for none.
int status_of(const std::optional<testing::HttpResponse>& r) { return r ? r->status : 0; }

// --- The process under hostile connections. ---

std::optional<int> health_on(RawClient& c, const std::string& key) {
  if (!c.send(testing::request("GET", "/health", "", key))) return std::nullopt;
  auto r = c.read();
  if (!r) return std::nullopt;
  return r->status;
}

// CPU seconds the process has used (user and system).
double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

size_t open_descriptors(pid_t pid) {
  size_t n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n > 2 ? n - 2 : 0;  // "." and ".."
}

bool set_open_files(pid_t pid, rlim_t soft, rlim_t hard) {
  const rlimit r{soft, hard};
  return ::prlimit(pid, RLIMIT_NOFILE, &r, nullptr) == 0;
}

TEST_F(Binary, HeaderFieldsUpToTheLimitAndTheCredentialAsSent) {
  NEED_FIXTURE(model, "chat");
  const uint16_t port = free_port();
  Running s(*this, line(*model, {}, port), dir_, port, key_);
  ASSERT_TRUE(s.ready()) << s.child().err();
  struct Case {
    const char* what;
    std::string authorization;
    std::string extra;
    int status;
  };
  const std::vector<Case> cases = {
      {"a 70,000-byte field", "Bearer " + key_, "X-Big: " + std::string(70'000, 'a') + "\r\n", 200},
      {"an 82,000-byte field", "Bearer " + key_, "X-Big: " + std::string(82'000, 'a') + "\r\n", 431},
      {"a 70,000-byte field name", "Bearer " + key_, "X-" + std::string(70'000, 'n') + ": v\r\n", 200},
      {"a trailing space after the credential", "Bearer " + key_ + " ", "", 401},
  };
  for (const auto& c : cases) {
    RawClient client(port);
    ASSERT_TRUE(client.send("GET /health HTTP/1.1\r\nHost: x\r\nAuthorization: " + c.authorization + "\r\n" + c.extra +
                            "\r\n"))
        << c.what;
    auto r = client.read();
    ASSERT_TRUE(r) << c.what << "\n" << s.child().err();
    EXPECT_EQ(r->status, c.status) << c.what;
  }
  EXPECT_TRUE(s.child().running());
  s.child().signal(SIGTERM);
  EXPECT_EQ(s.child().wait(), 0);
}

TEST_F(Binary, AnExceptionInAHandlerEndsOnlyThatConnection) {
  const char* fake = std::getenv("FABLEWICK_MODEL_SERVER_FAKE");
  if (!fake || !*fake) GTEST_SKIP() << "FABLEWICK_MODEL_SERVER_FAKE is not set";
  const uint16_t port = free_port();
  auto args = line("/fake/config.json", {"--embedding", "--max-batch-items", "4"}, port);
  args[0] = fake;
  Running s(*this, args, dir_, port, key_);
  ASSERT_TRUE(s.ready()) << s.child().err();
  RawClient other(port);
  ASSERT_EQ(health_on(other, key_), 200);

  RawClient thrower(port);
  ASSERT_TRUE(thrower.send(testing::request("POST", "/tokenize", R"({"content":"throw"})", key_)));
  auto r = thrower.read();
  ASSERT_TRUE(r) << s.child().err();
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(testing::error_code(r->body), "mlx_runtime_failed");
  EXPECT_TRUE(thrower.closed_by_peer());

  EXPECT_TRUE(s.child().running());
  EXPECT_EQ(health_on(other, key_), 200) << "the other connection stays";
  auto t = exchange(port, "POST", "/tokenize", R"({"content":"Hi"})", key_);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->status, 200) << "the runtime is free again";
  EXPECT_NE(s.child().err().find("std::runtime_error"), std::string::npos) << s.child().err();
  s.child().signal(SIGTERM);
  EXPECT_EQ(s.child().wait(), 0);
}

TEST_F(Binary, OutOfDescriptorsTheServerPausesAndKeepsServingOpenConnections) {
  NEED_FIXTURE(model, "chat");
  const uint16_t port = free_port();
  Running s(*this, line(*model, {}, port), dir_, port, key_, 256);
  ASSERT_TRUE(s.ready()) << s.child().err();
  const pid_t pid = s.child().pid();
  RawClient open(port);
  ASSERT_EQ(health_on(open, key_), 200);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 50; ++i) idle.push_back(std::make_unique<RawClient>(port));
  std::this_thread::sleep_for(200ms);

  // Every descriptor taken: accept fails with EMFILE while connections wait in the backlog.
  ASSERT_TRUE(set_open_files(pid, open_descriptors(pid), 256));
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (int i = 0; i < 20; ++i) waiting.push_back(std::make_unique<RawClient>(port));
  RawClient later(port);
  ASSERT_TRUE(later.send(testing::request("GET", "/health", "", key_)));
  const double cpu_before = cpu_seconds(pid);
  std::this_thread::sleep_for(2s);
  EXPECT_LT(cpu_seconds(pid) - cpu_before, 0.5) << "the accept loop spins";
  EXPECT_EQ(health_on(open, key_), 200) << "the open connection is still served";

  // Descriptors free again: the waiting connections are taken and served.
  ASSERT_TRUE(set_open_files(pid, 256, 256));
  idle.clear();
  auto r = later.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  // More connections than the limit allows: the excess never takes the last descriptors.
  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < 300; ++i) flood.push_back(std::make_unique<RawClient>(port));
  const double cpu_flood = cpu_seconds(pid);
  std::this_thread::sleep_for(1s);
  EXPECT_LT(cpu_seconds(pid) - cpu_flood, 0.5);
  EXPECT_EQ(health_on(open, key_), 200);
  EXPECT_EQ(status_of(exchange(port, "GET", "/health", "", key_)), 200) << "a newcomer is served";
  EXPECT_TRUE(s.child().running());
  s.child().signal(SIGTERM);
  EXPECT_EQ(s.child().wait(), 0) << s.child().err();
}

TEST_F(Binary, SigtermEndsTricklingAndIdleClientsAtOnce) {
  NEED_FIXTURE(model, "chat");
  const uint16_t port = free_port();
  Running s(*this, line(*model, {}, port), dir_, port, key_);
  ASSERT_TRUE(s.ready()) << s.child().err();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 100; ++i) {
    // Authenticated, so the body is read, and sent a byte at a time.
    clients.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(clients.back()->send("POST /tokenize HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + key_ +
                                     "\r\nContent-Length: 100000\r\n\r\n{\"content\":\""));
  }
  for (int i = 0; i < 50; ++i) {
    clients.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(clients.back()->send("GET /health HTTP/1.1\r\nHost: x\r\n"));
  }
  for (int i = 0; i < 50; ++i) clients.push_back(std::make_unique<RawClient>(port));
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    while (trickling) {
      for (int i = 0; i < 100; ++i) clients[i]->send("a");
      std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(500ms);
  s.child().signal(SIGTERM);
  const auto status = s.child().wait(10s);
  trickling = false;
  trickle.join();
  ASSERT_TRUE(status) << "shutdown waited for the trickling clients";
  EXPECT_EQ(*status, 0) << s.child().err();
  for (auto& c : clients) EXPECT_TRUE(c->closed_by_peer(1s));
}

}  // namespace
}  // namespace fw::model_server
