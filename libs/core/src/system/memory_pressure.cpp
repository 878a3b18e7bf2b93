// Parsing is strict on the numbers it uses and ignores everything else in the files, so a
// kernel that adds fields keeps working while a garbled value reads as "unreadable".
#include "system/memory_pressure.h"

#include "fs/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <string>

namespace fw::system {
namespace {

// Both files are a few hundred bytes; anything far larger is not the file we expect.
constexpr size_t kMaxProcFileBytes = 64 * 1024;

// A failed open and a failed read both come back as an empty optional, so the caller cannot tell
// them apart and simply goes on without that source.
std::optional<std::string> read_small_file(const char* path) {
  // O_CLOEXEC keeps the descriptor out of programs this process executes, and O_NOCTTY keeps a
  // path that names a terminal from becoming the controlling one.
  fs::Fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return std::nullopt;
  auto text = fs::read_to_end(fd.get(), kMaxProcFileBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Calls f(line) for every line of text.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  // A final line feed leaves the text empty and ends the loop, so "a\nb\n" gives two calls, not
  // three. A blank line in the middle is still passed on, as an empty view.
  while (!text.empty()) {
    const size_t end = text.find('\n');
    f(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// "avg10=1.23" among the blank-separated fields of one PSI line.
std::optional<double> psi_avg10(std::string_view fields) {
  constexpr std::string_view kKey = "avg10=";
  while (!fields.empty()) {
    fields = trim_spaces(fields);
    const size_t end = fields.find(' ');
    const std::string_view field = fields.substr(0, end);
    if (field.starts_with(kKey)) {
      const std::string_view number = field.substr(kKey.size());
      double value = 0;
      const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
      // from_chars stops at the first character it cannot use, so the end pointer is compared too:
      // "1.5x" parses as 1.5 but leaves the x and is refused.
      if (ec != std::errc{} || ptr != number.data() + number.size()) return std::nullopt;
      // from_chars also accepts "nan" and "inf", and a NaN would slip through both range
      // comparisons, hence the isfinite test.
      if (!std::isfinite(value) || value < 0 || value > 100) return std::nullopt;
      return value;
    }
    if (end == std::string_view::npos) break;
    fields.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// Turns the text after the colon, such as "   16384 kB", into 16384. The unit is required, a minus
// sign or trailing characters are refused, and so is a number too large for 64 bits.
std::optional<uint64_t> meminfo_kb(std::string_view value) {
  value = trim_spaces(value);
  if (!value.ends_with(" kB")) return std::nullopt;
  value = trim_spaces(value.substr(0, value.size() - 3));
  uint64_t n = 0;
  const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc{} || ptr != value.data() + value.size() || value.empty()) return std::nullopt;
  return n;
}

// Relies on the enumerators being declared from mildest to most severe; reordering them would
// change which level wins.
MemoryPressureLevel worse(MemoryPressureLevel a, MemoryPressureLevel b) {
  return static_cast<int>(a) > static_cast<int>(b) ? a : b;
}

MemoryPressureLevel level_of(const PsiMemory& psi) {
  // "full" is tested first because it leads to the higher level: some 40 with full 12 is Critical,
  // some 40 with full 3 is Warning. Both limits are inclusive.
  if (psi.full_avg10 >= kPsiFullCriticalPercent) return MemoryPressureLevel::Critical;
  if (psi.some_avg10 >= kPsiSomeWarningPercent) return MemoryPressureLevel::Warning;
  return MemoryPressureLevel::Normal;
}

MemoryPressureLevel level_of(const MemInfo& info) {
  // available / total < percent / 100, multiplied out so no division rounds at the edge.
  const auto below = [&](double percent) {
    // With a total of 1000 kB, 150 available gives 15000 < 15000, which is false, so exactly 15
    // percent is still Normal; 149 is Warning and 49 Critical. Converting before multiplying keeps
    // the product from overflowing an integer.
    return static_cast<long double>(info.available_kb) * 100.0L <
           static_cast<long double>(info.total_kb) * static_cast<long double>(percent);
  };
  if (below(kAvailableCriticalPercent)) return MemoryPressureLevel::Critical;
  if (below(kAvailableWarningPercent)) return MemoryPressureLevel::Warning;
  return MemoryPressureLevel::Normal;
}

}  // namespace

std::string_view level_name(MemoryPressureLevel level) noexcept {
  switch (level) {
    case MemoryPressureLevel::Normal: return "normal";
    case MemoryPressureLevel::Warning: return "warning";
    case MemoryPressureLevel::Critical: return "critical";
  }
  return "normal";
}

std::optional<PsiMemory> parse_psi_memory(std::string_view text) {
  std::optional<double> some;
  std::optional<double> full;
  bool damaged = false;
  for_each_line(text, [&](std::string_view line) {
    line = trim_spaces(line);
    const size_t space = line.find(' ');
    const std::string_view kind = line.substr(0, space);
    if (kind != "some" && kind != "full") return;
    std::optional<double>& slot = kind == "some" ? some : full;
    const auto value = space == std::string_view::npos ? std::nullopt : psi_avg10(line.substr(space + 1));
    // Returning leaves only the lambda, so the flag carries the failure out of the loop. A
    // repeated line counts as damage too, instead of the first or last one winning.
    if (!value || slot) {
      damaged = true;
      return;
    }
    slot = value;
  });
  if (damaged || !some) return std::nullopt;
  return PsiMemory{*some, full.value_or(0.0)};
}

std::optional<MemInfo> parse_meminfo(std::string_view text) {
  std::optional<uint64_t> total;
  std::optional<uint64_t> available;
  bool damaged = false;
  for_each_line(text, [&](std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view key = line.substr(0, colon);
    // Other keys are dropped before their value is parsed, so an odd value there cannot spoil the
    // result.
    if (key != "MemTotal" && key != "MemAvailable") return;
    std::optional<uint64_t>& slot = key == "MemTotal" ? total : available;
    const auto value = meminfo_kb(line.substr(colon + 1));
    if (!value || slot) {
      damaged = true;
      return;
    }
    slot = value;
  });
  // A zero total must not get through: level_of would compare 0 < 0 when nothing is available and
  // answer Normal.
  if (damaged || !total || !available || *total == 0) return std::nullopt;
  return MemInfo{*total, *available};
}

std::optional<MemoryPressureLevel> classify(const std::optional<PsiMemory>& psi,
                                            const std::optional<MemInfo>& meminfo) {
  if (psi && meminfo) return worse(level_of(*psi), level_of(*meminfo));
  if (psi) return level_of(*psi);
  if (meminfo) return level_of(*meminfo);
  return std::nullopt;
}

MemoryPressureReading read_memory_pressure(const char* psi_path, const char* meminfo_path) {
  MemoryPressureReading reading;
  // A kernel built without PSI, or booted with psi=0, fails the open or the read
  // (EOPNOTSUPP): meminfo alone then decides.
  if (const auto text = read_small_file(psi_path)) reading.psi = parse_psi_memory(*text);
  if (const auto text = read_small_file(meminfo_path)) reading.meminfo = parse_meminfo(*text);
  // When both sources are absent the level stays empty, so a failed reading is not taken for
  // Normal.
  reading.level = classify(reading.psi, reading.meminfo);
  return reading;
}

MemoryPressureReading read_memory_pressure() {
  return read_memory_pressure("/proc/pressure/memory", "/proc/meminfo");
}

}  // namespace fw::system
