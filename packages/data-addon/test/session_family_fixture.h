// The session family driven through `execute` on an application store in a fresh folder, as
// the host drives it: one JSON request in, one reply out. Helpers build the common requests
// and read rows back through the store's own connection.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "command/execute.h"
#include "family_requests.h"
#include "test_json.h"
#include "test_tmp_dir.h"

namespace data::test {

class SessionFamilyFixture : public ::testing::Test {
 protected:
  std::string scope() const {
    return R"({"kind":"application","profileRoot":)" + test::quoted(dir / "profile") + "}";
  }
  std::string log_folder() const { return dir / "profile/sessions/agent"; }
  std::string lease_folder() const { return dir / "profile/tmp/task-leases"; }

  json::Value execute(std::string_view operation, const json::Value& input) {
    json::Object action;
    action.insert("operation", json::Value(std::string(operation)));
    action.insert("input", input);
    std::string text = R"({"scope":)" + scope() + R"(,"command":{"operation":"session","action":)" +
                       json::Value(std::move(action)).dump() + "}}";
    return parse_json(execute_with_retry(session.state(), text, std::nullopt));
  }
  static json::Value as_input(const json::Value& input) { return input; }
  static json::Value as_input(const std::string& input) { return parse_json(input); }
  static json::Value as_input(const char* input) { return parse_json(input); }
  // The reply's value; the test fails when the reply is a failure.
  template <class Input>
  json::Value value(std::string_view operation, const Input& input) {
    json::Value reply = execute(operation, as_input(input));
    const json::Value* ok = reply.get("ok");
    EXPECT_TRUE(ok && ok->as_bool() == true) << operation << ": " << reply.dump();
    const json::Value* v = reply.get("value");
    return v ? *v : json::Value();
  }
  // The reply's error code, or "ok".
  template <class Input>
  std::string code(std::string_view operation, const Input& input) {
    json::Value reply = execute(operation, as_input(input));
    const json::Value* c = reply.get("errorCode");
    return c && c->as_string() ? *c->as_string() : "ok";
  }

  sqlite::Connection& connection() {
    auto opened = session.open(scope());
    EXPECT_TRUE(opened) << opened.error().error_code;
    return (*opened)->connection;
  }
  int64_t integer(const std::string& sql, std::vector<SqlValue> params = {}) {
    auto statement = connection().prepare(sql);
    EXPECT_TRUE(statement.has_value()) << sql;
    EXPECT_TRUE(sqlite::bind_values(*statement, std::move(params)).has_value());
    auto row = statement->step();
    EXPECT_TRUE(row.has_value() && *row) << sql;
    return statement->column_int64(0).value_or(-999);
  }
  std::string text(const std::string& sql, std::vector<SqlValue> params = {}) {
    auto statement = connection().prepare(sql);
    EXPECT_TRUE(statement.has_value()) << sql;
    EXPECT_TRUE(sqlite::bind_values(*statement, std::move(params)).has_value());
    auto row = statement->step();
    EXPECT_TRUE(row.has_value() && *row) << sql;
    return statement->column_text(0).value_or("<null>");
  }
  void sql(const std::string& text, std::vector<SqlValue> params = {}) {
    auto r = sqlite::execute_with_values(connection(), text, std::move(params));
    ASSERT_TRUE(r) << r.error().message << " in " << text;
  }

  std::string create(std::string_view title = "s") {
    json::Value reply = value("create", R"({"title":")" + std::string(title) +
                                            R"(","referenceMode":"automatic","referenceWorkIds":[],"now":10})");
    const json::Value* id = reply.get("row") ? reply.get("row")->get("id") : nullptr;
    return id && id->as_string() ? *id->as_string() : "";
  }
  json::Value expected_paused(const std::string& session_id) {
    json::Value reply = value("pausedTurnsRead", R"({"sessionId":")" + session_id + R"("})");
    const json::Value* expected = reply.get("expected");
    return expected ? *expected : json::Value();
  }
  // turnBegin with a body holding the prompt; answers the reply value.
  json::Value begin(const std::string& session_id, const std::string& request_id, int64_t now = 20,
                    std::string_view prompt = "Write chapter one") {
    json::Object input;
    input.insert("sessionId", json::Value(session_id));
    input.insert("requestId", json::Value(request_id));
    input.insert("body", parse_json(R"({"prompt":")" + std::string(prompt) + R"("})"));
    input.insert("expectedPaused", expected_paused(session_id));
    input.insert("now", json::Value(static_cast<long long>(now)));
    return value("turnBegin", json::Value(std::move(input)));
  }

  TestTmpDir dir;
  FamilySession session;
};

}  // namespace data::test
