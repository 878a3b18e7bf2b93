// The organization action over a setting section (characters, scene, worldview): its folder
// and document lists with their structure hash, a depth-first page enriched from the
// document files, and the assert that the arrangement is unchanged. Reads only.
#include "outline/setting_structure.h"

#include <algorithm>

#include "base/utf8.h"
#include "decode/alternatives.h"
#include "documents/cache_rows.h"
#include "documents/document_reader.h"
#include "documents/document_times.h"
#include "json/writer.h"
#include "documents/documents_family.h"
#include "request/source_action.h"

namespace data::organization {
namespace {

// Characters of valid UTF-8 text: every byte that does not continue a sequence.
size_t code_points(std::string_view text) { return utf8::scalar_count(text); }

// A missing value becomes an explicit JSON null, so a top-level folder or document still carries
// its parentPath or folderPath key instead of lacking it.
json::Value nullable(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); }

// Feeds the reply, the flattened page and the text that is hashed. Adding, renaming or dropping a
// key here changes the structure hash of sections whose arrangement did not change, and hashes
// that callers already hold stop matching. The same holds for document_value.
json::Value folder_value(const Folder& f) {
  json::Object o;
  o.insert("path", json::Value(f.path));
  o.insert("parentPath", nullable(f.parent_path));
  o.insert("order", json::Value(f.order));
  return json::Value(std::move(o));
}

json::Value document_value(const Document& d) {
  json::Object o;
  o.insert("documentId", json::Value(d.document_id));
  o.insert("title", json::Value(d.title));
  o.insert("folderPath", nullable(d.folder_path));
  o.insert("order", json::Value(d.order));
  return json::Value(std::move(o));
}

// One builder for both the hashed text and the reply, so the hash covers the very lists the caller
// sees.
json::Value list_value(const SettingStructure& s, bool folders) {
  json::Array out;
  if (folders)
    for (const Folder& f : s.folders) out.push_back(folder_value(f));
  else
    for (const Document& d : s.documents) out.push_back(document_value(d));
  return json::Value(std::move(out));
}

bool is_setting_section(std::string_view section) {
  return section == "scene" || section == "worldview" || section == "characters";
}

// Turns the nested tree into the two flat lists by recursion. Nesting survives only as the parent
// path, and the place among siblings only as the order. On failure the output may be partly
// filled, so the caller has to drop it.
Result<void> walk(const json::Value& tree, const std::optional<std::string>& parent, SettingStructure& out) {
  const json::Array* nodes = tree.as_array();
  if (nodes == nullptr) return fail(std::string(kStructureInvalid));
  // One counter for folders and documents of the same level. For the children volume A, chapter x,
  // volume B, the folders get orders 0 and 2 and the document gets 1, which is what lets
  // flatten_into interleave them again.
  uint64_t index = 0;
  for (const json::Value& node : *nodes) {
    const json::Value* kind = node.is_object() ? node.get("kind") : nullptr;
    if (kind == nullptr || !kind->is_string()) return fail(std::string(kStructureInvalid));
    if (*kind->as_string() == "volume") {
      const json::Value* name = node.get("name");
      const json::Value* items = node.get("items");
      if (name == nullptr || !name->is_string()) return fail(std::string(kStructureInvalid));
      // The path joins the names from the top down: "B" inside "A" becomes "A/B", while a
      // top-level "A" stays "A".
      std::string path = parent ? *parent + "/" + *name->as_string() : *name->as_string();
      // Added before the recursion, so in the folder list a parent stands ahead of the folders
      // inside it.
      out.folders.push_back({path, parent, index});
      if (items == nullptr || !items->is_array()) return fail(std::string(kStructureInvalid));
      TRY(walk(*items, path, out));
    } else if (*kind->as_string() == "chapter") {
      const json::Value* chapter = node.get("chapter");
      const json::Value* id = chapter ? chapter->get("id") : nullptr;
      const json::Value* title = chapter ? chapter->get("title") : nullptr;
      if (id == nullptr || !id->is_string() || title == nullptr || !title->is_string())
        return fail(std::string(kStructureInvalid));
      out.documents.push_back({*id->as_string(), *title->as_string(), parent, index});
    } else {
      return fail(std::string(kStructureInvalid));
    }
    ++index;
    // The output is shared by all levels, so these are totals for the whole section and not per
    // folder. Exactly 5000 folders pass and the 5001st fails. Checking after each node stops an
    // oversized tree early, also deep inside a recursion.
    if (out.folders.size() > kMaxFolders || out.documents.size() > kMaxDocuments)
      return fail(std::string(kStructureTooLarge));
  }
  return {};
}

// Collects the direct children of one parent from both lists, puts them in order, then emits each
// one and descends into it at once if it is a folder. An empty parent matches the entries without
// a parent path, which is how the top level starts.
Result<void> flatten_into(const SettingStructure& structure, const std::optional<std::string>& parent,
                          std::vector<json::Value>& out) {
  std::vector<json::Value> children;
  for (const Folder& f : structure.folders) {
    if (f.parent_path != parent) continue;
    json::Value item = folder_value(f);
    // The kind is added to the item here and not in folder_value, which keeps it out of the hashed
    // text.
    item.as_object()->insert("kind", json::Value("folder"));
    children.push_back(std::move(item));
  }
  for (const Document& d : structure.documents) {
    if (d.folder_path != parent) continue;
    json::Value item = document_value(d);
    item.as_object()->insert("kind", json::Value("document"));
    children.push_back(std::move(item));
  }
  auto order_of = [](const json::Value& item) -> std::optional<uint64_t> {
    const json::Value* order = item.get("order");
    return order ? order->as_u64() : std::nullopt;
  };
  // The children were gathered folders first, so this sort restores the mixed order: folders with
  // orders 0 and 2 and a document with 1 come out as folder, document, folder. Being stable, it
  // leaves a folder ahead of a document on equal orders.
  std::stable_sort(children.begin(), children.end(),
                   [&](const json::Value& a, const json::Value& b) { return order_of(a) < order_of(b); });
  for (json::Value& item : children) {
    // Kind and path are copied out before the item is moved into the output, since the recursion
    // below still needs them.
    bool folder = *item.get("kind")->as_string() == "folder";
    std::optional<std::string> path;
    if (folder) {
      const json::Value* p = item.get("path");
      if (p == nullptr || !p->is_string()) return fail(std::string(kStructureInvalid));
      path = *p->as_string();
    }
    out.push_back(std::move(item));
    if (folder) TRY(flatten_into(structure, path, out));
  }
  return {};
}

// Adds the file-based fields to one document item in place. A document with no cache row, or whose
// file is not found, is no error: the item stays in the page with its basic fields, so the totals
// and offsets still hold.
Result<void> enrich(sqlite::Connection& store, const std::string& root, std::string_view section,
                    const document_times::TimesMap& times, json::Value& item) {
  const json::Value* id = item.get("documentId");
  if (id == nullptr || !id->is_string()) return fail(std::string(kStructureInvalid));
  std::string document_id = *id->as_string();
  auto row = TRY(documents::cache_row_for_id(store, section, document_id));
  if (!row) return {};
  auto document = TRY(document::read_located(root, row->filename, section, &times));
  if (!document) return {};
  json::Object& o = *item.as_object();
  // The size counts characters, not bytes: a text of one two-byte letter has size 1.
  o.insert("contentSize", json::Value(static_cast<uint64_t>(code_points(document->parsed.markdown))));
  o.insert("contentHash", json::Value("sha256:" + document->facts.hash));
  o.insert("updatedAt", json::Value(document->facts.updated_at));
  json::Object source_ref;
  source_ref.insert("kind", json::Value("novel." + std::string(section)));
  source_ref.insert("id", json::Value(document_id));
  o.insert("sourceRef", json::Value(std::move(source_ref)));
  if (section == "worldview") {
    // A worldview document that was read gets the color key in any case, null when the frontmatter
    // has none.
    const json::Value* color = document->parsed.frontmatter.get("color");
    o.insert("color", color ? *color : json::Value(nullptr));
  }
  return {};
}

json::Value structure_reply(std::string_view section, const SettingStructure& s) {
  json::Object o;
  o.insert("section", json::Value(std::string(section)));
  o.insert("folders", list_value(s, true));
  o.insert("documents", list_value(s, false));
  o.insert("structureHash", json::Value(s.structure_hash));
  return json::Value(std::move(o));
}

// Each page rebuilds the whole structure and cuts its slice from it, with nothing kept between
// calls. A caller can compare the structureHash of successive pages to see whether the arrangement
// moved in between.
Result<json::Value> page(const ExportEntry& export_entry, sqlite::Connection& store, const std::string& root,
                         const PageInput& input) {
  uint64_t offset = input.offset.value_or(0);
  uint64_t limit = input.limit.value_or(kMaxLimit);
  // The largest offset equals the folder and document limits together, 5000 + 10000. The bounds
  // also keep offset + limit at 15100 or less, so the sums below cannot overflow. A limit of 0 is
  // refused because nextOffset would never advance.
  if (offset > kMaxOffset || limit == 0 || limit > kMaxLimit) return fail(std::string(kStructureInvalid));
  SettingStructure structure = TRY(build_structure(export_entry, store, root, input.section, input.locale));
  std::vector<json::Value> flat = TRY(flatten_structure(structure));
  uint64_t total = flat.size();
  std::vector<json::Value> items;
  // An offset at or past the end gives an empty page, not an error, and the check keeps the
  // iterators within the list.
  if (offset < total) {
    uint64_t end = std::min(total, offset + limit);
    items.assign(flat.begin() + static_cast<std::ptrdiff_t>(offset), flat.begin() + static_cast<std::ptrdiff_t>(end));
  }
  // Read once and shared by all documents of the page.
  document_times::TimesMap times = TRY(document_times::read(root, input.section));
  for (json::Value& item : items) {
    const json::Value* kind = item.get("kind");
    if (kind && kind->is_string() && *kind->as_string() == "document") TRY(enrich(store, root, input.section, times, item));
  }
  // With 250 items and a limit of 100, offset 100 gives 200 < 250, so nextOffset is 200. Offset
  // 200 then returns the last 50 items without a nextOffset.
  bool truncated = offset + limit < total;
  json::Object o;
  o.insert("section", json::Value(input.section));
  o.insert("structureHash", json::Value(structure.structure_hash));
  o.insert("itemTotal", json::Value(total));
  o.insert("folderTotal", json::Value(static_cast<uint64_t>(structure.folders.size())));
  o.insert("documentTotal", json::Value(static_cast<uint64_t>(structure.documents.size())));
  o.insert("offset", json::Value(offset));
  o.insert("truncated", json::Value(truncated));
  o.insert("items", json::Value(json::Array(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()))));
  if (truncated) o.insert("nextOffset", json::Value(offset + limit));
  return json::Value(std::move(o));
}

}  // namespace

decode::DecodeResult<std::any> decode_organization_input(size_t index, const json::Value* input) {
  static constexpr std::string_view kExpected[] = {"struct variant Action::Read", "struct variant Action::Assert",
                                                   "struct variant Action::Page", "struct variant Action::Hash"};
  // Must come first, as the checks below dereference the input.
  if (input == nullptr) return decode::refuse(decode::missing_input());
  // Inputs come as objects only; the positional form is not accepted here.
  if (index < std::size(kExpected) && !input->is_object())
    return decode::refuse(decode::invalid_type(*input, kExpected[index]));
  // The type stored for each index is the one execute casts to, so the two switches have to change
  // together.
  switch (index) {
    case 0: return decode::as_any(decode::from_value<ReadInput>(*input));
    case 1: return decode::as_any(decode::from_value<AssertInput>(*input));
    case 2: return decode::as_any(decode::from_value<PageInput>(*input));
    case 3: return decode::as_any(decode::from_value<HashInput>(*input));
    default: return std::any();
  }
}

// Has the signature of ExportEntry, so it can be passed as the tree source to build_structure and
// execute.
Result<json::Value> document_export_entry(sqlite::Connection& store, const std::string& root, std::string_view section,
                                          std::string_view locale) {
  return documents::list_section_tree(store, root, section, locale);
}

// All four operations go through here, so the section check and the size limits apply to each of
// them.
Result<SettingStructure> build_structure(const ExportEntry& export_entry, sqlite::Connection& store,
                                         const std::string& root, std::string_view section, std::string_view locale) {
  if (!is_setting_section(section)) return fail(std::string(kStructureInvalid));
  json::Value tree = TRY(export_entry(store, root, section, locale));
  SettingStructure structure;
  TRY(walk(tree, std::nullopt, structure));
  // Only the two lists are hashed, not the section name. Moving, reordering or retitling an entry
  // changes the hash, while an edit to a document body that leaves the tree's ids and titles alone
  // does not.
  json::Object text;
  text.insert("folders", list_value(structure, true));
  text.insert("documents", list_value(structure, false));
  structure.structure_hash = "sha256:" + sha256_hex(json::to_string(json::Value(std::move(text))));
  return structure;
}

Result<std::vector<json::Value>> flatten_structure(const SettingStructure& structure) {
  std::vector<json::Value> out;
  TRY(flatten_into(structure, std::nullopt, out));
  return out;
}

// The operation must be the index the input was decoded with: std::any_cast to a reference throws
// when the stored type is another one.
Result<json::Value> execute(const ExportEntry& export_entry, sqlite::Connection& store, const std::string& root,
                            size_t operation, const std::any& input) {
  switch (operation) {
    case 0: {
      const auto& in = std::any_cast<const ReadInput&>(input);
      return structure_reply(in.section, TRY(build_structure(export_entry, store, root, in.section, in.locale)));
    }
    case 1: {
      const auto& in = std::any_cast<const AssertInput&>(input);
      SettingStructure s = TRY(build_structure(export_entry, store, root, in.section, in.locale));
      // Compared as whole text, so the expected hash must include the "sha256:" prefix. On a match
      // the caller gets the same reply as from a read.
      if (s.structure_hash != in.expected_structure_hash) return fail(std::string(kStructureConflict));
      return structure_reply(in.section, s);
    }
    case 2: return page(export_entry, store, root, std::any_cast<const PageInput&>(input));
    default: {
      const auto& in = std::any_cast<const HashInput&>(input);
      return json::Value(TRY(build_structure(export_entry, store, root, in.section, in.locale)).structure_hash);
    }
  }
}

}  // namespace data::organization
