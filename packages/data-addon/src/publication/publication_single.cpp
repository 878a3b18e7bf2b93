// Single-file conveniences: one file replaced through a private publication, refused when the
// file no longer holds the bytes the caller read.
#include <cstdlib>

#include "publication/publication_internal.h"
#include "json/reader.h"
#include "json/writer.h"
#include "base/shared_names.h"

namespace data::publication {

// JSON equality for "already stored": member order is ignored, number kinds are not.
bool json_equal(const json::Value& a, const json::Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::Type::Object: {
      auto* x = a.as_object();
      auto* y = b.as_object();
      if (x->size() != y->size()) return false;
      for (auto& m : *x) {
        auto* other = y->find(m.key);
        if (!other || !json_equal(m.value, *other)) return false;
      }
      return true;
    }
    case json::Type::Array: {
      auto* x = a.as_array();
      auto* y = b.as_array();
      if (x->size() != y->size()) return false;
      for (size_t k = 0; k < x->size(); ++k)
        if (!json_equal((*x)[k], (*y)[k])) return false;
      return true;
    }
    case json::Type::Number:
      if (a.is_float() != b.is_float()) return false;
      return a == b;
    default:
      return a == b;
  }
}

Result<void> publish_project_file(const fs::path& root, const fs::path& target, std::string_view old_bytes,
                                  std::string_view new_bytes) {
  if (old_bytes == new_bytes) return {};
  char* real = ::realpath(root.c_str(), nullptr);
  if (!real) return file_write::fail_errno();
  fs::path canonical(real);
  std::free(real);
  auto pub = TRY(Publication::open(canonical));
  auto written = pub.write_file_if_unchanged(target, new_bytes, sha256_hex(old_bytes));
  if (!written) {
    TRY(Publication::abort(std::move(pub)));
    return fail(written.error());
  }
  TRY(Publication::commit_without_database(std::move(pub)));
  return {};
}

Result<void> write_json_file_if_changed(const fs::path& root, const fs::path& target, std::string_view old_bytes,
                                        const json::Value& value) {
  if (auto stored = json::parse(old_bytes); stored && json_equal(*stored, value)) return {};
  std::string text;
  json::write_pretty(value, text);
  text += '\n';
  return publish_project_file(root, target, old_bytes, text);
}

}  // namespace data::publication
