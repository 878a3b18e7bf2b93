// The strict JSON text layer of the publication journal: a writer whose escaping is fixed
// byte for byte (journal frames are hashed, so the same record must always give the same
// bytes) and a reader that keeps repeated members visible so record readers can refuse them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace data::journal {

// A parsed JSON value that keeps every member of an object, duplicates included, in text
// order. Numbers only matter as unsigned 64-bit integers here; any other number is kept
// as kOtherNumber so that readers refuse it.
struct JNode {
  enum class Kind { Null, Bool, UInt, OtherNumber, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  uint64_t uint = 0;
  std::string text;
  std::vector<JNode> items;
  std::vector<std::pair<std::string, JNode>> members;

  bool is(Kind k) const { return kind == k; }
};

// Parses one complete JSON text (whitespace around it allowed). The error is a short text
// naming the problem.
bool parse_json(std::string_view text, JNode& out, std::string& error);

// Appends s as a JSON string: only '"', '\\' and control characters below 0x20 are
// escaped (\b \t \n \f \r by name, others as \u00xx); every other byte is copied.
void append_json_string(std::string& out, std::string_view s);
void append_u64(std::string& out, uint64_t v);

// Member lookup helper for readers: returns the members of an object node keyed by name,
// failing on a repeated or undeclared member.
struct MemberSet {
  std::vector<std::pair<std::string_view, const JNode*>> found;
  const JNode* get(std::string_view name) const {
    for (auto& [k, v] : found)
      if (k == name) return v;
    return nullptr;
  }
};
bool collect_members(const JNode& object, std::initializer_list<std::string_view> declared,
                     MemberSet& out, std::string& error);

}  // namespace data::journal
