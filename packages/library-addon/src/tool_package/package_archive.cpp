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
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "tool_package/package.h"

namespace library {

namespace {

// Discarding closes the archive without writing anything back, and also closes the descriptor
// libzip took over, so every early return in the reader releases both.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
// An entry handle must be closed before its archive; the reader declares it inside the loop, so it
// goes at the end of each round.
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The file type bits of a Unix mode: a link stored as 0120777, masked with 0170000, gives 0120000.
constexpr uint32_t kUnixLinkType = 0120000;
constexpr uint32_t kUnixTypeMask = 0170000;

// Little-endian, so the bytes 34 12 give 0x1234. Each byte is made unsigned first, as a char of
// 0x80 or more could otherwise sign-extend into the upper bits. There is no bounds check: callers
// make sure the bytes are there.
uint32_t get16(std::string_view b, size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8;
}
uint32_t get32(std::string_view b, size_t at) { return get16(b, at) | get16(b, at + 2) << 16; }
uint64_t get64(std::string_view b, size_t at) { return get32(b, at) | static_cast<uint64_t>(get32(b, at + 4)) << 32; }

// Fills out with exactly size bytes or fails. pread leaves the file offset alone, which matters
// because a duplicated descriptor shares its offset with this one.
bool read_at(int fd, uint64_t offset, size_t size, std::string& out) {
  out.assign(size, '\0');
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before size bytes came, so it counts as failure; retrying would
    // loop forever.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The entry names exactly as stored, in central-directory order, read by us because the zip
// reader hands out names with every NUL byte turned into a space. The walk stops after the
// first file entry over the package's file limit: the reader never gets past that entry, so
// an archive of tens of thousands of entries costs no more than one of 65 files.
Result<std::vector<std::string>> stored_entry_names(int fd, uint64_t file_size) {
  const auto invalid = fail(ErrorCode::tool_package_invalid);
  constexpr size_t kEndRecord = 22;
  constexpr size_t kEndSearch = kEndRecord + 0xFFFF;  // the record and the longest comment
  if (file_size < kEndRecord) return invalid;
  // A file shorter than the search window is read from its start. The window is 22 + 65535 = 65557
  // bytes, so for a file of 100000 bytes the tail begins at 34443.
  const uint64_t tail_at = file_size - std::min<uint64_t>(file_size, kEndSearch);
  std::string tail;
  if (!read_at(fd, tail_at, static_cast<size_t>(file_size - tail_at), tail)) return invalid;
  size_t end = std::string_view::npos;
  // Searches backwards from the last place a whole record fits, so the fixed-field reads stay
  // inside the tail. A signature whose claimed comment would run past the end of the file is not
  // taken as the record.
  for (size_t p = tail.size() - kEndRecord + 1; p-- > 0;) {
    if (get32(tail, p) == 0x06054b50 && p + kEndRecord + get16(tail, p + 20) <= tail.size()) {
      end = p;
      break;
    }
  }
  if (end == std::string_view::npos) return invalid;
  uint64_t entries = get16(tail, end + 10);
  uint64_t directory_size = get32(tail, end + 12);
  uint64_t directory_at = get32(tail, end + 16);
  // A field filled with ones says that the real value did not fit and stands in the zip64 record.
  if (entries == 0xFFFF || directory_size == 0xFFFFFFFF || directory_at == 0xFFFFFFFF) {
    // zip64: a locator right before the end record names the zip64 end record.
    const uint64_t end_at = tail_at + end;
    std::string locator, record;
    if (end_at < 20 || !read_at(fd, end_at - 20, 20, locator) || get32(locator, 0) != 0x07064b50) return invalid;
    const uint64_t record_at = get64(locator, 8);
    // The offset is compared with the file size before the subtraction, which would otherwise
    // wrap. 56 bytes is the fixed part of the record, enough for the three fields read below.
    if (record_at > file_size || file_size - record_at < 56 || !read_at(fd, record_at, 56, record) ||
        get32(record, 0) != 0x06064b50) {
      return invalid;
    }
    entries = get64(record, 32);
    directory_size = get64(record, 40);
    directory_at = get64(record, 48);
  }
  // Written as a subtraction because the sum of two 64-bit values from the file could wrap. It
  // also keeps the allocation below within the file size, which the caller has already limited.
  if (directory_at > file_size || directory_size > file_size - directory_at) return invalid;
  std::string directory;
  if (!read_at(fd, directory_at, static_cast<size_t>(directory_size), directory)) return invalid;

  std::vector<std::string> names;
  size_t file_entries = 0;
  size_t at = 0;
  // Folder entries do not count towards the file limit. A huge claimed entry count does no harm:
  // each entry needs at least 46 directory bytes, so the header check fails once they run out.
  for (uint64_t i = 0; i < entries && file_entries <= kMaxFiles; ++i) {
    constexpr size_t kHeader = 46;
    // The subtraction cannot wrap, since at moves forward only by lengths already found to fit.
    if (directory.size() - at < kHeader || get32(directory, at) != 0x02014b50) return invalid;
    const size_t name_size = get16(directory, at + 28);
    // The name, extra field and comment follow the header in this order; all three are skipped to
    // reach the next one.
    const size_t rest = name_size + get16(directory, at + 30) + get16(directory, at + 32);
    if (directory.size() - at - kHeader < rest) return invalid;
    names.push_back(directory.substr(at + kHeader, name_size));
    if (!names.back().ends_with('/')) ++file_entries;
    at += kHeader + rest;
  }
  return names;
}

}  // namespace

// Reads the directory twice, once through stored_entry_names and once through libzip, and requires
// both to agree on each name. One bad entry fails the whole archive; no partial list is returned.
Result<Files> read_package_archive(std::string_view path) {
  auto file = TRY(open_regular_file(path));
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return fail(ErrorCode::tool_library_failed);
  // Checked before the directory is read, because that read allocates up to the file size.
  if (static_cast<unsigned long long>(st.st_size) > kMaxArchiveBytes) return fail(ErrorCode::tool_package_too_large);

  const auto stored_names = TRY(stored_entry_names(file.get(), static_cast<uint64_t>(st.st_size)));

  // libzip takes ownership of the descriptor it is given; ours stays ours.
  const int zip_fd = ::fcntl(file.get(), F_DUPFD_CLOEXEC, 0);
  if (zip_fd < 0) return fail(ErrorCode::tool_library_failed);
  int zerr = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(zip_fdopen(zip_fd, ZIP_CHECKCONS, &zerr));
  // A failed zip_fdopen leaves the descriptor with the caller, so it has to be closed here; after
  // success libzip closes it.
  if (!archive) {
    ::close(zip_fd);
    return fail(ErrorCode::tool_package_invalid);
  }

  Files files;
  size_t total = 0;
  std::string buffer;  // one entry's data, at most the file limit plus one byte
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) return fail(ErrorCode::tool_package_invalid);
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    // The walk of the stored names ends past the file limit, and so does this loop.
    if (i >= stored_names.size()) return fail(ErrorCode::tool_package_invalid);
    zip_stat_t zs;
    zip_stat_init(&zs);
    if (zip_stat_index(archive.get(), i, ZIP_FL_ENC_STRICT, &zs) != 0) return fail(ErrorCode::tool_package_invalid);
    if ((zs.valid & ZIP_STAT_ENCRYPTION_METHOD) && zs.encryption_method != ZIP_EM_NONE) {
      return fail(ErrorCode::tool_package_invalid);
    }
    // libzip sets a valid bit for each field it could fill in; an entry without a known method is
    // refused like an unsupported one.
    if (!(zs.valid & ZIP_STAT_COMP_METHOD) ||
        (zs.comp_method != ZIP_CM_STORE && zs.comp_method != ZIP_CM_DEFLATE)) {
      return fail(ErrorCode::tool_package_invalid);
    }
    std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(archive.get(), i, 0));
    if (!entry) return fail(ErrorCode::tool_package_invalid);

    const char* raw_name = zip_get_name(archive.get(), i, ZIP_FL_ENC_STRICT);
    if (!raw_name) return fail(ErrorCode::tool_package_invalid);
    const std::string stored_name = raw_name;
    // A NUL byte in the stored name is a control character, refused like any other; the
    // reader's copy (NUL shown as a space) must otherwise be the same name.
    const std::string& exact = stored_names[i];
    if (exact.find('\0') != std::string::npos) return fail(ErrorCode::tool_package_unsafe_path);
    const char* reader_raw = zip_get_name(archive.get(), i, ZIP_FL_ENC_RAW);
    // Compared with the raw form because the strict form converts names not marked as UTF-8, and
    // its bytes may then differ from the stored ones. A mismatch means the two readings of the
    // directory are out of step at this index.
    if (!reader_raw || exact != reader_raw) return fail(ErrorCode::tool_package_invalid);
    if (!fw::utf8::is_valid(stored_name)) return fail(ErrorCode::tool_package_unsafe_path);
    std::string name = stored_name;
    while (!name.empty() && name.back() == '/') name.pop_back();
    TRY(is_safe_relative_path(name));

    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive.get(), i, 0, &opsys, &attributes) != 0) {
      return fail(ErrorCode::tool_package_invalid);
    }
    // The Unix mode sits in the upper 16 bits. The link test applies whichever system the entry
    // says it was made on.
    if (attributes != 0 && ((attributes >> 16) & kUnixTypeMask) == kUnixLinkType) {
      return fail(ErrorCode::tool_package_unsafe_path);
    }
    // Folders produce no file of their own. They are skipped only here, so a bad folder name or a
    // link still fails the archive.
    if (stored_name.ends_with('/')) continue;

    // Counted as the entries come: the file over the limit ends the read before its data.
    if (files.size() >= kMaxFiles) return fail(ErrorCode::tool_package_too_large);
    const uint64_t declared = (zs.valid & ZIP_STAT_SIZE) ? zs.size : 0;
    // The first test limits declared to 200000, so the sum in the second cannot overflow. An entry
    // without a size counts as 0 here and is measured by the read below.
    if (declared > kMaxFileBytes || total + declared > kMaxPackageBytes) return fail(ErrorCode::tool_package_too_large);

    // The extra byte makes an oversized entry show up as 200001 bytes instead of being cut to a
    // length that looks allowed.
    buffer.resize(kMaxFileBytes + 1);
    size_t got = 0;
    while (got < buffer.size()) {
      const zip_int64_t n = zip_fread(entry.get(), buffer.data() + got, buffer.size() - got);
      if (n < 0) return fail(ErrorCode::tool_package_invalid);
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    std::string content = buffer.substr(0, got);
    total += got;
    // Counts the bytes that really came out, since the declared size is only the archive's claim.
    if (total > kMaxPackageBytes) return fail(ErrorCode::tool_package_too_large);
    if (!fw::utf8::is_valid(content)) return fail(ErrorCode::tool_package_invalid);
    files.push_back(SourceFile{std::move(name), std::move(content)});
  }

  // Without a SKILL.md at the top, the package may be wrapped in one folder: "my-tool/SKILL.md"
  // and "my-tool/a.txt" become "SKILL.md" and "a.txt". A file outside that folder makes the
  // archive invalid.
  if (!has_skill_file(files)) {
    if (files.empty()) return fail(ErrorCode::tool_package_invalid);
    const size_t slash = files.front().path.find('/');
    if (slash == std::string::npos) return fail(ErrorCode::tool_package_invalid);
    // The prefix keeps its slash, so "my-tool-2/a.txt" does not match "my-tool/".
    const std::string prefix = files.front().path.substr(0, slash + 1);
    for (auto& f : files) {
      if (!f.path.starts_with(prefix)) return fail(ErrorCode::tool_package_invalid);
      f.path.erase(0, prefix.size());
    }
  }
  // Runs after the prefix is gone, so the rules and the sort see the final paths.
  TRY(validate_package_files(files));
  // The parsed document is dropped; only whether it parses matters here.
  TRY(parse_skill_document(files));
  return files;
}

namespace {

// The inverse of get16: low byte first, with bits above the 16th dropped.
void put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

constexpr uint32_t kDosDate = 0x0021;  // 1980-01-01
constexpr uint32_t kDosTime = 0;
// The mode goes in the upper half, the same place where the reader looks for links.
constexpr uint32_t kRegularFile0600 = 0100600u << 16;
// Marks the name as UTF-8; without it a zip reader may take the bytes for code page 437.
constexpr uint32_t kUtf8Flag = 0x0800;

std::optional<std::string> raw_deflate(std::string_view data) {
  z_stream z{};
  // The negative window size gives raw Deflate without a zlib header or checksum, as zip entries
  // require. Changing the level, memory or strategy can change the output bytes for equal files.
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  // deflateBound gives room for the whole result, so a single Z_FINISH call is enough; anything
  // but Z_STREAM_END counts as failure.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const size_t produced = out.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(produced);
  return out;
}

}  // namespace

// Builds local entries and the central directory side by side, then joins them. Sizes and counts
// are narrowed to the 16-bit and 32-bit header fields unchecked, so the list must already be
// within the package limits.
Result<std::string> build_package_archive(const Files& files) {
  std::string body;
  std::string central;
  for (const auto& f : files) {
    const bool ascii = std::all_of(f.path.begin(), f.path.end(), [](char c) { return (c & 0x80) == 0; });
    const uint32_t flags = ascii ? 0 : kUtf8Flag;
    const uint32_t crc = static_cast<uint32_t>(
        crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(f.content.data()), static_cast<uInt>(f.content.size())));
    auto packed = raw_deflate(f.content);
    if (!packed) return fail(ErrorCode::tool_library_failed);
    // Taken before the local header is added. With a 30-byte header, the 8-byte name "SKILL.md"
    // and 100 packed bytes, the second entry starts at 138.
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
  // Must be read before the directory is appended, as it is the directory's start.
  const uint32_t central_offset = static_cast<uint32_t>(body.size());
  body += central;
  put32(body, 0x06054b50);
  put16(body, 0);
  put16(body, 0);
  // The count is written twice: entries on this disk and entries in total.
  put16(body, static_cast<uint32_t>(files.size()));
  put16(body, static_cast<uint32_t>(files.size()));
  put32(body, static_cast<uint32_t>(central.size()));
  put32(body, central_offset);
  put16(body, 0);
  return body;
}

// Creates the file first and builds the bytes afterwards, so each later failure has to remove the
// new file again.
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
  // O_EXCL makes creation fail if the name exists, even as a link, so nothing is overwritten and
  // discard only ever removes a file made here.
  do fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errno == EEXIST ? ErrorCode::tool_conflict : ErrorCode::tool_library_failed);
  fw::fs::Fd out(fd);
  auto discard = [&] {
    out = fw::fs::Fd();
    ::unlinkat(dir, name.c_str(), 0);
    return fail(ErrorCode::tool_library_failed);
  };
  auto bytes = build_package_archive(files);
  if (!bytes) return discard();
  size_t done = 0;
  while (done < bytes->size()) {
    // write may take only part of the data, so the loop continues from what was accepted.
    const ssize_t n = ::write(fd, bytes->data() + done, bytes->size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return discard();
    }
    done += static_cast<size_t>(n);
  }
  int rc;
  do rc = ::fsync(fd); while (rc != 0 && errno == EINTR);
  if (rc != 0) return discard();
  // Ownership is released first so that the descriptor is not closed a second time on return. A
  // failing close counts as a failed write.
  if (::close(out.release()) != 0) {
    ::unlinkat(dir, name.c_str(), 0);
    return fail(ErrorCode::tool_library_failed);
  }
  fw::fs::sync_fd(dir);
  return {};
}

}  // namespace library
