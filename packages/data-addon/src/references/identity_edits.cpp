// The identity edit engine over an artifact in memory (creations, updates, merges in order,
// the survivor of a merge taking over the merged identities' windows), and the name key and
// field check that say when two identity names are the same.
#include "references/identity_edits.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/utf8.h"
#include "formats/text.h"
#include "references/identity_artifact.h"
#include "references/source_windows.h"

namespace data::reference_identities {
namespace {

using identity_artifact::is_identity_id;

// Fills the identityId of the one-identity artifact that check_identity_fields builds; that
// artifact is dropped after the check, so this id never reaches a stored one.
constexpr std::string_view kProbeId = "identity-000000000000000000000000";
// Goes in both as the identity's sourceWorkId and as the work load_checked is asked about, so the
// two agree and the verdict depends on the caller's fields.
constexpr std::string_view kProbeWork = "11111111-1111-4111-8111-111111111111";
// Names whose keys agree up to this cut count as the same name, however they go on. A character
// outside the basic plane takes two of these units.
constexpr size_t kMaxKeyUnits = 120;

bool letter_or_number(char32_t c) {
  // Tests the general category by mask, so any script's letters and all kinds of number pass.
  // Combining marks belong to neither group and act as separators in label_key.
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

// Null covers both a missing key and a value that is not a string. The pointer leads into the
// identity itself, so use it before that field or the array around it changes.
const std::string* text_of(const json::Value& identity, std::string_view key) {
  const json::Value* v = identity.get(key);
  return v ? v->as_string() : nullptr;
}

// Texts whose name key is not empty, not `own_key`, and not the key of one kept before.
json::Value keep_distinct(const std::vector<std::string>& texts, const std::string& own_key) {
  json::Array kept;
  std::unordered_set<std::string> keys;
  for (const std::string& t : texts) {
    std::string key = label_key(t);
    // The order of the tests matters: a key is recorded only once it is neither empty nor the own
    // key. With own key "red-fox", the texts "Red Fox", "Reynard", "reynard!" leave only
    // "Reynard", the first spelling.
    if (key.empty() || key == own_key || !keys.insert(key).second) continue;
    kept.push_back(json::Value(t));
  }
  return json::Value(std::move(kept));
}

json::Value string_array(const std::vector<std::string>& texts) {
  json::Array out;
  for (const std::string& t : texts) out.push_back(json::Value(t));
  return json::Value(std::move(out));
}

// Edits the caller's array in place and keeps two indexes beside it, the ids and the name keys.
// Each edit must leave the indexes in step with the array, because the next one is checked against
// them: after creating "Ash", creating "ash!" in the same list is a conflict. A refused edit is a
// filled optional inside a successful Result; a database failure is a failed Result.
class Engine {
 public:
  Engine(sqlite::Connection& connection, const std::string& project_root, const std::string& source_work_id,
         json::Array& identities)
      : connection_(connection), root_(project_root), work_(source_work_id), identities_(identities) {
    for (const json::Value& identity : identities_) {
      const std::string* id = text_of(identity, "identityId");
      const std::string* name = text_of(identity, "identity");
      if (id == nullptr) continue;
      ids_.insert(*id);
      names_[label_key(name ? *name : "")].insert(*id);
    }
  }

  // Stores the checked fields, not the raw ones of the edit, so names and aliases are trimmed and
  // aliases are distinct.
  Result<std::optional<std::string>> create(const EditCreate& edit) {
    auto fields = check_identity_fields(edit.identity_type, edit.identity, edit.aliases);
    if (!fields || !is_identity_id(edit.identity_id)) return soft(kSoftInvalid);
    std::string key = label_key(fields->identity);
    // The empty self excludes nobody, so any holder of the key is a conflict. Only names are
    // compared; an alias that equals another identity's name passes.
    if (ids_.contains(edit.identity_id) || holds_other(key, "")) return soft(kSoftConflict);
    json::Object identity{{"identityId", json::Value(edit.identity_id)},
                          {"sourceWorkId", json::Value(work_)},
                          {"identityTypes", json::Value(json::Array{json::Value(fields->identity_type)})},
                          {"identity", json::Value(fields->identity)},
                          {"aliases", string_array(fields->aliases)}};
    // The parent is written as given, without a lookup here, so a later edit in the list may be
    // the one that creates it.
    if (edit.parent_id) identity.insert("parentId", json::Value(*edit.parent_id));
    // New identities go to the front: creating A and then B leaves B, A. The insertion shifts the
    // array, so pointers from an earlier find() no longer hold.
    identities_.insert(identities_.begin(), json::Value(std::move(identity)));
    ids_.insert(edit.identity_id);
    names_[key].insert(edit.identity_id);
    return std::optional<std::string>();
  }

  // Replaces type, name, aliases and parent as a whole; nothing of the old fields is merged in.
  // The index moves to the new name before the old one is overwritten.
  Result<std::optional<std::string>> update(const EditUpdate& edit) {
    auto fields = check_identity_fields(edit.identity_type, edit.identity, edit.aliases);
    if (!fields || !is_identity_id(edit.identity_id)) return soft(kSoftInvalid);
    json::Value* found = find(edit.identity_id);
    if (found == nullptr) return soft(kSoftNotFound);
    std::string key = label_key(fields->identity);
    // The identity's own entry is left out, so changing "Ash" to "ASH" is allowed although both
    // have the key "ash".
    if (holds_other(key, edit.identity_id)) return soft(kSoftConflict);
    const std::string* old_name = text_of(*found, "identity");
    // Erase before insert: when the old and new names share a key, the other order would remove
    // the entry just added and free a name still in use.
    names_[label_key(old_name ? *old_name : "")].erase(edit.identity_id);
    names_[key].insert(edit.identity_id);
    json::Object& o = *found->as_object();
    o.insert("identityTypes", json::Value(json::Array{json::Value(fields->identity_type)}));
    o.insert("identity", json::Value(fields->identity));
    o.insert("aliases", string_array(fields->aliases));
    // An edit without a parent clears the stored one; it does not mean "keep".
    if (edit.parent_id)
      o.insert("parentId", json::Value(*edit.parent_id));
    else
      o.shift_remove("parentId");
    return std::optional<std::string>();
  }

  // Works in three stages: check every id and find every identity, gather from the survivor and
  // the merged ones all that is needed, then change the array, the indexes and the windows. The
  // soft refusals all come before the first change.
  Result<std::optional<std::string>> merge(const EditMerge& edit) {
    const std::string& s = edit.identity_id;
    if (!is_identity_id(s) || edit.merged_ids.empty()) return soft(kSoftInvalid);
    std::unordered_set<std::string> merged(edit.merged_ids.begin(), edit.merged_ids.end());
    // The set drops repeats, so merging ["x", "x"] compares 1 with 2 and is refused. A survivor
    // listed among the merged would otherwise be erased with them.
    if (merged.size() != edit.merged_ids.size() || merged.contains(s)) return soft(kSoftInvalid);
    if (!std::all_of(edit.merged_ids.begin(), edit.merged_ids.end(), [](const std::string& m) { return is_identity_id(m); }))
      return soft(kSoftInvalid);
    json::Value* survivor = find(s);
    if (survivor == nullptr) return soft(kSoftNotFound);
    // Copies, because the originals leave the array below while their names and aliases are still
    // needed for the indexes.
    std::vector<json::Value> copies;
    for (const std::string& m : edit.merged_ids) {
      json::Value* found = find(m);
      if (found == nullptr) return soft(kSoftNotFound);
      copies.push_back(*found);
    }
    const std::string* own_name = text_of(*survivor, "identity");
    std::vector<std::string> texts;
    auto add_aliases = [&](const json::Value& identity) {
      if (const json::Value* aliases = identity.get("aliases"); aliases && aliases->as_array())
        for (const json::Value& a : *aliases->as_array())
          if (a.as_string()) texts.push_back(*a.as_string());
    };
    // The survivor's aliases go first so that its spellings win. Survivor "Ash" with alias "Grey",
    // merged with "grey" that has "ASH" and "Cinder", ends with "Grey" and "Cinder".
    add_aliases(*survivor);
    for (const json::Value& m : copies) {
      if (const std::string* name = text_of(m, "identity")) texts.push_back(*name);
      add_aliases(m);
    }
    json::Value aliases = keep_distinct(texts, label_key(own_name ? *own_name : ""));
    const json::Value* types = survivor->get("identityTypes");
    // Only a survivor whose first type is faction or scene inherits the children of the merged
    // identities. This is worked out now because the erase below leaves `survivor` pointing at a
    // moved or dead element.
    const bool may_parent = types && types->as_array() && !types->as_array()->empty() &&
                            (*types->as_array())[0].as_string() &&
                            (*(*types->as_array())[0].as_string() == "faction" ||
                             *(*types->as_array())[0].as_string() == "scene");
    std::erase_if(identities_, [&](const json::Value& identity) {
      const std::string* id = text_of(identity, "identityId");
      return id && merged.contains(*id);
    });
    for (json::Value& identity : identities_) {
      json::Object& o = *identity.as_object();
      const std::string* id = text_of(identity, "identityId");
      const std::string* parent = text_of(identity, "parentId");
      const bool parent_merged = parent && merged.contains(*parent);
      if (id && *id == s) {
        o.insert("aliases", aliases);
        // The survivor was a child of an identity it absorbs; handing that parent on would make it
        // its own parent.
        if (parent_merged) o.shift_remove("parentId");
      } else if (parent_merged) {
        // Children of a merged identity move to the survivor, or lose their parent when it may not
        // have children, so no parentId still names an erased identity.
        if (may_parent)
          o.insert("parentId", json::Value(s));
        else
          o.shift_remove("parentId");
      }
    }
    // Frees the ids and names, so a later edit in the list can use them again unless another
    // identity holds the same key. The id is present in each copy, since find() matched on it.
    for (const json::Value& m : copies) {
      const std::string* id = text_of(m, "identityId");
      const std::string* name = text_of(m, "identity");
      ids_.erase(*id);
      names_[label_key(name ? *name : "")].erase(*id);
    }
    // Every merged identity's windows are carried over first and the survivor is pruned once at
    // the end, so the thinning sees the combined set. An error here leaves with the array already
    // changed.
    for (const std::string& m : edit.merged_ids) TRY(source_index::carry_windows_over(connection_, work_, m, s));
    TRY(source_index::prune_identity_windows(connection_, root_, work_, {s}));
    return std::optional<std::string>();
  }

 private:
  static Result<std::optional<std::string>> soft(std::string_view code) {
    return std::optional<std::string>(std::string(code));
  }
  // Looks up with find() rather than [], which would add an empty entry. A key whose set has been
  // emptied by an update or merge counts as free.
  bool holds_other(const std::string& key, std::string_view self) const {
    auto found = names_.find(key);
    if (found == names_.end()) return false;
    return std::any_of(found->second.begin(), found->second.end(), [&](const std::string& id) { return id != self; });
  }
  // Scans the array, and the result holds only until an identity is inserted or erased; each edit
  // therefore looks up afresh.
  json::Value* find(std::string_view id) {
    for (json::Value& identity : identities_)
      if (const std::string* own = text_of(identity, "identityId"); own && *own == id) return &identity;
    return nullptr;
  }

  // The four references belong to the caller and must outlive the engine.
  sqlite::Connection& connection_;
  const std::string& root_;
  const std::string& work_;
  json::Array& identities_;
  std::unordered_set<std::string> ids_;
  // A set for each key, so that when several loaded identities share a name key, removing one
  // leaves the others holding it.
  std::unordered_map<std::string, std::unordered_set<std::string>> names_;
};

}  // namespace

std::string label_key(std::string_view text) {
  std::string lower = text::lower_case(text);
  std::string out;
  // A separator is only remembered, and written when the next letter or number arrives. "  Iron --
  // Guard!" becomes "iron-guard": the leading spaces find an empty key, the middle run gives one
  // "-", and the "!" stays pending.
  bool separator = false;
  for (size_t i = 0; i < lower.size();) {
    utf8::Decoded d = utf8::decode(lower, i);
    if (letter_or_number(d.cp)) {
      if (separator && !out.empty()) out.push_back('-');
      separator = false;
      out.append(lower, i, d.len);
    } else {
      separator = true;
    }
    i += d.len;
  }
  // Leading separators were never written and trailing ones are pending, so the key has no
  // "-" at either end.
  return text::truncate_utf16(out, kMaxKeyUnits);
}

// Wraps the fields in an otherwise empty artifact and runs the strict check on it, so an edit is
// held to the same field rules as a stored identity.
std::optional<FieldSet> check_identity_fields(std::string_view identity_type, std::string_view identity,
                                              const std::vector<std::string>& aliases) {
  FieldSet fields;
  fields.identity_type = std::string(identity_type);
  fields.identity = std::string(text::trim(identity));
  std::vector<std::string> trimmed;
  json::Array probe_aliases;
  for (const std::string& a : aliases) {
    trimmed.emplace_back(text::trim(a));
    // Every alias goes into the probe, even a blank or repeated one. A blank alias thus refuses
    // the edit, where keep_distinct alone would silently drop it.
    probe_aliases.push_back(json::Value(trimmed.back()));
  }
  json::Value probe = identity_artifact::empty_artifact();
  probe.as_object()->find("identities")->as_array()->push_back(
      json::Value(json::Object{{"identityId", json::Value(kProbeId)},
                               {"sourceWorkId", json::Value(kProbeWork)},
                               {"identityTypes", json::Value(json::Array{json::Value(fields.identity_type)})},
                               {"identity", json::Value(fields.identity)},
                               {"aliases", json::Value(std::move(probe_aliases))}}));
  if (!identity_artifact::load_checked(std::move(probe), kProbeWork)) return std::nullopt;
  json::Value kept = keep_distinct(trimmed, label_key(fields.identity));
  for (const json::Value& a : *kept.as_array()) fields.aliases.push_back(*a.as_string());
  return fields;
}

Result<std::optional<std::string>> apply_identity_edits(sqlite::Connection& connection, const std::string& project_root,
                                                        const std::string& source_work_id, json::Value& artifact,
                                                        const std::vector<Edit>& edits) {
  json::Value* identities = artifact.as_object() ? artifact.as_object()->find("identities") : nullptr;
  if (identities == nullptr || !identities->as_array()) return fail(std::string(identity_artifact::kArtifactInvalid));
  // One engine serves the whole list, so each edit sees the names and ids left by those before it.
  Engine engine(connection, project_root, source_work_id, *identities->as_array());
  for (const Edit& edit : edits) {
    std::optional<std::string> soft = TRY(std::visit(
        [&](const auto& e) -> Result<std::optional<std::string>> {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, EditCreate>) return engine.create(e);
          else if constexpr (std::is_same_v<E, EditUpdate>) return engine.update(e);
          else return engine.merge(e);
        },
        edit.value));
    // Stops at the first refusal; later edits are not tried.
    if (soft) return soft;
  }
  return std::optional<std::string>();
}

}  // namespace data::reference_identities
