// Undo and redo of changes to the writer's own notes and folders. Every change answers with
// a receipt: the paths it acted on and the state of the folders it touched (their entries and
// order texts) before and after. A replay checks that the folders are exactly on the receipt's
// one side before it moves them to the other. Notes are never deleted here: removals leave as a
// trash plan that the host carries out with the system trash and then reports back with
// finishTrash, which completes the change or writes the trashed notes back. Every outcome
// is answered as a value.
#pragma once

#include <any>
#include <functional>
#include <string>

#include "base/data_error.h"
#include "decode/decode.h"
#include "json/value.h"
#include "request/source_action.h"
#include "session/source_operation.h"

namespace data::custom_history {

decode::DecodeResult<std::any> decode_custom_history_input(size_t index, const json::Value* input);

// The operation as this module serves it: its plan rules, input decoder and handlers.
extern const source::SourceOperation kSourceOperation;

}  // namespace data::custom_history
