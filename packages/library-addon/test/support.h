// Test fixtures: a unique temporary folder per test, small file helpers, and calls through
// the operations' text surface with the reply parsed back.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "fs/fs.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "operations.h"

namespace library::test {

using fw::json::Value;

// Gives each test its own folder, so tests can reuse names such as pkg and run side by side. The
// helpers take paths relative to that folder.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("FABLEWICK_TEST_TMP");
    const std::string parent = base && *base ? base : "/tmp";
    ::mkdir(parent.c_str(), 0700);
    // mkdtemp replaces the six X characters in place, so the template must be a writable string
    // that ends with them.
    std::string templ = parent + "/library-XXXXXX";
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    if (auto p = fw::fs::open_parent(dir_, {}, false)) (void)fw::fs::remove_tree_at(p->dir.get(), p->name);
  }
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
  void write(const std::string& rel, const std::string& text) {
    // Creates every parent folder first: for pkg/refs/a.md it makes pkg and then pkg/refs. A
    // folder that already exists only makes mkdir fail, which is ignored.
    const std::string full = path(rel);
    for (size_t i = dir_.size() + 1; (i = full.find('/', i)) != std::string::npos; ++i) {
      ::mkdir(full.substr(0, i).c_str(), 0700);
    }
    // Binary mode keeps CRLF bytes as given. An existing file is replaced, and the temporary
    // stream closes at the end of the statement, so the text can be read at once.
    std::ofstream(full, std::ios::binary) << text;
  }
  // A file that cannot be opened reads as an empty string, so comparing two files proves something
  // only once both are known to exist.
  std::string read(const std::string& rel) const {
    std::ifstream in(path(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool exists(const std::string& rel) const {
    struct stat st;
    // lstat does not follow a final link, so a dangling link counts as existing.
    return ::lstat(path(rel).c_str(), &st) == 0;
  }
  std::string dir_;
};

inline Value parse(const std::string& text) {
  auto v = fw::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

// Calls the tool library with a request value; returns the parsed reply.
inline Value tool(const Value& request) { return parse(tool_library_operation(fw::json::to_string(request))); }
inline Value audio(const Value& request) { return parse(audio_settings_operation(fw::json::to_string(request))); }

// A missing errorCode, or one that is not a string, reads as "ok".
inline std::string code_of(const Value& reply) {
  const Value* c = reply.get("errorCode");
  return c && c->is_string() ? *c->as_string() : "ok";
}
// The result refers into the reply, which must therefore outlive it. The static null value gives a
// missing value something lasting to refer to.
inline const Value& value_of(const Value& reply) {
  static const Value none;
  const Value* v = reply.get("value");
  return v ? *v : none;
}

// extra goes inside the front matter, after the description, and must end with a line break or the
// closing fence would join its last line. Texts are inserted without YAML quoting.
inline std::string skill_md(const std::string& name, const std::string& description = "does things",
                            const std::string& body = "Do the thing.\n", const std::string& extra = "") {
  return "---\nname: " + name + "\ndescription: " + description + "\n" + extra + "---\n" + body;
}

inline Value obj(std::initializer_list<fw::json::Object::Member> members) { return Value(fw::json::Object(members)); }

}  // namespace library::test
