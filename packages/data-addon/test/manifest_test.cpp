// Section manifests: reading with the canonical rewrite, the damaged-manifest rule, the folder
// scan, reconciliation with hints, and the six manifest operations through execute.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "documents_support.h"
#include "manifest/manifest_files.h"
#include "manifest/manifest_load.h"
#include "manifest/reconcile.h"

namespace data {
namespace {

using manifest::Entries;
using manifest::Node;
using test::nested;

// Puts section folders and manifest files into a temporary project, runs manifest operations on
// them and compares the JSON reply with the bytes left on disk. Operations go in as JSON text
// through nested, and the two helpers take either the value or the error code out of the reply;
// some tests call the scan, load and reconcile functions directly. The stored manifest supplies
// the order and the folder supplies what exists, and reconciliation joins the two. Tests often
// look at the file after a mere read, because a read may rewrite a hand-written manifest but must
// leave a damaged one alone.
class Manifest : public test::SourceProject {
 protected:
  json::Value manifest_op(std::string_view operation, std::string_view input) {
    return value_of(nested("manifest", operation, input));
  }
  std::string manifest_code(std::string_view operation, std::string_view input) {
    return code_of(nested("manifest", operation, input));
  }
};

// Compared byte for byte with the start of the written file. The lines begin with #, so a YAML
// reader skips them and the JSON body below still loads.
const std::string kChaptersHeader =
    "# FableWick 章节清单（chapters/.chapters.yaml）\n"
    "# 由 app 自动维护。可以手动编辑，但请保持文件名和磁盘上的实际文件一致。\n"
    "# items 顶层每一项要么是文档（file: xxx.md），要么是文件夹（volume: 名字 + 内嵌 items）。\n";

TEST_F(Manifest, HandWrittenYamlIsRewrittenCanonically) {
  put("chapters/a.md", "# A\n");
  put("chapters/b.md", "# B\n");
  put("chapters/Part/c.md", "# C\n");
  // Several oddities, each with its outcome in the canonical text below: the comment and the title
  // vanish, the second b.md and ../x.md are dropped, and the volume Empty, given without items,
  // gets an empty list.
  const std::string hand_written =
      "# my notes\ntitle: ignored\nitems:\n  - file: b.md\n  - file: b.md\n  - {volume: Part, items: [{file: c.md}]}\n"
      "  - file: ../x.md\n  - volume: Empty\n  - file: a.md\n";
  put("chapters/.chapters.yaml", hand_written);
  // The reply leaves out Empty although the rewritten file keeps it. The answer is reconciled with
  // the folder, where no Empty exists; the rewrite stores the manifest as it was read.
  json::Value read = manifest_op("readReconciled", R"({"section":"chapters","locale":"en","hints":{}})");
  EXPECT_EQ(read.dump(),
            R"({"items":[{"kind":"file","file":"b.md"},{"kind":"volume","volume":"Part","items":[{"kind":"file","file":"c.md"}]},{"kind":"file","file":"a.md"}]})");
  // The reader rewrote the file in its canonical form (no header, the stored items as read).
  const std::string canonical =
      "{\n  \"items\": [\n    {\n      \"file\": \"b.md\"\n    },\n    {\n      \"volume\": \"Part\",\n"
      "      \"items\": [\n        {\n          \"file\": \"c.md\"\n        }\n      ]\n    },\n    {\n"
      "      \"volume\": \"Empty\",\n      \"items\": []\n    },\n    {\n      \"file\": \"a.md\"\n    }\n  ]\n}\n";
  EXPECT_EQ(get("chapters/.chapters.yaml"), canonical);
  // The hand-written bytes were kept first, named in the health audit log.
  std::vector<std::string> kept;
  for (const auto& entry : std::filesystem::directory_iterator(root() + "/.fablewick-recovery/manifests"))
    kept.push_back(entry.path().filename().string());
  ASSERT_EQ(kept.size(), 1u);
  // Only the start of the name is fixed here. The audit log must contain the whole name, so that
  // the copy can be found from it.
  EXPECT_TRUE(kept[0].starts_with("chapters_.chapters-")) << kept[0];
  EXPECT_EQ(get(".fablewick-recovery/manifests/" + kept[0]), hand_written);
  EXPECT_NE(get(".fablewick-recovery/project-health-audit.jsonl").find(kept[0]), std::string::npos);
  // Reading again changes nothing; key order alone is no reason to rewrite.
  manifest_op("readReconciled", R"({"section":"chapters","locale":"en","hints":{}})");
  EXPECT_EQ(get("chapters/.chapters.yaml"), canonical);
  put("chapters/.chapters.yaml", R"({"items":[{"items":[],"volume":"V"}]})");
  manifest_op("readReconciled", R"({"section":"chapters","locale":"en","hints":{}})");
  // The text has its keys in another order than the canonical form and no line breaks, yet means
  // the same, so it stays byte for byte.
  EXPECT_EQ(get("chapters/.chapters.yaml"), R"({"items":[{"items":[],"volume":"V"}]})");
}

// Manifests read again unchanged are not parsed again; every read still answers the text on
// disk, whether it comes back, changes by one character, gains a byte order mark or is one of
// more texts than are kept.
TEST_F(Manifest, EveryReadAnswersTheManifestOnDisk) {
  // The texts for 1 to 9 have equal length, so a reader that recognised a manifest by its size
  // would answer the wrong name.
  auto manifest_of = [](int n) { return "items:\n  - file: n" + std::to_string(n) + ".md\n"; };
  // None of the named files exists in the folder: read_section_state answers the stored entries,
  // before reconciliation. The marker stands for a failed read, a state other than Loaded, and an
  // empty list alike.
  auto first_file = [&]() -> std::string {
    auto read = manifest::read_section_state(root(), "chapters");
    if (!read || read->state != manifest::SectionManifestLoad::State::Loaded || read->entries.empty()) return "<none>";
    return read->entries.front().name;
  };
  // Covers a text that returns after one other (1, 2, 1), an immediate repeat (1, 1), and 1 and 2
  // coming back after nine further texts have been read.
  const int order[] = {1, 2, 1, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 1, 2, 12, 11};
  for (int n : order) {
    put("chapters/.chapters.yaml", manifest_of(n));
    EXPECT_EQ(first_file(), "n" + std::to_string(n) + ".md") << n;
  }
  put("chapters/.chapters.yaml", "\xEF\xBB\xBF" + manifest_of(12));
  EXPECT_EQ(first_file(), "n12.md");
  // An unclosed list must not be answered with the entries of the text read just before it, and
  // the good text must load again afterwards.
  put("chapters/.chapters.yaml", "items: [");
  EXPECT_EQ(first_file(), "<none>");
  put("chapters/.chapters.yaml", manifest_of(12));
  EXPECT_EQ(first_file(), "n12.md");
}

TEST_F(Manifest, MissingChaptersManifestIsWrittenWithItsHeader) {
  // The reply below shows the scan's rules: the folder z comes before the files, A.md before b.md,
  // and neither .hidden nor notes.txt is listed.
  put("chapters/b.md", "# B\n");
  put("chapters/A.md", "# A\n");
  put("chapters/z/c.md", "# C\n");
  put("chapters/.hidden/d.md", "# D\n");
  put("chapters/notes.txt", "x");
  // Reading alone writes nothing.
  manifest_op("readReconciled", R"({"section":"chapters","locale":"en","hints":{}})");
  EXPECT_FALSE(exists("chapters/.chapters.yaml"));
  json::Value reply =
      manifest_op("loadAndReconcile", R"({"section":"chapters","locale":"en","hints":{},"throwOnWriteFailed":true})");
  EXPECT_EQ(reply.dump(),
            R"({"manifest":{"items":[{"kind":"volume","volume":"z","items":[{"kind":"file","file":"c.md"}]},{"kind":"file","file":"A.md"},{"kind":"file","file":"b.md"}]},"warnings":[]})");
  // Reply and file differ in form: nodes in the reply carry a kind, while the stored ones are told
  // apart by having a file or a volume key.
  EXPECT_EQ(get("chapters/.chapters.yaml"),
            kChaptersHeader +
                "{\n  \"items\": [\n    {\n      \"volume\": \"z\",\n      \"items\": [\n        {\n          \"file\": \"c.md\"\n"
                "        }\n      ]\n    },\n    {\n      \"file\": \"A.md\"\n    },\n    {\n      \"file\": \"b.md\"\n    }\n  ]\n}\n");
  // The header-carrying file reads back unchanged.
  const std::string written = get("chapters/.chapters.yaml");
  manifest_op("loadAndReconcile", R"({"section":"chapters","locale":"en","hints":{},"throwOnWriteFailed":false})");
  EXPECT_EQ(get("chapters/.chapters.yaml"), written);
}

TEST_F(Manifest, WriteEmptyTreeAndSceneHeader) {
  EXPECT_EQ(manifest_op("write", R"({"section":"chapters","locale":"en","manifest":{"items":[]},"options":{}})").dump(),
            "null");
  // An empty tree is still written out, as the header and an empty list, so the file is there
  // afterwards and not missing.
  EXPECT_EQ(get("chapters/.chapters.yaml"), kChaptersHeader + "{\n  \"items\": []\n}\n");
  manifest_op("write", R"({"section":"scene","locale":"en","manifest":{"items":[{"kind":"volume","volume":"v","items":[{"kind":"file","file":"a.md"}]}]},"options":{"worldviewFolderRename":null}})");
  // The section is called scene, its folder scenes and its file .scene.yaml; the three spellings
  // are easy to mix up. The header is Chinese even though the request's locale is en.
  EXPECT_TRUE(get("scenes/.scene.yaml").starts_with("# FableWick 场景清单（scenes/.scene.yaml）\n# 由"));
  EXPECT_NE(get("scenes/.scene.yaml").find("\"volume\": \"v\",\n      \"items\""), std::string::npos);
  // A section name that has no manifest gets a code of its own, apart from
  // local_data_invalid_request for a malformed input.
  EXPECT_EQ(manifest_code("write", R"({"section":"settings","locale":"en","manifest":{"items":[]},"options":{}})"),
            "invalid_project_section");
}

TEST_F(Manifest, DamagedManifestIsNeverReadAsEmptyNorOverwritten) {
  put("chapters/a.md", "# A\n");
  put("chapters/b.md", "# B\n");
  const std::string broken_yaml = "items: [ {file: b.md}, {file: a.md}\n";  // unclosed
  // The YAML is well formed here; the single byte FF is what makes the text invalid UTF-8.
  const std::string broken_utf8 = "items:\n  - file: b\xff.md\n";
  for (const std::string& damaged : {broken_yaml, broken_utf8}) {
    put("chapters/.chapters.yaml", damaged);
    // Reading answers the folder, writes nothing.
    json::Value read = manifest_op("readReconciled", R"({"section":"chapters","locale":"en","hints":{}})");
    // Both damaged texts list b.md before a.md, so the order a, b shows that the reply comes from
    // the folder and nothing was salvaged from the file.
    EXPECT_EQ(read.dump(), R"({"items":[{"kind":"file","file":"a.md"},{"kind":"file","file":"b.md"}]})");
    EXPECT_EQ(get("chapters/.chapters.yaml"), damaged);
    // This operation writes a missing manifest, but here the file stays as it was, even with
    // throwOnWriteFailed set.
    manifest_op("loadAndReconcile", R"({"section":"chapters","locale":"en","hints":{},"throwOnWriteFailed":true})");
    EXPECT_EQ(get("chapters/.chapters.yaml"), damaged);
    // A write without replaceDamaged, and reconcileAndWrite without it, are refused.
    json::Value refused = source(nested("manifest", "write",
                                        R"({"section":"chapters","locale":"en","manifest":{"items":[]},"options":{}})"));
    // The whole reply is compared, not just its code, because details must name the section
    // concerned.
    EXPECT_EQ(refused.dump(), R"({"errorCode":"manifest_damaged","details":{"section":"chapters"},"ok":false})");
    EXPECT_EQ(manifest_code("reconcileAndWrite", R"({"section":"chapters","locale":"en","replaceDamaged":false})"),
              "manifest_damaged");
    EXPECT_EQ(get("chapters/.chapters.yaml"), damaged);
    EXPECT_EQ(manifest::load_checked(root(), "chapters", "en").error().error_code, "manifest_damaged");
  }
  // Replaced on purpose.
  EXPECT_EQ(manifest_op("reconcileAndWrite", R"({"section":"chapters","locale":"en","replaceDamaged":true})").dump(),
            R"({"warnings":[]})");
  EXPECT_NE(get("chapters/.chapters.yaml").find("\"file\": \"a.md\""), std::string::npos);
  EXPECT_TRUE(manifest::load_checked(root(), "chapters", "en").has_value());
}

TEST_F(Manifest, ReconciliationWithRenameHintsAndKeepMissing) {
  put("characters/a.md", "#\n");
  put("characters/new.md", "#\n");
  put("characters/c.md", "#\n");
  put("characters/V/n.md", "#\n");
  put("characters/W/x.md", "#\n");
  // Of these names only V, with another file in it, and a.md are on disk; the rest are absent, to
  // be renamed, kept or dropped.
  put("characters/.characters.yaml",
      R"({"items":[{"file":"old.md"},{"file":"gone.md"},{"file":"kept.md"},{"volume":"V","items":[{"file":"o.md"}]},{"volume":"Gone","items":[{"file":"k.md"}]},{"file":"a.md"}]})");
  json::Value read = manifest_op(
      "readReconciled",
      R"({"section":"characters","locale":"en","hints":{"renames":{"old.md":"new.md","V/o.md":"W/x.md"},"keepMissing":["kept.md","Gone/k.md"]}})");
  // new.md takes the place of old.md, and gone.md drops out. kept.md stays without a file, but
  // Gone/k.md does not bring back a volume whose folder is missing. The rename from V to W carries
  // no position across: x.md appears in W, which is added at the end as a new volume, ahead of the
  // new file c.md.
  EXPECT_EQ(read.dump(),
            R"({"items":[{"kind":"file","file":"new.md"},{"kind":"file","file":"kept.md"},{"kind":"volume","volume":"V","items":[{"kind":"file","file":"n.md"}]},{"kind":"file","file":"a.md"},{"kind":"volume","volume":"W","items":[{"kind":"file","file":"x.md"}]},{"kind":"file","file":"c.md"}]})");
  // The write keeps what the hints asked for.
  manifest_op("loadAndReconcile",
              R"({"section":"characters","locale":"en","hints":{"renames":{"old.md":"new.md"},"keepMissing":["kept.md"]},"throwOnWriteFailed":true})");
  // No kept.md exists on disk, so its entry in the written manifest is owed to the hint alone.
  EXPECT_NE(get("characters/.characters.yaml").find("\"kept.md\""), std::string::npos);
  EXPECT_EQ(get("characters/.characters.yaml").find("old.md"), std::string::npos);
}

TEST(ManifestReconcile, OneLevelRules) {
  auto f = [](std::string n) { return Node::file(std::move(n)); };
  struct Case {
    Entries stored, disk;
    Entries expected;
  };
  // In turn: stored order wins and the new c.md goes last; a repeated entry collapses into one;
  // x.md, gone from disk, is dropped, and the new volume N goes before the new a.md although the
  // disk list has them the other way round; a file and a volume of the same name are two separate
  // entries.
  const Case cases[] = {
      {{f("b.md"), f("a.md")}, {f("a.md"), f("b.md"), f("c.md")}, {f("b.md"), f("a.md"), f("c.md")}},
      {{f("a.md"), f("a.md")}, {f("a.md")}, {f("a.md")}},
      {{f("x.md")}, {f("a.md"), Node::volume("N", {})}, {Node::volume("N", {}), f("a.md")}},
      {{Node::volume("a.md", {}), f("a.md")}, {f("a.md"), Node::volume("a.md", {})},
       {Node::volume("a.md", {}), f("a.md")}},
  };
  for (const Case& c : cases) EXPECT_EQ(manifest::reconcile_entries(c.stored, c.disk, "", {}), c.expected);
  // A rename whose target is also listed later: applied first, the later one is a duplicate.
  manifest::RenameHints hints;
  hints.renames["old.md"] = "b.md";
  // The rename turns old, a, b into b, a, b; the second b.md is then dropped, which leaves b, a.
  EXPECT_EQ(manifest::reconcile_entries({f("old.md"), f("a.md"), f("b.md")}, {f("a.md"), f("b.md")}, "", hints),
            (Entries{f("b.md"), f("a.md")}));
}

TEST_F(Manifest, ScanRefusesLinkedDocumentsAndSortsByLocale) {
  put("scenes/b.md", "#\n");
  put("scenes/A.md", "#\n");
  put("scenes/_assets/p.md", "#\n");
  // A link without the .md ending is merely left out of the tree, as _assets is. The link y.md
  // further down has a document's name and makes the whole scan fail.
  ASSERT_EQ(::symlink((tmp_ / "scenes/b.md").c_str(), (tmp_ / "scenes/x").c_str()), 0);
  auto tree = manifest::scan_section_tree(root(), "scene", "en");
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(*tree, (Entries{Node::file("A.md"), Node::file("b.md")}));
  EXPECT_EQ(manifest::scan_section_tree(root(), "scene", "").error().error_code, "local_data_locale_invalid");
  EXPECT_TRUE(manifest::scan_section_tree(root(), "characters", "").value().empty());  // no folder, no collator
  ASSERT_EQ(::symlink((tmp_ / "scenes/b.md").c_str(), (tmp_ / "scenes/y.md").c_str()), 0);
  EXPECT_EQ(manifest::scan_section_tree(root(), "scene", "en").error().error_code, "local_data_path_invalid");
}

TEST_F(Manifest, FlattenAndDecoding) {
  // None of these documents is on disk, so the rows come from the manifest alone. sortOrder runs
  // through the tree depth first and counts files only: c.md, two volumes deep, gets 2 and the
  // top-level d.md after it gets 3. A file at the top level has a null volumePath.
  json::Value rows = plain_source(nested(
      "manifest", "flatten",
      R"({"manifest":{"items":[{"kind":"file","file":"a.md"},{"kind":"volume","volume":"v","items":[{"kind":"file","file":"b.md"},{"kind":"volume","volume":"w","items":[{"kind":"file","file":"c.md"}]}]},{"kind":"file","file":"d.md"}]},"section":"scene"})"));
  EXPECT_EQ(rows.dump(),
            R"({"ok":true,"value":[{"relativePath":"scenes/a.md","filename":"a.md","volumePath":null,"sortOrder":0},{"relativePath":"scenes/v/b.md","filename":"b.md","volumePath":"v","sortOrder":1},{"relativePath":"scenes/v/w/c.md","filename":"c.md","volumePath":"v/w","sortOrder":2},{"relativePath":"scenes/d.md","filename":"d.md","volumePath":null,"sortOrder":3}]})");
  EXPECT_EQ(plain_source(nested("manifest", "flatten", R"({"manifest":{"items":[]},"section":"chapters"})")).dump(),
            R"({"ok":true,"value":[]})");

  EXPECT_EQ(plain_source(nested("manifest", "flatten", R"({"manifest":{"items":[]},"section":"settings"})"))
                .get("errorCode")->dump(),
            R"("invalid_project_section")");
  const char* refused[] = {
      R"({"section":"chapters","locale":"en"})",                                  // hints missing
      R"({"section":"chapters","locale":"en","hints":{},"extra":1})",             // undeclared key
      R"({"section":"chapters","locale":"en","hints":{"renames":{"a":1}}})",      // wrong type
  };
  for (const char* input : refused)
    EXPECT_EQ(manifest_code("readReconciled", input), "local_data_invalid_request") << input;
  // The request is decoded strictly: an extra title on an item is refused, whereas an unknown
  // title in a hand-written manifest is just left behind by the rewrite.
  EXPECT_EQ(manifest_code("write", R"({"section":"chapters","locale":"en","manifest":{"items":[{"kind":"file","file":"a.md","title":"x"}]},"options":{}})"),
            "local_data_invalid_request");
  EXPECT_EQ(manifest_code("write", R"({"section":"chapters","locale":"en","manifest":{"items":[{"kind":"chapter","file":"a.md"}]},"options":{}})"),
            "local_data_invalid_request");
  // One missing letter is treated as an unknown section, not as a malformed request.
  EXPECT_EQ(manifest_code("readReconciled", R"({"section":"chapter","locale":"en","hints":{}})"),
            "invalid_project_section");
}

TEST(ManifestPaths, NormalizedPathRule) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // Doubled slashes collapse and blanks around a part are trimmed. A leading slash or backslash, a
  // part starting with a dot, and a colon are refused, not repaired. The length limit includes
  // 500: that many characters pass, 501 do not.
  const Case cases[] = {
      {"a//b", "a/b"},       {" a / b ", "a/b"}, {"/a", std::nullopt},   {"\\a", std::nullopt},
      {"a/.b", std::nullopt}, {"a:b", std::nullopt}, {"", std::nullopt}, {"/", std::nullopt},
      {std::string(500, 'x'), std::string(500, 'x')}, {std::string(501, 'x'), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(manifest::normalize_path_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace data

namespace data {
namespace {

TEST_F(Manifest, HealthAuditReadsManifestsWithoutRewriting) {
  // Written by hand and far from the canonical form, so readReconciled would rewrite it; the last
  // check of this test expects the same bytes after the audit.
  put("chapters/.chapters.yaml", "items:\n  - file: a.md\n  - volume: V\n    items: [{file: b.md}]\n");
  put("characters/.characters.yaml", "items: [\xff]\n");
  const std::string inspect =
      R"({"locale":"en","manuscripts":[],"sectionManifests":["chapters","characters","scene"],"worldviewManifest":false,"plotline":false,"audioManifest":false,"audioIndex":false,"audioBlocks":false,"characterCanvas":false,"sceneCanvas":false,"documentTimes":["chapters"],"worldviewMapVisuals":false})";
  json::Value reply = value_of(test::nested("projectHealth", "inspect", inspect));
  const json::Value& manifests = *reply.get("sectionManifests");
  // The count is 3 because a.md, the volume V and the nested b.md are each an item. It comes from
  // the manifest, as neither document exists on disk.
  EXPECT_EQ(manifests.get("chapters")->dump(), R"({"ok":true,"value":{"status":"ok","itemCount":3}})");
  // Damage is reported as a status inside value and not as a failed request, so one bad section
  // does not hide the results of the others.
  EXPECT_EQ(*manifests.get("characters")->get("value")->get("status")->as_string(), "damaged");
  EXPECT_EQ(manifests.get("scene")->dump(), R"({"ok":true,"value":{"status":"missing"}})");
  EXPECT_EQ(get("chapters/.chapters.yaml"), "items:\n  - file: a.md\n  - volume: V\n    items: [{file: b.md}]\n");
}

}  // namespace
}  // namespace data
