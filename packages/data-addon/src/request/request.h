// The request envelope: which store a command works on (DataScope) and what to do
// (Command). decode_request turns the request text into a Request or into one
// "local_data_invalid_request" error whose message ends with the line and column where the
// problem was detected. Decoding checks shapes and JSON types only; paths and the pairing
// of scope and command are checked by the code that uses them.
#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/data_error.h"
#include "decode/decode.h"
#include "json/reader.h"
#include "json/value.h"
#include "base/shared_names.h"

namespace data::request {

// An embedding model id with the dimension of its vectors.
struct EmbeddingSpace {
  std::string model;
  uint64_t dim = 0;

  static constexpr auto json_record() {
    return decode::record<EmbeddingSpace>("EmbeddingSpace", decode::field("model", &EmbeddingSpace::model),
                                          decode::field("dim", &EmbeddingSpace::dim));
  }
  bool operator==(const EmbeddingSpace&) const = default;
};

struct DataScope {
  struct Project {
    std::string database_path;
    static constexpr auto json_record() {
      return decode::struct_variant<Project>("DataScope::Project",
                                             decode::field("databasePath", &Project::database_path).expect("path string"));
    }
    bool operator==(const Project&) const = default;
  };
  struct Application {
    std::string profile_root;
    static constexpr auto json_record() {
      return decode::struct_variant<Application>(
          "DataScope::Application", decode::field("profileRoot", &Application::profile_root).expect("path string"));
    }
    bool operator==(const Application&) const = default;
  };
  struct Models {
    std::string resource_root;
    static constexpr auto json_record() {
      return decode::struct_variant<Models>("DataScope::Models",
                                            decode::field("resourceRoot", &Models::resource_root).expect("path string"));
    }
    bool operator==(const Models&) const = default;
  };
  struct Diagnostics {
    std::string profile_root;
    static constexpr auto json_record() {
      return decode::struct_variant<Diagnostics>(
          "DataScope::Diagnostics", decode::field("profileRoot", &Diagnostics::profile_root).expect("path string"));
    }
    bool operator==(const Diagnostics&) const = default;
  };
  struct Vectors {
    std::string directory;
    std::optional<EmbeddingSpace> embedding;
    std::optional<std::string> table_name;
    static constexpr auto json_record() {
      return decode::struct_variant<Vectors>("DataScope::Vectors",
                                             decode::field("directory", &Vectors::directory).expect("path string"),
                                             decode::field("embedding", &Vectors::embedding),
                                             decode::field("tableName", &Vectors::table_name));
    }
    bool operator==(const Vectors&) const = default;
  };

  std::variant<Project, Application, Models, Diagnostics, Vectors> value;

  static constexpr std::string_view kKinds[] = {"project", "application", "models", "diagnostics", "vectors"};
  static constexpr auto json_union() { return decode::internally_tagged<DataScope>("DataScope", "kind", kKinds); }
  bool operator==(const DataScope&) const = default;
};

// Which kind of store a request's scope names.
inline bool is_project(const DataScope& scope) { return std::holds_alternative<DataScope::Project>(scope.value); }
inline bool is_vectors(const DataScope& scope) { return std::holds_alternative<DataScope::Vectors>(scope.value); }

// The seven command families that carry an Action, in the order of Command's variants.
enum class Family : uint8_t { Project, Session, Models, Diagnostics, Database, Source, Vector };
inline constexpr size_t kFamilyCount = 7;
std::string_view family_name(Family family);

// A family's Action. The family's decoder (registered with register_action_decoder) turns
// the value of "action" into its own Action type, held in `decoded`. While a family has no
// decoder, the action is only checked against the framing rules ({"operation", "input"}
// or [operation, input], no other or repeated key) and kept as `generic`:
// {"operation": the name (or the position number of the positional form), "input": the
// input value, null when absent}.
struct FamilyAction {
  std::any decoded;
  json::Value generic;

  bool is_decoded() const noexcept { return decoded.has_value(); }
  template <class A>
  const A* get() const noexcept {
    return std::any_cast<A>(&decoded);
  }
  template <class A>
  A* get() noexcept {
    return std::any_cast<A>(&decoded);
  }
};

// What a family decoder returns (inside its std::any) when it also writes the framing form
// itself, for example with names resolved from position numbers: FamilyAction::decoded and
// FamilyAction::generic are taken from it as they stand.
struct DecodedAction {
  std::any decoded;
  json::Value generic;
};

// Decodes a family's Action from the buffered value of "action"; a refusal is a refusal of
// the request (decode::Error without position; the request reader adds it).
using ActionDecoder = decode::DecodeResult<std::any> (*)(const json::Value& action);
// Registration happens at start-up, before requests run; a later registration replaces
// the earlier one.
void register_action_decoder(Family family, ActionDecoder decoder);
// The same, with the family's operation names in position order, so that an action given
// in positional form with a number for its operation is routed by its name. The names must
// outlive the process (the families' static tables).
void register_action_decoder(Family family, ActionDecoder decoder, std::span<const std::string_view> operation_names);
ActionDecoder registered_action_decoder(Family family);

// The ActionDecoder of a family whose Action type A declares itself to the record decoder
// (e.g. an adjacently tagged union) is decode::as<std::any, A> (decode/alternatives.h). One
// whose Action names its operation (`name()`) uses this: the routing view carries the
// operation's name, also when the request gave its position number or the single-key form
// {"<operation>": null}.
template <class A>
decode::DecodeResult<std::any> decode_named_action_as(const json::Value& action) {
  auto decoded = decode::from_value<A>(action);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  json::Object generic;
  generic.insert("operation", json::Value(decoded->name()));
  generic.insert("input", json::Value());
  return std::any(DecodedAction{std::any(std::move(*decoded)), json::Value(std::move(generic))});
}

// The framing check used while no decoder is registered (see FamilyAction::generic).
decode::DecodeResult<json::Value> decode_generic_action(const json::Value& action);
decode::Status decode_family_action(Family family, const json::Value& action, FamilyAction& out);

template <Family F>
decode::Status decode_action_of(const json::Value& action, FamilyAction& out) {
  return decode_family_action(F, action, out);
}

struct Command {
  struct Open {
    // (A constructor rather than a member initializer: the variant below needs Open to be
    // default-constructible before Command is complete.)
    Open() noexcept : create_if_missing(false) {}
    explicit Open(bool create) noexcept : create_if_missing(create) {}
    bool create_if_missing;
    static constexpr auto json_record() {
      return decode::struct_variant<Open>("Command::Open",
                                          decode::field("createIfMissing", &Open::create_if_missing).with_default());
    }
  };
  struct Close {};
  struct CloseAll {};

#define DATA_REQUEST_FAMILY_VARIANT(Name)                                                         \
  struct Name {                                                                                   \
    FamilyAction action;                                                                          \
    static constexpr auto json_record() {                                                         \
      return decode::struct_variant<Name>(                                                        \
          "Command::" #Name, decode::field("action", &Name::action).with(&decode_action_of<Family::Name>)); \
    }                                                                                             \
  };
  DATA_REQUEST_FAMILY_VARIANT(Project)
  DATA_REQUEST_FAMILY_VARIANT(Session)
  DATA_REQUEST_FAMILY_VARIANT(Models)
  DATA_REQUEST_FAMILY_VARIANT(Diagnostics)
  DATA_REQUEST_FAMILY_VARIANT(Database)
  DATA_REQUEST_FAMILY_VARIANT(Source)
  DATA_REQUEST_FAMILY_VARIANT(Vector)
#undef DATA_REQUEST_FAMILY_VARIANT

  std::variant<Open, Close, CloseAll, Project, Session, Models, Diagnostics, Database, Source, Vector> value;

  static constexpr std::string_view kOperations[] = {"open",        "close",    "closeAll", "project", "session",
                                                     "models",      "diagnostics", "database", "source", "vector"};
  static constexpr auto json_union() { return decode::internally_tagged<Command>("Command", "operation", kOperations); }

  // The family of a family variant, nothing for open, close and closeAll.
  std::optional<Family> family() const noexcept;
  // The action of a family variant, nullptr for open, close and closeAll.
  const FamilyAction* action() const noexcept;
  FamilyAction* action() noexcept;
};

struct Request {
  std::optional<DataScope> scope;
  Command command;
};

// The whole request text; white space may surround it. Failures: "local_data_invalid_request"
// with the refusal message, no details.
Result<Request> decode_request(std::string_view text);
// The same with the reader's error (message with line and column).
decode::DecodeResult<Request> read_request(std::string_view text);

// The value of "scope" read from the text: null means no scope.
decode::DecodeResult<std::optional<DataScope>> deserialize_data_scope(json::Reader& reader);
// The value of "command" read from the text; null is refused.
decode::DecodeResult<Command> deserialize_command(json::Reader& reader);

// For input records that carry a scope inside them (already buffered): the kind as a name
// or position number, then the variant from the rest of the scope (its other members, or
// the rest of its positional array). A buffered scope as a whole decodes with
// decode::from_value<DataScope> or as a DataScope field of a record.
decode::DecodeResult<size_t> deserialize_data_scope_kind(const json::Value& kind);
decode::DecodeResult<DataScope> deserialize_project_scope(const json::Value& rest);
decode::DecodeResult<DataScope> deserialize_application_scope(const json::Value& rest);
decode::DecodeResult<DataScope> deserialize_models_scope(const json::Value& rest);
decode::DecodeResult<DataScope> deserialize_diagnostics_scope(const json::Value& rest);
decode::DecodeResult<DataScope> deserialize_vectors_scope(const json::Value& rest);

// Key checks of the one-field records: exactly the one key, else
// "unknown field `key`, expected `name`".
decode::Status visit_action_field(std::string_view key);
decode::Status visit_locale_field(std::string_view key);
decode::Status visit_source_work_id_field(std::string_view key);
decode::Status visit_items_field(std::string_view key);

}  // namespace data::request
