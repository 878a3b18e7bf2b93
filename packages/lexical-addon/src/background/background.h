// Background frequency assets and the final re-ranking against them: which language a run
// compares with, the gzip tables the host ships (read whole, bounded at 16 MiB inflated),
// the locale collator, and precise_log10, computed in double-double so every platform
// scores alike.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "candidates/candidate_records.h"
#include "errors/error.h"
#include "hashing/hashing.h"


namespace lexical {

using ChineseCharacterMap = std::map<char32_t, std::string>;

enum class BackgroundLanguage : uint8_t { None, De, En, Es, Fr, It, Ja, Ko, Nl, Pt, Ru, Zh };

struct BackgroundTables {
  BackgroundLanguage language = BackgroundLanguage::None;
  StringMap<double> frequencies;
  ChineseCharacterMap chinese_map;
};

inline constexpr size_t kBackgroundAssetLimit = 16 * 1024 * 1024;

BackgroundLanguage select_background_language(std::string_view locale);
Result<std::string> read_background_asset(const std::string& path);
Result<StringMap<double>> parse_background_frequencies(std::string_view text);
Result<ChineseCharacterMap> parse_chinese_mapping(std::string_view text);
Result<BackgroundTables> load_background_tables(std::string_view locale, const std::vector<std::string>& directories);

// The run's collator: compare() answers <0, 0, >0 for two UTF-8 texts.
class LocaleCollator {
 public:
  static Result<std::unique_ptr<LocaleCollator>> create(std::string_view locale);
  ~LocaleCollator();
  int compare(std::string_view a, std::string_view b) const;
  LocaleCollator(const LocaleCollator&) = delete;
  LocaleCollator& operator=(const LocaleCollator&) = delete;

 private:
  LocaleCollator() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

double precise_log10(uint32_t c);
std::string background_lookup_key(std::string_view surface, BackgroundLanguage language,
                                  const ChineseCharacterMap& chinese_map);
CandidateList rerank_by_background(CandidateList candidates, uint32_t limit, const BackgroundTables& tables);

}  // namespace lexical
