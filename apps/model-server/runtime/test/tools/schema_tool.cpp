// Test helper for the JavaScript comparison of schemas: reads one JSON request on stdin,
// [{"schema", "texts": [text...]}...], compiles "start: %json " + each schema over a
// vocabulary of single bytes and feeds every text to a fresh matcher byte by byte. Writes
// one JSON array of answers: per case, for each text, true when it is accepted
// (consume_bytes, then accepting) or else how many of its bytes were taken before the
// refusal; or the refusal message when the schema is not compiled.
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/value.h"
#include "model_runtime/grammar.h"

namespace rt = fw::runtime;

int main() {
  std::string input((std::istreambuf_iterator<char>(std::cin)), {});
  auto req = fw::json::parse(input);
  if (!req || !req->as_array()) {
    std::cerr << "bad request\n";
    return 2;
  }
  std::vector<std::string> list;
  for (int b = 0; b < 256; ++b) list.emplace_back(1, static_cast<char>(b));
  list.emplace_back("");
  const auto vocabulary = rt::GrammarVocabulary::from_tokens(list, {}, 256);
  fw::json::Array out;
  for (const auto& c : *req->as_array()) {
    auto m = rt::GrammarMatcher::compile("start: %json " + c.get("schema")->dump(), vocabulary);
    if (!m) {
      out.emplace_back(m.error().message);
      continue;
    }
    fw::json::Array verdicts;
    for (const auto& text : *c.get("texts")->as_array()) {
      auto x = (*m)->clone();
      const std::string& t = *text.as_string();
      if (x->consume_bytes(t) && x->accepting()) {
        verdicts.emplace_back(true);
        continue;
      }
      auto y = (*m)->clone();
      int64_t taken = 0;
      while (static_cast<size_t>(taken) < t.size() && y->consume_bytes(std::string_view(t).substr(static_cast<size_t>(taken), 1))) ++taken;
      verdicts.emplace_back(taken);
    }
    out.emplace_back(std::move(verdicts));
  }
  std::cout << fw::json::Value(std::move(out)).dump() << "\n";
  return 0;
}
