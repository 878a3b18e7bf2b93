// The URL parser against Node's built-in URL: a few hundred generated addresses (absolute
// ones from a pool of tricky parts, and references resolved against several bases) must
// serialise exactly as Node serialises them, or be refused where Node refuses them.
#include "formats/url.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "base/shared_names.h"
#include "test_tmp_dir.h"

namespace data {
namespace {

using Case = std::pair<std::string, std::optional<std::string>>;

std::vector<Case> generate_cases() {
  const std::vector<std::string> schemes = {"http", "HTTPS", "ws", "wss", "ftp", "file", "foo", "git+ssh"};
  const std::vector<std::string> joins = {"://", ":", ":/", ":\\\\", ":///", ":/\\"};
  const std::vector<std::string> users = {"", "user@", "user:pass@", ":pass@", "us er:p@ss@", "a%20b@", "@"};
  const std::vector<std::string> hosts = {
      "example.com",     "EXAMPLE.com",       "b\xC3\xBC" "cher.de",    "xn--bcher-kva.de", "127.0.0.1",
      "0x7f.1",          "192.168.0.257",     "[::1]",                  "[2001:db8::0:1]",  "[::ffff:1.2.3.4]",
      "ex%41mple.org",   "a.b.c.",            "exa mple.com",           "1.2.3.4.5",        "0300.0250.0.1",
      "4294967295",      "m\xC3\xBCnchen.de", "fa\xC3\x9F.de",          "\xE6\x97\xA5\xE6\x9C\xAC.jp",
      "",                "[1:2:3:4:5:6:7:8]", "[1::2::3]",              "EXAMPLE.COM.",     "\xEF\xBC\xA5\xEF\xBC\xB8.com",
      "a<b.com",         "0x100000000",       "09.1.1.1",               "[0:0:0:0:0:0:0:0]", "%zz.com",
      "h_st.example",    "localhost",         "\xC3\x9F.de",             "\xC3\xBC\xE3\x80\x82" "com",
      "a_b.\xC3\xBC.com"};
  const std::vector<std::string> ports = {"", ":80", ":443", ":8080", ":0", ":65535", ":65536", ":", ":0021", ":x"};
  const std::vector<std::string> paths = {"",      "/",       "/a/b",     "/a/./b/../c", "/%2e%2E/x", "/a b",
                                          "/\xC3\xBC", "\\a\\b", "/{x}^`|",  "/..",        "/.",        "/C|/x",
                                          "/a/%2e/b", "//double", "/a\"b<c>"};
  const std::vector<std::string> queries = {"", "?q=1", "?a b&c='d'", "?\xC3\xBC", "?", "?x\"<>`"};
  const std::vector<std::string> fragments = {"", "#frag", "#a b`<", "#\xC3\xBC", "#"};

  std::vector<Case> cases;
  uint64_t state = 0x2545F4914F6CDD1DULL;
  auto pick = [&](const std::vector<std::string>& pool) -> const std::string& {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return pool[(state >> 33) % pool.size()];
  };
  for (int i = 0; i < 320; ++i) {
    std::string s = pick(schemes) + pick(joins) + pick(users) + pick(hosts) + pick(ports) + pick(paths) +
                    pick(queries) + pick(fragments);
    cases.emplace_back(s, std::nullopt);
  }
  for (const char* s : {"mailto:someone@example.com", "data:text/plain,hello world", "javascript:alert(1)",
                        "urn:isbn:0451450523", "  http://trim.example/  ", "ht\ttp://ex\nample.com/a\rb",
                        "http://example.com/a%", "HTTP://EXAMPLE.COM:80/", "non-special://h:/p", "foo:/.//p",
                        "sc://\xC3\xBC/x", "file:///C|/dir", "file://localhost/x", "file:c:\\x", "http:/\\/x.org",
                        "https://a@b@c/", "http://[::1]:8080/", "http://1.2.3/", "http://0x/", "wss://x.y:443/z"})
    cases.emplace_back(s, std::nullopt);

  const std::vector<std::string> bases = {"http://example.com/a/b/c?q#f", "https://user:pw@host:8443/dir/file",
                                          "file:///C:/dir/file", "mailto:x@y", "foo://h/p/q", "wss://w/s/"};
  const std::vector<std::string> refs = {"",      "g",     "./g",         "../g", "../../../g", "/g",     "//g",
                                         "?y",    "#s",    "g?y#s",       ";x",   ".",          "..",     "g/../h",
                                         "\\g",   "http:g", "https:g",    "//user@h:90/p", " g ", "a\tb\nc",
                                         "%2e%2e/g", "mailto:z", "C|/x",  "///triple", "?\xC3\xBC#\xC3\xBC"};
  for (const auto& b : bases)
    for (const auto& r : refs) cases.emplace_back(r, b);
  return cases;
}

std::string run_oracle(const std::string& file) {
  std::string command = std::string(FW_NODE_EXECUTABLE) + " " + FW_URL_ORACLE + " " + file;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char buf[4096];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, got);
  ::pclose(pipe);
  return out;
}

TEST(UrlDifferential, MatchesNodeOnGeneratedAddresses) {
  std::vector<Case> cases = generate_cases();
  json::Array list;
  for (const auto& [input, base] : cases) {
    json::Array pair;
    pair.push_back(json::Value(input));
    pair.push_back(base ? json::Value(*base) : json::Value());
    list.push_back(json::Value(std::move(pair)));
  }
  test::TestTmpDir dir;
  std::string file = dir.path() + "/cases.json";
  std::ofstream(file) << json::to_string(json::Value(std::move(list)));
  auto expected = json::parse(run_oracle(file));
  ASSERT_TRUE(expected.has_value() && expected->is_array()) << "node did not answer";
  const json::Array& answers = *expected->as_array();
  ASSERT_EQ(answers.size(), cases.size());

  size_t accepted = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& [input, base_text] = cases[i];
    std::optional<web_url::Url> base;
    if (base_text) base = web_url::parse(*base_text);
    if (base_text) {
      ASSERT_TRUE(base.has_value()) << *base_text;
    }
    auto got = web_url::parse(input, base ? &*base : nullptr);
    std::string where = "input " + json::to_string(json::Value(input)) + (base_text ? " base " + *base_text : "");
    // Node 20 resolves a reference holding "?" and "#" against a base with an opaque path
    // ("mailto:x@y"), where the standard refuses every reference but a lone fragment.
    bool oracle_wrong = base && base->opaque_path && !input.empty() && input[0] != '#' &&
                        input.find(':') == std::string::npos && input.find('?') != std::string::npos &&
                        input.find('#') != std::string::npos;
    if (answers[i].is_null() || oracle_wrong) {
      EXPECT_FALSE(got.has_value()) << where << " gave " << got->href();
    } else {
      ++accepted;
      EXPECT_TRUE(got.has_value()) << where << " expected " << *answers[i].as_string();
      if (got) {
        EXPECT_EQ(got->href(), *answers[i].as_string()) << where;
      }
    }
  }
  // The generator must exercise both outcomes in earnest.
  EXPECT_GT(accepted, cases.size() / 3);
  EXPECT_LT(accepted, cases.size());
}

// Host names through the URL Standard's domain-to-ASCII: UTS #46 nontransitional processing
// with hyphen, STD3 and DNS-length checks off and Bidi and joiner checks on, then the
// standard's own refusals. Several of the accepted names are refused by IDNA2008.
TEST(UrlHosts, DomainToAsciiFollowsTheUrlStandard) {
  struct Case {
    const char* host;
    std::optional<std::string> expected;  // the serialised host; none when refused
  };
  const Case cases[] = {
      {"\xF0\x9F\x99\x82.ws", "xn--938h.ws"},               // emoji label
      {"\xE2\x98\x95.us", "xn--53h.us"},                     // symbol label
      {"xn--ls8h.la", "xn--ls8h.la"},                        // punycode of an emoji, kept
      {"B\xC3\x9C" "CHER.de", "xn--bcher-kva.de"},           // mapped to lower case first
      {"fa\xC3\x9F.de", "xn--fa-hia.de"},                    // nontransitional: sharp s kept
      {"\xEF\xBC\xA5\xEF\xBC\xB8.com", "ex.com"},            // full-width letters mapped
      {"\xC3\xBC\xE3\x80\x82" "com", "xn--tda.com"},         // ideographic full stop
      {"a-.\xC3\xBC.com", "a-.xn--tda.com"},                 // hyphens not checked
      {"-\xC3\xBC.com", "xn----eha.com"},
      {"\xC3\xBC-.com", "xn----dha.com"},
      {"ab--\xC3\xBC.com", "xn--ab---3ra.com"},
      {"\xC3\xBC..com", "xn--tda..com"},                     // DNS lengths not checked
      {"\xC3\xBC" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.com",
       "xn--aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-grh.com"},
      {"a_b.\xC3\xBC.com", "a_b.xn--tda.com"},               // STD3 rules off
      {"\xE0\xA4\x95\xE0\xA5\x8D\xE2\x80\x8D\xE0\xA4\xB7.com", "xn--11b2ezcw70k.com"},  // joiner after virama
      {"a\xE2\x80\x8D" "b.com", std::nullopt},               // joiner elsewhere
      {"\xD7\x90" "a.com", std::nullopt},                    // right-to-left label with a Latin letter
      {"a\xEF\xBF\xBD" "b.com", std::nullopt},               // disallowed character
      {"a\xEF\xBC\x85" "b.com", std::nullopt},               // maps to "%", a forbidden code point
      {"xn--a.com", std::nullopt},                           // invalid punycode
      {"xn--.com", std::nullopt},
      {"xn--\xC3\xBC.com", std::nullopt},
      {"\xC3\xBC.1.2.3.4", std::nullopt},                    // ends in a number, not an address
  };
  for (const Case& c : cases) {
    auto url = web_url::parse(std::string("https://") + c.host + "/");
    if (!c.expected) {
      EXPECT_FALSE(url.has_value()) << c.host << " gave " << url->href();
      continue;
    }
    ASSERT_TRUE(url.has_value()) << c.host;
    EXPECT_EQ(url->host.value_or(""), *c.expected) << c.host;
    EXPECT_EQ(url->href(), "https://" + *c.expected + "/") << c.host;
  }
}

}  // namespace
}  // namespace data
