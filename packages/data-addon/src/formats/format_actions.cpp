// Execution of the format operations: size limits first (so an oversized request costs one
// pass over its texts), then the converters of the text-format modules. A DataError of a
// converter is returned unchanged; no operation returns a partial result.
#include "formats/format_actions.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/cancel.h"
#include "decode/alternatives.h"
#include "file_write/errors.h"
#include "file_write/probe.h"
#include "formats/commonmark_writer.h"
#include "formats/url.h"
#include "formats/web_capture.h"
#include "formats/web_text.h"
#include "formats/document_file.h"
#include "formats/html_markdown.h"
#include "formats/markdown.h"
#include "formats/text.h"
#include "formats/word_count.h"
#include "base/utf8_error.h"

namespace data::web_source {

// Accepts a text equal to entry 0 or entry 1 of kCaptureScopes, which stand for Page and Selection
// here, so reordering that array would swap the meaning of requests. Any other type, JSON null
// included, is refused as an invalid type, and any other text as an unknown variant. On refusal
// out keeps the value it had.
decode::Status decode_capture_scope(const json::Value& value, CaptureScope& out) {
  const std::string* s = value.as_string();
  if (s == nullptr) return decode::refuse(decode::invalid_type(value, "variant identifier"));
  if (*s == kCaptureScopes[0]) out = CaptureScope::Page;
  else if (*s == kCaptureScopes[1]) out = CaptureScope::Selection;
  else return decode::refuse(decode::unknown_variant(*s, kCaptureScopes));
  return {};
}

// The index alone decides which request type the input is decoded as, so the case numbers are part
// of the contract with callers and must not be shuffled. A null input pointer is refused before
// the index is looked at, and an index above 7 is refused as unknown.
decode::DecodeResult<FormatAction> decode_format_action(size_t index, const json::Value* input) {
  if (input == nullptr) return decode::refuse(decode::missing_input());
  FormatAction action;
  decode::Status status;
  // Decodes the input as T and leaves its outcome in the two locals: the request goes into action
  // on success, the error into status on failure. That lets the cases stay one line each, with a
  // single check of status after the switch.
  auto take = [&]<class T>(std::in_place_type_t<T>) {
    auto decoded = decode::from_value<T>(*input);
    if (!decoded) status = std::unexpected(std::move(decoded).error());
    else action.value = std::move(*decoded);
  };
  switch (index) {
    case 0: take(std::in_place_type<InspectChapter>); break;
    case 1: take(std::in_place_type<InspectOcrChapter>); break;
    case 2: take(std::in_place_type<ImportHtml>); break;
    case 3: take(std::in_place_type<BrowserText>); break;
    case 4: take(std::in_place_type<FormatMarkdown>); break;
    case 5: take(std::in_place_type<ConvertMarkdown>); break;
    case 6: take(std::in_place_type<MatchCleaningRules>); break;
    case 7: take(std::in_place_type<ImportMarkdown>); break;
    default: return decode::refuse(decode::custom("unknown format operation"));
  }
  // Without this check a failed decode would return the default-constructed action as if it had
  // been requested.
  if (!status) return std::unexpected(std::move(status).error());
  return action;
}

namespace {

using fw::utf8::utf16_length;

DataError invalid_request(std::string message) {
  return DataError(std::string(error_codes::kInvalidRequest), std::move(message));
}

// The words of a text (split at runs of the trim set) joined with single spaces.
std::string compact_words(std::string_view s) {
  std::string out;
  bool pending = false;
  for (size_t i = 0; i < s.size();) {
    auto d = fw::utf8::decode(s, i);
    if (text::is_trim_char(d.cp)) {
      // A blank run is only remembered here; its space is written when the next word starts.
      // Leading blanks leave pending false because out is still empty, and trailing ones are never
      // written: "  a \n b " gives "a b".
      pending = !out.empty();
    } else {
      if (pending) out += ' ';
      pending = false;
      out.append(s.substr(i, d.len));
    }
    i += d.len;
  }
  return out;
}

// ---- inspectOcrChapter ------------------------------------------------------------------

Result<json::Value> inspect_ocr_chapter(InspectOcrChapter in) {
  TRY(check_text_size(in.text));
  std::string text = normalize_text(in.text);
  uint64_t words = markdown::count_words(text);
  // One private-use character or one U+FFFD, the mark left by undecodable bytes, is enough to
  // refuse the text, however many words it has. The checks run on the normalized text, which is
  // also the text returned.
  bool refused = words < kOcrMinWords || private_use_count(text) > 0 || text.find("\xEF\xBF\xBD") != std::string::npos;
  if (refused) return fail("browser_capture_ocr_quality_low");

  std::string escaped;
  escaped.reserve(text.size());
  // Recognized text is plain, so markup characters must be escaped before it is wrapped in tags,
  // or "a<b" would be read as the start of an element. Each source character is handled once, so
  // the "&" of an added "&lt;" is not escaped again.
  for (char c : text) {
    if (c == '&') escaped += "&amp;";
    else if (c == '<') escaped += "&lt;";
    else if (c == '>') escaped += "&gt;";
    else escaped += c;
  }
  std::string html;
  size_t start = 0;
  // Each "\n\n" closes one paragraph, and the part after the last one gets its own: "A\n\nB"
  // becomes "<p>A</p><p>B</p>". Single line breaks stay inside their paragraph.
  for (;;) {
    size_t at = escaped.find("\n\n", start);
    html += "<p>";
    html.append(escaped, start, at == std::string::npos ? std::string::npos : at - start);
    html += "</p>";
    if (at == std::string::npos) break;
    start = at + 2;
  }
  std::string md = TRY(html_markdown::html_to_markdown(html));

  json::Object o;
  o.insert("title", json::Value(std::move(in.title)));
  // Copied rather than moved, because the content sample below still reads text.
  o.insert("text", json::Value(text));
  o.insert("markdown", json::Value(std::move(md)));
  o.insert("extractor", json::Value("ocr"));
  o.insert("textUnitCount", json::Value(words));
  o.insert("confidence", json::Value(words >= kHighConfidenceMinWords ? "high" : "medium"));
  o.insert("contentSample", json::Value(text::truncate_utf16(text, kContentSampleUtf16)));
  return json::Value(std::move(o));
}

// ---- importHtml ---------------------------------------------------------------------------

Result<json::Value> import_html(const ImportHtml& in) {
  if (utf16_length(in.html) > kImportHtmlMaxUtf16) return fail("document_output_too_large");
  std::string converted = TRY(html_markdown::html_to_markdown(in.html));
  std::string md(text::trim(converted));
  std::string plain = TRY(html_markdown::html_to_plain_text(in.html));
  std::string compact = compact_words(plain);
  uint64_t words = markdown::count_words(compact);
  // Both tests are needed: a page holding just an image can yield Markdown that is not empty and
  // still have no words.
  if (md.empty() || words == 0) return fail("extract_failed");
  json::Object o;
  o.insert("markdown", json::Value(std::move(md)));
  o.insert("textUnitCount", json::Value(words));
  o.insert("confidence", json::Value(words >= kHighConfidenceMinWords     ? "high"
                                     : words >= kMediumConfidenceMinWords ? "medium"
                                                                          : "low"));
  o.insert("contentSample", json::Value(text::truncate_utf16(compact, kContentSampleUtf16)));
  return json::Value(std::move(o));
}

// ---- browserMarkdown ----------------------------------------------------------------------

void set_attribute(html::Node& e, std::string_view name, std::string value) {
  for (html::Attribute& a : e.attributes)
    if (a.name == name) {
      a.value = std::move(value);
      return;
    }
}

void remove_attribute(html::Node& e, std::string_view name) {
  std::erase_if(e.attributes, [&](const html::Attribute& a) { return a.name == name; });
}

// Prunes the parsed page, makes its links absolute, then converts the serialized body. The pruning
// and link steps apply to both scopes, since each conversion below starts from the same body_html.
Result<std::string> page_markdown(const BrowserText& in, const web_url::Url& page_url) {
  html::Document page = TRY(html::parse_document(in.html));
  web_url::Url base = page_url;
  // Must run before the removal below, which detaches head, where a base element normally sits.
  // The selector matches only elements that have an href, so the attribute pointer is not null. A
  // base that does not parse leaves the page address in force.
  if (html::Node* base_el = html::select_first(page.root(), WEB_SOURCE_SELECTOR("base[href]"))) {
    if (auto resolved = web_url::parse(*base_el->attribute("href"), &page_url)) base = std::move(*resolved);
  }
  for (html::Node* e : select_all(page, nullptr,
                                  WEB_SOURCE_SELECTOR(R"(head,script,style,noscript,template,iframe,object,embed,input,textarea,select,[hidden],[aria-hidden="true"])")))
    html::Document::detach(e);
  for (html::Node* e : select_all(page, nullptr, WEB_SOURCE_SELECTOR("[href],[src]"))) {
    for (std::string_view name : {std::string_view("href"), std::string_view("src")}) {
      const std::string* value = e->attribute(name);
      if (value == nullptr) continue;
      // Links are resolved first and judged afterwards, because a relative one cannot be judged
      // alone: with a base path of /x/y, "a.png" becomes /x/a.png. An attribute that does not
      // resolve, or that parse_web_url turns down, is removed while its element and text stay.
      auto resolved = web_url::parse(*value, &base);
      std::optional<web_url::Url> accepted;
      if (resolved) accepted = parse_web_url(resolved->href());
      if (!accepted) remove_attribute(*e, name);
      else set_attribute(*e, name, resolved->href());
    }
  }
  for (html::Node* e : select_all(page, nullptr, WEB_SOURCE_SELECTOR("span[data-mention-section][data-mention-id]")))
    unwrap_element(e);
  html::Node* body = html::select_first(page.root(), WEB_SOURCE_SELECTOR("body"));
  if (body == nullptr) return fail("browser_command_failed");
  std::string body_html = html::serialize(*body, false);

  // A selection is taken as the user's own choice of content and converted whole. For a page,
  // extraction is tried first, and the whole body is used when it finds nothing or reports low
  // confidence.
  if (in.scope == CaptureScope::Selection) return html_markdown::html_to_markdown(body_html);
  json::Value record = TRY(capture_page(body_html));
  const json::Value* extracted = record.get("extracted");
  if (extracted == nullptr || extracted->is_null()) return html_markdown::html_to_markdown(body_html);
  const json::Value* confidence = extracted->get("confidence");
  if (confidence != nullptr && confidence->is_string() && *confidence->as_string() == "low")
    return html_markdown::html_to_markdown(body_html);
  const json::Value* md = extracted->get("markdown");
  // A missing Markdown member gives an empty string here, which browser_markdown then refuses as
  // blank.
  return md != nullptr && md->is_string() ? *md->as_string() : std::string();
}

Result<json::Value> browser_markdown(const BrowserText& in) {
  if (utf16_length(in.html) > kBrowserHtmlMaxUtf16) return fail("document_text_too_large");
  for (const std::string* label : {&in.title, &in.source_label, &in.time_label, &in.collected_at_text})
    if (utf16_length(*label) > kBrowserLabelMaxUtf16) return fail("document_text_too_large");
  auto page_url = parse_web_url(in.url);
  if (!page_url) return fail("browser_command_failed");
  std::string md = TRY(page_markdown(in, *page_url));
  if (text::trim(md).empty()) return fail("browser_command_failed");

  // A blank title falls back to the address, so the link always has visible text. The escape keeps
  // brackets in a title from ending the link text early.
  std::string heading = escape_markdown_text(text::trim(in.title).empty() ? in.url : in.title);
  std::string doc = "> " + in.source_label + ": [" + heading + "](<" + percent_encode_unsafe(in.url) + ">) \xC2\xB7 " +
                    in.time_label + ": " + in.collected_at_text + "\n\n" + md + "\n";
  return json::Value(std::move(doc));
}

// ---- formatMarkdown and convertMarkdown ----------------------------------------------------

Result<json::Value> format_markdown(const FormatMarkdown& in) {
  // Either input will do here and both may be given, unlike convert_markdown, which wants exactly
  // one.
  if (!in.markdown && !in.html) return std::unexpected(invalid_request("markdown or html is required"));
  std::string md = TRY(html_markdown::content_to_markdown(in.markdown, in.html));
  TRY(cancel::check_canceled());
  return markdown_format::format_markdown_document(md, in.markdown.has_value());
}

Result<json::Value> convert_markdown(const ConvertMarkdown& in) {
  // Equal flags mean both or neither were given, so one comparison refuses both cases. Past this
  // point the loop may dereference whichever is set.
  if (in.markdown.has_value() == in.html.has_value())
    return std::unexpected(invalid_request("exactly one of markdown and html is required"));
  json::Array texts;
  // Results keep the order and number of the inputs. The first text that fails, or a cancellation,
  // ends the call and drops the texts already converted.
  for (const std::string& t : in.markdown ? *in.markdown : *in.html) {
    TRY(cancel::check_canceled());
    if (in.markdown) {
      texts.push_back(json::Value(TRY(markdown::render_html(t))));
    } else {
      std::string md = TRY(html_markdown::html_to_markdown(t));
      texts.push_back(json::Value(std::string(text::trim(md))));
    }
  }
  json::Object o;
  o.insert("texts", json::Value(std::move(texts)));
  return json::Value(std::move(o));
}

// ---- matchCleaningRules -------------------------------------------------------------------

// RE2 reads \d, \s and \w as ASCII classes; cleaning rules run over text in any script
// (a full-width space must be white space), so the Perl classes are spelled out with their
// Unicode properties first. Negated classes inside brackets (rare) keep RE2's meaning.
std::string unicode_perl_classes(std::string_view pattern) {
  static constexpr std::string_view kSpace = "\\t\\n\\x0B\\f\\r\\x{85}\\p{Z}";
  static constexpr std::string_view kWord = "\\p{L}\\p{M}\\p{Nd}\\p{Pc}";
  std::string out;
  bool in_class = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    // An escape is consumed as a pair, so in an escaped backslash followed by "d" the "d" stays a
    // plain letter. Escapes not listed in the switch, such as "\p" or "\z", pass through
    // unchanged.
    if (c == '\\' && i + 1 < pattern.size()) {
      char e = pattern[++i];
      if (e == 'Q') {  // quoted text runs to \E unchanged
        size_t end = pattern.find("\\E", i + 1);
        size_t stop = end == std::string_view::npos ? pattern.size() : end + 2;
        out += '\\';
        out.append(pattern.substr(i, stop - i));
        i = stop - 1;
        continue;
      }
      switch (e) {
        case 'd': out += "\\p{Nd}"; break;
        case 'D': out += "\\P{Nd}"; break;
        case 's': out += in_class ? std::string(kSpace) : "[" + std::string(kSpace) + "]"; break;
        case 'w': out += in_class ? std::string(kWord) : "[" + std::string(kWord) + "]"; break;
        case 'S':
          if (in_class) out += "\\S";
          else out += "[^" + std::string(kSpace) + "]";
          break;
        case 'W':
          if (in_class) out += "\\W";
          else out += "[^" + std::string(kWord) + "]";
          break;
        default:
          out += '\\';
          out += e;
      }
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out += c;
      // A "]" right after "[" or "[^" is a literal member.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
      continue;
    }
    // A named class such as "[:alpha:]" is copied whole; otherwise its "]" would be taken for the
    // end of the enclosing brackets and a later "\s" would be expanded in the wrong form.
    if (in_class && c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
      size_t end = pattern.find(":]", i + 2);
      if (end != std::string_view::npos) {
        out.append(pattern.substr(i, end + 2 - i));
        i = end + 1;
        continue;
      }
    }
    if (in_class && c == ']') in_class = false;
    out += c;
  }
  return out;
}

// Returns null for a pattern RE2 cannot compile, including one whose program does not fit the
// memory limit.
std::unique_ptr<RE2> compile_rule(const std::string& raw) {
  std::string pattern = unicode_perl_classes(raw);
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kCleaningRegexSizeLimit);
  auto re = std::make_unique<RE2>(pattern, options);
  if (!re->ok()) return nullptr;
  return re;
}

// One rule's result: null when its pattern is unusable, else the positions of the texts
// it matches whole.
Result<json::Value> rule_result(const CleaningRule& rule) {
  std::unique_ptr<RE2> anchored;
  // The pattern must compile alone before it is wrapped: "a)|(b" is invalid by itself but would
  // become valid, with another meaning, inside the added group. The group in turn keeps both
  // anchors on every alternative, as "\Aa|b\z" would accept "ax". The length limit is tested
  // before any compiling.
  if (rule.pattern.size() <= kCleaningMaxPatternBytes && compile_rule(rule.pattern) != nullptr)
    anchored = compile_rule("\\A(?:" + rule.pattern + ")\\z");
  if (anchored == nullptr) return json::Value(nullptr);
  json::Array matches;
  for (size_t i = 0; i < rule.texts.size(); ++i) {
    TRY(cancel::check_canceled());
    // The anchors make this a whole-text match. For "\d+" on "12", "a1" and "7" the result is [0,
    // 2]; no match gives an empty array, distinct from the null of an unusable pattern.
    if (RE2::PartialMatch(rule.texts[i], *anchored)) matches.emplace_back(static_cast<uint64_t>(i));
  }
  return json::Value(std::move(matches));
}

// Gives one result per rule in request order; an unusable pattern yields null in its place, so the
// other rules still run and positions stay aligned. The text limit is on bytes summed over all
// rules, so a text repeated in two rules counts twice.
Result<json::Value> match_cleaning_rules(const MatchCleaningRules& in) {
  if (in.rules.size() > kCleaningMaxRules)
    return std::unexpected(invalid_request("at most 24 cleaning rules are accepted"));
  size_t total = 0;
  for (const CleaningRule& rule : in.rules)
    for (const std::string& t : rule.texts) total += t.size();
  if (total > kCleaningMaxTextBytes)
    return std::unexpected(invalid_request("the texts of the cleaning rules are too large"));

  json::Array results;
  results.reserve(in.rules.size());
  for (const CleaningRule& rule : in.rules) {
    TRY(cancel::check_canceled());
    results.push_back(TRY(rule_result(rule)));
  }
  return json::Value(std::move(results));
}

// ---- importMarkdown -----------------------------------------------------------------------

DataError document_input_invalid_error() { return DataError("document_input_invalid"); }

// Wants an absolute path with no ".." segment and a last real segment ending in .md or .markdown,
// ASCII case ignored. "/a/b.MD" and "/a/b.md/." pass; "/a/../b.md" fails.
bool markdown_path_acceptable(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  std::string_view last;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view segment = path.substr(i, j - i);
    if (segment == "..") return false;
    if (!segment.empty() && segment != ".") last = segment;  // empty and "." segments are dropped
    i = j + 1;
  }
  if (last.empty()) return false;
  size_t dot = last.rfind('.');
  // A name that is nothing but an extension, such as "/.md", is refused along with names that have
  // no dot.
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext(last.substr(dot + 1));
  if (!fw::utf8::is_valid(ext)) return false;
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return ext == "md" || ext == "markdown";
}


Result<json::Value> import_markdown(const ImportMarkdown& in) {
  // A limit of zero is refused, not read as "no limit".
  if (in.max_input_bytes == 0 || in.max_output_characters == 0) return std::unexpected(document_input_invalid_error());
  if (!markdown_path_acceptable(in.file_path)) return std::unexpected(document_input_invalid_error());
  auto read = file_write::read_file_limited(in.file_path, in.max_input_bytes);
  if (!read) {
    // Only the size error is translated to this operation's own code; other read errors go back as
    // they came. An absent result below is reported as invalid input.
    if (read.error().error_code == file_write::kFileTooLarge) return fail("document_input_too_large");
    return std::unexpected(std::move(read).error());
  }
  if (!read->has_value()) return std::unexpected(document_input_invalid_error());
  const std::string& bytes = (*read)->bytes;
  // Checked before splitting and rendering, so those steps work on valid UTF-8 and the caller gets
  // an encoding error instead of a parse error.
  if (!fw::utf8::is_valid(bytes))
    return std::unexpected(DataError::from_utf8_error("document_encoding_invalid", utf8_error_text(bytes)));
  // The front matter values are not used, but a malformed block still fails the import, and a
  // valid one stays out of the rendered HTML.
  markdown::FrontMatterSplit split = TRY(markdown::split_front_matter(bytes));
  std::string html = TRY(markdown::render_html(split.body));
  // The limit counts UTF-16 units of the HTML, not bytes or code points: a character outside the
  // basic plane counts as two, and tags count as well.
  if (utf16_length(html) > in.max_output_characters) return fail("document_output_too_large");
  json::Object o;
  o.insert("html", json::Value(std::move(html)));
  o.insert("warnings", json::Value(json::Array{}));
  return json::Value(std::move(o));
}

}  // namespace

// Takes the action by value so that inspect_ocr_chapter can move the title out of it; the other
// operations only read their request. The final branch serves ImportMarkdown, so a new request
// type needs its own branch before it.
Result<json::Value> run_format_action(FormatAction action) {
  return std::visit(
      [](auto&& in) -> Result<json::Value> {
        using T = std::decay_t<decltype(in)>;
        if constexpr (std::is_same_v<T, InspectChapter>) return capture_page(in.html);
        else if constexpr (std::is_same_v<T, InspectOcrChapter>) return inspect_ocr_chapter(std::move(in));
        else if constexpr (std::is_same_v<T, ImportHtml>) return import_html(in);
        else if constexpr (std::is_same_v<T, BrowserText>) return browser_markdown(in);
        else if constexpr (std::is_same_v<T, FormatMarkdown>) return format_markdown(in);
        else if constexpr (std::is_same_v<T, ConvertMarkdown>) return convert_markdown(in);
        else if constexpr (std::is_same_v<T, MatchCleaningRules>) return match_cleaning_rules(in);
        else return import_markdown(in);
      },
      std::move(action.value));
}

}  // namespace data::web_source
