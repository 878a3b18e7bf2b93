// Forms the chunk-table ids of reference chapters and windows (prefix + base64url of
// SHA-256(a, 0, b)); the one place these ids are made.
#include "vector_store/reference_ids.h"

#include "base/base64.h"
#include "base/sha256.h"

namespace data::vector {
namespace {

std::string derived_id(std::string_view prefix, std::string_view a, std::string_view b) {
  fw::Sha256 hash;
  hash.update(a);
  const char zero = '\0';
  hash.update(&zero, 1);
  hash.update(b);
  auto digest = hash.finish();
  return std::string(prefix) +
         encode_base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace

std::string reference_chapter_vector_id(std::string_view source_work_id, std::string_view file_name) {
  return derived_id("reference-chapter:", source_work_id, file_name);
}

std::string reference_window_vector_id(std::string_view source_work_id, std::string_view window_id) {
  return derived_id("reference-window:", source_work_id, window_id);
}

}  // namespace data::vector
