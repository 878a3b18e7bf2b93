// Test helper for the JavaScript comparison of patterns: reads one JSON request on stdin,
// [{"pattern", "texts": [text...]}...], and writes one JSON array of answers: per case the
// array of whether each text holds a match (the search a schema's "pattern" means), or
// the refusal message when the pattern is not compiled.
#include <iostream>
#include <iterator>
#include <string>

#include "grammar/regex.h"
#include "json/reader.h"
#include "json/value.h"

int main() {
  using namespace fw::runtime::grammar;
  std::string input((std::istreambuf_iterator<char>(std::cin)), {});
  auto req = fw::json::parse(input);
  if (!req || !req->as_array()) {
    std::cerr << "bad request\n";
    return 2;
  }
  fw::json::Array out;
  for (const auto& c : *req->as_array()) {
    RegexTable t;  // one table per pattern, as one grammar's
    std::string error;
    const auto r = t.parse_search(*c.get("pattern")->as_string(), error);
    if (!r) {
      out.emplace_back(error);
      continue;
    }
    fw::json::Array verdicts;
    for (const auto& text : *c.get("texts")->as_array()) {
      Rx x = *r;
      for (const char b : *text.as_string()) x = t.derive(x, static_cast<uint8_t>(b));
      verdicts.emplace_back(t.nullable(x));
    }
    out.emplace_back(std::move(verdicts));
  }
  std::cout << fw::json::Value(std::move(out)).dump() << "\n";
  return 0;
}
