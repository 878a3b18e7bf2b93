// The machine's memory-pressure level on Linux, read from the kernel's pressure stall
// information (/proc/pressure/memory) and from MemAvailable/MemTotal (/proc/meminfo).
// Either source alone is enough; the worse of the two wins. The parsers take the file text
// so every threshold can be checked without touching /proc.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace fw::system {

enum class MemoryPressureLevel { Normal, Warning, Critical };

// "normal", "warning" or "critical".
std::string_view level_name(MemoryPressureLevel level) noexcept;

// Thresholds, written once. PSI figures are the 10-second averages, in percent of wall time.
// "some": at least one task waited for memory; "full": every non-idle task waited at once.
inline constexpr double kPsiSomeWarningPercent = 10.0;
inline constexpr double kPsiFullCriticalPercent = 10.0;
// MemAvailable as a share of MemTotal, in percent: below these the level rises.
inline constexpr double kAvailableWarningPercent = 15.0;
inline constexpr double kAvailableCriticalPercent = 5.0;

struct PsiMemory {
  double some_avg10 = 0;
  double full_avg10 = 0;  // 0 when the kernel reports no "full" line
};

struct MemInfo {
  uint64_t total_kb = 0;
  uint64_t available_kb = 0;
};

// The "some" line is required, "full" is optional; averages must lie within 0..100.
std::optional<PsiMemory> parse_psi_memory(std::string_view text);
// Needs both MemTotal (above 0) and MemAvailable, each given in kB.
std::optional<MemInfo> parse_meminfo(std::string_view text);

// The level of whatever could be read; empty when neither input is present.
std::optional<MemoryPressureLevel> classify(const std::optional<PsiMemory>& psi,
                                            const std::optional<MemInfo>& meminfo);

struct MemoryPressureReading {
  std::optional<MemoryPressureLevel> level;  // empty: the reading failed
  std::optional<PsiMemory> psi;
  std::optional<MemInfo> meminfo;
};

// Reads /proc/pressure/memory and /proc/meminfo.
MemoryPressureReading read_memory_pressure();
// The same from other files (tests, or a different mount of /proc).
MemoryPressureReading read_memory_pressure(const char* psi_path, const char* meminfo_path);

}  // namespace fw::system
