// createDocument, copyDocument and restoreDocument: the file placed in a fresh publication
// whose binding is announced up front, then renumbering, cache refresh and read-back in one
// bound transaction; a new worldview entry's folder and pin, a character's canvas colour.
#include "file_mutation/creation.h"

#include <unicode/unistr.h>

#include <cmath>
#include <random>

#include "base/data_error.h"
#include "base/ids.h"
#include "canvas/character_canvas.h"
#include "file_mutation/default_asset.h"
#include "file_mutation/document_by_id.h"
#include "file_mutation/document_read.h"
#include "file_mutation/field_references.h"
#include "file_mutation/section_paths.h"
#include "file_mutation/placement.h"
#include "file_mutation/renumber.h"
#include "file_mutation/section_cache.h"
#include "file_mutation/write_services.h"
#include "file_mutation/settings.h"
#include "file_mutation/write.h"
#include "file_write/probe.h"
#include "formats/html_markdown.h"
#include "formats/text.h"
#include "formats/yaml.h"
#include "publication/publication.h"
#include "worldview/config.h"
#include "worldview/map_files.h"
#include "worldview/pins.h"

namespace data::file_mutation {
namespace {

using publication::Publication;

// Lower-cases through ICU, so letters outside ASCII fold as well. Used only to compare colours,
// not to produce stored text.
std::string lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower()
      .toUTF8String(out);
  return out;
}

// What the work inside the publication hands back to the operation.
struct Staged {
  json::Object reply;
};

// Renumbering (chapters), the cache refresh and the read-back of the new document, in one
// transaction bound to the publication: {"chapter", "relativePath", "hash", "projection"}.
Result<json::Object> finish_new_document(ProjectContext& context, const std::string& root, const std::string& section,
                                         const std::string& locale, const json::Value& placed, Publication& pub,
                                         std::string_view not_readable) {
  // The placement result must carry both the id and the path; without the id the new document
  // could not be found again in the refreshed cache.
  const json::Value* id_value = placed.get("frontmatter") ? placed.get("frontmatter")->get("id") : nullptr;
  const json::Value* rel_value = placed.get("relativePath");
  if (!id_value || !id_value->is_string() || !rel_value || !rel_value->is_string())
    return fail(std::string(error_codes::kInvalidResponse));
  const std::string id = *id_value->as_string();
  // Both services are fetched before the transaction begins, so a service that is not available
  // fails the call with no transaction open.
  auto fresh = TRY(required_service(write_services().ensure_section_fresh, "ensureSectionFresh"));
  auto record_of = TRY(required_service(write_services().document_record, "documentRecord"));

  auto transaction = TRY(begin_transaction(context));
  // Renumbering goes before the refresh because it can change chapter files; refreshed first, the
  // cache would describe the files as they were before.
  if (section == "chapters") TRY(renumber_chapters(context, root, locale, pub, false));
  json::Value projection = TRY((*fresh)(context.connection, root, section, locale, pub));
  // A restored chapter under its old file name may have been renamed by the renumbering: the
  // document is read back, and answered, where the refreshed cache says it now is.
  auto place = TRY(row_place(context.connection, section, id));
  if (!place) return fail(std::string(not_readable));
  // The cache row alone is no proof: the file it names must also be readable, or the whole
  // creation fails while it can still be aborted.
  if (!TRY(read_document(root, place->filename, section))) return fail(std::string(not_readable));
  json::Value record =
      TRY((*record_of)(root, section, place->filename, id, place->sort_order, place->volume_name));
  if (record.is_null()) return fail(std::string(not_readable));
  // The binding is written through the same connection before the commit, so it becomes durable
  // together with the cache rows. All failures above return before this commit, which leaves the
  // caller free to abort the publication.
  TRY(pub.bind_database(context.connection.get()));
  TRY(transaction.commit());

  json::Object reply;
  reply.insert("chapter", std::move(record));
  reply.insert("relativePath", json::Value(place->filename));
  // The hash comes from the placement step, not from the read-back; when it is missing or no
  // string the reply holds a JSON null.
  const json::Value* hash = placed.get("publishedHash");
  reply.insert("hash", hash && hash->is_string() ? *hash : json::Value());
  reply.insert("projection", std::move(projection));
  return reply;
}

// Runs the staged work in a fresh publication: abort on failure (with the recovery code when
// that fails too), commit on success and add its warnings. A failed commit comes after the
// database committed, so it says the change may have happened.
Result<json::Value> in_publication(const std::string& root, ProjectContext& context, std::string_view recovery_code,
                                   const std::function<Result<json::Object>(Publication&)>& work) {
  // Takes the root's publication, runs work on it and consumes it on both paths. work must commit
  // the database itself as its last step that can fail, because a failure it returns leads to an
  // abort of the files.
  Publication pub = TRY(Publication::open(root));
  // Every document made here ends bound to the transaction of finish_new_document: announced
  // now, the binding rides on the first journal record's flush.
  TRY(pub.announce_binding(context.connection.get()));
  auto staged = work(pub);
  if (!staged) {
    auto undone = Publication::abort(std::move(pub));
    // The original error is passed on together with the outcome of the abort, so the caller still
    // learns why the work failed.
    return fail(recovery_failed_error(std::move(staged).error(), undone, recovery_code));
  }
  auto finished = Publication::release_database_row(std::move(pub), context.connection.get());
  if (!finished) return fail(mutation_may_have_occurred(std::move(finished).error()));
  json::Array warnings;
  for (std::string& w : *finished) warnings.push_back(json::Value(std::move(w)));
  staged->insert("warnings", json::Value(std::move(warnings)));
  return json::Value(std::move(*staged));
}

// Where a new worldview entry goes: into the folder of the map named by the request's meta
// or pin (a folder path already inside that map is kept), and the map its pin goes on.
struct WorldviewTarget {
  // The folder to place the file in; none when neither the request nor a map names one.
  std::optional<std::string> folder_path;
  // Set only when the request holds a pin; a map named by meta alone decides the folder but places
  // no pin.
  std::optional<std::string> pin_map;
};

// Accepts 0 and 1 as well as everything between. A missing value is refused, and a number that has
// no double form becomes -1 and so falls outside the range.
bool unit_coordinate(const json::Value* value) {
  if (value == nullptr || !value->is_number()) return false;
  double v = value->as_f64().value_or(-1);
  return std::isfinite(v) && v >= 0.0 && v <= 1.0;
}

// Runs before the publication is opened, so its refusals leave nothing to undo. It settles the map
// id first, then that map's folder, then whether the index revision has room for the coming
// writes.
Result<WorldviewTarget> prepare_worldview_entry(const std::string& root, const json::Value* meta,
                                                const json::Value* pin, std::optional<std::string> folder_path) {
  std::optional<json::Value> index = TRY(worldview::stored_index(root));
  const json::Value* meta_map = meta ? meta->get("mapId") : nullptr;
  const json::Value* pin_map = pin ? pin->get("mapId") : nullptr;
  std::optional<std::string> map_id;
  // The map id in meta takes precedence; the pin's is used only when meta has none.
  if (meta_map && meta_map->is_string()) map_id = *meta_map->as_string();
  else if (pin_map && pin_map->is_string()) map_id = *pin_map->as_string();
  if (pin) {
    // When meta and pin both name a map they must agree: meta "a" with pin "b" is refused.
    if (map_id && !(pin_map && pin_map->is_string() && *pin_map->as_string() == *map_id))
      return fail(std::string(kNotFound));
    // A pin must name the map it goes on: without one there is no map to place it on.
    if (!map_id) return fail(std::string(kNotFound));
    if (!unit_coordinate(pin->get("x")) || !unit_coordinate(pin->get("y"))) return fail(std::string(kNotFound));
  }
  // The entries themselves are not used here; the call matters for its failure, which stops the
  // creation at this point.
  TRY(worldview::map_index_entries(root));
  WorldviewTarget out{std::move(folder_path), std::nullopt};
  if (map_id) {
    std::optional<std::string> folder;
    // With a pin the folder comes from the tolerant map index and its "folderPath"; without one it
    // comes from the stored index and its "path". The two sources use different keys and must not
    // be mixed.
    if (pin) {
      json::Value config = TRY(worldview::read_map_index(root, worldview::ReadMode::Tolerant));
      for (const json::Value& map : *config.get("maps")->as_array())
        if (const json::Value* id = map.get("id"); id && id->is_string() && *id->as_string() == *map_id) {
          if (const json::Value* path = map.get("folderPath"); path && path->is_string()) folder = *path->as_string();
          break;
        }
    } else if (index) {
      for (const json::Value& map : *index->get("maps")->as_array())
        if (const json::Value* id = map.get("id"); id && id->is_string() && *id->as_string() == *map_id) {
          if (const json::Value* path = map.get("path"); path && path->is_string()) folder = *path->as_string();
          break;
        }
    }
    // Reached when the map id is unknown, when its entry has no folder text, or when there is no
    // pin and no stored index to search.
    if (!folder) return fail(std::string(kNotFound));
    // value_or returns a copy whose life the reference extends, so assigning folder_path below
    // does not disturb it. With no folder given the text is empty, and a map folder that has a
    // name replaces it.
    const std::string& given = out.folder_path.value_or("");
    // For the map folder "north/coast", "north/coast/ports" is kept, while "north/coastline" is
    // replaced: it shares the prefix, but the next character is "l" and not "/".
    if (!(given == *folder || (given.size() > folder->size() && given.starts_with(*folder) && given[folder->size()] == '/')))
      out.folder_path = *folder;
    if (pin) out.pin_map = *map_id;
  }
  // A missing or unusable revision counts as 0. With a pin two raises must fit, so a value of
  // kMaxRevision - 2 is the last one accepted; without a pin it is kMaxRevision - 1.
  if (index) {
    const json::Value* revision = index->get("revision");
    uint64_t value = revision ? revision->as_u64().value_or(0) : 0;
    // The placement's index write raises the revision once, the pin's config write once more.
    if (value >= (pin ? worldview::kMaxRevision - 1 : worldview::kMaxRevision))
      return fail(std::string("worldview_revision_exhausted"));
  }
  return out;
}

// One generator per thread, seeded on that thread's first use, so drawing a colour needs no lock.
std::mt19937& random_source() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return generator;
}

}  // namespace

// Scans the section's titles for the default title and its numbered forms. With the default
// "Scene", the titles "Scene", "Scene 3" and "Scene x" give largest 3 and bare 1, so the next
// number is 4.
std::string numbered_default_title(std::string_view default_title, const std::vector<std::string>& titles) {
  double largest = 0;
  // Counts the titles without a number, so repeated ones push the number up too: two plain "Scene"
  // titles lead to 3, not 2.
  double bare = 0;
  for (const std::string& raw : titles) {
    std::string_view title = text::trim(raw);
    if (!title.starts_with(default_title)) continue;
    std::string_view rest = title.substr(default_title.size());
    if (rest.empty()) {
      largest = std::max(largest, 1.0);
      bare += 1;
      continue;
    }
    // White space of the trim set, then decimal digits to the end.
    size_t digits = rest.size();
    while (digits > 0 && rest[digits - 1] >= '0' && rest[digits - 1] <= '9') --digits;
    // Skips a rest without trailing digits, and one made of digits alone: "Scene7" has no gap
    // before its number and does not count.
    if (digits == rest.size() || digits == 0) continue;
    std::string_view gap = rest.substr(0, digits);
    // Only white space may stand between title and number, so the rest " 2-7" is skipped because
    // its gap is " 2-".
    if (!text::trim(gap).empty()) continue;
    // Parsed as a double so that a very long run of digits cannot overflow an integer; one too
    // large even for a double becomes infinite and is ignored.
    double number = std::strtod(std::string(rest.substr(digits)).c_str(), nullptr);
    if (std::isfinite(number) && std::floor(number) == number) largest = std::max(largest, number);
  }
  // With no matching title both counts are 0 and the first number is 1.
  return std::string(default_title) + " " + yaml::format_float(std::max(largest, bare) + 1);
}

// Nodes without a colour text are passed over, and a value that is no object gives an empty list.
// Duplicates stay in, which does no harm to the lookup in pick_palette_color.
std::vector<std::string> canvas_node_colors(const json::Value& nodes) {
  std::vector<std::string> colours;
  if (const json::Object* members = nodes.as_object())
    for (const auto& node : *members)
      if (const json::Value* colour = node.value.get("color"); colour && colour->is_string())
        colours.push_back(*colour->as_string());
  return colours;
}

Result<std::string> pick_palette_color(const std::vector<std::string>& palette, const std::vector<std::string>& used,
                                       std::mt19937& random) {
  if (palette.empty()) return fail(std::string("color_palette_empty"));
  std::vector<std::string> taken;
  // Used colours are trimmed and lower-cased before comparing, so " #AABBCC " blocks the palette
  // entry "#aabbcc".
  for (const auto& colour : used) taken.push_back(lower(text::trim(colour)));
  // Pointers into palette, which outlives them here; the chosen entry is returned with its
  // original spelling.
  std::vector<const std::string*> free;
  for (const auto& entry : palette)
    if (std::find(taken.begin(), taken.end(), lower(entry)) == taken.end()) free.push_back(&entry);
  // Once every palette colour is in use the whole palette is open again, so a colour repeats
  // instead of the creation failing.
  if (free.empty())
    for (const auto& entry : palette) free.push_back(&entry);
  uint32_t r = static_cast<uint32_t>(random());
  // Scales the 32-bit draw to a fraction below 1 and then to an index: a draw of 2^31 is 0.5, and
  // with 5 free colours 2.5 rounds down to index 2.
  size_t index = static_cast<size_t>(std::floor(static_cast<double>(r) * 0x1p-32 * static_cast<double>(free.size())));
  return *free[index];
}

// Titles, folder, colour and field references are settled before the publication opens, so those
// refusals need no abort. Inside it the order is image, file, canvas node, pin, and the database
// commit last.
Result<json::Value> create_document(ProjectContext& context, const std::string& root,
                                    const CreateDocumentInput& input) {
  // An initial or meta that is not an object is treated as absent, not as an error. Both pointers
  // refer into input.
  const json::Value* initial = input.initial && input.initial->is_object() ? &*input.initial : nullptr;
  const json::Value* meta = initial ? initial->get("meta") : nullptr;
  if (meta && !meta->is_object()) meta = nullptr;

  std::string body = TRY(html_markdown::content_to_markdown(input.default_body, input.default_body_html));
  // The rows serve twice: their titles number the default title, and their cached colours show
  // what is taken.
  auto rows = TRY(load_section_titles(context.connection, input.section));
  std::string title;
  // A title of white space alone counts as none and gets the numbered default.
  if (input.title && !text::trim(*input.title).empty()) {
    title = std::string(text::trim(*input.title));
  } else {
    std::vector<std::string> titles;
    for (const auto& row : rows) titles.push_back(row.title);
    title = numbered_default_title(input.default_title, titles);
  }
  const json::Value* pin = initial ? initial->get("pin") : nullptr;
  if (pin && input.section != "worldview") return fail(std::string("not_found"));
  if (input.default_asset && input.section != "scene" && input.section != "characters")
    return fail(std::string(kInvalidImageTarget));
  auto check = TRY(required_service(write_services().check_manifest, "createDocument"));
  TRY((*check)(root, input.section, input.locale));
  const bool characters = input.section == "characters";
  std::optional<json::Value> canvas;
  // Read once and used twice: its nodes supply the colours in use, and the new node is later added
  // to this same value.
  if (characters) canvas = TRY(read_character_canvas(root));
  std::optional<std::string> folder_path = input.folder_path;
  std::optional<std::string> pin_map;
  if (input.section == "worldview") {
    // The target replaces the requested folder, so the existence check below tests the map's
    // folder when a map was named.
    WorldviewTarget target = TRY(prepare_worldview_entry(root, meta, pin, folder_path));
    folder_path = std::move(target.folder_path);
    pin_map = std::move(target.pin_map);
  }
  if (folder_path) {
    std::string folder = TRY(section_path(root, input.section, std::string_view(*folder_path)));
    if (!TRY(file_write::probe_path(folder))) return fail(std::string("not_found"));
  }
  std::optional<std::string> colour;
  if (input.section == "scene" || input.section == "worldview" || characters) {
    // A character's colour is held by its canvas node; the others' by their cached front matter.
    std::vector<std::string> used;
    if (characters) used = canvas_node_colors(*canvas->get("nodes"));
    for (const auto& row : rows)
      if (!characters && row.color) used.push_back(*row.color);
    colour = TRY(pick_palette_color(input.palette, used, random_source()));
  }
  json::Object fields;
  // Only these members are copied from meta, besides the colour below; any other member is dropped
  // without an error.
  for (const char* key : {"avatar", "parentLocation", "size"})
    if (const json::Value* v = meta ? meta->get(key) : nullptr) fields.insert(key, *v);
  // A character's colour lives on its canvas node, not in its front matter.
  if (colour && !characters) {
    // A colour in meta wins over the drawn one and is copied whatever its JSON type.
    const json::Value* given = meta ? meta->get("color") : nullptr;
    fields.insert("color", given ? *given : json::Value(*colour));
  }
  json::Value front_matter(std::move(fields));
  TRY(check_field_references(context.connection, root, input.section, front_matter, nullptr, std::nullopt));

  return in_publication(root, context, "create_document_recovery_failed", [&](Publication& pub) -> Result<json::Object> {
    // A given avatar wins: the image is then neither checked nor stored.
    if (input.default_asset && !front_matter.get("avatar")) {
      // Rebuilt instead of extended, so that avatar is inserted ahead of the members already
      // there.
      json::Object with_avatar;
      with_avatar.insert("avatar", json::Value(TRY(stage_default_asset(root, input.section, *input.default_asset, pub))));
      for (const auto& member : *front_matter.as_object()) with_avatar.insert(member.key, member.value);
      front_matter = json::Value(std::move(with_avatar));
    }
    // A bodyMarkdown text, even an empty one, replaces the default body.
    const json::Value* markdown = initial ? initial->get("bodyMarkdown") : nullptr;
    PlacementRequest request{root,          input.section, title, folder_path,
                             markdown && markdown->is_string() ? *markdown->as_string() : body,
                             front_matter,  std::nullopt,  input.locale};
    json::Value placed = TRY(place_document_file(request, pub));
    // Must be read after the placement: the front matter built above has no id, so the id can only
    // have been set by place_document_file.
    const json::Value* id = request.front_matter.get("id");
    if (!id || !id->is_string()) return fail(std::string(kMissingDocumentId));
    // The node is keyed by the new id, so this has to follow the placement. colour holds a value
    // here, because the characters section went through the palette draw above.
    if (characters) {
      json::Object node;
      node.insert("color", json::Value(*colour));
      json::Value next = TRY(character::parse_character_canvas(*canvas, *id->as_string(), json::Value(std::move(node))));
      TRY(character::write_character_canvas(root, *canvas, next, pub));
    }
    std::optional<json::Value> config;
    // The pin also needs the new id. It is staged before finish_new_document, since after that
    // call the database is committed and an abort would leave the two out of step.
    if (pin_map) config = TRY(worldview::collect_pins(root, *pin_map, *id->as_string(), *pin, pub));
    json::Object reply = TRY(finish_new_document(context, root, input.section, input.locale, placed, pub,
                                                 "created_document_not_readable"));
    if (config) reply.insert("worldviewConfig", std::move(*config));
    return reply;
  });
}

}  // namespace data::file_mutation

namespace data::file_mutation {

// Copies title, body and folder of a document found by id. The body comes from the given Markdown,
// else from the given HTML, else from the source document.
Result<json::Value> copy_document(ProjectContext& context, const std::string& root, const CopyDocumentInput& input) {
  if (input.markdown && input.content_html) return fail(std::string(error_codes::kInvalidRequest));
  if (input.expected_structure_hash) {
    // The caller's view of the section's structure is compared before the document is looked up; a
    // difference ends the copy with a conflict.
    auto hash_of = TRY(required_service(write_services().structure_hash, "copyDocument"));
    if (TRY((*hash_of)(context.connection, root, input.section, input.locale)) != *input.expected_structure_hash)
      return fail(std::string("fablewick_agent.structure_conflict"));
  }
  auto located = TRY(locate_by_id(context, root, input.section, input.document_id, input.locale));
  if (!located) return fail(std::string(kNotFound));
  // Points into located, which therefore has to stay alive until the placement request has been
  // built.
  const LocatedDocument* source = &located->document;
  // The located document's hash has no prefix while the expected one carries "sha256:", so the
  // prefix is added before comparing.
  if (input.expected_content_hash && *input.expected_content_hash != "sha256:" + source->hash)
    return fail(std::string("save_conflict"));
  std::string base_title = source->title;
  std::string body = source->markdown;
  if (input.content_html) {
    // A first-level heading in the HTML supplies the base title and is taken out of the body; the
    // source title is passed along as the fallback.
    auto [title, rest] = TRY(html_markdown::split_h1_title(*input.content_html, source->title));
    base_title = std::move(title);
    body = TRY(html_markdown::html_to_markdown(rest));
  }
  if (input.markdown) body = *input.markdown;
  // A given title is used as it stands, without the suffix. Otherwise the base title "Harbor" and
  // the suffix "copy" make "Harbor copy".
  std::string title = input.title ? *input.title : base_title + " " + input.title_suffix;

  return in_publication(root, context, "copy_document_recovery_failed", [&](Publication& pub) -> Result<json::Object> {
    json::Object fields;
    // The copy gets an id of its own and no other front matter from the source, so fields such as
    // an avatar or a colour are not carried over.
    fields.insert("id", json::Value(new_ulid()));
    PlacementRequest request{root, input.section, title, source->volume_path, body, json::Value(std::move(fields)),
                             std::nullopt, input.locale};
    json::Value placed = TRY(place_document_file(request, pub));
    return finish_new_document(context, root, input.section, input.locale, placed, pub,
                               "copied_document_not_readable");
  });
}

// Puts a document back under its old id, which must therefore be present and not in use. The given
// title, front matter and folder are handed to the placement as they came.
Result<json::Value> restore_document(ProjectContext& context, const std::string& root,
                                     const RestoreDocumentInput& input) {
  const json::Value* id = input.frontmatter.is_object() ? input.frontmatter.get("id") : nullptr;
  if (!id || !id->is_string() || id->as_string()->empty()) return fail(std::string(kMissingDocumentId));
  const std::string document_id = *id->as_string();
  // A cached document with this id ends the restore, since two documents would otherwise share it.
  if (TRY(cache_row(context.connection, input.section, document_id)))
    return fail(std::string("restore_conflict_existing_doc"));
  if (input.markdown && input.html) return fail(std::string(error_codes::kInvalidRequest));
  // With neither Markdown nor HTML given the body is empty.
  std::string body = input.markdown.value_or("");
  if (input.html) {
    // The split serves only to take the heading out of the body; the title it finds is dropped
    // because input.title is the one used.
    auto [title, rest] = TRY(html_markdown::split_h1_title(*input.html, input.title));
    (void)title;
    body = TRY(html_markdown::html_to_markdown(rest));
  }

  return in_publication(root, context, "restore_document_recovery_failed", [&](Publication& pub) -> Result<json::Object> {
    // Checked inside the publication, unlike in create_document, so a bad reference ends in an
    // abort.
    TRY(check_field_references(context.connection, root, input.section, input.frontmatter, nullptr, document_id));
    RestoreSource source;
    source.sort_order = input.sort_order;
    // The old file name and raw text travel together: either both are handed to the placement or
    // neither is, while the sort order is passed on in both cases.
    if (input.raw_source) {
      source.file_name = input.raw_source->filename;
      source.raw_markdown = input.raw_source->raw_markdown;
    }
    PlacementRequest request{root, input.section, input.title, input.volume_path, body, input.frontmatter,
                             std::move(source), input.locale};
    json::Value placed = TRY(place_document_file(request, pub));
    return finish_new_document(context, root, input.section, input.locale, placed, pub,
                               "restored_document_not_readable");
  });
}

}  // namespace data::file_mutation
