// Record decoding walks the parsed JSON once per record. The reader keeps repeated keys
// (DuplicateKeys::KeepAll) so that a field given twice can be refused, while a repeated key
// that names no field of a lenient record is skipped like any other unknown key.
#include "records/guard_records.h"

#include <array>
#include <span>

#include "base/utf8.h"
#include "json/reader.h"
#include "json/value.h"

namespace guard {
namespace {

using fw::json::Value;

// Turns JSON text from the host into plain records and checks the binding and settings for use.
// Each decoder parses the text, lets record_fields sort the values into the order of its name
// table, and converts them one by one; the first failure refuses the whole record. The pointers
// from record_fields lead into the parsed value, which must stay alive until the conversions are
// done. Decoding checks shape and number range, while rules about content, such as a positive pid
// or a UUID token, are separate functions that the caller runs afterwards.
enum class UnknownKeys { Refuse, Skip };

// The field values of one record, in declaration order; nullptr for an optional field that
// is absent. The first `required` names are required.
template <size_t N>
std::optional<std::array<const Value*, N>> record_fields(const Value& value,
                                                         const std::array<std::string_view, N>& names,
                                                         size_t required, UnknownKeys unknown) {
  std::array<const Value*, N> fields{};
  if (const auto* array = value.as_array()) {
    // An array may leave out optional fields at its end only. For a lease, [7, "t"] is accepted
    // and leaves entries 2 and 3 null, while one element or five are refused.
    if (array->size() < required || array->size() > N) return std::nullopt;
    for (size_t i = 0; i < array->size(); ++i) fields[i] = &(*array)[i];
    return fields;
  }
  const auto* object = value.as_object();
  if (!object) return std::nullopt;
  for (const auto& member : *object) {
    size_t i = 0;
    while (i < N && names[i] != member.key) ++i;
    if (i == N) {
      if (unknown == UnknownKeys::Refuse) return std::nullopt;
      continue;
    }
    if (fields[i]) return std::nullopt;  // the same field twice
    // A member whose value is JSON null still gets a pointer here, so it counts as present;
    // nullptr means that the key is missing.
    fields[i] = &member.value;
  }
  // Needed for the object form alone, as the array form has its length checked above. It relies on
  // the name tables listing required fields first.
  for (size_t i = 0; i < required; ++i) {
    if (!fields[i]) return std::nullopt;
  }
  return fields;
}

// Dereferences `v` unchecked, as do the two helpers below. Call them for required fields, or after
// testing an optional one for nullptr.
std::optional<int32_t> as_i32(const Value* v) {
  const auto n = v->as_i64();
  if (!n || *n < INT32_MIN || *n > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(*n);
}

std::optional<uint32_t> as_u32(const Value* v) {
  const auto n = v->as_u64();
  if (!n || *n > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

std::optional<std::string> as_text(const Value* v) {
  if (const auto* s = v->as_string()) return *s;
  return std::nullopt;
}

std::optional<Value> parse(std::string_view text) {
  // The reader allows only JSON white space around the value and refuses anything after it.
  auto parsed = fw::json::parse(text, {.duplicate_keys = fw::json::DuplicateKeys::KeepAll});
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<Argument> read_argument(const Value& value) {
  static constexpr std::array<std::string_view, 2> kNames{"flag", "value"};
  const auto f = record_fields(value, kNames, 2, UnknownKeys::Skip);
  if (!f) return std::nullopt;
  auto flag = as_text((*f)[0]);
  auto text = as_text((*f)[1]);
  if (!flag || !text) return std::nullopt;
  return Argument{std::move(*flag), std::move(*text)};
}

std::optional<Sidecar> read_sidecar(const Value& value) {
  static constexpr std::array<std::string_view, 4> kNames{"pid", "token", "credentialPath", "commandArguments"};
  // All four names are required, so credentialPath must be given even when there is no path; null
  // then leaves the optional empty.
  const auto f = record_fields(value, kNames, 4, UnknownKeys::Skip);
  if (!f) return std::nullopt;
  Sidecar sidecar;
  const auto pid = as_i32((*f)[0]);
  auto token = as_text((*f)[1]);
  if (!pid || !token) return std::nullopt;
  sidecar.pid = *pid;
  sidecar.token = std::move(*token);
  if (!(*f)[2]->is_null()) {
    auto path = as_text((*f)[2]);
    if (!path) return std::nullopt;
    sidecar.credential_path = std::move(*path);
  }
  const auto* arguments = (*f)[3]->as_array();
  if (!arguments) return std::nullopt;
  for (const auto& item : *arguments) {
    auto argument = read_argument(item);
    // One bad argument refuses the sidecar, and decode_lease in turn refuses the whole lease, so a
    // partly read list is never returned.
    if (!argument) return std::nullopt;
    sidecar.command_arguments.push_back(std::move(*argument));
  }
  return sidecar;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_hyphenated_uuid(std::string_view t) {
  if (t.size() != 36) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    // The four hyphen places leave 32 of the 36 characters for hex digits. Version and variant
    // digits are not looked at.
    if (hyphen_place ? t[i] != '-' : !is_hex(t[i])) return false;
  }
  return true;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<Binding> decode_binding(std::string_view json) {
  static constexpr std::array<std::string_view, 3> kNames{"path", "pid", "token"};
  const auto value = parse(json);
  if (!value) return std::nullopt;
  // With Refuse, a misspelt or additional key makes the whole binding invalid, unlike in the
  // lease.
  const auto f = record_fields(*value, kNames, 3, UnknownKeys::Refuse);
  if (!f) return std::nullopt;
  auto path = as_text((*f)[0]);
  const auto pid = as_i32((*f)[1]);
  auto token = as_text((*f)[2]);
  if (!path || !pid || !token) return std::nullopt;
  return Binding{std::move(*path), *pid, std::move(*token)};
}

std::optional<Settings> decode_settings(std::string_view json) {
  static constexpr std::array<std::string_view, 4> kNames{"criticalDurationMs", "recoveryDurationMs",
                                                          "maxSamplingFailures", "sampleIntervalMs"};
  const auto value = parse(json);
  if (!value) return std::nullopt;
  const auto f = record_fields(*value, kNames, 4, UnknownKeys::Refuse);
  if (!f) return std::nullopt;
  // Filled by position and passed on by position below, so kNames, this array and the members of
  // Settings must keep the same order. A zero passes here and is refused by settings_are_usable.
  std::array<uint32_t, 4> n{};
  for (size_t i = 0; i < 4; ++i) {
    const auto v = as_u32((*f)[i]);
    if (!v) return std::nullopt;
    n[i] = *v;
  }
  return Settings{n[0], n[1], n[2], n[3]};
}

std::optional<Lease> decode_lease(std::string_view bytes) {
  static constexpr std::array<std::string_view, 4> kNames{"pid", "token", "startedAt", "sidecars"};
  const auto value = parse(bytes);
  if (!value) return std::nullopt;
  // Only pid and token are required. A lease without the sidecars key decodes to an empty list,
  // but one that gives it as null is refused below.
  const auto f = record_fields(*value, kNames, 2, UnknownKeys::Skip);
  if (!f) return std::nullopt;
  Lease lease;
  const auto pid = as_i32((*f)[0]);
  auto token = as_text((*f)[1]);
  if (!pid || !token) return std::nullopt;
  lease.pid = *pid;
  lease.token = std::move(*token);
  if (const Value* started = (*f)[2]) {
    // Null, negative, fractional and unsafe integers are all refused.
    const auto n = started->as_u64();
    if (!n || *n > kMaxSafeInteger) return std::nullopt;
    lease.started_at = *n;
  }
  if (const Value* sidecars = (*f)[3]) {
    const auto* list = sidecars->as_array();
    if (!list) return std::nullopt;
    for (const auto& item : *list) {
      auto sidecar = read_sidecar(item);
      if (!sidecar) return std::nullopt;
      lease.sidecars.push_back(std::move(*sidecar));
    }
  }
  return lease;
}

// Counts units, not bytes: 'a' followed by U+1F600 takes five bytes of UTF-8 and gives 1 + 2 = 3.
size_t utf16_length(std::string_view text) {
  size_t units = 0;
  for (size_t i = 0; i < text.size();) {
    const auto d = fw::utf8::decode(text, i);
    units += fw::utf8::utf16_units(d.cp);
    i += d.len;
  }
  return units;
}

// The length picks the one form that can fit: 32 bare digits, 36 with hyphens, 38 = 36 + 2 braces,
// 45 = 9 + 36 for the URN. This also keeps the substr offsets within the text.
bool is_uuid_text(std::string_view t) {
  if (t.size() == 32) {
    for (const char c : t) {
      if (!is_hex(c)) return false;
    }
    return true;
  }
  if (t.size() == 36) return is_hyphenated_uuid(t);
  if (t.size() == 38) return t.front() == '{' && t.back() == '}' && is_hyphenated_uuid(t.substr(1, 36));
  constexpr std::string_view kUrn = "urn:uuid:";
  if (t.size() == 45) return equals_ignoring_ascii_case(t.substr(0, kUrn.size()), kUrn) && is_hyphenated_uuid(t.substr(9));
  return false;
}

// "/a/./b//" gives "b". Only a final ".." gives none, so "/../a" still gives "a". The result is a
// view into `path` and must not outlive it.
std::optional<std::string_view> last_path_component(std::string_view path) {
  std::optional<std::string_view> last;
  size_t i = 0;
  while (i < path.size()) {
    const size_t end = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, end - i);
    if (!part.empty() && part != ".") last = part;
    i = end + 1;
  }
  if (last && *last == "..") return std::nullopt;
  return last;
}

std::string lease_file_name(int32_t pid, std::string_view token) {
  std::string name = std::to_string(pid);
  name += '-';
  name += token;
  name += ".json";
  return name;
}

bool binding_is_well_formed(const Binding& b) {
  if (b.pid < 1) return false;
  if (utf16_length(b.path) > kMaxPathUnits) return false;
  if (!b.path.starts_with('/')) return false;
  if (!is_uuid_text(b.token)) return false;
  const auto name = last_path_component(b.path);
  // Ties the file name to the other two fields: pid 7 needs a name that starts with "7-" and goes
  // on with this very token. The token check above has already ruled out a '/', so the expected
  // name is a single component.
  return name && *name == lease_file_name(b.pid, b.token);
}

bool settings_are_usable(const Settings& s) {
  return s.critical_duration_ms != 0 && s.recovery_duration_ms != 0 && s.max_sampling_failures != 0 &&
         s.sample_interval_ms != 0;
}

}  // namespace guard
