// The inputs of the eighteen fileMutation operations: one typed record per operation, decoded
// from the second-level "input" once the source decoder knows the operation. The decoder
// checks shape and types only (required and undeclared keys, repeated keys, tags, times as
// whole non-negative numbers); every check of content belongs to the handlers.
#pragma once

#include <any>
#include <memory>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/data_error.h"
#include "decode/alternatives.h"
#include "decode/decode.h"
#include "json/value.h"
#include "base/shared_names.h"
#include "request/source_nested_operations.h"

namespace data::markdown {
// Declared only, which is enough for the shared_ptr in WriteDocumentInput. Code that looks inside
// the rendering has to include the full definition itself.
struct RenderedText;
}

namespace data::file_mutation {

struct LocatedDocument;

// The operation names in their fixed order (the order a refused name lists them in).
inline constexpr const auto& kOperationNames = source::names::kFileMutation;

// The enumerators carry no explicit values, so each one's position is its number, and that number
// is used to index kOperationNames and the alternatives of Action::value. ReadTimes is 4, for
// instance: its name is entry 4 and its input, ReadTimesInput, is alternative 4. An operation
// added in the middle shifts all that follow, so the enum, the names, the variant and the indices
// in the switch of decode_file_mutation_action have to change together.
enum class OperationId : uint8_t {
  InspectSettingsInitialization,
  InitializeSettings,
  ReadSettings,
  SaveSettings,
  ReadTimes,
  SaveCreatedAt,
  NormalizeFilenames,
  SyncTimes,
  EnsureSection,
  CreateMissingProjectFile,
  ReadSource,
  CreateDocument,
  CopyDocument,
  PatchChapterMeta,
  SaveFields,
  SaveDocument,
  RestoreDocument,
  WriteDocument,
};

// A time: a JSON number without fraction or exponent, 0 to 2^64 - 1.
decode::Status decode_time(const json::Value& value, uint64_t& out);
// For a field that may be null: null gives an empty optional, whereas decode_time refuses it
// because null is not an integer.
decode::Status decode_optional_time(const json::Value& value, std::optional<uint64_t>& out);

// A required JSON value: null is a value here, not an absence.
decode::Status decode_json_value(const json::Value& value, json::Value& out);

struct SeedDocument {
  std::string kind, title, markdown;
  // Ties each JSON key to the member it fills; the same pattern recurs in the records below. It is
  // a function because a member function's body is compiled as if the class were already complete,
  // so pointers to the members can be taken here.
  static constexpr auto json_record() {
    return decode::record<SeedDocument>("SeedDocument", decode::field("kind", &SeedDocument::kind),
                                        decode::field("title", &SeedDocument::title),
                                        decode::field("markdown", &SeedDocument::markdown));
  }
  // Compares all three strings exactly, so a difference in case or in a trailing newline makes two
  // seeds unequal.
  bool operator==(const SeedDocument&) const = default;
};

// Serves two operations, inspectSettingsInitialization and initializeSettings, which therefore
// take the same keys. The record does not say which of the two was asked for; only the index in
// Action does.
struct InitializeInput {
  std::vector<SeedDocument> documents;
  // The initializer keeps a record built in code, without the decoder, from holding an
  // indeterminate flag.
  bool replace_existing = false;
  static constexpr auto json_record() {
    return decode::record<InitializeInput>("InitializeInput",
                                           decode::field("documents", &InitializeInput::documents),
                                           decode::field("replaceExisting", &InitializeInput::replace_existing));
  }
};

// MissingProjectFile, tagged by "kind". The three audio variants carry no field (other keys
// are passed over); documentTimes carries "relativePath".
struct MissingProjectFile {
  // The three empty structs are separate types so that the variant's active alternative alone
  // tells which file is meant.
  struct AudioManifest {};
  struct AudioIndex {};
  struct AudioBlocks {};
  struct DocumentTimes {
    std::string relative_path;
    static constexpr auto json_record() {
      return decode::struct_variant<DocumentTimes>("MissingProjectFile::DocumentTimes",
                                                   decode::field("relativePath", &DocumentTimes::relative_path));
    }
  };
  std::variant<AudioManifest, AudioIndex, AudioBlocks, DocumentTimes> value;
  // Runs parallel to the alternatives of `value`: "documentTimes" is entry 3 and DocumentTimes is
  // alternative 3. Nothing else here links a tag to its type, so a new kind goes at the same
  // position in both lists.
  static constexpr std::string_view kKinds[] = {"audioManifest", "audioIndex", "audioBlocks", "documentTimes"};
  static constexpr auto json_union() {
    return decode::internally_tagged<MissingProjectFile>("MissingProjectFile", "kind", kKinds);
  }
};

// Target of readTimes and saveCreatedAt, tagged by "kind".
struct Target {
  struct Document {
    std::string section, doc_id;
    static constexpr auto json_record() {
      return decode::struct_variant<Document>("Target::Document", decode::field("section", &Document::section),
                                              decode::field("docId", &Document::doc_id));
    }
  };
  // Settings are addressed by their kind alone, with no section or id, which is why the two
  // targets are separate alternatives and not one record with optional keys.
  struct Settings {
    std::string document_kind;
    static constexpr auto json_record() {
      return decode::struct_variant<Settings>("Target::Settings",
                                              decode::field("documentKind", &Settings::document_kind));
    }
  };
  // A default-made Target already holds a Document with two empty strings. There is no "no target"
  // state, so a Target that was never filled looks like a document target.
  std::variant<Document, Settings> value;
  static constexpr std::string_view kKinds[] = {"document", "settings"};
  static constexpr auto json_union() { return decode::internally_tagged<Target>("Target", "kind", kKinds); }
};

// The new content of saveDocument, tagged by "kind".
struct Content {
  struct Html {
    std::string html;
    static constexpr auto json_record() {
      return decode::struct_variant<Html>("Content::Html", decode::field("html", &Html::html));
    }
  };
  // All three members are optional so that a handler can tell a key that was left out from one
  // given as empty: a title of "" is a value, a missing title is none.
  struct Markdown {
    std::optional<std::string> title, markdown;
    // Has three states: absent, false and true. Testing the optional itself only asks whether it
    // was given, so a plain `if (strip_repeated_title)` is also true for false; read the contained
    // value.
    std::optional<bool> strip_repeated_title;
    static constexpr auto json_record() {
      return decode::struct_variant<Markdown>("Content::Markdown", decode::field("title", &Markdown::title),
                                              decode::field("markdown", &Markdown::markdown),
                                              decode::field("stripRepeatedTitle", &Markdown::strip_repeated_title));
    }
  };
  std::variant<Html, Markdown> value;
  static constexpr std::string_view kKinds[] = {"html", "markdown"};
  static constexpr auto json_union() { return decode::internally_tagged<Content>("Content", "kind", kKinds); }
};

// Used twice by SaveFieldsInput, for the values to store and for the values the caller expects, so
// a key added here appears on both sides.
struct Fields {
  std::optional<std::string> title;
  // Two kinds of empty are possible: an optional without a value, and an optional holding a Value
  // that is JSON null. Code reading it has to check the optional before looking at the Value.
  std::optional<json::Value> meta;
  static constexpr auto json_record() {
    return decode::record<Fields>("Fields", decode::field("title", &Fields::title),
                                  decode::field("meta", &Fields::meta));
  }
};

// `bytes` is an ordinary string field with no converter of its own, so the handler gets the text
// as the caller wrote it and has to interpret it.
struct Asset {
  std::string filename, bytes;
  static constexpr auto json_record() {
    return decode::record<Asset>("Asset", decode::field("filename", &Asset::filename),
                                 decode::field("bytes", &Asset::bytes));
  }
};

struct RawSource {
  std::string filename, raw_markdown;
  static constexpr auto json_record() {
    return decode::record<RawSource>("RawSource", decode::field("filename", &RawSource::filename),
                                     decode::field("rawMarkdown", &RawSource::raw_markdown));
  }
};

// ---- Operations whose fields are held directly -----------------------------------------

struct ReadSettingsInput {
  // Plain data here, not a tag as in Target or Content: it selects no alternative, and an unknown
  // kind still decodes as long as it is a string.
  std::string kind;
  static constexpr auto json_record() {
    return decode::record<ReadSettingsInput>("readSettings", decode::field("kind", &ReadSettingsInput::kind));
  }
};

struct SaveSettingsInput {
  std::string kind, title;
  // Each of the three is optional on its own. The record does not demand exactly one of markdown
  // and html, so a handler has to cope with both, one or neither being present.
  std::optional<std::string> markdown, html, expected_hash;
  static constexpr auto json_record() {
    using R = SaveSettingsInput;
    return decode::record<R>("saveSettings", decode::field("kind", &R::kind), decode::field("title", &R::title),
                             decode::field("markdown", &R::markdown), decode::field("html", &R::html),
                             decode::field("expectedHash", &R::expected_hash));
  }
};

// Wraps the tagged union in a record, so the request nests it: "target" is an object that carries
// "kind" next to the keys of the chosen alternative.
struct ReadTimesInput {
  Target target;
  static constexpr auto json_record() {
    return decode::record<ReadTimesInput>("readTimes", decode::field("target", &ReadTimesInput::target));
  }
};

struct SaveCreatedAtInput {
  Target target;
  uint64_t created_at = 0;
  uint64_t expected_created_at = 0;
  std::string locale;
  static constexpr auto json_record() {
    using R = SaveCreatedAtInput;
    // Without `.with(&decode_time)` the two times would follow the decoder's general rule for
    // uint64_t instead of the strict one. Both members are plain integers, so null is refused for
    // either, unlike expectedUpdatedAt in saveDocument.
    return decode::record<R>("saveCreatedAt", decode::field("target", &R::target),
                             decode::field("createdAt", &R::created_at).with(&decode_time),
                             decode::field("expectedCreatedAt", &R::expected_created_at).with(&decode_time),
                             decode::field("locale", &R::locale));
  }
};

struct NormalizeFilenamesInput {
  std::string section, locale;
  static constexpr auto json_record() {
    using R = NormalizeFilenamesInput;
    return decode::record<R>("normalizeFilenames", decode::field("section", &R::section),
                             decode::field("locale", &R::locale));
  }
};

struct SyncTimesInput {
  // The record itself neither refuses an empty list nor removes a section named twice; both are
  // left to the code that walks it.
  std::vector<std::string> sections;
  std::string locale;
  static constexpr auto json_record() {
    using R = SyncTimesInput;
    return decode::record<R>("syncTimes", decode::field("sections", &R::sections),
                             decode::field("locale", &R::locale));
  }
};

struct EnsureSectionInput {
  std::string section;
  static constexpr auto json_record() {
    return decode::record<EnsureSectionInput>("ensureSection", decode::field("section", &EnsureSectionInput::section));
  }
};

struct ReadSourceInput {
  std::string relative_path, section;
  static constexpr auto json_record() {
    using R = ReadSourceInput;
    return decode::record<R>("readSource", decode::field("relativePath", &R::relative_path),
                             decode::field("section", &R::section));
  }
};

// Carries a whole document and not a reference to an existing one: there is no document id and no
// expected hash among its keys.
struct RestoreDocumentInput {
  std::string section, title;
  std::optional<std::string> volume_path, markdown, html;
  // Not optional, yet it may be null: decode_json_value accepts null as the value, so code that
  // looks up keys in it has to check first that it is an object.
  json::Value frontmatter;
  // A double, so a position between two neighbours such as 2.5 can be held, which the integer
  // times do not allow.
  std::optional<double> sort_order;
  std::optional<RawSource> raw_source;
  std::string locale;
  static constexpr auto json_record() {
    using R = RestoreDocumentInput;
    return decode::record<R>("restoreDocument", decode::field("section", &R::section),
                             decode::field("title", &R::title), decode::field("volumePath", &R::volume_path),
                             decode::field("markdown", &R::markdown), decode::field("html", &R::html),
                             decode::field("frontmatter", &R::frontmatter).with(&decode_json_value),
                             decode::field("sortOrder", &R::sort_order), decode::field("rawSource", &R::raw_source),
                             decode::field("locale", &R::locale));
  }
};

// Filled in two ways: by the decoder from a request, or by a nested caller in code, which can also
// set `rendered` and `current`. `expected_hash` is a plain string here and not optional as in the
// other saving inputs, so this record has no way to say that no hash is expected, other than by
// the string's content.
struct WriteDocumentInput {
  std::string section, old_relative_path, previous_title, title, markdown;
  json::Value frontmatter;
  std::optional<std::string> source_markdown;
  std::string expected_hash, locale;
  // Not part of the request: the rendering of the body a nested caller already made (a save
  // counts the words of what it applies), handed to the projection so that it converts the
  // same HTML only once. The projection checks that the HTML matches before using it.
  std::shared_ptr<const markdown::RenderedText> rendered;
  // Not part of the request: the document as the nested caller located it a moment ago under
  // the same command lock, taken instead of reading it again when it is the file at
  // old_relative_path holding the id. The write itself still refuses a file whose hash has
  // moved on since ("save_conflict"), so a change in between is caught as before.
  std::shared_ptr<const LocatedDocument> current;
  // `rendered` and `current` are left out on purpose of this list, so a decoded request leaves
  // both null. Null has to mean "do the work afresh" to whoever uses them. Both point to const
  // objects with shared ownership, so copying the record shares the rendering and the document
  // instead of duplicating them.
  static constexpr auto json_record() {
    using R = WriteDocumentInput;
    return decode::record<R>("writeDocument", decode::field("section", &R::section),
                             decode::field("oldRelativePath", &R::old_relative_path),
                             decode::field("previousTitle", &R::previous_title), decode::field("title", &R::title),
                             decode::field("markdown", &R::markdown),
                             decode::field("frontmatter", &R::frontmatter).with(&decode_json_value),
                             decode::field("sourceMarkdown", &R::source_markdown),
                             decode::field("expectedHash", &R::expected_hash), decode::field("locale", &R::locale));
  }
};

// ---- The five `Input` records ------------------------------------------------------------

struct CreateDocumentInput {
  std::string section;
  // `title` may be absent while `default_title` below is a plain string, so there is a title to
  // fall back on without inventing one. An empty `title` is still a given title at this level.
  std::optional<std::string> title, folder_path;
  std::string default_title;
  // Two forms of the starting body, each optional, with no rule here on which wins when both are
  // given.
  std::optional<std::string> default_body, default_body_html;
  std::optional<json::Value> initial;
  std::optional<Asset> default_asset;
  std::vector<std::string> palette;
  std::string locale;
  static constexpr auto json_record() {
    using R = CreateDocumentInput;
    // The five records from here on all pass the name "Input", so that name alone does not tell
    // which operation a record belongs to; the C++ type does.
    return decode::record<R>("Input", decode::field("section", &R::section), decode::field("title", &R::title),
                             decode::field("folderPath", &R::folder_path),
                             decode::field("defaultTitle", &R::default_title),
                             decode::field("defaultBody", &R::default_body),
                             decode::field("defaultBodyHtml", &R::default_body_html),
                             decode::field("initial", &R::initial), decode::field("defaultAsset", &R::default_asset),
                             decode::field("palette", &R::palette), decode::field("locale", &R::locale));
  }
};

// `title` is optional but `title_suffix` is not, so the suffix is at hand even when the caller
// names no title for the copy.
struct CopyDocumentInput {
  std::string section, document_id;
  std::optional<std::string> title;
  std::string title_suffix;
  // The two expected hashes are independent: a caller may give one, both or neither, and a missing
  // one is not the same as an empty string.
  std::optional<std::string> markdown, content_html, expected_content_hash, expected_structure_hash;
  std::string locale;
  static constexpr auto json_record() {
    using R = CopyDocumentInput;
    return decode::record<R>("Input", decode::field("section", &R::section),
                             decode::field("documentId", &R::document_id), decode::field("title", &R::title),
                             decode::field("titleSuffix", &R::title_suffix), decode::field("markdown", &R::markdown),
                             decode::field("contentHtml", &R::content_html),
                             decode::field("expectedContentHash", &R::expected_content_hash),
                             decode::field("expectedStructureHash", &R::expected_structure_hash),
                             decode::field("locale", &R::locale));
  }
};

// Has no section key, unlike the other inputs that name a document by id: the operation is for
// chapters alone.
struct PatchChapterMetaInput {
  std::string document_id;
  json::Value meta;
  std::optional<std::string> expected_content_hash;
  std::string locale;
  static constexpr auto json_record() {
    using R = PatchChapterMetaInput;
    // `meta` goes through decode_json_value, so a null arrives as a JSON null in the member and
    // the handler has to deal with it.
    return decode::record<R>("Input", decode::field("documentId", &R::document_id),
                             decode::field("meta", &R::meta).with(&decode_json_value),
                             decode::field("expectedContentHash", &R::expected_content_hash),
                             decode::field("locale", &R::locale));
  }
};

struct SaveFieldsInput {
  std::string section, document_id;
  Fields fields;
  // An optional record of optionals: without it there are no expected fields at all, while a
  // present one may still leave out its title or its meta. The two hashes below are separate
  // optional expectations and do not depend on it.
  std::optional<Fields> expected_fields;
  std::optional<std::string> expected_content_hash, expected_asset_hash;
  std::string locale;
  static constexpr auto json_record() {
    using R = SaveFieldsInput;
    return decode::record<R>("Input", decode::field("section", &R::section),
                             decode::field("documentId", &R::document_id), decode::field("fields", &R::fields),
                             decode::field("expectedFields", &R::expected_fields),
                             decode::field("expectedContentHash", &R::expected_content_hash),
                             decode::field("expectedAssetHash", &R::expected_asset_hash),
                             decode::field("locale", &R::locale));
  }
};

// Only `content` has to choose between HTML and Markdown; the metadata patch and both expectations
// are optional and can be combined with either form.
struct SaveDocumentInput {
  std::string section, document_id;
  Content content;
  std::optional<json::Value> meta_patch;
  // An expected time of 0 is a real value and differs from no expectation, so test has_value() and
  // not whether the number is zero.
  std::optional<uint64_t> expected_updated_at;
  std::optional<std::string> expected_content_hash;
  std::string locale;
  static constexpr auto json_record() {
    using R = SaveDocumentInput;
    // expectedUpdatedAt needs decode_optional_time because decode_time writes to a plain uint64_t
    // and cannot fill an optional; a null there gives the same empty optional that the member
    // starts with.
    return decode::record<R>("Input", decode::field("section", &R::section),
                             decode::field("documentId", &R::document_id), decode::field("content", &R::content),
                             decode::field("metaPatch", &R::meta_patch),
                             decode::field("expectedUpdatedAt", &R::expected_updated_at).with(&decode_optional_time),
                             decode::field("expectedContentHash", &R::expected_content_hash),
                             decode::field("locale", &R::locale));
  }
};

// The decoded action: one alternative per operation, in the order of kOperationNames.
struct Action {
  // InitializeInput stands at 0 and 1, so std::get or std::get_if by that type does not compile
  // and a visitor sees the same type for both. Use operation() to tell inspecting from
  // initializing, and the index to reach the input. A default-made Action holds alternative 0 and
  // so reports InspectSettingsInitialization.
  std::variant<InitializeInput, InitializeInput, ReadSettingsInput, SaveSettingsInput, ReadTimesInput,
               SaveCreatedAtInput, NormalizeFilenamesInput, SyncTimesInput, EnsureSectionInput, MissingProjectFile,
               ReadSourceInput, CreateDocumentInput, CopyDocumentInput, PatchChapterMetaInput, SaveFieldsInput,
               SaveDocumentInput, RestoreDocumentInput, WriteDocumentInput>
      value;
  // Needs no stored id, since the active alternative is the operation; the two cannot drift apart
  // after an emplace. An Action filled with emplace<4> gives ReadTimes here and entry 4 of
  // kOperationNames from name().
  OperationId operation() const noexcept { return static_cast<OperationId>(value.index()); }
  std::string_view name() const noexcept { return kOperationNames[value.index()]; }
};

// The input of the operation at `index` (the position in kOperationNames). `input` is null
// when the action came without one (refused: every operation needs its input).
decode::DecodeResult<Action> decode_file_mutation_action(size_t index, const json::Value* input);

// The fileMutation decoder registered with the source decoder (the Action in a std::any).
inline constexpr auto& decode_file_mutation_input = decode::boxed<&decode_file_mutation_action>;

}  // namespace data::file_mutation
