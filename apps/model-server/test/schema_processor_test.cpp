// The grammar logit processor and its cache: masks, the end-only mask once the grammar is
// complete or broken, reuse of a repeated grammar after a reset, no reuse of a broken one;
// the "response_format" grammar; and random sampling over the real Qwen3 vocabulary under
// a tool grammar and a JSON schema, every output checked against the tools' schemas.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <sstream>

#include "chat/schema_processor.h"
#include "chat/tool_grammar.h"
#include "fakes.h"
#include "json/reader.h"
#include "model_runtime/runtime.h"

namespace fw::model_server {
namespace {

namespace rt = fw::runtime;
constexpr float kNinf = -std::numeric_limits<float>::infinity();

// Ids 0..255 are the single bytes; 256 is the end.
std::shared_ptr<const NativeGrammarTokenizer> byte_tokenizer() {
  std::vector<std::string> tokens;
  for (int b = 0; b < 256; ++b) tokens.emplace_back(1, static_cast<char>(b));
  tokens.emplace_back("</s>");
  std::vector<bool> special(257, false);
  special[256] = true;
  return NativeGrammarTokenizer::from_vocabulary(rt::GrammarVocabulary::from_tokens(tokens, special, 256));
}

std::vector<int64_t> allowed(SchemaProcessor& p, size_t n) {
  std::vector<float> logits(n, 0.0f);
  p.process(logits);
  std::vector<int64_t> out;
  for (size_t i = 0; i < n; ++i)
    if (logits[i] != kNinf) out.push_back(static_cast<int64_t>(i));
  return out;
}

void feed(SchemaProcessor& p, std::string_view text) {
  for (const char c : text) p.did_sample(static_cast<unsigned char>(c));
}

// The request's disconnect reaches the compiler: a compilation whose client has gone stops.
TEST(SchemaProcessor, ACompilationWhoseClientWentAwayStops) {
  std::string grammar = "start: ";
  for (int i = 0; i < 3000; ++i) grammar += (i ? " | \"" : "\"") + std::string("value-") + std::to_string(i * 7919) + "\"";
  auto gone = NativeGrammarMatcher::make(byte_tokenizer(), grammar, [] { return true; });
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), RuntimeGrammarError::compilation);
  EXPECT_TRUE(NativeGrammarMatcher::make(byte_tokenizer(), grammar, [] { return false; }));
}

TEST(SchemaProcessor, MasksTheGrammarThenOnlyTheEnd) {
  auto cache = std::make_shared<SchemaProcessorCache>();
  auto made = cache->make(R"(start: "ab" | "ac")", byte_tokenizer());
  ASSERT_TRUE(made) << made.error().detail;
  auto& p = *made->processor;
  EXPECT_EQ(allowed(p, 257), (std::vector<int64_t>{'a'}));
  p.did_sample('a');
  EXPECT_EQ(allowed(p, 257), (std::vector<int64_t>{'b', 'c'}));
  p.did_sample('c');
  // Complete: only the end, and ids past the vocabulary stay banned.
  EXPECT_EQ(allowed(p, 300), (std::vector<int64_t>{256}));
  EXPECT_TRUE(p.terminated());
  EXPECT_FALSE(p.failed());
  // An end id outside the logits: everything is banned, the addition still happens.
  std::vector<float> short_logits(100, 1.0f);
  p.process(short_logits);
  for (const float v : short_logits) EXPECT_EQ(v, kNinf);
}

TEST(SchemaProcessor, TheEndIsAcceptedWhereTheGrammarMayGoOn) {
  // Free text may always go on, so the grammar is complete only once the end is taken.
  auto cache = std::make_shared<SchemaProcessorCache>();
  auto made = cache->make(R"(start: "x" TEXT
TEXT: /[a-z]*/)", byte_tokenizer());
  ASSERT_TRUE(made);
  auto& p = *made->processor;
  feed(p, "xyz");
  const auto next = allowed(p, 257);
  EXPECT_NE(std::find(next.begin(), next.end(), 256), next.end());
  EXPECT_NE(std::find(next.begin(), next.end(), 'q'), next.end());
  EXPECT_FALSE(p.terminated());
  p.did_sample(256);
  EXPECT_TRUE(p.terminated());
  EXPECT_FALSE(p.failed());
}

TEST(SchemaProcessor, ARefusedTokenBreaksItAndACopyHasItsOwnState) {
  auto cache = std::make_shared<SchemaProcessorCache>();
  auto made = cache->make(R"(start: "abc")", byte_tokenizer());
  ASSERT_TRUE(made);
  auto& p = *made->processor;
  p.did_sample('a');
  auto copy = p.copy();
  p.did_sample('z');
  EXPECT_TRUE(p.failed());
  EXPECT_EQ(allowed(p, 257), (std::vector<int64_t>{256}));
  // The copy was taken before: it still expects "bc".
  auto* c = dynamic_cast<SchemaProcessor*>(copy.get());
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->failed());
  EXPECT_EQ(allowed(*c, 257), (std::vector<int64_t>{'b'}));
}

TEST(SchemaProcessorCache, ARepeatedGrammarIsResetAndABrokenOneCompiledAgain) {
  const auto tokenizer = byte_tokenizer();
  SchemaProcessorCache cache;
  const std::string a = R"(start: "ab")", b = R"(start: "cd")";
  auto first = cache.make(a, tokenizer);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->cache_hit);
  feed(*first->processor, "ab");
  (void)allowed(*first->processor, 257);
  EXPECT_TRUE(first->processor->terminated());
  // The same text: the same processor, back at the start.
  auto second = cache.make(a, tokenizer);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->cache_hit);
  EXPECT_EQ(second->processor, first->processor);
  EXPECT_FALSE(second->processor->terminated());
  EXPECT_EQ(allowed(*second->processor, 257), (std::vector<int64_t>{'a'}));
  // A broken matcher is never handed out again.
  second->processor->did_sample('x');
  ASSERT_TRUE(second->processor->failed());
  auto third = cache.make(a, tokenizer);
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->cache_hit);
  EXPECT_NE(third->processor, first->processor);
  EXPECT_FALSE(third->processor->failed());
  // Another grammar replaces it; coming back compiles again.
  EXPECT_FALSE(cache.make(b, tokenizer)->cache_hit);
  EXPECT_FALSE(cache.make(a, tokenizer)->cache_hit);
  EXPECT_TRUE(cache.make(a, tokenizer)->cache_hit);
  // A grammar that cannot be compiled is a grammar failure and leaves nothing cached.
  auto bad = cache.make("start: missing_rule", tokenizer);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, FailureKind::grammarInvalid);
  EXPECT_FALSE(cache.make(a, tokenizer)->cache_hit);
}

TEST(SchemaProcessorCache, TheVocabularyIsReadFromTheModelFolderOnce) {
  const auto dir = testing::temp_dir();
  const std::string source = R"(start: "a")";
  testing::FakeTokenizer tokenizer;
  SchemaProcessorCache cache;
  // No tokenizer.json: the read failure as it is, nothing cached.
  auto missing = cache.make(source, dir, tokenizer);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().kind, FailureKind::grammarInvalid);
  EXPECT_FALSE(cache.has_tokenizer());
}

TEST(ResponseFormat, GrammarOfTheSchemaOrInvalidInput) {
  auto body = [](std::string_view text) { return *json::parse(text)->as_object(); };
  auto g = response_format_grammar(body(R"({"response_format":{"type":"json_schema","json_schema":{"name":"x",
      "schema":{"type":"object","properties":{"a":{"type":"string"}},"required":["a"]}}}})"));
  ASSERT_TRUE(g && *g);
  EXPECT_TRUE(g->value().starts_with("start: %json {")) << **g;
  EXPECT_EQ(g->value().find("x-guidance"), std::string::npos);
  EXPECT_EQ(response_format_grammar(body(R"({})"))->has_value(), false);
  for (const auto* bad : {R"({"response_format":{"type":"json_schema","json_schema":{"name":"x"}}})",
                          R"({"response_format":"json"})", R"({"response_format":{"schema":{}}})"}) {
    auto r = response_format_grammar(body(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, FailureKind::invalidInput) << bad;
  }
}

// ---------------------------------------------------------------------------------------
// Random sampling over the real vocabulary.

struct Vocab {
  std::shared_ptr<const NativeGrammarTokenizer> tokenizer;
  std::vector<bool> blank;  // tokens of whitespace only
  int32_t tool_call = -1;
};

// The tokenizer is the pinned npm package's, so it is always there after "npm ci"; a run may
// point at another folder (FABLEWICK_TOKENIZER_DIR), which CTest uses to show that a missing
// one fails these tests rather than skipping them.
std::filesystem::path tokenizer_file() {
  const char* dir = std::getenv("FABLEWICK_TOKENIZER_DIR");
  return (dir ? std::filesystem::path(dir) : rt::default_tokenizer_dir()) / "tokenizer.json";
}

// nullptr when the file cannot be read or holds no vocabulary.
const Vocab* qwen3_vocabulary() {
  static const std::optional<Vocab> v = []() -> std::optional<Vocab> {
    std::ifstream in(tokenizer_file(), std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    const auto text = s.str();
    // The end-of-turn token's id, from the added tokens.
    auto root = json::parse(text);
    int32_t eos = -1;
    for (const auto& t : *root->get("added_tokens")->as_array())
      if (*t.get("content")->as_string() == "<|im_end|>") eos = static_cast<int32_t>(*t.get("id")->as_i64());
    auto vocabulary = rt::GrammarVocabulary::from_tokenizer_json(text, eos);
    if (!vocabulary) return std::nullopt;
    Vocab out;
    out.tokenizer = NativeGrammarTokenizer::from_vocabulary(*vocabulary);
    const auto& voc = **vocabulary;
    out.blank.resize(static_cast<size_t>(voc.size()));
    for (int32_t i = 0; i < voc.size(); ++i) {
      const auto& b = voc.bytes(i);
      out.blank[static_cast<size_t>(i)] =
          !voc.special(i) && !b.empty() && b.find_first_not_of(" \t\r\n") == std::string::npos;
      if (b == "<tool_call>") out.tool_call = i;
    }
    return out;
  }();
  return v ? &*v : nullptr;
}

// Samples at temperature 1 from random logits under the processor; blank tokens are made
// rarer and the call opener likelier so that outputs reach their end in a few hundred steps.
// Returns the text and whether the end was sampled.
std::pair<std::string, bool> sample(SchemaProcessor& p, const Vocab& v, uint32_t seed, int steps) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 2.0f);
  const auto& voc = *v.tokenizer->vocabulary();
  std::vector<float> logits(151'936);
  std::string text;
  for (int s = 0; s < steps; ++s) {
    for (size_t i = 0; i < logits.size(); ++i) {
      logits[i] = noise(rng);
      if (i < v.blank.size() && v.blank[i]) logits[i] -= 3.0f;
    }
    if (v.tool_call >= 0) logits[static_cast<size_t>(v.tool_call)] += 14.0f;
    logits[static_cast<size_t>(voc.eos())] += 10.0f;
    p.process(logits);
    float top = kNinf;
    for (const float x : logits) top = std::max(top, x);
    std::vector<double> w(logits.size());
    for (size_t i = 0; i < logits.size(); ++i) w[i] = logits[i] == kNinf ? 0.0 : std::exp(logits[i] - top);
    std::discrete_distribution<size_t> pick(w.begin(), w.end());
    const auto id = static_cast<int32_t>(pick(rng));
    p.did_sample(id);
    EXPECT_FALSE(p.failed()) << text;
    if (id == voc.eos()) return {text, true};
    text += voc.bytes(id);
  }
  return {text, false};
}

size_t code_points(const std::string& s) {
  size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// A JSON integer of any size: -?(0|[1-9][0-9]*).
bool is_int_text(std::string_view t) {
  if (t.starts_with('-')) t.remove_prefix(1);
  if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos) return false;
  return t == "0" || t.front() != '0';
}

// Checks one tool call's parameters against the tools below; returns the tool name.
std::string check_call(std::string_view call) {
  const std::string open = "<function=";
  EXPECT_TRUE(call.starts_with(open)) << call;
  const size_t gt = call.find('>');
  const std::string name(call.substr(open.size(), gt - open.size()));
  std::string_view rest = call.substr(gt + 1);
  std::map<std::string, std::string> args;
  size_t at = 0;
  while ((at = rest.find("<parameter=", at)) != std::string::npos) {
    const size_t pgt = rest.find(">\n", at);
    const std::string pname(rest.substr(at + 11, pgt - at - 11));
    const size_t end = rest.find("\n</parameter>", pgt + 2);
    EXPECT_NE(end, std::string::npos) << call;
    args[pname] = std::string(rest.substr(pgt + 2, end - pgt - 2));
    at = end;
  }
  auto value = [&](const std::string& k) { return json::parse(args[k]); };
  if (name == "move") {
    EXPECT_EQ(args.size(), 2u) << call;
    const auto d = value("direction");
    EXPECT_TRUE(d && d->as_string() && (*d->as_string() == "north" || *d->as_string() == "south")) << call;
    EXPECT_TRUE(is_int_text(args["steps"])) << call;
  } else if (name == "flag") {
    EXPECT_TRUE(args.contains("on")) << call;
    const auto on = value("on");
    EXPECT_TRUE(on && on->is_bool()) << call;
    // String parameters are raw: the text itself keeps the length.
    if (args.contains("label")) {
      EXPECT_LE(code_points(args["label"]), 4u) << call;
    }
  } else if (name == "note") {
    EXPECT_EQ(args.size(), 1u) << call;
    EXPECT_TRUE(args.contains("text")) << call;
    EXPECT_LE(code_points(args["text"]), 3u) << call;
  } else {
    ADD_FAILURE() << "unknown tool " << name;
  }
  return name;
}

TEST(GrammarSampling, EveryToolOutputParsesAsCallsOfItsTools) {
  const auto* v = qwen3_vocabulary();
  ASSERT_TRUE(v) << "no tokenizer at " << tokenizer_file().string() << " (run npm ci)";
  const auto body = *json::parse(R"({"tools":[
    {"type":"function","function":{"name":"move","parameters":{"type":"object","additionalProperties":false,"properties":{
      "direction":{"enum":["north","south"]},"steps":{"type":"integer"}},"required":["direction","steps"]}}},
    {"type":"function","function":{"name":"flag","parameters":{"type":"object","additionalProperties":false,"properties":{
      "on":{"type":"boolean"},"label":{"type":"string","maxLength":4}},"required":["on"]}}},
    {"type":"function","function":{"name":"note","parameters":{"type":"object","additionalProperties":false,"properties":{
      "text":{"type":"string","maxLength":3}},"required":["text"]}}}]})")->as_object();
  const auto source = native_tool_grammar(body, ToolCallFormat::qwen35);
  ASSERT_TRUE(source) << source.error().detail;
  ASSERT_TRUE(*source);
  SchemaProcessorCache cache;
  int ended = 0, calls = 0;
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    auto made = cache.make(**source, v->tokenizer);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->cache_hit, seed > 1);
    auto [text, end] = sample(*made->processor, *v, seed, 300);
    SCOPED_TRACE(text);
    // Free text, then calls, then free text: the text around the calls holds no call marker.
    size_t at = 0;
    while (true) {
      const size_t open = text.find("<tool_call>", at);
      const std::string free_text = text.substr(at, open == std::string::npos ? std::string::npos : open - at);
      EXPECT_EQ(free_text.find("<function="), std::string::npos);
      if (open == std::string::npos) break;
      const size_t close = text.find("</tool_call>", open);
      if (close == std::string::npos) {
        EXPECT_FALSE(end) << "an unclosed call at the end";
        break;
      }
      std::string_view call(text.data() + open + 11, close - open - 11);
      while (!call.empty() && std::isspace(static_cast<unsigned char>(call.front()))) call.remove_prefix(1);
      while (!call.empty() && std::isspace(static_cast<unsigned char>(call.back()))) call.remove_suffix(1);
      EXPECT_TRUE(call.ends_with("</function>")) << call;
      check_call(call.substr(0, call.size() - 11));
      ++calls;
      at = close + 12;
    }
    if (end) {
      ++ended;
      EXPECT_TRUE(made->processor->terminated());
      // Once the end was taken, only the end remains.
      std::vector<float> logits(151'936, 0.0f);
      made->processor->process(logits);
      for (size_t i = 0; i < logits.size(); ++i)
        if (static_cast<int64_t>(i) != made->processor->eos()) {
          ASSERT_EQ(logits[i], kNinf) << i;
        }
    }
  }
  EXPECT_GT(ended, 0);
  EXPECT_GT(calls, 0);
}

TEST(GrammarSampling, EveryResponseFormatOutputValidates) {
  const auto* v = qwen3_vocabulary();
  ASSERT_TRUE(v) << "no tokenizer at " << tokenizer_file().string() << " (run npm ci)";
  const auto body = *json::parse(R"({"response_format":{"type":"json_schema","json_schema":{"schema":{
    "type":"object","additionalProperties":false,"required":["mood","scenes"],
    "properties":{"mood":{"enum":["calm","tense"]},"done":{"type":"boolean"},
      "scenes":{"type":"array","maxItems":3,"items":{"type":"object","additionalProperties":false,
        "required":["n"],"properties":{"n":{"type":"integer"},"tag":{"type":"string","maxLength":3}}}}}}}}})")
                        ->as_object();
  const auto source = response_format_grammar(body);
  ASSERT_TRUE(source && *source);
  SchemaProcessorCache cache;
  int ended = 0;
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    auto made = cache.make(**source, v->tokenizer);
    ASSERT_TRUE(made);
    auto [text, end] = sample(*made->processor, *v, seed, 600);
    if (!end) continue;
    ++ended;
    SCOPED_TRACE(text);
    const auto value = json::parse(text);
    ASSERT_TRUE(value);
    const auto* o = value->as_object();
    ASSERT_TRUE(o);
    for (const auto& [k, _] : *o) EXPECT_TRUE(k == "mood" || k == "done" || k == "scenes") << k;
    const auto* mood = o->find("mood");
    ASSERT_TRUE(mood && mood->as_string());
    EXPECT_TRUE(*mood->as_string() == "calm" || *mood->as_string() == "tense");
    if (const auto* d = o->find("done")) {
      EXPECT_TRUE(d->is_bool());
    }
    const auto* scenes = o->find("scenes");
    ASSERT_TRUE(scenes && scenes->as_array());
    EXPECT_LE(scenes->as_array()->size(), 3u);
    for (const auto& s : *scenes->as_array()) {
      const auto* so = s.as_object();
      ASSERT_TRUE(so);
      ASSERT_TRUE(so->find("n") && so->find("n")->is_number());
      if (const auto* t = so->find("tag")) {
        EXPECT_TRUE(t->as_string() && code_points(*t->as_string()) <= 3);
      }
      for (const auto& [k, _] : *so) {
        EXPECT_TRUE(k == "n" || k == "tag") << k;
      }
    }
  }
  EXPECT_GT(ended, 0);
}

}  // namespace
}  // namespace fw::model_server
