// Read and replace of the audio settings document under ".audio-settings.lock". Every
// failure of the shared helpers is replaced by this operation's own code word.
#include "audio_settings/operation.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "audio_settings/document.h"
#include "audio_settings/rules.h"
#include "base/utf8.h"
#include "json/reader.h"
#include "paths/paths.h"
#include "tool_library/tool_library.h"

namespace library::audio_settings {

namespace {

// One limit serves both directions: a text that `write_settings_file` lets through also fits the
// bound used for the next read.
constexpr size_t kMaxDocumentBytes = 2000000;
constexpr std::string_view kDocument = ".audio-settings.json";
constexpr std::string_view kLock = ".audio-settings.lock";

struct Request {
  std::string root;
  std::string operation;
  // Points into the parsed request, so that value must stay alive as long as the `Request` is
  // used.
  const Value* input = nullptr;  // null when absent or JSON null
};

// The request as an object {root, operation, input} or an array [root, operation, input].
Refused<Request> decode_request(const Value& v) {
  constexpr ErrorCode kInvalid = ErrorCode::invalid_input;
  Request r;
  const Value* root = nullptr;
  const Value* operation = nullptr;
  if (const auto* arr = v.as_array()) {
    // All three positions are required here, so a read in array form passes null as its input:
    // ["/data", "read", null].
    if (arr->size() != 3) return refuse(kInvalid, "the request array must hold root, operation and input");
    root = &(*arr)[0];
    operation = &(*arr)[1];
    r.input = &(*arr)[2];
  } else if (const auto* obj = v.as_object()) {
    for (const auto& m : *obj) {
      if (m.key == "root") {
        root = &m.value;
      } else if (m.key == "operation") {
        operation = &m.value;
      } else if (m.key == "input") {
        r.input = &m.value;
      } else {
        return refuse(kInvalid, "unknown member `" + m.key + "`");
      }
    }
  } else {
    return refuse(kInvalid, "the request is not a JSON object");
  }
  if (!root) return refuse(kInvalid, "missing member `root`");
  if (!operation) return refuse(kInvalid, "missing member `operation`");
  if (!root->is_string()) return refuse(kInvalid, "`root` must be a string");
  if (!operation->is_string()) return refuse(kInvalid, "`operation` must be a string");
  // Folding null into absent lets `read` and `replace` test a single pointer, whichever form the
  // request had.
  if (r.input && r.input->is_null()) r.input = nullptr;
  r.root = *root->as_string();
  r.operation = *operation->as_string();
  return r;
}

// Normalising null yields no cast, no mixes and no filters, so the defaults come from the same
// code that repairs stored documents.
Settings default_settings() { return normalize_settings(Value(nullptr)); }

// Both callers run inside `locked`; a new caller must hold the lock too. The size is checked
// before the disk is touched, so a document that is too large leaves the old one in place.
Status write_settings_file(std::string_view root, const Settings& settings) {
  const std::string text = write_settings_json(settings);
  if (text.size() > kMaxDocumentBytes) return fail(ErrorCode::invalid_input);
  auto uuid = new_uuid();
  if (!uuid) return fail(ErrorCode::write_failed);
  const std::string temp = ".audio-settings-" + *uuid + ".tmp";
  if (!ensure_safe_root_path(join_path(root, kDocument))) return fail(ErrorCode::project_file_damaged);
  auto dir = fw::fs::open_dir(root, host_walk(), false);
  if (!dir) return fail(ErrorCode::write_failed);
  // A synced temporary file renamed over the document: the name always holds a whole text.
  if (!fw::fs::replace_at(dir->get(), std::string(kDocument), temp, text)) return fail(ErrorCode::write_failed);
  return {};
}

Result<Settings> load_settings(std::string_view root) {
  if (!ensure_safe_root_path(root)) return fail(ErrorCode::project_file_damaged);
  const std::string file = join_path(root, kDocument);
  auto parent = fw::fs::open_parent(file, host_walk(), false);
  if (!parent) return fail(ErrorCode::project_file_damaged);
  if (auto st = fw::fs::stat_at(parent->dir.get(), parent->name, false); !st) {
    // An absent document is not an error and is not created: the caller gets the defaults and the
    // directory stays as it was.
    if (st.error().kind == fw::fs::Kind::not_found) return default_settings();
    return fail(ErrorCode::project_file_damaged);
  }
  auto bytes = read_library_file(file, kMaxDocumentBytes);
  if (!bytes) return fail(ErrorCode::project_file_damaged);

  // Stays null when the bytes are not valid UTF-8 or do not parse. Null normalises to the defaults
  // and differs from their object form, so such a file is replaced by a default document below.
  Value parsed(nullptr);
  if (fw::utf8::is_valid(*bytes)) {
    // Leading byte order marks are dropped from this view only. A file that differs in nothing
    // else compares equal below and is not rewritten.
    std::string_view text = *bytes;
    while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    if (auto v = fw::json::parse(text)) parsed = std::move(*v);
  }
  Settings settings = normalize_settings(parsed);
  // Parsed values are compared, not bytes, so whitespace and member order do not trigger a write.
  // A stored gapSec of 20 does: it lies outside 0 to 10 and normalises to 0.3.
  if (same_json(settings_to_value(settings), parsed)) return settings;

  // Repair: only when nobody changed the file since it was read.
  auto again = read_library_file(file, kMaxDocumentBytes);
  if (!again) return fail(ErrorCode::project_file_damaged);
  // The repair was computed from the first bytes, so writing it now would discard the newer
  // content. The file is left alone and the caller sees a conflict.
  if (*again != *bytes) return fail(ErrorCode::conflict);
  TRY(write_settings_file(root, settings));
  return settings;
}

template <class F>
Result<Value> locked(std::string_view root, F&& body) {
  if (!ensure_safe_root_path(root)) return fail(ErrorCode::project_file_damaged);
  auto dir = ensure_library_dir(root);
  if (!dir) return fail(ErrorCode::write_failed);
  if (!ensure_safe_root_path(join_path(root, kLock))) return fail(ErrorCode::project_file_damaged);
  int fd;
  // O_NOFOLLOW makes a symbolic link at this name fail, and O_NONBLOCK keeps the open from hanging
  // on a FIFO until the type check below. The call is repeated when a signal interrupts it.
  do fd = ::openat(dir->get(), std::string(kLock).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                   0600);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(ErrorCode::write_failed);
  // From here each early return goes through the wrapper's destructor. It stays in scope until
  // `body` has returned.
  fw::fs::Fd lock(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(ErrorCode::write_failed);
  if (!S_ISREG(st.st_mode)) return fail(ErrorCode::project_file_damaged);
  if (::fstat(fd, &st) != 0) return fail(ErrorCode::write_failed);
  // A second hard link means the same file is reachable under another name, and it is refused.
  if (st.st_nlink != 1) return fail(ErrorCode::project_file_damaged);
  if (!fw::fs::lock_exclusive(fd, kLockWait)) return fail(ErrorCode::write_failed);
  // A lock on a file that no longer carries the name excludes nobody.
  if (!fw::fs::check_same_entry(fd, dir->get(), std::string(kLock))) return fail(ErrorCode::write_failed);
  // Reached only with the lock held and the name confirmed, so `body` may read, compare and write
  // as one step towards others that take this lock.
  return body();
}

Result<Value> read(const Request& r) {
  if (r.input) return fail(ErrorCode::invalid_input);
  const std::string file = join_path(r.root, kDocument);
  if (!ensure_safe_root_path(file)) return fail(ErrorCode::project_file_damaged);
  auto present = exists_following(file);
  if (!present) return fail(ErrorCode::project_file_damaged);
  // With no document there is nothing to repair, so the defaults are answered without taking the
  // lock or creating the directory.
  if (!*present) return settings_to_value(default_settings());
  // Even a read needs the lock, because `load_settings` may write a repair. If the file vanishes
  // after the check above, loading still answers the defaults.
  return locked(r.root, [&]() -> Result<Value> { return settings_to_value(TRY(load_settings(r.root))); });
}

Result<Value> replace(const Request& r) {
  if (!r.input) return fail(ErrorCode::invalid_input);
  const Value* expected_value = nullptr;
  const Value* next_value = nullptr;
  if (const auto* arr = r.input->as_array()) {
    if (arr->size() != 2) return fail(ErrorCode::invalid_input);
    expected_value = &(*arr)[0];
    next_value = &(*arr)[1];
  } else if (const auto* obj = r.input->as_object()) {
    for (const auto& m : *obj) {
      if (m.key == "expected") {
        expected_value = &m.value;
      } else if (m.key == "next") {
        next_value = &m.value;
      } else {
        return fail(ErrorCode::invalid_input);
      }
    }
  }
  // Also catches an input that is neither array nor object, since both pointers are then still
  // null.
  if (!expected_value || !next_value) return fail(ErrorCode::invalid_input);
  auto expected = decode_settings(*expected_value);
  auto next = decode_settings(*next_value);
  // Both documents are checked before the lock is requested, so a bad request neither waits nor
  // touches the disk.
  if (!expected || !next || !is_valid_settings(*expected) || !is_valid_settings(*next)) {
    return fail(ErrorCode::invalid_input);
  }
  return locked(r.root, [&]() -> Result<Value> {
    // Loading repairs first, so "expected" is compared with the normalised document, the one a
    // read would have returned. A repair made here stays on disk even if the comparison then ends
    // in a conflict.
    const Settings current = TRY(load_settings(r.root));
    if (!(current == *expected)) return fail(ErrorCode::conflict);
    TRY(write_settings_file(r.root, *next));
    // The reply is built from the file just written, not from `next`, so the caller gets exactly
    // the document to send as "expected" next time.
    return settings_to_value(TRY(load_settings(r.root)));
  });
}

}  // namespace

Refused<Value> run(std::string_view text) {
  auto parsed = fw::json::parse(text);
  if (!parsed) return refuse(ErrorCode::invalid_input, parsed.error().to_string());
  // `request.input` points into `parsed`, which therefore has to live until the operation returns.
  const auto request = TRY(decode_request(*parsed));
  if (!is_absolute_host_path(request.root)) return refuse(ErrorCode::invalid_input, "`root` must be an absolute path");
  // Failures past this point lose their message and keep only the code word; the texts above and
  // below describe faults in the request itself.
  if (request.operation == "read") return without_message(read(request));
  if (request.operation == "replace") return without_message(replace(request));
  return refuse(ErrorCode::invalid_input, "unknown operation `" + request.operation + "`, expected `read` or `replace`");
}

}  // namespace library::audio_settings
