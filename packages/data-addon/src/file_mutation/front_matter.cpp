// Writes a document's front matter: the known fields in their fixed order and forms, then the
// entries of the rewritten text the writer does not know, each kept only when reading the
// result back gives the known fields and the kept entries unchanged.
#include "file_mutation/front_matter.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "formats/document_file.h"
#include "formats/format_write.h"
#include "formats/yaml.h"

namespace data::file_mutation {
namespace {

// Builds the text of a document file from its fields, title and body. write_front_matter_fields
// collects the front matter as a list of lines, calling one small helper per field; apart from the
// required id, a field that is missing or of an unfit type adds no line. with_kept_entries then
// appends the entries of the old text that have no helper, and tests each candidate by parsing the
// joined lines again. The order of the calls is the order of the lines in the file.
const std::string* nonempty_string(const json::Value& fields, std::string_view key) {
  const json::Value* v = fields.get(key);
  if (v == nullptr) return nullptr;
  const std::string* s = v->as_string();
  return s != nullptr && !s->empty() ? s : nullptr;
}

// The "id" line: plain when the YAML reader gives the same string back, else quoted.
std::string id_line(const std::string& id) {
  // The plain form is tried by parsing it. An id such as abc #1 would read back as abc, since a
  // space and # start a YAML comment, so it is quoted.
  std::string line = "id: " + id;
  auto parsed = yaml::parse_front_matter_yaml(line);
  if (parsed) {
    if (const yaml::YamlValue* v = parsed->get("id")) {
      if (const std::string* text = v->as_text(); text != nullptr && *text == id) return line;
    }
  }
  return "id: " + yaml::single_quoted(id);
}

// Needs a nonempty string: null, an empty string and a JSON number leave the key out of the file
// altogether.
void quoted_line(std::vector<std::string>& lines, const json::Value& fields, std::string_view key) {
  if (const std::string* s = nonempty_string(fields, key)) lines.push_back(std::string(key) + ": " + yaml::single_quoted(*s));
}

// The value goes out unquoted, so it has to be text that YAML reads as a plain scalar.
void plain_line(std::vector<std::string>& lines, const json::Value& fields, std::string_view key) {
  if (const std::string* s = nonempty_string(fields, key)) lines.push_back(std::string(key) + ": " + *s);
}

void flow_list_line(std::vector<std::string>& lines, const json::Value& fields, std::string_view key) {
  // The items arrive already quoted and are only joined: a and b under tags give tags: ['a', 'b'].
  // An array holding no strings at all gives an empty list, while an empty array gives no line.
  auto items = quoted_string_list(fields, key);
  if (!items) return;
  std::string line = std::string(key) + ": [";
  for (size_t i = 0; i < items->size(); ++i) {
    if (i > 0) line += ", ";
    line += (*items)[i];
  }
  line += "]";
  lines.push_back(std::move(line));
}

// Gives '' for a missing or non-string member, for the members that each list item must show.
std::string quoted_or_empty(const json::Value& object, std::string_view key) {
  const json::Value* v = object.get(key);
  const std::string* s = v ? v->as_string() : nullptr;
  return yaml::single_quoted(s ? *s : std::string());
}

void birth_story_date(std::vector<std::string>& lines, const json::Value& fields) {
  const json::Value* v = fields.get("birthStoryDate");
  if (v == nullptr || v->is_null()) return;
  // The key is written before the type is known, so a value that is neither null nor an object
  // leaves the bare key, which YAML reads as null.
  lines.push_back("birthStoryDate:");
  if (!v->is_object()) return;
  for (std::string_view key : {"year", "month", "day", "precision"}) {
    const json::Value* sub = v->get(key);
    if (sub == nullptr) continue;
    // A string is written as it stands and anything else in its JSON form, so both the number 1203
    // and the string 1203 give year: 1203.
    std::string text = sub->as_string() ? *sub->as_string() : sub->dump();
    lines.push_back("  " + std::string(key) + ": " + text);
  }
  if (const std::string* label = nonempty_string(*v, "displayLabel"))
    lines.push_back("  displayLabel: " + yaml::single_quoted(*label));
}

void relationships(std::vector<std::string>& lines, const json::Value& fields) {
  const json::Value* v = fields.get("relationships");
  const json::Array* items = v ? v->as_array() : nullptr;
  if (items == nullptr || items->empty()) return;
  lines.push_back("relationships:");
  static const json::Value kEmpty = json::Value::object();
  for (const json::Value& item : *items) {
    // An item that is not an object is treated as an empty one, so it still yields an entry with
    // an empty target and label and the number of items stays the same.
    const json::Value& rel = item.is_object() ? item : kEmpty;
    // The dash opens the item and its first key begins in the fifth column. The other keys are
    // indented by four spaces to line up with it; with another indent they would not belong to the
    // same mapping.
    lines.push_back("  - target: " + quoted_or_empty(rel, "target"));
    lines.push_back("    label: " + quoted_or_empty(rel, "label"));
    for (std::string_view key : {"note", "periodStart", "periodEnd", "startBeatId", "endBeatId"})
      if (const std::string* s = nonempty_string(rel, key)) lines.push_back("    " + std::string(key) + ": " + yaml::single_quoted(*s));
    if (const std::string* s = nonempty_string(rel, "source")) lines.push_back("    source: " + *s);
  }
}

void properties(std::vector<std::string>& lines, const json::Value& fields) {
  const json::Value* v = fields.get("properties");
  const json::Array* items = v ? v->as_array() : nullptr;
  if (items == nullptr || items->empty()) return;
  lines.push_back("properties:");
  static const json::Value kEmpty = json::Value::object();
  for (const json::Value& item : *items) {
    const json::Value& prop = item.is_object() ? item : kEmpty;
    lines.push_back("  - key: " + quoted_or_empty(prop, "key"));
    lines.push_back("    value: " + quoted_or_empty(prop, "value"));
    if (const std::string* kind = nonempty_string(prop, "kind")) lines.push_back("    kind: " + *kind);
    for (std::string_view flag : {"pinned", "custom"}) {
      const json::Value* f = prop.get(flag);
      // Written only for a true flag, so false and absent look the same in the file.
      if (f != nullptr && f->as_bool() == std::optional<bool>(true)) lines.push_back("    " + std::string(flag) + ": true");
    }
  }
}

void size_line(std::vector<std::string>& lines, const json::Value& fields) {
  const json::Value* v = fields.get("size");
  if (v == nullptr || !v->is_integer()) return;
  // The signed form is tried first, then the unsigned one up to the largest int64 value; beyond
  // that no line is written. A fractional size such as 80.5 was already turned away by the integer
  // test.
  if (auto i = v->as_i64()) {
    lines.push_back("size: " + std::to_string(*i));
    return;
  }
  if (auto u = v->as_u64(); u && *u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    lines.push_back("size: " + std::to_string(*u));
}

void pin_line(std::vector<std::string>& lines, const json::Value& fields, std::string_view key) {
  const json::Value* v = fields.get(key);
  if (v == nullptr || !v->is_number()) return;
  lines.push_back(std::string(key) + ": " + format_pin_coordinate(*v->as_f64()));
}

// The keys the writer writes itself, whatever their values.
constexpr std::string_view kKnownKeys[] = {
    "id",      "number", "status",     "anchorBeatId",  "avatar",         "oneliner", "summary", "tags",
    "color",   "icon",   "role",       "aliases",       "gender",         "birthStoryDate", "age", "faction",
    "relationships", "category", "mapImage", "parentLocation", "size", "pinX", "pinY", "properties"};

// The list must name each key that write_front_matter_fields writes; otherwise the old entry would
// count as unknown and be added beside the new line. It also makes clearing work: a known field
// that gets no line is not brought back from the old text.
bool is_known_key(std::string_view key) {
  return std::find(std::begin(kKnownKeys), std::end(kKnownKeys), key) != std::end(kKnownKeys);
}

std::string without_line_end(std::string line) {
  // The newline goes first, so that the carriage return of a CRLF line end is then the last
  // character.
  if (line.ends_with('\n')) line.pop_back();
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

// The lines of each top-level entry of a front-matter block: a line in column 0 starts one;
// indented lines, "- " items, comments and blank lines below it belong to it.
std::vector<std::vector<std::string>> entry_blocks(const std::vector<std::string>& raw_lines) {
  std::vector<std::vector<std::string>> blocks;
  for (const std::string& raw : raw_lines) {
    std::string line = without_line_end(raw);
    // A dash in column 0 continues the entry because YAML allows list items at the same indent as
    // their key.
    const bool continues = line.empty() || line[0] == ' ' || line[0] == '\t' || line[0] == '#' || line[0] == '-';
    if (!continues) blocks.emplace_back();
    // Comments and blank lines ahead of the first key have no entry to join and are dropped.
    if (!blocks.empty()) blocks.back().push_back(std::move(line));
  }
  return blocks;
}

// The entries' own lines, in the order of the entries; none when one of them has no line of
// its own (a flow mapping, a merged entry).
std::optional<std::vector<std::string>> written_lines(std::string_view text, const yaml::Mapping& entries) {
  auto layout = format_write::split_front_matter_layout(text);
  if (!layout) return std::nullopt;
  std::vector<std::vector<std::string>> blocks = entry_blocks(layout->lines);
  std::vector<std::string> out;
  for (const yaml::MappingEntry& entry : entries) {
    auto block = std::find_if(blocks.begin(), blocks.end(), [&](const std::vector<std::string>& b) {
      // front() is valid for every block, since a block is created only for a key line and
      // receives that line at once.
      return format_write::key_line_matches(b.front(), entry.key);
    });
    // One entry without lines gives up the whole attempt, and the caller goes on to the JSON form
    // for all of them.
    if (block == blocks.end()) return std::nullopt;
    out.insert(out.end(), block->begin(), block->end());
  }
  return out;
}

// One "key: value" line per entry, the value in its JSON form (JSON is YAML's flow form).
std::vector<std::string> json_lines(const yaml::Mapping& entries) {
  std::vector<std::string> out;
  for (const yaml::MappingEntry& entry : entries)
    out.push_back(yaml::string_scalar_text(entry.key) + ": " + yaml::to_json_value(entry.value).dump());
  return out;
}

// Gives no value when the lines do not parse or do not form a mapping, which the caller treats as
// a failed candidate.
std::optional<json::Value> read_back(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  auto parsed = yaml::parse_front_matter_yaml(text);
  if (!parsed || parsed->as_mapping() == nullptr) return std::nullopt;
  return yaml::to_json_value(*parsed);
}

// The known lines followed by the entries of `rewritten`'s front matter that the writer does
// not know. Each form is read back with the known lines: the known fields must stay what they
// were and the kept entries must come out as they were read.
std::vector<std::string> with_kept_entries(std::vector<std::string> known, std::string_view rewritten) {
  if (rewritten.empty()) return known;
  auto split = markdown::split_front_matter(rewritten);
  const yaml::Mapping* stored = split ? split->front_matter.as_mapping() : nullptr;
  if (stored == nullptr) return known;
  yaml::Mapping kept;
  for (const yaml::MappingEntry& entry : *stored)
    if (!is_known_key(entry.key)) kept.push_back(entry);
  if (kept.empty()) return known;
  // The known lines are parsed rather than taken from the fields, so both sides of the later
  // comparison have passed through the same YAML reading.
  std::optional<json::Value> expected = read_back(known);
  if (!expected || !expected->is_object()) return known;
  for (const yaml::MappingEntry& entry : kept) expected->as_object()->insert(entry.key, yaml::to_json_value(entry.value));
  // The order is a preference: the entries' own lines keep their comments and layout, while the
  // JSON form keeps only the values.
  std::optional<std::vector<std::string>> candidates[] = {written_lines(rewritten, kept), json_lines(kept)};
  for (auto& lines : candidates) {
    if (!lines) continue;
    std::vector<std::string> all = known;
    all.insert(all.end(), lines->begin(), lines->end());
    // expected holds a value here, so a candidate that could not be parsed never compares equal.
    if (read_back(all) == expected) return all;
  }
  // When neither form reads back correctly, the unknown entries are left out so that the known
  // fields stay as they were.
  return known;
}

}  // namespace

std::string format_pin_coordinate(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.4f", value);
  std::string text(buffer);
  // Zeros are stripped only behind a decimal point. 12.5 is printed as 12.5000 and becomes 12.5;
  // 30 is printed as 30.0000, loses its four zeros and then the point, and keeps the zero of 30.
  if (text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  // A tiny negative value such as -0.00001 rounds to -0.0000 and is stripped to -0, which is
  // written as 0.
  if (text == "-0") text = "0";
  return text;
}

// No value means a missing, non-array or empty list. Items that are not strings are skipped, so
// the vector returned can itself be empty.
std::optional<std::vector<std::string>> quoted_string_list(const json::Value& fields, std::string_view key) {
  const json::Value* v = fields.get(key);
  const json::Array* items = v ? v->as_array() : nullptr;
  if (items == nullptr || items->empty()) return std::nullopt;
  std::vector<std::string> out;
  for (const json::Value& item : *items)
    if (const std::string* s = item.as_string()) out.push_back(yaml::single_quoted(*s));
  return out;
}

Result<std::string> write_front_matter_fields(const json::Value& fields, std::string_view title,
                                              std::string_view body, std::string_view rewritten) {
  // The id is the one required field; without a nonempty string there, nothing is written.
  const std::string* id = nonempty_string(fields, "id");
  if (id == nullptr) return fail(std::string(kFieldIdentityMismatch));
  std::vector<std::string> lines;
  lines.push_back(id_line(*id));
  quoted_line(lines, fields, "number");
  plain_line(lines, fields, "status");
  quoted_line(lines, fields, "anchorBeatId");
  quoted_line(lines, fields, "avatar");
  quoted_line(lines, fields, "oneliner");
  quoted_line(lines, fields, "summary");
  flow_list_line(lines, fields, "tags");
  quoted_line(lines, fields, "color");
  quoted_line(lines, fields, "icon");
  plain_line(lines, fields, "role");
  flow_list_line(lines, fields, "aliases");
  plain_line(lines, fields, "gender");
  birth_story_date(lines, fields);
  quoted_line(lines, fields, "age");
  quoted_line(lines, fields, "faction");
  relationships(lines, fields);
  plain_line(lines, fields, "category");
  quoted_line(lines, fields, "mapImage");
  quoted_line(lines, fields, "parentLocation");
  size_line(lines, fields);
  pin_line(lines, fields, "pinX");
  pin_line(lines, fields, "pinY");
  properties(lines, fields);
  // Comes after the last known line, because the check inside reads all known lines together with
  // the kept entries.
  lines = with_kept_entries(std::move(lines), rewritten);
  std::string text = "---\n";
  for (const std::string& line : lines) text += line + "\n";
  // The title is stored as the heading below the block, not as a field. Id a1, title T and body B
  // give the block with id: a1, a blank line, # T, a blank line and B. The newline after the body
  // is added even when the body already ends in one.
  text += "---\n\n# ";
  text += title;
  text += "\n\n";
  text += body;
  text += '\n';
  return text;
}

}  // namespace data::file_mutation
