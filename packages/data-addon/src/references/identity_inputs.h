// The input records of the referenceIdentities action and of each element of its `edits`
// list, read while the request is read so a malformed input fails the whole request before
// anything is touched. Kinds only: every check of content belongs to the operations.
#pragma once

#include <any>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "decode/decode.h"
#include "json/value.h"

namespace data::reference_identities {

// The fields of a create or an update edit.
#define FABLEWICK_EDIT_FIELDS(R, NAME)                                                                      \
  std::string identity_id;                                                                                   \
  std::string identity_type;                                                                                 \
  std::string identity;                                                                                      \
  std::vector<std::string> aliases;                                                                          \
  std::optional<std::string> parent_id;                                                                      \
  static constexpr auto json_record() {                                                                      \
    return decode::struct_variant<R>(NAME, decode::field("identityId", &R::identity_id),                    \
                                     decode::field("identityType", &R::identity_type),                      \
                                     decode::field("identity", &R::identity), decode::field("aliases", &R::aliases), \
                                     decode::field("parentId", &R::parent_id))                              \
        .objects_only();                                                                                     \
  }

// The caller supplies the identity's id here, unlike in the Create action. It must have the
// identity id form and be new to the artifact, or the engine refuses the edit.
struct EditCreate {
  FABLEWICK_EDIT_FIELDS(EditCreate, "Edit::Create")
};
// Has the same fields as EditCreate but is a type of its own, because the engine picks the
// operation by type. All fields replace the stored ones, so the full alias list must be sent, and
// an empty parent_id removes the parent.
struct EditUpdate {
  FABLEWICK_EDIT_FIELDS(EditUpdate, "Edit::Update")
};
#undef FABLEWICK_EDIT_FIELDS

// `identity_id` survives and `merged_ids` disappear into it. The list must be non-empty, without
// repeats and without the survivor. Its order counts: when two merged identities spell an alias
// differently, the one listed first wins.
struct EditMerge {
  std::string identity_id;
  std::vector<std::string> merged_ids;
  static constexpr auto json_record() {
    using R = EditMerge;
    return decode::struct_variant<R>("Edit::Merge", decode::field("identityId", &R::identity_id),
                                     decode::field("mergedIds", &R::merged_ids))
        .objects_only();
  }
};

// Stands in the same order as the alternatives of Edit::value. Keep the two in step when adding a
// kind, as nothing else in these declarations pairs a name with its type.
inline constexpr std::string_view kEditNames[] = {"create", "update", "merge"};
// Holds exactly one of the three kinds. A new alternative also needs its own branch in
// apply_identity_edits, where whatever is neither a create nor an update is passed to merge.
struct Edit {
  std::variant<EditCreate, EditUpdate, EditMerge> value;
  static constexpr auto json_union() {
    return decode::adjacently_tagged<Edit>("Edit", kEditNames).with_empty_object_unit_tag();
  }
};

// Position 0. The input records follow the case numbers of decode_reference_identities_input, from
// here to Edits at 11, so moving or inserting one means renumbering there.
struct Read {
  std::string source_work_id;
  static constexpr auto json_record() {
    // Pairs the JSON key with the member it fills. A member added to a record without such an
    // entry is not read from the request.
    return decode::struct_variant<Read>("Action::Read", decode::field("sourceWorkId", &Read::source_work_id))
        .objects_only();
  }
};
// Unlike in Read, the work id is optional, so the operation has to cope with a request that names
// no work.
struct List {
  std::optional<std::string> source_work_id;
  static constexpr auto json_record() {
    return decode::struct_variant<List>("Action::List", decode::field("sourceWorkId", &List::source_work_id))
        .objects_only();
  }
};
struct Snapshot {
  std::string source_work_id;
  static constexpr auto json_record() {
    return decode::struct_variant<Snapshot>("Action::Snapshot",
                                            decode::field("sourceWorkId", &Snapshot::source_work_id))
        .objects_only();
  }
};
// The optional around the list keeps two requests apart: no list at all, and a list that is
// present but empty.
struct Summaries {
  std::optional<std::vector<std::string>> source_work_ids;
  static constexpr auto json_record() {
    return decode::struct_variant<Summaries>("Action::Summaries",
                                             decode::field("sourceWorkIds", &Summaries::source_work_ids))
        .objects_only();
  }
};
// Carries no identity id, so the operation has to obtain one elsewhere. `expected_content_hash` is
// only carried along here; decoding compares it with nothing, and when empty the request states no
// expectation.
struct Create {
  std::string source_work_id;
  std::string identity_type;
  std::string identity;
  std::vector<std::string> aliases;
  std::optional<std::string> parent_id;
  std::optional<std::string> expected_content_hash;
  static constexpr auto json_record() {
    using R = Create;
    return decode::struct_variant<R>("Action::Create", decode::field("sourceWorkId", &R::source_work_id),
                                     decode::field("identityType", &R::identity_type),
                                     decode::field("identity", &R::identity), decode::field("aliases", &R::aliases),
                                     decode::field("parentId", &R::parent_id),
                                     decode::field("expectedContentHash", &R::expected_content_hash))
        .objects_only();
  }
};
// Type, name and aliases are not optional, so this record cannot say "leave the aliases as they
// are"; a caller changing one field sends the others too.
struct Update {
  std::string source_work_id;
  std::string identity_id;
  std::string identity_type;
  std::string identity;
  std::vector<std::string> aliases;
  std::optional<std::string> parent_id;
  std::optional<std::string> expected_content_hash;
  static constexpr auto json_record() {
    using R = Update;
    return decode::struct_variant<R>(
        "Action::Update", decode::field("sourceWorkId", &R::source_work_id), decode::field("identityId", &R::identity_id),
        decode::field("identityType", &R::identity_type), decode::field("identity", &R::identity),
        decode::field("aliases", &R::aliases), decode::field("parentId", &R::parent_id),
        decode::field("expectedContentHash", &R::expected_content_hash))
        .objects_only();
  }
};
// The same pair of ids as EditMerge, plus the work and the expected hash, which a single edit in a
// list does not carry.
struct Merge {
  std::string source_work_id;
  std::string identity_id;
  std::vector<std::string> merged_ids;
  std::optional<std::string> expected_content_hash;
  static constexpr auto json_record() {
    using R = Merge;
    return decode::struct_variant<R>("Action::Merge", decode::field("sourceWorkId", &R::source_work_id),
                                     decode::field("identityId", &R::identity_id),
                                     decode::field("mergedIds", &R::merged_ids),
                                     decode::field("expectedContentHash", &R::expected_content_hash))
        .objects_only();
  }
};
// Has no counterpart among the edit kinds: a list of edits can remove an identity only by merging
// it into another.
struct Delete {
  std::string source_work_id;
  std::string identity_id;
  std::optional<std::string> expected_content_hash;
  static constexpr auto json_record() {
    using R = Delete;
    return decode::struct_variant<R>("Action::Delete", decode::field("sourceWorkId", &R::source_work_id),
                                     decode::field("identityId", &R::identity_id),
                                     decode::field("expectedContentHash", &R::expected_content_hash))
        .objects_only();
  }
};
// Names no identity, only the work, with the same optional hash as Create, Update, Merge and
// Delete.
struct Clear {
  std::string source_work_id;
  std::optional<std::string> expected_content_hash;
  static constexpr auto json_record() {
    using R = Clear;
    return decode::struct_variant<R>("Action::Clear", decode::field("sourceWorkId", &R::source_work_id),
                                     decode::field("expectedContentHash", &R::expected_content_hash))
        .objects_only();
  }
};
// `file` stays a plain JSON value, so its inner shape is not examined while the request is
// decoded. There is no expected hash in this record.
struct Write {
  std::string source_work_id;
  json::Value file;
  static constexpr auto json_record() {
    using R = Write;
    return decode::struct_variant<R>("Action::Write", decode::field("sourceWorkId", &R::source_work_id),
                                     decode::field("file", &R::file))
        .objects_only();
  }
};
// An empty `run_id` means the request does not say which run's checkpoint it refers to; the
// operation decides what that allows.
struct ClearCheckpoint {
  std::string source_work_id;
  std::optional<std::string> run_id;
  static constexpr auto json_record() {
    using R = ClearCheckpoint;
    return decode::struct_variant<R>("Action::ClearCheckpoint", decode::field("sourceWorkId", &R::source_work_id),
                                     decode::field("runId", &R::run_id))
        .objects_only();
  }
};
// One work id covers the whole list, which is why the edits carry none. The elements are decoded
// along with the record, so a malformed last edit is found before the first is applied. The order
// is kept and matters, since later edits are checked against the result of earlier ones.
struct Edits {
  std::string source_work_id;
  std::vector<Edit> edits;
  static constexpr auto json_record() {
    using R = Edits;
    return decode::struct_variant<R>("Action::Edits", decode::field("sourceWorkId", &R::source_work_id),
                                     decode::field("edits", &R::edits))
        .objects_only();
  }
};

using Action = std::variant<Read, List, Snapshot, Summaries, Create, Update, Merge, Delete, Clear, Write,
                            ClearCheckpoint, Edits>;

// The record of operation `index` (0 read ... 11 edits) from the buffered "input" value.
decode::DecodeResult<std::any> decode_reference_identities_input(size_t index, const json::Value* input);

}  // namespace data::reference_identities
