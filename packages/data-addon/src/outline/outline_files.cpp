// The outline volume file's text: parsing Markdown headings with their hidden marker lines
// (base64url of compact JSON), rendering nodes back with localized labels, and the state file
// text. Pure functions; nothing here touches the file system.
#include "outline/outline_files.h"

#include <cmath>

#include "base/base64.h"
#include "base/utf8.h"
#include "file_mutation/chapter_labels.h"
#include "formats/text.h"
#include "json/reader.h"
#include "json/writer.h"

namespace data::outline {
namespace {

// Volume text is cut into sections at its marker lines, and each section gives one node: the
// visible heading and the text after it supply title and summary, the marker's payload the other
// fields. Both are merged into one JSON object that node_from_json checks and normalizes.
// Rendering goes the other way: render_node walks the children depth first and collects marker,
// heading and summary blocks, which join_blocks turns into text. The chapter label is stored in
// the marker as well as shown in the heading, so that parsing can take it off the title again.
int alphabet_index(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

bool is_payload_char(char c) { return alphabet_index(c) >= 0; }

// Trims before cutting, so surrounding white space does not use up the units.
std::string trimmed_cut(std::string_view text, size_t units) {
  return text::truncate_utf16(text::trim(text), units);
}

const std::string* string_member(const json::Object& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v == nullptr ? nullptr : v->as_string();
}

// A units value of 0 means no cut. Text that is empty after trimming counts as absent.
std::optional<std::string> optional_text(const json::Object& object, std::string_view key, size_t units) {
  const std::string* s = string_member(object, key);
  if (s == nullptr) return std::nullopt;
  std::string value = units == 0 ? std::string(text::trim(*s)) : trimmed_cut(*s, units);
  if (value.empty()) return std::nullopt;
  return value;
}

// Anything but a whole number from 0 to kMaxSafeInteger becomes 0: 3.0 gives 3, while 2.5 and -1
// give 0. The range is checked before the cast because converting a double that does not fit is
// undefined.
int64_t sort_order_of(const json::Value* value) {
  if (value == nullptr || !value->is_number()) return 0;
  double d = *value->as_f64();
  if (!std::isfinite(d) || d < 0 || d != std::floor(d) || d > static_cast<double>(kMaxSafeInteger)) return 0;
  return static_cast<int64_t>(d);
}

// A marker line of either node kind, as the whole line (without its line feed).
struct MarkerMatch {
  size_t start = 0;  // of the line
  size_t end = 0;    // end of the line content
  // Views the kind constant, not the scanned text.
  std::string_view kind;
};

// Looks only at the line's shape and the payload's characters. A payload that fails to decode
// still makes the line a marker, so the parse reports it instead of taking the line into a
// summary.
std::optional<std::string_view> marker_kind_of_line(std::string_view line) {
  for (std::string_view kind : {kVolumeKind, kNodeKind}) {
    std::string prefix = "<!-- " + std::string(kind) + " ";
    // The 4 is the length of " -->". Requiring more than prefix and ending together keeps the
    // length subtraction below from wrapping.
    if (line.size() <= prefix.size() + 4 || !line.starts_with(prefix) || !line.ends_with(" -->")) continue;
    std::string_view payload = line.substr(prefix.size(), line.size() - prefix.size() - 4);
    if (payload.empty()) continue;
    bool ok = true;
    for (char c : payload) ok = ok && is_payload_char(c);
    if (ok) return kind;
  }
  return std::nullopt;
}

std::vector<MarkerMatch> find_markers(std::string_view text) {
  std::vector<MarkerMatch> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    if (auto kind = marker_kind_of_line(text.substr(pos, end - pos))) out.push_back({pos, end, *kind});
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

// Length of the heading pattern's match at the start of line: one to six "#" and at least
// one White_Space character (all of them taken); 0 when the line is no heading.
size_t heading_prefix(std::string_view line) {
  // "## Title" gives 3 and "#Title" gives 0. Seven "#" also give 0, because the character after
  // the sixth is not white space.
  size_t hashes = 0;
  while (hashes < line.size() && hashes < 6 && line[hashes] == '#') ++hashes;
  if (hashes == 0) return 0;
  size_t i = hashes;
  size_t spaces = 0;
  while (i < line.size()) {
    // Decoded by code point because white space can take several bytes: "##" followed by U+3000
    // gives 5, as the result counts bytes.
    auto d = utf8::decode(line, i);
    if (!text::is_white_space(d.cp)) break;
    i += d.len;
    ++spaces;
  }
  return spaces == 0 ? 0 : i;
}

std::string_view without_trailing_cr(std::string_view piece) {
  while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
  return piece;
}

// Every run of carriage returns and line feeds as one space.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Set while inside a run of breaks, so "a\r\n\nb" becomes "a b".
  bool in_break = false;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      if (!in_break) out.push_back(' ');
      in_break = true;
    } else {
      out.push_back(c);
      in_break = false;
    }
  }
  return out;
}

}  // namespace

// Keeps the JSON number as it came instead of converting it, and refuses other types.
decode::Status OutlineNode::decode_number(const json::Value& value, json::Value& out) {
  if (!value.is_number()) return decode::refuse(decode::invalid_type(value, "a number"));
  out = value;
  return {};
}

// Absent optional fields are written as null, but finalVolume appears only when true.
json::Value node_to_json(const OutlineNode& node) {
  auto opt = [](const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); };
  json::Object o;
  o.insert("id", json::Value(node.id));
  o.insert("parentId", opt(node.parent_id));
  o.insert("title", json::Value(node.title));
  o.insert("summary", opt(node.summary));
  o.insert("linkedChapterId", opt(node.linked_chapter_id));
  o.insert("sortOrder", json::Value(static_cast<long long>(node.sort_order)));
  o.insert("source", json::Value(node.source));
  if (node.final_volume) o.insert("finalVolume", json::Value(true));
  o.insert("createdAt", node.created_at);
  o.insert("updatedAt", node.updated_at);
  return json::Value(std::move(o));
}

std::string base64url_encode(std::string_view bytes) { return encode_base64url(bytes); }

std::expected<std::string, std::string> base64url_decode(std::string_view text) {
  // One symbol left over after groups of four carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::unexpected("invalid base64url length " + std::to_string(text.size()));
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int v = alphabet_index(text[i]);
    if (v < 0) return std::unexpected("invalid base64url symbol at offset " + std::to_string(i));
    // Old bits may shift out of the top: at most 12 low bits are still pending at any time.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // The unused low bits must be zero, so each byte string has one accepted spelling: "QQ" decodes
  // to "A", while "QR" leaves 0001 over and is refused. Bits are pending only when text is not
  // empty, so the offset cannot wrap.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return std::unexpected("invalid base64url trailing bits at offset " + std::to_string(text.size() - 1));
  return out;
}

// Takes the line without its line feed. Every failure has the same code; bad base64url and bad
// JSON add their own detail.
Result<json::Value> parse_marker_line(std::string_view line, std::string_view kind) {
  std::string prefix = "<!-- " + std::string(kind) + " ";
  // The 5 is one payload character plus the " -->" ending.
  if (!line.starts_with(prefix) || line.size() < prefix.size() + 5 || !line.ends_with(" -->"))
    return fail(std::string(kMarkerInvalid));
  std::string_view payload = line.substr(prefix.size(), line.size() - prefix.size() - 4);
  if (payload.empty()) return fail(std::string(kMarkerInvalid));
  for (char c : payload)
    if (!is_payload_char(c)) return fail(std::string(kMarkerInvalid));
  auto bytes = base64url_decode(payload);
  if (!bytes) return fail(std::string(kMarkerInvalid), bytes.error());
  auto value = json::parse(*bytes);
  if (!value) return fail(std::string(kMarkerInvalid), value.error().to_string());
  return std::move(*value);
}

// The base64url alphabet has no space, ">" or line break, so no field value can end the comment
// early or split the line.
Result<std::string> render_marker_line(std::string_view kind, const json::Value& value) {
  return "<!-- " + std::string(kind) + " " + base64url_encode(json::to_string(value)) + " -->";
}

// Title and summary are left out because the visible Markdown carries them. The number is stored
// so that parse_volume_text knows which label to strip from the heading.
json::Value marker_payload(const OutlineNode& node, std::string_view number) {
  auto opt = [](const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); };
  json::Object o;
  o.insert("id", json::Value(node.id));
  o.insert("parentId", opt(node.parent_id));
  o.insert("linkedChapterId", opt(node.linked_chapter_id));
  o.insert("sortOrder", json::Value(static_cast<long long>(node.sort_order)));
  o.insert("source", json::Value(node.source));
  o.insert("createdAt", node.created_at);
  o.insert("updatedAt", node.updated_at);
  if (!number.empty()) o.insert("number", json::Value(std::string(number)));
  if (node.final_volume) o.insert("finalVolume", json::Value(true));
  return json::Value(std::move(o));
}

// There are three outcomes: a node, none when the value is no object or lacks a usable id or
// title, and an error only for a finalVolume that is not a boolean. Other unusable fields fall
// back to a default.
Result<std::optional<OutlineNode>> node_from_json(const json::Value& value) {
  const json::Object* o = value.as_object();
  if (o == nullptr) return std::optional<OutlineNode>();
  OutlineNode node;
  // parentId is cut to the same 80 units below, so a reference to an overlong id still matches the
  // cut id.
  if (const std::string* s = string_member(*o, "id")) node.id = trimmed_cut(*s, 80);
  if (const std::string* s = string_member(*o, "title")) node.title = trimmed_cut(*s, 200);
  if (node.id.empty() || node.title.empty()) return std::optional<OutlineNode>();
  const std::string* source = string_member(*o, "source");
  node.source = source && (*source == "aiCandidate" || *source == "importedDoc" || *source == "manual") ? *source
                                                                                                          : "manual";
  node.sort_order = sort_order_of(o->find("sortOrder"));
  node.parent_id = optional_text(*o, "parentId", 80);
  node.linked_chapter_id = optional_text(*o, "linkedChapterId", 80);
  node.summary = optional_text(*o, "summary", 0);
  if (const json::Value* fv = o->find("finalVolume")) {
    if (!fv->is_bool())
      return std::unexpected(
          DataError::from_json_error(kStructureInvalid, decode::invalid_type(*fv, "a boolean")));
    node.final_volume = *fv->as_bool();
  }
  const json::Value* created = o->find("createdAt");
  node.created_at = created && created->is_number() ? *created : json::Value(uint64_t{0});
  const json::Value* updated = o->find("updatedAt");
  node.updated_at = updated && updated->is_number() ? *updated : json::Value(uint64_t{0});
  return std::optional<OutlineNode>(std::move(node));
}

// None means the text does not start its markers with a volume marker, so it is not in this
// format. Once that marker is found, any malformed section fails the whole text.
Result<std::optional<std::vector<ParsedEntry>>> parse_volume_text(std::string_view text) {
  std::vector<MarkerMatch> markers = find_markers(text);
  if (markers.empty() || markers.front().kind != kVolumeKind) return std::optional<std::vector<ParsedEntry>>();
  std::vector<ParsedEntry> entries;
  for (size_t m = 0; m < markers.size(); ++m) {
    // A section runs from the end of its own marker line to the start of the next marker, or to
    // the end of the text. Text before the first marker is not read.
    size_t section_end = m + 1 < markers.size() ? markers[m + 1].start : text.size();
    std::string_view section = text.substr(markers[m].end, section_end - markers[m].end);
    while (!section.empty() && (section.front() == '\r' || section.front() == '\n')) section.remove_prefix(1);
    std::vector<std::string_view> pieces;
    for (size_t pos = 0;;) {
      size_t nl = section.find('\n', pos);
      pieces.push_back(without_trailing_cr(section.substr(pos, nl == std::string_view::npos ? nl : nl - pos)));
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
    // The first heading in the section gives the title, and lines between marker and heading are
    // dropped.
    size_t heading = 0;
    while (heading < pieces.size() && heading_prefix(pieces[heading]) == 0) ++heading;
    if (heading == pieces.size()) return fail(std::string(kHeadingMissing));
    std::string title(text::trim(pieces[heading].substr(heading_prefix(pieces[heading]))));
    // Everything after the heading belongs to the summary, including further "#" lines, since only
    // a marker starts a new node.
    std::string summary;
    for (size_t i = heading + 1; i < pieces.size(); ++i) {
      if (i > heading + 1) summary.push_back('\n');
      summary.append(pieces[i]);
    }
    summary = std::string(text::trim(summary));

    std::string_view line = text.substr(markers[m].start, markers[m].end - markers[m].start);
    json::Value payload = TRY(parse_marker_line(line, markers[m].kind));
    json::Object* object = payload.as_object();
    if (object == nullptr) return fail(std::string(kNodeInvalid));
    std::optional<std::string> number;
    if (const std::string* n = string_member(*object, "number")) number = *n;
    // When the stored label is no longer found in front of the title, for example after a manual
    // edit, the title is kept whole.
    if (number) {
      if (auto rest = strip_marker_prefix(title, *number)) title = std::string(text::trim(*rest));
    }
    (*object)["title"] = json::Value(title);
    (*object)["summary"] = summary.empty() ? json::Value(nullptr) : json::Value(summary);
    // The visible title and summary have replaced any in the payload, so edits to the Markdown
    // win. A heading left without a title gives no node and fails the parse.
    std::optional<OutlineNode> node = TRY(node_from_json(payload));
    if (!node) return fail(std::string(kNodeInvalid));
    entries.push_back({std::move(*node), std::move(number)});
  }
  return std::optional<std::vector<ParsedEntry>>(std::move(entries));
}

// Drops the stored numbers but passes on the difference between none and an error.
Result<std::optional<std::vector<OutlineNode>>> parse_volume_file(std::string_view text) {
  auto entries = TRY(parse_volume_text(text));
  if (!entries) return std::optional<std::vector<OutlineNode>>();
  std::vector<OutlineNode> nodes;
  nodes.reserve(entries->size());
  for (ParsedEntry& e : *entries) nodes.push_back(std::move(e.node));
  return std::optional<std::vector<OutlineNode>>(std::move(nodes));
}

// Appends three blocks for the node, then those of its descendants. chapter_counter belongs to the
// caller and goes on from the value passed in, so numbering can run across volumes. The children
// index must hold no cycle, because the recursion ends only at nodes without children.
Result<void> render_node(const OutlineNode& node, size_t depth, std::string_view number, const Labels& labels,
                         uint64_t& chapter_counter, const ChildrenIndex& children, std::vector<std::string>& blocks) {
  // A line break in the title would push its rest into the summary when the text is parsed again.
  std::string heading_title(text::trim(one_line(node.title)));
  blocks.push_back(TRY(render_marker_line(depth == 0 ? kVolumeKind : kNodeKind, marker_payload(node, number))));
  // Depth 0 gets one "#", and depth 5 and deeper get six, the most heading_prefix accepts.
  std::string heading(std::min<size_t>(depth + 1, 6), '#');
  heading.push_back(' ');
  if (!number.empty()) {
    heading.append(number);
    heading.append(labels.separator);
  }
  heading.append(heading_title);
  blocks.push_back(std::move(heading));
  // An absent summary adds an empty block, which parsing trims and reads back as absent.
  blocks.push_back(node.summary.value_or(std::string()));
  auto it = children.find(node.id);
  if (it == children.end()) return {};
  for (const OutlineNode* child : it->second) {
    if (depth == 0) {
      // Raised before use, so a counter starting at 0 labels the first chapter with 1. Only direct
      // children of the volume are numbered; deeper nodes get an empty number.
      ++chapter_counter;
      TRY(render_node(*child, 1, file_mutation::format_number_label(labels.chapter, chapter_counter), labels, chapter_counter,
                      children, blocks));
    } else {
      TRY(render_node(*child, depth + 1, "", labels, chapter_counter, children, blocks));
    }
  }
  return {};
}

// The blank line between blocks keeps each marker on a line of its own, as find_markers needs. The
// text ends with one line feed.
std::string join_blocks(const std::vector<std::string>& blocks) {
  std::string out;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) out.append("\n\n");
    out.append(text::trim(blocks[i]));
  }
  out.push_back('\n');
  return out;
}

// The state is a single marker line of its own kind, which find_markers does not look for;
// parse_marker_line can read it when given kStateKind and the line without its line feed.
Result<std::string> state_file_text(uint64_t revision, const json::Value& updated_at) {
  json::Object o;
  o.insert("revision", json::Value(revision));
  o.insert("updatedAt", updated_at);
  return TRY(render_marker_line(kStateKind, json::Value(std::move(o)))) + "\n";
}


}  // namespace data::outline
