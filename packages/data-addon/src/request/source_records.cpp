// Writers build insertion-ordered objects key by key, so the key order of every reply is
// the order of the statements below.
#include "request/source_records.h"

#include <cmath>

#include "json/writer.h"
#include "base/shared_names.h"

namespace data::source {

// The accepted keys come from DocumentLocator::json_record, so a change to the input's shape
// belongs in that record. The section stays a plain string here and isn't matched against any list
// of sections.
decode::DecodeResult<DocumentLocator> deserialize_document_locator(const json::Value& value) {
  return decode::from_value<DocumentLocator>(value);
}

decode::DecodeResult<ReferenceLocator> deserialize_reference_locator(const json::Value& value) {
  return decode::from_value<ReferenceLocator>(value);
}

decode::DecodeResult<std::vector<DocumentLocator>> deserialize_document_locators(const json::Value& value) {
  return decode::from_value<std::vector<DocumentLocator>>(value);
}

decode::DecodeResult<std::vector<PatchChapter>> read_patch_chapters(const json::Value& plan) {
  // Looked up by hand because the plan itself has no record type here. A plan without the key is
  // refused by name, while a "patches" value of the wrong shape is refused by from_value, so the
  // two cases give different errors.
  const json::Value* patches = plan.get("patches");
  if (patches == nullptr) return decode::refuse(decode::missing_field("patches"));
  return decode::from_value<std::vector<PatchChapter>>(*patches);
}

json::Value damage_list_to_value(const std::vector<Damage>& list) {
  json::Array out;
  out.reserve(list.size());
  for (const Damage& d : list) {
    json::Object o;
    o.insert("path", json::Value(d.path));
    o.insert("message", json::Value(d.message));
    // The object is built anew on each pass, so moving it out leaves nothing behind that a later
    // pass could read.
    out.push_back(json::Value(std::move(o)));
  }
  return json::Value(std::move(out));
}

json::Value warning_list_to_value(const std::vector<Warning>& list) {
  json::Array out;
  out.reserve(list.size());
  for (const Warning& w : list) {
    json::Object o;
    o.insert("errorCode", json::Value(w.error_code));
    o.insert("path", json::Value(w.path));
    out.push_back(json::Value(std::move(o)));
  }
  return json::Value(std::move(out));
}

json::Value reference_document_to_value(const ReferenceDocument& d) {
  json::Object o;
  o.insert("fileName", json::Value(d.file_name));
  o.insert("title", json::Value(d.title));
  o.insert("content", json::Value(d.content));
  o.insert("contentHash", json::Value(d.content_hash));
  o.insert("sourceHash", json::Value(d.source_hash));
  o.insert("sourceWorkId", json::Value(d.source_work_id));
  o.insert("wordCount", json::Value(d.word_count));
  // JSON has no form for NaN or infinity, so such a time becomes null. The key is written either
  // way, which keeps the reply's shape the same for every document.
  o.insert("mtime", std::isfinite(d.mtime) ? json::Value(d.mtime) : json::Value());
  return json::Value(std::move(o));
}

json::Value segment_to_value(const Segment& s) {
  json::Object o;
  o.insert("charStart", json::Value(s.char_start));
  o.insert("charEnd", json::Value(s.char_end));
  return json::Value(std::move(o));
}

// Windows keep the order of the vector. selectionOrder is copied from the record and not counted
// from the position, so reordering the vector doesn't renumber the windows.
json::Value selection_windows_to_value(const std::vector<SelectionWindow>& windows) {
  json::Array out;
  out.reserve(windows.size());
  for (const SelectionWindow& w : windows) {
    json::Object o;
    o.insert("catalogWindowId", json::Value(w.catalog_window_id));
    o.insert("selectionOrder", json::Value(w.selection_order));
    o.insert("chapterId", json::Value(w.chapter_id));
    // A window without segments or matches still gets both keys, each with an empty array.
    json::Array segments;
    segments.reserve(w.segments.size());
    for (const Segment& s : w.segments) segments.push_back(segment_to_value(s));
    o.insert("segments", json::Value(std::move(segments)));
    json::Array matches;
    matches.reserve(w.matches.size());
    for (const std::string& m : w.matches) matches.push_back(json::Value(m));
    o.insert("matches", json::Value(std::move(matches)));
    out.push_back(json::Value(std::move(o)));
  }
  return json::Value(std::move(out));
}

json::Value selection_payload_to_value(const SelectionPayload& p) {
  json::Object o;
  // The three counts are copied as stored and not taken from the lists below, so whoever fills the
  // payload must keep them right.
  o.insert("candidateQualifiedCount", json::Value(p.candidate_qualified_count));
  o.insert("candidatePoolCount", json::Value(p.candidate_pool_count));
  o.insert("candidateFragmentCount", json::Value(p.candidate_fragment_count));
  json::Array hints;
  hints.reserve(p.candidate_hints.size());
  for (const CandidateHint& h : p.candidate_hints) {
    json::Object ho;
    ho.insert("label", json::Value(h.label));
    ho.insert("normalizedLabel", json::Value(h.normalized_label));
    ho.insert("lexicalRank", json::Value(h.lexical_rank));
    ho.insert("rank", json::Value(h.rank));
    hints.push_back(json::Value(std::move(ho)));
  }
  o.insert("candidateHints", json::Value(std::move(hints)));
  o.insert("windows", selection_windows_to_value(p.windows));
  return json::Value(std::move(o));
}

// The two kinds give different shapes: a chapter has kind, chapterId and volumePath, a volume only
// kind and volumePath.
json::Value organization_items_to_value(const std::vector<OrganizationItem>& items) {
  json::Array out;
  out.reserve(items.size());
  for (const OrganizationItem& item : items) {
    json::Object o;
    if (item.kind == OrganizationItem::Kind::Chapter) {
      o.insert("kind", json::Value("chapter"));
      o.insert("chapterId", json::Value(item.chapter_id));
      // An absent folder becomes null, while a folder that is present but empty stays "", so a
      // reader can tell the two apart.
      o.insert("volumePath", item.volume_path ? json::Value(*item.volume_path) : json::Value());
    } else {
      o.insert("kind", json::Value("volume"));
      // A volume's path is written as a string in every case: an absent one becomes "", not null
      // as for a chapter.
      o.insert("volumePath", json::Value(item.volume_path.value_or("")));
    }
    out.push_back(json::Value(std::move(o)));
  }
  return json::Value(std::move(out));
}

// Writes the text directly, without building values first. The keys and their order repeat those
// of segment_to_value, so a change to one form has to be made in the other too. Segments 0 to 5
// and 9 to 12 give [{"charStart":0,"charEnd":5},{"charStart":9,"charEnd":12}].
std::string segments_compact_text(const std::vector<Segment>& segments) {
  std::string out = "[";
  for (size_t i = 0; i < segments.size(); ++i) {
    // The comma goes before each element but the first, so one segment has none and there is no
    // trailing comma.
    if (i) out += ",";
    out += "{\"charStart\":";
    json::write_u64(segments[i].char_start, out);
    out += ",\"charEnd\":";
    json::write_u64(segments[i].char_end, out);
    out += "}";
  }
  out += "]";
  return out;
}

}  // namespace data::source
