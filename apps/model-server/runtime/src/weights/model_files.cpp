// Opening and reading the files of a model folder (weights/model_files.h): links followed,
// only regular files opened, never blocking, JSON read within its size bound, and each
// refusal a value that names the file and why.
#include "weights/model_files.h"

#include <cstring>

namespace fw::runtime {
namespace {

std::string why(const fw::fs::Error& e, size_t limit) {
  switch (e.kind) {
    case fw::fs::Kind::not_found: return "missing";
    case fw::fs::Kind::not_regular: return "not a regular file";
    case fw::fs::Kind::too_large: return "larger than " + std::to_string(limit) + " bytes";
    case fw::fs::Kind::changed: return "changed while it was read";
    default: return e.sys ? std::strerror(e.sys) : "cannot be read";
  }
}

std::string absolute_text(const std::filesystem::path& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return (ec ? path : abs).string();
}

std::unexpected<Error> refused(const std::filesystem::path& path, std::string_view code, const fw::fs::Error& e,
                               size_t limit) {
  return fail(code, path.filename().string() + ": " + why(e, limit) + " (" + path.string() + ")");
}

Result<std::string> read_open(const std::filesystem::path& path, const fw::fs::Fd& fd, size_t limit,
                              std::string_view code) {
  auto text = fw::fs::read_limited(fd.get(), limit);
  if (!text) return refused(path, code, text.error(), limit);
  return std::move(*text);
}

}  // namespace

Result<fw::fs::Fd> open_model_file(const std::filesystem::path& path, std::string_view code) {
  auto fd = fw::fs::open_regular_following(absolute_text(path));
  if (!fd) return refused(path, code, fd.error(), 0);
  return std::move(*fd);
}

Result<std::string> read_model_file(const std::filesystem::path& path, size_t limit, std::string_view code) {
  auto fd = open_model_file(path, code);
  if (!fd) return std::unexpected(fd.error());
  return read_open(path, *fd, limit, code);
}

Result<std::optional<std::string>> read_optional_model_file(const std::filesystem::path& path, size_t limit,
                                                            std::string_view code) {
  auto fd = fw::fs::open_regular_following(absolute_text(path));
  if (!fd && fd.error().kind == fw::fs::Kind::not_found) return std::optional<std::string>();
  if (!fd) return refused(path, code, fd.error(), 0);
  auto text = read_open(path, *fd, limit, code);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

}  // namespace fw::runtime
