// The one JSON equality (see json_equal.h). Scalars go to json::Value's own equality, which
// already keeps integers and floats apart; only the containers are compared here, so that
// member order, which json::Value's equality counts, does not.
#include "base/json_equal.h"

namespace data {

bool json_equal(const json::Value& a, const json::Value& b) {
  if (const json::Object* x = a.as_object()) {
    const json::Object* y = b.as_object();
    if (y == nullptr || x->size() != y->size()) return false;
    for (const auto& member : *x) {
      const json::Value* other = y->find(member.key);
      if (other == nullptr || !json_equal(member.value, *other)) return false;
    }
    return true;
  }
  if (const json::Array* x = a.as_array()) {
    const json::Array* y = b.as_array();
    if (y == nullptr || x->size() != y->size()) return false;
    for (size_t i = 0; i < x->size(); ++i)
      if (!json_equal((*x)[i], (*y)[i])) return false;
    return true;
  }
  return a == b;
}

}  // namespace data
