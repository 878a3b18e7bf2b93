// chapterOrganization move: the listing a caller read earlier, passed back with what moves
// where, gives the new chapter tree. A pure computation on the request: no file is read or
// written and the listing is not compared with the project.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/data_error.h"
#include "decode/decode.h"
#include "documents/document_structure.h"
#include "json/value.h"
#include "base/shared_names.h"

namespace data::chapter_organization {

struct ItemChapter {
  std::string chapter_id;
  std::optional<std::string> volume_path;
  static constexpr auto json_record() {
    return decode::struct_variant<ItemChapter>("Item::Chapter", decode::field("chapterId", &ItemChapter::chapter_id),
                                               decode::field("volumePath", &ItemChapter::volume_path));
  }
};
struct ItemVolume {
  std::string volume_path;
  static constexpr auto json_record() {
    return decode::struct_variant<ItemVolume>("Item::Volume", decode::field("volumePath", &ItemVolume::volume_path));
  }
};
// One listing item as a caller passes it back; nothing beyond its keys is accepted.
struct Item {
  std::variant<ItemChapter, ItemVolume> value;
  static constexpr std::string_view kNames[] = {"chapter", "volume"};
  static constexpr auto json_union() { return decode::internally_tagged<Item>("Item", "kind", kNames); }
};

// A chapter record of a listing passed back; other keys are ignored.
struct Chapter {
  std::string id;
  std::string path;
  std::string title;
  std::string content_hash;
  uint64_t updated_at = 0;
  static constexpr auto json_record() {
    return decode::record<Chapter>("Chapter", decode::field("id", &Chapter::id), decode::field("path", &Chapter::path),
                                   decode::field("title", &Chapter::title),
                                   decode::field("contentHash", &Chapter::content_hash),
                                   decode::field("updatedAt", &Chapter::updated_at).expect("u64"))
        .allow_unknown();
  }
};

// A read reply (or a page reply) passed back; other keys are ignored.
struct Snapshot {
  std::string structure_hash;
  std::vector<Item> items;
  std::vector<Chapter> chapters;
  static constexpr auto json_record() {
    return decode::record<Snapshot>("Snapshot", decode::field("structureHash", &Snapshot::structure_hash),
                                    decode::field("items", &Snapshot::items),
                                    decode::field("chapters", &Snapshot::chapters))
        .allow_unknown();
  }
};

struct SelectChapter {
  std::string chapter_id;
  static constexpr auto json_record() {
    return decode::struct_variant<SelectChapter>("Selection::Chapter",
                                                 decode::field("chapterId", &SelectChapter::chapter_id));
  }
};
struct SelectVolume {
  std::string volume_path;
  static constexpr auto json_record() {
    return decode::struct_variant<SelectVolume>("Selection::Volume",
                                                decode::field("volumePath", &SelectVolume::volume_path));
  }
};
struct Selection {
  std::variant<SelectChapter, SelectVolume> value;
  static constexpr std::string_view kNames[] = {"chapter", "volume"};
  static constexpr auto json_union() { return decode::internally_tagged<Selection>("Selection", "kind", kNames); }
};

struct PositionStart {};
struct PositionEnd {};
struct PositionBefore {
  Selection item;
  static constexpr auto json_record() {
    return decode::struct_variant<PositionBefore>("Position::Before", decode::field("item", &PositionBefore::item));
  }
};
struct PositionAfter {
  Selection item;
  static constexpr auto json_record() {
    return decode::struct_variant<PositionAfter>("Position::After", decode::field("item", &PositionAfter::item));
  }
};
struct Position {
  std::variant<PositionStart, PositionEnd, PositionBefore, PositionAfter> value;
  static constexpr std::string_view kNames[] = {"start", "end", "before", "after"};
  static constexpr auto json_union() { return decode::internally_tagged<Position>("Position", "type", kNames); }
};

struct MoveSpec {
  std::vector<Selection> items;
  Position position;
  std::optional<std::string> target_volume_path;
  static constexpr auto json_record() {
    return decode::record<MoveSpec>("MoveSpec", decode::field("items", &MoveSpec::items),
                                    decode::field("position", &MoveSpec::position),
                                    decode::field("targetVolumePath", &MoveSpec::target_volume_path));
  }
};

struct MoveInput {
  Snapshot snapshot;
  MoveSpec input;
  static constexpr auto json_record() {
    return decode::record<MoveInput>("MoveInput", decode::field("snapshot", &MoveInput::snapshot),
                                     decode::field("input", &MoveInput::input));
  }
};

// One node of the new chapter tree: a volume with its children, or a chapter; written by
// document_structure::serialize_structure_node.
using Node = document_structure::ChapterTreeNode;

// The container of an item: the volume directly holding it, or none at the top level.
std::optional<std::string> item_container(const Item& item);

Result<std::vector<Node>> execute(const Snapshot& snapshot, const MoveSpec& move);

}  // namespace data::chapter_organization
