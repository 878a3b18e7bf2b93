// The character canvas read in canonical form, its updates (cards, colours, relationships of
// one source) applied to a copy, and the write staged in a publication, guarded by the canvas
// the caller read and by the stored bytes.
#include "canvas/character_canvas.h"

#include <utility>

#include "base/json_equal.h"
#include "base/utf8.h"
#include "canvas/canvas_files.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"
#include "json/reader.h"
#include "sidecar/sidecar.h"

namespace data {

// The normaliser passed here also names the canvas kind under which read bytes are remembered.
// Null is passed for the canonical bytes because this read has no use for them.
Result<json::Value> read_character_canvas(std::string_view root, bool* damaged) {
  return canvas::read_canvas_file(root, kCharacterCanvasPath, &sidecar::parse_canvas_sidecar, nullptr, damaged);
}

// For callers without a publication of their own: a failure inside the lambda undoes what was
// staged and is returned, and success commits. Code that already holds a publication calls the
// character:: overload, so that the canvas commits with its other changes.
Result<json::Value> write_character_canvas(std::string_view root, const json::Value& expected,
                                           const json::Value& canvas) {
  return canvas::in_own_publication(root, [&](const std::string& canonical_root, publication::Publication& pub) {
    return character::write_character_canvas(canonical_root, expected, canvas, pub);
  });
}

}  // namespace data

namespace data::character {
namespace {

// An absent member, or one that is not an object, gives way to an empty object, so an edit has
// somewhere to write. `canvas` itself must already be an object, since its pointer is not checked.
json::Object& object_member(json::Value& canvas, std::string_view key) {
  json::Value* member = canvas.as_object()->find(key);
  if (!member || !member->is_object()) member = &canvas.as_object()->insert(std::string(key), json::Value::object());
  return *member->as_object();
}

// An entry without a string target matches no id, so the edits that filter by target keep it.
bool targets(const json::Value& entry, std::string_view id) {
  const json::Value* target = entry.get("target");
  return target && target->is_string() && *target->as_string() == id;
}

// Answers a copy, empty when there is no list. Callers may move entries out of it, and the canvas
// changes only when they hand a list to set_source_relationships.
json::Array current_list(const json::Value& canvas, std::string_view source) {
  const json::Value* relationships = canvas.get("relationships");
  const json::Value* list = relationships ? relationships->get(source) : nullptr;
  return list && list->is_array() ? *list->as_array() : json::Array{};
}

// Sets `key` of `object` in place, or adds it at the end.
void put(json::Object& object, std::string key, json::Value value) {
  if (json::Value* existing = object.find(key))
    *existing = std::move(value);
  else
    object.insert(std::move(key), std::move(value));
}

// Visitor over Update: `given` is the canvas before the edit and `copy` the one being edited,
// which must start as an object. An edit may leave raw values in `copy`, because
// apply_canvas_update normalises it afterwards.
struct Apply {
  const json::Value& given;
  json::Value& copy;

  Result<void> operator()(const ReplaceAll& u) {
    // This overwrites the current cards in `copy`, which is why they are fetched from `given`
    // below. Without preserve_current_nodes, even a config that is not an object goes on to the
    // normalisation.
    copy = u.config;
    if (!u.preserve_current_nodes.value_or(false)) return {};
    if (copy.is_null()) copy = json::Value::object();
    // A replacement that is not an object cannot hold the kept cards.
    if (!copy.is_object()) return fail(std::string(error_codes::kInvalidRequest));
    const json::Value* nodes = given.get("nodes");
    // The current cards replace the config's cards whole, without merging: current {a} and config
    // {b} give {a}.
    put(*copy.as_object(), "nodes", nodes ? *nodes : json::Value::object());
    return {};
  }
  // Merges one level deep: a named card or source is replaced whole, and those not named stay.
  // SetNode is the edit that merges the fields of a card.
  Result<void> operator()(const Merge& u) {
    if (u.nodes && !u.nodes->is_object()) return fail(std::string(error_codes::kInvalidRequest));
    if (u.relationships && !u.relationships->is_object()) return fail(std::string(error_codes::kInvalidRequest));
    if (u.nodes)
      for (const auto& member : *u.nodes->as_object()) put(object_member(copy, "nodes"), member.key, member.value);
    if (u.relationships)
      for (const auto& member : *u.relationships->as_object()) {
        // An empty list means removal of that source. A value that is not an array gives a null
        // pointer here and is stored as it is, for the normalisation to settle.
        const json::Array* list = member.value.as_array();
        if (list && list->empty())
          object_member(copy, "relationships").shift_remove(member.key);
        else
          put(object_member(copy, "relationships"), member.key, member.value);
      }
    return {};
  }
  Result<void> operator()(const SetNode& u) {
    if (!u.patch.is_object()) return fail(std::string(error_codes::kInvalidRequest));
    json::Object& nodes = object_member(copy, "nodes");
    const json::Value* existing = nodes.find(u.doc_id);
    // Starts from the current card so that fields missing from the patch survive: {x: 1, y: 2}
    // patched with {x: 5} gives {x: 5, y: 2}.
    json::Value node = existing && existing->is_object() ? *existing : json::Value::object();
    for (const auto& member : *u.patch.as_object()) put(*node.as_object(), member.key, member.value);
    put(nodes, u.doc_id, std::move(node));
    return {};
  }
  // Entries to other targets keep their order and the new ones follow them: targets [B, C, B] with
  // B replaced by one entry become [C, B]. With no new entries this removes the pair's
  // relationships.
  Result<void> operator()(const ReplaceSourceTarget& u) {
    json::Array list;
    for (json::Value& entry : current_list(copy, u.source_id))
      if (!targets(entry, u.target_id)) list.push_back(std::move(entry));
    for (const json::Value& entry : u.entries) list.push_back(entry);
    set_source_relationships(copy, u.source_id, std::move(list));
    return {};
  }
  Result<void> operator()(const ReplaceEntryAtIndex& u) {
    json::Array list = current_list(copy, u.source_id);
    // An index past the end is not an error: the edit succeeds and changes nothing.
    if (u.entry_index >= list.size()) return {};
    json::Array out;
    for (size_t i = 0; i < list.size(); ++i) {
      if (i != u.entry_index) {
        out.push_back(std::move(list[i]));
        continue;
      }
      // Any number of entries may take the place of one: [a, b, c] with index 1 and [x, y] becomes
      // [a, x, y, c].
      for (const json::Value& entry : u.entries) out.push_back(entry);
    }
    set_source_relationships(copy, u.source_id, std::move(out));
    return {};
  }
  Result<void> operator()(const RemoveEntryAtIndex& u) {
    json::Array list = current_list(copy, u.source_id);
    if (u.entry_index >= list.size()) return {};
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(u.entry_index));
    // Removing the last remaining entry passes an empty list, which drops the source itself.
    set_source_relationships(copy, u.source_id, std::move(list));
    return {};
  }
  Result<void> operator()(const RemoveCharacter& u) {
    object_member(copy, "nodes").shift_remove(u.doc_id);
    json::Object& relationships = object_member(copy, "relationships");
    relationships.shift_remove(u.doc_id);
    // The surviving lists are gathered in a new object, in their old order, so no member is
    // removed while the loop walks over them.
    json::Object kept;
    for (auto& member : relationships) {
      const json::Array* list = member.value.as_array();
      if (!list) {
        kept.insert(member.key, std::move(member.value));
        continue;
      }
      json::Array rest;
      for (const json::Value& entry : *list)
        if (!targets(entry, u.doc_id)) rest.push_back(entry);
      // A source left without entries is dropped, as set_source_relationships would do.
      if (!rest.empty()) kept.insert(member.key, json::Value(std::move(rest)));
    }
    relationships = std::move(kept);
    return {};
  }
};

// A JSON integer stored as a non-negative integer (never a fraction such as 3.0).
std::optional<uint64_t> stored_revision(const json::Value& expected) {
  const json::Value* revision = expected.get("revision");
  if (!revision || !revision->is_integer()) return std::nullopt;
  return revision->as_u64();
}

}  // namespace

void set_source_relationships(json::Value& canvas, std::string_view source, json::Array entries) {
  json::Object& relationships = object_member(canvas, "relationships");
  if (entries.empty()) {
    relationships.shift_remove(source);
    return;
  }
  put(relationships, std::string(source), json::Value(std::move(entries)));
}

Result<json::Value> apply_canvas_update(const json::Value& canvas, const Update& update) {
  // The edits need an object to write into, so any other value is first turned into its canonical
  // canvas.
  json::Value copy = canvas.is_object() ? canvas : sidecar::parse_canvas_sidecar(canvas);
  TRY(std::visit(Apply{canvas, copy}, update));
  return sidecar::parse_canvas_sidecar(copy);
}

Result<json::Value> parse_character_canvas(const json::Value& canvas, std::string_view doc_id,
                                           const json::Value& fields) {
  if (!fields.is_object()) return fail(std::string(error_codes::kInvalidRequest));
  json::Value copy = canvas.is_object() ? canvas : sidecar::parse_canvas_sidecar(canvas);
  // `fields` replaces the whole card, unlike SetNode, which patches it.
  put(object_member(copy, "nodes"), std::string(doc_id), fields);
  json::Value normalised = sidecar::parse_canvas_sidecar(copy);
  const json::Value* nodes = normalised.get("nodes");
  // The normalisation decides whether the card is valid, so its absence from the result is how a
  // refusal shows.
  if (!nodes || !nodes->get(doc_id)) return fail(std::string(error_codes::kInvalidRequest));
  return normalised;
}

Result<json::Value> write_character_canvas(std::string_view root, const json::Value& expected,
                                           const json::Value& canvas, publication::Publication& pub) {
  json::Value next = sidecar::parse_canvas_sidecar(canvas);
  const std::optional<uint64_t> revision = stored_revision(expected);
  if (!revision) return fail(std::string(kInvalidRevision));
  // The limit itself can be reached but not passed: a revision one below it is raised to it, and
  // the next save fails.
  if (*revision >= sidecar::kMaxSafeInteger) return fail(std::string(kRevisionExhausted));
  *next.as_object()->find("revision") = json::Value(*revision + 1);
  const std::string path = TRY(resolve_project_relative_path(root, kCharacterCanvasPath, true));
  const std::string text = canvas::pretty_text(next);
  const std::optional<std::string> stored = TRY(canvas::read_text_file(path));
  // Compares the whole canvas, not only its revision. An absent file skips this check and is
  // staged as create-only.
  if (stored && !json_equal(sidecar::read_canvas_sidecar(*stored), expected))
    return fail(std::string("save_conflict"));
  // Passing `stored` ties the staged write to the very text compared above, so a change after that
  // read is refused too.
  TRY(canvas::stage_canvas_text(pub, root, kCharacterCanvasPath, path, stored, text));
  return next;
}

}  // namespace data::character
