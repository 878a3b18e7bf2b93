// Decodes the vector family's action whole (its one-member object form named too), registers
// the decoder, and cuts a request's vector payload into the records it declares.
#include "vector/vector_action.h"

#include "request/family_action.h"
#include "vector_store/thread_pool.h"

namespace data::vector {
namespace {

constexpr size_t kMaxPayloadRecords = 10000;

// Cuts the payload into the records, each taking as many values as it declares.
bool attach_to_records(std::vector<vector_store::VectorRecord>& records, std::span<const float> payload) {
  if (records.size() > kMaxPayloadRecords) return false;
  uint64_t total = 0;
  for (const auto& record : records) {
    if (record.embedding_dim < 1 || record.embedding_dim > vector_store::kMaxDim || !record.vector.empty()) {
      return false;
    }
    total += record.embedding_dim;
  }
  if (total != payload.size()) return false;
  std::vector<size_t> starts(records.size());
  for (size_t i = 1; i < records.size(); ++i) starts[i] = starts[i - 1] + records[i - 1].embedding_dim;
  // The copies in pieces across the search pool: a bulk upsert's payload is tens of megabytes.
  vector_store::pool::parallel_pieces(records.size(), 256, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i)
      records[i].vector.assign(payload.begin() + starts[i], payload.begin() + starts[i] + records[i].embedding_dim);
  });
  return true;
}

}  // namespace

bool is_reference_window_operation(std::string_view operation) {
  return operation == "commitReferenceWindows" || operation == "finalizeReferenceWindows" ||
         operation == "inspectReferenceWindows" || operation == "planReferenceWindows";
}

// The decoded action with its framing form written here, so that the one-member object form
// whose value is {} (which the shared framing check refuses) names its operation too.
decode::DecodeResult<std::any> decode_vector_action(const json::Value& value) {
  auto decoded = decode::from_value<Action>(value);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  json::Object generic;
  generic.insert("operation", json::Value(std::string(Action::kNames[decoded->value.index()])));
  const json::Value* input = nullptr;
  if (const json::Array* positional = value.as_array(); positional && positional->size() > 1) {
    input = &(*positional)[1];
  } else if (value.as_object()) {
    input = value.get("input");
  }
  // An upsert's input is its records, all of them decoded above and read from there only (the
  // generic input stands in for a family that has no decoder): a copy of thousands of records
  // took a tenth of a bulk insert's time. It names the operation alone, as a decoder that names
  // its operations leaves it.
  const bool records = std::holds_alternative<UpsertInput>(decoded->value);
  generic.insert("input", input && !records ? decode::collapse_repeated(*input) : json::Value());
  return std::any(request::DecodedAction{std::any(std::move(*decoded)), json::Value(std::move(generic))});
}

void register_decoder() {
  request::register_action_decoder(request::Family::Vector, &decode_vector_action, Action::kNames);
}

Action* vector_action_of(request::FamilyAction& action) { return action.get<Action>(); }
const Action* vector_action_of(const request::FamilyAction& action) { return action.get<Action>(); }

Result<void> attach_vectors(request::FamilyAction& family_action, const request::DataScope::Vectors& scope,
                            std::span<const float> payload) {
  Action* action = vector_action_of(family_action);
  bool fits = false;
  if (action == nullptr) {
    fits = false;
  } else if (auto* upsert = std::get_if<UpsertInput>(&action->value)) {
    fits = attach_to_records(upsert->chunks, payload);
  } else if (auto* commit = std::get_if<ReferenceWindowsCommitInput>(&action->value)) {
    fits = commit->mutation.upsert && attach_to_records(commit->mutation.upsert->chunks, payload);
  } else if (auto* search = std::get_if<SearchInput>(&action->value)) {
    std::optional<uint64_t> expected = search->embedding_dim;
    if (!expected && scope.embedding) expected = scope.embedding->dim;
    fits = search->vector.empty() && expected && *expected == payload.size() && payload.size() >= 1 &&
           payload.size() <= vector_store::kMaxDim;
    if (fits) search->payload_vector.emplace(payload.begin(), payload.end());
  }
  if (!fits) return fail(invalid_request_data_error());
  return {};
}

}  // namespace data::vector
