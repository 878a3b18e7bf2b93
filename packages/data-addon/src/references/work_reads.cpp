// The referenceWork reads built on the reference list: the work of a chapter selection, the
// bounded identity source, and the management snapshot with its two guard hashes (taken over
// sorted lines, so the selection order does not matter). Writes nothing.
#include "references/work_reads.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/cancel.h"
#include "base/content_hash.h"
#include "base/ids.h"
#include "base/sha256.h"
#include "base/shared_names.h"
#include "base/utf8.h"
#include "file_mutation/chapter_labels.h"
#include "formats/text.h"
#include "reference_files/work_files.h"
#include "reference_files/tree_check.h"
#include "references/reference_import.h"
#include "references/reference_list.h"
#include "references/reference_works.h"

namespace data::reference_work {
namespace {

const json::Value kNull;

const json::Value& member_or_null(const json::Value& object, std::string_view key) {
  const json::Value* v = object.get(key);
  return v ? *v : kNull;
}

bool names_work(const json::Value& entry, std::string_view key, std::string_view id) {
  const json::Value* v = entry.get(key);
  return v && v->as_string() && *v->as_string() == id;
}

const json::Array* array_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.get(key);
  return v ? v->as_array() : nullptr;
}

json::Value refusal(std::string_view code) {
  json::Object inner;
  inner.insert("ok", json::Value(false));
  inner.insert("errorCode", json::Value(code));
  json::Object outer;
  outer.insert("result", json::Value(std::move(inner)));
  return json::Value(std::move(outer));
}

}  // namespace

Result<json::Value> identify_work(const std::string& root, const std::optional<std::string>& source_work_id,
                                  const std::vector<std::string>& file_names, const std::string& locale) {
  if (source_work_id && !source_work_id->empty()) {
    // The id is taken exactly as sent: a blank around it is another spelling, not this work.
    if (!is_canonical_uuid(*source_work_id)) return fail(std::string("reference_invalid_path"));
    TRY(require_work(root, *source_work_id));
    return json::Value(*source_work_id);
  }
  std::unordered_set<std::string_view> wanted;
  for (const std::string& name : file_names) {
    std::string_view trimmed = text::trim_white_space(name);
    if (!trimmed.empty()) wanted.insert(trimmed);
  }
  // The listing runs even for an empty selection, so a broken library is reported as such.
  json::Value listing = TRY(reference_list::run_action(root, locale, false));
  if (const json::Array* chapters = array_member(listing, "chapters")) {
    for (const json::Value& chapter : *chapters) {
      const json::Value* name = chapter.get("fileName");
      if (!name || !name->as_string() || !wanted.contains(*name->as_string())) continue;
      const json::Value* id = chapter.get("sourceWorkId");
      if (id && id->as_string()) return json::Value(*id->as_string());
      break;
    }
  }
  return fail(std::string("reference_work_not_found"));
}

Result<json::Value> build_identity_source(const std::string& root, const std::optional<std::string>& source_work_id,
                                          const std::vector<std::string>& file_names, const std::string& locale) {
  std::vector<std::string_view> selection;
  {
    std::unordered_set<std::string_view> seen;
    for (const std::string& name : file_names) {
      std::string_view trimmed = text::trim_white_space(name);
      if (!trimmed.empty() && seen.insert(trimmed).second) selection.push_back(trimmed);
    }
  }
  if (selection.empty()) return refusal("empty_selection");

  json::Value listing = TRY(reference_list::run_action(root, locale, false));
  std::vector<references::ReferenceWork> works = TRY(references::list_reference_works(root));
  std::unordered_map<std::string_view, const json::Value*> first_chapter;
  if (const json::Array* chapters = array_member(listing, "chapters")) {
    for (const json::Value& chapter : *chapters) {
      const json::Value* name = chapter.get("fileName");
      if (name && name->as_string()) first_chapter.try_emplace(*name->as_string(), &chapter);
    }
  }
  std::optional<std::string> requested;
  if (source_work_id) {
    std::string_view trimmed = text::trim_white_space(*source_work_id);
    if (!trimmed.empty()) requested = std::string(trimmed);
  }

  json::Array records;
  size_t used = 0;
  bool bounded = false;
  bool read_failed = false;
  for (std::string_view name : selection) {
    TRY(cancel::check_canceled());
    if (!references::is_safe_relative_path(name)) continue;
    auto found = first_chapter.find(name);
    if (found == first_chapter.end()) continue;
    const json::Value& summary = *found->second;
    if (requested && !names_work(summary, "sourceWorkId", *requested)) continue;
    if (records.size() >= kIdentityMaxChapters || used > kIdentityMaxUnits - 1) {
      bounded = true;
      break;
    }
    auto document = references::read_reference_document(root, name, works);
    if (!document) {
      read_failed = true;
      continue;
    }
    if (!*document) continue;
    std::string& content = (*document)->content;
    size_t units = utf8::utf16_length(content);
    if (!records.empty() && used + units > kIdentityMaxUnits) {
      bounded = true;
      break;
    }
    bool cut = false;
    if (units > kIdentityMaxUnits) {
      content = text::truncate_utf16(content, kIdentityMaxUnits);
      units = utf8::utf16_length(content);
      cut = bounded = true;
    }
    used += units;
    json::Object record;
    record.insert("summary", summary);
    record.insert("sourceHash", json::Value((*document)->source_hash));
    record.insert("contentHash", json::Value((*document)->content_hash));
    record.insert("content", json::Value(std::move(content)));
    if (cut) record.insert("contentTruncated", json::Value(true));
    records.push_back(json::Value(std::move(record)));
  }
  if (records.empty()) return refusal(read_failed ? "read_failed" : "not_found");

  std::string work_id;
  if (requested) {
    work_id = *requested;
  } else {
    const json::Value* id = records.front().get("summary")->get("sourceWorkId");
    if (!id || !id->as_string()) return fail(std::string("reference_work_not_found"));
    work_id = *id->as_string();
  }
  if (!is_canonical_uuid(work_id)) return refusal("invalid");

  // The hash does not depend on the selection order: the lines are sorted before joining.
  std::vector<std::string> lines{work_id};
  for (const json::Value& record : records) {
    const json::Value& name = member_or_null(*record.get("summary"), "fileName");
    lines.push_back((name.as_string() ? *name.as_string() : std::string()) + ":" +
                    *record.get("sourceHash")->as_string() + ":" + *record.get("contentHash")->as_string());
  }
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  std::optional<std::string> language = TRY(file_mutation::read_project_language(root));

  json::Object prepared;
  prepared.insert("chapters", json::Value(std::move(records)));
  prepared.insert("sourceWorkId", json::Value(work_id));
  prepared.insert("rawLanguage", language ? json::Value(*language) : json::Value());
  prepared.insert("sourceHash", json::Value(sha256_hex(joined).substr(0, 32)));
  prepared.insert("sourceTruncated", json::Value(bounded));
  json::Object reply;
  reply.insert("prepared", json::Value(std::move(prepared)));
  return json::Value(std::move(reply));
}

Result<json::Value> management_snapshot(const std::string& root, const std::string& source_work_id,
                                        const std::string& locale) {
  TRY(check_reference_tree(root));
  json::Value listing = TRY(reference_list::run_action(root, locale, false));
  const json::Value* work = nullptr;
  if (const json::Array* listed = array_member(listing, "sourceWorks")) {
    auto it = std::find_if(listed->begin(), listed->end(),
                           [&](const json::Value& w) { return names_work(w, "id", source_work_id); });
    if (it != listed->end()) work = &*it;
  }
  if (work == nullptr) return fail(std::string("reference_work_not_found"));
  std::vector<references::ReferenceWork> works = TRY(references::list_reference_works(root));

  const json::Array* listed_chapters = array_member(listing, "chapters");
  if (listed_chapters == nullptr) return fail(std::string("reference_list_invalid"));
  json::Array chapters;
  json::Array source_parts;
  for (const json::Value& entry : *listed_chapters) {
    if (!names_work(entry, "sourceWorkId", source_work_id)) continue;
    const json::Value* name = entry.get("fileName");
    if (!name || !name->as_string()) return fail(std::string("reference_path_invalid"));
    auto document = TRY(references::read_reference_document(root, *name->as_string(), works));
    if (!document) return fail(std::string("reference_read_failed"));
    std::string hash = document->content_hash;  // the SHA-256 of the text the reader returned
    json::Object chapter;
    chapter.insert("fileName", *name);
    chapter.insert("title", member_or_null(entry, "title"));
    chapter.insert("volumePath", member_or_null(entry, "volumePath"));
    chapter.insert("contentHash", json::Value(hash));
    chapter.insert("contentSize", json::Value(reference_import::char_count(document->content)));
    json::Object part;
    part.insert("fileName", *name);
    part.insert("contentHash", json::Value(std::move(hash)));
    source_parts.push_back(json::Value(std::move(part)));
    chapters.push_back(json::Value(std::move(chapter)));
  }
  const json::Array* listed_volumes = array_member(listing, "volumes");
  if (listed_volumes == nullptr) return fail(std::string("reference_list_invalid"));
  json::Array volumes;
  for (const json::Value& entry : *listed_volumes) {
    if (!names_work(entry, "sourceWorkId", source_work_id)) continue;
    json::Object volume;
    volume.insert("volumePath", member_or_null(entry, "volumePath"));
    volume.insert("name", member_or_null(entry, "name"));
    volumes.push_back(json::Value(std::move(volume)));
  }

  std::string source_hash = TRY(content_hash_of_json(json::Value(std::move(source_parts))));
  json::Object shown;
  shown.insert("title", member_or_null(*work, "title"));
  shown.insert("rootPath", member_or_null(*work, "rootPath"));
  shown.insert("chapters", json::Value(chapters));
  shown.insert("volumes", json::Value(volumes));
  std::string content_hash = TRY(content_hash_of_json(json::Value(std::move(shown))));

  json::Object snapshot;
  snapshot.insert("work", *work);
  snapshot.insert("chapters", json::Value(std::move(chapters)));
  snapshot.insert("volumes", json::Value(std::move(volumes)));
  snapshot.insert("sourceHash", json::Value(std::move(source_hash)));
  snapshot.insert("contentHash", json::Value(std::move(content_hash)));
  return json::Value(std::move(snapshot));
}

}  // namespace data::reference_work
