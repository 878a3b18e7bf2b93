// grammar-corpus FILE [--tokens]
// Reads FILE, one JSON object a line: {"name", "schema", "valid": [texts], "invalid": [texts]}
// (instances already written as JSON text, members in the order the engine writes them),
// compiles "start: %json " + the schema for each line and feeds every instance to a fresh
// matcher (byte by byte, or with --tokens as the default test tokenizer's tokens). Prints
// one JSON line per schema: {"name", "compiled", "error", "valid_refused", "invalid_accepted",
// "compile_ms"}, so that a script can count passing schemas and refusals by reason. With
// --tokens each step's mask is timed as a host meets it (one thread, no prefetch: the mask,
// then the token), and a last line {"timing": {...}} gives the time per mask (p50, p99,
// p99.9) and the time to first mask (compilation and the first mask; p50, p99) over the
// schemas that compile.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "json/reader.h"
#include "json/value.h"
#include "model_runtime/grammar.h"
#include "model_runtime/test_models.h"
#include "model_runtime/text.h"

namespace rt = fw::runtime;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: grammar-corpus FILE [--tokens]\n");
    return 2;
  }
  const bool tokens = argc > 2 && std::string(argv[2]) == "--tokens";
  std::shared_ptr<const rt::GrammarVocabulary> vocabulary;
  std::shared_ptr<rt::Tokenizer> tokenizer;
  if (tokens) {
    const auto dir = rt::default_tokenizer_dir();
    std::ifstream tin(dir / "tokenizer.json", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(tin)), std::istreambuf_iterator<char>());
    auto loaded = rt::Tokenizer::load(dir);
    if (!loaded) return std::fprintf(stderr, "cannot load the tokenizer\n"), 1;
    tokenizer = *loaded;
    const auto eos = tokenizer->token_to_id("<|im_end|>");
    auto voc = rt::GrammarVocabulary::from_tokenizer_json(text, static_cast<int32_t>(*eos));
    if (!voc) return std::fprintf(stderr, "cannot build the vocabulary\n"), 1;
    vocabulary = *voc;
  } else {
    std::vector<std::string> list;
    for (int b = 0; b < 256; ++b) list.emplace_back(1, static_cast<char>(b));
    list.emplace_back("");
    vocabulary = rt::GrammarVocabulary::from_tokens(list, {}, 256);
  }
  std::ifstream in(argv[1]);
  std::string line;
  std::vector<double> mask_us, first_ms;
  std::vector<uint32_t> mask;
  using Clock = std::chrono::steady_clock;
  while (std::getline(in, line)) {
    const auto v = fw::json::parse(line);
    if (!v || !v->as_object()) continue;
    const auto* name = v->get("name");
    fw::json::Object out;
    out.insert("name", name ? *name : fw::json::Value(""));
    const auto t0 = std::chrono::steady_clock::now();
    auto m = rt::GrammarMatcher::compile("start: %json " + v->get("schema")->dump(), vocabulary);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (m && tokens) {
      auto first = (*m)->clone();
      const auto t1 = Clock::now();
      first->compute_mask(mask);
      first_ms.push_back(ms + std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
    }
    out.insert("compiled", fw::json::Value(m.has_value()));
    out.insert("compile_ms", fw::json::Value(ms));
    if (!m) {
      out.insert("error", fw::json::Value(m.error().message));
    } else {
      auto judge = [&](const std::string& text) {
        auto c = (*m)->clone();
        if (tokens) {
          for (const auto id : tokenizer->encode(text, false)) {
            const auto t1 = Clock::now();
            c->compute_mask(mask);
            mask_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t1).count());
            if (!c->consume_token(id)) return false;
          }
        } else if (!c->consume_bytes(text)) {
          return false;
        }
        return c->accepting();
      };
      int64_t refused = 0, accepted = 0;
      std::string first_refused, first_accepted;
      for (const char* key : {"valid", "invalid"}) {
        const auto* list = v->get(key);
        if (!list || !list->as_array()) continue;
        for (const auto& t : *list->as_array()) {
          const bool ok = judge(*t.as_string());
          if (key[0] == 'v' && !ok) ++refused, first_refused = first_refused.empty() ? *t.as_string() : first_refused;
          if (key[0] == 'i' && ok) ++accepted, first_accepted = first_accepted.empty() ? *t.as_string() : first_accepted;
        }
      }
      out.insert("valid_refused", fw::json::Value(refused));
      out.insert("invalid_accepted", fw::json::Value(accepted));
      if (!first_refused.empty()) out.insert("first_valid_refused", fw::json::Value(first_refused));
      if (!first_accepted.empty()) out.insert("first_invalid_accepted", fw::json::Value(first_accepted));
    }
    std::cout << fw::json::Value(std::move(out)).dump() << "\n";
  }
  if (tokens) {
    auto quantile = [](std::vector<double> x, double q) {
      if (x.empty()) return 0.0;
      std::sort(x.begin(), x.end());
      return x[std::min(x.size() - 1, static_cast<size_t>(q * static_cast<double>(x.size())))];
    };
    fw::json::Object t;
    t.insert("masks", fw::json::Value(static_cast<int64_t>(mask_us.size())));
    t.insert("mask_us_p50", fw::json::Value(quantile(mask_us, 0.5)));
    t.insert("mask_us_p99", fw::json::Value(quantile(mask_us, 0.99)));
    t.insert("mask_us_p999", fw::json::Value(quantile(mask_us, 0.999)));
    t.insert("first_mask_ms_p50", fw::json::Value(quantile(first_ms, 0.5)));
    t.insert("first_mask_ms_p99", fw::json::Value(quantile(first_ms, 0.99)));
    fw::json::Object wrap;
    wrap.insert("timing", fw::json::Value(std::move(t)));
    std::cout << fw::json::Value(std::move(wrap)).dump() << "\n";
  }
  return 0;
}
