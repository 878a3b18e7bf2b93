// Splitting a document text into front matter and body, and parsing it into title, body
// and fields. Both patterns are compiled once; RE2 keeps the title search linear while
// giving the lazy title and greedy trailing blanks their leftmost-first meaning.
#include "formats/document_file.h"

#include <re2/re2.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include "json/reader.h"
#include "formats/document_fields.h"
#include "formats/text.h"
#include "base/utf8.h"
#include "base/shared_names.h"

namespace data::markdown {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

RE2::Options pattern_options() {
  RE2::Options o;
  o.set_max_mem(8 << 20);
  o.set_log_errors(false);
  return o;
}

const RE2& closing_fence_pattern() {
  static const RE2 re(R"((?m)^---[\t ]*\r?$)", pattern_options());
  return re;
}

// "#", blanks (line breaks included), the title (lazy, up to a line end), trailing blanks.
// Both blank classes are the trim set.
const RE2& title_pattern() {
  static const RE2 re(
      "(?m)^#[\\t\\n\\x0b\\x0c\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}"
      "\\x{205f}\\x{3000}\\x{feff}]+([^\\n\\r\\x{2028}\\x{2029}]+?)[\\t\\n\\x0b\\x0c\\r "
      "\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}"
      "\\x{feff}]*$",
      pattern_options());
  return re;
}

std::string_view drop_bom(std::string_view text) {
  if (text.size() >= 3 && text.starts_with(kBom)) text.remove_prefix(3);
  return text;
}

bool has_front_matter_block(std::string_view rest) {
  return rest.size() >= 3 && rest.starts_with("---") && !(rest.size() > 3 && rest[3] == '-') &&
         rest.find('\n') != std::string_view::npos;
}

// True when every line is blank or a comment once trimmed.
bool only_blank_or_comment_lines(std::string_view fm) {
  size_t start = 0;
  for (;;) {
    size_t nl = fm.find('\n', start);
    std::string_view line = text::trim(fm.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (!line.empty() && line.front() != '#') return false;
    if (nl == std::string_view::npos) return true;
    start = nl + 1;
  }
}

}  // namespace

yaml::YamlValue json_to_yaml_value(const json::Value& value) {
  switch (value.type()) {
    case json::Type::Null: return yaml::YamlValue::null();
    case json::Type::Bool: return yaml::YamlValue::boolean(*value.as_bool());
    case json::Type::Number: return yaml::YamlValue::number(*value.as_f64());
    case json::Type::String: return yaml::YamlValue::text(*value.as_string());
    case json::Type::Array: {
      yaml::Sequence items;
      for (const json::Value& item : *value.as_array()) items.push_back(json_to_yaml_value(item));
      return yaml::YamlValue::sequence(std::move(items));
    }
    case json::Type::Object: {
      yaml::Mapping entries;
      for (const auto& member : *value.as_object()) {
        entries.push_back(yaml::MappingEntry{member.key, json_to_yaml_value(member.value)});
      }
      return yaml::YamlValue::mapping(std::move(entries));
    }
  }
  return yaml::YamlValue::null();
}

namespace {

// The front matter values of the texts parsed last: the value of a front matter text depends
// on the text alone, and a listing reads the same documents again and again. Small texts only,
// and a bounded number and size of them (all are dropped when a bound is reached).
class ParsedFrontMatter {
 public:
  Result<yaml::YamlValue> parse(std::string_view text) {
    if (text.size() > kMaxText) return yaml::parse_front_matter_yaml(text);
    {
      std::lock_guard lock(mutex_);
      if (auto at = kept_.find(text); at != kept_.end()) return at->second;
    }
    yaml::YamlValue value = TRY(yaml::parse_front_matter_yaml(text));
    std::lock_guard lock(mutex_);
    if (kept_.size() >= kMaxKept || kept_bytes_ + text.size() > kMaxKeptBytes) {
      kept_.clear();
      kept_bytes_ = 0;
    }
    if (kept_.emplace(std::string(text), value).second) kept_bytes_ += text.size();
    return value;
  }

 private:
  static constexpr size_t kMaxText = 4096;
  static constexpr size_t kMaxKept = 8192;
  static constexpr size_t kMaxKeptBytes = 2 << 20;  // of texts; their values are of like size
  size_t kept_bytes_ = 0;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::mutex mutex_;
  std::unordered_map<std::string, yaml::YamlValue, Hash, std::equal_to<>> kept_;
};

Result<yaml::YamlValue> parse_front_matter_text(std::string_view text) {
  static ParsedFrontMatter kept;
  return kept.parse(text);
}

}  // namespace

Result<FrontMatterSplit> split_front_matter(std::string_view text) {
  FrontMatterView view = TRY(split_front_matter_view(text));
  return FrontMatterSplit{std::move(view.front_matter), std::string(view.body)};
}

Result<FrontMatterView> split_front_matter_view(std::string_view text) {
  const std::string_view rest = drop_bom(text);
  if (!has_front_matter_block(rest)) {
    return FrontMatterView{yaml::YamlValue::mapping({}), rest};
  }
  const size_t first_nl = rest.find('\n');
  std::string_view tail = rest.substr(3, first_nl - 3);
  if (tail.ends_with('\r')) tail.remove_suffix(1);
  const std::string_view word = text::trim(tail);
  bool is_json = false;
  size_t search_from = 3;
  if (word == "json") {
    is_json = true;
    search_from = 3 + tail.size();
  } else if (word == "yml" || word == "yaml") {
    search_from = 3 + tail.size();
  } else if (!word.empty()) {
    return fail(std::string(yaml::kFrontMatterInvalid));
  } else {
    // Only blanks follow the fence: they are skipped, so a tab reads like a space (YAML
    // would refuse a tab at the start of the front matter).
    search_from = 3 + tail.size();
  }

  re2::StringPiece match;
  if (!closing_fence_pattern().Match(re2::StringPiece(rest.data(), rest.size()), search_from,
                                     rest.size(), RE2::UNANCHORED, &match, 1)) {
    return fail(std::string(yaml::kFrontMatterInvalid));
  }
  const size_t match_start = static_cast<size_t>(match.data() - rest.data());
  const size_t match_end = match_start + match.size();
  const std::string_view fm_text = rest.substr(search_from, match_start - search_from);
  std::string_view body = rest.substr(match_end);
  if (body.starts_with('\r')) body.remove_prefix(1);
  if (body.starts_with('\n')) body.remove_prefix(1);

  FrontMatterView out{yaml::YamlValue::mapping({}), body};
  if (only_blank_or_comment_lines(fm_text)) return out;
  if (is_json) {
    auto parsed = json::parse(fm_text);
    if (!parsed) {
      return std::unexpected(DataError::from_json_error(yaml::kFrontMatterInvalid, parsed.error()));
    }
    out.front_matter = json_to_yaml_value(*parsed);
  } else {
    out.front_matter = TRY(parse_front_matter_text(fm_text));
  }
  return out;
}

std::optional<TitleHeading> find_title_heading(std::string_view body) {
  re2::StringPiece m[2];
  if (!title_pattern().Match(re2::StringPiece(body.data(), body.size()), 0, body.size(),
                             RE2::UNANCHORED, m, 2)) {
    return std::nullopt;
  }
  TitleHeading h;
  h.title = std::string(text::trim(std::string_view(m[1].data(), m[1].size())));
  const size_t after = static_cast<size_t>(m[0].data() - body.data()) + m[0].size();
  // Blank lines between the heading and the text go; the first text line keeps its indent.
  size_t i = after;
  size_t last_nl = std::string_view::npos;
  while (i < body.size()) {
    utf8::Decoded d = utf8::decode(body, i);
    if (!text::is_trim_char(d.cp)) break;
    if (d.cp == '\n') last_nl = i;
    i += d.len;
  }
  h.body_start = last_nl == std::string_view::npos ? after : last_nl + 1;
  return h;
}

std::string display_title(std::string_view raw_title, const json::Value* number) {
  std::string_view title = text::trim(raw_title);
  if (number != nullptr && number->is_string()) {
    if (auto rest = strip_marker_prefix(title, *number->as_string())) title = text::trim(*rest);
  }
  if (title.empty()) return "Untitled";
  return std::string(title);
}

ParsedDocument parse_split_document(FrontMatterView split, yaml::YamlValue* front_matter) {
  ParsedDocument doc;
  doc.fields = normalize_document_fields(split.front_matter);
  if (front_matter != nullptr) *front_matter = std::move(split.front_matter);
  auto heading = find_title_heading(split.body);
  if (!heading) {
    doc.title = "Untitled";
    doc.body = std::string(split.body);
    return doc;
  }
  doc.title = display_title(heading->title, doc.fields.get("number"));
  // Only the body after the heading is copied out of the text.
  doc.body = std::string(split.body.substr(heading->body_start));
  return doc;
}

Result<ParsedDocument> parse_document(std::string_view text, yaml::YamlValue& front_matter) {
  return parse_split_document(TRY(split_front_matter_view(text)), &front_matter);
}

Result<ParsedDocument> parse_document(std::string_view text) {
  return parse_split_document(TRY(split_front_matter_view(text)), nullptr);
}

Result<ParsedDocument> parse_document_fields(std::string_view text) {
  ParsedDocument doc = TRY(parse_document(text));
  doc.body = std::string(text::trim(doc.body));
  return doc;
}

}  // namespace data::markdown
