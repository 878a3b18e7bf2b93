// Undo and cleanup entries: JSON writers and the strict readers; see journal_entries.h.
#include "journal/journal_entries.h"

#include <array>
#include <cstdint>
#include <string_view>

#include "base/data_error.h"

namespace data::journal {
namespace {

using K = JNode::Kind;

// The order is fixed three ways: append_undo_json indexes this list with the variant's index(),
// parse_undo switches on the position, and read_kind also accepts the bare number as a kind. The
// rows of kUndoMembers follow the same order. Reordering would make entries already written with a
// numeric kind read back as another kind.
constexpr std::array<std::string_view, 5> kUndoKinds = {"File", "Rename", "NewDirectory", "RemovedEmptyDirectory",
                                                        "Overwrite"};
// Parallel to the alternatives of Cleanup and to the rows of kCleanupMembers; parse_cleanup tests
// the positions 0 and 2 directly.
constexpr std::array<std::string_view, 3> kCleanupKinds = {"Directory", "File", "EmptyDirectory"};

// An absent value is written as an explicit null, not left out: in the compact form the elements
// are read by position, so a gap would shift those after it.
void append_opt(std::string& out, const std::optional<std::string>& s) {
  if (s) append_json_string(out, *s);
  else out += "null";
}

// The comma comes first, so this may only follow an earlier member; both writers put "kind" before
// the first call.
void key(std::string& out, std::string_view k) {
  out += ',';
  append_json_string(out, k);
  out += ':';
}

// A JSON null counts as a wrong type here, not as a missing member. `out` is written only on
// success.
bool want_string(const JNode* n, std::string_view name, std::string& out, std::string& error) {
  if (!n) { error = "missing member \"" + std::string(name) + "\""; return false; }
  if (!n->is(K::String)) { error = "member \"" + std::string(name) + "\" must be a string"; return false; }
  out = n->text;
  return true;
}
// A missing member and an explicit null mean the same: no value. The array form cannot leave one
// out, because entry_fields has already checked the element count.
bool want_opt_string(const JNode* n, std::string_view name, std::optional<std::string>& out, std::string& error) {
  if (!n || n->is(K::Null)) { out.reset(); return true; }
  if (!n->is(K::String)) { error = "member \"" + std::string(name) + "\" must be a string or null"; return false; }
  out = n->text;
  return true;
}
bool want_bool(const JNode* n, std::string_view name, bool& out, std::string& error) {
  if (!n) { error = "missing member \"" + std::string(name) + "\""; return false; }
  if (!n->is(K::Bool)) { error = "member \"" + std::string(name) + "\" must be a boolean"; return false; }
  out = n->boolean;
  return true;
}

// Also used by read_compact_undo for an array element, where the pointer is never null and only
// the type check can fail.
bool want_u64(const JNode* n, std::string_view name, uint64_t& out, std::string& error) {
  if (!n) { error = "missing member \"" + std::string(name) + "\""; return false; }
  if (!n->is(K::UInt)) { error = "member \"" + std::string(name) + "\" must be an unsigned integer"; return false; }
  out = n->uint;
  return true;
}

void append_hex(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += '"';
  // The bytes are taken as unsigned: where char is signed, a byte of 0x80 or above would shift to
  // a negative index into kDigits.
  for (unsigned char c : bytes) {
    // High half first: 0x3c gives 3 and then 12, written as "3c", the order from_hex reads.
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  out += '"';
}

// Returns -1 for anything outside 0-9 and a-f, upper-case digits included, so "3C" is refused by
// from_hex.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Lower-case hex only: the writer's form, so that an entry reads back to the bytes it hashed.
bool from_hex(std::string_view text, std::string& out, std::string& error) {
  // Empty text decodes to no bytes and succeeds here; check_overwrite is what refuses an empty
  // range. After a failure `out` may hold the bytes decoded so far.
  out.clear();
  if (text.size() % 2 != 0) { error = "hex bytes must have an even length"; return false; }
  for (size_t k = 0; k < text.size(); k += 2) {
    int hi = hex_digit(text[k]), lo = hex_digit(text[k + 1]);
    if (hi < 0 || lo < 0) { error = "hex bytes must be lower-case hex digits"; return false; }
    // "7f" gives 7 * 16 + 15 = 127.
    out += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

// The string is checked first, then decoded; a failure of either leaves its own message in
// `error`.
bool want_hex(const JNode* n, std::string_view name, std::string& out, std::string& error) {
  std::string text;
  return want_string(n, name, text, error) && from_hex(text, out, error);
}

// An overwrite replaces bytes by as many: anything else cannot have been written.
bool check_overwrite(const undo::Overwrite& e, std::string& error) {
  if (e.old_bytes.size() != e.new_bytes.size() || e.old_bytes.empty()) {
    error = "overwrite ranges must be non-empty and of one length";
    return false;
  }
  // Keeps offset + length from wrapping around. With 4 bytes the largest offset accepted is
  // UINT64_MAX - 4; written as a subtraction, the test itself cannot overflow.
  if (e.offset > UINT64_MAX - e.old_bytes.size()) { error = "overwrite offset out of range"; return false; }
  return true;
}

// Accepts a kind by its exact name or by its position in `kinds`. On success `index` is below N,
// which the callers rely on when they index the member tables and switch on it; on failure it is
// not set.
template <size_t N>
bool read_kind(const JNode* n, const std::array<std::string_view, N>& kinds, size_t& index, std::string& error) {
  if (!n) { error = "missing member \"kind\""; return false; }
  if (n->is(K::String)) {
    for (size_t k = 0; k < N; ++k)
      if (kinds[k] == n->text) { index = k; return true; }
    error = "unknown kind \"" + n->text + "\", expected one of:";
    for (auto k : kinds) error += " " + std::string(k);
    return false;
  }
  if (n->is(K::UInt)) {
    // With the five undo kinds, 4 selects "Overwrite" and 5 is refused.
    if (n->uint < N) { index = n->uint; return true; }
    error = "kind index out of range";
    return false;
  }
  error = "invalid kind";
  return false;
}

// Members of an entry keyed by name, from either the object or the array form.
struct Fields {
  // Borrowed throughout: the values point into the parsed node, and in the object form the names
  // do too, so a Fields must not outlive the node it was filled from.
  std::vector<std::pair<std::string_view, const JNode*>> list;
  // Gives null for a name that was not present; the want_ functions turn that into a "missing
  // member" error or, for an optional member, into no value.
  const JNode* get(std::string_view k) const {
    for (auto& [n, v] : list) if (n == k) return v;
    return nullptr;
  }
};

// Brings both accepted forms to one list, so that the parsers need only look members up by name.
// It refuses unknown and repeated members, but does not notice a missing one in the object form:
// that is left to the want_ call for each member.
template <size_t N>
bool entry_fields(const JNode& node, const std::array<std::string_view, N>& kinds,
                  const std::vector<std::vector<std::string_view>>& members, size_t& index, Fields& out,
                  std::string& error) {
  out.list.clear();
  if (node.is(K::Array)) {
    if (node.items.empty()) { error = "missing member \"kind\""; return false; }
    if (!read_kind(&node.items[0], kinds, index, error)) return false;
    auto& decl = members[index];
    // One element more than the declared members, for the kind: a "Rename" has four members and so
    // needs exactly five elements. This also keeps items[k + 1] below in range.
    if (node.items.size() != decl.size() + 1) { error = "wrong number of elements"; return false; }
    for (size_t k = 0; k < decl.size(); ++k) out.list.emplace_back(decl[k], &node.items[k + 1]);
    return true;
  }
  if (!node.is(K::Object)) { error = "expected an object"; return false; }
  const JNode* kind = nullptr;
  // The kind is looked for in a pass of its own, since it may stand anywhere in the object and
  // decides which other members are allowed.
  for (auto& [k, v] : node.members)
    if (k == "kind") {
      if (kind) { error = "duplicate member \"kind\""; return false; }
      kind = &v;
    }
  if (!read_kind(kind, kinds, index, error)) return false;
  auto& decl = members[index];
  for (auto& [k, v] : node.members) {
    if (k == "kind") continue;
    bool known = false;
    for (auto d : decl) known = known || d == k;
    if (!known) {
      error = "unknown member \"" + k + "\", expected one of: kind";
      for (auto d : decl) error += " " + std::string(d);
      return false;
    }
    // Names already accepted are in the list, so finding this one there means it came twice;
    // without the check the first value would win silently.
    if (out.get(k)) { error = "duplicate member \"" + k + "\""; return false; }
    out.list.emplace_back(k, &v);
  }
  return true;
}

// Row k belongs to kUndoKinds[k]. The order within a row is the element order of the array form,
// so it is part of the format; the object form uses a row only as the set of allowed names.
const std::vector<std::vector<std::string_view>> kUndoMembers = {
    {"path", "before", "after", "backup"}, {"from", "to", "hash", "directory"}, {"path", "stage", "identity"}, {"path"},
    {"path", "offset", "old", "new", "before", "after"}};
// Row k belongs to kCleanupKinds[k]. The last kind has no "hash", so an entry of that kind that
// carries one is refused as having an unknown member.
const std::vector<std::vector<std::string_view>> kCleanupMembers = {{"path", "hash"}, {"path", "hash"}, {"path"}};

// Each case fills a local entry and moves it to `out` only once every member has been read, so a
// failed parse leaves `out` as it was.
bool parse_undo(const JNode& node, Undo& out, std::string& error) {
  size_t index;
  Fields f;
  if (!entry_fields(node, kUndoKinds, kUndoMembers, index, f, error)) return false;
  // The case numbers are positions in kUndoKinds. read_kind has bounded the index to 0 to 4, so
  // the default case is reached by 4, "Overwrite", alone.
  switch (index) {
    case 0: {
      undo::File e;
      if (!want_string(f.get("path"), "path", e.path, error) || !want_opt_string(f.get("before"), "before", e.before, error) ||
          !want_opt_string(f.get("after"), "after", e.after, error) ||
          !want_opt_string(f.get("backup"), "backup", e.backup, error))
        return false;
      out = std::move(e);
      return true;
    }
    case 1: {
      undo::Rename e;
      if (!want_string(f.get("from"), "from", e.from, error) || !want_string(f.get("to"), "to", e.to, error) ||
          !want_string(f.get("hash"), "hash", e.hash, error) || !want_bool(f.get("directory"), "directory", e.directory, error))
        return false;
      out = std::move(e);
      return true;
    }
    case 2: {
      undo::NewDirectory e;
      if (!want_string(f.get("path"), "path", e.path, error) || !want_string(f.get("stage"), "stage", e.stage, error))
        return false;
      // The identity is a nested value with two forms of its own, so read_identity checks its
      // type; only its absence has to be caught here, before the pointer is followed.
      const JNode* id = f.get("identity");
      if (!id) { error = "missing member \"identity\""; return false; }
      if (!read_identity(*id, e.identity, error)) return false;
      out = std::move(e);
      return true;
    }
    case 3: {
      undo::RemovedEmptyDirectory e;
      if (!want_string(f.get("path"), "path", e.path, error)) return false;
      out = std::move(e);
      return true;
    }
    default: {
      undo::Overwrite e;
      // check_overwrite comes last in the chain because it compares the two decoded byte ranges
      // and the offset, which the earlier calls fill in.
      if (!want_string(f.get("path"), "path", e.path, error) || !want_u64(f.get("offset"), "offset", e.offset, error) ||
          !want_hex(f.get("old"), "old", e.old_bytes, error) || !want_hex(f.get("new"), "new", e.new_bytes, error) ||
          !want_string(f.get("before"), "before", e.before, error) ||
          !want_string(f.get("after"), "after", e.after, error) || !check_overwrite(e, error))
        return false;
      out = std::move(e);
      return true;
    }
  }
}

bool parse_cleanup(const JNode& node, Cleanup& out, std::string& error) {
  size_t index;
  Fields f;
  if (!entry_fields(node, kCleanupKinds, kCleanupMembers, index, f, error)) return false;
  std::string path, hash;
  if (!want_string(f.get("path"), "path", path, error)) return false;
  // Returns before the hash is asked for: position 2 is "EmptyDirectory", which has none, and
  // want_string would report it missing.
  if (index == 2) { out = cleanup::EmptyDirectory{path}; return true; }
  if (!want_string(f.get("hash"), "hash", hash, error)) return false;
  if (index == 0) out = cleanup::Directory{path, hash};
  else out = cleanup::File{path, hash};
  return true;
}

// The readers collect a plain message in `error`; the public functions that return a Result turn
// it into an error with the invalid-JSON code here.
std::unexpected<DataError> invalid_json(std::string message) {
  return fail(error_codes::kInvalidJson, std::move(message));
}

}  // namespace

// Used by both the keyed and the compact writer, so an identity looks the same in each:
// {"device":1,"inode":2}.
std::string identity_json_text(const Identity& id) {
  std::string out;
  // Room for the longest text without growing: 20 characters of fixed text and two 64-bit numbers
  // of at most 20 digits each make 60.
  out.reserve(128);
  out += "{\"device\":";
  append_u64(out, id.device);
  out += ",\"inode\":";
  append_u64(out, id.inode);
  out += '}';
  return out;
}

// Accepts the keyed object that identity_json_text writes, and also the pair [device, inode],
// where the order alone tells the two numbers apart.
bool read_identity(const JNode& node, Identity& out, std::string& error) {
  if (node.is(K::Array)) {
    if (node.items.size() != 2 || !node.items[0].is(K::UInt) || !node.items[1].is(K::UInt)) {
      error = "identity must be [device, inode]";
      return false;
    }
    out = {node.items[0].uint, node.items[1].uint};
    return true;
  }
  MemberSet m;
  if (!collect_members(node, {"device", "inode"}, m, error)) return false;
  auto d = m.get("device"), i = m.get("inode");
  // If both are absent, "device" is the one named.
  if (!d || !i) { error = std::string("missing member \"") + (d ? "inode" : "device") + "\""; return false; }
  if (!d->is(K::UInt) || !i->is(K::UInt)) { error = "identity members must be unsigned integers"; return false; }
  out = {d->uint, i->uint};
  return true;
}

// Returns a reference into `entry`, valid only as long as the entry is. The return type on the
// lambda is needed: without it the visit would yield a copy, and the reference would be to a
// temporary. Every alternative must have a `path` member for this to compile.
const std::string& cleanup_path(const Cleanup& entry) {
  return std::visit([](auto& e) -> const std::string& { return e.path; }, entry);
}

// Writes the object form that parse_undo reads. The member names must match the row of
// kUndoMembers for the kind, since the reader refuses any other name; their order is free for the
// reader, which looks them up by name.
void append_undo_json(std::string& out, const Undo& entry) {
  out += "{\"kind\":";
  append_json_string(out, kUndoKinds[entry.index()]);
  if (auto* f = std::get_if<undo::File>(&entry)) {
    key(out, "path"); append_json_string(out, f->path);
    key(out, "before"); append_opt(out, f->before);
    key(out, "after"); append_opt(out, f->after);
    key(out, "backup"); append_opt(out, f->backup);
  } else if (auto* r = std::get_if<undo::Rename>(&entry)) {
    key(out, "from"); append_json_string(out, r->from);
    key(out, "to"); append_json_string(out, r->to);
    key(out, "hash"); append_json_string(out, r->hash);
    key(out, "directory"); out += r->directory ? "true" : "false";
  } else if (auto* n = std::get_if<undo::NewDirectory>(&entry)) {
    key(out, "path"); append_json_string(out, n->path);
    key(out, "stage"); append_json_string(out, n->stage);
    key(out, "identity"); out += identity_json_text(n->identity);
  } else if (auto* o = std::get_if<undo::Overwrite>(&entry)) {
    key(out, "path"); append_json_string(out, o->path);
    key(out, "offset"); append_u64(out, o->offset);
    key(out, "old"); append_hex(out, o->old_bytes);
    key(out, "new"); append_hex(out, o->new_bytes);
    key(out, "before"); append_json_string(out, o->before);
    key(out, "after"); append_json_string(out, o->after);
  } else {
    // The one alternative left. A new alternative not handled above would end up here, and
    // std::get would throw std::bad_variant_access.
    key(out, "path"); append_json_string(out, std::get<undo::RemovedEmptyDirectory>(entry).path);
  }
  out += '}';
}

void append_cleanup_json(std::string& out, const Cleanup& entry) {
  out += "{\"kind\":";
  append_json_string(out, kCleanupKinds[entry.index()]);
  key(out, "path");
  append_json_string(out, cleanup_path(entry));
  // An EmptyDirectory matches neither this test nor the next, so its object ends after the path,
  // as the reader requires.
  if (auto* d = std::get_if<cleanup::Directory>(&entry)) { key(out, "hash"); append_json_string(out, d->hash); }
  if (auto* f = std::get_if<cleanup::File>(&entry)) { key(out, "hash"); append_json_string(out, f->hash); }
  out += '}';
}

// Takes a pointer and a count, so a caller can write a slice of a longer list. A count of 0 gives
// "[]" and never touches `first`.
std::string undo_entries_to_json(const Undo* first, size_t count) {
  std::string out = "[";
  for (size_t k = 0; k < count; ++k) {
    if (k) out += ',';
    append_undo_json(out, first[k]);
  }
  return out + "]";
}

std::string cleanup_entries_to_json(const Cleanup* first, size_t count) {
  std::string out = "[";
  for (size_t k = 0; k < count; ++k) {
    if (k) out += ',';
    append_cleanup_json(out, first[k]);
  }
  return out + "]";
}

// The short form: an object with a single member, whose one-letter name gives the kind and whose
// array holds the values by position. read_compact_undo expects exactly this order and number of
// elements, so a change here has to be made there too.
void append_compact_undo(std::string& out, const Undo& entry) {
  if (auto* f = std::get_if<undo::File>(&entry)) {
    out += "{\"f\":[";
    append_json_string(out, f->path); out += ',';
    append_opt(out, f->before); out += ',';
    append_opt(out, f->after); out += ',';
    append_opt(out, f->backup);
    out += "]}";
  } else if (auto* r = std::get_if<undo::Rename>(&entry)) {
    out += "{\"r\":[";
    append_json_string(out, r->from); out += ',';
    append_json_string(out, r->to); out += ',';
    append_json_string(out, r->hash); out += ',';
    out += r->directory ? "true" : "false";
    out += "]}";
  } else if (auto* n = std::get_if<undo::NewDirectory>(&entry)) {
    out += "{\"n\":[";
    append_json_string(out, n->path); out += ',';
    append_json_string(out, n->stage); out += ',';
    out += identity_json_text(n->identity);
    out += "]}";
  } else if (auto* o = std::get_if<undo::Overwrite>(&entry)) {
    out += "{\"o\":[";
    append_json_string(out, o->path); out += ',';
    append_u64(out, o->offset); out += ',';
    append_hex(out, o->old_bytes); out += ',';
    append_hex(out, o->new_bytes); out += ',';
    append_json_string(out, o->before); out += ',';
    append_json_string(out, o->after);
    out += "]}";
  } else {
    // With only a path to store, the value is the bare string, not an array of one; the reader
    // tests this tag before it looks for an array.
    out += "{\"e\":";
    append_json_string(out, std::get<undo::RemovedEmptyDirectory>(entry).path);
    out += '}';
  }
}

// The letters overlap with those of the undo entries: "f" has two elements here and four there.
// The text does not say which sort of entry it is, so the reader has to know.
void append_compact_cleanup(std::string& out, const Cleanup& entry) {
  if (auto* e = std::get_if<cleanup::EmptyDirectory>(&entry)) {
    out += "{\"e\":";
    append_json_string(out, e->path);
    out += '}';
    return;
  }
  out += std::holds_alternative<cleanup::Directory>(entry) ? "{\"d\":[" : "{\"f\":[";
  append_json_string(out, cleanup_path(entry));
  out += ',';
  append_json_string(out, std::holds_alternative<cleanup::Directory>(entry) ? std::get<cleanup::Directory>(entry).hash
                                                                              : std::get<cleanup::File>(entry).hash);
  out += "]}";
}

namespace {
// Exactly one member is required, which rules out an empty entry, a repeated tag and any extra
// member at once. `value` points into `node` and is valid only as long as it is.
bool compact_tag(const JNode& node, std::string& tag, const JNode*& value, std::string& error) {
  if (!node.is(K::Object) || node.members.size() != 1) { error = "compact entry must have one member"; return false; }
  tag = node.members[0].first;
  value = &node.members[0].second;
  return true;
}
// Does not check `k` against the length: the caller must have checked the number of elements
// first, as both compact readers do.
bool str_at(const JNode& arr, size_t k, std::string& out, std::string& error) {
  if (!arr.items[k].is(K::String)) { error = "compact entry element must be a string"; return false; }
  out = arr.items[k].text;
  return true;
}
// The null that append_opt writes for an absent value reads back as no value. A shorter array is
// not accepted in its place.
bool opt_at(const JNode& arr, size_t k, std::optional<std::string>& out, std::string& error) {
  if (arr.items[k].is(K::Null)) { out.reset(); return true; }
  if (!arr.items[k].is(K::String)) { error = "compact entry element must be a string or null"; return false; }
  out = arr.items[k].text;
  return true;
}
}  // namespace

bool read_compact_undo(const JNode& node, Undo& out, std::string& error) {
  std::string tag;
  const JNode* v;
  if (!compact_tag(node, tag, v, error)) return false;
  if (tag == "e") {
    if (!v->is(K::String)) { error = "compact \"e\" must be a string"; return false; }
    out = undo::RemovedEmptyDirectory{v->text};
    return true;
  }
  // The number of elements each tag must have, with 0 standing for an unknown tag: "f" and "r"
  // take 4, "n" takes 3, "o" takes 6. The fixed positions used below are in range only because of
  // the size check that follows.
  size_t want = tag == "f" || tag == "r" ? 4 : tag == "n" ? 3 : tag == "o" ? 6 : 0;
  if (!want) { error = "unknown compact tag \"" + tag + "\""; return false; }
  if (!v->is(K::Array) || v->items.size() != want) { error = "compact entry has the wrong shape"; return false; }
  if (tag == "f") {
    undo::File e;
    if (!str_at(*v, 0, e.path, error) || !opt_at(*v, 1, e.before, error) || !opt_at(*v, 2, e.after, error) ||
        !opt_at(*v, 3, e.backup, error))
      return false;
    out = std::move(e);
  } else if (tag == "r") {
    undo::Rename e;
    if (!str_at(*v, 0, e.from, error) || !str_at(*v, 1, e.to, error) || !str_at(*v, 2, e.hash, error)) return false;
    // The bool is read in place, as there is no helper for it by position; a 0 or 1 is refused.
    if (!v->items[3].is(K::Bool)) { error = "compact rename flag must be a boolean"; return false; }
    e.directory = v->items[3].boolean;
    out = std::move(e);
  } else if (tag == "o") {
    undo::Overwrite e;
    std::string old_hex, new_hex;
    // Both hex strings are fetched before either is decoded, and check_overwrite runs after
    // everything else, so the keyed and the compact form accept the same overwrites.
    if (!str_at(*v, 0, e.path, error) || !want_u64(&v->items[1], "offset", e.offset, error) ||
        !str_at(*v, 2, old_hex, error) || !str_at(*v, 3, new_hex, error) || !from_hex(old_hex, e.old_bytes, error) ||
        !from_hex(new_hex, e.new_bytes, error) || !str_at(*v, 4, e.before, error) || !str_at(*v, 5, e.after, error) ||
        !check_overwrite(e, error))
      return false;
    out = std::move(e);
  } else {
    // Only "n" is left, since unknown tags were refused with the element count.
    undo::NewDirectory e;
    if (!str_at(*v, 0, e.path, error) || !str_at(*v, 1, e.stage, error) || !read_identity(v->items[2], e.identity, error))
      return false;
    out = std::move(e);
  }
  return true;
}

// Leaves `out` untouched on failure, like read_compact_undo.
bool read_compact_cleanup(const JNode& node, Cleanup& out, std::string& error) {
  std::string tag;
  const JNode* v;
  if (!compact_tag(node, tag, v, error)) return false;
  if (tag == "e") {
    if (!v->is(K::String)) { error = "compact \"e\" must be a string"; return false; }
    out = cleanup::EmptyDirectory{v->text};
    return true;
  }
  // Tested before the shape, so a tag that belongs only to undo entries, such as "r", is reported
  // as unknown and not as having the wrong number of elements.
  if (tag != "d" && tag != "f") { error = "unknown compact tag \"" + tag + "\""; return false; }
  if (!v->is(K::Array) || v->items.size() != 2) { error = "compact entry has the wrong shape"; return false; }
  std::string path, hash;
  if (!str_at(*v, 0, path, error) || !str_at(*v, 1, hash, error)) return false;
  if (tag == "d") out = cleanup::Directory{path, hash};
  else out = cleanup::File{path, hash};
  return true;
}

// Reads the keyed or array form only; a compact entry such as {"e":"a"} fails here for want of a
// "kind".
Result<Undo> read_undo_entry(const JNode& node) {
  Undo out;
  std::string error;
  if (!parse_undo(node, out, error)) return invalid_json(error);
  return out;
}

Result<Cleanup> read_cleanup_entry(const JNode& node) {
  Cleanup out;
  std::string error;
  if (!parse_cleanup(node, out, error)) return invalid_json(error);
  return out;
}

Result<std::vector<Undo>> read_undo_entries(const JNode& array) {
  if (!array.is(K::Array)) return invalid_json("expected an array");
  std::vector<Undo> out;
  // The first bad entry ends the read with its error, so a caller gets the whole list in order or
  // nothing; an empty array gives an empty list.
  for (auto& item : array.items) out.push_back(TRY(read_undo_entry(item)));
  return out;
}

// All or nothing, as for the undo entries.
Result<std::vector<Cleanup>> read_cleanup_entries(const JNode& array) {
  if (!array.is(K::Array)) return invalid_json("expected an array");
  std::vector<Cleanup> out;
  for (auto& item : array.items) out.push_back(TRY(read_cleanup_entry(item)));
  return out;
}

}  // namespace data::journal
