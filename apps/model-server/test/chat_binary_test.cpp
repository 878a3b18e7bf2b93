// Chat completions through the real program over generated chat models, the hybrid one
// (recurrent layers that cannot be cut back) and the dense one: whole and streamed replies,
// usage, the token limit, prompt-cache reuse across turns, the busy rule and cancellation
// by a closing client, reasoning and its budget, and the refusals made before model work.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "child_process.h"
#include "fakes.h"
#include "error_body.h"
#include "http_client.h"
#include "json/reader.h"
#include "json/writer.h"

namespace fw::model_server {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::exchange;
using testing::free_port;
using testing::J;
using testing::env;

// Read in binary mode so the bytes come back as stored. A file that cannot be opened yields an
// empty string rather than an error, so a bad path shows up later, when the caller parses the
// text.
std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A generated chat model folder of the given model type.
std::optional<std::string> make_model(const std::string& dir, const std::string& arch) {
  // Nothing is built when the variable is unset or the maker exits with a failure; both give
  // nullopt, which the tests turn into a fatal assertion. The folder is named after the model
  // type, so two types can share one temporary directory, and the maker's output lands beside it,
  // for example in "qwen3.log" next to "qwen3".
  const char* maker = env("FABLEWICK_MAKE_TEST_MODEL");
  if (!maker) return std::nullopt;
  const std::string folder = dir + "/" + arch;
  const std::string cmd =
      std::string(maker) + " " + folder + " --kind chat --arch " + arch + " > " + folder + ".log 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  return folder;
}

// The same folder with a template that opens the reasoning block in the generation prompt,
// as the templates of thinking models do.
void open_reasoning_in_template(const std::string& folder) {
  // The edit is made on disk, so the tests call this before they start the Server that is to see
  // it. The ASSERT macros return from this helper alone: after a failure here the test body
  // carries on, with the failure recorded.
  const std::string path = folder + "/tokenizer_config.json";
  auto config = J(read_text(path));
  auto* o = config.as_object();
  ASSERT_TRUE(o);
  auto* tmpl = (*o)["chat_template"].as_string();
  ASSERT_TRUE(tmpl);
  // The doubled backslash puts a backslash and an "n" into the search text, because the template
  // source spells the line break as an escape inside its own string literal. A real newline here
  // would not match.
  const std::string from = "{{- '<|im_start|>assistant\\n' }}";
  // The last occurrence is the one wanted, since the generation prompt stands at the end of the
  // template. A missing match fails at once, instead of leaving a template that opens no reasoning
  // block and a test that checks nothing.
  const size_t at = tmpl->rfind(from);
  ASSERT_NE(at, std::string::npos);
  tmpl->replace(at, from.size(), "{{- '<|im_start|>assistant\\n<think>\\n' }}");
  std::ofstream(path, std::ios::binary | std::ios::trunc) << config.dump();
}

// One child process running the server program, with its port and key. The constructor blocks
// until the health endpoint answers or the wait is given up, so callers assert ready() first and
// print err() when it is false. Ownership of the child sits in the unique_ptr, so the process
// handle lives as long as this object.
class Server {
 public:
  // The name separates servers that share a directory: it names the key file and is handed to
  // Child, so a second server in the same test needs a different one. The context size also bounds
  // "max_tokens"; with the default of 2048, the refusal test sees 2049 rejected. The default
  // program is read from the environment at each call, and the fixture has skipped the test by
  // then if it is unset.
  Server(const std::string& folder, const std::string& dir, const std::string& name, const std::string& key,
         int64_t ctx = 2048, const char* program = env("FABLEWICK_MODEL_SERVER"))
      : port_(free_port()), key_(key) {
    const std::string key_file = dir + "/" + name + ".key";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the child starts. A named stream would still be open when the child is launched and could
    // leave the key unwritten.
    std::ofstream(key_file, std::ios::binary) << key;
    child_ = std::make_unique<Child>(
        std::vector<std::string>{program, "--offline", "--no-webui", "--no-slots", "--model",
                                 folder + "/config.json", "--host", "127.0.0.1", "--port", std::to_string(port_),
                                 "--ctx-size", std::to_string(ctx), "--parallel", "1", "--api-key-file", key_file},
        dir, name);
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    // Two ways out besides success: 120 seconds pass, or the child has exited. The second keeps a
    // program that dies on start from costing the whole wait. In both cases ready_ stays false and
    // the captured error text tells why.
    while (std::chrono::steady_clock::now() < deadline && child_->running()) {
      auto r = exchange(port_, "GET", "/health", "", key_);
      if (r && r->status == 200) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }
  std::string err() const { return child_->err(); }
  std::optional<testing::HttpResponse> post(const std::string& path, const std::string& body) const {
    return exchange(port_, "POST", path, body, key_);
  }
  // Sends a body and parses whatever comes back, error replies included, so callers can inspect a
  // refusal in the same way as an answer. When the exchange gives no response the status is set to
  // 0, which no HTTP reply carries, and the value is a default one.
  json::Value chat(const json::Value& body, int* status = nullptr) const {
    auto r = post("/v1/chat/completions", body.dump());
    if (status) *status = r ? r->status : 0;
    return r ? J(r->body) : json::Value();
  }

 private:
  uint16_t port_;
  std::string key_;
  std::unique_ptr<Child> child_;
  bool ready_ = false;
};

json::Value message(const char* role, const std::string& content) {
  return json::Value(json::Object{{"role", role}, {"content", content}});
}

// Temperature 0 makes the reply greedy, and the tests that compare two replies to one prompt rest
// on that. Tests that want sampling overwrite the key in the returned object, and further keys are
// inserted the same way.
json::Value request(json::Array messages, int64_t max_tokens, bool stream = false) {
  return json::Value(json::Object{{"model", "fixture"},
                                  {"messages", std::move(messages)},
                                  {"max_tokens", max_tokens},
                                  {"temperature", 0},
                                  {"stream", stream}});
}

// What a streamed reply adds up to once its events are joined. It is meant to be compared with the
// whole reply to the same request, so text is concatenated while the closing event is kept as it
// came.
struct Streamed {
  std::string content;
  json::Array tool_calls;
  std::string reasoning;
  bool reasoning_after_content = false;
  // The last JSON event before the end marker. The tests read the finish reason and the usage
  // figures from it, so it must not be overwritten by "[DONE]".
  json::Value last;
  bool done = false;
  int chunks = 0;
};

// Walks the body event by event. An event starts at "data: ", six characters long, and runs to the
// next blank line; JSON escapes line breaks inside strings, so a blank line cannot occur within
// the data. For "data: {...}\n\n" the substring is exactly "{...}".
Streamed parse_stream(const std::string& body) {
  Streamed s;
  size_t at = 0;
  while ((at = body.find("data: ", at)) != std::string::npos) {
    const size_t end = body.find("\n\n", at);
    const std::string data = body.substr(at + 6, end - at - 6);
    // The search resumes at the end of this event, so the text "data: " inside a reply's own
    // content is not taken for a new event. When no blank line follows, the position becomes npos
    // and the loop ends after this event.
    at = end;
    // The end marker is not JSON and must be caught before the parse. It is also left out of the
    // chunk count.
    if (data == "[DONE]") {
      s.done = true;
      continue;
    }
    auto event = J(data);
    const auto* delta = event.get("choices")->as_array()->front().get("delta");
    if (const auto* c = delta->get("content")) s.content += *c->as_string();
    // Calls are collected as they arrive and are not merged by index. The number of entries
    // therefore equals the number of calls as long as a call comes in a single delta, and the
    // scripted tests check just that by expecting two entries for two calls.
    if (const auto* t = delta->get("tool_calls"))
      for (const auto& call : *t->as_array()) s.tool_calls.push_back(call);
    if (const auto* r = delta->get("reasoning_content")) {
      s.reasoning += *r->as_string();
      // Content of the same event was appended above, so an event carrying both non-empty content
      // and reasoning counts as out of order too. Once set, the flag stays set.
      if (!s.content.empty()) s.reasoning_after_content = true;
    }
    ++s.chunks;
    s.last = event;
  }
  return s;
}

// The helpers below dereference without checks, so a test first asserts that the reply is a
// success, by its status or by the presence of a key. The reference points into the reply, which
// must outlive it.
const json::Value& choice(const json::Value& reply) { return reply.get("choices")->as_array()->front(); }
std::string content_of(const json::Value& reply) { return *choice(reply).get("message")->get("content")->as_string(); }
int64_t usage(const json::Value& reply, const char* key) { return *reply.get("usage")->get(key)->as_i64(); }
// Prompt tokens taken from the cache, as the server reports them: 0 on a cold start. The reuse
// tests compare this number with token counts measured through the counting endpoint.
int64_t cache_n(const json::Value& reply) { return *reply.get("timings")->get("cache_n")->as_i64(); }

// A client that sends a streamed request, reads until the first event, and can hang up.
class StreamClient {
 public:
  // Speaks HTTP over a bare socket because the shared helper returns complete responses, while
  // this test must act in the middle of one. If the connection fails, the constructor just
  // returns, and first_event() then reports false when its read fails.
  StreamClient(uint16_t port, const std::string& key, const std::string& body) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    const std::string r = "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + key +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body;
    (void)::send(fd_, r.data(), r.size(), MSG_NOSIGNAL);
  }
  ~StreamClient() { hang_up(); }
  // Returns true once the server has begun to send events, which proves that generation is under
  // way. The receive timeout bounds each read to 30 seconds, so a silent server fails the test and
  // does not hang it.
  bool first_event() {
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    while (received_.find("data: ") == std::string::npos) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      // Everything read is kept and searched again, because the marker may be split across two
      // reads, such as "da" and then "ta: ". Looking at the newest buffer alone would miss it.
      received_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Can be called twice: the descriptor is reset to -1 after closing, so the destructor does not
  // close a number that the process may have given to another file or socket in the meantime.
  void hang_up() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string received_;
};

class Chat : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here also keeps the test body from running, so the bodies can rely on both variables
    // being set. Note that the macro returns from this function only; a derived fixture has to
    // look at IsSkipped() itself.
    if (!env("FABLEWICK_MODEL_SERVER") || !env("FABLEWICK_MAKE_TEST_MODEL")) GTEST_SKIP() << "program not set";
    dir_ = testing::temp_dir();
  }
  std::string dir_;
  std::string key_ = std::string(48, 'q');
};

TEST_F(Chat, WholeAndStreamedRepliesAgreeAndTheNextTurnReusesTheCache) {
  for (const std::string arch : {"qwen3_5_text", "qwen3"}) {
    SCOPED_TRACE(arch);
    const auto folder = make_model(dir_, arch);
    ASSERT_TRUE(folder);
    Server s(*folder, dir_, arch, key_);
    ASSERT_TRUE(s.ready()) << s.err();

    json::Array turn1{message("system", "You are terse."), message("user", "Tell me about the lighthouse keeper.")};
    // The counting endpoint gives the expected prompt length independently of any reply. The limit
    // of 8 in this body differs from the limits used below, and the comparisons show that it does
    // not enter the count.
    auto counted = s.post("/v1/chat/completions/input_tokens", request(turn1, 8).dump());
    ASSERT_EQ(counted->status, 200) << counted->body;
    const int64_t prompt_tokens = *J(counted->body).get("input_tokens")->as_i64();
    ASSERT_GT(prompt_tokens, 10);

    // A whole reply and a streamed one to the same greedy request say the same.
    const auto whole = s.chat(request(turn1, 24));
    // Fatal on purpose: an error reply has no choices, and the lines that follow would dereference
    // a null pointer.
    ASSERT_TRUE(whole.get("choices")) << whole.dump();
    EXPECT_EQ(*choice(whole).get("finish_reason")->as_string(), "length");
    EXPECT_EQ(usage(whole, "prompt_tokens"), prompt_tokens);
    // The finish reason "length" and a count of exactly 24 belong together: the greedy run must
    // reach the limit without meeting an end of turn first.
    EXPECT_EQ(usage(whole, "completion_tokens"), 24);
    EXPECT_EQ(usage(whole, "total_tokens"), prompt_tokens + 24);
    // The key is present with an empty string when nothing was reasoned, so a client can read it
    // without testing for it.
    EXPECT_EQ(*choice(whole).get("message")->get("reasoning_content")->as_string(), "");
    EXPECT_EQ(*whole.get("object")->as_string(), "chat.completion");
    EXPECT_TRUE(whole.get("id")->as_string()->starts_with("chatcmpl-"));

    auto streamed_reply = s.post("/v1/chat/completions", request(turn1, 24, true).dump());
    ASSERT_EQ(streamed_reply->status, 200);
    EXPECT_EQ(streamed_reply->headers["content-type"], "text/event-stream");
    const auto streamed = parse_stream(streamed_reply->body);
    EXPECT_TRUE(streamed.done);
    EXPECT_GT(streamed.chunks, 2);
    EXPECT_EQ(streamed.content, content_of(whole));
    EXPECT_EQ(*choice(streamed.last).get("finish_reason")->as_string(), "length");
    // The closing event adds no text. Its empty delta carries just the finish reason and the
    // usage, which is why the joined content above can equal the whole reply.
    EXPECT_EQ(choice(streamed.last).get("delta")->as_object()->size(), 0u);
    EXPECT_EQ(usage(streamed.last, "completion_tokens"), 24);
    EXPECT_EQ(usage(streamed.last, "prompt_tokens"), prompt_tokens);

    // "max_tokens" cuts the reply.
    const auto short_reply = s.chat(request(turn1, 3));
    EXPECT_EQ(usage(short_reply, "completion_tokens"), 3);
    EXPECT_EQ(*choice(short_reply).get("finish_reason")->as_string(), "length");

    // The second turn of the conversation reuses the first turn's cache and answers as a
    // cold start of the same prompt does.
    const auto first = s.chat(request(turn1, 12));
    json::Array turn2 = turn1;
    turn2.push_back(message("assistant", content_of(first)));
    turn2.push_back(message("user", "And then?"));
    const auto warm = s.chat(request(turn2, 12));
    ASSERT_TRUE(warm.get("timings")) << warm.dump();
    // Both model types must reuse something. The exact figure is pinned for the hybrid type alone,
    // whose recurrent state can be resumed from a saved point but not trimmed to an arbitrary
    // length.
    EXPECT_GT(cache_n(warm), 0);
    if (arch == "qwen3_5_text") {
      // The snapshot sits where the probe of the next turn left the prompt: the template
      // renders the whole first prompt before the next assistant message, so one short of
      // its end.
      EXPECT_EQ(cache_n(warm), prompt_tokens - 1);
    }
    // A second process on the same model folder has no earlier request to draw on, which makes it
    // the reference answer. Its own name keeps its key file apart from that of the first server,
    // which is still running.
    Server cold(*folder, dir_, arch + "-cold", key_);
    ASSERT_TRUE(cold.ready()) << cold.err();
    const auto fresh = cold.chat(request(turn2, 12));
    EXPECT_EQ(cache_n(fresh), 0);
    // Reuse may save work but must not change the result. A cache resumed at a wrong position
    // would typically show here as a different greedy text, even when the counts look right.
    EXPECT_EQ(content_of(fresh), content_of(warm));
    EXPECT_EQ(usage(fresh, "prompt_tokens"), usage(warm, "prompt_tokens"));
  }
}

// The template renders every assistant turn after the last user message with its (here
// empty) thinking block, as thinking templates do: a tool-call continuation then keeps the
// block the generation prompt ends with, an author message does not.
void keep_thinking_block_after_last_query(const std::string& folder) {
  const std::string path = folder + "/tokenizer_config.json";
  auto config = J(read_text(path));
  auto* tmpl = (*config.as_object())["chat_template"].as_string();
  ASSERT_TRUE(tmpl);
  const std::string from = "{%- if loop.last or (not loop.last and reasoning_content) %}";
  const size_t at = tmpl->find(from);
  ASSERT_NE(at, std::string::npos);
  // The replaced condition renders the block for the last turn or for turns that carry reasoning.
  // With a constant true it is rendered for each turn that reaches this branch, also when its
  // reasoning is empty.
  tmpl->replace(at, from.size(), "{%- if true %}");
  std::ofstream(path, std::ios::binary | std::ios::trunc) << config.dump();
}

TEST_F(Chat, TheRewindPointMadeForToolsServesAnAuthorMessage) {
  const auto folder = make_model(dir_, "qwen3_5_text");
  ASSERT_TRUE(folder);
  keep_thinking_block_after_last_query(*folder);
  Server s(*folder, dir_, "rewind", key_);
  ASSERT_TRUE(s.ready()) << s.err();
  const auto tools = J(R"([{"type":"function","function":{"name":"look","parameters":{"type":"object",
      "additionalProperties":false,"properties":{}}}}])");
  // Builds the same request shape for the counting calls and the chat calls. Tools and the
  // thinking switch both change the rendered prompt, so a count taken without them would not be
  // comparable with the reported cache length.
  auto with_tools = [&](json::Array messages, bool thinking = false) {
    auto body = request(std::move(messages), 4);
    body.as_object()->insert("tools", tools);
    body.as_object()->insert("chat_template_kwargs", json::Object{{"enable_thinking", thinking}});
    return body;
  };
  const json::Array turn1{message("system", "You are terse."), message("user", "Tell me about the lighthouse keeper.")};
  auto counted = [&](const json::Value& body) {
    return *J(s.post("/v1/chat/completions/input_tokens", body.dump())->body).get("input_tokens")->as_i64();
  };
  const int64_t prompt1 = counted(with_tools(turn1));
  // Where an author message would leave the first prompt: after "assistant\n", before the
  // empty thinking block (the prompt with thinking on ends there).
  const int64_t author_point = counted(with_tools(turn1, true));
  // The two resume points have to differ, or the checks below could not tell which of them was
  // used. The later one is prompt1 - 1, so the earlier one must lie strictly before that.
  ASSERT_LT(author_point, prompt1 - 1);

  // Two continuations of the same first turn. One goes on with a tool call and its result and so
  // repeats the first prompt with its empty thinking block; the other has an ordinary assistant
  // message and departs from that prompt where the block would begin.
  json::Array tool_turn = turn1;
  tool_turn.push_back(J(R"({"role":"assistant","content":null,"tool_calls":[{"id":"a","type":"function",
      "function":{"name":"look","arguments":"{}"}}]})"));
  tool_turn.push_back(J(R"({"role":"tool","tool_call_id":"a","content":"{}"})"));
  json::Array author_turn = turn1;
  author_turn.push_back(message("assistant", "He keeps the lamp."));
  author_turn.push_back(message("user", "And then?"));

  // After the first turn the checkpoint sits where a tool result continues the prompt...
  s.chat(with_tools(turn1));
  const auto after_tool = s.chat(with_tools(tool_turn));
  ASSERT_TRUE(after_tool.get("timings")) << after_tool.dump();
  EXPECT_EQ(cache_n(after_tool), prompt1 - 1);
  // ...and the earlier rewind point serves an author message, which the recurrent layers
  // could not otherwise reach.
  s.chat(with_tools(turn1));
  const auto after_author = s.chat(with_tools(author_turn));
  ASSERT_TRUE(after_author.get("timings")) << after_author.dump();
  EXPECT_EQ(cache_n(after_author), author_point);

  Server cold(*folder, dir_, "rewind-cold", key_);
  ASSERT_TRUE(cold.ready()) << cold.err();
  const auto fresh = cold.chat(with_tools(author_turn));
  EXPECT_EQ(cache_n(fresh), 0);
  EXPECT_EQ(content_of(fresh), content_of(after_author));
  EXPECT_EQ(usage(fresh, "prompt_tokens"), usage(after_author, "prompt_tokens"));
}

TEST_F(Chat, BusyWhileGeneratingAndAClosedStreamCancels) {
  const auto folder = make_model(dir_, "qwen3_5_text");
  ASSERT_TRUE(folder);
  // The context must hold the prompt and the 32000 tokens asked for below: 32768 leaves 768 for
  // the prompt. With the default of 2048 the request would be refused and nothing would be
  // generated to interrupt.
  Server s(*folder, dir_, "busy", key_, 32768);
  ASSERT_TRUE(s.ready()) << s.err();
  auto body = request(json::Array{message("user", "Write a very long story.")}, 32000, true);
  StreamClient client(s.port(), key_, body.dump());
  // The busy checks make sense only after this. Before the first event the server might not have
  // begun the generation, and a request sent then could be accepted.
  ASSERT_TRUE(client.first_event());
  // Tokenizing is refused as well, so the busy rule covers more than a second chat. The status is
  // 409, and the code in the body tells the client what kind of conflict it met.
  auto busy = s.post("/tokenize", R"({"content":"x"})");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 409);
  EXPECT_EQ(testing::error_code(busy->body), "mlx_busy");
  auto second = s.chat(request(json::Array{message("user", "hi")}, 4));
  EXPECT_EQ(testing::error_code(second.dump()), "mlx_busy");

  client.hang_up();
  // The generation ends as cancelled and the runtime is free again.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = s.post("/tokenize", R"({"content":"x"})");
    status = r ? r->status : 0;
    if (status == 200) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 200);
  // Diagnostic events reach the log through their own delivery thread, so the cancelled
  // event may land a moment after the runtime is free.
  bool logged = false;
  while (!logged) {
    logged = s.err().find(R"("event":"cancelled")") != std::string::npos;
    // The log is read before the clock is looked at, so it is checked at least once even if the
    // first loop has used up the deadline.
    if (logged || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(logged) << s.err();
  // The next request still works and finds a consistent cache.
  const auto after = s.chat(request(json::Array{message("user", "Write a very long story.")}, 4));
  EXPECT_EQ(usage(after, "completion_tokens"), 4) << after.dump();
}

TEST_F(Chat, RefusalsComeBeforeAnyModelWork) {
  const auto folder = make_model(dir_, "qwen3");
  ASSERT_TRUE(folder);
  Server s(*folder, dir_, "refusals", key_);
  ASSERT_TRUE(s.ready()) << s.err();
  const std::string msgs = R"("messages":[{"role":"user","content":"hi"}])";
  // Puts extra members behind a valid model and message list. Given "max_tokens":0 the result is
  // {"model":"m","messages":[...],"max_tokens":0}, so the added members are what a refusal turns
  // on.
  auto with = [&](const std::string& extra) { return "{\"model\":\"m\"," + msgs + (extra.empty() ? "" : "," + extra) + "}"; };
  // One character past the accepted length: the 200-character name further down is served.
  const std::string model201(201, 'm');
  const std::vector<std::string> invalid = {
      "{}",
      R"({"model":"m"})",
      R"({"model":"m","messages":[]})",
      R"({"model":"m","messages":"hi"})",
      R"({"model":"m","messages":[{"role":"robot","content":"hi"}]})",
      R"({"model":"m","messages":[{"role":7}]})",
      R"({"model":"m","messages":[{"role":"user","content":[{"type":"text"}]}]})",
      R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":"data:image/png;base64,AA=="}]}]})",
      R"({"model":"m","messages":[{"role":"user","content":5}]})",
      R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"id":"a","function":{"name":"f","arguments":{}}}]}]})",
      R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"id":"a","function":{"name":"f","arguments":"[1]"}}]}]})",
      R"({"model":"m","tools":["x"],"messages":[{"role":"user","content":"hi"}]})",
      "{" + msgs + "}",
      R"({"model":")" + model201 + "\"," + msgs + "}",
      with(R"("max_tokens":0)"), with(R"("max_tokens":5.5)"), with(R"("max_tokens":null)"), with(R"("max_tokens":"10")"),
      with(R"("max_tokens":2049)"),
      with(R"("temperature":2.5)"), with(R"("temperature":null)"), with(R"("top_p":1.5)"), with(R"("min_p":-0.1)"),
      with(R"("top_k":40.5)"), with(R"("top_k":-1)"), with(R"("presence_penalty":3)"), with(R"("repeat_penalty":0)"),
      with(R"("repeat_penalty":101)"),
      with(R"("response_format":{"type":"json_schema","json_schema":{"name":"x"}})"),
      // "tool_choice" "required" with no tools: absent, empty, not an array.
      with(R"("tool_choice":"required")"), with(R"("tools":[],"tool_choice":"required")"),
      with(R"("tools":{},"tool_choice":"required")"),
      // The reasoning keys: all three or none, each in range.
      with(R"("reasoning_budget_tokens":100)"),
      with(R"("reasoning_budget_tokens":-1,"reasoning_min_answer_tokens":1,"reasoning_budget_transition":"immediate")"),
      with(R"("reasoning_budget_tokens":2049,"reasoning_min_answer_tokens":1,"reasoning_budget_transition":"immediate")"),
      with(R"("reasoning_budget_tokens":10,"reasoning_min_answer_tokens":0,"reasoning_budget_transition":"immediate")"),
      with(R"("reasoning_budget_tokens":10,"reasoning_min_answer_tokens":1,"reasoning_budget_transition":"Immediate")"),
      // A budget with thinking off, or a maximum output below the minimum answer.
      with(R"("reasoning_budget_tokens":10,"reasoning_min_answer_tokens":1,"reasoning_budget_transition":"qwen3","chat_template_kwargs":{"enable_thinking":false})"),
      with(R"("max_tokens":4,"reasoning_budget_tokens":10,"reasoning_min_answer_tokens":5,"reasoning_budget_transition":"qwen3")"),
  };
  // Every body must be refused with the same code, whatever rule it breaks. The body is added to
  // each message because the loop would otherwise not say which entry failed.
  for (const auto& body : invalid) {
    auto r = s.post("/v1/chat/completions", body);
    ASSERT_TRUE(r) << body;
    EXPECT_EQ(r->status, 400) << body << " -> " << r->body;
    EXPECT_EQ(testing::error_code(r->body), "mlx_invalid_input") << body;
  }
  // Accepted edges.
  for (const std::string extra :
       {R"("max_tokens":2)", R"("max_tokens":2,"top_k":40,"repeat_penalty":1,"presence_penalty":0,"stream":"yes")",
        R"("max_tokens":2,"tools":{})",
        R"("max_tokens":2,"reasoning_budget_tokens":0,"reasoning_min_answer_tokens":1,"reasoning_budget_transition":"immediate")",
        R"("max_tokens":2,"reasoning_budget_tokens":2048,"reasoning_min_answer_tokens":1,"reasoning_budget_transition":"qwen3")"}) {
    auto r = s.post("/v1/chat/completions", with(extra));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << extra << " -> " << r->body;
    // Guards the "stream":"yes" case: the string is not read as true, so the client gets a plain
    // JSON reply and not an event stream.
    EXPECT_EQ(r->headers["content-type"].find("event-stream"), std::string::npos) << extra;
  }
  const std::string model200(200, 'm');
  EXPECT_EQ(s.post("/v1/chat/completions", R"({"model":")" + model200 + "\"," + msgs + R"(,"max_tokens":1})")->status, 200);
  // This model writes JSON tool calls, a format the tool grammar does not take: refused
  // before any model work, never answered without the constraint.
  auto tools = s.post("/v1/chat/completions",
                      with(R"("tools":[{"type":"function","function":{"name":"search","parameters":{}}}])"));
  EXPECT_EQ(tools->status, 400);
  EXPECT_EQ(testing::error_code(tools->body), "mlx_invalid_input") << tools->body;
  // A schema the engine cannot express, or one no value satisfies, is a grammar failure:
  // never served with a keyword dropped.
  for (const std::string schema : {
           R"({"type":"object","patternProperties":{"(":{}}})",
           R"({"const":1,"type":"string"})",
           R"({"type":"string","enum":[1,null]})",
           R"({"oneOf":[{"type":"integer"},{"multipleOf":2}]})",
           R"({"type":"integer","multipleOf":7})",
           R"({"not":{"type":"integer","multipleOf":2}})",
           R"({"$ref":"#"})",
       }) {
    auto r = s.post("/v1/chat/completions", with(R"("response_format":{"json_schema":{"schema":)" + schema + "}}"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << schema;
    // The status is 400 as for malformed input, so the code is what lets a client tell a schema
    // that cannot be compiled from a request that is wrong in itself.
    EXPECT_EQ(*J(r->body).get("error")->get("code")->as_string(), "mlx_grammar_invalid") << schema << " -> " << r->body;
  }
  // The refusal names the keyword that could not be compiled and where it stands; a keyword
  // that asserts nothing is no reason to refuse.
  auto refused = s.post("/v1/chat/completions",
                        with(R"("response_format":{"json_schema":{"schema":{"type":"object","x-vendor":1,"properties":{"a":{"if":{"multipleOf":2},"then":{"maximum":1}}}}}})"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(*J(refused->body).get("error")->get("message")->as_string(),
            R"(The tool or response schema could not be compiled: %json of start: unsupported keyword "if" at #/properties/a: a condition whose failure cannot be written.)")
      << refused->body;
  // A prompt that fills the context leaves no room for an answer.
  auto full = s.post("/v1/chat/completions",
                     "{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":\"" + std::string(2100, 'a') + " " +
                         std::string(8000, 'b') + "\"}]}");
  EXPECT_EQ(full->status, 400) << full->body;
}

TEST_F(Chat, ReasoningIsSplitFromTheAnswerAndTheBudgetClosesIt) {
  const auto folder = make_model(dir_, "qwen3_5_text");
  ASSERT_TRUE(folder);
  open_reasoning_in_template(*folder);
  Server s(*folder, dir_, "reasoning", key_);
  ASSERT_TRUE(s.ready()) << s.err();
  auto body = request(json::Array{message("user", "Think first.")}, 40, true);
  // The three reasoning keys go in together, since the server refuses a partial set. The numbers
  // fit each other: the limit of 40 leaves room for a budget of 5 and an answer of at least 4.
  body.as_object()->insert("reasoning_budget_tokens", 5);
  body.as_object()->insert("reasoning_min_answer_tokens", 4);
  body.as_object()->insert("reasoning_budget_transition", "qwen3");
  auto r = s.post("/v1/chat/completions", body.dump());
  ASSERT_EQ(r->status, 200) << r->body;
  const auto streamed = parse_stream(r->body);
  // The block is closed by the budget: the transition text ends the reasoning and the
  // answer follows; no reasoning arrives after the answer began.
  EXPECT_TRUE(streamed.reasoning.ends_with("Time is up; answering now.\n")) << streamed.reasoning;
  // The closing tag separates the two parts and belongs to neither, so it must not leak into the
  // reasoning here or into the answer below.
  EXPECT_EQ(streamed.reasoning.find("</think>"), std::string::npos);
  EXPECT_FALSE(streamed.content.empty());
  EXPECT_EQ(streamed.content.find("</think>"), std::string::npos);
  EXPECT_FALSE(streamed.reasoning_after_content);
  // Reasoning does not come on top of the limit: with a budget in force the total is still the 40
  // tokens asked for.
  EXPECT_EQ(usage(streamed.last, "completion_tokens"), 40);

  // The whole reply splits the same way.
  (*body.as_object())["stream"] = false;
  // The request is greedy and otherwise unchanged, so the two forms can be compared text for text,
  // reasoning with reasoning and answer with answer.
  auto whole = J(s.post("/v1/chat/completions", body.dump())->body);
  EXPECT_EQ(*choice(whole).get("message")->get("reasoning_content")->as_string(), streamed.reasoning);
  EXPECT_EQ(content_of(whole), streamed.content);
}

TEST_F(Chat, ToolsAndSchemasAreServedUnderTheirGrammar) {
  const auto folder = make_model(dir_, "qwen3_5_text");
  ASSERT_TRUE(folder);
  Server s(*folder, dir_, "grammar", key_);
  ASSERT_TRUE(s.ready()) << s.err();
  // Random weights at temperature 1: whatever the model writes stays inside the grammar, so
  // every reply ends by the grammar's end or by the length, never as a broken grammar.
  auto body = request(json::Array{message("user", "Go.")}, 24);
  (*body.as_object())["temperature"] = 1;
  body.as_object()->insert("tools", J(R"([{"type":"function","function":{"name":"move","parameters":{
      "type":"object","additionalProperties":false,"properties":{"steps":{"type":"integer"}},"required":["steps"]}}}])"));
  // Sampling gives different replies to the same body, so the request is repeated to try several
  // paths through the grammar. The checks therefore accept a set of outcomes and do not expect one
  // text.
  for (int i = 0; i < 4; ++i) {
    int status = 0;
    auto reply = s.chat(body, &status);
    // A call cut off by the length is the one way such a reply may fail.
    if (status == 422) {
      EXPECT_EQ(reply.dump(), J(R"({"error":{"code":"mlx_generation_incomplete","message":"The model did not produce a complete response.","reason":"tool_call_incomplete_output","type":"generation_incomplete"}})").dump());
      continue;
    }
    ASSERT_EQ(status, 200) << reply.dump();
    const auto* finish = choice(reply).get("finish_reason");
    ASSERT_TRUE(finish && finish->as_string()) << reply.dump();
    EXPECT_TRUE(*finish->as_string() == "stop" || *finish->as_string() == "length" ||
                *finish->as_string() == "tool_calls")
        << reply.dump();
  }
  auto format = request(json::Array{message("user", "Go.")}, 48);
  (*format.as_object())["temperature"] = 1;
  format.as_object()->insert("response_format", J(R"({"type":"json_schema","json_schema":{"schema":{
      "type":"object","additionalProperties":false,"required":["ok"],"properties":{"ok":{"type":"boolean"}}}}})"));
  for (int i = 0; i < 4; ++i) {
    int status = 0;
    auto reply = s.chat(format, &status);
    // Unlike an unfinished tool call, an answer cut off by the limit is still served as text, so
    // any status but 200 is a failure here.
    ASSERT_EQ(status, 200) << reply.dump();
    // A reply ended by the length may stop in the middle of the object and is not parsed. One that
    // ended by itself must be complete JSON that meets the schema.
    if (*choice(reply).get("finish_reason")->as_string() != "stop") continue;
    const auto value = J(content_of(reply));
    ASSERT_TRUE(value.as_object()) << content_of(reply);
    EXPECT_TRUE(value.get("ok") && value.get("ok")->is_bool());
    EXPECT_EQ(value.as_object()->size(), 1u);
  }
}

// The real program with the model steered toward a scripted reply: the script's tool calls
// pass the grammar and come out as "tool_calls", whole and streamed alike.
class Scripted : public Chat {
 protected:
  void SetUp() override {
    Chat::SetUp();
    // A skip raised in the base function returns from that function only. Without this check the
    // setup would go on and build a model for a test that is not going to run.
    if (IsSkipped()) return;
    if (!env("FABLEWICK_MODEL_SERVER_SCRIPTED")) GTEST_SKIP() << "scripted program not set";
    folder_ = make_model(dir_, "qwen3_5_text");
    ASSERT_TRUE(folder_);
  }
  // The script travels through the environment, which the child copies when it is started inside
  // the Server constructor. The variable is set just before and removed right after, so a server
  // started later does not inherit it, while the running child keeps its copy.
  std::unique_ptr<Server> start(const std::string& name, const std::string& script) {
    ::setenv("FABLEWICK_SCRIPTED_REPLY", script.c_str(), 1);
    auto s = std::make_unique<Server>(*folder_, dir_, name, key_, 2048, env("FABLEWICK_MODEL_SERVER_SCRIPTED"));
    ::unsetenv("FABLEWICK_SCRIPTED_REPLY");
    return s;
  }
  std::optional<std::string> folder_;
};

TEST_F(Scripted, ToolCallsComeOutWholeAndStreamed) {
  // Text, a call, a line break and a second call. The two calls are taken out and the rest is the
  // content: "Checking. " and the break between the calls join to "Checking. \n", which is the
  // value expected below.
  const std::string calls_text =
      "Checking. <tool_call>\n<function=move>\n<parameter=steps>\n3\n</parameter>\n<parameter=why>\nthe \"tide\"\n"
      "</parameter>\n</function>\n</tool_call>\n<tool_call>\n<function=look>\n</function>\n</tool_call>";
  const auto tools = J(R"([
      {"type":"function","function":{"name":"move","parameters":{"type":"object","additionalProperties":false,
        "properties":{"steps":{"type":"integer"},"why":{"type":"string"}},"required":["steps"]}}},
      {"type":"function","function":{"name":"look","parameters":{"type":"object","additionalProperties":false,
        "properties":{}}}}])");
  // Arguments are compared after parsing, so spacing in the generated string does not matter. The
  // value of "why" contains quotation marks, which must be escaped on the way from the raw
  // parameter text into that JSON string.
  const auto expect_call = [](const json::Value& call, int64_t index, const char* name, const char* arguments) {
    EXPECT_EQ(*call.get("index")->as_i64(), index);
    EXPECT_TRUE(call.get("id")->as_string()->starts_with("call-")) << call.dump();
    EXPECT_EQ(*call.get("type")->as_string(), "function");
    EXPECT_EQ(*call.get("function")->get("name")->as_string(), name);
    EXPECT_EQ(J(*call.get("function")->get("arguments")->as_string()), J(arguments)) << call.dump();
  };
  // Thinking off; then a template that opens the reasoning block, where the grammar takes
  // over once the model has closed it.
  for (const bool reasoning : {false, true}) {
    SCOPED_TRACE(reasoning);
    if (reasoning) open_reasoning_in_template(*folder_);
    auto s = start(reasoning ? "tools-reasoning" : "tools",
                   reasoning ? "The tide is high.\n</think>\n\n" + calls_text : calls_text);
    ASSERT_TRUE(s->ready()) << s->err();
    // Greedy and sampled alike: the script wins every step the grammar allows.
    for (const int temperature : {0, 1}) {
      SCOPED_TRACE(temperature);
      auto body = request(json::Array{message("user", "Where now?")}, 200);
      (*body.as_object())["temperature"] = temperature;
      body.as_object()->insert("tools", tools);
      if (!reasoning) body.as_object()->insert("chat_template_kwargs", J(R"({"enable_thinking":false})"));
      int status = 0;
      const auto whole = s->chat(body, &status);
      ASSERT_EQ(status, 200) << whole.dump();
      EXPECT_EQ(*choice(whole).get("finish_reason")->as_string(), "tool_calls");
      EXPECT_EQ(content_of(whole), "Checking. \n");
      // The line break before the closing tag stays with the reasoning. The two after it appear in
      // neither part, as the content is the same in both passes.
      EXPECT_EQ(*choice(whole).get("message")->get("reasoning_content")->as_string(),
                reasoning ? "The tide is high.\n" : "");
      const auto* calls = choice(whole).get("message")->get("tool_calls");
      ASSERT_TRUE(calls && calls->as_array()) << whole.dump();
      ASSERT_EQ(calls->as_array()->size(), 2u) << whole.dump();
      expect_call((*calls->as_array())[0], 0, "move", R"({"steps":3,"why":"the \"tide\""})");
      expect_call((*calls->as_array())[1], 1, "look", "{}");
      // A client matches a tool result to its call by this id, so two calls in one reply must not
      // share it.
      EXPECT_NE((*calls->as_array())[0].get("id")->dump(), (*calls->as_array())[1].get("id")->dump());
      // Kept for the streamed run below, which has to report the same number. The lower bound
      // rules out a count that covers little more than the text before the calls.
      const int64_t tokens = usage(whole, "completion_tokens");
      EXPECT_GT(tokens, 10);

      (*body.as_object())["stream"] = true;
      auto r = s->post("/v1/chat/completions", body.dump());
      ASSERT_EQ(r->status, 200);
      const auto streamed = parse_stream(r->body);
      EXPECT_TRUE(streamed.done);
      EXPECT_EQ(streamed.content, content_of(whole));
      EXPECT_EQ(streamed.reasoning, *choice(whole).get("message")->get("reasoning_content")->as_string());
      ASSERT_EQ(streamed.tool_calls.size(), 2u) << r->body;
      expect_call(streamed.tool_calls[0], 0, "move", R"({"steps":3,"why":"the \"tide\""})");
      expect_call(streamed.tool_calls[1], 1, "look", "{}");
      EXPECT_EQ(*choice(streamed.last).get("finish_reason")->as_string(), "tool_calls");
      EXPECT_EQ(usage(streamed.last, "completion_tokens"), tokens);
    }
  }
}

TEST_F(Scripted, ResponseFormatOutputIsTheScriptedObject) {
  auto s = start("format", R"({"ok": true, "note": "calm"})");
  ASSERT_TRUE(s->ready()) << s->err();
  auto body = request(json::Array{message("user", "Answer in JSON.")}, 100);
  body.as_object()->insert("chat_template_kwargs", J(R"({"enable_thinking":false})"));
  body.as_object()->insert("response_format", J(R"({"type":"json_schema","json_schema":{"schema":{
      "type":"object","additionalProperties":false,"required":["ok"],
      "properties":{"ok":{"type":"boolean"},"note":{"type":"string"}}}}})"));
  int status = 0;
  const auto whole = s->chat(body, &status);
  ASSERT_EQ(status, 200) << whole.dump();
  EXPECT_EQ(*choice(whole).get("finish_reason")->as_string(), "stop");
  // Compared as parsed values, because the script's spaces are a matter of layout and the schema
  // does not depend on them.
  EXPECT_EQ(J(content_of(whole)), J(R"({"ok":true,"note":"calm"})")) << content_of(whole);
  // The key is absent when no call was made. An empty list would fail this check.
  EXPECT_EQ(choice(whole).get("message")->get("tool_calls"), nullptr);
  (*body.as_object())["stream"] = true;
  const auto streamed = parse_stream(s->post("/v1/chat/completions", body.dump())->body);
  EXPECT_EQ(streamed.content, content_of(whole));
  EXPECT_EQ(*choice(streamed.last).get("finish_reason")->as_string(), "stop");
}

// Schemas that once held the server for seconds and gigabytes: each is refused at
// compilation (400, before any model work) or served inside its schema; a reference cycle
// that can never be finished is refused, not left to fail at generation.
TEST_F(Chat, SchemasPastTheGrammarBudgetAreRefusedAndTheRestServed) {
  const auto folder = make_model(dir_, "qwen3");
  ASSERT_TRUE(folder);
  Server s(*folder, dir_, "budget", key_);
  ASSERT_TRUE(s.ready()) << s.err();
  std::string values = "[";
  // Builds a JSON array of 10000 distinct strings: "value-0", "value-7919", "value-15838" and so
  // on, up to "value-79182081". The comma is put before each element but the first, so none is
  // left over at the end.
  for (int i = 0; i < 10000; ++i) values += (i ? ",\"" : "\"") + std::string("value-") + std::to_string(i * 7919) + "\"";
  values += "]";
  struct Case {
    std::string schema;
    bool served;
  };
  // The first pattern asks for an "x" 31 places from the end, which takes about 2^31 states in a
  // deterministic automaton; the second unrolls to 1000 times 1000 letters. The third refers to
  // itself directly, and the fourth demands an object inside an object without end. The last two
  // are large but harmless: a long bounded string and a long list of choices.
  const std::vector<Case> cases = {
      {R"({"type":"string","maxLength":200,"pattern":"^[a-z]*x[a-z]{30}$"})", false},
      {R"({"type":"string","pattern":"^(a{1000}){1000}$"})", false},
      {R"({"$defs":{"a":{"$ref":"#/$defs/a"}},"$ref":"#/$defs/a"})", false},
      {R"({"type":"object","properties":{"x":{"$ref":"#"}},"required":["x"]})", false},
      {R"({"type":"string","maxLength":4096,"pattern":"^[a-z ]+$"})", true},
      {R"({"enum":)" + values + "}", true},
  };
  for (const auto& c : cases) {
    auto body = request(json::Array{message("user", "Go.")}, 24);
    (*body.as_object())["temperature"] = 1;
    (*body.as_object())["chat_template_kwargs"] = J(R"({"enable_thinking":false})");
    body.as_object()->insert("response_format", J(R"({"type":"json_schema","json_schema":{"schema":)" + c.schema + "}}"));
    int status = 0;
    auto reply = s.chat(body, &status);
    // The enum schema holds 10000 strings, so messages quote its first 80 characters.
    const auto label = c.schema.substr(0, 80);
    if (!c.served) {
      EXPECT_EQ(status, 400) << label << " -> " << reply.dump();
      // Read step by step with null checks: if a refusal has another shape, the test should fail
      // with the reply printed and not crash on a missing key.
      const auto* code = reply.get("error") ? reply.get("error")->get("code") : nullptr;
      EXPECT_TRUE(code && code->as_string() && *code->as_string() == "mlx_grammar_invalid") << label << " -> " << reply.dump();
      continue;
    }
    ASSERT_EQ(status, 200) << label << " -> " << reply.dump();
    // Twenty-four tokens may be too few to finish a value, most of all for the long string, and a
    // cut-off one is not valid JSON.
    if (*choice(reply).get("finish_reason")->as_string() != "stop") continue;
    const auto value = J(content_of(reply));
    ASSERT_TRUE(value.as_string()) << content_of(reply);
    // The value is searched for with its quotation marks, so that a fragment does not pass:
    // "value-79" on its own is not in the list, though it is the beginning of "value-7919". The
    // other served case is the pattern of small letters and spaces, checked character by
    // character.
    if (c.schema.starts_with(R"({"enum")"))
      EXPECT_NE(values.find("\"" + *value.as_string() + "\""), std::string::npos) << content_of(reply);
    else
      EXPECT_EQ(value.as_string()->find_first_not_of("abcdefghijklmnopqrstuvwxyz "), std::string::npos) << content_of(reply);
  }
}

// A script the schema refuses is not written: the grammar masks every step of it that
// leaves the schema, whatever keyword says so, and the model goes on inside the schema.
TEST_F(Scripted, ToolParametersHoldAgainstAScriptThatBreaksThem) {
  const auto tools = J(R"([{"type":"function","function":{"name":"go","parameters":{"type":"object",
      "additionalProperties":false,"required":["dir","steps"],"properties":{
        "dir":{"type":"string","enum":["north","south"]},"steps":{"type":"integer","minimum":1,"maximum":7}}}}}])");
  // Both scripted values are outside the schema: "west" is not among the two directions and 9 is
  // above the maximum of 7. The structure around them is valid, so the parameter values are where
  // the grammar has to step in.
  auto s = start("tool-enum", "<tool_call>\n<function=go>\n<parameter=dir>\nwest\n</parameter>\n"
                              "<parameter=steps>\n9\n</parameter>\n</function>\n</tool_call>");
  ASSERT_TRUE(s->ready()) << s->err();
  for (const int temperature : {0, 1}) {
    auto body = request(json::Array{message("user", "Which way?")}, 120);
    (*body.as_object())["temperature"] = temperature;
    body.as_object()->insert("tools", tools);
    // Forces a call, so that there are arguments to check; with a free choice the model could
    // answer in plain text and the test would have nothing to look at.
    body.as_object()->insert("tool_choice", "required");
    body.as_object()->insert("parallel_tool_calls", false);  // one call, then free text to the end
    body.as_object()->insert("chat_template_kwargs", J(R"({"enable_thinking":false})"));
    int status = 0;
    const auto reply = s->chat(body, &status);
    ASSERT_EQ(status, 200) << reply.dump();
    const auto* calls = choice(reply).get("message")->get("tool_calls");
    ASSERT_TRUE(calls && calls->as_array() && !calls->as_array()->empty()) << reply.dump();
    // What the model writes in place of the refused values is not fixed, so the checks ask for
    // membership in the enum and in the range 1 to 7, not for one particular value.
    for (const auto& call : *calls->as_array()) {
      const auto args = J(*call.get("function")->get("arguments")->as_string());
      const auto& dir = *args.get("dir")->as_string();
      EXPECT_TRUE(dir == "north" || dir == "south") << args.dump();
      const auto steps = args.get("steps")->as_i64();
      EXPECT_TRUE(steps && *steps >= 1 && *steps <= 7) << args.dump();
    }
  }
}

// A names schema beyond a length is served in a tool parameter and in a response schema,
// and held: the script's names that it refuses are not written.
TEST_F(Scripted, NamesSchemasBeyondALengthAreServedAndHold) {
  {
    // Both names, "ok" and "ab", satisfy the pattern, so this half shows that a permitted script
    // comes through unchanged.
    auto s = start("names-tool", "<tool_call>\n<function=tag>\n<parameter=map>\n{\"ok\": 2, \"ab\": 3}\n</parameter>\n"
                                 "</function>\n</tool_call>");
    ASSERT_TRUE(s->ready()) << s->err();
    auto body = request(json::Array{message("user", "Tag it.")}, 120);
    body.as_object()->insert("tools", J(R"([{"type":"function","function":{"name":"tag","parameters":{"type":"object",
        "additionalProperties":false,"required":["map"],"properties":{"map":{"type":"object",
          "propertyNames":{"pattern":"^[a-z]+$"},"additionalProperties":{"type":"integer"}}}}}}])"));
    body.as_object()->insert("tool_choice", "required");
    body.as_object()->insert("parallel_tool_calls", false);
    body.as_object()->insert("chat_template_kwargs", J(R"({"enable_thinking":false})"));
    int status = 0;
    const auto reply = s->chat(body, &status);
    ASSERT_EQ(status, 200) << reply.dump();
    const auto* calls = choice(reply).get("message")->get("tool_calls");
    // Exactly one call is expected, as one is required and parallel calls are switched off.
    ASSERT_TRUE(calls && calls->as_array() && calls->as_array()->size() == 1) << reply.dump();
    EXPECT_EQ(J(*(*calls->as_array())[0].get("function")->get("arguments")->as_string()), J(R"({"map":{"ok":2,"ab":3}})"))
        << reply.dump();
  }
  {
    // "long" has four letters and breaks the limit of three, although the schema lists it as a
    // property: the rule on names applies to listed properties as well. "ok" and "day" fit.
    auto s = start("names-format", R"({"ok": 5, "long": 2, "day": 1})");
    ASSERT_TRUE(s->ready()) << s->err();
    auto body = request(json::Array{message("user", "Answer in JSON.")}, 100);
    body.as_object()->insert("chat_template_kwargs", J(R"({"enable_thinking":false})"));
    body.as_object()->insert("response_format", J(R"({"type":"json_schema","json_schema":{"schema":{"type":"object",
        "properties":{"long":{"type":"integer"}},"propertyNames":{"type":"string","maxLength":3},
        "additionalProperties":{"type":"integer"}}}})"));
    int status = 0;
    const auto reply = s->chat(body, &status);
    ASSERT_EQ(status, 200) << reply.dump();
    if (*choice(reply).get("finish_reason")->as_string() == "stop") {
      const auto value = J(content_of(reply));
      ASSERT_TRUE(value.as_object()) << content_of(reply);
      // The first scripted name is allowed and must survive. After it the script may be left
      // behind, so the loop below tests the rule on every name and does not expect a certain set.
      EXPECT_TRUE(value.get("ok")) << content_of(reply);
      for (const auto& [k, v] : *value.as_object()) EXPECT_TRUE(k.size() <= 3 && v.is_integer()) << content_of(reply);
    }
  }
}

// An integer wider than 64 bits reaches the client with the digits the model wrote.
TEST_F(Scripted, WideIntegerArgumentsKeepTheirDigits) {
  // The number has 29 digits, while the largest signed 64-bit integer has 19. Passing it through
  // such an integer, or through a double, would overflow or round it.
  auto s = start("tool-wide", "<tool_call>\n<function=move>\n<parameter=steps>\n65353404364229950000123456789\n"
                              "</parameter>\n</function>\n</tool_call>");
  ASSERT_TRUE(s->ready()) << s->err();
  auto body = request(json::Array{message("user", "How far?")}, 120);
  body.as_object()->insert("tools", J(R"([{"type":"function","function":{"name":"move","parameters":{"type":"object",
      "additionalProperties":false,"required":["steps"],"properties":{"steps":{"type":"integer"}}}}}])"));
  body.as_object()->insert("chat_template_kwargs", J(R"({"enable_thinking":false})"));
  for (const bool stream : {false, true}) {
    (*body.as_object())["stream"] = stream;
    auto r = s->post("/v1/chat/completions", body.dump());
    ASSERT_EQ(r->status, 200) << r->body;
    // The result is a copy of the list. That matters for the whole reply, whose parsed value is a
    // temporary that is gone at the end of this statement.
    const auto calls = stream ? parse_stream(r->body).tool_calls : *choice(J(r->body)).get("message")->get("tool_calls")->as_array();
    ASSERT_EQ(calls.size(), 1u) << r->body;
    // Compared as text on purpose. Parsing both sides, as other tests do, could round them alike
    // and hide lost digits.
    EXPECT_EQ(*calls[0].get("function")->get("arguments")->as_string(), R"({"steps":65353404364229950000123456789})");
  }
}

// Expects the form YYYY-MM-DD and checks it against the calendar. For "2023-02-30" the year is not
// a leap year, February has 28 days, and 30 is too many, so the result is false.
bool valid_date(const std::string& d) {
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  const int y = std::stoi(d.substr(0, 4)), m = std::stoi(d.substr(5, 2)), day = std::stoi(d.substr(8, 2));
  // The Gregorian rule: 2024 and 2000 are leap years, 1900 is not, since a full century counts
  // only when divisible by 400.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  const int days[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is tested first, and the short-circuit keeps the table index within 0 to 11; a month
  // of 0 or 13 is rejected before the table is read.
  return m >= 1 && m <= 12 && day >= 1 && day <= days[m - 1];
}

// Thinking on (the model's default) with a prompt that opens no reasoning block: the answer
// is held to the schema from its first token, so the script's invalid value is not written.
TEST_F(Scripted, ResponseSchemasHoldWhenTheModelAnswersWithoutThinking) {
  // One script serves all the cases, with a wrong or awkward value for each: "ok" is no boolean,
  // "a" is null and "day" is a date that does not exist. Where the schema wants a string, the
  // opening brace is already refused.
  auto s = start("format-strict", R"({"ok": 5, "a": null, "day": "2023-02-30"})");
  ASSERT_TRUE(s->ready()) << s->err();
  struct Case {
    std::string schema;
    std::function<bool(const json::Value&)> holds;
  };
  // Each schema comes with a predicate that states its meaning independently of the grammar. The
  // enum case admits the single value "a", because 1 and null fail the string type. The "anyOf"
  // case asks for the presence of "a" and accepts any value, null included.
  const std::vector<Case> cases = {
      {R"({"type":"object","additionalProperties":false,"required":["ok"],"properties":{"ok":{"type":"boolean"}}})",
       [](const json::Value& v) { return v.get("ok") && v.get("ok")->is_bool() && v.as_object()->size() == 1; }},
      {R"({"type":"string","enum":["a",1,null]})", [](const json::Value& v) { return v.as_string() && *v.as_string() == "a"; }},
      {R"({"type":"object","anyOf":[{"required":["a"]}]})", [](const json::Value& v) { return v.as_object() && v.get("a"); }},
      {R"({"type":"object","required":["day"],"additionalProperties":false,"properties":{"day":{"type":"string","format":"date"}}})",
       [](const json::Value& v) { return v.get("day") && v.get("day")->as_string() && valid_date(*v.get("day")->as_string()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    // No thinking switch is sent, unlike in the other response-format tests with a script, so the
    // default applies. Empty reasoning in the reply confirms that the text was treated as the
    // answer from the beginning.
    auto body = request(json::Array{message("user", "Answer in JSON.")}, 200);
    body.as_object()->insert("response_format", J(R"({"type":"json_schema","json_schema":{"schema":)" + c.schema + "}}"));
    int status = 0;
    const auto reply = s->chat(body, &status);
    ASSERT_EQ(status, 200) << reply.dump();
    EXPECT_EQ(*choice(reply).get("message")->get("reasoning_content")->as_string(), "");
    if (*choice(reply).get("finish_reason")->as_string() != "stop") continue;  // the length ended it
    const auto value = J(content_of(reply));
    EXPECT_TRUE(c.holds(value)) << content_of(reply);
  }
}

}  // namespace
}  // namespace fw::model_server
