// Generated reference works for pipeline tests and the benchmark: chapters in which a cast
// of names recurs inside filler prose, in English and in Chinese.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lexical::testing {

// The cast is built once, on the first call, and handed out by reference, so english_chapter can
// look it up repeatedly without copying. Some names overlap on purpose of the data: "Peter Wimsey"
// and "Lord Peter" share a word, so that word recurs in two contexts.
inline const std::vector<std::string>& english_names() {
  static const std::vector<std::string> names = {"Harriet Vane", "Peter Wimsey", "Mervyn Bunter", "Charles Parker",
                                                 "Miss Climpson", "Lord Peter", "Oxford", "Shrewsbury College",
                                                 "Denver", "Lady Mary"};
  return names;
}

inline const std::vector<std::string>& chinese_names() {
  static const std::vector<std::string> names = {"张无忌", "赵敏", "周芷若", "谢逊", "光明顶", "武当山", "峨眉派", "明教", "灭绝师太", "杨逍"};
  return names;
}

// A small deterministic generator so every run sees the same text.
struct Lcg {
  // Wraps modulo 2^64 by unsigned arithmetic. next() drops the low 33 bits, because the low bits
  // of a generator with a power-of-two modulus repeat quickly, and yields values below 2^31.
  uint64_t state;
  uint32_t next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state >> 33);
  }
};

// Appends whole sentences until the text is long enough, then cuts it to exactly the requested
// length, so the last sentence may stop inside a word. The text is plain ASCII, so bytes and
// characters agree; a length of 0 gives an empty string.
inline std::string english_chapter(size_t index, size_t characters) {
  static const char* const filler[] = {"the evening was quiet", "a letter arrived before dinner",
                                       "nobody expected the rain", "the train was late again",
                                       "she read the report twice", "the garden smelled of roses",
                                       "a clock struck somewhere", "they walked along the river"};
  // The seed depends on the index alone: chapter 0 starts from 1, chapter 1 from 7920. Changing it
  // changes the text that counts and timings are based on.
  Lcg rng{index * 7919 + 1};
  const auto& names = english_names();
  std::string out;
  while (out.size() < characters) {
    const auto& a = names[(rng.next() + index) % names.size()];
    const auto& b = names[rng.next() % names.size()];
    out += a + " said that " + filler[rng.next() % 8] + ", and " + b + " agreed. ";
  }
  out.resize(characters);
  return out;
}

// The length is counted in code points, not bytes. The text is gathered as UTF-32 so that the
// final cut cannot split a character, then encoded as UTF-8.
inline std::string chinese_chapter(size_t index, size_t characters) {
  static const char* const filler[] = {"今天天气很好", "他们一起走进了大殿", "夜里下起了大雨", "众人都沉默不语",
                                       "远处传来钟声", "山路崎岖难行", "她轻轻叹了口气", "酒店里坐满了客人"};
  Lcg rng{index * 104729 + 3};
  const auto& names = chinese_names();
  std::u32string out;
  auto append = [&](const std::string& utf8) {
    for (size_t i = 0; i < utf8.size();) {
      const auto b = static_cast<unsigned char>(utf8[i]);
      // The lead byte gives the sequence length, and the mask below keeps its payload bits. For 张
      // (E5 BC A0) the length is 3, the mask is 0x0F, and 5, 0x3C, 0x20 combine to U+5F20.
      const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      char32_t cp = len == 1 ? b : b & (0xFF >> (len + 1));
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
      out += cp;
      i += len;
    }
  };
  static const char* const joiners[] = {"忽然", "于是", "这时", "后来", "只见", "那天"};
  while (out.size() < characters) {
    const auto& a = names[(rng.next() + index) % names.size()];
    const auto& b = names[rng.next() % names.size()];
    // Each branch draws from the generator once, so the unspecified evaluation order inside an
    // expression cannot change the text.
    switch (rng.next() % 4) {
      case 0: append(a + "说" + filler[rng.next() % 8] + "，" + b + "点头。"); break;
      case 1: append(std::string(filler[rng.next() % 8]) + "，" + a + "和" + b + "一起离开。"); break;
      case 2: append(std::string(joiners[rng.next() % 6]) + a + "看见" + b + "。"); break;
      default: append(b + "对" + a + "说" + filler[rng.next() % 8] + "。"); break;
    }
  }
  out.resize(characters);
  std::string utf8;
  for (char32_t c : out) {
    if (c < 0x80) {
      utf8 += static_cast<char>(c);
    } else if (c < 0x800) {
      utf8 += static_cast<char>(0xC0 | (c >> 6));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      // Three bytes reach up to U+FFFF, which covers the names, filler and punctuation used here.
      // A word beyond that range would need a four-byte branch.
      utf8 += static_cast<char>(0xE0 | (c >> 12));
      utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return utf8;
}

}  // namespace lexical::testing
