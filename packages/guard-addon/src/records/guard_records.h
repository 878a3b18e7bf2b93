// The five records the guard exchanges with the host: the two constructor arguments
// (`Binding`, `Settings`) and the lease file (`Lease`, `Sidecar`, `Argument`). Every record
// reads from a JSON object or from an array of its fields in declaration order; decoders
// say only "invalid", never which rule failed, because the host gets one code per record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace guard {

struct Binding {
  std::string path;  // absolute path of the lease file
  int32_t pid = 0;   // the owner, which must be the parent of this process
  std::string token;
};

struct Settings {
  uint32_t critical_duration_ms = 0;
  uint32_t recovery_duration_ms = 0;
  uint32_t max_sampling_failures = 0;
  uint32_t sample_interval_ms = 0;
};

struct Argument {
  std::string flag;
  std::string value;
};

struct Sidecar {
  int32_t pid = 0;
  std::string token;
  std::optional<std::string> credential_path;  // validated only, never opened
  std::vector<Argument> command_arguments;
};

struct Lease {
  int32_t pid = 0;
  std::string token;
  std::optional<uint64_t> started_at;  // validated only
  std::vector<Sidecar> sidecars;
};

// Largest integer a JavaScript number holds exactly: the bound of `startedAt`.
inline constexpr uint64_t kMaxSafeInteger = 9007199254740991ULL;
// Bound of the binding's path and of a sidecar's texts, in UTF-16 code units.
inline constexpr size_t kMaxPathUnits = 4000;

// Binding and Settings refuse keys that name no field; the lease's records skip them.
std::optional<Binding> decode_binding(std::string_view json);
std::optional<Settings> decode_settings(std::string_view json);
std::optional<Lease> decode_lease(std::string_view bytes);

// pid >= 1, path of at most 4000 UTF-16 units, absolute, a UUID token, and a last path
// component equal to lease_file_name(pid, token) byte for byte.
bool binding_is_well_formed(const Binding& binding);
// "<pid>-<token>.json", the token exactly as written (braces or URN prefix included).
std::string lease_file_name(int32_t pid, std::string_view token);
bool settings_are_usable(const Settings& settings);

// Length in UTF-16 code units (a character above U+FFFF counts two).
size_t utf16_length(std::string_view text);
// 32 hex digits; 8-4-4-4-12 with hyphens; that form in braces; or it after "urn:uuid:"
// (prefix in any case). Hex digits of either case.
bool is_uuid_text(std::string_view text);
// The last component as a path parser yields it: repeated slashes, a trailing slash and
// "." components skipped; none when it is ".." or when only the root is left.
std::optional<std::string_view> last_path_component(std::string_view path);

}  // namespace guard
