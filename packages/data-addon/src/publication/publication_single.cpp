// Single-file conveniences: one file replaced through a private publication, refused when the
// file no longer holds the bytes the caller read.
#include <cstdlib>

#include "base/json_equal.h"
#include "publication/publication_internal.h"
#include "json/reader.h"
#include "json/writer.h"
#include "base/shared_names.h"

namespace data::publication {

Result<void> publish_project_file(const fs::path& root, const fs::path& target, std::string_view old_bytes,
                                  std::string_view new_bytes) {
  // Equal old and new bytes succeed at once, before the root is resolved or the file is compared
  // with old_bytes.
  if (old_bytes == new_bytes) return {};
  // With a null second argument realpath allocates the result, so it is copied into a path and
  // then released with free.
  char* real = ::realpath(root.c_str(), nullptr);
  if (!real) return file_write::fail_errno();
  fs::path canonical(real);
  std::free(real);
  auto pub = TRY(Publication::open(canonical));
  auto written = pub.write_file_if_unchanged(target, new_bytes, sha256_hex(old_bytes));
  // The publication is closed before the refusal is returned; if the abort itself fails, TRY
  // returns that error instead.
  if (!written) {
    TRY(Publication::abort(std::move(pub)));
    return fail(written.error());
  }
  TRY(Publication::commit_without_database(std::move(pub)));
  return {};
}

Result<void> write_json_file_if_changed(const fs::path& root, const fs::path& target, std::string_view old_bytes,
                                        const json::Value& value) {
  // Values are compared, not text, so a file that differs only in layout is left alone; bytes that
  // do not parse fall through to the write.
  if (auto stored = json::parse(old_bytes); stored && json_equal(*stored, value)) return {};
  std::string text;
  json::write_pretty(value, text);
  text += '\n';
  return publish_project_file(root, target, old_bytes, text);
}

}  // namespace data::publication
