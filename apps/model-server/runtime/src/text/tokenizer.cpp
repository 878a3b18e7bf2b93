// Byte-level BPE tokenizer read from tokenizer.json and tokenizer_config.json. Encoding:
// added tokens are split out first (longest match), the rest is NFC-normalised, cut into
// pieces by the pre-tokenizer's pattern, each piece's bytes mapped to the byte-level
// alphabet and merged by rank. Encoding is linear in the text (n log n within one piece):
// the text is checked as UTF-8 once, not at every match. Decoding maps the alphabet back
// to bytes; invalid UTF-8 becomes U+FFFD.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/utf8.h"
#include "json/reader.h"
#include "weights/model_files.h"
#include "model_runtime/text.h"
#include "text/piece_cache.h"

namespace fw::runtime {
namespace {

// The classes whose tokenizer.json this reader implements (all byte-level BPE).
const std::unordered_set<std::string> kKnownClasses = {
    "Qwen2Tokenizer", "Qwen2TokenizerFast", "Qwen3Tokenizer", "Qwen3TokenizerFast", "Qwen3_5Tokenizer",
    "Qwen3_5TokenizerFast", "GPT2Tokenizer", "GPT2TokenizerFast", "PreTrainedTokenizerFast", "TokenizersBackend"};

// The pattern GPT-2 style byte-level pre-tokenizers use when "use_regex" is on.
constexpr const char* kByteLevelPattern =
    "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+";

// GPT-2's byte to code point table: printable bytes stand for themselves, the others are
// moved to 256 and up in order.
struct ByteTable {
  // The two directions of one mapping: to_cp is used when encoding and to_byte, its inverse, when
  // decoding.
  char32_t to_cp[256];
  std::unordered_map<char32_t, uint8_t> to_byte;
  ByteTable() {
    // Counts the bytes moved so far. Bytes 0 to 32 are all moved, so byte 0 becomes 256, newline
    // 266 and space 288 (U+0120); byte 127 comes next with 289.
    int n = 0;
    for (int b = 0; b < 256; ++b) {
      bool keep = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      to_cp[b] = keep ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + n++);
      to_byte[to_cp[b]] = static_cast<uint8_t>(b);
    }
  }
};
const ByteTable& byte_table() {
  // Built on first use; C++ makes this initialisation happen once even when threads race to it,
  // and the table is only read afterwards.
  static const ByteTable t;
  return t;
}

// Invalid UTF-8 becomes U+FFFD, one per maximal subpart of an ill-formed sequence (the
// WHATWG decoder's rule): a truncated three-byte character gives one U+FFFD, not two.
std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    // The lead byte fixes how many continuation bytes must follow and the range of the first one.
    // The narrowed ranges exclude overlong forms (after E0 and F0), surrogates (after ED) and code
    // points above U+10FFFF (after F4).
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
    else if (b0 >= 0xE0 && b0 <= 0xEF) need = 2, lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    else if (b0 >= 0xF0 && b0 <= 0xF4) need = 3, lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    // The byte cannot start a sequence: a stray continuation byte, C0, C1, or F5 and above. It is
    // replaced by itself, and reading resumes at the next byte.
    if (need == 0) {
      fw::utf8::append(out, 0xFFFD);
      ++i;
      continue;
    }
    // Counts the accepted bytes, lead included. For E2 82 41 it stops at 2, short of the 3 needed,
    // so E2 82 gives one U+FFFD.
    size_t k = 1;
    for (; k <= need && i + k < s.size(); ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
    }
    if (k == need + 1) {
      out.append(s.substr(i, k));
    } else {
      fw::utf8::append(out, 0xFFFD);
    }
    // The byte that broke the sequence is not consumed; it is examined again as a possible lead
    // byte, so the 41 above still comes out as "A".
    i += k;
  }
  return out;
}

// The merge ranks: (left id, right id) -> (rank, merged id) in one flat open-addressed
// table. Encoding looks a pair up for nearly every byte, and a node-based map costs two or
// three cache misses a lookup where this costs one.
class MergeTable {
 public:
  // A slot whose key is kEmpty is free; rank and merged mean something only in an occupied slot.
  struct Entry {
    uint64_t key = kEmpty;
    int32_t rank = 0;
    int32_t merged = 0;
  };
  // Left id in the high half, right id in the low half: (1, 2) gives 0x100000002. Going through
  // uint32_t stops sign extension from spilling into the other half.
  static uint64_t key(int32_t a, int32_t b) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(a)) << 32) | static_cast<uint32_t>(b);
  }
  // Sized for `count` pairs at most half full.
  void reserve(size_t count) {
    // The size must be a power of two, because mask_ replaces a division when probing. For 100
    // pairs it doubles from 16 to 256, the first power of two that is at least 200.
    size_t n = 16;
    while (n < count * 2) n *= 2;
    slots_.assign(n, Entry{});
    mask_ = n - 1;
  }
  // The first rank given for a pair stays.
  void insert(int32_t a, int32_t b, int32_t rank, int32_t merged) {
    // Keeping the table at most half full guarantees a free slot, which is what ends the probing
    // loops here and in find. On a table not yet reserved this also makes the first allocation.
    if ((size_ + 1) * 2 > slots_.size()) grow();
    const uint64_t k = key(a, b);
    for (size_t i = slot(k);; i = (i + 1) & mask_) {
      if (slots_[i].key == k) return;
      if (slots_[i].key == kEmpty) {
        slots_[i] = {k, rank, merged};
        ++size_;
        return;
      }
    }
  }
  const Entry* find(int32_t a, int32_t b) const {
    // Without slots there is nothing to probe, and indexing slots_ would be out of bounds.
    if (slots_.empty()) return nullptr;
    const uint64_t k = key(a, b);
    for (size_t i = slot(k);; i = (i + 1) & mask_) {
      if (slots_[i].key == k) return &slots_[i];
      if (slots_[i].key == kEmpty) return nullptr;
    }
  }

 private:
  // Ids are below 2^24, so no pair's key is all ones.
  static constexpr uint64_t kEmpty = ~uint64_t{0};
  // The mask keeps just the low bits, which in the raw key come from the right id. Mixing brings
  // the left id into them, so pairs with the same right id do not all start at one slot.
  size_t slot(uint64_t k) const {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    return static_cast<size_t>(k) & mask_;
  }
  // Slots depend on the table size, so entries are inserted again rather than copied. With 8 pairs
  // in 16 slots, a ninth insert leads here and reserves 32.
  void grow() {
    std::vector<Entry> old = std::move(slots_);
    reserve(std::max<size_t>(size_ * 2, 8));
    // The insert calls below count the entries again, so the count must restart from zero.
    size_ = 0;
    for (const auto& e : old)
      if (e.key != kEmpty) insert(static_cast<int32_t>(e.key >> 32), static_cast<int32_t>(e.key & 0xffffffffu), e.rank, e.merged);
  }
  std::vector<Entry> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

// The content is literal text, not written in the byte-level alphabet as ordinary vocabulary
// entries are.
struct AddedToken {
  int32_t id;
  std::string content;
  bool special;
};

// Owns the PCRE2 handles and frees them when destroyed; the mutex member makes the class
// non-copyable, so they have one owner. compile must succeed before split is called.
class Regex {
 public:
  ~Regex() {
    if (md_) pcre2_match_data_free(md_);
    if (mc_) pcre2_match_context_free(mc_);
    if (js_) pcre2_jit_stack_free(js_);
    if (re_) pcre2_code_free(re_);
  }
  Result<void> compile(const std::string& pattern) {
    int err = 0;
    PCRE2_SIZE off = 0;
    // UTF mode makes the pattern match code points rather than bytes, and UCP makes classes such
    // as \s follow Unicode properties.
    re_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP, &err, &off, nullptr);
    if (!re_) return fail(kErrTokenizerInvalid, "pre-tokenizer pattern does not compile");
    // The result is not needed: when no JIT code is available, pcre2_match uses its interpreter
    // instead.
    pcre2_jit_compile(re_, PCRE2_JIT_COMPLETE);
    md_ = pcre2_match_data_create_from_pattern(re_, nullptr);
    // Look-ahead over long runs of white space needs more than the default JIT stack.
    js_ = pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr);
    mc_ = pcre2_match_context_create(nullptr);
    // If either allocation failed, no stack is assigned and matching goes on with PCRE2's
    // defaults.
    if (js_ && mc_) pcre2_jit_stack_assign(mc_, nullptr, js_);
    return {};
  }
  // Isolated split: every match and every gap between matches is a piece. The first match
  // checks the whole text as UTF-8; the later ones skip that check, which would otherwise
  // read the rest of the text at every piece (quadratic in the text).
  template <class F>
  void split(std::string_view s, F&& piece) const {
    // Match data and the JIT stack are scratch space shared by calls, so one split runs at a time.
    // The lock is held while the callback runs, so the callback must not call split on the same
    // object.
    std::lock_guard lock(mu_);
    // pos is where the next search starts and last is where the emitted text ends. They differ
    // after an empty match, when pos moves ahead and the skipped code point waits to become part
    // of a gap.
    size_t pos = 0, last = 0;
    uint32_t options = 0;
    while (pos <= s.size()) {
      int rc = pcre2_match(re_, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), pos, options, md_, mc_);
      // Skipping the check requires later offsets to lie on code point boundaries. They do: pos is
      // either the end of a match or one decoded code point further.
      options = PCRE2_NO_UTF_CHECK;
      // No further match: the text from last on is emitted after the loop as the final piece.
      if (rc == PCRE2_ERROR_NOMATCH) break;
      if (rc < 0) {
        // A resource limit: the rest goes one code point per piece rather than as one huge
        // piece.
        if (pos > last) piece(s.substr(last, pos - last));
        for (size_t i = pos; i < s.size();) {
          size_t len = fw::utf8::decode(s, i).len;
          piece(s.substr(i, len));
          i += len;
        }
        return;
      }
      PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md_);
      size_t b = ov[0], e = ov[1];
      // The gap goes out before the match, so pieces arrive in text order and together cover the
      // text without overlap.
      if (b > last) piece(s.substr(last, b - last));
      if (e > b) piece(s.substr(b, e - b));
      last = e;
      if (e == b) {
        // Empty match: step one code point.
        if (e >= s.size()) break;
        // Without this step the same empty match would be found again at the same offset, without
        // end.
        pos = e + fw::utf8::decode(s, e).len;
      } else {
        pos = e;
      }
    }
    if (last < s.size()) piece(s.substr(last));
  }

 private:
  pcre2_code* re_ = nullptr;
  pcre2_match_data* md_ = nullptr;
  pcre2_match_context* mc_ = nullptr;
  pcre2_jit_stack* js_ = nullptr;
  mutable std::mutex mu_;
};

// Reads both forms the configuration uses for a token: a plain string, or an object whose
// "content" holds the string.
std::optional<std::string> token_text(const fw::json::Value* v) {
  if (!v) return std::nullopt;
  if (const auto* s = v->as_string()) return *s;
  if (const auto* c = v->get("content"); c && c->as_string()) return *c->as_string();
  return std::nullopt;
}

// A read failure keeps its own error, while text that does not parse and JSON that is not an
// object share one code and differ in the message.
Result<fw::json::Value> read_json(const std::filesystem::path& p, size_t limit) {
  auto text = read_model_file(p, limit, kErrTokenizerMissing);
  if (!text) return std::unexpected(text.error());
  auto v = fw::json::parse(*text);
  if (!v || !v->is_object()) return fail(kErrTokenizerInvalid, p.filename().string() + ": " + (v ? "not an object" : v.error().to_string()));
  return std::move(*v);
}

// init fills the tables once and the const methods then read them. What still changes during
// encoding is the piece cache and the regex scratch space, each behind its own mutex, so threads
// can share one tokenizer.
class BpeTokenizer final : public Tokenizer {
 public:
  // The order of steps matters. Merges are resolved to ids through vocab_, so the vocabulary is
  // loaded first. The post-processor looks up tokens by text and may need bos_ and add_bos_, so it
  // comes after the configuration and the added tokens.
  Result<void> init(const std::filesystem::path& dir) {
    auto cfg = read_json(dir / "tokenizer_config.json", kMaxConfigFileBytes);
    if (!cfg) return std::unexpected(cfg.error());
    auto tj = read_json(dir / "tokenizer.json", kMaxTokenizerFileBytes);
    if (!tj) return std::unexpected(tj.error());
    // Without a "tokenizer_class" entry the default held by class_ stays; an unknown class is
    // refused at load.
    if (const auto* c = cfg->get("tokenizer_class")) {
      if (!c->as_string() || !kKnownClasses.count(*c->as_string()))
        return fail(kErrUnsupportedTokenizer, "tokenizer class " + (c->as_string() ? *c->as_string() : c->dump()) + " is not supported");
      class_ = *c->as_string();
    }
    bos_ = token_text(cfg->get("bos_token"));
    eos_ = token_text(cfg->get("eos_token"));
    unk_ = token_text(cfg->get("unk_token"));
    pad_ = token_text(cfg->get("pad_token"));
    if (const auto* b = cfg->get("add_bos_token")) add_bos_ = b->as_bool().value_or(false);
    if (const auto* t = cfg->get("chat_template")) {
      if (t->as_string()) {
        template_ = *t->as_string();
      } else if (const auto* arr = t->as_array()) {
        // A configuration may list several named templates; the one named "default" is taken.
        for (const auto& e : *arr)
          if (const auto* n = e.get("name"); n && n->as_string() && *n->as_string() == "default")
            if (const auto* tt = e.get("template"); tt && tt->as_string()) template_ = *tt->as_string();
      }
    }
    // The separate file is consulted only when the configuration supplied no template.
    if (!template_) {
      auto text = read_optional_model_file(dir / "chat_template.jinja", kMaxConfigFileBytes, kErrTokenizerInvalid);
      if (!text) return std::unexpected(text.error());
      template_ = std::move(*text);
    }

    const auto* model = tj->get("model");
    const auto* type = model ? model->get("type") : nullptr;
    if (!model || !type || !type->as_string() || *type->as_string() != "BPE")
      return fail(kErrTokenizerInvalid, "tokenizer.json: only BPE models are supported");
    if (const auto* im = model->get("ignore_merges")) ignore_merges_ = im->as_bool().value_or(false);
    const auto* vocab = model->get("vocab");
    const auto* merges = model->get("merges");
    if (!vocab || !vocab->is_object() || !merges || !merges->as_array()) return fail(kErrTokenizerInvalid, "tokenizer.json: vocab or merges missing");
    for (const auto& m : *vocab->as_object()) {
      auto id = m.value.as_i64();
      // The upper bound limits how far one id can make set_token grow the tables, and it keeps
      // pair keys away from the merge table's empty marker.
      if (!id || *id < 0 || *id > (1 << 24)) return fail(kErrTokenizerInvalid, "tokenizer.json: bad id for " + m.key);
      set_token(static_cast<int32_t>(*id), m.key);
    }
    // A merge's rank is its position in the list, so earlier entries are applied first. No two
    // pairs share a rank, which merge_long relies on to recognise stale candidates.
    int32_t rank = 0;
    merges_.reserve(merges->as_array()->size());
    for (const auto& m : *merges->as_array()) {
      std::string a, b;
      if (const auto* s = m.as_string()) {
        // The first space separates the two symbols. A space inside a token is written as U+0120
        // in the byte-level alphabet, so it is not mistaken for the separator.
        auto sp = s->find(' ');
        if (sp == std::string::npos) return fail(kErrTokenizerInvalid, "tokenizer.json: bad merge " + *s);
        a = s->substr(0, sp);
        b = s->substr(sp + 1);
      } else if (const auto* arr = m.as_array(); arr && arr->size() == 2 && (*arr)[0].as_string() && (*arr)[1].as_string()) {
        a = *(*arr)[0].as_string();
        b = *(*arr)[1].as_string();
      } else {
        return fail(kErrTokenizerInvalid, "tokenizer.json: bad merge entry");
      }
      // The result of a merge is the joined text, which must itself be a token: "h" and "e"
      // require "he". Ids are resolved here so that encoding compares integers.
      auto ia = vocab_.find(a), ib = vocab_.find(b), iab = vocab_.find(a + b);
      if (ia == vocab_.end() || ib == vocab_.end() || iab == vocab_.end()) return fail(kErrTokenizerInvalid, "tokenizer.json: merge of unknown tokens");
      merges_.insert(ia->second, ib->second, rank++, iab->second);
    }
    if (const auto* added = tj->get("added_tokens"); added && added->as_array()) {
      for (const auto& t : *added->as_array()) {
        auto id = t.get("id") ? t.get("id")->as_i64() : std::nullopt;
        const auto* c = t.get("content");
        // Empty content is refused because it would match at each position without advancing, and
        // because its first byte is read below.
        if (!id || *id < 0 || *id > (1 << 24) || !c || !c->as_string() || c->as_string()->empty())
          return fail(kErrTokenizerInvalid, "tokenizer.json: bad added token");
        bool special = t.get("special") && t.get("special")->as_bool().value_or(false);
        added_.push_back({static_cast<int32_t>(*id), *c->as_string(), special});
        // Added tokens also enter the common tables, so token_to_id and id_to_token find them like
        // ordinary ones.
        set_token(static_cast<int32_t>(*id), *c->as_string());
        added_ids_[static_cast<int32_t>(*id)] = added_.size() - 1;
      }
    }
    // Longest first, so that the first match at a position is the longest.
    std::sort(added_.begin(), added_.end(), [](const AddedToken& a, const AddedToken& b) { return a.content.size() > b.content.size(); });
    // Sorting moved the entries, so the indices by id have to be built anew.
    added_ids_.clear();
    for (size_t i = 0; i < added_.size(); ++i) added_ids_[added_[i].id] = i;
    // Marks the bytes an added token can start with, letting encode pass over other positions
    // without comparing any content.
    for (const auto& a : added_) added_first_[static_cast<unsigned char>(a.content[0])] = true;

    if (auto r = read_normalizer(tj->get("normalizer")); !r) return r;
    if (auto r = read_pre_tokenizer(tj->get("pre_tokenizer")); !r) return r;
    if (auto r = read_post_processor(tj->get("post_processor")); !r) return r;
    const auto& bt = byte_table();
    for (int b = 0; b < 256; ++b) {
      std::string s;
      fw::utf8::append(s, bt.to_cp[b]);
      auto it = vocab_.find(s);
      // Resolves each byte's starting symbol once, saving a string look-up per byte later. -1
      // marks a byte whose symbol is not in the vocabulary.
      byte_id_[b] = it == vocab_.end() ? -1 : it->second;
    }
    return {};
  }

  // seg marks where text not yet encoded begins. With "<e>" as an added token, "ab<e>c" hits at 2:
  // "ab" is encoded, the token's id is appended, i and seg become 5, and "c" is encoded after the
  // loop.
  std::vector<int32_t> encode(std::string_view text, bool add_special) const override {
    std::vector<int32_t> out;
    if (add_special) out.insert(out.end(), prefix_.begin(), prefix_.end());
    size_t seg = 0;
    for (size_t i = 0; i < text.size();) {
      const AddedToken* hit = nullptr;
      if (added_first_[static_cast<unsigned char>(text[i])]) {
        // compare shortens the range at the end of the text, so a token longer than what remains
        // simply does not match.
        for (const auto& a : added_)
          if (text.compare(i, a.content.size(), a.content) == 0) {
            hit = &a;
            break;
          }
      }
      if (!hit) {
        ++i;
        continue;
      }
      // Added tokens are cut out before normalisation and splitting, so neither can alter them or
      // merge across them. Two tokens in a row leave an empty stretch, which encode_plain ignores.
      encode_plain(text.substr(seg, i - seg), out);
      out.push_back(hit->id);
      i += hit->content.size();
      seg = i;
    }
    encode_plain(text.substr(seg), out);
    if (add_special) out.insert(out.end(), suffix_.begin(), suffix_.end());
    return out;
  }

  std::string decode(std::span<const int32_t> ids, bool skip_special) const override {
    // Bytes of all tokens are gathered before the UTF-8 check, because one character may be spread
    // over several tokens; checking token by token would turn its parts into U+FFFD.
    std::string bytes;
    const auto& bt = byte_table();
    for (int32_t id : ids) {
      // Ids outside the table and ids in its gaps contribute nothing to the text.
      if (id < 0 || static_cast<size_t>(id) >= tokens_.size() || !has_[static_cast<size_t>(id)]) continue;
      auto ai = added_ids_.find(id);
      if (ai != added_ids_.end()) {
        if (skip_special && added_[ai->second].special) continue;
        // Copied as it stands: passing it through the byte table would change characters that are
        // also in the alphabet.
        bytes += added_[ai->second].content;
        continue;
      }
      const std::string& t = tokens_[static_cast<size_t>(id)];
      for (size_t i = 0; i < t.size();) {
        auto d = fw::utf8::decode(t, i);
        auto it = bt.to_byte.find(d.cp);
        if (it != bt.to_byte.end()) {
          bytes.push_back(static_cast<char>(it->second));
        } else {
          // A character outside the byte-level alphabet has no byte to map back to, so its own
          // UTF-8 form is kept.
          bytes.append(t.substr(i, d.len));
        }
        i += d.len;
      }
    }
    return sanitize_utf8(bytes);
  }

  std::optional<int32_t> token_to_id(std::string_view token) const override {
    auto it = vocab_.find(std::string(token));
    if (it == vocab_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> id_to_token(int32_t id) const override {
    if (id < 0 || static_cast<size_t>(id) >= tokens_.size() || !has_[static_cast<size_t>(id)]) return std::nullopt;
    return tokens_[static_cast<size_t>(id)];
  }
  // Only added tokens carry the special flag, so an ordinary vocabulary id gives false.
  bool is_special(int32_t id) const override {
    auto it = added_ids_.find(id);
    return it != added_ids_.end() && added_[it->second].special;
  }
  // This is the highest id plus one, gaps included: ids 0, 1 and 5 give 6.
  int32_t vocab_size() const override { return static_cast<int32_t>(tokens_.size()); }
  std::optional<std::string> bos_token() const override { return bos_; }
  std::optional<std::string> eos_token() const override { return eos_; }
  std::optional<std::string> unk_token() const override { return unk_; }
  std::optional<std::string> pad_token() const override { return pad_; }
  std::string tokenizer_class() const override { return class_; }
  bool has_chat_template() const override { return template_.has_value(); }
  size_t piece_cache_bytes() const override { return cache_.bytes(); }

  Result<std::string> apply_chat_template(const fw::json::Value& messages, const fw::json::Value& tools,
                                          bool add_generation_prompt, const fw::json::Object& extra) const override {
    if (!template_) return fail(kErrMissingChatTemplate, "the tokenizer has no chat template");
    fw::json::Object ctx;
    for (const auto& m : extra) ctx.insert(m.key, m.value);
    ctx.insert("messages", messages);
    // With null tools the name is left out of the context altogether, rather than being present
    // with a null value.
    if (!tools.is_null()) ctx.insert("tools", tools);
    ctx.insert("add_generation_prompt", add_generation_prompt);
    if (bos_) ctx.insert("bos_token", *bos_);
    if (eos_) ctx.insert("eos_token", *eos_);
    if (pad_) ctx.insert("pad_token", *pad_);
    if (unk_) ctx.insert("unk_token", *unk_);
    return render_chat_template(*template_, ctx);
  }

 private:
  // Keeps the id-to-text and text-to-id tables in step. Growing may leave gaps, which has_ marks:
  // id 5 on an empty table makes six slots, of which only the last is in use.
  void set_token(int32_t id, const std::string& text) {
    if (static_cast<size_t>(id) >= tokens_.size()) {
      tokens_.resize(static_cast<size_t>(id) + 1);
      has_.resize(static_cast<size_t>(id) + 1, false);
    }
    tokens_[static_cast<size_t>(id)] = text;
    has_[static_cast<size_t>(id)] = true;
    vocab_[text] = id;
  }

  // Recurses through sequences and reduces what it finds to the nfc_ flag. An unsupported type
  // fails the load, since skipping a normalisation step would change the ids produced.
  Result<void> read_normalizer(const fw::json::Value* n) {
    if (!n || n->is_null()) return {};
    const auto* t = n->get("type");
    std::string type = t && t->as_string() ? *t->as_string() : "";
    if (type == "NFC") {
      nfc_ = true;
      return {};
    }
    if (type == "Sequence") {
      const auto* list = n->get("normalizers");
      if (list && list->as_array()) {
        for (const auto& x : *list->as_array())
          if (auto r = read_normalizer(&x); !r) return r;
        return {};
      }
    }
    return fail(kErrTokenizerInvalid, "tokenizer.json: unsupported normalizer " + type);
  }

  // Whatever the nesting, the outcome is at most one pattern in split_. ByteLevel's mapping of
  // bytes needs no setting here, because encode_piece applies it to each piece.
  Result<void> read_pre_tokenizer(const fw::json::Value* p) {
    if (!p || p->is_null()) return {};
    const auto* t = p->get("type");
    std::string type = t && t->as_string() ? *t->as_string() : "";
    if (type == "Sequence") {
      const auto* list = p->get("pretokenizers");
      if (!list || !list->as_array()) return fail(kErrTokenizerInvalid, "tokenizer.json: bad pre-tokenizer sequence");
      for (const auto& x : *list->as_array())
        if (auto r = read_pre_tokenizer(&x); !r) return r;
      return {};
    }
    if (type == "Split") {
      const auto* pat = p->get("pattern");
      const auto* re = pat ? pat->get("Regex") : nullptr;
      const auto* beh = p->get("behavior");
      const auto* inv = p->get("invert");
      // Only the isolated, non-inverted form is accepted, as that is what Regex::split does:
      // matches and gaps both become pieces. A second Split is refused because there is room for
      // one pattern.
      if (!re || !re->as_string() || !beh || !beh->as_string() || *beh->as_string() != "Isolated" ||
          (inv && inv->as_bool().value_or(false)) || split_)
        return fail(kErrTokenizerInvalid, "tokenizer.json: unsupported split pre-tokenizer");
      split_ = std::make_unique<Regex>();
      return split_->compile(*re->as_string());
    }
    if (type == "ByteLevel") {
      const auto* ur = p->get("use_regex");
      const auto* aps = p->get("add_prefix_space");
      if (aps && aps->as_bool().value_or(false)) return fail(kErrTokenizerInvalid, "tokenizer.json: add_prefix_space is not supported");
      // A missing "use_regex" counts as true.
      if ((!ur || ur->as_bool().value_or(true)) && !split_) {
        split_ = std::make_unique<Regex>();
        // With this pattern "Hello world" is cut into "Hello" and " world": the space goes with
        // the word after it.
        return split_->compile(kByteLevelPattern);
      }
      return {};
    }
    return fail(kErrTokenizerInvalid, "tokenizer.json: unsupported pre-tokenizer " + type);
  }

  // Fills prefix_ and suffix_, which encode adds when asked for special tokens. "add_bos_token"
  // takes effect only where no template decides the matter.
  Result<void> read_post_processor(const fw::json::Value* p) {
    if (!p || p->is_null()) {
      if (add_bos_ && bos_) {
        if (auto id = token_to_id(*bos_)) prefix_.push_back(*id);
      }
      return {};
    }
    const auto* t = p->get("type");
    std::string type = t && t->as_string() ? *t->as_string() : "";
    // This type names no tokens to add, so it is handled as if there were no post-processor.
    if (type == "ByteLevel") return read_post_processor(nullptr);
    if (type == "TemplateProcessing") {
      const auto* single = p->get("single");
      if (!single || !single->as_array()) return fail(kErrTokenizerInvalid, "tokenizer.json: template without single");
      bool seen_seq = false;
      for (const auto& piece : *single->as_array()) {
        // The Sequence entry stands for the encoded text: special tokens before it go to the
        // prefix, those after it to the suffix.
        if (piece.get("Sequence")) {
          seen_seq = true;
        } else if (const auto* st = piece.get("SpecialToken")) {
          const auto* id = st->get("id");
          auto tid = id && id->as_string() ? token_to_id(*id->as_string()) : std::nullopt;
          // Failing at load keeps encoding from silently leaving out a token the template calls
          // for.
          if (!tid) return fail(kErrTokenizerInvalid, "tokenizer.json: template names an unknown token");
          (seen_seq ? suffix_ : prefix_).push_back(*tid);
        }
      }
      return {};
    }
    return fail(kErrTokenizerInvalid, "tokenizer.json: unsupported post-processor " + type);
  }

  void encode_plain(std::string_view text, std::vector<int32_t>& out) const {
    if (text.empty()) return;
    std::string buf;
    // ASCII text is valid UTF-8 and already in NFC, so it skips the repair and the normaliser and
    // is used without a copy.
    bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) {
      // Repair comes first: an ill-formed sequence would make the regex's first match fail and
      // send the text down its one-code-point fallback.
      buf = sanitize_utf8(text);
      if (nfc_) {
        UErrorCode st = U_ZERO_ERROR;
        const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(st);
        icu::UnicodeString u = icu::UnicodeString::fromUTF8(buf);
        // Text already in NFC keeps its bytes and avoids the conversion back from UTF-16.
        if (U_SUCCESS(st) && !nfc->isNormalized(u, st)) {
          // isNormalized also returns false when it fails, and ICU calls do nothing when handed a
          // failed status, so the status is cleared before normalising.
          st = U_ZERO_ERROR;
          icu::UnicodeString n = nfc->normalize(u, st);
          if (U_SUCCESS(st)) {
            buf.clear();
            n.toUTF8String(buf);
          }
        }
      }
      // From here the view points into buf, which must outlive the splitting below.
      text = buf;
    }
    if (split_) {
      // The callback appends to out directly, so ids follow the order of the pieces. Without a
      // pattern the whole text is one piece.
      split_->split(text, [&](std::string_view piece) { encode_piece(piece, out); });
    } else {
      encode_piece(text, out);
    }
  }

  // Byte-pair merging: always the lowest-ranked adjacent pair, leftmost first. A short
  // piece (a word) is merged by scanning its few pairs; a long one through a heap over a
  // linked list of symbols, so it costs n log n, not n squared.
  void merge(std::vector<int32_t>& sym) const {
    if (sym.size() < 2) return;
    if (sym.size() <= kShortPiece) {
      merge_short(sym);
    } else {
      merge_long(sym);
    }
  }

  // Also the size of merge_short's stack arrays, so that function must not be given more symbols
  // than this.
  static constexpr size_t kShortPiece = 32;
  // Marks a pair that does not merge; it compares above the ranks in use, so the search for the
  // lowest passes over it.
  static constexpr int32_t kNoMerge = INT32_MAX;

  void merge_short(std::vector<int32_t>& sym) const {
    int32_t rank[kShortPiece], merged[kShortPiece];
    size_t n = sym.size();
    // rank[i] and merged[i] describe the pair of symbols i and i + 1, so i + 1 must be below n.
    auto look = [&](size_t i) {
      const auto* e = merges_.find(sym[i], sym[i + 1]);
      rank[i] = e ? e->rank : kNoMerge;
      merged[i] = e ? e->merged : 0;
    };
    for (size_t i = 0; i + 1 < n; ++i) look(i);
    for (;;) {
      size_t best = n;
      int32_t best_rank = kNoMerge;
      // The strict comparison keeps the first of equal ranks, which gives the leftmost occurrence.
      for (size_t i = 0; i + 1 < n; ++i)
        if (rank[i] < best_rank) best_rank = rank[i], best = i;
      if (best == n) break;
      sym[best] = merged[best];
      // Drop the right symbol; the pairs right of the merge move down with it.
      for (size_t i = best + 1; i + 1 < n; ++i) sym[i] = sym[i + 1];
      // With symbols a b c d e and b, c merged, the pair (d, e) moves from index 3 to 2. Its
      // stored rank stays valid, so no look-up is needed for it.
      for (size_t i = best + 1; i + 2 < n; ++i) rank[i] = rank[i + 1], merged[i] = merged[i + 1];
      --n;
      // Only the two pairs touching the merged symbol are new; the others kept both their symbols.
      if (best + 1 < n) look(best);
      if (best > 0) look(best - 1);
    }
    sym.resize(n);
  }

  // A candidate is (rank << 32 | position) in a min-heap of plain integers: ordering by it
  // is "lowest rank, then leftmost". It goes stale when a merge changes either symbol, and
  // is then dropped when popped: a pair's rank names the pair, so the pair now at that
  // position is the candidate's pair exactly when its rank is still the candidate's.
  // (Positions fit in the low 32 bits: a piece is at most one request's text.)
  void merge_long(std::vector<int32_t>& sym) const {
    const size_t n = sym.size();
    // Links between positions still alive, with -1 at either end. A merged symbol stays at its
    // left position, so positions keep the text's order and nothing is shifted.
    std::vector<int32_t> prev(n), next(n);
    for (size_t i = 0; i < n; ++i) {
      prev[i] = static_cast<int32_t>(i) - 1;
      next[i] = i + 1 < n ? static_cast<int32_t>(i + 1) : -1;
    }
    // Rank 3 at position 5 gives (3 << 32) | 5, which sorts after rank 2 at any position and
    // before rank 3 at position 6.
    auto cand = [](int32_t rank, size_t pos) { return static_cast<uint64_t>(rank) << 32 | pos; };
    std::vector<uint64_t> heap;
    heap.reserve(n);
    for (size_t i = 0; i + 1 < n; ++i)
      if (const auto* e = merges_.find(sym[i], sym[i + 1])) heap.push_back(cand(e->rank, i));
    std::make_heap(heap.begin(), heap.end(), std::greater<>());
    // Offers the pair starting at pos, if there is one. Each merge calls this twice, so fewer than
    // 3n candidates are made for n symbols.
    auto push = [&](int32_t pos) {
      if (pos < 0 || next[static_cast<size_t>(pos)] < 0) return;
      const auto* e = merges_.find(sym[static_cast<size_t>(pos)], sym[static_cast<size_t>(next[static_cast<size_t>(pos)])]);
      if (!e) return;
      heap.push_back(cand(e->rank, static_cast<size_t>(pos)));
      std::push_heap(heap.begin(), heap.end(), std::greater<>());
    };
    std::vector<bool> dead(n, false);
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end(), std::greater<>());
      const uint64_t c = heap.back();
      heap.pop_back();
      const size_t p = static_cast<size_t>(c & 0xffffffffu);
      // The position was absorbed by a merge to its left, or it has become the last symbol and
      // starts no pair.
      if (dead[p] || next[p] < 0) continue;
      const size_t q = static_cast<size_t>(next[p]);
      const auto* e = merges_.find(sym[p], sym[q]);
      // Suppose b, c merge in a b c: the old candidate for (a, b) still names a's position, but
      // the pair there is now (a, bc), with another rank or none.
      if (!e || static_cast<uint64_t>(e->rank) != c >> 32) continue;
      sym[p] = e->merged;
      dead[q] = true;
      // Unlinks q in both directions, so the pairs pushed next are made with the neighbours that
      // remain.
      next[p] = next[q];
      if (next[q] >= 0) prev[static_cast<size_t>(next[q])] = static_cast<int32_t>(p);
      push(prev[p]);
      push(static_cast<int32_t>(p));
    }
    // Closes up the survivors in place; w does not pass i, so no symbol is overwritten before it
    // is read.
    size_t w = 0;
    for (size_t i = 0; i < n; ++i)
      if (!dead[i]) sym[w++] = sym[i];
    sym.resize(w);
  }

  void encode_piece(std::string_view piece, std::vector<int32_t>& out) const {
    // On a hit the cache has already appended the ids to out, so nothing more is to be done.
    if (cache_.find(piece, out)) return;
    std::vector<int32_t> sym;
    // In this mode a piece that is itself a vocabulary entry becomes that single token. Otherwise
    // sym stays empty and the piece is merged from its bytes as usual.
    if (ignore_merges_) {
      std::string mapped;
      for (unsigned char b : piece) fw::utf8::append(mapped, byte_table().to_cp[b]);
      if (auto it = vocab_.find(mapped); it != vocab_.end()) sym.push_back(it->second);
    }
    if (sym.empty()) {
      sym.reserve(piece.size());
      for (unsigned char b : piece)
        if (byte_id_[b] >= 0) sym.push_back(byte_id_[b]);
      merge(sym);
    }
    out.insert(out.end(), sym.begin(), sym.end());
    // The ids depend on the piece and on tables fixed after init, so an entry does not go stale.
    // Two threads may work out the same piece at once; the second insert then changes nothing.
    cache_.insert(piece, sym);
  }

  std::string class_ = "PreTrainedTokenizerFast";
  std::optional<std::string> bos_, eos_, unk_, pad_, template_;
  bool add_bos_ = false;
  bool ignore_merges_ = false;
  bool nfc_ = false;
  std::unordered_map<std::string, int32_t> vocab_;
  std::vector<std::string> tokens_;
  std::vector<bool> has_;
  MergeTable merges_;
  std::vector<AddedToken> added_;
  // Maps an id to its index in added_, so it is valid only for that vector's final, sorted order.
  std::unordered_map<int32_t, size_t> added_ids_;
  bool added_first_[256] = {};
  std::unique_ptr<Regex> split_;
  std::vector<int32_t> prefix_, suffix_;
  int32_t byte_id_[256];
  // Mutable because encode is const yet records the pieces it has merged.
  mutable PieceCache cache_;
};

}  // namespace

Result<std::shared_ptr<Tokenizer>> Tokenizer::load(const std::filesystem::path& dir) {
  auto t = std::make_shared<BpeTokenizer>();
  // The tokenizer is handed out only after init succeeds; on failure the partly filled object is
  // destroyed here.
  if (auto r = t->init(dir); !r) return std::unexpected(r.error());
  return std::shared_ptr<Tokenizer>(std::move(t));
}

}  // namespace fw::runtime
