// Code words, the reply envelope and JSON comparison shared by every operation.
#include "errors/error_code.h"

#include <algorithm>

#include "json/writer.h"

namespace library {

using fw::json::Value;

// The switch has no default, so a compiler can warn when a new code lacks its word. The return
// after it covers a value outside the enumerators.
std::string_view code_word(ErrorCode code) noexcept {
  switch (code) {
    case ErrorCode::tool_package_invalid: return "tool_package_invalid";
    case ErrorCode::tool_package_unsafe_path: return "tool_package_unsafe_path";
    case ErrorCode::tool_package_too_large: return "tool_package_too_large";
    case ErrorCode::tool_library_failed: return "tool_library_failed";
    case ErrorCode::tool_library_damaged: return "tool_library_damaged";
    case ErrorCode::tool_conflict: return "tool_conflict";
    case ErrorCode::tool_library_full: return "tool_library_full";
    case ErrorCode::tool_not_found: return "tool_not_found";
    case ErrorCode::tool_library_recovery_failed: return "tool_library_recovery_failed";
    case ErrorCode::invalid_input: return "invalid_input";
    case ErrorCode::project_file_damaged: return "project_file_damaged";
    case ErrorCode::write_failed: return "write_failed";
    case ErrorCode::conflict: return "conflict";
  }
  return "tool_library_failed";
}

// Rebuilds the value recursively; arrays keep their element order, since it carries meaning. Thus
// {"b":1,"a":[2,1]} becomes {"a":[2,1],"b":1}.
Value sorted_keys(const Value& value) {
  if (const auto* arr = value.as_array()) {
    fw::json::Array out;
    out.reserve(arr->size());
    for (const auto& v : *arr) out.push_back(sorted_keys(v));
    return Value(std::move(out));
  }
  if (const auto* obj = value.as_object()) {
    // Sorts pointers to the members, so values are copied once, when inserted; they point into
    // `value`, which stays unchanged meanwhile.
    std::vector<const fw::json::Object::Member*> members;
    for (const auto& m : *obj) members.push_back(&m);
    std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key < b->key; });
    fw::json::Object out;
    out.reserve(members.size());
    for (const auto* m : members) out.insert(m->key, sorted_keys(m->value));
    return Value(std::move(out));
  }
  return value;
}

std::string compact_sorted(const Value& value) { return fw::json::to_string(sorted_keys(value)); }

// Wraps the outcome explicitly as Refused so that the other overload is chosen and both kinds of
// result share one envelope. The refusal made here has an empty message, so the reply has no
// "message".
std::string reply_text(const Result<Value>& outcome) {
  if (outcome) return reply_text(Refused<Value>(*outcome));
  return reply_text(Refused<Value>(std::unexpected(Refusal(outcome.error()))));
}

std::string reply_text(const Refused<Value>& outcome) {
  fw::json::Object envelope;
  if (outcome) {
    envelope.insert("ok", true);
    envelope.insert("value", *outcome);
  } else {
    envelope.insert("errorCode", std::string(code_word(outcome.error().code)));
    if (!outcome.error().message.empty()) envelope.insert("message", outcome.error().message);
    envelope.insert("ok", false);
  }
  // Insertion order above does not matter, because sorting puts "errorCode" before "message"
  // before "ok".
  return compact_sorted(Value(std::move(envelope)));
}

bool same_json(const Value& a, const Value& b) {
  // Comparing types first settles mixed pairs and makes the unchecked dereferences of b below
  // valid.
  if (a.type() != b.type()) return false;
  if (const auto* oa = a.as_object()) {
    const auto* ob = b.as_object();
    // With equal sizes and unique keys, finding every key of a in b proves the key sets equal, so
    // no second pass over b is needed.
    if (oa->size() != ob->size()) return false;
    for (const auto& m : *oa) {
      const Value* other = ob->find(m.key);
      if (!other || !same_json(m.value, *other)) return false;
    }
    return true;
  }
  if (const auto* aa = a.as_array()) {
    const auto* ab = b.as_array();
    if (aa->size() != ab->size()) return false;
    for (size_t i = 0; i < aa->size(); ++i) {
      if (!same_json((*aa)[i], (*ab)[i])) return false;
    }
    return true;
  }
  // Only scalars get here; objects and arrays have returned above, so member order cannot affect
  // this comparison.
  return a == b;
}

}  // namespace library
