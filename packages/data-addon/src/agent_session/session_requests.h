// The session family's Action: 26 operations, each with its input record, read strictly in
// the one decoding pass of the request (unknown and repeated keys refused, positional array
// form accepted, optional fields absent or null). A record that does not decode fails the
// whole request before anything is opened; nothing of a record outlives its request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "decode/decode.h"
#include "json/value.h"
#include "base/shared_names.h"
#include "request/family_operations.h"

namespace data::agent_session {

// A field whose absence means false but which, when present, must be a boolean (null is
// refused). Held as optional so that the positional form still needs every element.
decode::Status decode_defaulted_bool(const json::Value& value, std::optional<bool>& out);

// Mode and ids are both required here, unlike in UpdateInput, because a new session has no stored
// values to fall back on. insert_session normalises the pair.
struct CreateInput {
  std::string title;
  std::string reference_mode;
  std::vector<std::string> reference_work_ids;
  // JSON held as text. Creating a session stores it as it came, and bind_tab checks its form when
  // it later reads it.
  std::optional<std::string> context_json;
  int64_t now = 0;
  static constexpr auto json_record() {
    using R = CreateInput;
    // The order of the fields is also the order of the positional form, as in
    // ["Title","automatic",[],null,1000], so moving a field changes what such a request means. The
    // keys are camelCase while the members are not.
    return decode::record<R>("CreateInput", decode::field("title", &R::title),
                             decode::field("referenceMode", &R::reference_mode),
                             decode::field("referenceWorkIds", &R::reference_work_ids),
                             decode::field("contextJson", &R::context_json), decode::field("now", &R::now));
  }
};

// Serves two operations, Digests and DeleteMany, both of which take nothing but a list of session
// ids.
struct DigestsInput {
  std::vector<std::string> session_ids;
  static constexpr auto json_record() {
    return decode::record<DigestsInput>("DigestsInput", decode::field("sessionIds", &DigestsInput::session_ids));
  }
};

// The cursor for paging backwards. Time and id together name one exact place among the turns, even
// where several started in the same millisecond.
struct Before {
  int64_t started_at_ms = 0;
  std::string turn_id;
  // Above 0, the named turn is read again for the entries before this position. Absent or 0,
  // paging goes on with the turn before it.
  std::optional<int64_t> transcript_index;
  static constexpr auto json_record() {
    return decode::record<Before>("Before", decode::field("startedAtMs", &Before::started_at_ms),
                                  decode::field("turnId", &Before::turn_id),
                                  decode::field("transcriptIndex", &Before::transcript_index));
  }
};

// session_read.cpp also builds this by position, as id, cursor, capture flag and time, so the
// member order matters to C++ callers as well as to the positional JSON form.
struct ReadInput {
  std::string session_id;
  std::optional<Before> before;
  // Absent and null both mean false, since read_session takes value_or(false). It needs no special
  // decoder, unlike keep_composer_draft, which refuses null.
  std::optional<bool> capture_guard;
  // read_session itself does not use the time. recover_read passes it on to the settling of
  // pending runs.
  int64_t now = 0;
  static constexpr auto json_record() {
    using R = ReadInput;
    return decode::record<R>("ReadInput", decode::field("sessionId", &R::session_id),
                             decode::field("before", &R::before), decode::field("captureGuard", &R::capture_guard),
                             decode::field("now", &R::now));
  }
};

// Nests the whole read input, so the check, the repair and the final reply all work with the same
// cursor and capture choice.
struct RecoverReadInput {
  ReadInput read;
  // Kept as plain JSON and not decoded into a record, so check_recovery_guard can compare it with
  // a fresh read.
  json::Value expected_read;
  static constexpr auto json_record() {
    using R = RecoverReadInput;
    return decode::record<R>("RecoverReadInput", decode::field("read", &R::read),
                             decode::field("expectedRead", &R::expected_read));
  }
};

// Serves both MemoryRead and RunRelease, so the type alone does not tell which operation was asked
// for.
struct SessionInput {
  std::string session_id;
  static constexpr auto json_record() {
    return decode::record<SessionInput>("SessionInput", decode::field("sessionId", &SessionInput::session_id));
  }
};

// An optional field left out keeps its stored value. Null reads the same as absent, so null cannot
// be used to clear a field.
struct UpdateInput {
  std::string session_id;
  std::optional<std::string> title;
  std::optional<std::string> reference_mode;
  // An empty list is not the same as an absent one: it replaces the stored ids and makes the
  // session automatic, while absence keeps them.
  std::optional<std::vector<std::string>> reference_work_ids;
  json::Value expected_read;
  int64_t now = 0;
  static constexpr auto json_record() {
    using R = UpdateInput;
    return decode::record<R>("UpdateInput", decode::field("sessionId", &R::session_id),
                             decode::field("title", &R::title), decode::field("referenceMode", &R::reference_mode),
                             decode::field("referenceWorkIds", &R::reference_work_ids),
                             decode::field("expectedRead", &R::expected_read), decode::field("now", &R::now));
  }
};

// Used by bind_tab, which writes the time only when it stores a binding.
struct BindInput {
  std::string session_id;
  // A string that holds JSON, which bind_tab parses. To ask for no tab, the host sends the text
  // "null". A JSON null in this field is refused, because the field is not optional.
  std::string context_json;
  int64_t now = 0;
  static constexpr auto json_record() {
    using R = BindInput;
    return decode::record<R>("BindInput", decode::field("sessionId", &R::session_id),
                             decode::field("contextJson", &R::context_json), decode::field("now", &R::now));
  }
};

struct ComposerSaveInput {
  std::string session_id;
  // Held as a JSON value, so the decoder settles just that the field is present, and its inner
  // shape is left to the handler.
  json::Value draft;
  int64_t now = 0;
  static constexpr auto json_record() {
    using R = ComposerSaveInput;
    return decode::record<R>("ComposerSaveInput", decode::field("sessionId", &R::session_id),
                             decode::field("draft", &R::draft), decode::field("now", &R::now));
  }
};

// The record of ComposerDelete: a session and the time of the change, and nothing else.
struct TimedSessionInput {
  std::string session_id;
  int64_t now = 0;
  static constexpr auto json_record() {
    using R = TimedSessionInput;
    return decode::record<R>("TimedSessionInput", decode::field("sessionId", &R::session_id),
                             decode::field("now", &R::now));
  }
};

struct ContinuationInput {
  std::string session_id;
  // Required, so a caller cannot leave out the exclusion by omitting the key.
  std::string excluded_request_id;
  static constexpr auto json_record() {
    using R = ContinuationInput;
    return decode::record<R>("ContinuationInput", decode::field("sessionId", &R::session_id),
                             decode::field("excludedRequestId", &R::excluded_request_id));
  }
};

// Opens a turn. The body and the expected paused state stay as JSON here, so decoding this record
// does not check their members.
struct BeginInput {
  std::string session_id;
  std::string request_id;
  json::Value body;
  // Optional, unlike expected_paused below, so a request may begin a turn without naming a draft.
  std::optional<json::Value> consumed_composer_draft;
  std::optional<bool> keep_composer_draft;  // false when absent
  json::Value expected_paused;
  int64_t now = 0;
  // Turns the optional into a plain answer, so that absence means false in one place and callers
  // need not repeat that rule.
  bool keep_draft() const { return keep_composer_draft.value_or(false); }
  static constexpr auto json_record() {
    using R = BeginInput;
    // The keepComposerDraft field goes through decode_defaulted_bool: true and false are taken, a
    // missing key means false, and null is refused where an ordinary optional would accept it.
    return decode::record<R>(
        "BeginInput", decode::field("sessionId", &R::session_id), decode::field("requestId", &R::request_id),
        decode::field("body", &R::body), decode::field("consumedComposerDraft", &R::consumed_composer_draft),
        decode::field("keepComposerDraft", &R::keep_composer_draft).with(&decode_defaulted_bool),
        decode::field("expectedPaused", &R::expected_paused), decode::field("now", &R::now));
  }
};

struct PausedReadInput {
  std::string session_id;
  // May be absent, in which case the request names the session and no single run.
  std::optional<std::string> request_id;
  static constexpr auto json_record() {
    using R = PausedReadInput;
    return decode::record<R>("PausedReadInput", decode::field("sessionId", &R::session_id),
                             decode::field("requestId", &R::request_id));
  }
};

// Without a request id every paused turn of the session is closed.
struct ClosePausedInput {
  std::string session_id;
  std::optional<std::string> request_id;
  int64_t now = 0;
  // Stands after the time here, while BeginInput and ResumeInput have it before. The positional
  // form is therefore session, request, time, expected state, and copying the order of another
  // record would break it.
  json::Value expected_paused;
  static constexpr auto json_record() {
    using R = ClosePausedInput;
    return decode::record<R>("ClosePausedInput", decode::field("sessionId", &R::session_id),
                             decode::field("requestId", &R::request_id), decode::field("now", &R::now),
                             decode::field("expectedPaused", &R::expected_paused));
  }
};

// One entry with the position it belongs to, so that a checkpoint can send single entries instead
// of a full list.
struct TranscriptChange {
  // Signed, unlike the length in TranscriptChanges, so a negative position passes the decoder and
  // is left for the handler to judge.
  int64_t position = 0;
  json::Value entry;
  static constexpr auto json_record() {
    using R = TranscriptChange;
    return decode::record<R>("TranscriptChange", decode::field("position", &R::position),
                             decode::field("entry", &R::entry));
  }
};

// The sparse form of a transcript that checkpoints send. PauseInput and FinishInput carry a plain
// list of entries instead.
struct TranscriptChanges {
  uint64_t length = 0;  // refused below 0 as "usize"
  std::vector<TranscriptChange> changes;
  static constexpr auto json_record() {
    using R = TranscriptChanges;
    return decode::record<R>("TranscriptChanges", decode::field("length", &R::length),
                             decode::field("changes", &R::changes));
  }
};

// The start input and the SDK state are optional here but required in PauseInput. A checkpoint may
// therefore leave either of them out, while a pause has to bring both.
struct CheckpointInput {
  std::string session_id;
  std::string request_id;
  std::optional<json::Value> start_input;
  std::optional<std::string> sdk_state;
  json::Value runtime_state;
  TranscriptChanges transcript;
  // The two call counts are signed and required. The initial 0 applies to a value built in C++ and
  // does not make the key optional in JSON.
  int64_t model_calls = 0;
  int64_t tool_calls = 0;
  int64_t now = 0;
  static constexpr auto json_record() {
    using R = CheckpointInput;
    return decode::record<R>(
        "CheckpointInput", decode::field("sessionId", &R::session_id), decode::field("requestId", &R::request_id),
        decode::field("startInput", &R::start_input), decode::field("sdkState", &R::sdk_state),
        decode::field("runtimeState", &R::runtime_state), decode::field("transcript", &R::transcript),
        decode::field("modelCalls", &R::model_calls), decode::field("toolCalls", &R::tool_calls),
        decode::field("now", &R::now));
  }
};

// Has the same run fields as CheckpointInput, plus a reason, an optional message and a checkpoint
// value. The transcript is a full list here and has no positions.
struct PauseInput {
  std::string session_id;
  std::string request_id;
  json::Value start_input;
  std::string sdk_state;
  json::Value runtime_state;
  // Plain text to the decoder, so an unknown reason is not refused at this stage.
  std::string reason;
  std::optional<std::string> message;
  std::vector<json::Value> transcript;
  json::Value checkpoint;
  int64_t model_calls = 0;
  int64_t tool_calls = 0;
  int64_t now = 0;
  static constexpr auto json_record() {
    using R = PauseInput;
    return decode::record<R>(
        "PauseInput", decode::field("sessionId", &R::session_id), decode::field("requestId", &R::request_id),
        decode::field("startInput", &R::start_input), decode::field("sdkState", &R::sdk_state),
        decode::field("runtimeState", &R::runtime_state), decode::field("reason", &R::reason),
        decode::field("message", &R::message), decode::field("transcript", &R::transcript),
        decode::field("checkpoint", &R::checkpoint), decode::field("modelCalls", &R::model_calls),
        decode::field("toolCalls", &R::tool_calls), decode::field("now", &R::now));
  }
};

struct ResumeInput {
  std::string session_id;
  std::string request_id;
  // Any string decodes. Which actions exist is for the handler to decide, not for this record.
  std::string action;
  std::optional<std::string> message;
  std::optional<std::string> execution_preference;
  std::optional<std::string> execution_effort;
  // Required JSON that states what the caller believes is paused, as in BeginInput and
  // ClosePausedInput.
  json::Value expected_paused;
  int64_t now = 0;
  static constexpr auto json_record() {
    using R = ResumeInput;
    return decode::record<R>(
        "ResumeInput", decode::field("sessionId", &R::session_id), decode::field("requestId", &R::request_id),
        decode::field("action", &R::action), decode::field("message", &R::message),
        decode::field("executionPreference", &R::execution_preference),
        decode::field("executionEffort", &R::execution_effort), decode::field("expectedPaused", &R::expected_paused),
        decode::field("now", &R::now));
  }
};

// Most of the outcome is optional: a turn can end without a response, summary, memory, terminal
// items, error code or budget reason. The status, transcript, checkpoint, counts and time have to
// be there.
struct FinishInput {
  std::string session_id;
  std::string request_id;
  std::optional<std::string> response;
  std::optional<std::string> summary;
  std::optional<std::string> session_memory;
  // The optional around the vector keeps an absent list apart from an empty one, which a bare
  // vector could not do.
  std::optional<std::vector<json::Value>> terminal_items;
  // A plain bool and so required in the request, unlike keep_composer_draft. The initial value
  // does not stand in for a missing key.
  bool replace_history = false;
  std::string status;
  std::optional<std::string> error_code;
  std::optional<std::string> budget_reason;
  std::vector<json::Value> transcript;
  json::Value checkpoint;
  int64_t model_calls = 0;
  int64_t tool_calls = 0;
  int64_t now = 0;
  static constexpr auto json_record() {
    using R = FinishInput;
    return decode::record<R>(
        "FinishInput", decode::field("sessionId", &R::session_id), decode::field("requestId", &R::request_id),
        decode::field("response", &R::response), decode::field("summary", &R::summary),
        decode::field("sessionMemory", &R::session_memory), decode::field("terminalItems", &R::terminal_items),
        decode::field("replaceHistory", &R::replace_history), decode::field("status", &R::status),
        decode::field("errorCode", &R::error_code), decode::field("budgetReason", &R::budget_reason),
        decode::field("transcript", &R::transcript), decode::field("checkpoint", &R::checkpoint),
        decode::field("modelCalls", &R::model_calls), decode::field("toolCalls", &R::tool_calls),
        decode::field("now", &R::now));
  }
};

// Names one run by session and request, for RunCheckpointRead.
struct RunInput {
  std::string session_id;
  std::string request_id;
  static constexpr auto json_record() {
    using R = RunInput;
    return decode::record<R>("RunInput", decode::field("sessionId", &R::session_id),
                             decode::field("requestId", &R::request_id));
  }
};

// sdkRead's input: a record of its own that refusals name "ReadInput" all the same.
struct SdkReadInput {
  std::string session_id;
  // Signed and optional, so absence can be told from 0, and a negative number is not refused by
  // the type itself.
  std::optional<int64_t> limit;
  static constexpr auto json_record() {
    using R = SdkReadInput;
    return decode::record<R>("ReadInput", decode::field("sessionId", &R::session_id),
                             decode::field("limit", &R::limit));
  }
};

// One element of ReplaceFunctionCalls, pairing a call id with the JSON that is to replace it.
struct Mutation {
  std::string call_id;
  json::Value replacement;
  static constexpr auto json_record() {
    using R = Mutation;
    return decode::record<R>("Mutation", decode::field("callId", &R::call_id),
                             decode::field("replacement", &R::replacement));
  }
};

// A tagged union whose type key sits beside the fields, as in {"type":"append_items","items":[]}.
// It appears inside WriteAction's Transaction and is decoded in the same pass.
struct HistoryTransaction {
  struct AppendItems {
    std::vector<json::Value> items;
    static constexpr auto json_record() {
      return decode::struct_variant<AppendItems>("HistoryTransaction::AppendItems",
                                                 decode::field("items", &AppendItems::items));
    }
  };
  struct ReplaceSuffix {
    // Both lists are required, so a caller states the suffix it expects as well as the new one,
    // even if either is empty.
    std::vector<json::Value> expected_suffix;
    std::vector<json::Value> replacement;
    static constexpr auto json_record() {
      return decode::struct_variant<ReplaceSuffix>("HistoryTransaction::ReplaceSuffix",
                                                   decode::field("expectedSuffix", &ReplaceSuffix::expected_suffix),
                                                   decode::field("replacement", &ReplaceSuffix::replacement));
    }
  };
  std::variant<AppendItems, ReplaceSuffix> value;
  // The tags pair with the variant's alternatives by position, so the two must be reordered
  // together. These tags use underscores, while the field names inside, such as expectedSuffix,
  // are camelCase.
  static constexpr std::string_view kTypes[] = {"append_items", "replace_suffix"};
  static constexpr auto json_union() {
    return decode::internally_tagged<HistoryTransaction>("HistoryTransaction", "type", kTypes);
  }
};

// The write operations of SdkWrite, told apart by a type key beside their fields. Pop,
// ReplaceFunctionCalls and Transaction can also carry the items the caller expects to find.
struct WriteAction {
  struct Append {
    std::vector<json::Value> items;
    static constexpr auto json_record() {
      return decode::struct_variant<Append>("WriteAction::Append", decode::field("items", &Append::items));
    }
  };
  struct ReplaceAll {
    std::vector<json::Value> items;
    static constexpr auto json_record() {
      return decode::struct_variant<ReplaceAll>("WriteAction::ReplaceAll", decode::field("items", &ReplaceAll::items));
    }
  };
  struct Pop {
    json::Value expected_item;
    static constexpr auto json_record() {
      return decode::struct_variant<Pop>("WriteAction::Pop", decode::field("expectedItem", &Pop::expected_item));
    }
  };
  // Has no fields and therefore no record of its own: the type key says it all, as with
  // RollbackPending.
  struct Clear {};
  struct ReplaceFunctionCalls {
    std::vector<Mutation> mutations;
    std::vector<json::Value> expected_items;
    static constexpr auto json_record() {
      using R = ReplaceFunctionCalls;
      return decode::struct_variant<R>("WriteAction::ReplaceFunctionCalls", decode::field("mutations", &R::mutations),
                                       decode::field("expectedItems", &R::expected_items));
    }
  };
  // Wraps a history change with an operation id, and both levels have their own type key:
  // {"type":"transaction","operationId":"op1","transaction":{"type":"append_items","items":[]}}.
  struct Transaction {
    std::string operation_id;
    HistoryTransaction transaction;
    // Optional here, while ReplaceFunctionCalls requires its list of the same name.
    std::optional<std::vector<json::Value>> expected_items;
    static constexpr auto json_record() {
      using R = Transaction;
      return decode::struct_variant<R>("WriteAction::Transaction", decode::field("operationId", &R::operation_id),
                                       decode::field("transaction", &R::transaction),
                                       decode::field("expectedItems", &R::expected_items));
    }
  };
  struct RollbackPending {};
  // The order must follow kTypes below. Swapping two alternatives here alone would decode one kind
  // of write as another, and Append and ReplaceAll have the same fields, so nothing would refuse
  // the mix-up.
  std::variant<Append, ReplaceAll, Pop, Clear, ReplaceFunctionCalls, Transaction, RollbackPending> value;
  static constexpr std::string_view kTypes[] = {"append",  "replaceAll",  "pop",           "clear",
                                                "replaceFunctionCalls", "transaction", "rollbackPending"};
  static constexpr auto json_union() { return decode::internally_tagged<WriteAction>("WriteAction", "type", kTypes); }
};

// The action is a union nested in a plain record, so its type key lies inside the action member
// and not beside sessionId.
struct WriteInput {
  std::string session_id;
  std::optional<std::string> request_id;
  WriteAction action;
  static constexpr auto json_record() {
    using R = WriteInput;
    return decode::record<R>("WriteInput", decode::field("sessionId", &R::session_id),
                             decode::field("requestId", &R::request_id), decode::field("action", &R::action));
  }
};

struct ForkSourceInput {
  std::string session_id;
  std::string turn_id;
  static constexpr auto json_record() {
    using R = ForkSourceInput;
    return decode::record<R>("ForkSourceInput", decode::field("sessionId", &R::session_id),
                             decode::field("turnId", &R::turn_id));
  }
};

// Repeats the session and turn of ForkSourceInput and adds what the new session needs, together
// with the hash of the source that the caller saw.
struct ForkInput {
  std::string session_id;
  std::string turn_id;
  std::string title;
  std::vector<json::Value> history;
  // Required, so a fork cannot be asked for without saying which state of the source it was made
  // from.
  std::string expected_source_hash;
  int64_t now = 0;
  static constexpr auto json_record() {
    using R = ForkInput;
    return decode::record<R>("ForkInput", decode::field("sessionId", &R::session_id),
                             decode::field("turnId", &R::turn_id), decode::field("title", &R::title),
                             decode::field("history", &R::history),
                             decode::field("expectedSourceHash", &R::expected_source_hash),
                             decode::field("now", &R::now));
  }
};

struct List {};
struct HealthInspect {};

// The operations by index; the variant below holds their records in the same order (three
// records serve two operations each, so the index, not the type, names the operation).
enum class Op : uint8_t {
  // The values run from 0 without gaps and serve as indexes. Update is 6, so the seventh
  // alternative of Action must be UpdateInput and the seventh name in kOperations must be its
  // name. A new operation goes into the same place in all three lists.
  Create, List, Digests, Read, RecoverRead, MemoryRead, Update, BindTab, DeleteMany, ComposerSave,
  ComposerDelete, ContinuationRead, TurnBegin, PausedTurnsRead, TurnClosePaused, TurnCheckpoint, TurnPause,
  TurnResume, TurnFinish, RunCheckpointRead, RunRelease, SdkRead, SdkWrite, ForkSourceRead, ForkPublish,
  HealthInspect,
};

// The family's operation names: one list, kept where requests are read.
inline constexpr const auto& kOperations = request::kSessionOperations;

// One decoded request. The index of the variant is the single source for the operation, its name
// and its record, so no separate tag can drift from the value held.
struct Action {
  // DigestsInput stands at 2 and 8, and SessionInput at 5 and 20. Looking up a record by type
  // would not compile for these two, which is why input() goes by index.
  std::variant<CreateInput, List, DigestsInput, ReadInput, RecoverReadInput, SessionInput, UpdateInput, BindInput,
               DigestsInput, ComposerSaveInput, TimedSessionInput, ContinuationInput, BeginInput, PausedReadInput,
               ClosePausedInput, CheckpointInput, PauseInput, ResumeInput, FinishInput, RunInput, SessionInput,
               SdkReadInput, WriteInput, ForkSourceInput, ForkInput, HealthInspect>
      value;
  static constexpr auto json_union() {
    // Adjacent tagging keeps the operation's name and its record under separate keys, unlike the
    // two unions above, where the tag sits among the fields.
    return decode::adjacently_tagged<Action>("Action", kOperations).with_empty_object_unit_tag();
  }

  // Holds as long as Op and the variant list their operations in the same order. The cast does not
  // check this.
  Op op() const noexcept { return static_cast<Op>(value.index()); }
  std::string_view name() const noexcept { return kOperations[value.index()]; }
  // Callers name the operation and not the type: input<Op::DeleteMany>() gives the DigestsInput at
  // index 8. The reference lives as long as the Action does.
  template <Op O>
  const auto& input() const {
    // Throws std::bad_variant_access if the request holds another operation, so test op() first.
    // With DigestsInput, asking for Digests on a DeleteMany request throws too, although the type
    // is the same.
    return std::get<static_cast<size_t>(O)>(value);
  }
};

// Reads the value of `command.action` of a session command.
decode::DecodeResult<Action> deserialize_session_action(const json::Value& action);
// Registers the reader with the request decoder.
void register_decoder();

}  // namespace data::agent_session
