// The table of source operations: one descriptor per operation, each filled by the module
// that serves it (or by the routing, for the few it serves itself). The rule table, the
// input decoders and the route slots are all read from this list, so an operation is added
// by its owner and one line here; an operation with no descriptor, or two, is a start-up
// fault.
#pragma once

#include <array>
#include <span>

#include "routing/router.h"
#include "session/source_operation.h"

namespace data::source {

std::span<const SourceOperation* const> source_operations();

// The descriptors by operation. A list without one for some operation, or with two, is a
// fault of the build: the first time the table is made, the process stops naming the
// operation ("fablewick: source operation <name> has no rule set" or "... has more than one
// rule set").
using OperationTable = std::array<const SourceOperation*, kOperationCount>;
OperationTable operation_table_of(std::span<const SourceOperation* const> operations);

// The descriptor of one operation. Aborts, naming the operation, when the list does not hold
// exactly one descriptor for every operation.
const SourceOperation& source_operation(Operation operation);

// Registers the record codec of every operation whose input is a record (part of
// install_owner_decoders; the decoding tests that keep second-level inputs buffered run it
// alone).
void install_record_codecs();
// Registers one operation's second-level input decoder when it belongs to `step`.
void install_operation_decoders(const SourceOperation& operation, SourceOperation::DecoderStep step);

// Registers the decoders that come with the handlers, then puts the operation's handlers into
// its route slots: a handler the descriptor does not give leaves its slot as it is; one it
// gives fills the slot when it is empty, or always when the owner asks to put its own back.
void install_operation_handlers(const SourceOperation& operation, SourceHandlers& handlers);

}  // namespace data::source
