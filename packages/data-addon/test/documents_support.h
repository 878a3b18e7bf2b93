// Requests of the document and manifest source operations sent through execute, the way the
// host sends them, on a project folder made for the test.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "command/execute.h"
#include "family_requests.h"
#include "modules.h"
#include "test_json.h"
#include "test_tmp_dir.h"

namespace data::test {

class SourceProject : public ::testing::Test {
 protected:
  void SetUp() override { install_modules(); }

  std::string root() const { return tmp_.path(); }
  std::string scope() const { return project_scope(tmp_ / "novel.sqlite"); }

  // Writes a project file, creating its folders.
  void put(std::string_view relative, std::string_view text) {
    std::filesystem::path path = std::filesystem::path(tmp_.path()) / std::string(relative);
    std::filesystem::create_directories(path.parent_path());
    write_text(path.string(), text);
  }
  std::string get(std::string_view relative) const { return read_text(tmp_ / relative); }
  bool exists(std::string_view relative) const { return std::filesystem::exists(tmp_ / relative); }

  // The whole reply of one source action.
  json::Value source(std::string_view action) {
    std::string text = R"({"scope":)" + scope() + R"(,"command":{"operation":"source","action":)" +
                       std::string(action) + "}}";
    return parse_json(execute_with_retry(session_.state(), text, std::nullopt));
  }
  // The same without any scope (operations served from the request alone).
  json::Value plain_source(std::string_view action) {
    std::string text = R"({"command":{"operation":"source","action":)" + std::string(action) + "}}";
    return parse_json(execute_with_retry(session_.state(), text, std::nullopt));
  }
  json::Value value_of(std::string_view action) {
    json::Value reply = source(action);
    const json::Value* ok = reply.get("ok");
    EXPECT_TRUE(ok && ok->dump() == "true") << action << " -> " << reply.dump();
    const json::Value* value = reply.get("value");
    return value ? *value : json::Value();
  }
  std::string code_of(std::string_view action) {
    json::Value reply = source(action);
    const json::Value* code = reply.get("errorCode");
    return code && code->as_string() ? *code->as_string() : reply.dump();
  }
  void open_project() {
    std::string text = R"({"scope":)" + scope() + R"(,"command":{"operation":"open","createIfMissing":true}})";
    json::Value reply = parse_json(execute_with_retry(session_.state(), text, std::nullopt));
    ASSERT_EQ(reply.dump(), R"({"ok":true,"value":null})");
  }

  TestTmpDir tmp_;
  FamilySession session_;
};

inline std::string action(std::string_view operation, std::string_view input) {
  return R"({"operation":")" + std::string(operation) + R"(","input":)" + std::string(input) + "}";
}
inline std::string nested(std::string_view operation, std::string_view inner, std::string_view input) {
  return action(operation, action(inner, input));
}
inline std::string locator(std::string_view relative_path, std::string_view section) {
  return R"({"relativePath":)" + quoted(relative_path) + R"(,"section":)" + quoted(section) + "}";
}

// Sets a file's modification time to the given seconds and nanoseconds.
inline void set_mtime(const std::string& path, long seconds, long nanos) {
  struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

}  // namespace data::test
