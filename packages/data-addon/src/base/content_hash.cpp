// Content hash of a JSON value over its compact text.
#include "base/content_hash.h"

#include "base/sha256.h"

namespace data {

Result<std::string> content_hash_of_json(const json::Value& value) {
  std::string text;
  value.dump_to(text);
  return sha256_tagged_hex(text);
}

}  // namespace data
