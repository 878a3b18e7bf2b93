// A real project opened through execute, and the fileMutation operations sent to it as the
// host sends them; shared by the file-mutation tests.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>

#include "command/execute.h"
#include "json/reader.h"
#include "modules.h"
#include "publication_test_support.h"
#include "session/runtime.h"

namespace data::test {

class FileMutationProject : public ::testing::Test {
 protected:
  data::testing::TempProject project;
  SessionState session{std::make_shared<Runtime>(1)};

  void SetUp() override {
    install_modules();
    ASSERT_EQ(run_raw(R"({"operation":"open","createIfMissing":true})"), R"({"ok":true,"value":null})");
  }

  std::string scope() const {
    return R"({"kind":"project","databasePath":)" + json::Value((project.root / "project.sqlite").string()).dump() +
           "}";
  }
  std::string run_raw(const std::string& command) {
    return execute_with_retry(session, R"({"scope":)" + scope() + R"(,"command":)" + command + "}", std::nullopt);
  }
  // The reply of one fileMutation operation.
  json::Value run(std::string_view operation, const std::string& input) {
    std::string reply = run_raw(R"({"operation":"source","action":{"operation":"fileMutation","input":{"operation":")" +
                                std::string(operation) + R"(","input":)" + input + "}}}");
    auto value = json::parse(reply);
    EXPECT_TRUE(value) << reply;
    return value ? *value : json::Value();
  }
  // The value of a successful reply, or "error:" and the code of a failed one.
  json::Value value_of(std::string_view operation, const std::string& input) {
    json::Value reply = run(operation, input);
    if (reply.get("ok") && *reply.get("ok") == json::Value(true)) return *reply.get("value");
    const json::Value* code = reply.get("errorCode");
    return json::Value("error:" + (code && code->is_string() ? *code->as_string() : reply.dump()));
  }
  std::string file(const std::string& rel) { return data::testing::get(project.root / rel).value_or("<missing>"); }
  // The first column of the first row of a query on the project database ("<none>" without a
  // row, "<null>" for NULL).
  std::string query(const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open((project.root / "project.sqlite").c_str(), &db);
    sqlite3_stmt* st = nullptr;
    std::string out = "<none>";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      out = sqlite3_column_text(st, 0) ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) : "<null>";
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
};

}  // namespace data::test
