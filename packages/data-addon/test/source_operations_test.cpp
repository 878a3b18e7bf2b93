// The list of source operation descriptors and its one installer: installing the source
// family again keeps a handler or decoder put in place since (where the owner only fills what
// is empty) or puts the owner's own back (where the owner asks for that), slot by slot.
#include <gtest/gtest.h>

#include <any>
#include <span>
#include <string>
#include <vector>

#include "request/request.h"
#include "request/source_action.h"
#include "routing/router.h"
#include "routing/source_operations.h"

namespace data::source {
namespace {

// These three match the handler shapes of the three routes. The tests compare their addresses and
// never call them, so the returned value plays no part.
Result<json::Value> replaced_plain(const SourceAction&) { return json::Value("replaced"); }
Result<json::Value> replaced_without_store(const std::string&, const SourceAction&) {
  return json::Value("replaced");
}
Result<json::Value> replaced_with_store(ProjectContext&, const SourceAction&) { return json::Value("replaced"); }
// Registered by address and recognised by address; the empty value it would return is never looked
// at.
decode::DecodeResult<std::any> replaced_decoder(size_t, const json::Value*) { return std::any(); }

// Tells whether a slot holds exactly this function. Pointer is deduced from the argument, so it
// must be the same function pointer type that was assigned to the slot.
template <class Pointer, class Slot>
bool holds(const Slot& slot, Pointer pointer) {
  // The target is null when the slot is empty or stores a callable of another type, so both count
  // as not held instead of being dereferenced.
  const Pointer* held = slot.template target<Pointer>();
  return held != nullptr && *held == pointer;
}

class SourceOperations : public ::testing::Test {
 protected:
  // Handlers and decoders live outside the fixture and outlast a test. Without this reset, a
  // replacement that installing keeps, such as the one for Custom, would still be in its slot when
  // the next test installs.
  void TearDown() override {
    source_handlers() = SourceHandlers{};
    for (size_t i = 0; i < kOperationCount; ++i) register_nested_input_decoder(static_cast<Operation>(i), nullptr);
    request::register_action_decoder(request::Family::Source, nullptr);
  }
};

TEST_F(SourceOperations, InstallingAgainKeepsOrPutsBackWhatWasReplaced) {
  enum class Route { Plain, WithoutStore, WithStore };
  struct Case {
    Operation operation;
    Route route;
    // True where the second install must overwrite the replacement, false where it must leave it
    // alone.
    bool put_back;
  };
  const Case cases[] = {
      {Operation::Custom, Route::WithoutStore, false},
      {Operation::Audio, Route::Plain, false},
      {Operation::Documents, Route::WithStore, false},
      {Operation::Format, Route::Plain, false},
      {Operation::ReferenceWork, Route::WithoutStore, true},
      {Operation::FileMutation, Route::WithoutStore, true},
      {Operation::Scanner, Route::WithStore, true},
      {Operation::ReferenceIdentities, Route::WithStore, true},
      {Operation::OutlineStructure, Route::Plain, true},
      {Operation::Organization, Route::WithStore, true},
  };
  // The first install fills the slots, so the assignments below replace what an owner put there
  // and do not merely fill empty slots.
  install_source_family();
  // Held by reference, so the checks after the second install read the live slots and not a copy
  // taken before it.
  SourceHandlers& slots = source_handlers();
  for (const Case& c : cases) {
    // The operation's numeric value is its index in each of the three slot arrays; the route picks
    // the array.
    const size_t at = static_cast<size_t>(c.operation);
    switch (c.route) {
      case Route::Plain: slots.plain[at] = &replaced_plain; break;
      case Route::WithoutStore: slots.without_store[at] = &replaced_without_store; break;
      case Route::WithStore: slots.with_store[at] = &replaced_with_store; break;
    }
  }
  install_source_family();
  for (const Case& c : cases) {
    const size_t at = static_cast<size_t>(c.operation);
    bool kept = false;
    switch (c.route) {
      case Route::Plain: kept = holds(slots.plain[at], &replaced_plain); break;
      case Route::WithoutStore: kept = holds(slots.without_store[at], &replaced_without_store); break;
      case Route::WithStore: kept = holds(slots.with_store[at], &replaced_with_store); break;
    }
    // For Custom, put_back is false, so the replacement must still be held; for Scanner it is
    // true, so the replacement must be gone.
    EXPECT_EQ(kept, !c.put_back) << operation_name(c.operation);
  }
}

TEST_F(SourceOperations, InstallingAgainKeepsOrPutsBackAReplacedDecoder) {
  struct Case {
    Operation operation;
    bool put_back;
  };
  const Case cases[] = {
      {Operation::Custom, false},   {Operation::Manifest, false},      {Operation::Plotline, false},
      {Operation::Worldview, true}, {Operation::Scanner, true},        {Operation::Organization, true},
      {Operation::OutlineStructure, true},
  };
  install_source_family();
  // Every listed operation gets the same replacement, so one address tells kept from put back in
  // all cases.
  for (const Case& c : cases) register_nested_input_decoder(c.operation, &replaced_decoder);
  install_source_family();
  for (const Case& c : cases) {
    EXPECT_EQ(registered_nested_input_decoder(c.operation) == &replaced_decoder, !c.put_back)
        << operation_name(c.operation);
    // The check above would also pass for a put-back case if the decoder had merely been cleared.
    // This one requires the descriptor's own decoder there, and for a kept case requires that it
    // is not.
    EXPECT_EQ(registered_nested_input_decoder(c.operation) == source_operation(c.operation).decoder, c.put_back)
        << operation_name(c.operation);
  }
}

// The table of descriptors holds exactly one per operation; a list with one left out or one
// given twice stops the start-up, naming the operation.
TEST(SourceOperationTable, AListWithAnOperationMissingOrTwiceStopsTheStartUp) {
  const std::span<const SourceOperation* const> listed = source_operations();
  const OperationTable table = operation_table_of(listed);
  // The table is indexed by operation value: whatever the order of the list, entry i must be the
  // descriptor of operation i.
  for (size_t i = 0; i < kOperationCount; ++i) EXPECT_EQ(table[i]->operation(), static_cast<Operation>(i));

  // In this style the death test's child process starts the test program afresh and runs this test
  // again up to the dying statement, so everything before that statement must be repeatable.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    Operation operation;
    bool twice;  // else left out
    // Matched as a regular expression against what the dying process writes to standard error; the
    // process must also end with a failure.
    std::string fault;
  };
  const Case cases[] = {
      {Operation::ReadBeatDescription, false, "source operation readBeatDescription has no rule set"},
      {Operation::Audio, false, "source operation audio has no rule set"},
      {Operation::Format, true, "source operation format has more than one rule set"},
      {Operation::ReadDocumentSource, true, "source operation readDocumentSource has more than one rule set"},
  };
  for (const Case& c : cases) {
    // With n descriptors listed, a left-out case yields n - 1 entries and a doubled case n + 1,
    // the repeated one standing last.
    std::vector<const SourceOperation*> list;
    for (const SourceOperation* operation : listed)
      if (c.twice || operation->operation() != c.operation) list.push_back(operation);
    if (c.twice) list.push_back(&source_operation(c.operation));
    EXPECT_DEATH(operation_table_of(list), c.fault) << operation_name(c.operation);
  }
}

// An operation's input is a second-level action or a record read by its codec: a descriptor
// of a record operation without its codec, or a second-level operation given one too, stops
// the start-up, as does a codec with a part missing.
TEST(SourceOperationTable, EachInputIsASecondLevelActionOrARecordWithItsCodec) {
  // GoogleTest restores its flags after each test, so the style set in the test above does not
  // carry over to this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Only decode is given, taken from a real codec; the other members keep their defaults, which
  // makes this the codec with a part missing.
  const RecordCodec kHalfCodec{.decode = source_operation(Operation::ReadDocument).record->decode};
  struct Case {
    Operation operation;
    const RecordCodec* record;
    std::string fault;
  };
  const Case cases[] = {
      {Operation::DocumentEdit, nullptr, "source operation documentEdit has no input"},
      {Operation::ReadBeatDescription, nullptr, "source operation readBeatDescription has no input"},
      {Operation::Format, source_operation(Operation::ReadDocument).record, "source operation format has two inputs"},
      {Operation::Scanner, source_operation(Operation::ReadDocument).record, "source operation scanner has two inputs"},
      {Operation::ReadDocument, &kHalfCodec, "source operation readDocument has a record codec with a part missing"},
  };
  for (const Case& c : cases) {
    // Changes a copy, so the shared descriptor stays intact for later cases and for the round
    // trips below. The list stores the copy's address, so the copy must live until the death check
    // is done.
    SourceOperation changed = source_operation(c.operation);
    changed.record = c.record;
    std::vector<const SourceOperation*> list;
    // The changed descriptor takes the place of the original. Each operation still occurs once, so
    // the stop comes from the input rule and not from a missing or doubled entry.
    for (const SourceOperation* operation : source_operations())
      list.push_back(operation->operation() == c.operation ? &changed : operation);
    EXPECT_DEATH(operation_table_of(list), c.fault) << operation_name(c.operation);
  }
  // Every record operation's codec reads back what it writes of a decoded input.
  install_record_codecs();
  const std::pair<Operation, std::string_view> records[] = {
      {Operation::DocumentEdit,
       R"({"target":{"section":"chapters","documentId":"d"},"edits":[{"newText":"b","oldText":"a"}],"maxCodeUnits":1,"savedBodyMaxCodeUnits":1,"locale":"en"})"},
      {Operation::HasClearableSectionContent, R"({"section":{"audio":null}})"},
      {Operation::DocumentPaths, R"({"describe":[["folder","chapters","a"]]})"},
      {Operation::ReadDocument, R"(["a.md","chapters"])"},
      {Operation::ReadDocumentSource, R"(["a.md","chapters"])"},
      {Operation::ReadReferenceDocument, R"(["w/1.md"])"},
      {Operation::ResolveReferenceWork, R"({"fileName":"w/1.md"})"},
      {Operation::ReadBeatDescription, R"(["b"])"},
      {Operation::DocumentInspect, R"([["x"],[{"id":null},"hash"]])"},
  };
  // Guards the sample list itself: a new operation with a record input fails here until a sample
  // is added, instead of going untested.
  for (size_t i = 0; i < kOperationCount; ++i) {
    const auto op = static_cast<Operation>(i);
    if (source_operation(op).record == nullptr) continue;
    bool listed = false;
    for (const auto& record : records) listed = listed || record.first == op;
    EXPECT_TRUE(listed) << operation_name(op) << " has a record input with no sample above";
  }
  for (const auto& [operation, text] : records) {
    const RecordCodec& codec = *source_operation(operation).record;
    auto input = json::parse(text, json::ReadOptions{json::DuplicateKeys::KeepAll});
    ASSERT_TRUE(input.has_value()) << text;
    auto first = codec.decode(*input);
    // Stops the test at a failed decode, because the next step dereferences the result.
    ASSERT_TRUE(first.has_value()) << operation_name(operation) << ": " << first.error().message;
    const json::Value written = codec.encode(*first);
    auto second = codec.decode(written);
    ASSERT_TRUE(second.has_value()) << operation_name(operation) << ": " << written.dump();
    // Compares the second writing with the first, not with the sample text, so a codec may spell a
    // value differently from the sample as long as its own output reads back to the same output.
    EXPECT_EQ(codec.encode(*second).dump(), written.dump()) << operation_name(operation);
    EXPECT_TRUE(codec.sample().has_value()) << operation_name(operation);
  }
}

}  // namespace
}  // namespace data::source
