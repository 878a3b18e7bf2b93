// The author skill operations (save, bind, delete, export) over the author state: finding a
// skill, detaching stale targets and rendering its SKILL.md, inside a tool library call.
#include "author_skills/author_skills.h"

#include <algorithm>
#include <set>

#include "json/reader.h"
#include "json/writer.h"
#include "tool_package/package.h"
#include "tool_record/tool_record.h"
#include "transaction/transaction.h"
#include "unicode_text/unicode_text.h"

namespace library {

using fw::json::Value;

namespace {

// Key inside the front matter's "metadata" object, not at its top level. The records sent to the
// host carry the same value as "targetSystemSkillId".
constexpr std::string_view kTarget = "fablewick-target-skill";

// A missing key yields a reference to one shared null, so callers can go straight to a type check.
// Otherwise the reference points into obj, which must outlive it.
const Value& member(const Value& obj, std::string_view key) {
  static const Value null_value;
  const Value* v = obj.get(key);
  return v ? *v : null_value;
}

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Gives back the "metadata" object for writing, putting an empty one in place of a missing or
// non-object value. The front matter itself must be an object, since it is dereferenced unchecked.
Value& metadata_of(Value& front) {
  auto& obj = *front.as_object();
  Value* metadata = obj.find("metadata");
  if (!metadata || !metadata->is_object()) metadata = &obj.insert("metadata", Value::object());
  return *metadata;
}

// Detaches a skill whose target the host no longer offers: still offered to the user, no
// longer to the model, standing in for no system skill.
void detach_if_stale(Value& front, const std::vector<std::string>& ids, bool non_string_too) {
  Value* metadata = front.as_object()->find("metadata");
  if (!metadata || !metadata->is_object()) return;
  const Value* target = metadata->get(kTarget);
  if (!target) return;
  // A string target is stale when ids lacks it. Any other type counts as stale only on request:
  // build_author_state asks for that repair, while author_save leaves such a value for
  // build_prompt_skill_record to refuse.
  const bool stale = target->is_string() ? !contains(ids, *target->as_string()) : non_string_too;
  if (!stale) return;
  metadata->as_object()->shift_remove(kTarget);
  front.as_object()->insert("user-invocable", true);
  front.as_object()->insert("disable-model-invocation", true);
}

// Erasing before appending keeps exactly one SKILL.md in the list, now as its last entry; the
// other files stay as they were.
void set_skill_file(Files& files, std::string content) {
  std::erase_if(files, [](const SourceFile& f) { return f.path == "SKILL.md"; });
  files.push_back({"SKILL.md", std::move(content)});
}

// The record here is read from the package folder, not copied from the entry in the author state.
struct FoundSkill {
  std::string folder;
  Value record;
};

// Matches by id in the state, then turns that entry's slug into the folder under root. The state
// must come from build_author_state, because "promptSkills" and "slug" are dereferenced without a
// check.
Result<FoundSkill> find_author_skill(std::string_view root, const Value& state, std::string_view id) {
  for (const auto& skill : *member(state, "promptSkills").as_array()) {
    const Value& sid = member(skill, "id");
    if (!sid.is_string() || *sid.as_string() != id) continue;
    const std::string folder = join_path(root, *member(skill, "slug").as_string());
    return FoundSkill{folder, TRY(read_tool_record(folder))};
  }
  return fail(ErrorCode::tool_not_found);
}

// Both conditions must hold for the same skill. build_author_state filters stored bindings by the
// same match, so a looser check here would accept a binding that the rebuild drops at once.
bool is_bindable_skill(const Value& state, std::string_view skill_id, std::string_view system_skill_id) {
  for (const auto& skill : *member(state, "promptSkills").as_array()) {
    const Value& id = member(skill, "id");
    const Value& target = member(skill, "targetSystemSkillId");
    if (id.is_string() && *id.as_string() == skill_id && target.is_string() && *target.as_string() == system_skill_id) {
      return true;
    }
  }
  return false;
}

// A string "id" edits that skill; anything else creates a new one. The package is put together in
// `front` and `files`, and the transaction comes after every check in this function, so a refused
// input reaches no write.
Result<Value> author_save(const ToolRequest& request, const Value& state, const std::vector<std::string>& ids) {
  const std::string& root = request.root;
  const Value& input = request.input;
  const Value& id_value = member(input, "id");
  std::optional<FoundSkill> existing;
  std::string id;
  uint64_t created_at = 0;
  Value front;
  Files files;
  if (id_value.is_string()) {
    existing = TRY(find_author_skill(root, state, *id_value.as_string()));
    // The hash check is optional: without the member the edit goes ahead, a non-string is invalid,
    // and a string that differs from the stored content hash is a conflict.
    if (const Value* expected = input.get("expectedHash")) {
      if (!expected->is_string()) return fail(ErrorCode::tool_package_invalid);
      if (!same_json(*expected, member(existing->record, "contentHash"))) return fail(ErrorCode::tool_conflict);
    }
    // An edit keeps the id, creation time, other files and front matter of the stored package, so
    // members the input does not mention survive. The old body is dropped, as "instructions" is
    // required below.
    id = *member(existing->record, "id").as_string();
    created_at = record_created_at(existing->record).value_or(0);
    files = TRY(read_package_folder(existing->folder));
    front = TRY(parse_skill_document(files)).front_matter;
  } else {
    // The test is >= because one skill is about to be added: with 199 stored the save makes 200,
    // which build_author_state still accepts, while with 200 stored it is refused here.
    if (member(state, "promptSkills").as_array()->size() >= kMaxAuthorSkills) {
      return fail(ErrorCode::tool_library_full);
    }
    id = TRY(new_uuid());
    created_at = current_time_ms();
    const Value& name = member(input, "name");
    if (!name.is_string()) return fail(ErrorCode::tool_package_invalid);
    fw::json::Object fresh;
    // The slug is derived only at creation. A later save under another name changes "display-name"
    // and leaves the front matter's "name" alone.
    fresh.insert("name", TRY(derive_slug(root, *name.as_string(), id)));
    fresh.insert("metadata", Value::object());
    front = Value(std::move(fresh));
  }

  const Value& instructions = member(input, "instructions");
  if (!instructions.is_string() || text::is_blank(*instructions.as_string())) {
    return fail(ErrorCode::tool_package_invalid);
  }
  const Value& name = member(input, "name");
  if (!name.is_string()) return fail(ErrorCode::tool_package_invalid);
  // Runs before the input's flags are applied, so an explicit "userInvocable" or
  // "allowImplicitInvocation" overrides the values that detaching sets.
  detach_if_stale(front, ids, false);
  Value& metadata = metadata_of(front);
  metadata.as_object()->insert("display-name", name);
  // Stored as decimal text because build_prompt_skill_record accepts this member only as a string
  // that parse_decimal can read.
  metadata.as_object()->insert("updated-at", std::to_string(current_time_ms()));
  if (const Value* description = input.get("description")) front.as_object()->insert("description", *description);
  // Checked after the merge: an edit may omit the description and keep the stored one, but a new
  // skill has none to fall back on and is refused.
  if (!front.get("description")) return fail(ErrorCode::tool_package_invalid);
  // The target is taken from the input only for a new skill; an edit does not read this member.
  if (!existing) {
    if (const Value* target = input.get("targetSystemSkillId")) {
      if (target->is_string() && !contains(ids, *target->as_string())) return fail(ErrorCode::tool_package_invalid);
      // Looks the object up again instead of using `metadata`, since `front` may have gained a
      // member after that reference was taken.
      metadata_of(front).as_object()->insert(std::string(kTarget), *target);
    }
  }
  if (const Value* invocable = input.get("userInvocable")) front.as_object()->insert("user-invocable", *invocable);
  // The stored flag has the opposite sense: allowing implicit invocation (true) writes
  // "disable-model-invocation" as false. A non-boolean input leaves the flag unchanged.
  if (const Value* implicit = input.get("allowImplicitInvocation"); implicit && implicit->is_bool()) {
    front.as_object()->insert("disable-model-invocation", !*implicit->as_bool());
  }

  set_skill_file(files, TRY(render_skill_document(front, *instructions.as_string())));
  TRY(stamp_package_identity(files, id, created_at));
  const Value record = TRY(build_tool_record(files, current_time_ms()));
  // The result is discarded; the call is made for its checks. It refuses non-boolean flags and a
  // non-string target before anything is handed to the transaction.
  TRY(build_prompt_skill_record(files, record));

  Value bindings = member(state, "promptSkillBindings");
  const Value& use_now = member(input, "useNow");
  const Value& target = member(metadata_of(front), kTarget);
  // Only a real boolean true binds the skill now; a missing or non-boolean "useNow" does not equal
  // it. Bindings are keyed by system skill, so inserting takes over from any skill bound there
  // before.
  if (use_now.as_bool() == std::optional<bool>(true) && target.is_string()) {
    bindings.as_object()->insert(*target.as_string(), id);
  }
  // A null previous record marks a new package. Files and bindings go into one call so that the
  // skill and the binding that names it change together.
  TRY(library_transaction(root, *member(record, "slug").as_string(), existing ? &existing->record : nullptr, &files,
                          &bindings));
  return build_author_state(root, false, ids);
}

Result<Value> author_bind(const ToolRequest& request, const Value& state, const std::vector<std::string>& ids) {
  const Value& system_id = member(request.input, "systemSkillId");
  if (!system_id.is_string()) return fail(ErrorCode::tool_package_invalid);
  Value bindings = member(state, "promptSkillBindings");
  const Value& skill_id = member(request.input, "authorPromptSkillId");
  // A string id sets the binding; a missing or non-string one removes it, which is how a system
  // skill gets its own behaviour back.
  if (skill_id.is_string()) {
    if (!is_bindable_skill(state, *skill_id.as_string(), *system_id.as_string())) {
      return fail(ErrorCode::tool_package_invalid);
    }
    bindings.as_object()->insert(*system_id.as_string(), skill_id);
  } else {
    bindings.as_object()->shift_remove(*system_id.as_string());
  }
  TRY(write_bindings(request.root, bindings));
  return build_author_state(request.root, false, ids);
}

Result<Value> author_delete(const ToolRequest& request, const Value& state, const std::vector<std::string>& ids) {
  const Value& id = member(request.input, "id");
  if (!id.is_string()) return fail(ErrorCode::tool_package_invalid);
  const auto found = TRY(find_author_skill(request.root, state, *id.as_string()));
  // Copies every binding except those naming the deleted skill, so none is left pointing at a
  // package that is gone.
  fw::json::Object bindings;
  for (const auto& m : *member(state, "promptSkillBindings").as_object()) {
    if (!(m.value.is_string() && *m.value.as_string() == *id.as_string())) bindings.insert(m.key, m.value);
  }
  const Value bindings_value(std::move(bindings));
  // The old record with null files asks for removal, the reverse of a new save, which passes files
  // and a null record.
  TRY(library_transaction(request.root, *member(found.record, "slug").as_string(), &found.record, nullptr,
                          &bindings_value));
  return build_author_state(request.root, false, ids);
}

Result<Value> author_export(const ToolRequest& request, const Value& state) {
  const Value& id = member(request.input, "id");
  if (!id.is_string()) return fail(ErrorCode::tool_package_invalid);
  const auto found = TRY(find_author_skill(request.root, state, *id.as_string()));
  if (request.input.get("expectedHash")) TRY(check_expected_hash(found.record, request.input));
  const Files files = TRY(read_package_folder(found.folder));
  // Hashes the files just read and compares them with the stored record, so the archive is written
  // only from content that the record describes. A difference is reported as a conflict.
  const Value fresh = TRY(build_tool_record(files, current_time_ms()));
  if (!same_json(member(fresh, "contentHash"), member(found.record, "contentHash"))) {
    return fail(ErrorCode::tool_conflict);
  }
  if (!request.destination) return fail(ErrorCode::tool_package_invalid);
  TRY(write_package_archive(*request.destination, files));
  fw::json::Object out;
  out.insert("exported", true);
  return Value(std::move(out));
}

}  // namespace

// Sorting makes the text independent of the order in which members were inserted, so an edit that
// changes no value does not reshuffle the front matter.
Result<std::string> render_skill_document(const Value& front_matter, std::string_view body) {
  return render_front_matter(sorted_keys(front_matter), body);
}

// Lowercases ASCII letters, keeps digits and turns each run of other bytes between them into one
// hyphen: "My Tool 2!" becomes "my-tool-2". Bytes of non-ASCII characters count as separators too.
// If check_slug refuses the result, the name is built from the id instead.
Result<std::string> derive_slug(std::string_view root, std::string_view name, std::string_view new_id) {
  std::string joined;
  bool in_run = false;
  for (const char c : name) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) {
      if (!in_run && !joined.empty()) joined += '-';
      joined += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    in_run = alnum;
  }
  // Leaves room for the suffix used when the folder exists: 54 characters, a hyphen and 8 from the
  // id make at most 63. The cut can land just after a hyphen, hence the trimming that follows.
  if (joined.size() > 54) joined.resize(54);
  while (!joined.empty() && joined.back() == '-') joined.pop_back();
  if (check_slug(joined)) {
    if (TRY(exists_following(join_path(root, joined)))) return joined + "-" + std::string(new_id.substr(0, 8));
    return joined;
  }
  return "skill-" + std::string(new_id);
}

// Flags, target, body and resources come from the files; id, hash, name, slug and creation time
// come from the record. The two must therefore describe the same package state.
Result<Value> build_prompt_skill_record(const Files& files, const Value& record) {
  const auto doc = TRY(parse_skill_document(files));
  const Value* invocable = doc.front_matter.get("user-invocable");
  const Value* no_model = doc.front_matter.get("disable-model-invocation");
  if ((invocable && !invocable->is_bool()) || (no_model && !no_model->is_bool())) {
    return fail(ErrorCode::tool_package_invalid);
  }
  const Value& metadata = member(doc.front_matter, "metadata");
  const Value* target = metadata.get(kTarget);
  if (target && !target->is_string()) return fail(ErrorCode::tool_package_invalid);

  fw::json::Array resources;
  for (const auto& f : files) {
    if (f.path == "SKILL.md") continue;
    fw::json::Object r;
    r.insert("content", f.content);
    r.insert("path", f.path);
    resources.emplace_back(std::move(r));
  }
  // The time written by author_save wins over the record's own, but only if it parses; otherwise
  // the record's value stands.
  Value updated = member(record, "updatedAt");
  if (const Value* u = metadata.get("updated-at"); u && u->is_string()) {
    if (auto parsed = parse_decimal(*u->as_string(), false)) updated = Value(*parsed);
  }
  fw::json::Object out;
  // Inverts the stored flag, so "disable-model-invocation": true gives false here. With the flag
  // absent, the model may invoke the skill.
  out.insert("allowImplicitInvocation", no_model ? !*no_model->as_bool() : true);
  out.insert("contentHash", member(record, "contentHash"));
  out.insert("createdAt", member(record, "createdAt"));
  out.insert("description", member(record, "description"));
  out.insert("id", member(record, "id"));
  out.insert("instructions", doc.body);
  out.insert("name", member(record, "name"));
  out.insert("resources", std::move(resources));
  out.insert("slug", member(record, "slug"));
  if (target) out.insert("targetSystemSkillId", *target);
  out.insert("updatedAt", std::move(updated));
  out.insert("userInvocable", invocable ? *invocable->as_bool() : true);
  return Value(std::move(out));
}

// Reading can write: each package that needs repair is stored again before it is listed, and the
// bindings file is rewritten if filtering changes it. A package that cannot be read or parsed
// fails the whole call.
Result<Value> build_author_state(std::string_view root, bool include_resources, const std::vector<std::string>& ids) {
  const auto folders = TRY(list_library_packages(root));
  std::vector<Value> skills;
  std::set<std::string> seen_ids;
  for (const auto& folder : folders) {
    auto [record, files] = TRY(read_tool_package(folder));
    auto doc = TRY(parse_skill_document(files));
    // Kept to tell whether the repairs below changed anything; an untouched package is not written
    // again.
    const Value original = doc.front_matter;
    detach_if_stale(doc.front_matter, ids, true);
    for (const char* flag : {"user-invocable", "disable-model-invocation"}) {
      const Value* v = doc.front_matter.get(flag);
      // An unreadable flag becomes true whichever it is, so the skill stays available to the user
      // or is withheld from the model.
      if (v && !v->is_bool()) doc.front_matter.as_object()->insert(flag, true);
    }
    Value skill;
    if (same_json(doc.front_matter, original)) {
      skill = TRY(build_prompt_skill_record(files, record));
    } else {
      set_skill_file(files, TRY(render_skill_document(doc.front_matter, doc.body)));
      TRY(validate_package_files(files));
      const uint64_t updated =
          TRY(library_transaction(root, *member(record, "slug").as_string(), &record, &files, nullptr));
      // The earlier record describes the text before the repair, so it is rebuilt from the new
      // files with the time the transaction returned.
      record = TRY(build_tool_record(files, updated));
      skill = TRY(build_prompt_skill_record(files, record));
    }
    fw::json::Array paths;
    // The paths must be collected before "resources" is removed, as they are taken from it.
    for (const auto& r : *member(skill, "resources").as_array()) paths.push_back(member(r, "path"));
    skill.as_object()->insert("resourcePaths", std::move(paths));
    if (!include_resources) skill.as_object()->shift_remove("resources");
    // Ids must be unique because find_author_skill stops at the first match and bindings refer to
    // skills by id alone.
    if (!seen_ids.insert(member(skill, "id").dump()).second) return fail(ErrorCode::tool_library_damaged);
    skills.push_back(std::move(skill));
  }
  if (skills.size() > kMaxAuthorSkills) return fail(ErrorCode::tool_library_full);

  const std::string path = join_path(root, ".bindings.json");
  Value stored = Value::object();
  if (TRY(exists_following(path))) {
    const std::string bytes = TRY(read_library_file(path, kJournalLimit));
    auto parsed = fw::json::parse(bytes);
    // Text that is not JSON becomes null. That never equals the filtered object, so the comparison
    // below replaces the file with a well-formed one. A missing file counts as an empty object and
    // is not created while there is nothing to bind.
    stored = parsed ? std::move(*parsed) : Value(nullptr);
  }
  fw::json::Object filtered;
  if (const auto* obj = stored.as_object()) {
    for (const auto& m : *obj) {
      // A binding survives only if its system skill is still offered and a listed skill has both
      // the bound id and that system skill as its target. A skill detached above thus loses its
      // binding in the same pass.
      if (!contains(ids, m.key) || !m.value.is_string()) continue;
      const bool bound = std::any_of(skills.begin(), skills.end(), [&](const Value& s) {
        return same_json(member(s, "id"), m.value) && member(s, "targetSystemSkillId") == Value(m.key);
      });
      if (bound) filtered.insert(m.key, m.value);
    }
  }
  Value filtered_value(std::move(filtered));
  if (!same_json(filtered_value, stored)) TRY(write_bindings(root, filtered_value));

  if (skills.size() > 1) std::stable_sort(skills.begin(), skills.end(), tool_record_order);
  fw::json::Object state;
  state.insert("promptSkillBindings", std::move(filtered_value));
  state.insert("promptSkills", fw::json::Array(std::move(skills)));
  Value out(std::move(state));
  // The limit applies to the serialized state with resource contents; the short form is not
  // measured.
  if (include_resources && fw::json::to_string(out).size() > kMaxAuthorStateBytes) {
    return fail(ErrorCode::tool_package_too_large);
  }
  return out;
}

Result<Value> run_author_operation(const ToolRequest& request) {
  // An empty list is refused before the state is built; with no ids, every target would look stale
  // and be detached on disk.
  if (!request.system_skill_ids || request.system_skill_ids->empty()) return fail(ErrorCode::tool_package_invalid);
  const auto& ids = *request.system_skill_ids;
  Value state = TRY(build_author_state(request.root, false, ids));
  // The comparison uses the state after repairs and without resource contents, so the host must
  // send back that short form. A null expected state skips the check.
  if (!request.expected_state.is_null() && !same_json(request.expected_state, state)) {
    return fail(ErrorCode::tool_conflict);
  }
  const std::string& op = request.operation;
  if (op == "authorRead") {
    if (member(request.input, "includeResources").as_bool() == std::optional<bool>(true)) {
      // Builds the state a second time because the first one, needed for the comparison above,
      // left the resource contents out.
      return build_author_state(request.root, true, ids);
    }
    return state;
  }
  if (op == "authorSave") return author_save(request, state, ids);
  if (op == "authorBind") return author_bind(request, state, ids);
  if (op == "authorDelete") return author_delete(request, state, ids);
  if (op == "authorExport") return author_export(request, state);
  return fail(ErrorCode::tool_package_invalid);
}

}  // namespace library
