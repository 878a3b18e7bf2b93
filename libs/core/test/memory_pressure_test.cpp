/*
 * Checks the memory pressure code from the bottom up: the two text parsers, then the
 * classification of their results, then whole readings from files. The parser and classifier tests
 * run over tables of cases, with an empty optional standing for input that must be rejected or a
 * level that cannot be given. Two builders make the texts in the kernel's layout, and the file
 * test writes the same texts into a temporary folder, so it needs no particular state of the
 * machine. The last test alone reads the live system.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "system/memory_pressure.h"

namespace fw::system {
namespace {

using L = MemoryPressureLevel;

// The numbers are passed as strings so that a case can plant malformed ones such as "1.5x".
std::string psi(const std::string& some, const std::string& full) {
  return "some avg10=" + some + " avg60=0.00 avg300=0.00 total=12\nfull avg10=" + full +
         " avg60=0.00 avg300=0.00 total=3\n";
}

// MemFree stays at 1 kB, so a parser that took it for the available memory would fail the usual
// case, which expects 400.
std::string meminfo(const std::string& total, const std::string& available) {
  return "MemTotal:       " + total + " kB\nMemFree:         1 kB\nMemAvailable:   " + available +
         " kB\nBuffers:          0 kB\n";
}

TEST(MemoryPressure, PsiParsing) {
  struct Case {
    const char* name;
    std::string text;
    // Empty means the whole text must be rejected; `full` is then never compared and may keep its
    // default.
    std::optional<double> some;
    double full = 0;
  };
  const Case cases[] = {
      {"both lines", psi("1.50", "0.25"), 1.5, 0.25},
      {"no full line (older kernels)", "some avg10=3.00 avg60=0.00 avg300=0.00 total=0\n", 3.0, 0},
      {"fields in another order", "some total=1 avg10=7.25\nfull avg10=0.00\n", 7.25, 0},
      {"no trailing newline", "some avg10=2.00 avg60=0.00\nfull avg10=1.00 avg60=0.00", 2.0, 1.0},
      {"empty", "", std::nullopt},
      {"no some line", "full avg10=1.00 avg60=0.00 avg300=0.00 total=3\n", std::nullopt},
      {"some without avg10", "some avg60=1.00 total=3\n", std::nullopt},
      {"garbled number", psi("1.5x", "0.00"), std::nullopt},
      {"garbled full number", psi("1.00", "abc"), std::nullopt},
      {"above 100", psi("100.01", "0.00"), std::nullopt},
      {"negative", psi("-1.00", "0.00"), std::nullopt},
      {"repeated some line", "some avg10=1.00\nsome avg10=2.00\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_psi_memory(c.text);
    // Equal presence is what makes `*c.some` valid below: once an empty `parsed` is skipped, the
    // expected value is known to be there. A mismatch ends the whole test, not just this case.
    ASSERT_EQ(parsed.has_value(), c.some.has_value());
    if (!parsed) continue;
    EXPECT_DOUBLE_EQ(parsed->some_avg10, *c.some);
    EXPECT_DOUBLE_EQ(parsed->full_avg10, c.full);
  }
}

TEST(MemoryPressure, MeminfoParsing) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<MemInfo> expected;
  };
  const Case cases[] = {
      {"usual file", meminfo("1000", "400"), MemInfo{1000, 400}},
      {"available before total", "MemAvailable: 5 kB\nMemTotal: 10 kB\n", MemInfo{10, 5}},
      {"missing MemAvailable (kernels before 3.14)", "MemTotal: 10 kB\nMemFree: 5 kB\n", std::nullopt},
      {"missing MemTotal", "MemAvailable: 10 kB\n", std::nullopt},
      {"zero total", meminfo("0", "0"), std::nullopt},
      {"no unit", "MemTotal: 10\nMemAvailable: 5\n", std::nullopt},
      {"not a number", meminfo("ten", "5"), std::nullopt},
      {"negative", meminfo("10", "-5"), std::nullopt},
      {"repeated key", "MemTotal: 10 kB\nMemTotal: 20 kB\nMemAvailable: 5 kB\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_meminfo(c.text);
    ASSERT_EQ(parsed.has_value(), c.expected.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->total_kb, c.expected->total_kb);
    EXPECT_EQ(parsed->available_kb, c.expected->available_kb);
  }
}

TEST(MemoryPressure, ClassifyAtTheThresholdsAndWorseSourceWins) {
  const auto P = [](double some, double full) { return std::optional<PsiMemory>(PsiMemory{some, full}); };
  const auto M = [](uint64_t total, uint64_t available) { return std::optional<MemInfo>(MemInfo{total, available}); };
  const std::optional<PsiMemory> no_psi;
  const std::optional<MemInfo> no_mem;
  struct Case {
    const char* name;
    std::optional<PsiMemory> psi;
    std::optional<MemInfo> mem;
    std::optional<L> expected;
  };
  // The two sources treat their limits differently. A PSI value equal to its limit already takes
  // the worse level, while meminfo must fall below its limit: 150 of 1000 is 15% and Normal, 149
  // is 14.9% and Warning. With a total of UINT64_MAX, multiplying either number by 100 in 64 bits
  // would wrap, yet about half is available, so the level must be Normal.
  const Case cases[] = {
      {"neither source", no_psi, no_mem, std::nullopt},
      {"psi idle", P(0, 0), no_mem, L::Normal},
      {"psi some just below warning", P(9.99, 0), no_mem, L::Normal},
      {"psi some at warning", P(kPsiSomeWarningPercent, 0), no_mem, L::Warning},
      {"psi some high but no full stall", P(80, 9.99), no_mem, L::Warning},
      {"psi full at critical", P(10, kPsiFullCriticalPercent), no_mem, L::Critical},
      {"meminfo plenty", no_psi, M(1000, 900), L::Normal},
      {"meminfo exactly 15% is normal", no_psi, M(1000, 150), L::Normal},
      {"meminfo just below 15%", no_psi, M(1000, 149), L::Warning},
      {"meminfo exactly 5% is warning", no_psi, M(1000, 50), L::Warning},
      {"meminfo just below 5%", no_psi, M(1000, 49), L::Critical},
      {"meminfo none available", no_psi, M(1000, 0), L::Critical},
      {"meminfo huge totals do not overflow", no_psi, M(UINT64_MAX, UINT64_MAX / 2), L::Normal},
      {"psi warning, meminfo normal", P(20, 0), M(1000, 900), L::Warning},
      {"psi normal, meminfo critical", P(0, 0), M(1000, 10), L::Critical},
      {"psi critical, meminfo warning", P(50, 50), M(1000, 100), L::Critical},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify(c.psi, c.mem), c.expected);
  }
}

class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("FABLEWICK_TEST_TMP");
    // A variable that is set but empty counts as unset.
    std::string root = base && *base ? base : "/tmp";
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    std::string pattern = root + "/memory-pressure-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so `pattern` holds the real path
    // afterwards. On failure the path stays empty, which callers must check.
    path_ = mkdtemp(pattern.data()) ? pattern : "";
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name, const std::string& text) const {
    const std::string p = path_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the text is written out before
    // a reader gets the path.
    std::ofstream(p) << text;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(MemoryPressure, ReadingFromFiles) {
  TempDir dir;
  // With an empty path the files below would be aimed at the filesystem root, as "/psi".
  ASSERT_FALSE(dir.path().empty());
  const std::string missing = dir.path() + "/missing";
  const std::string psi_warn = dir.file("psi", psi("25.00", "0.00"));
  const std::string mem_ok = dir.file("meminfo", meminfo("1000", "900"));
  const std::string garbled = dir.file("garbled", "nonsense\n");

  // PSI at 25% gives Warning and meminfo at 90% available gives Normal, so the worse one must come
  // through.
  auto r = read_memory_pressure(psi_warn.c_str(), mem_ok.c_str());
  EXPECT_EQ(r.level, L::Warning);
  EXPECT_TRUE(r.psi && r.meminfo);

  // PSI switched off (the file is missing or unreadable): meminfo alone decides.
  r = read_memory_pressure(missing.c_str(), mem_ok.c_str());
  EXPECT_EQ(r.level, L::Normal);
  EXPECT_FALSE(r.psi);

  // The garbled file exists and opens, but text that does not parse must count like a missing
  // source.
  r = read_memory_pressure(garbled.c_str(), missing.c_str());
  EXPECT_FALSE(r.level) << "neither source readable is a failed reading";
  r = read_memory_pressure(missing.c_str(), missing.c_str());
  EXPECT_FALSE(r.level);
}

TEST(MemoryPressure, ThisMachineCanBeRead) {
  // Every Linux since 3.14 has MemAvailable, so the live reading never fails here.
  const auto r = read_memory_pressure();
  // The level itself depends on the machine's load, so only its presence is checked, before it is
  // dereferenced below. PSI is not required, as a kernel may run without it.
  ASSERT_TRUE(r.level.has_value());
  EXPECT_TRUE(r.meminfo.has_value());
  EXPECT_FALSE(level_name(*r.level).empty());
}

}  // namespace
}  // namespace fw::system
