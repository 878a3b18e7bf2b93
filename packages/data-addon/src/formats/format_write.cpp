// Line-by-line document rewriting. The fence, key-line and heading patterns are plain
// line shapes, matched by hand here; each rewrite is checked by reading the new text back
// with the document reader, so a change that the reader would see differently (a value
// with a line break, a key hidden in a flow mapping or a merge) is never returned.
#include "formats/format_write.h"

#include <algorithm>

#include "formats/document_file.h"
#include "formats/text.h"
#include "formats/yaml.h"

namespace data::format_write {

namespace {

// Edits a document as lines of text and then proves the edit by reading it.
// split_front_matter_layout cuts the text into owned pieces, the render functions change single
// pieces, and join_front_matter_layout puts them together again. render_document first makes sure
// the id is there, through render_front_matter if needed, then applies the patch and the title to
// one layout. The new text is handed out after the reader has found the wanted values and the
// untouched ones equal; otherwise the result is an empty optional.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// "^---[ \t]*(?:\r?\n)?$" over one line with its line end.
bool is_fence_line(std::string_view line) {
  if (!line.starts_with("---")) return false;
  size_t i = 3;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  // What follows the blanks must be a line end or nothing, so "--- \r\n" is a fence, while "----"
  // leaves "-" and "--- yaml" leaves "yaml", and neither is one.
  std::string_view end = line.substr(i);
  return end.empty() || end == "\n" || end == "\r\n";
}

bool id_equals(const yaml::YamlValue& fm, std::string_view id) {
  const yaml::YamlValue* v = fm.get("id");
  // The id has to be held as text; a value for which as_text gives null does not match, whatever
  // it looks like when printed.
  return v != nullptr && v->as_text() != nullptr && *v->as_text() == id;
}

// "(?m)^#[ \t]+[^\r\n]+": the first such line of s, as (start, length) up to its line end.
std::optional<std::pair<size_t, size_t>> find_heading_line(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    size_t line_end = nl == std::string_view::npos ? s.size() : nl;
    std::string_view line = s.substr(start, line_end - start);
    if (line.starts_with('#')) {
      size_t cut = line.find('\r');
      // The line starts with '#', so a '\r' is found at 1 or later and cut - 1 cannot wrap.
      // Leaving the '\r' out keeps a CRLF line end intact when the heading is replaced.
      std::string_view seg = line.substr(1, cut == std::string_view::npos ? std::string_view::npos : cut - 1);
      // For "## Part" the first character is '#', not a blank, so deeper headings are passed over.
      // The size test refuses "# " with nothing after its one blank.
      if (seg.size() >= 2 && (seg[0] == ' ' || seg[0] == '\t')) {
        // The added 1 counts the '#' itself: "# A\r\n" has the segment " A" and gives length 3.
        return std::make_pair(start, seg.size() + 1);
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return std::nullopt;
}

// The title a heading written from `title` reads back as, compared like with like: the
// reader removes the chapter-number label, so the label is removed from the wanted title
// in the same way before comparing.
std::string expected_title(std::string_view title, const json::Value* number) {
  // The label is stripped just when the number is a string and strip_marker_prefix finds it; in
  // the other cases the title comes back unchanged, not even trimmed.
  if (number != nullptr && number->is_string()) {
    if (auto rest = strip_marker_prefix(text::trim(title), *number->as_string())) {
      return std::string(text::trim(*rest));
    }
  }
  return std::string(title);
}

}  // namespace

DataError document_fields_invalid_error() { return DataError(std::string(kDocumentFieldsInvalid)); }

std::optional<FrontMatterLayout> split_front_matter_layout(std::string_view text) {
  FrontMatterLayout layout;
  if (text.size() >= 3 && text.starts_with(kBom)) {
    layout.bom = std::string(kBom);
    text.remove_prefix(3);
  }
  // Lines are cut up to the closing fence only: what follows it is kept whole, as one piece.
  auto line_at = [&](size_t start) {
    // The piece includes its '\n', and a last line without one runs to the end of the text. This
    // is what lets the pieces be joined again without loss.
    size_t nl = text.find('\n', start);
    return text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl + 1 - start);
  };
  const std::string_view opening = line_at(0);
  // A text that consists of the opening line alone has no room for a closing fence and gives no
  // layout.
  if (opening.empty() || opening.size() == text.size() || !is_fence_line(opening) || !opening.ends_with('\n'))
    return std::nullopt;
  size_t at = opening.size();
  std::vector<std::string_view> lines;
  for (;;) {
    // The end was reached with no closing fence. Below the end line_at returns at least one
    // character, so the position advances on each pass and the loop ends.
    if (at == text.size()) return std::nullopt;
    std::string_view line = line_at(at);
    if (is_fence_line(line)) break;
    lines.push_back(line);
    at += line.size();
  }
  const std::string_view closing = line_at(at);
  // The opening fence decides the line end for lines added later; lines already there keep their
  // own, even in a text that mixes both.
  layout.newline = opening.ends_with("\r\n") ? "\r\n" : "\n";
  layout.opening_fence = std::string(opening);
  // The views are copied into strings, so the layout can be edited and does not depend on the text
  // it came from.
  layout.lines.assign(lines.begin(), lines.end());
  layout.closing_fence = std::string(closing);
  layout.rest = std::string(text.substr(at + closing.size()));
  return layout;
}

std::string join_front_matter_layout(const FrontMatterLayout& layout) {
  // newline is left out on purpose: it is a setting for new lines, not a piece of the text.
  std::string out = layout.bom + layout.opening_fence;
  for (const std::string& line : layout.lines) out += line;
  out += layout.closing_fence;
  out += layout.rest;
  return out;
}

bool key_line_matches(std::string_view line, std::string_view key) {
  auto colon_follows = [&](size_t at) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    return at < line.size() && line[at] == ':';
  };
  // For the key "id", the lines "id: a" and "id : a" match, but "ids: a" does not, since an 's'
  // stands where blanks or the colon must follow.
  if (line.starts_with(key) && colon_follows(key.size())) return true;
  for (char q : {'\'', '"'}) {
    // The size test comes first because the closing quote is looked up at key.size() + 1. For "id"
    // the line needs at least 4 characters, and the colon is searched from index 4.
    if (line.size() >= key.size() + 2 && line[0] == q && line.substr(1, key.size()) == key &&
        line[key.size() + 1] == q && colon_follows(key.size() + 2)) {
      return true;
    }
  }
  return false;
}

// The index must be that of an existing line. With empty new_lines the whole block disappears,
// which is how render_document removes a key.
void replace_key_block(FrontMatterLayout& layout, size_t i, std::vector<std::string> new_lines) {
  size_t end = i + 1;
  // A blank line or a line starting in column 0 ends the block, so later lines may remain that
  // belonged to the old value. The callers rely on reading the text back to notice when that
  // changes the document.
  while (end < layout.lines.size() && !layout.lines[end].empty() &&
         (layout.lines[end][0] == ' ' || layout.lines[end][0] == '\t')) {
    ++end;
  }
  auto first = layout.lines.begin() + static_cast<ptrdiff_t>(i);
  layout.lines.erase(first, layout.lines.begin() + static_cast<ptrdiff_t>(end));
  // Erasing invalidates iterators from that point on, so the insert position is computed anew from
  // i.
  layout.lines.insert(layout.lines.begin() + static_cast<ptrdiff_t>(i),
                      std::make_move_iterator(new_lines.begin()),
                      std::make_move_iterator(new_lines.end()));
}

// Lets two mappings be compared apart from keys that were meant to change. Entries deeper down are
// kept even if they have one of the names.
yaml::YamlValue value_without_keys(const yaml::YamlValue& value, const std::vector<std::string>& keys) {
  const yaml::Mapping* m = value.as_mapping();
  if (m == nullptr) return value;
  yaml::Mapping out;
  for (const yaml::MappingEntry& e : *m) {
    if (std::find(keys.begin(), keys.end(), e.key) == keys.end()) out.push_back(e);
  }
  return yaml::YamlValue::mapping(std::move(out));
}

yaml::YamlValue value_without_id(const yaml::YamlValue& value) {
  return value_without_keys(value, {"id"});
}

yaml::YamlValue mapping_get(const yaml::YamlValue& value, std::string_view key) {
  const yaml::YamlValue* v = value.get(key);
  // An absent key and a key holding null give the same answer, so a removed key satisfies a patch
  // that asked for null.
  return v != nullptr ? *v : yaml::YamlValue::null();
}

std::optional<std::string> render_front_matter(std::string_view text, std::string_view id) {
  std::string new_text;
  if (auto layout = split_front_matter_layout(text)) {
    // The scalar must read back as text, or id_equals refuses the result further down.
    std::string id_line = "id: " + yaml::string_scalar_text(id) + layout->newline;
    auto found = std::find_if(layout->lines.begin(), layout->lines.end(),
                              [](const std::string& line) { return key_line_matches(line, "id"); });
    if (found != layout->lines.end()) {
      replace_key_block(*layout, static_cast<size_t>(found - layout->lines.begin()), {id_line});
    } else {
      // A new id becomes the first line of the block; an existing one is replaced where it stands.
      layout->lines.insert(layout->lines.begin(), id_line);
    }
    new_text = join_front_matter_layout(*layout);
  } else {
    std::string_view bom;
    std::string_view after = text;
    if (text.size() >= 3 && text.starts_with(kBom)) {
      bom = kBom;
      after.remove_prefix(3);
    }
    // With no fence to copy from, one "\r\n" anywhere in the text selects CRLF for the new block.
    // The byte-order mark is kept ahead of the new fence, since it must stay at the very start.
    const std::string nl = after.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    new_text = std::string(bom) + "---" + nl + "id: " + yaml::string_scalar_text(id) + nl + "---";
    // An empty text gets no trailing line end it did not have.
    if (!after.empty()) new_text += nl + nl + std::string(after);
  }

  auto old_split = markdown::split_front_matter(text);
  auto new_split = markdown::split_front_matter(new_text);
  // A reading error ends here as an empty optional, whereas render_document passes the first
  // reading's error on to its caller.
  if (!old_split || !new_split) return std::nullopt;
  // Adding a block also adds a blank line below it, which may be read as part of the body. When
  // the old front matter was an empty mapping, "Hello" may therefore come back as "\nHello" or
  // "\r\nHello"; with other front matter the body has to be identical.
  const bool old_empty = old_split->front_matter.as_mapping() != nullptr &&
                         old_split->front_matter.as_mapping()->empty();
  const bool body_kept =
      new_split->body == old_split->body ||
      (old_empty && (new_split->body == "\n" + old_split->body ||
                     new_split->body == "\r\n" + old_split->body));
  if (!body_kept) return std::nullopt;
  if (new_split->front_matter.as_mapping() == nullptr || !id_equals(new_split->front_matter, id)) {
    return std::nullopt;
  }
  // Setting the id must leave the other values as they were, which catches lines that changed
  // meaning through the edit.
  if (!(value_without_id(old_split->front_matter) == value_without_id(new_split->front_matter))) {
    return std::nullopt;
  }
  return new_text;
}

Result<std::optional<std::string>> render_document(std::string_view text, std::string_view id,
                                                   std::optional<std::string_view> title,
                                                   const json::Value* patch, markdown::ParsedDocument* read_back) {
  markdown::FrontMatterView first = TRY(markdown::split_front_matter_view(text));
  // The text with its id set; a text that carries the id already is its own first reading.
  std::optional<std::string> with_id;
  std::optional<markdown::FrontMatterView> with_id_split;
  // When the id already matches, its line is not rewritten, so its quoting and place survive and
  // the first reading serves again below.
  if (first.front_matter.as_mapping() == nullptr || !id_equals(first.front_matter, id)) {
    with_id = render_front_matter(text, id);
    if (!with_id) return std::nullopt;
  }
  // This is a view into with_id or into the caller's text, so with_id must stay alive and
  // unchanged while it is in use.
  const std::string_view current = with_id ? std::string_view(*with_id) : text;

  // The reader may accept front matter that has no plain fence lines; such a text cannot be edited
  // by line and yields nothing.
  auto layout = split_front_matter_layout(current);
  if (!layout) return std::nullopt;
  if (with_id) with_id_split = TRY(markdown::split_front_matter_view(current));
  const markdown::FrontMatterView& f1_split = with_id ? *with_id_split : first;
  const yaml::YamlValue& f1 = f1_split.front_matter;

  // Field patch, entry by entry in the patch's order.
  std::vector<std::string> patch_keys;
  // Runs parallel to patch_keys: index i in both belongs to the same patch entry.
  std::vector<yaml::YamlValue> expected_values;
  // A missing patch, or one that is not an object, means no field changes and is not an error.
  const json::Object* entries = patch != nullptr ? patch->as_object() : nullptr;
  if (entries != nullptr) {
    for (const auto& member : *entries) {
      const std::string& key = member.key;
      const json::Value& v = member.value;
      yaml::YamlValue wanted;
      std::vector<std::string> new_lines;
      if (const std::string* s = v.as_string()) {
        wanted = yaml::YamlValue::text(*s);
        new_lines.push_back(key + ": " + yaml::single_quoted(*s) + layout->newline);
      } else if (v.is_integer() && v.as_i64()) {
        // The expected value is a double while the line below keeps all digits. Above 2^53 the
        // check is thus as fine as a double: 9007199254740993 is written in full but expected as
        // 9007199254740992.
        wanted = yaml::YamlValue::number(static_cast<double>(*v.as_i64()));
        new_lines.push_back(key + ": " + std::to_string(*v.as_i64()) + layout->newline);
      } else if (v.is_null()) {
        // new_lines stays empty here, so replacing the block amounts to deleting it.
        wanted = yaml::YamlValue::null();
      } else {
        // Booleans, arrays, objects and integers outside the signed 64-bit range are an error of
        // the request, kept apart from the empty optional that means the text could not be edited.
        return std::unexpected(document_fields_invalid_error());
      }
      // Recorded before the shortcut below, so entries that need no edit are verified at the end
      // as well.
      patch_keys.push_back(key);
      expected_values.push_back(wanted);

      const yaml::YamlValue* present = f1.get(key);
      // A value that is already right keeps its line, with its quoting and comments. A key that
      // already reads as null likewise keeps its line under a null patch.
      if ((present != nullptr && *present == wanted) || (present == nullptr && wanted.is_null())) {
        continue;
      }
      auto found = std::find_if(layout->lines.begin(), layout->lines.end(),
                                [&](const std::string& line) { return key_line_matches(line, key); });
      if (found == layout->lines.end()) {
        // Held in a form no line shows (a flow mapping, a merge): not ours to rewrite.
        if (present != nullptr) return std::nullopt;
        // New keys go just before the closing fence, in patch order. An absent key with a null
        // patch was skipped above, so there is a line to insert here.
        layout->lines.insert(layout->lines.end(), new_lines.begin(), new_lines.end());
      } else {
        replace_key_block(*layout, static_cast<size_t>(found - layout->lines.begin()),
                          std::move(new_lines));
      }
    }
  }

  // Title heading. A heading that already shows the title stays as written.
  if (title) {
    auto shown = markdown::find_title_heading(f1_split.body);
    if (!shown || shown->title != *title) {
      std::string heading = "# " + std::string(*title);
      if (auto line = find_heading_line(layout->rest)) {
        // The range stops before the line end, so the heading changes and its line end stays.
        layout->rest.replace(line->first, line->second, heading);
      } else if (!layout->rest.empty()) {
        // A body without such a heading gets one on top and a blank line after it: "Body" becomes
        // "# T\n\nBody" with LF line ends.
        layout->rest = heading + layout->newline + layout->newline + layout->rest;
      } else if (layout->closing_fence.ends_with('\n')) {
        layout->rest = heading + layout->newline;
      } else {
        // The text ended on the closing fence: the fence gets a line end so the heading
        // stands on its own line, and the text still ends without one.
        layout->closing_fence += layout->newline;
        layout->rest = heading;
      }
    }
  }

  std::string new_text = join_front_matter_layout(*layout);
  auto reread = markdown::split_front_matter_view(new_text);
  // The reader must find the closing fence where the layout has it; a differing body means that an
  // edit moved the boundary.
  if (!reread || reread->body != layout->rest) return std::nullopt;
  // Patched keys are left out on both sides, since they are expected to differ; all other values
  // must be equal to those before the patch.
  if (!(value_without_keys(f1, patch_keys) == value_without_keys(reread->front_matter, patch_keys))) {
    return std::nullopt;
  }
  for (size_t i = 0; i < patch_keys.size(); ++i) {
    // A key is written bare and its value on one line, so a key or text that YAML reads
    // differently in that form is refused here.
    if (!(mapping_get(reread->front_matter, patch_keys[i]) == expected_values[i])) return std::nullopt;
  }
  // The document as the reader takes it, from the reading just made.
  markdown::ParsedDocument parsed = markdown::parse_split_document(std::move(*reread));
  // The id is checked once more on the final document, because a patch with an "id" entry of its
  // own takes that key out of the comparison above.
  const json::Value* parsed_id = parsed.fields.get("id");
  if (parsed_id == nullptr || parsed_id->as_string() == nullptr || *parsed_id->as_string() != id) {
    return std::nullopt;
  }
  // The number comes from the document just read, so a number changed by the same patch is the one
  // whose label is removed from the wanted title.
  if (title && parsed.title != expected_title(*title, parsed.fields.get("number"))) {
    return std::nullopt;
  }
  // Written after the last check, so on an error or an empty result the caller's object is left
  // untouched.
  if (read_back != nullptr) *read_back = std::move(parsed);
  return std::optional<std::string>(std::move(new_text));
}

// Calls itself for items and mapping values, so its call depth follows the nesting of the value.
json::Value describe_yaml_value(const yaml::YamlValue& value) {
  json::Object o;
  switch (value.kind()) {
    case yaml::Kind::Null:
      o.insert("kind", json::Value("null"));
      break;
    case yaml::Kind::Boolean:
      o.insert("kind", json::Value("boolean"));
      o.insert("value", json::Value(*value.as_bool()));
      break;
    case yaml::Kind::Number:
      o.insert("kind", json::Value("number"));
      // The number goes through format_float instead of being stored as a raw double.
      o.insert("value", json::Value(yaml::format_float(*value.as_number())));
      break;
    case yaml::Kind::Text:
      o.insert("kind", json::Value("string"));
      o.insert("value", json::Value(*value.as_text()));
      break;
    case yaml::Kind::Timestamp:
      o.insert("kind", json::Value("date"));
      // Dates are given as the timestamp's ms count, an integer.
      o.insert("value", json::Value(static_cast<long long>(value.as_timestamp()->ms)));
      break;
    case yaml::Kind::Binary:
      o.insert("kind", json::Value("binary"));
      o.insert("value", yaml::bytes_to_json_array(value.as_binary()->bytes));
      break;
    case yaml::Kind::Sequence: {
      json::Array items;
      for (const yaml::YamlValue& item : *value.as_sequence()) items.push_back(describe_yaml_value(item));
      o.insert("kind", json::Value("sequence"));
      o.insert("value", json::Value(std::move(items)));
      break;
    }
    case yaml::Kind::Mapping: {
      json::Array entries;
      for (const yaml::MappingEntry& e : *value.as_mapping()) {
        // Entries become [key, description] pairs in an array, not members of an object, which
        // keeps their order explicit: {a: x} gives [["a", {"kind": "string", "value": "x"}]].
        json::Array pair;
        pair.push_back(json::Value(e.key));
        pair.push_back(describe_yaml_value(e.value));
        entries.push_back(json::Value(std::move(pair)));
      }
      o.insert("kind", json::Value("mapping"));
      o.insert("value", json::Value(std::move(entries)));
      break;
    }
    case yaml::Kind::Merge:
      // A merge marker is described exactly like the text "<<", so the reader of the description
      // cannot tell the two apart.
      o.insert("kind", json::Value("string"));
      o.insert("value", json::Value("<<"));
      break;
  }
  return json::Value(std::move(o));
}

}  // namespace data::format_write
