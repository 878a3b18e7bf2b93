// Tokenizer loading is strict (missing files, unknown classes and unsupported models fail
// before anything else is read), special-token post-processing follows tokenizer.json, and
// the chat template is reached through the tokenizer. Ids and texts themselves are compared
// with the JavaScript tokenizer in tokenizer.test.mjs.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "json/reader.h"
#include "model_runtime/runtime.h"
#include "text/piece_cache.h"
#include "test_util.h"

using namespace fw::runtime;
using fw::runtime::testing::TempDir;

namespace {

// Reads the whole file in binary, so the bytes arrive unchanged. A file that cannot be opened
// gives an empty string, because the iterator is at its end at once.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Replaces whatever the file held. The stream is a temporary that closes at the end of the
// statement, so the text is on disk before a following load reads it.
void write(const std::filesystem::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// A copy of the real tokenizer files with one JSON member replaced.
std::filesystem::path variant(const std::filesystem::path& dir, const char* file, const char* key, const char* json) {
  std::filesystem::create_directories(dir);
  // Overwriting lets a folder that already holds these files be filled again, which also undoes
  // any earlier patch to them.
  for (const char* f : {"tokenizer.json", "tokenizer_config.json"})
    std::filesystem::copy_file(default_tokenizer_dir() / f, dir / f, std::filesystem::copy_options::overwrite_existing);
  // A null file name asks for a plain copy; key and json are not looked at then.
  if (file) {
    auto v = fw::json::parse(read(dir / file));
    auto patch = fw::json::parse(json);
    // A patch equal to a default Value, for which callers pass the text "null", removes the key
    // instead of storing a null. This is how a test gets a config without a chat_template.
    if (*patch == fw::json::Value()) v->as_object()->shift_remove(key);
    else v->as_object()->insert(key, *patch);
    write(dir / file, v->dump());
  }
  return dir;
}

// Each case spoils one member of an otherwise loadable copy, so the refusal can come only from
// that member. A bad class in the config and a bad part of tokenizer.json must give different
// codes.
TEST(Tokenizer, StrictLoadingRefusesWhatItCannotRead) {
  TempDir tmp;
  struct Case {
    const char* name;
    const char* file;
    const char* key;
    const char* json;
    std::string_view code;
  };
  const Case cases[] = {
      {"unknown class", "tokenizer_config.json", "tokenizer_class", "\"LlamaTokenizer\"", kErrUnsupportedTokenizer},
      {"class not text", "tokenizer_config.json", "tokenizer_class", "7", kErrUnsupportedTokenizer},
      {"wordpiece model", "tokenizer.json", "model", "{\"type\":\"WordPiece\",\"vocab\":{}}", kErrTokenizerInvalid},
      {"unknown normalizer", "tokenizer.json", "normalizer", "{\"type\":\"Lowercase\"}", kErrTokenizerInvalid},
      {"unknown pre-tokenizer", "tokenizer.json", "pre_tokenizer", "{\"type\":\"Whitespace\"}", kErrTokenizerInvalid},
  };
  for (const auto& c : cases) {
    // Every case gets its own folder, named after it, so no patch carries over to the next case.
    auto dir = variant(tmp.path / c.name, c.file, c.key, c.json);
    auto t = Tokenizer::load(dir);
    ASSERT_FALSE(t.has_value()) << c.name;
    EXPECT_EQ(t.error().code, c.code) << c.name << ": " << t.error().message;
  }
  for (const char* missing : {"tokenizer.json", "tokenizer_config.json"}) {
    // With null arguments this is a full copy; one of its two files is then removed, so each is
    // shown to be required by itself.
    auto dir = variant(tmp.path / (std::string("no ") + missing), nullptr, nullptr, nullptr);
    std::filesystem::remove(dir / missing);
    auto t = Tokenizer::load(dir);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().code, kErrTokenizerMissing) << missing;
  }
  auto dir = variant(tmp.path / "broken json", nullptr, nullptr, nullptr);
  // The text stops after a key, so it is not JSON at all. The code expected is the same as for a
  // well-formed file with an unsupported part.
  write(dir / "tokenizer.json", "{\"model\": ");
  EXPECT_EQ(Tokenizer::load(dir).error().code, kErrTokenizerInvalid);
}

TEST(Tokenizer, SpecialTokensAndVocabularyLookups) {
  auto t = Tokenizer::load(default_tokenizer_dir());
  ASSERT_TRUE(t.has_value()) << t.error().message;
  // The first star opens the result and the second follows the pointer inside it, so the reference
  // is good only while t lives.
  const auto& tok = **t;
  EXPECT_EQ(tok.tokenizer_class(), "Qwen2Tokenizer");
  EXPECT_EQ(tok.eos_token(), "<|im_end|>");
  EXPECT_EQ(tok.pad_token(), "<|endoftext|>");
  EXPECT_FALSE(tok.bos_token().has_value());
  EXPECT_EQ(tok.token_to_id("<|im_start|>"), 151644);
  EXPECT_TRUE(tok.is_special(151644));
  EXPECT_FALSE(tok.is_special(9707));
  EXPECT_EQ(tok.id_to_token(9707), "Hello");
  // The two bytes are the UTF-8 form of U+0120, the character that byte-level vocabularies use for
  // byte 0x20. id_to_token gives this stored form, not decoded text.
  EXPECT_EQ(tok.id_to_token(220), "\xC4\xA0");  // the byte-level form of a space
  EXPECT_FALSE(tok.id_to_token(-1).has_value());
  // Valid ids end at vocab_size() - 1, so the size itself is the first id past the end; -1 above
  // tests the other side.
  EXPECT_FALSE(tok.id_to_token(tok.vocab_size()).has_value());
  // Qwen adds no special tokens of its own: with or without, the ids agree.
  EXPECT_EQ(tok.encode("Hello", true), tok.encode("Hello", false));
  EXPECT_EQ(tok.encode("Hello", false), std::vector<int32_t>{9707});
  EXPECT_EQ(tok.decode(std::vector<int32_t>{}, false), "");
  EXPECT_TRUE(tok.has_chat_template());
}

// Long requests of distinct words (what fills the piece cache fastest) and texts that are
// one long piece: the bytes the cache holds stay within its bound throughout.
TEST(Tokenizer, PieceCacheStaysWithinItsByteBound) {
  auto t = Tokenizer::load(default_tokenizer_dir());
  ASSERT_TRUE(t.has_value()) << t.error().message;
  const auto& tok = **t;
  // A fixed seed gives the same words on every run, so a failure can be repeated.
  std::mt19937_64 rng(11);
  // One letter repeated without a space gives the pre-tokenizer nowhere to split, so the text
  // reaches the cache as a single piece far over its length limit.
  const std::string run(128000, 'q');
  tok.encode(run, false);
  EXPECT_LT(tok.piece_cache_bytes(), size_t{4096}) << "a text-long piece is not worth keeping";
  size_t peak = 0;
  for (int request = 0; request < 40; ++request) {
    std::string text;
    // Each round adds a space and 1 to 12 letters, 7.5 bytes on average. A text therefore holds
    // about 17,000 words and ends at most 12 bytes past 128000; forty of them bring far more
    // pieces than the cache can keep.
    while (text.size() < 128000) {
      text.push_back(' ');
      const size_t len = 1 + rng() % 12;
      for (size_t k = 0; k < len; ++k) text.push_back(static_cast<char>('a' + rng() % 26));
    }
    tok.encode(text, false);
    // Checked after every request, because a look at the end alone would miss a bound passed in
    // between.
    ASSERT_LE(tok.piece_cache_bytes(), PieceCache::kDefaultMaxBytes) << request;
    peak = std::max(peak, tok.piece_cache_bytes());
  }
  // An upper bound alone would also hold for a cache that keeps nothing, so the peak must show
  // that it really filled.
  EXPECT_GT(peak, PieceCache::kDefaultMaxBytes / 2) << "the requests never came near the bound";
}

TEST(Tokenizer, TemplatePostProcessorAddsItsTokens) {
  TempDir tmp;
  // The embedding models' form: "$A <|endoftext|>".
  auto dir = variant(tmp.path / "eos", "tokenizer.json", "post_processor",
                     R"({"type":"TemplateProcessing","single":[{"Sequence":{"id":"A","type_id":0}},{"SpecialToken":{"id":"<|endoftext|>","type_id":0}}],"pair":[],"special_tokens":{}})");
  auto t = Tokenizer::load(dir);
  ASSERT_TRUE(t.has_value()) << t.error().message;
  // The template puts sequence A first and the special token after it: 9707 for "Hello", then
  // 151643 for <|endoftext|>. Without special tokens only 9707 remains.
  EXPECT_EQ((*t)->encode("Hello", true), (std::vector<int32_t>{9707, 151643}));
  EXPECT_EQ((*t)->encode("Hello", false), std::vector<int32_t>{9707});
}

TEST(Tokenizer, ChatTemplateMissingOrFailingIsReported) {
  TempDir tmp;
  // The "null" patch removes chat_template from the config. Loading still succeeds; the lack is
  // reported only when a template is applied.
  auto none = variant(tmp.path / "none", "tokenizer_config.json", "chat_template", "null");
  auto t = Tokenizer::load(none);
  ASSERT_TRUE(t.has_value());
  EXPECT_FALSE((*t)->has_chat_template());
  auto msgs = *fw::json::parse(R"([{"role":"user","content":"hi"}])");
  EXPECT_EQ((*t)->apply_chat_template(msgs, {}, true, {}).error().code, kErrMissingChatTemplate);
  // A chat_template.jinja beside the files serves when the config has none.
  write(none / "chat_template.jinja", "{% for m in messages %}[{{ m.role }}]{{ m.content }}{% endfor %}{% if add_generation_prompt %}>{% endif %}\n");
  // The tokenizer is loaded again because the first one was made before the template file existed.
  t = Tokenizer::load(none);
  // The loop writes "[user]hi", the true argument adds ">", and the newline that ends the template
  // file does not show in the result.
  EXPECT_EQ(*(*t)->apply_chat_template(msgs, {}, true, {}), "[user]hi>");
  auto bad = render_chat_template("{{ raise_exception('no system message') }}", {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, kErrTemplate);
  EXPECT_EQ(bad.error().message, "no system message");
  // A template that does not parse and one that fails while it runs, as the division by zero below
  // does, share one code.
  EXPECT_EQ(render_chat_template("{% if %}", {}).error().code, kErrTemplate);
  EXPECT_EQ(render_chat_template("{{ 1 / 0 }}", {}).error().code, kErrTemplate);
}

TEST(ChatTemplate, WhitespaceControlAndScoping) {
  struct Case {
    const char* src;
    const char* want;
  };
  // Slices follow Python: in 'abcdef', [1:4] gives bcd and [::-2] steps back over f, d, b, so with
  // the last list item the line reads "bcdfdb3". Text is indexed by character, not byte: the three
  // Chinese characters have length 3 although they take 9 bytes. An inline if without an else
  // writes nothing when it is false.
  const Case cases[] = {
      // trim_blocks drops the newline after a block tag; lstrip_blocks the indent before it.
      {"a\n  {% if true %}\n  b\n  {% endif %}\nc", "a\n  b\nc"},
      {"a  {{- 'x' -}}  b", "axb"},
      {"{% for i in range(3) %}{{ i }}{% if not loop.last %},{% endif %}{% endfor %}", "0,1,2"},
      // A set inside a loop does not leak; a namespace attribute does.
      {"{% set x = 1 %}{% set ns = namespace(y=1) %}{% for i in [5] %}{% set x = i %}{% set ns.y = i %}{% endfor %}{{ x }}{{ ns.y }}", "15"},
      {"{% for i in [] %}x{% else %}empty{% endfor %}", "empty"},
      {"{% set s %}in{{ 'side' }}{% endset %}{{ s | upper }}", "INSIDE"},
      {"{{ 'abcdef'[1:4] }}{{ 'abcdef'[::-2] }}{{ [1,2,3][-1] }}", "bcdfdb3"},
      {"{# comment #}{{ 'a' if false else 'b' }}{{ 'c' if false }}", "b"},
      {"{{ '中文字'[1] }}{{ '中文字' | length }}", "文3"},
      {"{% macro m(a, b='d') %}{{ a }}{{ b }}{% endmacro %}{{ m('x') }}{{ m('y', b='z') }}", "xdyz"},
  };
  for (const auto& c : cases) {
    // The context is empty, so each result depends on the source alone.
    auto r = render_chat_template(c.src, {});
    ASSERT_TRUE(r.has_value()) << c.src << ": " << r.error().message;
    EXPECT_EQ(*r, c.want) << c.src;
  }
}

}  // namespace
