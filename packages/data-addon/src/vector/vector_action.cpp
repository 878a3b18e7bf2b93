// Decodes the vector family's action whole (its one-member object form named too), registers
// the decoder, and cuts a request's vector payload into the records it declares.
#include "vector/vector_action.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "decode/stream.h"
#include "request/family_action.h"
#include "vector_store/thread_pool.h"

namespace data::vector {
namespace {

constexpr size_t kMaxPayloadRecords = 10000;

// Cuts the payload into the records, each taking as many values as it declares: with `views`,
// one view of the payload per record, else a copy in each record.
bool attach_to_records(std::vector<vector_store::VectorRecord>& records, std::span<const float> payload,
                       std::vector<std::span<const float>>* views = nullptr) {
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
  if (views) {
    views->resize(records.size());
    for (size_t i = 0; i < records.size(); ++i) (*views)[i] = payload.subspan(starts[i], records[i].embedding_dim);
    return true;
  }
  // The copies in pieces across the search pool: a bulk upsert's payload is tens of megabytes.
  vector_store::pool::parallel_pieces(records.size(), 256, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i)
      records[i].vector.assign(payload.begin() + starts[i], payload.begin() + starts[i] + records[i].embedding_dim);
  });
  return true;
}

// Where the records of an upsert lie in the request text: the array of "chunks" in the input
// of an "upsertChunks" action of the "vector" command, read in their plain form. Members
// around it are only stepped over (their checks are the full decoding's). None at anything
// else, a repeated member on the way among them.
struct PlainRecords {
  size_t begin = 0;
  size_t end = 0;
  std::vector<vector_store::VectorRecord> records;
};

// Steps into the object at the reader and calls `member(key)` for each member with the reader
// at its value; `member` reads the value and answers false to give up.
template <class Member>
bool each_member(json::Reader& reader, Member&& member) {
  if (reader.peek_non_ws() != '{' || !reader.enter()) return false;
  bool first = true;
  std::string key;
  std::vector<std::string> keys;
  for (;;) {
    auto more = reader.next_key(first, key);
    if (!more) return false;
    if (!*more) break;
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) return false;
    keys.push_back(key);
    if (!reader.parse_colon() || !member(std::string_view(key))) return false;
  }
  reader.leave();
  return static_cast<bool>(reader.end_object());
}

// The extents of the elements of the array that opens at `text[open]` (each from after the
// bracket or comma before it up to the comma or bracket after it), and the offset past its
// closing bracket; none when the array is not closed or nests deeper than its records do.
// Only strings and brackets are told apart here: the elements' own reading checks the rest.
struct ElementExtents {
  std::vector<std::pair<size_t, size_t>> elements;
  size_t end = 0;
};

std::optional<ElementExtents> element_extents(std::string_view text, size_t open) {
  constexpr int kMaxNesting = 16;
  // The bytes this looks at; every other byte is stepped over.
  enum : uint8_t { kOther, kQuote, kOpen, kClose, kComma };
  static constexpr auto kKind = [] {
    std::array<uint8_t, 256> kind{};
    kind[static_cast<uint8_t>('"')] = kQuote;
    kind[static_cast<uint8_t>('[')] = kind[static_cast<uint8_t>('{')] = kOpen;
    kind[static_cast<uint8_t>(']')] = kind[static_cast<uint8_t>('}')] = kClose;
    kind[static_cast<uint8_t>(',')] = kComma;
    return kind;
  }();
  ElementExtents out;
  int depth = 0;
  size_t from = open + 1;
  const char* const data = text.data();
  const size_t size = text.size();
  for (size_t at = open; at < size; ++at) {
    switch (kKind[static_cast<uint8_t>(data[at])]) {
      case kOther:
        break;
      case kQuote:
        // To the closing quote: the first one after an even run of backslashes.
        for (;;) {
          const void* quote = std::memchr(data + at + 1, '"', size - at - 1);
          if (!quote) return std::nullopt;
          at = static_cast<size_t>(static_cast<const char*>(quote) - data);
          size_t slashes = 0;
          while (data[at - 1 - slashes] == '\\') ++slashes;
          if (slashes % 2 == 0) break;
        }
        break;
      case kOpen:
        if (++depth > kMaxNesting) return std::nullopt;
        break;
      case kClose:
        if (--depth == 0) {
          out.elements.emplace_back(from, at);
          out.end = at + 1;
          return out;
        }
        break;
      case kComma:
        if (depth == 1) {
          out.elements.emplace_back(from, at);
          from = at + 1;
        }
        break;
    }
  }
  return std::nullopt;
}

// The records of the array at the reader, read in pieces across the search pool once the array
// is long enough: each record is read from its own extent as the reader would read it there, and
// the reader then steps past the array. False, with the reader unmoved, when the array is short
// or any record is not read so (the caller then reads the array in order, as before): a bulk
// upsert's thousands of records took a fifth of its time read one after the other.
bool read_records_in_pieces(json::Reader& reader, std::string_view text,
                            std::vector<vector_store::VectorRecord>& out) {
  constexpr size_t kLeastRecords = 256;
  constexpr size_t kPiece = 128;
  if (reader.peek_non_ws() != '[') return false;
  const size_t open = reader.offset();
  auto extents = element_extents(text, open);
  if (!extents || extents->elements.size() < kLeastRecords) return false;
  std::vector<vector_store::VectorRecord> records(extents->elements.size());
  std::atomic<bool> refused{false};
  vector_store::pool::parallel_pieces(records.size(), kPiece, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end && !refused.load(std::memory_order_relaxed); ++i) {
      const auto [from, to] = extents->elements[i];
      json::Reader element(text.substr(from, to - from));
      if (!decode::read_plain(element, records[i]) || !element.end()) refused.store(true, std::memory_order_relaxed);
    }
  });
  if (refused.load()) return false;
  for (size_t at = open; at < extents->end; ++at) reader.eat();
  out = std::move(records);
  return true;
}

bool read_name(json::Reader& reader, std::string_view expected) {
  std::string name;
  return decode::read_plain(reader, name) && name == expected;
}

std::optional<PlainRecords> find_plain_records(std::string_view text) {
  json::Reader reader(text);
  std::optional<PlainRecords> found;
  auto skip = [&] { return static_cast<bool>(reader.skip_value()); };
  auto input = [&](std::string_view key) {
    if (key != "chunks") return skip();
    found.emplace();
    found->begin = (reader.peek_non_ws(), reader.offset());
    if (!read_records_in_pieces(reader, text, found->records) && !decode::read_plain(reader, found->records))
      return false;
    found->end = reader.offset();
    return true;
  };
  auto action = [&](std::string_view key) {
    if (key == "operation") return read_name(reader, "upsertChunks");
    if (key == "input") return each_member(reader, input);
    return skip();
  };
  auto command = [&](std::string_view key) {
    if (key == "operation") return read_name(reader, "vector");
    if (key == "action") return each_member(reader, action);
    return skip();
  };
  const bool read = each_member(reader, [&](std::string_view key) {
    if (key == "command") return each_member(reader, command);
    return key == "scope" && skip();
  });
  if (!read || !reader.end()) return std::nullopt;
  return found;
}

}  // namespace

std::optional<request::Request> read_upsert_request(std::string_view text) {
  // Most requests are no upsert: they are told apart before any reading.
  constexpr std::string_view kOperation = "\"upsertChunks\"";
  if (!memmem(text.data(), text.size(), kOperation.data(), kOperation.size())) return std::nullopt;
  std::optional<PlainRecords> plain = find_plain_records(text);
  if (!plain) return std::nullopt;
  // The request without its records decodes as the whole does, except for the records.
  std::string rest;
  rest.reserve(text.size() - (plain->end - plain->begin) + 2);
  rest.append(text.substr(0, plain->begin)).append("[]").append(text.substr(plain->end));
  auto request = request::decode_request(rest);
  if (!request) return std::nullopt;
  request::FamilyAction* family = request->command.action();
  Action* decoded = family ? vector_action_of(*family) : nullptr;
  auto* upsert = decoded ? std::get_if<UpsertInput>(&decoded->value) : nullptr;
  if (!upsert || !upsert->chunks.empty()) return std::nullopt;
  upsert->chunks = std::move(plain->records);
  return std::move(*request);
}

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
    fits = attach_to_records(upsert->chunks, payload, &upsert->payload_vectors);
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
