// The cost of constrained decoding next to the cost of a decode step, in one run: the token
// mask over the real Qwen3 vocabulary (151,669 tokens) at every step of a scripted reply,
// for a tool grammar of three tools and for a nested JSON schema, against one decode step of
// a generated model of Qwen3-0.6B's shape with 4-bit weights on 16 threads; and the time to
// compile each grammar; and the schemas that used to take the server, each compiled or
// refused within the budget. Each benchmark keeps every sample:
//   decode:  step_ms (median decode step)
//   mask:    mask_us (median mask per token), mean_us, p90_us, p99_us, max_us, slowest5_us (the five
//            largest per-step medians, summed), of_step_pct
//            (median mask / median step), cached_masks (lexer states with a stored mask)
//            cold: a freshly compiled grammar; warm: the same grammar reset, as the server
//            reuses a repeated grammar
//   compile: compile_ms (median), with_first_mask_ms (compilation and the first mask)
//   budget:  budget_ms (median compile or refusal), refused (1 when refused), nodes, mb
// Goals: mean mask at most the peer engine's (bench/grammar_peer.mjs prints its figures for
// the same grammars and replies), p99 under 2 ms, compilation under 50 ms, every budget case
// under 1 s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "chat/schema_processor.h"
#include "chat/tool_grammar.h"
#include "json/reader.h"
#include "model_runtime/grammar.h"
#include "model_runtime/runtime.h"

namespace {

namespace rt = fw::runtime;
namespace ms = fw::model_server;
using Clock = std::chrono::steady_clock;

double elapsed_us(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

const char* kTools = R"({"tools":[
  {"type":"function","function":{"name":"move","parameters":{"type":"object","additionalProperties":false,"properties":{
    "direction":{"enum":["north","south","east","west"]},"steps":{"type":"integer"}},
    "required":["direction","steps"]}}},
  {"type":"function","function":{"name":"flag","parameters":{"type":"object","additionalProperties":false,"properties":{
    "on":{"type":"boolean"},"label":{"type":"string","maxLength":40},"tags":{"type":"array","items":{"type":"string"}}},
    "required":["on"]}}},
  {"type":"function","function":{"name":"note","parameters":{"type":"object","additionalProperties":false,"properties":{
    "text":{"type":"string"},"chapter":{"type":"integer"}},"required":["text"]}}}]})";

const char* kToolReply =
    "I will walk north first, then leave a note for the next chapter.\n<tool_call>\n<function=move>\n"
    "<parameter=direction>\n\"north\"\n</parameter>\n<parameter=steps>\n12\n</parameter>\n</function>\n</tool_call>\n"
    "<tool_call>\n<function=flag>\n<parameter=on>\ntrue\n</parameter>\n<parameter=label>\nharbour\n</parameter>\n"
    "<parameter=tags>\n[\"sea\", \"night\"]\n</parameter>\n</function>\n</tool_call>\n<tool_call>\n<function=note>\n"
    "<parameter=text>\nThe keeper's lamp went dark at midnight; nobody saw the ship.\n</parameter>\n"
    "<parameter=chapter>\n7\n</parameter>\n</function>\n</tool_call>";

const char* kSchema = R"({"response_format":{"type":"json_schema","json_schema":{"schema":{
  "type":"object","additionalProperties":false,"required":["mood","scenes"],
  "properties":{"mood":{"enum":["calm","tense","bright"]},"done":{"type":"boolean"},"title":{"type":"string"},
    "scenes":{"type":"array","maxItems":8,"items":{"type":"object","additionalProperties":false,
      "required":["n","people"],"properties":{"n":{"type":"integer"},"summary":{"type":"string"},
        "people":{"type":"array","items":{"type":"object","additionalProperties":false,"required":["name"],
          "properties":{"name":{"type":"string"},"age":{"type":"integer"},"role":{"enum":["lead","minor"]}}}}}}}}}}}})";

// Members in the grammar's order: the required ones first, then the rest by name.
const char* kSchemaReply =
    R"({"mood":"tense","scenes":[{"n":1,"people":[{"name":"Ada","age":61,"role":"lead"}],"summary":"The keeper )"
    R"(climbs the stairs."},{"n":2,"people":[{"name":"Tom","role":"minor"},{"name":"Lise"}]}],"done":false,)"
    R"("title":"The dark lamp"})";

struct Fixture {
  std::shared_ptr<const ms::NativeGrammarTokenizer> vocabulary;
  std::shared_ptr<rt::Tokenizer> tokenizer;
  std::string tool_source, schema_source;
  std::vector<int32_t> tool_tokens, schema_tokens;
  std::filesystem::path model_dir;
  std::unique_ptr<rt::LanguageModel> model;
  double step_ms = 0;  // median decode step, set by the decode benchmark

  Fixture() {
    const auto dir = rt::default_tokenizer_dir();
    std::ifstream in(dir / "tokenizer.json", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const auto text = s.str();
    auto loaded = rt::Tokenizer::load(dir);
    if (!loaded) die("cannot load the tokenizer");
    tokenizer = *loaded;
    const auto eos = tokenizer->token_to_id("<|im_end|>");
    if (!eos) die("no end-of-turn token");
    auto voc = rt::GrammarVocabulary::from_tokenizer_json(text, static_cast<int32_t>(*eos));
    if (!voc) die("cannot read the vocabulary");
    vocabulary = ms::NativeGrammarTokenizer::from_vocabulary(*voc);
    auto tools = ms::native_tool_grammar(*fw::json::parse(kTools)->as_object(), ms::ToolCallFormat::qwen35);
    if (!tools || !*tools) die("no tool grammar");
    tool_source = **tools;
    auto schema = ms::response_format_grammar(*fw::json::parse(kSchema)->as_object());
    if (!schema || !*schema) die("no schema grammar");
    schema_source = **schema;
    tool_tokens = tokenizer->encode(kToolReply, false);
    tool_tokens.push_back(static_cast<int32_t>(*eos));
    schema_tokens = tokenizer->encode(kSchemaReply, false);
    schema_tokens.push_back(static_cast<int32_t>(*eos));
    if (const char* peer = std::getenv("FABLEWICK_GRAMMAR_PEER_DIR"); peer && *peer) write_peer_inputs(peer, dir);
  }
  // The same schema, replies and vocabulary for the peer engine's script.
  void write_peer_inputs(const std::filesystem::path& out, const std::filesystem::path& tokenizer_dir) const {
    std::filesystem::create_directories(out);
    auto ids = [](const std::vector<int32_t>& v) {
      std::string s = "[";
      for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
      return s + "]";
    };
    const std::string prefix = "start: %json ";
    std::ofstream(out / "inputs.json") << "{\"tokenizer\":\"" << (tokenizer_dir / "tokenizer.json").string()
                                       << "\",\"vocab_size\":" << vocabulary->vocabulary()->size()
                                       << ",\"eos\":" << vocabulary->eos() << ",\"schema\":"
                                       << schema_source.substr(prefix.size()) << ",\"schema_tokens\":" << ids(schema_tokens)
                                       << ",\"tool_tokens\":" << ids(tool_tokens) << "}\n";
  }
  ~Fixture() {
    model.reset();
    if (!model_dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(model_dir, ec);
    }
  }
  [[noreturn]] static void die(const char* what) {
    std::fprintf(stderr, "grammar_bench: %s\n", what);
    std::exit(1);
  }
  rt::LanguageModel& decode_model() {
    if (model) return *model;
    const char* base = std::getenv("FABLEWICK_TEST_TMP");
    model_dir = std::filesystem::path(base && *base ? base : "/tmp") / ("grammar-bench-" + std::to_string(::getpid()));
    rt::TestModelOptions o;
    o.shape = rt::TestModelShape::Qwen3_0_6B;
    o.arch = rt::Architecture::Qwen3;
    o.bits = 4;
    o.tokenizer_dir = rt::default_tokenizer_dir();
    if (!rt::write_test_model(model_dir, o)) die("cannot write the model");
    auto loaded = rt::load_language_model(model_dir);
    if (!loaded) die("cannot load the model");
    model = std::move(*loaded);
    return *model;
  }
  std::unique_ptr<rt::GrammarMatcher> compile(const std::string& source) const {
    auto m = rt::GrammarMatcher::compile(source, vocabulary->vocabulary());
    if (!m) std::fprintf(stderr, "%s\n", m.error().message.c_str());
    if (!m || !*m) die("the grammar does not compile");
    return std::move(*m);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_DecodeStep(benchmark::State& state) {
  auto& f = fixture();
  auto& model = f.decode_model();
  rt::set_num_threads(static_cast<int>(state.range(0)));
  const std::vector<int32_t> prompt = {151644, 872, 198, 2610, 525, 264, 10950, 17847, 13, 151645, 198, 151644};
  auto cache = model.make_cache();
  auto logits = model.forward(prompt, cache);
  std::vector<double> samples;
  for (auto _ : state) {
    const auto next = static_cast<int32_t>(std::max_element(logits->values.begin(), logits->values.end()) -
                                           logits->values.begin());
    const auto t0 = Clock::now();
    logits = model.forward(std::span(&next, 1), cache);
    samples.push_back(elapsed_us(t0));
    if (cache[0]->offset() > 512) rt::trim_cache(cache, cache[0]->offset() - static_cast<int64_t>(prompt.size()));
  }
  f.step_ms = percentile(samples, 0.5) / 1000.0;
  state.counters["step_ms"] = f.step_ms;
}

// A decode step with the grammar in the loop, as the server runs it: the forward pass, the
// grammar's mask on its logits, the sampled token fed back. Four decodes advance in turn, one
// step each per iteration, so that they share the machine's load: plain, the three tools,
// "tool_choice": "none" and the nested schema. The tokens are the scripted replies' (forced,
// so every decode does the same work); a processor is reset at the end of its reply, as a
// repeated grammar is. Counters: plain_ms (median plain step) and each grammar's median and
// mean step over plain's (tools_x, none_x, schema_x; *_mean_x).
std::string decode_source(int variant) {
  auto& f = fixture();
  if (variant == 1) return f.tool_source;
  if (variant == 3) return f.schema_source;
  if (variant != 2) return "";
  auto body = *fw::json::parse(kTools);
  body.as_object()->insert("tool_choice", fw::json::Value(std::string("none")));
  return **ms::native_tool_grammar(*body.as_object(), ms::ToolCallFormat::qwen35);
}

// What the grammar adds to a decode step without the model: the processor's mask on a
// logits row and the token fed back, over the same forced tokens as BM_Decode (computed in
// line; in BM_Decode the mask is computed ahead, during the forward pass).
void BM_GrammarStep(benchmark::State& state) {
  auto& f = fixture();
  const int variant = static_cast<int>(state.range(0));
  const auto& tokens = variant == 1 ? f.tool_tokens : f.schema_tokens;
  auto m = ms::NativeGrammarMatcher::make(f.vocabulary, decode_source(variant));
  if (!m) Fixture::die("the decode grammar does not compile");
  const auto matcher = *m;
  ms::SchemaProcessor processor(std::move(*m));
  // Without a forward pass to hide it behind, a prefetched mask would only add the handoff.
  matcher->handle->set_prefetch(false);
  std::vector<float> logits(static_cast<size_t>(f.vocabulary->vocabulary()->size()), 0.5f);
  std::vector<double> samples;
  size_t at = 0;
  for (auto _ : state) {
    if (at + 1 >= tokens.size()) {
      at = 0;
      if (!processor.reset()) Fixture::die("the decode grammar does not reset");
    }
    const auto t0 = Clock::now();
    processor.process(std::span<float>(logits));
    processor.did_sample(tokens[at++]);
    samples.push_back(elapsed_us(t0));
    if (processor.failed()) Fixture::die("the scripted reply leaves the decode grammar");
  }
  double total = 0;
  for (const double x : samples) total += x;
  state.counters["step_us"] = percentile(samples, 0.5);
  state.counters["mean_us"] = total / static_cast<double>(samples.size());
  state.counters["p99_us"] = percentile(samples, 0.99);
}

void BM_Decode(benchmark::State& state) {
  auto& f = fixture();
  auto& model = f.decode_model();
  rt::set_num_threads(static_cast<int>(state.range(0)));
  const std::vector<int32_t> prompt = {151644, 872, 198, 2610, 525, 264, 10950, 17847, 13, 151645, 198, 151644};
  struct Run {
    std::shared_ptr<ms::SchemaProcessor> processor;
    const std::vector<int32_t>* tokens;
    rt::CacheList cache;
    size_t at = 0;
    std::vector<double> samples;
  };
  std::vector<Run> runs(4);
  for (int v = 0; v < 4; ++v) {
    auto& r = runs[static_cast<size_t>(v)];
    if (v > 0) {
      auto m = ms::NativeGrammarMatcher::make(f.vocabulary, decode_source(v));
      if (!m) Fixture::die("the decode grammar does not compile");
      r.processor = std::make_shared<ms::SchemaProcessor>(std::move(*m));
    }
    r.tokens = v == 1 ? &f.tool_tokens : &f.schema_tokens;
    r.cache = model.make_cache();
    if (!model.forward(prompt, r.cache)) Fixture::die("the decode prompt fails");
  }
  for (auto _ : state)
    for (auto& r : runs) {
      const auto& tokens = *r.tokens;
      // The reply without its end (the end-only step would cost nothing). The step feeds
      // the token before, masks for the reply so far and takes the reply's next token.
      if (r.at + 1 >= tokens.size()) {
        r.at = 0;
        if (r.processor && !r.processor->reset()) Fixture::die("the decode grammar does not reset");
      }
      const int32_t before = r.at == 0 ? 198 : tokens[r.at - 1];
      const auto t0 = Clock::now();
      auto logits = model.forward(std::span(&before, 1), r.cache);
      if (r.processor) {
        r.processor->process(std::span<float>(logits->values));
        r.processor->did_sample(tokens[r.at]);
      }
      r.samples.push_back(elapsed_us(t0));
      ++r.at;
      if (r.processor && r.processor->failed()) Fixture::die("the scripted reply leaves the decode grammar");
      if (r.cache[0]->offset() > 512) rt::trim_cache(r.cache, r.cache[0]->offset() - static_cast<int64_t>(prompt.size()));
    }
  auto mean = [](const std::vector<double>& v) {
    double t = 0;
    for (const double x : v) t += x;
    return t / static_cast<double>(std::max<size_t>(1, v.size()));
  };
  const double plain = percentile(runs[0].samples, 0.5), plain_mean = mean(runs[0].samples);
  state.counters["plain_ms"] = plain / 1000.0;
  const char* names[] = {"", "tools", "none", "schema"};
  for (int v = 1; v < 4; ++v) {
    state.counters[std::string(names[v]) + "_x"] = percentile(runs[static_cast<size_t>(v)].samples, 0.5) / plain;
    state.counters[std::string(names[v]) + "_mean_x"] = mean(runs[static_cast<size_t>(v)].samples) / plain_mean;
  }
}

// One pass of the scripted reply per iteration: the mask of every step, then its token.
void mask_bench(benchmark::State& state, const std::string& source, const std::vector<int32_t>& tokens, bool warm) {
  auto& f = fixture();
  std::vector<double> samples;
  std::vector<std::vector<double>> by_step(tokens.size());
  std::vector<uint32_t> mask;
  auto matcher = f.compile(source);
  for (auto _ : state) {
    if (warm)
      matcher->reset();
    else
      matcher = f.compile(source);
    std::string written;
    for (size_t k = 0; k < tokens.size(); ++k) {
      const auto id = tokens[k];
      const auto t0 = Clock::now();
      matcher->compute_mask(mask);
      samples.push_back(elapsed_us(t0));
      by_step[k].push_back(samples.back());
      if (matcher->stopped()) break;  // nothing but the end may follow: the end-only mask
      if (!((mask[static_cast<size_t>(id) >> 5] >> (id & 31)) & 1u) || !matcher->consume_token(id)) {
        std::fprintf(stderr, "after \"%s\", token %d\n", written.c_str(), id);
        Fixture::die("the scripted reply leaves the grammar");
      }
      if (id != f.vocabulary->eos()) written += f.vocabulary->vocabulary()->bytes(id);
    }
  }
  state.counters["cached_masks"] = static_cast<double>(matcher->usage().mask_cache_entries);
  const double median = percentile(samples, 0.5);
  state.counters["tokens"] = static_cast<double>(tokens.size());
  state.counters["mask_us"] = median;
  state.counters["p90_us"] = percentile(samples, 0.9);
  state.counters["p99_us"] = percentile(samples, 0.99);
  state.counters["max_us"] = *std::max_element(samples.begin(), samples.end());
  double total = 0;
  for (const double x : samples) total += x;
  state.counters["mean_us"] = total / static_cast<double>(std::max<size_t>(1, samples.size()));
  // The steps that set the p99 (in the cold pass, the masks of new lexer states): the sum
  // of the five largest per-step medians, which alternated runs resolve better than one
  // percentile over every sample.
  std::vector<double> step_medians;
  for (const auto& v : by_step)
    if (!v.empty()) step_medians.push_back(percentile(v, 0.5));
  std::sort(step_medians.rbegin(), step_medians.rend());
  double slowest = 0;
  for (size_t k = 0; k < std::min<size_t>(5, step_medians.size()); ++k) slowest += step_medians[k];
  state.counters["slowest5_us"] = slowest;
  if (f.step_ms > 0) state.counters["of_step_pct"] = 100.0 * median / (f.step_ms * 1000.0);
}

void BM_MaskTools(benchmark::State& state) {
  mask_bench(state, fixture().tool_source, fixture().tool_tokens, state.range(0) != 0);
}
void BM_MaskSchema(benchmark::State& state) {
  mask_bench(state, fixture().schema_source, fixture().schema_tokens, state.range(0) != 0);
}

void compile_bench(benchmark::State& state, const std::string& source) {
  auto& f = fixture();
  std::vector<double> compile, first;
  std::vector<uint32_t> mask;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto m = f.compile(source);
    compile.push_back(elapsed_us(t0) / 1000.0);
    m->compute_mask(mask);
    first.push_back(elapsed_us(t0) / 1000.0);
  }
  state.counters["compile_ms"] = percentile(compile, 0.5);
  state.counters["with_first_mask_ms"] = percentile(first, 0.5);
}

// Schemas that used to run for seconds and gigabytes: each compiles or is refused.
const std::vector<std::string>& budget_sources() {
  static const std::vector<std::string> sources = [] {
    std::vector<std::string> out = {
        R"({"type":"string","maxLength":200,"pattern":"^[a-z]*x[a-z]{30}$"})",
        R"({"type":"string","maxLength":4096,"pattern":"^[a-z ]+$"})",
        R"({"type":"string","pattern":"^(a{1000}){1000}$"})",
    };
    std::string e = R"({"enum":[)";
    for (int i = 0; i < 10000; ++i) e += (i ? ",\"" : "\"") + std::string("value-") + std::to_string(i * 7919) + "\"";
    out.push_back(e + "]}");
    for (auto& s : out) {
      auto g = ms::response_format_grammar(
          *fw::json::parse(R"({"response_format":{"json_schema":{"schema":)" + s + "}}}")->as_object());
      if (!g || !*g) Fixture::die("a budget schema is not accepted as a response format");
      s = **g;
    }
    return out;
  }();
  return sources;
}

void BM_Budget(benchmark::State& state) {
  auto& f = fixture();
  const auto& source = budget_sources()[static_cast<size_t>(state.range(0))];
  std::vector<double> ms_samples, first;
  bool refused = false;
  rt::GrammarUsage usage;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto m = rt::GrammarMatcher::compile(source, f.vocabulary->vocabulary(), {}, &usage);
    refused = !m;
    ms_samples.push_back(elapsed_us(t0) / 1000.0);
    if (m) {
      std::vector<uint32_t> mask;
      const auto t1 = Clock::now();
      (*m)->compute_mask(mask);
      first.push_back(elapsed_us(t1) / 1000.0);
      if ((*m)->in_error()) Fixture::die("a budget schema that compiles has no first mask");
      usage = (*m)->usage();
    }
  }
  if (!first.empty()) state.counters["first_mask_ms"] = percentile(first, 0.5);
  state.counters["budget_ms"] = percentile(ms_samples, 0.5);
  state.counters["refused"] = refused ? 1 : 0;
  state.counters["nodes"] = static_cast<double>(usage.regex_nodes);
  state.counters["mb"] = static_cast<double>(usage.approximate_bytes) / (1 << 20);
}

void BM_CompileTools(benchmark::State& state) { compile_bench(state, fixture().tool_source); }
void BM_CompileSchema(benchmark::State& state) { compile_bench(state, fixture().schema_source); }

}  // namespace

BENCHMARK(BM_DecodeStep)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_GrammarStep)->ArgName("grammar")->DenseRange(1, 3)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Decode)->ArgName("threads")->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(8.0);
BENCHMARK(BM_MaskTools)->ArgName("warm")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_MaskSchema)->ArgName("warm")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CompileTools)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_CompileSchema)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Budget)->ArgName("schema")->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
