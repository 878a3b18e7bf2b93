// The `project` family's Action: 27 operations, each with its own input record, decoded while
// the request is read so that a malformed input never reaches a handler. Decoding checks form
// and JSON types only; the handlers judge content (counts, lengths, ids, locales).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "decode/decode.h"
#include "json/value.h"
#include "request/family_operations.h"
#include "request/request.h"

namespace data::project {

// Operations without an input record (stats, syncAuthorEvidence): "input" absent or null.
struct NoInput {};

// Field decoders that the value type alone does not choose.
decode::Status decode_uuid(const json::Value& value, std::string& out);
// The optional counterpart of decode_uuid. KnowledgeInput::topic_id uses it, since a knowledge
// record may come without a topic, while the topic rename and merge inputs use the mandatory form.
decode::Status decode_optional_uuid(const json::Value& value, std::optional<std::string>& out);
// A JSON object kept as given (a repeated key keeps its first place and its last value);
// null is absent.
decode::Status decode_optional_object(const json::Value& value, std::optional<json::Value>& out);

// ---- Source references and ranges -------------------------------------------------------

struct SourceRef {
  // kind and id are plain strings and so mandatory; the other three are optionals, and an absent
  // one stays distinct from an empty string.
  std::string kind;
  std::string id;
  std::optional<std::string> version_id;
  std::optional<std::string> uri;
  std::optional<std::string> content_hash;
  // Pairs each JSON key with its member. The keys are camelCase and the members are not (versionId
  // fills version_id), so a new member must be listed here as well, or decoding leaves it at its
  // initial value.
  static constexpr auto json_record() {
    return decode::record<SourceRef>("SourceRef", decode::field("kind", &SourceRef::kind),
                                     decode::field("id", &SourceRef::id),
                                     decode::field("versionId", &SourceRef::version_id),
                                     decode::field("uri", &SourceRef::uri),
                                     decode::field("contentHash", &SourceRef::content_hash));
  }
};

// The names in kOffsetUnits stand in the order of the enumerators: index 0 is utf16_code_unit,
// index 2 is byte. Change both together, or a name and its value drift apart.
enum class OffsetUnit : uint8_t { Utf16CodeUnit, UnicodeCodePoint, Byte };
inline constexpr std::string_view kOffsetUnits[] = {"utf16_code_unit", "unicode_code_point", "byte"};
decode::Status decode_offset_unit(const json::Value& value, OffsetUnit& out);

// Both offsets count in the given unit, so they mean nothing without it: a character outside the
// Basic Multilingual Plane is two UTF-16 code units but one code point. The record lists three
// independent fields and does not compare the offsets, so a start of 9 with an end of 4 still
// decodes.
struct SourceRange {
  uint64_t start_offset = 0;
  uint64_t end_offset = 0;
  // The initialiser only gives the member a defined value before decoding. The field is not marked
  // with_default(), unlike the limit of FactsQuery, so it is not a fallback offered to the sender.
  OffsetUnit unit = OffsetUnit::Utf16CodeUnit;
  static constexpr auto json_record() {
    return decode::record<SourceRange>("SourceRange",
                                       decode::field("startOffset", &SourceRange::start_offset).expect("u64"),
                                       decode::field("endOffset", &SourceRange::end_offset).expect("u64"),
                                       decode::field("unit", &SourceRange::unit).with(&decode_offset_unit));
  }
};

// ---- Graph records ------------------------------------------------------------------------

struct Node {
  // The id is a plain string here, not a UUID as the topic ids are.
  std::string id;
  std::string kind;
  std::string label;
  std::optional<std::string> summary;
  std::optional<SourceRef> source_ref;
  std::optional<SourceRange> source_range;
  std::optional<std::string> content_hash;
  std::optional<json::Value> metadata;  // an object
  uint64_t updated_at = 0;  // any non-negative integer decodes; the graph's limit is checked after
  static constexpr auto json_record() {
    // metadata needs its own decoder because json::Value can hold any JSON type;
    // decode_optional_object narrows it to an object. updatedAt is unsigned, so a negative number
    // or a fraction is refused.
    return decode::record<Node>("Node", decode::field("id", &Node::id), decode::field("kind", &Node::kind),
                                decode::field("label", &Node::label), decode::field("summary", &Node::summary),
                                decode::field("sourceRef", &Node::source_ref),
                                decode::field("sourceRange", &Node::source_range),
                                decode::field("contentHash", &Node::content_hash),
                                decode::field("metadata", &Node::metadata).with(&decode_optional_object),
                                decode::field("updatedAt", &Node::updated_at).expect("u64"));
  }
};

// The two ends are given as node ids only. Decoding does not look them up, so an edge may name a
// node that is neither in the same Upsert nor in the graph, and the handler has to judge that.
struct Edge {
  std::string id;
  std::string type;
  std::string from_node_id;
  std::string to_node_id;
  std::optional<std::string> label;
  std::optional<SourceRef> source_ref;
  std::optional<SourceRange> source_range;
  std::optional<std::string> content_hash;
  // Held to an object by the decoder named in json_record, as in Node.
  std::optional<json::Value> metadata;
  uint64_t updated_at = 0;
  static constexpr auto json_record() {
    return decode::record<Edge>("Edge", decode::field("id", &Edge::id), decode::field("type", &Edge::type),
                                decode::field("fromNodeId", &Edge::from_node_id),
                                decode::field("toNodeId", &Edge::to_node_id), decode::field("label", &Edge::label),
                                decode::field("sourceRef", &Edge::source_ref),
                                decode::field("sourceRange", &Edge::source_range),
                                decode::field("contentHash", &Edge::content_hash),
                                decode::field("metadata", &Edge::metadata).with(&decode_optional_object),
                                decode::field("updatedAt", &Edge::updated_at).expect("u64"));
  }
};

// A metadata filter value: a string, a number (as a double) or a boolean, tried in that order.
struct MetadataScalar {
  // Integers also become doubles, so a value beyond 2^53 can lose its last digits:
  // 9007199254740993 is held as 9007199254740992. A default-constructed scalar holds an empty
  // string, the first alternative.
  std::variant<std::string, double, bool> value;
};

}  // namespace data::project

namespace data::decode {
// This specialisation must stay above GraphQuery, whose metadata map holds MetadataScalar values:
// a template has to be specialised before its first use would instantiate the general form.
template <>
struct Decoder<project::MetadataScalar> {
  // The first alternative that fits wins, and out is written only on a match, so a refused value
  // leaves it as it was. The field decoders' third argument plays no part here and is left
  // unnamed.
  static Status decode(const json::Value& v, project::MetadataScalar& out, std::string_view) {
    if (const std::string* s = v.as_string()) {
      out.value = *s;
      return {};
    }
    // is_number() is tested beside as_f64() so that only a real JSON number can take this branch,
    // whatever the conversion gives for other types.
    if (auto d = v.as_f64(); d && v.is_number()) {
      out.value = *d;
      return {};
    }
    // Reached by values that are neither string nor number. The text "true" has already been kept
    // as a string above and does not turn into a boolean.
    if (auto b = v.as_bool()) {
      out.value = *b;
      return {};
    }
    // null, arrays and objects end here, so a filter cannot ask for a null or nested metadata
    // value.
    return refuse(custom("data did not match any variant of untagged enum MetadataScalar"));
  }
};
}  // namespace data::decode

namespace data::project {

// ---- Inputs of the operations 0 to 11 ------------------------------------------------------

using OptionalScope = std::optional<request::DataScope>;
using Vector = std::vector<double>;

// The record name "Query" is shared by several inputs below, among them EvidenceQuery, GraphQuery
// and DigestQuery. It does not identify the operation; the Action's index does.
struct TimelineQuery {
  std::string locale;
  static constexpr auto json_record() {
    return decode::record<TimelineQuery>("Query", decode::field("locale", &TimelineQuery::locale));
  }
};

// The limits are doubles, so 2.5 or -1 passes decoding and is left for the handler to judge. An
// absent limit stays an empty optional: no default is chosen here.
struct ChapterEvidenceQuery {
  std::string focus_text;
  // The embedding, its model and its scope are three separate optionals. Nothing in the record
  // ties them together, so a vector may arrive without the model that made it, and a handler must
  // test each before using it.
  std::optional<Vector> query_embedding;
  std::optional<std::string> embedding_model;
  OptionalScope vector_scope;
  std::optional<double> limit;
  std::optional<double> per_chapter_limit;
  std::optional<double> min_score;
  static constexpr auto json_record() {
    using R = ChapterEvidenceQuery;
    return decode::record<R>("Query", decode::field("focusText", &R::focus_text),
                             decode::field("queryEmbedding", &R::query_embedding),
                             decode::field("embeddingModel", &R::embedding_model),
                             decode::field("vectorScope", &R::vector_scope), decode::field("limit", &R::limit),
                             decode::field("perChapterLimit", &R::per_chapter_limit),
                             decode::field("minScore", &R::min_score));
  }
};

// Only the chapter is mandatory when planning. ChapterSyncCommitInput asks for the model and the
// scope as well, so a plan made without them cannot simply be echoed back as a commit.
struct ChapterSyncPlanInput {
  std::string chapter_id;
  std::optional<std::string> model;
  OptionalScope vector_scope;
  static constexpr auto json_record() {
    using R = ChapterSyncPlanInput;
    return decode::record<R>("PlanInput", decode::field("chapterId", &R::chapter_id),
                             decode::field("model", &R::model), decode::field("vectorScope", &R::vector_scope));
  }
};

// An item names its chunk by index instead of relying on its place in the array, so items may come
// in another order or with gaps. The embedding may be absent, and a handler must test for that
// before reading the vector.
struct Embedded {
  uint64_t chunk_index = 0;
  std::optional<Vector> embedding;
  static constexpr auto json_record() {
    return decode::record<Embedded>("Embedded", decode::field("chunkIndex", &Embedded::chunk_index).expect("u64"),
                                    decode::field("embedding", &Embedded::embedding));
  }
};

// The chapter id, source hash, model and scope are stated once and hold for all items. Decoding
// checks neither that the indexes are unique nor that the vectors have equal lengths.
struct ChapterSyncCommitInput {
  std::string chapter_id;
  std::string source_hash;
  std::string model;
  request::DataScope vector_scope;
  std::vector<Embedded> items;
  static constexpr auto json_record() {
    using R = ChapterSyncCommitInput;
    return decode::record<R>("CommitInput", decode::field("chapterId", &R::chapter_id),
                             decode::field("sourceHash", &R::source_hash), decode::field("model", &R::model),
                             decode::field("vectorScope", &R::vector_scope), decode::field("items", &R::items));
  }
};

// chapterSyncAll and chapterIndexCoverage.
struct ChapterContext {
  // Both members are optional, so an empty object decodes. Two operations share this type, which
  // is why it stands twice in the Action's variant.
  std::optional<std::string> model;
  OptionalScope vector_scope;
  static constexpr auto json_record() {
    using R = ChapterContext;
    return decode::record<R>("Context", decode::field("model", &R::model),
                             decode::field("vectorScope", &R::vector_scope));
  }
};

// Unlike ChapterEvidenceQuery, this input needs a locale and may name sections. Here too the limit
// is a double and the three vector members are independent of one another.
struct EvidenceQuery {
  std::string focus_text;
  // Absent and empty are different values after decoding: no key gives an empty optional, while []
  // gives an optional holding an empty list. A handler that treats both alike has to do so itself.
  std::optional<std::vector<std::string>> sections;
  std::optional<double> limit;
  std::optional<double> min_score;
  std::string locale;
  std::optional<Vector> query_embedding;
  std::optional<std::string> embedding_model;
  OptionalScope vector_scope;
  static constexpr auto json_record() {
    using R = EvidenceQuery;
    return decode::record<R>("Query", decode::field("focusText", &R::focus_text),
                             decode::field("sections", &R::sections), decode::field("limit", &R::limit),
                             decode::field("minScore", &R::min_score), decode::field("locale", &R::locale),
                             decode::field("queryEmbedding", &R::query_embedding),
                             decode::field("embeddingModel", &R::embedding_model),
                             decode::field("vectorScope", &R::vector_scope));
  }
};

// The three strings together select one version of one document. read_evidence_chunks compares
// them for equality, so an outdated source hash gives an empty chunk list and not an error. With
// the section "chapters" doc_id is a chapter id; otherwise the section must be one the evidence
// index knows.
struct ChunksInput {
  std::string section;
  std::string doc_id;
  std::string source_hash;
  static constexpr auto json_record() {
    using R = ChunksInput;
    return decode::record<R>("ChunksInput", decode::field("section", &R::section),
                             decode::field("docId", &R::doc_id), decode::field("sourceHash", &R::source_hash));
  }
};

// As with OffsetUnit, the enumerators and the names below share one order: sync is 0 and rebuild
// is 1.
enum class EvidenceVectorMode : uint8_t { Sync, Rebuild };
inline constexpr std::string_view kEvidenceVectorModes[] = {"sync", "rebuild"};
decode::Status decode_evidence_vector_mode(const json::Value& value, EvidenceVectorMode& out);

// Here the model and the scope are mandatory already at planning, in contrast to
// ChapterSyncPlanInput; only the sections may be left out.
struct EvidenceVectorPlanInput {
  std::optional<std::vector<std::string>> sections;
  std::string model;
  request::DataScope vector_scope;
  // Sync is the value before decoding, not a default for the sender: the field carries no
  // with_default().
  EvidenceVectorMode mode = EvidenceVectorMode::Sync;
  static constexpr auto json_record() {
    using R = EvidenceVectorPlanInput;
    return decode::record<R>("PlanInput", decode::field("sections", &R::sections), decode::field("model", &R::model),
                             decode::field("vectorScope", &R::vector_scope),
                             decode::field("mode", &R::mode).with(&decode_evidence_vector_mode));
  }
};

// One commit can mix documents, so each item repeats its section, document and source hash, which
// the chapter commit states once for all. The ordinal then picks the piece within that document.
struct EmbeddedItem {
  std::string section;
  std::string doc_id;
  std::string source_hash;
  uint64_t ordinal = 0;
  // May be absent, as in Embedded; the length of a present vector is not compared with that of its
  // neighbours.
  std::optional<Vector> embedding;
  static constexpr auto json_record() {
    using R = EmbeddedItem;
    return decode::record<R>("EmbeddedItem", decode::field("section", &R::section),
                             decode::field("docId", &R::doc_id), decode::field("sourceHash", &R::source_hash),
                             decode::field("ordinal", &R::ordinal).expect("u64"),
                             decode::field("embedding", &R::embedding));
  }
};

// Only the model and the scope are common to the whole commit. There is no top-level source hash,
// because each item brings its own.
struct EvidenceVectorCommitInput {
  std::string model;
  request::DataScope vector_scope;
  std::vector<EmbeddedItem> items;
  static constexpr auto json_record() {
    using R = EvidenceVectorCommitInput;
    return decode::record<R>("CommitInput", decode::field("model", &R::model),
                             decode::field("vectorScope", &R::vector_scope), decode::field("items", &R::items));
  }
};

// ---- Fact records -------------------------------------------------------------------------

enum class KnowledgeState : uint8_t { Knows, Suspects, Misbelieves, Unaware };
// Same order as KnowledgeState: misbelieves is index 2 and Misbelieves has the value 2. A state
// added to one list must be added at the same place in the other.
inline constexpr std::string_view kKnowledgeStates[] = {"knows", "suspects", "misbelieves", "unaware"};
decode::Status decode_knowledge_state(const json::Value& value, KnowledgeState& out);

// Only the state is mandatory. The record sets no rule between the optional members, so an input
// with a state and nothing else decodes.
struct KnowledgeInput {
  std::optional<std::string> topic_id;  // canonical lower-case hyphenated form
  KnowledgeState state = KnowledgeState::Knows;
  std::optional<std::string> group;
  std::optional<std::string> detail;
  std::optional<std::string> quote;
  static constexpr auto json_record() {
    using R = KnowledgeInput;
    return decode::record<R>("Input", decode::field("topicId", &R::topic_id).with(&decode_optional_uuid),
                             decode::field("state", &R::state).with(&decode_knowledge_state),
                             decode::field("group", &R::group), decode::field("detail", &R::detail),
                             decode::field("quote", &R::quote));
  }
};

// A union told apart by its "kind" key, with the fields of the chosen kind beside that key in the
// same object. {"kind":"chapter","chapterId":"c1"} gives alternative 1 holding "c1";
// {"kind":"beforeStory"} gives alternative 0.
struct Position {
  // Has no fields of its own but still describes itself with json_record, as Chapter does, so that
  // both alternatives present themselves to the union decoder in the same form.
  struct BeforeStory {
    static constexpr auto json_record() { return decode::struct_variant<BeforeStory>("Position::BeforeStory"); }
  };
  struct Chapter {
    std::string chapter_id;
    static constexpr auto json_record() {
      return decode::struct_variant<Chapter>("Position::Chapter", decode::field("chapterId", &Chapter::chapter_id));
    }
  };
  std::variant<BeforeStory, Chapter> value;
  // The place of a name here is the index of its alternative in the variant above. Swapping two
  // entries in only one of them would decode a kind into the wrong struct.
  static constexpr std::string_view kKinds[] = {"beforeStory", "chapter"};
  static constexpr auto json_union() { return decode::internally_tagged<Position>("Position", "kind", kKinds); }
};

// An empty object decodes to a Timing with nothing set, which FactRecordInput::timing keeps apart
// from no timing at all.
struct Timing {
  std::optional<std::string> when;
  // Optional, so that an unstated flashback is not taken for an explicit false.
  std::optional<bool> flashback;
  std::optional<Position> position;
  static constexpr auto json_record() {
    return decode::record<Timing>("Timing", decode::field("when", &Timing::when),
                                  decode::field("flashback", &Timing::flashback),
                                  decode::field("position", &Timing::position));
  }
};

// kind, duration, authority and locale are plain strings at this stage, so an unknown word passes
// decoding and is the handler's to refuse. The knowledge state nested below is different: it has a
// fixed word list and its own decoder.
struct FactRecordInput {
  std::string chapter_id;
  std::string kind;
  std::string property_key;
  std::string text;
  std::optional<std::string> entity_id;
  std::string duration;
  std::string authority;
  std::string locale;
  std::optional<KnowledgeInput> knowledge;
  std::optional<Timing> timing;
  std::optional<std::string> quote;
  static constexpr auto json_record() {
    using R = FactRecordInput;
    return decode::record<R>("Record", decode::field("chapterId", &R::chapter_id), decode::field("kind", &R::kind),
                             decode::field("propertyKey", &R::property_key), decode::field("text", &R::text),
                             decode::field("entityId", &R::entity_id), decode::field("duration", &R::duration),
                             decode::field("authority", &R::authority), decode::field("locale", &R::locale),
                             decode::field("knowledge", &R::knowledge), decode::field("timing", &R::timing),
                             decode::field("quote", &R::quote));
  }
};

// Each side is a whole object or absent. The members inside are not checked against any fact
// layout, and a change with neither side still decodes, so a handler must look at both before
// relying on either.
struct FactChange {
  std::optional<json::Value> before;
  std::optional<json::Value> after;
  static constexpr auto json_record() {
    return decode::record<FactChange>("FactChange",
                                      decode::field("before", &FactChange::before).with(&decode_optional_object),
                                      decode::field("after", &FactChange::after).with(&decode_optional_object));
  }
};

// ---- Inputs of the operations 12 to 26 -----------------------------------------------------

struct FactsQuery {
  // No chapter id and an empty one are different values here, as are absent and empty kinds.
  std::optional<std::string> chapter_id;
  std::optional<std::vector<std::string>> kinds;
  json::Value limit = json::Value(50);  // kept as sent: an explicit null stays null
  bool narrative = false;
  std::string locale;
  static constexpr auto json_record() {
    using R = FactsQuery;
    // with_default() keeps the member's initial value when the key is missing, so an input without
    // limit and narrative gives 50 and false. Because limit is a raw JSON value, a number, null or
    // text may be in it, and the handler has to check the type before using it.
    return decode::record<R>("Query", decode::field("chapterId", &R::chapter_id), decode::field("kinds", &R::kinds),
                             decode::field("limit", &R::limit).with_default(),
                             decode::field("narrative", &R::narrative).with_default(),
                             decode::field("locale", &R::locale));
  }
};

// Takes one mandatory chapter, where FactsQuery can be asked without any.
struct ChapterQuery {
  std::string chapter_id;
  std::string locale;
  static constexpr auto json_record() {
    return decode::record<ChapterQuery>("ChapterQuery", decode::field("chapterId", &ChapterQuery::chapter_id),
                                        decode::field("locale", &ChapterQuery::locale));
  }
};

// The records key must be sent, though its list may be empty; a missing replaces means an empty
// list. The two lists are not matched by position or length.
struct Records {
  std::vector<FactRecordInput> records;
  std::vector<std::string> replaces;
  static constexpr auto json_record() {
    return decode::record<Records>("Records", decode::field("records", &Records::records),
                                   decode::field("replaces", &Records::replaces).with_default());
  }
};

// Both ids are plain strings; that the fact and the chapter exist is not known at this point.
struct End {
  std::string fact_id;
  std::string chapter_id;
  static constexpr auto json_record() {
    return decode::record<End>("End", decode::field("factId", &End::fact_id),
                               decode::field("chapterId", &End::chapter_id));
  }
};

struct Deprecate {
  std::string fact_id;
  static constexpr auto json_record() {
    return decode::record<Deprecate>("Deprecate", decode::field("factId", &Deprecate::fact_id));
  }
};

// The expected text travels apart from the new one. Decoding neither compares the two nor sees the
// stored fact, so a mismatch can be noticed only by the handler.
struct Edit {
  std::string fact_id;
  std::string expected_text;
  std::string text;
  static constexpr auto json_record() {
    return decode::record<Edit>("Edit", decode::field("factId", &Edit::fact_id),
                                decode::field("expectedText", &Edit::expected_text),
                                decode::field("text", &Edit::text));
  }
};

// The list keeps the order in which it was sent, and an empty list decodes.
struct Revert {
  std::vector<FactChange> changes;
  static constexpr auto json_record() {
    return decode::record<Revert>("Revert", decode::field("changes", &Revert::changes));
  }
};

// Topic ids pass through decode_uuid, so other text is refused while reading. Fact ids stay plain
// strings because they need not be UUIDs: timeline facts, for one, have ids that begin with
// "fact:timeline:".
struct TopicRename {
  std::string topic_id;
  std::string title;
  static constexpr auto json_record() {
    return decode::record<TopicRename>("TopicRename",
                                       decode::field("topicId", &TopicRename::topic_id).with(&decode_uuid),
                                       decode::field("title", &TopicRename::title));
  }
};

// The direction matters: topic_id is the topic merged and into_topic_id the one that takes it in.
// Two equal ids are well formed and decode.
struct TopicMerge {
  std::string topic_id;
  std::string into_topic_id;
  static constexpr auto json_record() {
    return decode::record<TopicMerge>("TopicMerge", decode::field("topicId", &TopicMerge::topic_id).with(&decode_uuid),
                                      decode::field("intoTopicId", &TopicMerge::into_topic_id).with(&decode_uuid));
  }
};

// Serves as the initial value of GraphQuery::limit, which with_default() keeps when the key is
// missing. A limit of 0 that was sent stays 0 and is not replaced by 100.
inline constexpr uint64_t kGraphDefaultLimit = 100;

// Each filter is optional, so an empty object decodes to a query with no filter and a limit of
// 100. An absent list and an empty one remain distinguishable.
struct GraphQuery {
  std::optional<std::vector<std::string>> node_ids;
  std::optional<std::vector<std::string>> node_kinds;
  std::optional<std::vector<std::string>> edge_types;
  std::optional<SourceRef> source_ref;
  std::optional<std::map<std::string, MetadataScalar>> metadata;  // keys in byte order
  uint64_t limit = kGraphDefaultLimit;
  static constexpr auto json_record() {
    using R = GraphQuery;
    return decode::record<R>("Query", decode::field("nodeIds", &R::node_ids),
                             decode::field("nodeKinds", &R::node_kinds), decode::field("edgeTypes", &R::edge_types),
                             decode::field("sourceRef", &R::source_ref), decode::field("metadata", &R::metadata),
                             decode::field("limit", &R::limit).expect("u64").with_default());
  }
};

// Either list may be missing and is then empty, so nodes or edges can be sent alone, and an empty
// object decodes to an upsert with nothing in it.
struct Upsert {
  std::vector<Node> nodes;
  std::vector<Edge> edges;
  static constexpr auto json_record() {
    return decode::record<Upsert>("Upsert", decode::field("nodes", &Upsert::nodes).with_default(),
                                  decode::field("edges", &Upsert::edges).with_default());
  }
};

// query_digests answers this input. It applies the limit to the list of ids, not to the rows
// found, so ids beyond the limit are not looked up at all. An absent fresh_only counts as false.
struct DigestQuery {
  std::vector<std::string> chapter_ids;
  std::optional<bool> fresh_only;
  // Signed, so zero and negative numbers decode; query_digests raises them to 1 and caps larger
  // ones at 50.
  std::optional<int64_t> limit;
  static constexpr auto json_record() {
    using R = DigestQuery;
    return decode::record<R>("Query", decode::field("chapterIds", &R::chapter_ids),
                             decode::field("freshOnly", &R::fresh_only), decode::field("limit", &R::limit));
  }
};

// An empty object decodes. The state is plain text, with no word list checked here.
struct ConflictQuery {
  std::optional<std::string> state;
  std::optional<int64_t> limit;
  static constexpr auto json_record() {
    return decode::record<ConflictQuery>("Query", decode::field("state", &ConflictQuery::state),
                                         decode::field("limit", &ConflictQuery::limit));
  }
};

// That the fact to keep belongs to the conflict is not checked here; the reason may be left out.
struct Resolve {
  std::string conflict_id;
  std::string keep_fact_id;
  std::optional<std::string> reason;
  static constexpr auto json_record() {
    return decode::record<Resolve>("Resolve", decode::field("conflictId", &Resolve::conflict_id),
                                   decode::field("keepFactId", &Resolve::keep_fact_id),
                                   decode::field("reason", &Resolve::reason));
  }
};

// Like Resolve, but without a fact to keep.
struct Dismiss {
  std::string conflict_id;
  std::optional<std::string> reason;
  static constexpr auto json_record() {
    return decode::record<Dismiss>("Dismiss", decode::field("conflictId", &Dismiss::conflict_id),
                                   decode::field("reason", &Dismiss::reason));
  }
};

// ---- The Action -----------------------------------------------------------------------------

// The operations by index (the family's order); the variant below holds their inputs in the
// same order, so the index, not the type, names the operation.
enum class Op : uint8_t {
  // The numeric values are a contract: Op, the variant in Action and kOperations must agree place
  // by place, because op() and name() turn the variant's index straight into the others. A new
  // operation goes in at the same position in all three. For example, 17 is FactsEdit here and
  // Edit in the variant.
  Stats, TimelineQuery, ChapterEvidence, ChapterSyncPlan, ChapterSyncCommit, ChapterSyncAll, ChapterIndexCoverage,
  SyncAuthorEvidence, EvidenceRetrieve, EvidenceChunks, EvidenceVectorPlan, EvidenceVectorCommit, FactsQuery,
  FactsChapterState, FactsRecord, FactsEnd, FactsDeprecate, FactsEdit, FactsRevert, KnowledgeTopicRename,
  KnowledgeTopicMerge, GraphQuery, GraphUpsert, DigestQuery, ConflictQuery, ConflictResolve, ConflictDismiss,
};

// A reference to the request layer's table, not a copy, so the names used here cannot differ from
// the ones held there.
inline constexpr const auto& kOperations = request::kProjectOperations;

struct Action {
  // NoInput stands at 0 and 7 and ChapterContext at 5 and 6, so std::get or std::holds_alternative
  // with those types would not compile; go by index. A default-constructed Action holds index 0
  // and therefore reads as Stats.
  std::variant<NoInput, TimelineQuery, ChapterEvidenceQuery, ChapterSyncPlanInput, ChapterSyncCommitInput,
               ChapterContext, ChapterContext, NoInput, EvidenceQuery, ChunksInput, EvidenceVectorPlanInput,
               EvidenceVectorCommitInput, FactsQuery, ChapterQuery, Records, End, Deprecate, Edit, Revert,
               TopicRename, TopicMerge, GraphQuery, Upsert, DigestQuery, ConflictQuery, Resolve, Dismiss>
      value;
  // The name's place in kOperations selects the variant alternative that receives the input, so
  // the same record type can serve two operations without losing which one was asked for.
  static constexpr auto json_union() {
    return decode::adjacently_tagged<Action>("Action", kOperations).with_empty_object_unit_tag();
  }

  // The cast needs no table because the orders agree: index 6 is ChapterIndexCoverage. The variant
  // must hold a value, since the index of a valueless one is not an operation.
  Op op() const noexcept { return static_cast<Op>(value.index()); }
  std::string_view name() const noexcept { return kOperations[value.index()]; }
  // Gives the input by operation, so input<Op::FactsEdit>() is a const Edit&. Compare op() first:
  // asking for another operation than the one held throws std::bad_variant_access. The reference
  // points into this Action and must not outlive it.
  template <Op O>
  const auto& input() const {
    return std::get<static_cast<size_t>(O)>(value);
  }
};

// The operations that also work on the vector store; they never reach dispatch_project.
bool is_composite(Op op) noexcept;

// Turns the JSON of one action into its typed form, or returns the decode failure; a handler is
// therefore given an Action whose fields already have their types.
decode::DecodeResult<Action> deserialize_project_action(const json::Value& action);
// Registers the reader with the request decoder.
void register_decoder();

}  // namespace data::project
