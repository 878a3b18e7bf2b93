// Test helper for the JavaScript comparison: reads one JSON request on stdin
// {"dir", "encode": [text...], "decode": [[id...]...], "templates": [{messages, tools,
// add_generation_prompt, extra}...]} and writes the runtime's answers as one JSON object.
#include <iostream>
#include <iterator>
#include <string>

#include "json/reader.h"
#include "model_runtime/runtime.h"

// Exit code 2 means the request could not be used, 1 that the tokenizer did not load, and 0 that
// an answer was written.
int main() {
  using namespace fw::runtime;
  std::string input((std::istreambuf_iterator<char>(std::cin)), {});
  auto req = fw::json::parse(input);
  if (!req || !req->get("dir") || !req->get("dir")->as_string()) {
    std::cerr << "bad request\n";
    return 2;
  }
  auto tok = Tokenizer::load(*req->get("dir")->as_string());
  if (!tok) {
    std::cerr << tok.error().code << ": " << tok.error().message << "\n";
    return 1;
  }
  fw::json::Object out;
  fw::json::Array enc, dec, tpl;
  // A key that is absent or not an array leaves its list empty, so the answer holds all three
  // lists whatever was asked.
  if (const auto* e = req->get("encode"); e && e->as_array()) {
    for (const auto& t : *e->as_array()) {
      fw::json::Array ids;
      // No special tokens are added, so the ids compare the splitting and merging alone.
      for (int32_t id : (*tok)->encode(*t.as_string(), false)) ids.emplace_back(id);
      enc.emplace_back(std::move(ids));
    }
  }
  if (const auto* d = req->get("decode"); d && d->as_array()) {
    for (const auto& list : *d->as_array()) {
      std::vector<int32_t> ids;
      for (const auto& v : *list.as_array()) ids.push_back(static_cast<int32_t>(*v.as_i64()));
      fw::json::Object r;
      // Each id list is decoded twice, first with special tokens kept and then with them skipped.
      r.insert("keep", (*tok)->decode(ids, false));
      r.insert("skip", (*tok)->decode(ids, true));
      dec.emplace_back(std::move(r));
    }
  }
  if (const auto* t = req->get("templates"); t && t->as_array()) {
    for (const auto& c : *t->as_array()) {
      fw::json::Object extra;
      if (const auto* x = c.get("extra"); x && x->as_object()) extra = *x->as_object();
      const auto* tools = c.get("tools");
      const auto* agp = c.get("add_generation_prompt");
      Result<std::string> r;
      // A case with its own source is rendered directly, with the context built here; the others
      // go through the template the tokenizer loaded.
      if (const auto* src = c.get("source"); src && src->as_string()) {
        fw::json::Object ctx = extra;
        ctx.insert("messages", *c.get("messages"));
        // Tools are set only when the case has them, so a template can tell undefined tools from
        // given ones.
        if (tools) ctx.insert("tools", *tools);
        ctx.insert("add_generation_prompt", agp && agp->as_bool().value_or(false));
        r = render_chat_template(*src->as_string(), ctx);
      } else {
        r = (*tok)->apply_chat_template(*c.get("messages"), tools ? *tools : fw::json::Value(),
                                        agp && agp->as_bool().value_or(false), extra);
      }
      if (r) {
        tpl.emplace_back(*r);
      } else {
        // A failure takes its place in the list as an object with the message, so answers stay in
        // the order of the cases and the later ones still run.
        fw::json::Object err;
        err.insert("error", r.error().message);
        tpl.emplace_back(std::move(err));
      }
    }
  }
  out.insert("encode", std::move(enc));
  out.insert("decode", std::move(dec));
  out.insert("templates", std::move(tpl));
  // Output is written once, at the end, so the early exits leave stdout empty.
  std::cout << fw::json::Value(std::move(out)).dump();
  return 0;
}
