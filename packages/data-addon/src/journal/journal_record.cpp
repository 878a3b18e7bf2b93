// Journal records: texts, frames and the strict record reader; see journal_record.h.
#include "journal/journal_record.h"

#include <nettle/sha2.h>

#include <algorithm>
#include <array>

#include "base/data_error.h"

namespace data::journal {
namespace {

using K = JNode::Kind;

// The order here is the order of the alternatives in Record: record_text picks the name by
// record.index(), and parse_record uses the position found here for both its member table and its
// switch. A kind inserted or moved in one of them alone would be written or read as another kind.
constexpr std::array<std::string_view, 10> kKinds = {"Begin",     "StageIntent", "Intent",      "Database",
                                                     "Commit",    "UndoBegin",   "UndoApplied", "TrimCleanup",
                                                     "CleanupBegin", "CleanupApplied"};

// Writes the comma before the name, so it fits only after an earlier member; record_text always
// puts "kind" first, which makes that true for each call.
void key(std::string& out, std::string_view k) {
  out += ',';
  append_json_string(out, k);
  out += ':';
}

// Takes the list by value so that sorting leaves the caller's order alone. The sort makes the text
// independent of the order in which indexes were collected: {3,1} and {1,3} both give [1,3].
// Duplicates stay, and an empty list gives [].
void append_u64_array(std::string& out, std::vector<uint64_t> values) {
  std::sort(values.begin(), values.end());
  out += '[';
  for (size_t k = 0; k < values.size(); ++k) {
    if (k) out += ',';
    append_u64(out, values[k]);
  }
  out += ']';
}

// The elements have no names, only positions 0 to 12, and read_snapshot picks them out by the same
// positions, so the two functions must change together. Undo, cleanup and pending stage entries
// keep their given order; only the two index lists are sorted.
void append_snapshot(std::string& out, const Snapshot& s) {
  out += '[';
  append_json_string(out, s.id);
  out += ',';
  if (s.database) append_json_string(out, *s.database);
  else out += "null";
  out += s.database_bound ? ",true" : ",false";
  out += s.commit_started ? ",true," : ",false,";
  out += '[';
  for (size_t k = 0; k < s.undo.size(); ++k) {
    if (k) out += ',';
    append_compact_undo(out, s.undo[k]);
  }
  out += "],[";
  for (size_t k = 0; k < s.cleanup.size(); ++k) {
    if (k) out += ',';
    append_compact_cleanup(out, s.cleanup[k]);
  }
  out += ']';
  out += s.commit_journaled ? ",true," : ",false,";
  // The test is for presence, not for a non-zero value: an undo in progress at 0 is written as 0,
  // and null means that none is.
  if (s.undo_in_progress) append_u64(out, *s.undo_in_progress);
  else out += "null";
  out += ',';
  append_u64_array(out, s.cleanups_begun);
  out += ',';
  append_u64_array(out, s.cleanups_applied);
  out += ",[";
  for (size_t k = 0; k < s.pending_stages.size(); ++k) {
    if (k) out += ',';
    out += '[';
    append_json_string(out, s.pending_stages[k].first);
    out += ',';
    if (s.pending_stages[k].second) out += identity_json_text(*s.pending_stages[k].second);
    else out += "null";
    out += ']';
  }
  // Closes the pending stages (element 10), then writes element 11, which has no field in Snapshot
  // and is always null, and leads into the last flag, element 12.
  out += "],null,";
  out += s.reserved_flag ? "true" : "false";
  out += ']';
}

// Lowest byte first by shifting, so the bytes on disk do not depend on the host's byte order: 300
// (0x12C) becomes 2C 01 00 00.
void put_u32(std::string& out, uint32_t v) {
  for (int k = 0; k < 4; ++k) out += char((v >> (8 * k)) & 0xFF);
}

// Accepts the null pointer that a failed lookup yields and reports it as a missing member. On
// failure `out` is left unassigned, so callers must return before using it.
bool want_u64(const JNode* n, std::string_view name, uint64_t& out, std::string& error) {
  if (!n) { error = "missing member \"" + std::string(name) + "\""; return false; }
  if (!n->is(K::UInt)) { error = "member \"" + std::string(name) + "\" must be an unsigned integer"; return false; }
  out = n->uint;
  return true;
}

// Appends to `out` in the order of the text, without sorting or refusing duplicates. After a
// failure the items read before the bad one remain in it.
bool u64_list(const JNode& n, std::vector<uint64_t>& out, std::string& error) {
  if (!n.is(K::Array)) { error = "expected an array of integers"; return false; }
  for (auto& item : n.items) {
    if (!item.is(K::UInt)) { error = "expected an unsigned integer"; return false; }
    out.push_back(item.uint);
  }
  return true;
}

// Fills `s` as it goes, so a false return can leave it half filled; parse_record reads into a
// local Begin and drops it in that case.
bool read_snapshot(const JNode& n, Snapshot& s, std::string& error) {
  // The exact count is checked before anything else because the code below indexes up to e[12]
  // without further bounds checks.
  if (!n.is(K::Array) || n.items.size() != 13) { error = "snapshot must be an array of 13 elements"; return false; }
  auto& e = n.items;
  if (!e[0].is(K::String)) { error = "snapshot id must be a string"; return false; }
  s.id = e[0].text;
  // An empty string and null stay distinct: "" gives a present, empty database name, while null
  // leaves the optional unset.
  if (e[1].is(K::String)) s.database = e[1].text;
  else if (!e[1].is(K::Null)) { error = "snapshot database must be a string or null"; return false; }
  if (!e[2].is(K::Bool) || !e[3].is(K::Bool) || !e[6].is(K::Bool) || !e[12].is(K::Bool)) {
    error = "snapshot flag must be a boolean";
    return false;
  }
  s.database_bound = e[2].boolean;
  s.commit_started = e[3].boolean;
  s.commit_journaled = e[6].boolean;
  s.reserved_flag = e[12].boolean;
  if (!e[4].is(K::Array) || !e[5].is(K::Array)) { error = "snapshot lists must be arrays"; return false; }
  for (auto& item : e[4].items) {
    Undo u;
    if (!read_compact_undo(item, u, error)) return false;
    s.undo.push_back(std::move(u));
  }
  for (auto& item : e[5].items) {
    Cleanup c;
    if (!read_compact_cleanup(item, c, error)) return false;
    s.cleanup.push_back(std::move(c));
  }
  if (e[7].is(K::UInt)) s.undo_in_progress = e[7].uint;
  else if (!e[7].is(K::Null)) { error = "snapshot undo_in_progress must be an integer or null"; return false; }
  if (!u64_list(e[8], s.cleanups_begun, error) || !u64_list(e[9], s.cleanups_applied, error)) return false;
  if (!e[10].is(K::Array)) { error = "snapshot pending stages must be an array"; return false; }
  for (auto& pair : e[10].items) {
    if (!pair.is(K::Array) || pair.items.size() != 2 || !pair.items[0].is(K::String)) {
      error = "pending stage must be [name, identity]";
      return false;
    }
    std::optional<Identity> id;
    if (!pair.items[1].is(K::Null)) {
      Identity v;
      if (!read_identity(pair.items[1], v, error)) return false;
      id = v;
    }
    s.pending_stages.emplace_back(pair.items[0].text, id);
  }
  // Null and an empty object are both accepted, and neither is stored, so a snapshot read with {}
  // here is written back with null.
  if (!(e[11].is(K::Null) || (e[11].is(K::Object) && e[11].members.empty()))) {
    error = "snapshot reserved element must be null";
    return false;
  }
  return true;
}

// Works in two passes over the members: the first finds the kind, wherever it stands in the
// object, and the second holds every member against the list for that kind. Only then are the
// values read. `out` is assigned only once a whole record has been read.
bool parse_record(std::string_view text, Record& out, std::string& error) {
  JNode root;
  if (!parse_json(text, root, error)) return false;
  if (!root.is(K::Object)) { error = "record must be an object"; return false; }
  const JNode* kind = nullptr;
  // The scan goes on after a match so that a second "kind" is refused instead of one of the two
  // silently deciding how the rest is read.
  for (auto& [k, v] : root.members)
    if (k == "kind") {
      if (kind) { error = "duplicate member \"kind\""; return false; }
      kind = &v;
    }
  if (!kind) { error = "missing member \"kind\""; return false; }
  if (!kind->is(K::String)) { error = "kind must be a string"; return false; }
  // The table's size, one past the last valid position, stands for "not found".
  size_t index = kKinds.size();
  for (size_t k = 0; k < kKinds.size(); ++k)
    if (kKinds[k] == kind->text) index = k;
  if (index == kKinds.size()) { error = "unknown record kind \"" + kind->text + "\""; return false; }
  // Row k lists the members allowed for kKinds[k]; for example row 7, TrimCleanup, allows "length"
  // beside "kind".
  static const std::vector<std::vector<std::string_view>> members = {
      {"kind", "snapshot"}, {"kind", "stage", "undo"}, {"kind", "undo", "cleanup"}, {"kind", "database", "sql"},
      {"kind"},             {"kind", "remaining"},     {"kind", "remaining"},        {"kind", "length"},
      {"kind", "index"},    {"kind", "index"}};
  MemberSet m;
  const auto& decl = members[index];
  // collect_members takes an initializer list; check by hand against the vector.
  for (auto& [k, v] : root.members) {
    if (std::find(decl.begin(), decl.end(), k) == decl.end()) { error = "unknown member \"" + k + "\""; return false; }
    if (m.get(k)) { error = "duplicate member \"" + k + "\""; return false; }
    m.found.emplace_back(k, &v);
  }
  switch (index) {
    case 0: {
      auto* n = m.get("snapshot");
      if (!n) { error = "missing member \"snapshot\""; return false; }
      record::Begin b;
      if (!read_snapshot(*n, b.snapshot, error)) return false;
      out = std::move(b);
      return true;
    }
    case 1: {
      record::StageIntent r;
      auto* st = m.get("stage");
      if (!st || !st->is(K::String)) { error = "member \"stage\" must be a string"; return false; }
      r.stage = st->text;
      if (!want_u64(m.get("undo"), "undo", r.undo, error)) return false;
      out = std::move(r);
      return true;
    }
    case 2: {
      auto* u = m.get("undo");
      auto* c = m.get("cleanup");
      // When both are absent the message names "undo"; it names "cleanup" only when "undo" is
      // there.
      if (!u || !c) { error = std::string("missing member \"") + (u ? "cleanup" : "undo") + "\""; return false; }
      auto undo = read_undo_entries(*u);
      if (!undo) { error = undo.error().message.value_or("invalid undo entry"); return false; }
      auto cl = read_cleanup_entries(*c);
      if (!cl) { error = cl.error().message.value_or("invalid cleanup entry"); return false; }
      out = record::Intent{std::move(*undo), std::move(*cl)};
      return true;
    }
    case 3: {
      record::Database r;
      auto* d = m.get("database");
      // An absent "database" reads the same as null, leaving the name unset, whereas "sql" below
      // is required.
      if (d && d->is(K::String)) r.database = d->text;
      else if (d && !d->is(K::Null)) { error = "member \"database\" must be a string or null"; return false; }
      auto* sql = m.get("sql");
      if (!sql || !sql->is(K::Bool)) { error = "member \"sql\" must be a boolean"; return false; }
      r.sql = sql->boolean;
      out = std::move(r);
      return true;
    }
    case 4: out = record::Commit{}; return true;
    case 5: case 6: {
      uint64_t v;
      if (!want_u64(m.get("remaining"), "remaining", v, error)) return false;
      if (index == 5) out = record::UndoBegin{v};
      else out = record::UndoApplied{v};
      return true;
    }
    case 7: {
      uint64_t v;
      if (!want_u64(m.get("length"), "length", v, error)) return false;
      out = record::TrimCleanup{v};
      return true;
    }
    // Only positions 8 and 9 get here, since the unknown kind was refused above and the other
    // cases cover 0 to 7.
    default: {
      uint64_t v;
      if (!want_u64(m.get("index"), "index", v, error)) return false;
      if (index == 8) out = record::CleanupBegin{v};
      else out = record::CleanupApplied{v};
      return true;
    }
  }
}

}  // namespace

std::string sha256_raw(std::string_view bytes) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
  // Sized to the full digest beforehand because the digest is written straight into the string's
  // buffer. The result is raw bytes, zeros included, not hex text.
  std::string out(SHA256_DIGEST_SIZE, '\0');
  sha256_digest(&ctx, SHA256_DIGEST_SIZE, reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

// Builds the text by hand with "kind" first and the other members in a fixed order, without
// spaces, so equal records give equal bytes and equal digests. Commit matches none of the branches
// below and ends as {"kind":"Commit"}, 17 bytes.
std::string record_text(const Record& record) {
  std::string out;
  out.reserve(128);
  out += "{\"kind\":";
  append_json_string(out, kKinds[record.index()]);
  std::visit(
      [&](auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, record::Begin>) {
          key(out, "snapshot");
          append_snapshot(out, r.snapshot);
        } else if constexpr (std::is_same_v<T, record::StageIntent>) {
          key(out, "stage"); append_json_string(out, r.stage);
          key(out, "undo"); append_u64(out, r.undo);
        } else if constexpr (std::is_same_v<T, record::Intent>) {
          key(out, "undo"); out += undo_entries_to_json(r.undo.data(), r.undo.size());
          key(out, "cleanup"); out += cleanup_entries_to_json(r.cleanup.data(), r.cleanup.size());
        } else if constexpr (std::is_same_v<T, record::Database>) {
          key(out, "database");
          if (r.database) append_json_string(out, *r.database);
          else out += "null";
          key(out, "sql"); out += r.sql ? "true" : "false";
        } else if constexpr (std::is_same_v<T, record::UndoBegin> || std::is_same_v<T, record::UndoApplied>) {
          key(out, "remaining"); append_u64(out, r.remaining);
        } else if constexpr (std::is_same_v<T, record::TrimCleanup>) {
          key(out, "length"); append_u64(out, r.length);
        } else if constexpr (std::is_same_v<T, record::CleanupBegin> || std::is_same_v<T, record::CleanupApplied>) {
          key(out, "index"); append_u64(out, r.index);
        }
      },
      record);
  out += '}';
  return out;
}

Result<std::string> frame_text(std::string_view text) {
  // At the limit the frame takes 67,108,792 + 72 = 67,108,864 bytes, exactly kJournalLimit. The
  // check also makes the cast below lossless and keeps the top bit of the length free for
  // kDurableBeforeMark.
  if (text.size() > kMaxRecordText) return fail(DataError("project_file_publication_damaged"));
  uint32_t n = static_cast<uint32_t>(text.size());
  std::string frame;
  frame.reserve(text.size() + kFrameOverhead);
  put_u32(frame, n);
  put_u32(frame, ~n);
  // At this point the frame holds just the two length words, so this digest covers the header
  // alone and lets a reader check the length before relying on it. For a 17-byte text those words
  // are 11 00 00 00 and EE FF FF FF.
  frame += sha256_raw(std::string_view(frame).substr(0, 8));
  frame += text;
  frame += sha256_raw(text);
  return frame;
}

Result<std::string> encode_record(const Record& record) { return frame_text(record_text(record)); }

// Rewrites only the first 40 bytes (two words and their digest); the text and its own digest stay
// as they were. Marking a marked frame again changes nothing, and a string too short to be a frame
// is left alone without an error.
void mark_durable_before(std::string& frame) {
  if (frame.size() < kFrameOverhead) return;
  uint32_t word = 0;
  for (int k = 3; k >= 0; --k) word = (word << 8) | static_cast<unsigned char>(frame[static_cast<size_t>(k)]);
  // For a 17-byte text the word goes from 0x00000011 to 0x80000011, so the complement and the
  // header digest must both be made anew or the header would no longer agree with itself.
  word |= kDurableBeforeMark;
  std::string header;
  put_u32(header, word);
  put_u32(header, ~word);
  header += sha256_raw(header);
  frame.replace(0, header.size(), header);
}

// Steps from frame to frame by the length in each first word, without checking digests, so the
// input has to start on a frame boundary.
std::string marked_frames(std::string_view frames) {
  std::string out;
  while (frames.size() >= kFrameOverhead) {
    uint32_t n = 0;
    for (int k = 3; k >= 0; --k) n = (n << 8) | static_cast<unsigned char>(frames[static_cast<size_t>(k)]);
    // The mark has to come off before the word is used as a length, or an already marked frame
    // would seem to be over 2 GiB long.
    n &= ~kDurableBeforeMark;
    // A length that runs past the end is cut to the bytes left. The size is never below 72 here,
    // so each pass moves forward and the loop ends.
    const size_t size = std::min<size_t>(frames.size(), size_t{n} + kFrameOverhead);
    std::string frame(frames.substr(0, size));
    mark_durable_before(frame);
    out += frame;
    frames.remove_prefix(size);
  }
  // Fewer than 72 bytes can remain, too few for a frame; they are copied unchanged.
  out += frames;
  return out;
}

// Applies the same limit and overhead as frame_text, so it succeeds and fails for the same records
// as encode_record, but computes no digests. A Commit record gives 17 + 72 = 89.
Result<uint64_t> encoded_record_size(const Record& record) {
  auto text = record_text(record);
  if (text.size() > kMaxRecordText) return fail(DataError("project_file_publication_damaged"));
  return text.size() + kFrameOverhead;
}

// Checks the form of one record only, not whether it may follow the records before it. Every
// refusal has the same error code, with parse_record's reason as the message.
Result<Record> read_record(std::string_view text) {
  Record out;
  std::string error;
  if (!parse_record(text, out, error)) return fail(error_codes::kInvalidJson, error);
  return out;
}

}  // namespace data::journal
