// What the tests read from an error body: the host's "errorCode", checked against the
// clients' "error" object beside it.
#pragma once

#include <string>

#include "json/reader.h"

namespace fw::model_server::testing {

// The host's "errorCode" of an error body, and whether the clients' "error" object beside it
// carries the same code, a type and a one-line message (empty when the body is not that).
inline std::string error_code(const std::string& body) {
  const auto parsed = json::parse(body);
  const auto* o = parsed ? parsed->as_object() : nullptr;
  const auto* code = o ? o->find("errorCode") : nullptr;
  const auto* error = o ? o->find("error") : nullptr;
  const auto* e = error ? error->as_object() : nullptr;
  if (!code || !code->as_string() || !e || o->size() != 2) return {};
  const auto* c = e->find("code");
  const auto* m = e->find("message");
  const auto* t = e->find("type");
  if (!c || c->as_string() == nullptr || *c->as_string() != *code->as_string() || !m || !m->as_string() ||
      m->as_string()->empty() || m->as_string()->find('\n') != std::string::npos || !t || !t->as_string())
    return {};
  return *code->as_string();
}

}  // namespace fw::model_server::testing
