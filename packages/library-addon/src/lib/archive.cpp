// Package archives: reading through libzip on the descriptor already opened (and checked)
// by the path helpers, with every limit checked before data is inflated; writing with our
// own small zip writer over zlib so that the same files always give the same bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <cstring>

#include "base/utf8.h"
#include "lib/package.h"

namespace library {

namespace {

// Discarding closes the archive, with the descriptor libzip owns, and writes nothing back.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// File type bits of a Unix mode, in octal: the value for a symbolic link and the mask that
// isolates the type.
constexpr uint32_t kUnixLinkType = 0120000;
constexpr uint32_t kUnixTypeMask = 0170000;

}  // namespace

// Each entry passes its metadata, name and link checks before its data is read. The complete list
// is then brought to a common root and validated as a package, so a caller gets all files or an
// error.
Result<Files> read_package_archive(std::string_view path) {
  auto file = TRY(open_regular_file(path));
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return fail(ErrorCode::tool_library_failed);
  // Measured on the open descriptor, so the size belongs to the same file that libzip will read.
  if (static_cast<unsigned long long>(st.st_size) > kMaxArchiveBytes) return fail(ErrorCode::tool_package_too_large);

  // libzip takes ownership of the descriptor it is given; ours stays ours.
  const int zip_fd = ::fcntl(file.get(), F_DUPFD_CLOEXEC, 0);
  if (zip_fd < 0) return fail(ErrorCode::tool_library_failed);
  int zerr = 0;
  // ZIP_CHECKCONS asks for stricter consistency checks between the archive's headers. Ownership of
  // zip_fd passes to libzip on success alone, so the failure branch has to close it.
  std::unique_ptr<zip_t, ZipCloser> archive(zip_fdopen(zip_fd, ZIP_CHECKCONS, &zerr));
  if (!archive) {
    ::close(zip_fd);
    return fail(ErrorCode::tool_package_invalid);
  }

  Files files;
  size_t total = 0;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) return fail(ErrorCode::tool_package_invalid);
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t zs;
    zip_stat_init(&zs);
    if (zip_stat_index(archive.get(), i, ZIP_FL_ENC_STRICT, &zs) != 0) return fail(ErrorCode::tool_package_invalid);
    if ((zs.valid & ZIP_STAT_ENCRYPTION_METHOD) && zs.encryption_method != ZIP_EM_NONE) {
      return fail(ErrorCode::tool_package_invalid);
    }
    if (!(zs.valid & ZIP_STAT_COMP_METHOD) ||
        (zs.comp_method != ZIP_CM_STORE && zs.comp_method != ZIP_CM_DEFLATE)) {
      return fail(ErrorCode::tool_package_invalid);
    }
    std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(archive.get(), i, 0));
    if (!entry) return fail(ErrorCode::tool_package_invalid);

    // In strict mode libzip follows the zip specification: a name without the UTF-8 flag is read
    // as CP437 and handed back as UTF-8.
    const char* raw_name = zip_get_name(archive.get(), i, ZIP_FL_ENC_STRICT);
    if (!raw_name) return fail(ErrorCode::tool_package_invalid);
    const std::string stored_name = raw_name;
    if (!fw::utf8::is_valid(stored_name)) return fail(ErrorCode::tool_package_unsafe_path);
    // The path rules refuse an empty last segment, so the slash that marks a directory is removed
    // for the check, while stored_name keeps it for the directory test below. "notes/docs/" is
    // checked as "notes/docs"; a name made of slashes becomes empty and is refused.
    std::string name = stored_name;
    while (!name.empty() && name.back() == '/') name.pop_back();
    TRY(is_safe_relative_path(name));

    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive.get(), i, 0, &opsys, &attributes) != 0) {
      return fail(ErrorCode::tool_package_invalid);
    }
    // Archives made on Unix keep the file mode in the upper 16 bits: 0120777 there is a link and
    // is refused, 0100644 is a regular file and passes.
    if (attributes != 0 && ((attributes >> 16) & kUnixTypeMask) == kUnixLinkType) {
      return fail(ErrorCode::tool_package_unsafe_path);
    }
    // Directories have been checked like files by now but are not kept; the files' paths imply
    // them.
    if (stored_name.ends_with('/')) continue;

    // A missing size counts as 0 here; the running total after reading covers what was really
    // inflated.
    const uint64_t declared = (zs.valid & ZIP_STAT_SIZE) ? zs.size : 0;
    if (declared > kMaxFileBytes || total + declared > kMaxPackageBytes) return fail(ErrorCode::tool_package_too_large);

    // One byte over the limit, so that an overlong entry is not cut to exactly the limit and
    // mistaken for one that fits. The buffer also bounds what is inflated, whatever size the entry
    // declares.
    std::string content(kMaxFileBytes + 1, '\0');
    size_t got = 0;
    // zip_fread may return less than asked, so it is called until it reports the end or the buffer
    // is full.
    while (got < content.size()) {
      const zip_int64_t n = zip_fread(entry.get(), content.data() + got, content.size() - got);
      if (n < 0) return fail(ErrorCode::tool_package_invalid);
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    content.resize(got);
    total += got;
    if (total > kMaxPackageBytes) return fail(ErrorCode::tool_package_too_large);
    if (!fw::utf8::is_valid(content)) return fail(ErrorCode::tool_package_invalid);
    files.push_back(SourceFile{std::move(name), std::move(content)});
  }

  // Accepts a package wrapped in one folder. With "notes/SKILL.md" and "notes/a/b.md" the prefix
  // is "notes/" and the paths become "SKILL.md" and "a/b.md". A file outside that folder refuses
  // the archive.
  if (!has_skill_file(files)) {
    if (files.empty()) return fail(ErrorCode::tool_package_invalid);
    const size_t slash = files.front().path.find('/');
    if (slash == std::string::npos) return fail(ErrorCode::tool_package_invalid);
    const std::string prefix = files.front().path.substr(0, slash + 1);
    for (auto& f : files) {
      if (!f.path.starts_with(prefix)) return fail(ErrorCode::tool_package_invalid);
      f.path.erase(0, prefix.size());
    }
  }
  // Runs after the prefix is gone, so the rules see the final paths.
  TRY(validate_package_files(files));
  TRY(parse_skill_document(files));
  return files;
}

namespace {

// Zip numbers are little-endian: put32 of 0x04034b50 gives the bytes 50 4B 03 04.
void put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// Years since 1980 start at bit 9, the month at bit 5 and the day at bit 0: 0, 1 and 1 give 0x21.
// A real time stamp would make equal packages differ.
constexpr uint32_t kDosDate = 0x0021;  // 1980-01-01
constexpr uint32_t kDosTime = 0;
// The mode sits in the upper 16 bits, where the reader above looks for links.
constexpr uint32_t kRegularFile0600 = 0100600u << 16;
// Marks a name as UTF-8; without it a strict reader would take the bytes for CP437.
constexpr uint32_t kUtf8Flag = 0x0800;

std::optional<std::string> raw_deflate(std::string_view data) {
  z_stream z{};
  // Negative window bits leave out the zlib header and trailer, which zip entries do not have.
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can complete.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const size_t produced = out.size() - z.avail_out;
  // Comes before the result is tested so that the failure path releases the zlib state too.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(produced);
  return out;
}

}  // namespace

// Builds two strings side by side: body takes each local header and its data, central the matching
// directory record, which is appended once all offsets are known. Entries keep the order of files,
// so the same files in another order give other bytes.
Result<std::string> build_package_archive(const Files& files) {
  std::string body;
  std::string central;
  for (const auto& f : files) {
    const bool ascii = std::all_of(f.path.begin(), f.path.end(), [](char c) { return (c & 0x80) == 0; });
    const uint32_t flags = ascii ? 0 : kUtf8Flag;
    const uint32_t crc = static_cast<uint32_t>(
        crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(f.content.data()), static_cast<uInt>(f.content.size())));
    // Compressed before the header is written, because the header states the packed size.
    auto packed = raw_deflate(f.content);
    if (!packed) return fail(ErrorCode::tool_library_failed);
    // Must be taken before the local header is added, since the directory points at the header's
    // first byte. The header has 30 fixed bytes, so after a first file with an 8-byte path and 100
    // packed bytes the second offset is 138.
    const uint32_t offset = static_cast<uint32_t>(body.size());

    put32(body, 0x04034b50);
    put16(body, 20);
    put16(body, flags);
    put16(body, 8);
    put16(body, kDosTime);
    put16(body, kDosDate);
    put32(body, crc);
    put32(body, static_cast<uint32_t>(packed->size()));
    put32(body, static_cast<uint32_t>(f.content.size()));
    put16(body, static_cast<uint32_t>(f.path.size()));
    put16(body, 0);
    body += f.path;
    body += *packed;

    put32(central, 0x02014b50);
    put16(central, (3u << 8) | 20);  // made by Unix, zip format version 2.0
    put16(central, 20);
    put16(central, flags);
    put16(central, 8);
    put16(central, kDosTime);
    put16(central, kDosDate);
    put32(central, crc);
    put32(central, static_cast<uint32_t>(packed->size()));
    put32(central, static_cast<uint32_t>(f.content.size()));
    put16(central, static_cast<uint32_t>(f.path.size()));
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, kRegularFile0600);
    put32(central, offset);
    central += f.path;
  }
  // Taken before the directory is appended, for the end record to point at its start.
  const uint32_t central_offset = static_cast<uint32_t>(body.size());
  body += central;
  put32(body, 0x06054b50);
  put16(body, 0);
  put16(body, 0);
  put16(body, static_cast<uint32_t>(files.size()));
  put16(body, static_cast<uint32_t>(files.size()));
  put32(body, static_cast<uint32_t>(central.size()));
  put32(body, central_offset);
  put16(body, 0);
  return body;
}

Status write_package_archive(std::string_view destination, const Files& files) {
  TRY(ensure_safe_root_path(destination));
  auto parent = fw::fs::open_parent(destination, host_walk(), false);
  if (!parent) {
    return fail(parent.error().kind == fw::fs::Kind::unsafe_path ? ErrorCode::tool_package_unsafe_path
                                                                 : ErrorCode::tool_library_failed);
  }
  const int dir = parent->dir.get();
  const std::string& name = parent->name;
  int fd;
  // O_EXCL refuses an existing name, which is reported as a conflict, so nothing is overwritten.
  do fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errno == EEXIST ? ErrorCode::tool_conflict : ErrorCode::tool_library_failed);
  fw::fs::Fd out(fd);
  // Closes and removes the partial file. The name can be unlinked because O_EXCL proved that this
  // call created it.
  auto discard = [&] {
    out = fw::fs::Fd();
    ::unlinkat(dir, name.c_str(), 0);
    return fail(ErrorCode::tool_library_failed);
  };
  auto bytes = build_package_archive(files);
  if (!bytes) return discard();
  size_t done = 0;
  while (done < bytes->size()) {
    const ssize_t n = ::write(fd, bytes->data() + done, bytes->size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return discard();
    }
    // A write may take fewer bytes than offered; the next pass continues after them.
    done += static_cast<size_t>(n);
  }
  int rc;
  // Done before closing, so that a late disk error is noticed while the file can still be removed.
  do rc = ::fsync(fd); while (rc != 0 && errno == EINTR);
  if (rc != 0) return discard();
  // release() gives up ownership first, otherwise the destructor would close the same descriptor
  // number again.
  if (::close(out.release()) != 0) {
    ::unlinkat(dir, name.c_str(), 0);
    return fail(ErrorCode::tool_library_failed);
  }
  // The new directory entry needs its own sync; that of the file covers its content.
  fw::fs::sync_fd(dir);
  return {};
}

}  // namespace library
