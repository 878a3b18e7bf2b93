// make-test-model DIR [--kind chat|decision|embedding|image] [--shape tiny|0.6b|4b|quarter] [--bits 4|8|16]
//                     [--arch qwen3|qwen3_5_text] [--vision]
// Writes a model folder of random weights with the real tokenizer files (image: the four
// component folders of the image pipeline; shape tiny or quarter, bits 4 or 16). Shape 4b
// is a 4B-sized dense or hybrid model (about 2 GB at 4 bits), for benchmarks.
#include <cstdio>
#include <cstring>
#include <string>

#include "model_runtime/runtime.h"

int main(int argc, char** argv) {
  using namespace fw::runtime;
  if (argc < 2) {
    std::fprintf(stderr, "usage: make-test-model DIR [--kind chat|decision|embedding|image] [--shape tiny|0.6b|4b|quarter] [--bits 4|8|16] [--arch qwen3|qwen3_5_text] [--vision] [--tokenizer DIR] [--seed N]\n");
    return 2;
  }
  TestModelOptions o;
  o.tokenizer_dir = default_tokenizer_dir();
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "make-test-model: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--kind") {
      std::string v = next();
      if (v == "chat") o.kind = TestModelKind::Chat;
      else if (v == "decision") o.kind = TestModelKind::Decision;
      else if (v == "embedding") o.kind = TestModelKind::Embedding;
      else if (v == "image") o.kind = TestModelKind::Image;
      else { std::fprintf(stderr, "make-test-model: unknown kind %s\n", v.c_str()); return 2; }
    } else if (a == "--shape") {
      std::string v = next();
      const auto shape = test_model_shape_named(v);
      if (!shape) {
        std::fprintf(stderr, "make-test-model: unknown shape %s\n", v.c_str());
        return 2;
      }
      o.shape = *shape;
    } else if (a == "--bits") {
      std::string v = next();
      if (v == "4" || v == "8" || v == "16") o.bits = std::stoi(v);
      else { std::fprintf(stderr, "make-test-model: bits must be 4, 8 or 16\n"); return 2; }
    } else if (a == "--arch") {
      // The model type: the dense family or the hybrid one (recurrent layers between
      // attention layers).
      const auto arch = architecture_for_model_type(next());
      if (!arch) { std::fprintf(stderr, "make-test-model: unknown model type\n"); return 2; }
      o.arch = *arch;
    } else if (a == "--vision") {
      o.vision = true;
    } else if (a == "--tokenizer") {
      o.tokenizer_dir = next();
    } else if (a == "--seed") {
      o.seed = std::stoull(next());
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "make-test-model: unknown option %s\n", a.c_str());
      return 2;
    } else if (dir.empty()) {
      dir = a;
    } else {
      std::fprintf(stderr, "make-test-model: one folder only\n");
      return 2;
    }
  }
  if (dir.empty()) { std::fprintf(stderr, "make-test-model: folder missing\n"); return 2; }
  auto r = write_test_model(dir, o);
  if (!r) {
    std::fprintf(stderr, "make-test-model: %s: %s\n", r.error().code.c_str(), r.error().message.c_str());
    return 1;
  }
  return 0;
}
