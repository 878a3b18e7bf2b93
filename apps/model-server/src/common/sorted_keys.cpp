// Ordering the members of JSON objects, at every depth, by the bytes of their keys.
#include "common/sorted_keys.h"

#include <algorithm>
#include <vector>

namespace fw::model_server {

json::Value with_sorted_keys(const json::Value& value) {
  if (const auto* arr = value.as_array()) {
    json::Array out;
    out.reserve(arr->size());
    for (const auto& v : *arr) out.push_back(with_sorted_keys(v));
    return json::Value(std::move(out));
  }
  if (const auto* obj = value.as_object()) {
    std::vector<const json::Object::Member*> members;
    for (const auto& m : *obj) members.push_back(&m);
    std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key < b->key; });
    json::Object out;
    for (auto* m : members) out.insert(m->key, with_sorted_keys(m->value));
    return json::Value(std::move(out));
  }
  return value;
}

}  // namespace fw::model_server
