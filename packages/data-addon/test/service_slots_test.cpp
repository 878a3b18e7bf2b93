// The services structs as the start-up slot check reads them: each lists every one of its
// members once, by a name of its own, and a member left out of the list is caught by the
// size check that guards each struct (planted here by a struct with one member more).
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/service_slots.h"
#include "canvas/canvas_actions.h"
#include "file_mutation/write_services.h"
#include "routing/router.h"
#include "worldview/section_services.h"

namespace data {
namespace {

// A services struct with a member its slots() does not name.
template <class T>
struct WithUnlisted : T {
  std::function<void()> unlisted;
};

struct Listed {
  std::string_view owner;
  bool lists_every_slot;
  bool planted_member_caught;
  std::vector<ServiceSlot> empty_slots;  // those of a struct nothing was put into
};

template <class T>
Listed listed(std::string_view owner) {
  const auto slots = T{}.slots();
  return {owner, kListsEverySlot<T>, !kListsEverySlot<WithUnlisted<T>>, {slots.begin(), slots.end()}};
}

TEST(ServiceSlots, EachStructListsEveryMemberOnceByName) {
  const Listed structs[] = {
      listed<file_mutation::WriteServices>("fileMutation"),
      listed<worldview::SectionServices>("worldview"),
      listed<canvas::Services>("canvas"),
  };
  for (const Listed& s : structs) {
    EXPECT_TRUE(s.lists_every_slot) << s.owner;
    EXPECT_TRUE(s.planted_member_caught) << s.owner;
    std::set<std::string_view> names;
    for (const ServiceSlot& slot : s.empty_slots) {
      EXPECT_FALSE(slot.name.empty()) << s.owner;
      EXPECT_TRUE(names.insert(slot.name).second) << s.owner << "." << slot.name << " is listed twice";
      EXPECT_FALSE(slot.filled) << s.owner << "." << slot.name;
    }
  }
}

// The routing's module functions: each named once, and each a member of its own (filling one
// fills exactly its name).
TEST(ServiceSlots, TheRoutingsModuleFunctionsAreNamedEachByItsOwnMember) {
  using source::SourceHandlers;
  const std::pair<std::string_view, void (*)(SourceHandlers&)> fills[] = {
      {"inspect_document_file",
       [](SourceHandlers& h) { h.inspect_document_file = [](std::string_view, std::span<const std::string>) {
         return Result<json::Value>(json::Value());
       }; }},
      {"read_chapters",
       [](SourceHandlers& h) { h.read_chapters = [](const std::string&, const std::string&, const source::ChapterWindow&) {
         return Result<std::shared_ptr<const source::ChapterListing>>(std::make_shared<const source::ChapterListing>());
       }; }},
      {"read_reference_document",
       [](SourceHandlers& h) { h.read_reference_document = [](const std::string&, const std::string&) {
         return Result<std::optional<source::ReferenceDocument>>(std::nullopt);
       }; }},
      {"list_reference_works",
       [](SourceHandlers& h) { h.list_reference_works = [](const std::string&, const std::string&) {
         return Result<json::Value>(json::Value());
       }; }},
      {"read_work_metadata",
       [](SourceHandlers& h) { h.read_work_metadata = [](const std::string&, const std::string&) {
         return Result<json::Value>(json::Value());
       }; }},
      {"catalog_download",
       [](SourceHandlers& h) { h.catalog_download.prepare_chapter_spans = [](sqlite::Connection&,
                                                                               const catalog::DownloadedChapter&) {
         return Result<void>();
       }; }},
  };
  std::set<std::string_view> names;
  for (const ServiceSlot& slot : SourceHandlers{}.service_slots()) {
    EXPECT_TRUE(names.insert(slot.name).second) << slot.name << " is listed twice";
    EXPECT_FALSE(slot.filled) << slot.name;
  }
  for (const auto& [name, fill] : fills) {
    SourceHandlers h;
    fill(h);
    for (const ServiceSlot& slot : h.service_slots()) EXPECT_EQ(slot.filled, slot.name == name) << name << ": " << slot.name;
  }
}

}  // namespace
}  // namespace data
