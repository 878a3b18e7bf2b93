// Helpers for the database, models and diagnostics family tests: requests are decoded from
// their JSON text exactly as the host sends them (so the registered family decoders and the
// routing view are exercised), then handed to the family entry points.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/data_error.h"
#include "database/database_family.h"
#include "modules.h"
#include "json/reader.h"
#include "base/shared_names.h"
#include "session/project_context.h"
#include "request/request.h"
#include "result_code.h"
#include "session/runtime.h"
#include "session/session_state.h"
#include "test_json.h"

namespace data::test {

inline std::string quoted(std::string_view text) { return json::Value(std::string(text)).dump(); }

inline std::string project_scope(std::string_view database_path) {
  return R"({"kind":"project","databasePath":)" + quoted(database_path) + "}";
}
inline std::string models_scope(std::string_view resource_root) {
  return R"({"kind":"models","resourceRoot":)" + quoted(resource_root) + "}";
}
inline std::string diagnostics_scope(std::string_view profile_root) {
  return R"({"kind":"diagnostics","profileRoot":)" + quoted(profile_root) + "}";
}

class FamilySession {
 public:
  FamilySession() : session_(std::make_shared<Runtime>(1)) { install_module_table(); }

  SessionState& state() { return session_; }

  // Decodes {"scope": scope, "command": {"operation": family, "action": action}}.
  Result<request::Request> decode(std::string_view scope, std::string_view family, std::string_view action) {
    std::string text = R"({"scope":)" + std::string(scope) + R"(,"command":{"operation":")" + std::string(family) +
                       R"(","action":)" + std::string(action) + "}}";
    return request::decode_request(text);
  }

  Result<ProjectContext*> open(std::string_view scope, bool create = true) {
    auto req = request::decode_request(R"({"scope":)" + std::string(scope) +
                                       R"(,"command":{"operation":"open","createIfMissing":true}})");
    if (!req) return fail(std::move(req).error());
    return open_project_context(session_, *req->scope, create);
  }

  Result<json::Value> database(std::string_view scope, std::string_view action) {
    auto req = TRY(decode(scope, "database", action));
    return run_database_action(session_, *req.scope, *req.command.action());
  }

  bool is_open(std::string_view database_path) {
    for (const auto& [key, context] : session_.project_contexts)
      if (context->database_path == database_path) return true;
    return false;
  }

 private:
  SessionState session_;
};

}  // namespace data::test
