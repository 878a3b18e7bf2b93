// Recovery at project open: publications left behind (the object dropped without commit or
// abort, exactly what a crash leaves) are rolled forward or undone; damage is refused.
#include "publication/publication_recovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <sqlite3.h>

#include "file_write/hash.h"
#include "journal/journal_read.h"
#include "json/reader.h"
#include "publication_test_support.h"

namespace data::publication {
namespace {

using data::testing::code_of;
using data::testing::entry_exists;
using data::testing::get;
using data::testing::list;
using data::testing::put;

struct Db {
  sqlite3* db = nullptr;
  explicit Db(const fs::path& path) {
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS file_publications(id TEXT PRIMARY KEY)", nullptr, nullptr, nullptr);
  }
  ~Db() { sqlite3_close(db); }
  void exec(const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }
  int rows() {
    sqlite3_stmt* st;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM file_publications", -1, &st, nullptr);
    sqlite3_step(st);
    int n = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    return n;
  }
};

struct RecoveryFixture : ::testing::Test {
  data::testing::TempProject project;
  fs::path root = project.root;
  Publication open() { return std::move(*Publication::open(root)); }
  // A publication that overwrote a.md and removed folder x, then was abandoned.
  std::string abandoned(bool committed) {
    put(root / "a.md", "A");
    put(root / "x/y.md", "Y");
    auto pub = open();
    EXPECT_TRUE(pub.write_file(root / "a.md", "A2", false));
    EXPECT_TRUE(pub.remove_path(root / "x"));
    if (committed) {
      pub.state.commit_started = true;
      EXPECT_TRUE(pub.sync_journal());
    }
    return pub.id();
  }
  void expect_old() {
    EXPECT_EQ(get(root / "a.md"), "A");
    EXPECT_EQ(get(root / "x/y.md"), "Y");
  }
  void expect_new() {
    EXPECT_EQ(get(root / "a.md"), "A2");
    EXPECT_FALSE(entry_exists(root / "x"));
    for (auto& name : list(root)) EXPECT_FALSE(name.starts_with(".fablewick-deleted-")) << name;
  }
  void expect_no_pending() { EXPECT_TRUE(list(project.publications()).empty()); }
};

TEST_F(RecoveryFixture, NothingToDo) {
  EXPECT_TRUE(recover_publications(root, nullptr));
  EXPECT_TRUE(inspect_pending_publications(root)->empty());
  EXPECT_FALSE(entry_exists(root / ".fablewick-recovery"));
}

TEST_F(RecoveryFixture, UncommittedIsUndoneCommittedIsFinished) {
  auto id = abandoned(false);
  EXPECT_EQ(*inspect_pending_publications(root), std::vector<std::string>{id});
  ASSERT_TRUE(recover_publications(root, nullptr));
  expect_old();
  expect_no_pending();

  fs::remove_all(root / "a.md");
  abandoned(true);
  auto r = recover_publications(root, nullptr);
  ASSERT_TRUE(r) << r.error().error_code;
  expect_new();
  expect_no_pending();
}

// A crash inside an atomic write leaves its temporary file beside the target; recovery removes
// it when it is provably one of ours and keeps everything else of that name family.
TEST_F(RecoveryFixture, LeftoverWriteTemporariesAreRemovedWhenOurs) {
  put(root / "sub/a.md", "A");
  auto pub = open();
  ASSERT_TRUE(pub.write_file(root / "sub/a.md", "A2", false));
  auto plant = [&](const std::string& name, mode_t mode) {
    put(root / "sub" / name, "partial");
    ::chmod((root / "sub" / name).c_str(), mode);
  };
  plant(".fablewick-write-Ab3xY9", 0600);       // ours
  plant(".fablewick-write-Qq0000", 0600);       // ours
  plant(".fablewick-write-Ab3xY", 0600);        // too short: not a name we make
  plant(".fablewick-write-Ab3xY9x", 0600);      // too long
  plant(".fablewick-write-Ab-xY9", 0600);       // not letters and digits
  plant(".fablewick-write-Zz9zZ9", 0644);       // another mode than ours
  ::link((root / "sub/.fablewick-write-Qq0000").c_str(), (root / "sub/hard-link").c_str());  // two links now
  std::filesystem::create_directory(root / "sub/.fablewick-write-Dir123");
  put(root / ".fablewick-write-Root12", "elsewhere");  // a folder the publication never wrote to
  ::chmod((root / ".fablewick-write-Root12").c_str(), 0600);
  { auto abandoned_pub = std::move(pub); }  // dropped without commit, as a crash leaves it

  ASSERT_TRUE(recover_publications(root, nullptr));
  EXPECT_EQ(get(root / "sub/a.md"), "A");
  std::vector<std::string> left;
  for (auto& name : list(root / "sub"))
    if (name.starts_with(".fablewick-write-")) left.push_back(name);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".fablewick-write-Ab-xY9", ".fablewick-write-Ab3xY", ".fablewick-write-Ab3xY9x",
                                            ".fablewick-write-Dir123", ".fablewick-write-Qq0000", ".fablewick-write-Zz9zZ9"}));
  EXPECT_TRUE(entry_exists(root / ".fablewick-write-Root12"));
}

TEST_F(RecoveryFixture, DatabaseRowDecides) {
  Db db(root / "project.db");
  for (bool commit_transaction : {true, false}) {
    put(root / "a.md", "A");
    put(root / "x/y.md", "Y");
    auto pub = open();
    ASSERT_TRUE(pub.write_file(root / "a.md", "A2", false));
    ASSERT_TRUE(pub.remove_path(root / "x"));
    db.exec("BEGIN IMMEDIATE");
    ASSERT_TRUE(pub.bind_database(db.db));
    db.exec(commit_transaction ? "COMMIT" : "ROLLBACK");
    // Without a connection recovery refuses before touching anything.
    EXPECT_EQ(code_of(recover_publications(root, nullptr)), "project_file_recovery_database_required");
    EXPECT_EQ(get(root / "a.md"), "A2");
    ASSERT_TRUE(recover_publications(root, db.db));
    if (commit_transaction) expect_new();
    else expect_old();
    expect_no_pending();
    EXPECT_EQ(db.rows(), 0);
    fs::remove_all(root / "a.md");
    fs::remove_all(root / "x");
  }
}

TEST_F(RecoveryFixture, ForeignDatabaseIsRefused) {
  Db db(root / "project.db");
  auto pub = open();
  ASSERT_TRUE(pub.write_file(root / "n.md", "N", false));
  ASSERT_TRUE(pub.bind_database(db.db));
  fs::create_directories(root / "other");
  Db other(root / "other/project.db");
  auto r = recover_publications(root, other.db);
  EXPECT_EQ(code_of(r), "project_file_publication_damaged");
  EXPECT_FALSE(r.error().details);
  EXPECT_TRUE(entry_exists(root / "n.md"));
}

// A file that someone changed after the publication recorded it is never overwritten. Recovery
// keeps it as it is, undoes the rest, moves the publication's backup of it (and the temporary
// file of a write that never landed) under the conflicts folder with an audit line, and
// finishes, so the project does not stay blocked on the edit.
TEST_F(RecoveryFixture, AFileChangedAfterItWasRecordedIsKeptAndOurBytesAreSetAside) {
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> old_bytes;     // before the publication; none: it created the file
    std::optional<std::string> editor_bytes;  // what the editor left; none: it deleted the file
    bool leftover = false;                    // a crashed write left its temporary file beside it
  };
  const std::vector<Case> cases = {
      {"overwritten, then edited", "a.md", "A", "edited by the writer"},
      {"created, then edited", "n.md", std::nullopt, "edited by the writer"},
      {"overwritten, then deleted", "d.md", "D", std::nullopt},
      {"edited beside a half-written temporary file", "sub/t.md", "T", "edited by the writer", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root / ".fablewick-recovery");
    put(root / "x/y.md", "Y");
    if (c.old_bytes) put(root / c.path, *c.old_bytes);
    auto pub = open();
    ASSERT_TRUE(pub.write_file(root / c.path, "ours", !c.old_bytes));
    ASSERT_TRUE(pub.remove_path(root / "x"));
    const std::string id = pub.id();
    { auto dropped = std::move(pub); }  // as a crash leaves it
    const std::string leftover = fs::path(c.path).parent_path().string().empty()
                                     ? ".fablewick-write-Ab3xY9"
                                     : fs::path(c.path).parent_path().string() + "/.fablewick-write-Ab3xY9";
    if (c.leftover) {
      put(root / leftover, "our");
      ::chmod((root / leftover).c_str(), 0600);
    }
    if (c.editor_bytes) put(root / c.path, *c.editor_bytes);
    else fs::remove(root / c.path);

    auto r = recover_publications(root, nullptr);
    ASSERT_TRUE(r) << r.error().to_value().dump();
    EXPECT_EQ(get(root / c.path), c.editor_bytes);
    EXPECT_EQ(get(root / "x/y.md"), "Y");  // the later entry was undone
    expect_no_pending();
    EXPECT_FALSE(entry_exists(root / leftover));

    const std::string base = ".fablewick-recovery/publication-conflicts/" + id + "/1/";
    std::vector<std::string> sources, copies;
    if (c.old_bytes) {
      EXPECT_EQ(get(root / (base + c.path)), c.old_bytes);
      sources.push_back(c.path);
      copies.push_back(base + c.path);
    }
    if (c.leftover) {
      EXPECT_EQ(get(root / (base + leftover)), "our");
      sources.push_back(leftover);
      copies.push_back(base + leftover);
    }
    auto log = get(root / ".fablewick-recovery/project-health-audit.jsonl");
    ASSERT_TRUE(log);
    ASSERT_EQ(std::count(log->begin(), log->end(), '\n'), 1) << *log;
    auto line = json::parse(std::string_view(*log).substr(0, log->size() - 1));
    ASSERT_TRUE(line);
    auto texts = [](const std::vector<std::string>& list) {
      json::Array array;
      for (const std::string& t : list) array.push_back(json::Value(t));
      return json::Value(std::move(array)).dump();
    };
    EXPECT_EQ(line->get("action")->dump(), R"("keep_user_changed_file")");
    EXPECT_EQ(line->get("relativePaths")->dump(), texts(sources));
    EXPECT_EQ(line->get("quarantineRelativePaths")->dump(), texts(copies));
    EXPECT_EQ(line->get("errorCodes")->dump(), R"(["project_file_publication_changed"])");
    EXPECT_EQ(*line->get("publicationId")->as_string(), id);
    EXPECT_EQ(*line->get("keptRelativePath")->as_string(), c.path);

    // Nothing is left to do, and nothing is logged twice.
    ASSERT_TRUE(recover_publications(root, nullptr));
    EXPECT_EQ(get(root / ".fablewick-recovery/project-health-audit.jsonl"), log);
    fs::remove_all(root / c.path);
  }
}

// The writer's own rollback still refuses: only recovery sets the bytes aside.
TEST_F(RecoveryFixture, AChangedFileStillStopsTheWritersOwnRollback) {
  put(root / "a.md", "A");
  auto pub = open();
  ASSERT_TRUE(pub.write_file(root / "a.md", "A2", false));
  put(root / "a.md", "edited");
  EXPECT_EQ(code_of(Publication::abort(std::move(pub))), "project_file_publication_changed");
  EXPECT_EQ(get(root / "a.md"), "edited");
  EXPECT_EQ(inspect_pending_publications(root)->size(), 1u);
  EXPECT_FALSE(entry_exists(root / ".fablewick-recovery/publication-conflicts"));
  ASSERT_TRUE(recover_publications(root, nullptr));
  EXPECT_EQ(get(root / "a.md"), "edited");
  expect_no_pending();
}

// Whatever recovery cannot take back or finish as recorded (a folder that gained a file, a
// file changed at a rename's new name, a backup that is not the old bytes, a name someone took
// while its entry was moved aside, a deletion whose target changed) stays exactly as it stands;
// what only the publication held of it goes under the conflicts folder, an audit line names it,
// and the publication is finished: the next open, and every one after, succeeds.
TEST_F(RecoveryFixture, AnEntryRecoveryCannotDecideIsKeptAsItStandsAndTheProjectOpens) {
  struct Case {
    const char* name;
    // Stages the publication (then dropped, as a crash leaves it) and the outside change.
    std::function<void(Publication&)> stage;
    std::function<void(Publication&)> after_crash;
    bool committed;
    std::map<std::string, std::optional<std::string>> files;  // project path -> bytes after recovery
    std::string kept;                                          // the audit line's keptRelativePath
    std::string code;                                          // its error code
    std::map<std::string, std::string> set_aside;              // conflicts path (after id/) -> bytes
  };
  auto aside_of = [](Publication& pub) { return std::get<journal::undo::Rename>(pub.state.undo[0]).to; };
  const std::vector<Case> cases = {
      {"a folder the publication made gained a file",
       [&](Publication& pub) { ASSERT_TRUE(pub.create_directory(root / "made")); },
       [&](Publication&) { put(root / "made/note.md", "written by the writer"); }, false,
       {{"made/note.md", "written by the writer"}}, "made", "project_file_publication_changed", {}},
      {"a folder still in its stage gained a file",
       [&](Publication& pub) { ASSERT_TRUE(pub.stage_new_directory(root / "made")); },
       [&](Publication& pub) { put(pub.directory / "directory-0.stage/note.md", "ours"); }, false,
       {{"made", std::nullopt}}, "made", "project_file_publication_changed", {{"1/made/note.md", "ours"}}},
      {"a renamed file edited at its new name",
       [&](Publication& pub) {
         put(root / "a.md", "A");
         ASSERT_TRUE(pub.rename_path(root / "a.md", root / "b.md", false, std::nullopt));
       },
       [&](Publication&) { put(root / "b.md", "edited"); }, false,
       {{"a.md", std::nullopt}, {"b.md", "edited"}}, "a.md", "project_file_publication_changed", {}},
      {"a backup that is not the old bytes",
       [&](Publication& pub) {
         put(root / "a.md", "A");
         ASSERT_TRUE(pub.write_file(root / "a.md", "A2", false));
       },
       [&](Publication& pub) {
         for (auto& name : list(pub.directory))
           if (name.ends_with(".bin")) put(pub.directory / name, "odd");
       },
       false, {{"a.md", "A2"}}, "a.md", "project_file_publication_damaged", {{"1/a.md", "odd"}}},
      {"a name taken while its file was moved aside, undone",
       [&](Publication& pub) {
         put(root / "a.md", "A");
         ASSERT_TRUE(pub.move_aside(root / "a.md", sha256_hex("A"), false));
       },
       [&](Publication&) { put(root / "a.md", "theirs"); }, false,
       {{"a.md", "theirs"}}, "a.md", "project_file_publication_damaged", {}},
      {"a name taken while its file was moved aside, finished",
       [&](Publication& pub) {
         put(root / "a.md", "A");
         ASSERT_TRUE(pub.move_aside(root / "a.md", sha256_hex("A"), false));
       },
       [&](Publication&) { put(root / "a.md", "theirs"); }, true,
       {{"a.md", "theirs"}}, "", "project_file_publication_changed", {}},
      {"a file moved aside for deletion, edited",
       [&](Publication& pub) {
         put(root / "a.md", "A");
         ASSERT_TRUE(pub.move_aside(root / "a.md", sha256_hex("A"), false));
       },
       [&](Publication& pub) { put(root / aside_of(pub), "edited after the crash"); }, true,
       {{"a.md", "edited after the crash"}}, "a.md", "project_file_publication_changed", {}},
      {"a folder to delete gained a file",
       [&](Publication& pub) {
         fs::create_directories(root / "empty");
         ASSERT_TRUE(pub.write_file(root / "n.md", "N", false));
         ASSERT_TRUE(pub.schedule_directory_removal(root / "empty"));
       },
       [&](Publication&) { put(root / "empty/added.md", "new content"); }, true,
       {{"n.md", "N"}, {"empty/added.md", "new content"}}, "empty", "project_file_publication_changed", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* path : {"a.md", "b.md", "n.md", "made", "empty", ".fablewick-recovery"}) fs::remove_all(root / path);
    auto pub = open();
    c.stage(pub);
    if (c.committed) {
      pub.state.commit_started = true;
      ASSERT_TRUE(pub.sync_journal());
    }
    const std::string id = pub.id();
    std::string aside = pub.state.undo.empty() ? "" : std::visit([](auto& e) {
      if constexpr (std::is_same_v<std::decay_t<decltype(e)>, journal::undo::Rename>) return e.to;
      else return std::string();
    }, pub.state.undo[0]);
    c.after_crash(pub);
    { auto dropped = std::move(pub); }

    auto r = recover_publications(root, nullptr);
    ASSERT_TRUE(r) << r.error().to_value().dump();
    expect_no_pending();
    for (const auto& [path, bytes] : c.files) {
      if (bytes) EXPECT_EQ(get(root / path), bytes) << path;
      else EXPECT_FALSE(entry_exists(root / path)) << path;
    }
    for (const auto& [path, bytes] : c.set_aside)
      EXPECT_EQ(get(root / (".fablewick-recovery/publication-conflicts/" + id + "/" + path)), bytes) << path;
    if (c.set_aside.empty()) {
      EXPECT_FALSE(entry_exists(root / ".fablewick-recovery/publication-conflicts"));
    }
    auto log = get(root / ".fablewick-recovery/project-health-audit.jsonl");
    ASSERT_TRUE(log);
    ASSERT_EQ(std::count(log->begin(), log->end(), '\n'), 1) << *log;
    auto line = json::parse(std::string_view(*log).substr(0, log->size() - 1));
    ASSERT_TRUE(line);
    EXPECT_EQ(line->get("action")->dump(), R"("keep_user_changed_file")");
    EXPECT_EQ(*line->get("publicationId")->as_string(), id);
    EXPECT_EQ(*line->get("keptRelativePath")->as_string(), c.kept.empty() ? aside : c.kept);
    EXPECT_EQ(line->get("errorCodes")->dump(), "[\"" + c.code + "\"]");

    // Nothing is left to do, and nothing is logged twice.
    ASSERT_TRUE(recover_publications(root, nullptr));
    EXPECT_EQ(get(root / ".fablewick-recovery/project-health-audit.jsonl"), log);
    if (!aside.empty()) fs::remove_all(root / aside);
  }
}

// Recovery still refuses where finishing would remove bytes that exist nowhere else: a journal
// it cannot read (finishing would drop the backups it names) and a file in the publication's
// own folder that is none of its backups. Nothing in the project is touched by the refusal.
TEST_F(RecoveryFixture, WhatOnlyThePublicationFolderHoldsStillStopsRecovery) {
  // Undone, the refusal is the discard's; finished, the finish reports that it kept the folder.
  for (bool committed : {false, true}) {
    SCOPED_TRACE(committed ? "finished" : "undone");
    fs::remove_all(project.publications());
    auto id = abandoned(committed);
    put(project.publications() / id / "unknown.bin", "bytes kept nowhere else");
    for (int attempt = 0; attempt < 2; ++attempt)
      EXPECT_EQ(code_of(recover_publications(root, nullptr)),
                committed ? "project_file_publication_changed" : "project_file_publication_damaged");
    EXPECT_EQ(get(project.publications() / id / "unknown.bin"), "bytes kept nowhere else");
    EXPECT_EQ(*inspect_pending_publications(root), std::vector<std::string>{id});
  }
}

// A group that deletes one body and moves the next onto its name through a temporary name, cut
// after each of its steps (what a kill leaves), with bodies that differ and with equal bodies:
// uncommitted, it is undone to the old files every time. Cut before the deletion ran, the
// destination of the last rename still holds the deleted body, which is not a change by
// someone else; with equal bodies the two ends of that rename alone cannot tell whether it ran.
TEST_F(RecoveryFixture, ADeletionFollowedByARenameOntoItsNameIsUndoneAfterEveryStep) {
  for (bool equal : {false, true}) {
    const std::string b1 = equal ? "same\n" : "one\n", b2 = equal ? "same\n" : "two\n";
    for (int ran = 0; ran <= 3; ++ran) {
      SCOPED_TRACE(std::string(equal ? "equal bodies, " : "") + std::to_string(ran) + " steps ran");
      fs::remove_all(root / "lane");
      put(root / "lane/D1.md", b1);
      put(root / "lane/D2.md", b2);
      auto pub = open();
      pub.state.undo.push_back(journal::undo::File{"lane/D1.md", sha256_hex(b1), std::nullopt, "backup.bin"});
      pub.state.undo.push_back(journal::undo::Rename{"lane/D2.md", "lane/D2.md.tmp", sha256_hex(b2), false});
      pub.state.undo.push_back(journal::undo::Rename{"lane/D2.md.tmp", "lane/D1.md", sha256_hex(b2), false});
      ASSERT_TRUE(pub.sync_journal());
      put(pub.directory / "backup.bin", b1);
      if (ran >= 1) fs::remove(root / "lane/D1.md");
      if (ran >= 2) fs::rename(root / "lane/D2.md", root / "lane/D2.md.tmp");
      if (ran >= 3) fs::rename(root / "lane/D2.md.tmp", root / "lane/D1.md");
      { auto dropped = std::move(pub); }
      auto r = recover_publications(root, nullptr);
      ASSERT_TRUE(r) << r.error().to_value().dump();
      EXPECT_EQ(get(root / "lane/D1.md"), b1);
      EXPECT_EQ(get(root / "lane/D2.md"), b2);
      EXPECT_EQ(list(root / "lane").size(), 2u);
      expect_no_pending();
      EXPECT_FALSE(entry_exists(root / ".fablewick-recovery/publication-conflicts"));
    }
  }
}

TEST_F(RecoveryFixture, FolderNamesAndStrayEntries) {
  fs::create_directories(project.publications());
  put(project.publications() / ".DS_Store", "");
  EXPECT_TRUE(recover_publications(root, nullptr));
  put(project.publications() / "stray.txt", "x");
  EXPECT_EQ(code_of(recover_publications(root, nullptr)), "local_data_path_invalid");
  fs::remove(project.publications() / "stray.txt");
  fs::create_directories(project.publications() / "not-a-uuid");
  EXPECT_EQ(code_of(recover_publications(root, nullptr)), "project_file_publication_damaged");
  fs::remove(project.publications() / "not-a-uuid");
  // Empty folders under accepted UUID spellings are undone and removed.
  for (auto name : {"0b7e2f4c-1d2a-4e5f-8a9b-0c1d2e3f4a5b", "0B7E2F4C1D2A4E5F8A9B0C1D2E3F4A5B",
                    "{0b7e2f4c-1d2a-4e5f-8a9b-0c1d2e3f4a5b}", "URN:uuid:0b7e2f4c-1d2a-4e5f-8a9b-0c1d2e3f4a5b"})
    fs::create_directories(project.publications() / name);
  auto r = recover_publications(root, nullptr);
  ASSERT_TRUE(r) << r.error().error_code;
  EXPECT_EQ(list(project.publications()), std::vector<std::string>{".DS_Store"});
}

TEST_F(RecoveryFixture, UnfinishedJournalCreation) {
  const std::string id = "0b7e2f4c-1d2a-4e5f-8a9b-0c1d2e3f4a5b";
  journal::PersistedState initial;
  initial.id = id;
  auto bytes = *journal::encode_snapshot(journal::handle_from_state(initial, false, std::nullopt), initial);
  auto folder = project.publications() / id;
  // The start cut anywhere, also within the first Intent written with it, is removed whole.
  const std::string intent = *journal::frame_text(R"({"kind":"Intent","undo":[],"cleanup":[]})");
  for (const std::string& left : {bytes.substr(0, 60), bytes, bytes + intent.substr(0, 20), bytes + intent}) {
    put(folder / ".fablewick-journal-initializing", left);
    ASSERT_TRUE(recover_publications(root, nullptr)) << left.size();
    EXPECT_FALSE(entry_exists(folder)) << left.size();
  }
  // Bytes that are not the start of this publication's journal stay, refused.
  put(folder / ".fablewick-journal-initializing", intent + bytes);
  ASSERT_FALSE(recover_publications(root, nullptr));
  std::filesystem::remove_all(folder);
  auto changed = bytes.substr(0, 60);
  changed[30] ^= 1;
  put(folder / ".fablewick-journal-initializing", changed);
  auto r = recover_publications(root, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(*r.error().details->get("reason")->as_string(), "journal_missing");
}

TEST_F(RecoveryFixture, TornTailIsCutBeforeRecovery) {
  auto id = abandoned(false);
  auto journal_path = project.publications() / id / "journal.json";
  auto good = *get(journal_path);
  auto torn = *journal::encode_record(journal::record::Commit{});
  put(journal_path, good + torn.substr(0, 50));
  // Inspection reads the journal without the torn frame and changes nothing.
  EXPECT_EQ(*inspect_pending_publications(root), std::vector<std::string>{id});
  EXPECT_EQ(get(journal_path)->size(), good.size() + 50);
  ASSERT_TRUE(recover_publications(root, nullptr));  // the torn Commit does not count
  expect_old();
  expect_no_pending();
}

TEST_F(RecoveryFixture, DamagedJournalIsRefusedWithDetails) {
  auto id = abandoned(false);
  auto journal_path = project.publications() / id / "journal.json";
  auto bytes = *get(journal_path);
  bytes[100] ^= 1;
  put(journal_path, bytes);
  auto r = recover_publications(root, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error_code, "project_file_publication_damaged");
  EXPECT_EQ(*r.error().details->get("reason")->as_string(), "journal_invalid");
  EXPECT_EQ(*r.error().details->get("relativePath")->as_string(),
            ".fablewick-recovery/file-publications/" + id + "/journal.json");
  EXPECT_EQ(get(root / "a.md"), "A2");  // nothing was touched
}

TEST_F(RecoveryFixture, LeftoverCheckpoints) {
  // A checkpoint that only adds the commit point is deleted: the publication stays uncommitted.
  auto id = abandoned(false);
  auto folder = project.publications() / id;
  auto pending = std::move((*scan_pending_publications(root))[0]);
  auto h = pending.journal;
  auto s = pending.state;
  h.commit_journaled = h.journaled_commit_started = s.commit_started = true;
  put(folder / ".fablewick-journal-checkpoint", *journal::encode_snapshot(h, s));
  ASSERT_TRUE(recover_publications(root, nullptr));
  expect_old();
  expect_no_pending();

  // A prefix of the journal's own snapshot is simply removed.
  id = abandoned(true);
  folder = project.publications() / id;
  pending = std::move((*scan_pending_publications(root))[0]);
  auto own = *journal::encode_snapshot(pending.journal, pending.state);
  put(folder / ".fablewick-journal-checkpoint", own.substr(0, own.size() - 10));
  ASSERT_TRUE(recover_publications(root, nullptr));
  expect_new();
  expect_no_pending();

  // One that differs by two records is damage.
  fs::remove_all(root / "a.md");
  id = abandoned(false);
  folder = project.publications() / id;
  pending = std::move((*scan_pending_publications(root))[0]);
  h = pending.journal;
  s = pending.state;
  s.cleanup.resize(1);
  h.journaled_cleanup = 1;
  h.undo_in_progress = s.undo.size();
  put(folder / ".fablewick-journal-checkpoint", *journal::encode_snapshot(h, s));
  auto r = recover_publications(root, nullptr);
  EXPECT_EQ(code_of(r), "project_file_publication_damaged");
}

TEST_F(RecoveryFixture, AdoptsACheckpointOneRecordAhead) {
  auto id = abandoned(true);
  auto folder = project.publications() / id;
  auto pending = std::move((*scan_pending_publications(root))[0]);
  auto h = pending.journal;
  h.cleanups_begun.insert(0);
  ASSERT_TRUE(journal::recompute_reserves(h));
  put(folder / ".fablewick-journal-checkpoint", *journal::encode_snapshot(h, pending.state));
  auto r = recover_publications(root, nullptr);
  ASSERT_TRUE(r) << r.error().error_code;
  expect_new();
  expect_no_pending();
}

TEST_F(RecoveryFixture, OneFailureStopsTheRest) {
  std::vector<std::string> ids;
  for (int k = 0; k < 3; ++k) {
    put(root / ("f" + std::to_string(k)), "old");
    auto pub = open();
    ASSERT_TRUE(pub.write_file(root / ("f" + std::to_string(k)), "new", false));
    ids.push_back(pub.id());
  }
  std::vector<std::string> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(*inspect_pending_publications(root), sorted);
  // Make the second (in id order) fail: its folder holds a file that is none of its backups,
  // which its removal would destroy. Its rollback runs; its folder and the third stay.
  put(project.publications() / sorted[1] / "unknown.bin", "bytes kept nowhere else");
  EXPECT_EQ(code_of(recover_publications(root, nullptr)), "project_file_publication_damaged");
  EXPECT_EQ(list(project.publications()), (std::vector<std::string>{sorted[1], sorted[2]}));
  int first = static_cast<int>(std::find(ids.begin(), ids.end(), sorted[0]) - ids.begin());
  int second = static_cast<int>(std::find(ids.begin(), ids.end(), sorted[1]) - ids.begin());
  int third = static_cast<int>(std::find(ids.begin(), ids.end(), sorted[2]) - ids.begin());
  EXPECT_EQ(get(root / ("f" + std::to_string(first))), "old");
  EXPECT_EQ(get(root / ("f" + std::to_string(second))), "old");
  EXPECT_EQ(get(root / ("f" + std::to_string(third))), "new");
}

}  // namespace
}  // namespace data::publication
