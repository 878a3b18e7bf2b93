// The routes over a real loopback socket, with the fake model and a chat generation of the
// test's own: authentication before the body, body limits (fixed-length and chunked), the
// mode checks, whole replies, event streams and cancellation when the client goes away; and
// the connection layer: header limits, slow and idle clients, the connection cap.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "fakes.h"
#include "error_body.h"
#include "http_client.h"
#include "http/http_server.h"
#include "json/reader.h"
#include "common/log.h"
#include "routes/routes.h"

namespace fw::model_server {
namespace {

using namespace std::chrono_literals;
using testing::exchange;
using testing::RawClient;
using testing::request;

json::Value J(std::string_view s) { return *json::parse(s); }

class Served {
 public:
  explicit Served(RuntimeOptions::Kind kind, int64_t ctx = 4096, HttpServerOptions http = {}) {
    options_ = testing::options_for(kind, ctx, 4);
    runtime_ = std::make_unique<ModelRuntime>(options_, model_.loaded(kind));
    server_ = std::make_unique<HttpServer>(build_routes(options_, runtime_.get()), http);
    EXPECT_TRUE(server_->bind());
    thread_ = std::thread([this] { EXPECT_TRUE(server_->run()); });
  }
  ~Served() {
    server_->stop();
    thread_.join();
  }
  uint16_t port() const { return server_->port(); }
  size_t open_connections() const { return server_->open_connections(); }
  ModelRuntime& runtime() { return *runtime_; }
  testing::FakeModel model_;

 private:
  RuntimeOptions options_;
  std::unique_ptr<ModelRuntime> runtime_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

const std::string kKey = testing::test_key();

class Quiet : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = log::set_sink([](log::Level, std::string_view) {}); }
  void TearDown() override { log::set_sink(previous_); }
  log::Sink previous_;
};

using Http = Quiet;

TEST_F(Http, HealthNeedsTheBearerCredential) {
  Served s(RuntimeOptions::Kind::embedding);
  auto ok = exchange(s.port(), "GET", "/health", "", kKey);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->reason, "OK");
  EXPECT_EQ(ok->headers["content-type"], "application/json");
  EXPECT_EQ(J(ok->body), J(R"({"status":"ok"})"));
  for (auto key : {std::optional<std::string>(), std::optional<std::string>("wrong")}) {
    auto r = exchange(s.port(), "GET", "/health", "", key);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->reason, "Unauthorized");
    EXPECT_EQ(testing::error_code(r->body), "mlx_unauthorized");
  }
}

TEST_F(Http, UnknownRoutesAndImageRoutes) {
  Served s(RuntimeOptions::Kind::chat);
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"GET", "/nowhere", 404, "mlx_http_error"},
      {"GET", "/tokenize", 404, "mlx_http_error"},
      {"GET", "/v1/models", 404, "mlx_unsupported_operation"},
      {"POST", "/v1/images/generations", 404, "mlx_unsupported_operation"},
      {"POST", "/v1/images/edits", 404, "mlx_unsupported_operation"},
      {"POST", "/v1/embeddings", 404, "mlx_unsupported_operation"},
  };
  for (const auto& c : cases) {
    auto r = exchange(s.port(), c.method, c.path, c.method == std::string("POST") ? R"({"input":["a"]})" : "", kKey);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(*J(r->body).get("errorCode")->as_string(), c.code) << c.path;
  }
}

TEST_F(Http, UnauthenticatedOversizedBodyIsAnswered401NotReset) {
  Served s(RuntimeOptions::Kind::decision);
  RawClient c(s.port());
  // Announce 30 MB, send the head and a first slice only: the answer must come from the head.
  std::string head = "POST /v1/decisions HTTP/1.1\r\nHost: x\r\nContent-Length: 31457280\r\n\r\n";
  ASSERT_TRUE(c.send(head + std::string(65536, 'x')));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(testing::error_code(r->body), "mlx_unauthorized");
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(Http, EveryRouteLimitAnswers413FixedLengthAndChunked) {
  struct Case {
    RuntimeOptions::Kind kind;
    const char* path;
    size_t limit;
  };
  const std::vector<Case> cases = {
      {RuntimeOptions::Kind::decision, "/v1/decisions", kDecisionBodyLimit},
      {RuntimeOptions::Kind::embedding, "/tokenize", kDefaultBodyLimit},
      {RuntimeOptions::Kind::embedding, "/detokenize", kDefaultBodyLimit},
      {RuntimeOptions::Kind::embedding, "/v1/embeddings", kDefaultBodyLimit},
      {RuntimeOptions::Kind::embedding, "/v1/chat/completions/input_tokens", kDefaultBodyLimit},
      {RuntimeOptions::Kind::chat, "/v1/chat/completions", kDefaultBodyLimit},
  };
  for (const auto& c : cases) {
    Served s(c.kind);
    {
      // Fixed length one byte over: refused from the head.
      RawClient client(s.port());
      ASSERT_TRUE(client.send("POST " + std::string(c.path) + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kKey +
                              "\r\nContent-Length: " + std::to_string(c.limit + 1) + "\r\n\r\n{"));
      auto r = client.read();
      ASSERT_TRUE(r) << c.path;
      EXPECT_EQ(r->status, 413) << c.path;
      EXPECT_EQ(r->reason, "Content Too Large");
      EXPECT_EQ(testing::error_code(r->body), "mlx_payload_too_large") << c.path;
    }
    {
      // Chunked: the limit holds across chunks.
      RawClient client(s.port());
      std::string body = "POST " + std::string(c.path) + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kKey +
                         "\r\nTransfer-Encoding: chunked\r\n\r\n";
      const size_t chunk = 1 << 20;
      char size_hex[32];
      std::snprintf(size_hex, sizeof size_hex, "%zx\r\n", chunk);
      std::thread sender([&] {
        client.send(body);
        for (size_t sent = 0; sent <= c.limit; sent += chunk)
          if (!client.send(size_hex + std::string(chunk, ' ') + "\r\n")) break;
      });
      auto r = client.read();
      sender.join();
      ASSERT_TRUE(r) << c.path;
      EXPECT_EQ(r->status, 413) << c.path;
    }
  }
  // The same large body within the decision limit is read in full (and then judged).
  Served s(RuntimeOptions::Kind::decision);
  std::string big = R"({"inputs":[],"pad":")" + std::string(20'000'000, 'a') + R"("})";
  auto r = exchange(s.port(), "POST", "/v1/decisions", big, kKey);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(testing::error_code(r->body), "mlx_invalid_input");
}

TEST_F(Http, BodyMustBeOneJsonObject) {
  Served s(RuntimeOptions::Kind::embedding);
  for (auto body : {"[]", "1", "{", "\"text\"", ""}) {
    auto r = exchange(s.port(), "POST", "/tokenize", body, kKey);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << body;
    EXPECT_EQ(testing::error_code(r->body), "mlx_invalid_input");
  }
}

TEST_F(Http, TokenizeDetokenizeAndKeepAlive) {
  Served s(RuntimeOptions::Kind::embedding);
  RawClient c(s.port());
  ASSERT_TRUE(c.send(request("POST", "/tokenize", R"({"content":"Hi"})", kKey)));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(J(r->body), J(R"({"tokens":[74,107]})"));
  // Second request on the same connection.
  ASSERT_TRUE(c.send(request("POST", "/detokenize", R"({"tokens":[74,107]})", kKey)));
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(J(r->body), J(R"({"content":"Hi"})"));
}

TEST_F(Http, DecisionsAnswerScoresAndValidationErrors) {
  Served s(RuntimeOptions::Kind::decision);
  auto r = exchange(s.port(), "POST", "/v1/decisions",
                    R"({"inputs":[{"prompt":"Pick:","options":[{"id":"a","description":"x"},{"id":"b","description":"y"}]}],"calibration_temperature":1})",
                    kKey);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto v = J(r->body);
  EXPECT_EQ(v.get("results")->as_array()->size(), 1u);
  auto bad = exchange(s.port(), "POST", "/v1/decisions", R"({"inputs":[],"calibration_temperature":1})", kKey);
  EXPECT_EQ(bad->status, 400);
  auto chat = exchange(s.port(), "POST", "/v1/chat/completions", R"({"messages":[]})", kKey);
  EXPECT_EQ(chat->status, 404);
  EXPECT_EQ(testing::error_code(chat->body), "mlx_unsupported_operation");
  auto streamed = exchange(s.port(), "POST", "/v1/chat/completions", R"({"messages":[],"stream":true})", kKey);
  EXPECT_EQ(streamed->status, 404) << "refused before the stream's head";
}

// A chat generation of the test's own, driven by a script in the request.
void install_script(ModelRuntime& runtime, std::atomic<bool>* saw_cancel = nullptr) {
  runtime.set_chat_generator([saw_cancel](ModelRuntime& rt, const json::Object& request, GenerationOutput& out,
                                          RuntimeDiagnostics&) -> Result<void> {
    auto busy = TRY(rt.acquire("/v1/chat/completions"));
    const std::string script = *request.find("script")->as_string();
    if (script == "wait") {
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (!out.cancelled() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
      if (saw_cancel) *saw_cancel = out.cancelled();
      return fail(FailureKind::cancelled);
    }
    if (script == "none") return {};
    out.yield(json::Object{{"delta", "one"}});
    out.yield(json::Object{{"delta", "two"}});
    if (script == "incomplete") return fail(Failure::incomplete(GenerationIncompleteReason::outputLimitExceeded));
    if (script == "grammar") return fail(FailureKind::grammarInvalid);
    if (script == "broken") return fail(Failure::runtime_error("x"));
    return {};
  });
}

TEST_F(Http, StreamedChatWritesOneFramePerEventThenTheEnd) {
  Served s(RuntimeOptions::Kind::chat);
  install_script(s.runtime());
  struct Case {
    std::string body;
    int status;
    std::string content;
  };
  const std::string incomplete =
      R"(event: error)" "\n" R"(data: {"error":{"code":"mlx_generation_incomplete","message":"The model did not produce a complete response.","reason":"output_limit_exceeded","type":"generation_incomplete"}})" "\n\n";
  const std::string grammar =
      R"(event: error)" "\n" R"(data: {"error":{"code":"mlx_grammar_invalid","message":"The tool or response schema could not be compiled.","type":"invalid_request_error"}})" "\n\n";
  const std::string frames = "data: {\"delta\":\"one\"}\n\ndata: {\"delta\":\"two\"}\n\n";
  const std::vector<Case> cases = {
      {R"({"script":"ok","stream":true})", 200, frames + "data: [DONE]\n\n"},
      {R"({"script":"none","stream":true})", 200, "data: [DONE]\n\n"},
      {R"({"script":"incomplete","stream":true})", 200, frames + incomplete},
      {R"({"script":"grammar","stream":true})", 200, frames + grammar},
      {R"({"script":"ok","stream":"true"})", 200, R"({"delta":"two"})"},
      {R"({"script":"ok","stream":1})", 200, R"({"delta":"two"})"},
      {R"({"script":"ok"})", 200, R"({"delta":"two"})"},
      {R"({"script":"none"})", 422,
       R"({"error":{"code":"mlx_generation_incomplete","message":"The model did not produce a complete response.","reason":"missing_completion_info","type":"generation_incomplete"}})"},
      {R"({"script":"incomplete"})", 422,
       R"({"error":{"code":"mlx_generation_incomplete","message":"The model did not produce a complete response.","reason":"output_limit_exceeded","type":"generation_incomplete"}})"},
      {R"({"script":"broken"})", 500,
       R"({"errorCode":"mlx_runtime_failed","error":{"message":"The server failed while serving the request.","type":"server_error","code":"mlx_runtime_failed"}})"},
  };
  for (const auto& c : cases) {
    auto r = exchange(s.port(), "POST", "/v1/chat/completions", c.body, kKey);
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->status, c.status) << c.body;
    if (r->chunked) {
      EXPECT_EQ(r->headers["content-type"], "text/event-stream");
      EXPECT_EQ(r->headers["cache-control"], "no-store");
      EXPECT_FALSE(r->headers.contains("content-length"));
      EXPECT_EQ(r->body, c.content) << c.body;
    } else {
      EXPECT_EQ(J(r->body), J(c.content)) << c.body;
    }
  }
  // A stream that fails otherwise after its head ends without an end frame.
  RawClient c(s.port());
  ASSERT_TRUE(c.send(request("POST", "/v1/chat/completions", R"({"script":"broken","stream":true})", kKey)));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, frames);
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(Http, BusyRuntimeRefusesWithItsStatusBeforeAnyHead) {
  Served s(RuntimeOptions::Kind::chat);
  std::atomic<bool> saw_cancel{false};
  install_script(s.runtime(), &saw_cancel);
  RawClient holder(s.port());
  ASSERT_TRUE(holder.send(request("POST", "/v1/chat/completions", R"({"script":"wait"})", kKey)));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!s.runtime().busy() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(s.runtime().busy());
  for (auto body : {R"({"script":"ok","stream":true})", R"({"script":"ok"})"}) {
    auto r = exchange(s.port(), "POST", "/v1/chat/completions", body, kKey);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 409) << body;
    EXPECT_EQ(testing::error_code(r->body), "mlx_busy");
  }
  auto t = exchange(s.port(), "POST", "/tokenize", R"({"content":"a"})", kKey);
  EXPECT_EQ(t->status, 409);
  // The holder goes away: its generation is cancelled and the runtime is free again.
  holder.close();
  while (!saw_cancel && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(saw_cancel);
  while (s.runtime().busy() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(exchange(s.port(), "POST", "/tokenize", R"({"content":"a"})", kKey)->status, 200);
}

TEST_F(Http, ClientShuttingItsSendSideCancelsAStream) {
  Served s(RuntimeOptions::Kind::chat);
  std::atomic<bool> saw_cancel{false};
  install_script(s.runtime(), &saw_cancel);
  RawClient c(s.port());
  ASSERT_TRUE(c.send(request("POST", "/v1/chat/completions", R"({"script":"wait","stream":true})", kKey)));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!s.runtime().busy() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  c.shutdown_send();
  while (!saw_cancel && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(saw_cancel);
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(Http, StopEndsIdleKeepAliveConnections) {
  auto s = std::make_unique<Served>(RuntimeOptions::Kind::embedding);
  RawClient c(s->port());
  ASSERT_TRUE(c.send(request("GET", "/health", "", kKey)));
  ASSERT_TRUE(c.read());
  s.reset();  // stop() + join: must not hang on the idle connection
  EXPECT_TRUE(c.closed_by_peer());
}

// The status of an answer, 0 for none.
int status_of(const std::optional<testing::HttpResponse>& r) { return r ? r->status : 0; }

// The status of one GET /health sent with these extra header lines, on a fresh connection
// (0: no answer).
int health_status(uint16_t port, const std::string& authorization, const std::string& extra) {
  RawClient c(port);
  std::string head = "GET /health HTTP/1.1\r\nHost: x\r\nAuthorization: " + authorization + "\r\n" + extra + "\r\n";
  if (!c.send(head)) return 0;
  auto r = c.read();
  return r ? r->status : 0;
}

std::string fields(int count, size_t value_bytes) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "X-F" + std::to_string(i) + ": " + std::string(value_bytes, 'v') + "\r\n";
  return out;
}

TEST_F(Http, HeaderLimitsHoldPerFieldInAllAndInCount) {
  Served s(RuntimeOptions::Kind::embedding);
  const std::string bearer = "Bearer " + kKey;
  struct Case {
    const char* what;
    std::string authorization;
    std::string extra;
    int status;
  };
  const std::vector<Case> cases = {
      {"a 70,000-byte value", bearer, "X-Big: " + std::string(70'000, 'a') + "\r\n", 200},
      {"a 70,000-byte name", bearer, "X-" + std::string(70'000, 'n') + ": v\r\n", 200},
      {"an 82,000-byte value", bearer, "X-Big: " + std::string(82'000, 'a') + "\r\n", 431},
      {"1,000 fields", bearer, fields(998, 1), 200},
      {"1,001 fields", bearer, fields(999, 1), 431},
      {"fields over 81,920 bytes in all", bearer, fields(9, 10'000), 431},
      {"a folded field", bearer, "X-Folded: a\r\n b\r\n", 400},
      // The credential is compared with the value as sent.
      {"a trailing space", bearer + " ", "", 401},
      {"a trailing tab", bearer + "\t", "", 401},
      {"two spaces", "Bearer  " + kKey, "", 401},
      {"the scheme in lower case", "bearer " + kKey, "", 401},
      {"white space before the value only", "   " + bearer, "", 200},
  };
  for (const auto& c : cases) EXPECT_EQ(health_status(s.port(), c.authorization, c.extra), c.status) << c.what;

  // The total counts what earlier reads already parsed: a header sent in two parts, the
  // second well within one read, is still over the limit.
  RawClient split(s.port());
  ASSERT_TRUE(split.send("GET /health HTTP/1.1\r\nHost: x\r\nAuthorization: " + bearer + "\r\n" + fields(1, 60'000)));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(split.send(fields(1, 30'000) + "\r\n"));
  auto r = split.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
  EXPECT_EQ(testing::error_code(r->body), "mlx_http_error");
  EXPECT_TRUE(split.closed_by_peer());
  EXPECT_EQ(health_status(s.port(), bearer, ""), 200);
}

size_t thread_count() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  return 0;
}

// Clients that hold connections open without a request, or with a header that never ends.
std::vector<std::unique_ptr<RawClient>> idle_and_slow(uint16_t port, int idle, int slow) {
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < idle; ++i) clients.push_back(std::make_unique<RawClient>(port));
  for (int i = 0; i < slow; ++i) {
    clients.push_back(std::make_unique<RawClient>(port));
    EXPECT_TRUE(clients.back()->send("GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: "));
  }
  return clients;
}

TEST_F(Http, IdleAndSlowClientsCostNoThreadAndAreClosedOnTheirDeadlines) {
  {
    Served s(RuntimeOptions::Kind::embedding);
    auto clients = idle_and_slow(s.port(), 200, 100);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (s.open_connections() < 300 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(s.open_connections(), 300u);
    EXPECT_LT(thread_count(), 50u) << "a thread per connection";
    EXPECT_EQ(status_of(exchange(s.port(), "GET", "/health", "", kKey)), 200) << "others are served meanwhile";
  }
  HttpServerOptions http;
  http.idle_timeout = 1s;
  http.header_timeout = 1s;
  Served s(RuntimeOptions::Kind::embedding, 4096, http);
  auto clients = idle_and_slow(s.port(), 10, 10);
  for (auto& c : clients) EXPECT_TRUE(c->closed_by_peer());
  EXPECT_EQ(status_of(exchange(s.port(), "GET", "/health", "", kKey)), 200);
}

TEST_F(Http, AtTheCapTheOldestConnectionWithoutARequestMakesRoom) {
  HttpServerOptions http;
  http.max_connections = 4;
  Served s(RuntimeOptions::Kind::embedding, 4096, http);
  auto wait_open = [&](size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (s.open_connections() != n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return s.open_connections();
  };
  RawClient served(s.port());
  ASSERT_TRUE(served.send(request("GET", "/health", "", kKey)));
  ASSERT_EQ(served.read()->status, 200);
  RawClient first(s.port()), second(s.port()), third(s.port());
  ASSERT_EQ(wait_open(4), 4u);
  // A newcomer at the cap: the oldest connection that never sent a request goes.
  auto newcomer = exchange(s.port(), "GET", "/health", "", kKey);
  ASSERT_TRUE(newcomer);
  EXPECT_EQ(newcomer->status, 200);
  EXPECT_TRUE(first.closed_by_peer());
  for (auto* c : {&served, &second, &third}) {
    ASSERT_TRUE(c->send(request("GET", "/health", "", kKey)));
    auto r = c->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << "a connection that was served keeps its place";
  }

  // Every place held by a connection that was served: the newcomer is closed instead.
  ASSERT_EQ(wait_open(3), 3u);  // the newcomer above has gone
  RawClient fourth(s.port());
  ASSERT_TRUE(fourth.send(request("GET", "/health", "", kKey)));
  auto answered = fourth.read();
  ASSERT_TRUE(answered);
  ASSERT_EQ(answered->status, 200);
  ASSERT_EQ(wait_open(4), 4u);
  RawClient fifth(s.port());
  fifth.send(request("GET", "/health", "", kKey));
  EXPECT_FALSE(fifth.read());
  EXPECT_TRUE(fifth.closed_by_peer());
  for (auto* c : {&served, &second, &third, &fourth}) {
    ASSERT_TRUE(c->send(request("GET", "/health", "", kKey)));
    auto r = c->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

}  // namespace
}  // namespace fw::model_server
