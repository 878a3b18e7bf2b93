#include "text.h"

#include <algorithm>
#include <memory>
#include <unicode/ubrk.h>
#include <unicode/utext.h>

namespace fw::model_server {

bool within_characters(std::string_view text, size_t limit) {
  // Every cluster takes at least one byte: a short text needs no segmentation.
  if (text.size() <= limit) return true;
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status)) return false;
  UBreakIterator* bi = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
  if (U_FAILURE(status)) {
    utext_close(ut);
    return false;
  }
  ubrk_setUText(bi, ut, &status);
  size_t count = 0;
  bool ok = !U_FAILURE(status);
  if (ok) {
    ubrk_first(bi);
    while (ubrk_next(bi) != UBRK_DONE) {
      if (++count > limit) {
        ok = false;
        break;
      }
    }
  }
  ubrk_close(bi);
  utext_close(ut);
  return ok;
}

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
